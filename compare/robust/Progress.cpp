#include "compare/robust/Progress.h"

#include <algorithm>

namespace robust::detail {
namespace {

struct TState {
    const TRobustProgressReport* report = nullptr;
    TRobustProgress last;
};
thread_local TState state;

void Send()
{
    if (state.report && *state.report) (*state.report)(state.last);
}

}  // namespace

TProgressScope::TProgressScope(const TRobustProgressReport& report) : previous_(state.report) { state.report = &report; }
TProgressScope::~TProgressScope() { state.report = previous_; }

void StageBegins(TRobustStage stage, std::uint64_t largeFrames)
{
    state.last = {stage, 0.0, largeFrames};
    Send();
}

void StagePassed(double fraction)
{
    // A pass may read a stretch again (blocks overlap by the smaller file): never back.
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction <= state.last.Fraction) return;
    state.last.Fraction = fraction;
    Send();
}

}  // namespace robust::detail
