#include "compare/robust/Fft.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "compare/robust/Workers.h"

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

// FFTW's threaded plans run their jobs on the search's pool. A transform is never
// left half done: the jobs ignore the caller's stop flag (a stop unwinding through
// FFTW could not be caught), and the search stops at its next loop.
void RunFftJobs(void* (*work)(char*), char* jobs, std::size_t size, int count, void*)
{
    const TStopScope unstoppable(nullptr);
    ParallelFor(std::size_t(count), Workers(), [&](std::size_t i, std::size_t) { work(jobs + i * size); });
}

// The planner is not thread-safe; this makes it so for the whole process, also for
// the audio layer's plans and for two searches at once.
void MakePlannerThreadSafe()
{
    static std::once_flag once;
    std::call_once(once, [] {
        fftwf_make_planner_thread_safe();
        fftwf_init_threads();
        fftwf_threads_set_callback(&RunFftJobs, nullptr);
    });
}

}  // namespace

const TPlans& PlansFor(std::size_t fftSize, bool threaded)
{
    MakePlannerThreadSafe();
    static std::mutex mutex;
    // Kept for the life of the process, never destroyed (a search may still run while
    // static objects go at exit, and the plans stay reachable for leak checkers); a
    // deque never moves what it holds. Sizes are powers of two, so only a few are made.
    static auto& made = *new std::deque<std::pair<std::size_t, TPlans>>;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [size, plans] : made)
        if (size == fftSize && plans.threaded == threaded) return plans;
    auto* time = static_cast<float*>(fftwf_malloc(fftSize * sizeof(float)));
    auto* spectrum = static_cast<fftwf_complex*>(fftwf_malloc((fftSize / 2 + 1) * sizeof(fftwf_complex)));
    TPlans plans;
    plans.threaded = threaded;
    if (time && spectrum) {
        // The thread count is the planner's global setting: set for these two plans only.
        // Threaded transforms are in place: for the largest sizes FFTW's estimated plans
        // run twice as fast so, in half the memory.
        if (plans.threaded) fftwf_plan_with_nthreads(kFftJobs);
        float* in = plans.threaded ? reinterpret_cast<float*>(spectrum) : time;
        plans.forward = fftwf_plan_dft_r2c_1d(int(fftSize), in, spectrum, FFTW_ESTIMATE);
        plans.backward = fftwf_plan_dft_c2r_1d(int(fftSize), spectrum, in, FFTW_ESTIMATE);
        if (plans.threaded) fftwf_plan_with_nthreads(1);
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
