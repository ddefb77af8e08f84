// The robust search's progress report (TRobustOptions::Progress), kept per thread so
// that the steps report without the callback passed down to each of them. Reports are
// made only on the thread that runs the search, never from the pool's threads.
#pragma once

#include <cstdint>

#include "compare/robust/RobustSearch.h"

namespace robust::detail {

// Makes report the one this thread's search steps call, for the scope's life (the
// previous one after). An empty function: no reports.
class TProgressScope {
public:
    explicit TProgressScope(const TRobustProgressReport& report);
    ~TProgressScope();
    TProgressScope(const TProgressScope&) = delete;
    TProgressScope& operator=(const TProgressScope&) = delete;

private:
    const TRobustProgressReport* previous_;
};

// A stage of the search on this thread begins (reported with fraction 0), over a
// larger file of largeFrames.
void StageBegins(TRobustStage stage, std::uint64_t largeFrames);
// The stage's pass over the larger file has reached this share of it (0 to 1).
void StagePassed(double fraction);

}  // namespace robust::detail
