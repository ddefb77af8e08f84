// Helpers of the slot commands that tests and other commands share.
#pragma once

#include <QString>

// The WAV rule: the path, with its ASCII letters in upper case, contains ".WAV"
// anywhere (Take.WaV, a folder named "old.wav files").
bool MatchesWavRule(const QString& path);
