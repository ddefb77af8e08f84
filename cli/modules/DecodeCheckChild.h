// FFmpeg's confirmation of audio read directly (compare/core/DirectComparison.h), run in
// a process of its own: pairsound-cli-confirm, beside the modules, loads the audio module
// and decodes both files there. Loading FFmpeg's hundred and more libraries maps and
// protects memory a few hundred times; in the searching process each of those stalls
// every searching thread (a shared address space), which cost the search more than the
// loading itself. A process started by posix_spawn shares nothing of ours: it only takes
// its core.
#pragma once

#include <atomic>
#include <string>

#include <QString>

#include "audio/bass/Pcm.h"

namespace cliwork {

// What the confirming process prints for a file it confirmed, and what it must match
// here: the version of the file and its length in sample frames, one line.
std::string ConfirmedLine(const bass::DecodedAudio& audio);

// Whether pairsound-cli-confirm, in the folder of this module, tells that FFmpeg decodes
// both files to exactly these audios, of these versions. False when it cannot be run, fails
// or says otherwise; soon after *stop is set, it is ended and the answer is false.
bool DecodesToTheSameElsewhere(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                               const bass::DecodedAudio& audio2, const std::atomic<bool>* stop);

}  // namespace cliwork
