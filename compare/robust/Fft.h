// FFT buffers and plans of the searches for changed copies (Changed.h). The
// whole-file search in RobustSearch.cpp keeps its own, which are being reworked for
// its speed; the two are one in purpose and should become one.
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

// The forward and backward plans of one FFT size, made once per process: planning
// costs as much as several transforms. Executed on new arrays, which must be aligned
// as fftwf_malloc aligns them.
struct TPlans {
    fftwf_plan forward = nullptr;   // real to complex
    fftwf_plan backward = nullptr;  // complex to real
};
const TPlans& PlansFor(std::size_t fftSize);

}  // namespace robust::detail
