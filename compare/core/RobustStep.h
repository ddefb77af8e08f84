// The robust search as a step of a comparison: its lines after the spectral search's,
// on the same decoded audio. GUI-free.
//
// Threads: the thread of the comparison only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "audio/Bass.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/robust/RobustSearch.h"

namespace bass {
class DecodedAudio;
}

namespace compare {

// Decoding streams on both files, opened before the spectral search and held until
// the robust search is done: a file's streams share one decoding, so each file is
// decoded once for both searches.
class TRobustAudio {
public:
    explicit TRobustAudio(const TCompareInputs& inputs);
    ~TRobustAudio();
    TRobustAudio(const TRobustAudio&) = delete;
    TRobustAudio& operator=(const TRobustAudio&) = delete;

    // Both streams exist (else the spectral search has said it could not make them).
    bool Ready() const { return audio1_ && audio2_; }
    const bass::DecodedAudio& First() const { return *audio1_; }
    const bass::DecodedAudio& Second() const { return *audio2_; }

private:
    HSTREAM stream1_ = 0;
    HSTREAM stream2_ = 0;
    std::shared_ptr<const bass::DecodedAudio> audio1_, audio2_;
};

// Appends an empty line, "Устойчивый поиск..." and the search's answer (decimal
// separator of the user's locale), and returns the answer. Slot 0's file is the first.
// Stopped through stop, it appends nothing and returns a Cancelled result. checkRead,
// when given, runs once the search has read the audio and before the answer is
// written: it throws when the audio could not be read (so no answer is written).
robust::TRobustResult RunRobustSearch(const TRobustAudio& audio, TComparisonSink& sink,
                                      const std::atomic<bool>* stop = nullptr,
                                      const std::function<void()>& checkRead = {});

}  // namespace compare
