// A comparison of two PCM WAV files that does not wait for FFmpeg: its spectral search
// starts at once on the files' data read directly (bass::OpenPcmWav), while FFmpeg is
// loaded and decodes both files beside it, and its answer is taken only where FFmpeg's
// audio turns out to be exactly the audio that was searched. The lines are then those of
// RunComparison by construction (the same steps on the same samples); anywhere else the
// caller discards them and compares as usual. GUI-free, and free of FFmpeg itself.
//
// Threads: call from any one thread; the sink is called on that thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "compare/core/ComparisonRunner.h"

namespace compare {

class TFramesPlanned;

struct TDirectFiles {
    std::shared_ptr<const bass::DecodedAudio> Audio1;  // slot 0's file
    std::shared_ptr<const bass::DecodedAudio> Audio2;
    // FFTW's plan and the window, made beside from the opening on: whatever the caller
    // does before CompareDirectFiles (starting the confirmation) runs meanwhile.
    std::shared_ptr<TFramesPlanned> Planned;
};

// Both files read directly; nothing unless both are PCM WAV files of the store's own
// format (or the comparison asks for the robust search, which reads through FFmpeg).
std::optional<TDirectFiles> OpenDirectFiles(const TCompareInputs& inputs);

// Whether FFmpeg decodes both files to exactly these audios; it may give up (false)
// soon after *stop is set.
using TConfirmDirect = std::function<bool(const TDirectFiles& files, const std::atomic<bool>* stop)>;

// RunComparison on the files read directly, its lines into sink as they are written;
// confirm runs on a thread of its own meanwhile. The outcome where it stands: confirmed,
// the files found identical by their bytes (no audio was read), or stopped through
// inputs.Stop (no answer either way). Nothing where it does
// not (not confirmed, or an error: it may lie in reading the file as its header says),
// and the lines written must be thrown away.
std::optional<TComparisonOutcome> CompareDirectFiles(const TCompareInputs& inputs, const TDirectFiles& files,
                                                     TComparisonSink& sink, const TConfirmDirect& confirm);

}  // namespace compare
