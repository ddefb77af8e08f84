// FFT buffers and plans of the robust search: the whole-file search and the searches
// for changed copies (Changed.h) share them.
//
// Threads: every function may be called from any thread; a plan may be executed on
// new arrays (fftwf_execute_dft_*) by several threads at once.
#pragma once

#include <cstddef>
#include <memory>

#include <fftw3.h>

namespace robust::detail {

struct TFftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using TFloats = std::unique_ptr<float[], TFftwFree>;
using TComplexes = std::unique_ptr<fftwf_complex[], TFftwFree>;

// n floats (at least one), aligned as the plans need; throws std::bad_alloc.
TFloats AllocFloats(std::size_t n);
TComplexes AllocComplexes(std::size_t n);

// Threaded plans split their work into kFftJobs jobs whatever the cores, so a
// transform gives the same values on every machine and with any limit on the threads.
constexpr int kFftJobs = 16;

// The forward and backward plans of one FFT size, made once per process: planning
// costs as much as several transforms. Executed on new arrays (fftwf_execute_dft_*),
// which must be aligned as fftwf_malloc aligns them. Threaded plans run each transform
// on every core of the search's pool, in place (the spectrum over the padded signal).
struct TPlans {
    fftwf_plan forward = nullptr;   // real to complex
    fftwf_plan backward = nullptr;  // complex to real
    bool threaded = false;
};
const TPlans& PlansFor(std::size_t fftSize, bool threaded = false);

}  // namespace robust::detail
