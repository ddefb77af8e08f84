// FFmpeg's confirmation of audio read directly (compare/core/DirectComparison.h), run in
// a process of its own: pairsound-cli-confirm, beside the modules, loads the audio module
// and decodes both files there. Loading FFmpeg's hundred and more libraries maps and
// protects memory a few hundred times; in the searching process each of those stalls
// every searching thread (a shared address space), which cost the search more than the
// loading itself. A process started by posix_spawn shares nothing of ours: it only takes
// its core.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include <QString>

#include "audio/bass/Pcm.h"

namespace cliwork {

// What the confirming process prints for a file it confirmed, and what it must match
// here: the version of the file and its length in sample frames, one line.
std::string ConfirmedLine(const bass::DecodedAudio& audio);

// pairsound-cli-confirm, from the folder of this module, started at once on both files
// (before the search, whose threads would delay a start beside them).
class TConfirming {
public:
    TConfirming(const QString& fileName1, const QString& fileName2);
    // Ends it where it has not answered.
    ~TConfirming();
    TConfirming(const TConfirming&) = delete;
    TConfirming& operator=(const TConfirming&) = delete;

    // Whether it tells that FFmpeg decodes both files to exactly these audios, of these
    // versions: it prints that (ConfirmedLine for each) only then, and closes its output.
    // False when it could not be started, fails or says otherwise; soon after *stop is
    // set, it is ended and the answer is false. Once only. Returns once its output is
    // closed; its end is waited for on a thread of its own.
    bool Answer(const bass::DecodedAudio& audio1, const bass::DecodedAudio& audio2, const std::atomic<bool>* stop);

private:
    void End(bool answered);
    pid_t pid_ = -1;
    int output_ = -1;  // its standard output's reading end
};

}  // namespace cliwork
