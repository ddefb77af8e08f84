#include "audio/bass/Frame.h"

#include <cmath>
#include <mutex>
#include <new>

#include <fftw3.h>

namespace bass {
namespace {

// One plan for the whole program: FFTW's planner is not thread-safe, executing a plan
// on other (equally aligned) arrays is. FFTW_ESTIMATE only: a timed plan could change
// the rounding of the magnitudes from run to run.
fftwf_plan SharedPlan()
{
    static fftwf_plan plan = [] {
        static std::mutex planner;
        std::lock_guard lock(planner);
        float* in = fftwf_alloc_real(kFftSize);
        fftwf_complex* out = fftwf_alloc_complex(kFftSize / 2 + 1);
        fftwf_plan p = fftwf_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE);
        // The plan keeps no reference to its planning arrays.
        fftwf_free(in);
        fftwf_free(out);
        return p;
    }();
    return plan;
}

// Periodic Hann window w[n] = 0.5 - 0.5 cos(2 pi n / 1024), computed in double once.
struct HannTable {
    float w[kFftSize];
    HannTable()
    {
        const double pi = 3.14159265358979323846;
        for (int n = 0; n < kFftSize; ++n) w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * n / kFftSize));
    }
};
const HannTable& Hann()
{
    static const HannTable table;
    return table;
}

}  // namespace

void MixToMono(const std::int16_t* interleaved, std::size_t frames, float* mono)
{
    // L + R fits 17 bits, so the sum and the power-of-two scale are exact in float.
    constexpr float kScale = 1.0f / 65536.0f;
    for (std::size_t i = 0; i < frames; ++i)
        mono[i] = static_cast<float>(int(interleaved[2 * i]) + int(interleaved[2 * i + 1])) * kScale;
}

FftFrame::FftFrame()
{
    SharedPlan();
    Hann();
    input_ = fftwf_alloc_real(kFftSize);
    output_ = fftwf_alloc_complex(kFftSize / 2 + 1);
    if (!input_ || !output_) {
        fftwf_free(input_);
        fftwf_free(output_);
        throw std::bad_alloc();
    }
}

FftFrame::~FftFrame()
{
    fftwf_free(input_);
    fftwf_free(output_);
}

void FftFrame::Compute(const float* mono, float* magnitudes)
{
    Transform(mono);
    Magnitudes(0, kFftBins, magnitudes);
}

namespace {

// The windowed block: in[n] = m[n] * w[n]. Unaliased pointers let the loop run on
// vector registers; each product is rounded once as written, so the results are bit
// for bit the same on whichever registers.
void WindowBlock(const float* __restrict m, const float* __restrict w, float* __restrict in)
{
    for (int n = 0; n < kFftSize; ++n) in[n] = m[n] * w[n];
}

// The same, 8-wide, where the processor has AVX: a few per cent of a frame. AVX alone,
// not FMA, so that nothing is fused. Chosen at the first frame rather than by the
// loader (target_clones), whose early resolver the sanitizers' runtimes do not survive.
__attribute__((target("avx"))) void WindowBlockAvx(const float* __restrict m, const float* __restrict w,
                                                   float* __restrict in)
{
    for (int n = 0; n < kFftSize; ++n) in[n] = m[n] * w[n];
}

}  // namespace

void FftFrame::Transform(const float* mono)
{
    static const float* const window = Hann().w;
    static const fftwf_plan plan = SharedPlan();
    static void (*const windowBlock)(const float*, const float*, float*) =
        __builtin_cpu_supports("avx") ? WindowBlockAvx : WindowBlock;
    windowBlock(mono, window, input_);
    fftwf_execute_dft_r2c(plan, input_, static_cast<fftwf_complex*>(output_));
}

void FftFrame::Magnitudes(int firstBin, int endBin, float* magnitudes) const
{
    // Each magnitude on its own, so a range gives the values the whole frame has.
    constexpr float kScale = 2.0f / kFftSize;
    const float* __restrict spectrum = static_cast<const float*>(output_);  // re, im pairs
    float* __restrict out = magnitudes;
    for (int k = firstBin; k < endBin; ++k) {
        const float re = spectrum[2 * k];
        const float im = spectrum[2 * k + 1];
        out[k] = std::sqrt(re * re + im * im) * kScale;
    }
}

}  // namespace bass
