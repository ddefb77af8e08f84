// The work of each command, as its module runs it (see cli/Modules.h): each prints
// the command's answer and returns its exit status.
#pragma once

#include "cli/Modules.h"

namespace cliwork {

int Compare(const TCompareJob& job);
bool DecodesToTheSame(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                      const bass::DecodedAudio& audio2, const std::atomic<bool>* stop, unsigned threads);
int CompareDirectly(const TCompareJob& job, const TAudioModule* (*audio)());
int Info(const QString& file, bool json);

int Waveform(const TWaveformJob& job);

int Index(const TIndexJob& job);
int Find(const QString& clip, const TLibraryJob& job);
int Duplicates(const TLibraryJob& job);

}  // namespace cliwork
