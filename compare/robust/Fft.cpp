#include "compare/robust/Fft.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace robust::detail {

TFloats AllocFloats(std::size_t n)
{
    auto* p = static_cast<float*>(fftwf_malloc(std::max<std::size_t>(n, 1) * sizeof(float)));
    if (!p) throw std::bad_alloc();
    return TFloats(p);
}

TComplexes AllocComplexes(std::size_t n)
{
    auto* p = static_cast<fftwf_complex*>(fftwf_malloc(std::max<std::size_t>(n, 1) * sizeof(fftwf_complex)));
    if (!p) throw std::bad_alloc();
    return TComplexes(p);
}

namespace {

// The planner is not thread-safe; this makes it so for the whole process, also for
// the audio layer's plans and for two searches at once.
void MakePlannerThreadSafe()
{
    static std::once_flag once;
    std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace

const TPlans& PlansFor(std::size_t fftSize)
{
    MakePlannerThreadSafe();
    static std::mutex mutex;
    // Kept for the life of the process, never destroyed (a search may still run while
    // static objects go at exit, and the plans stay reachable for leak checkers); a
    // deque never moves what it holds. Sizes are powers of two, so only a few are made.
    static auto& made = *new std::deque<std::pair<std::size_t, TPlans>>;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [size, plans] : made)
        if (size == fftSize) return plans;
    auto* time = static_cast<float*>(fftwf_malloc(fftSize * sizeof(float)));
    auto* spectrum = static_cast<fftwf_complex*>(fftwf_malloc((fftSize / 2 + 1) * sizeof(fftwf_complex)));
    TPlans plans;
    if (time && spectrum) {
        plans.forward = fftwf_plan_dft_r2c_1d(int(fftSize), time, spectrum, FFTW_ESTIMATE);
        plans.backward = fftwf_plan_dft_c2r_1d(int(fftSize), spectrum, time, FFTW_ESTIMATE);
    }
    fftwf_free(time);
    fftwf_free(spectrum);
    if (!plans.forward || !plans.backward) {
        if (plans.forward) fftwf_destroy_plan(plans.forward);
        if (plans.backward) fftwf_destroy_plan(plans.backward);
        throw std::runtime_error("FFT plan failed");
    }
    made.emplace_back(fftSize, plans);
    return made.back().second;
}

}  // namespace robust::detail
