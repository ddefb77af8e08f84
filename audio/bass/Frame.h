// The one frame function: every FFT frame of the program (the FFT request of
// BASS_ChannelGetData, the spectrum view, the comparison engines) is computed here, so
// a frame of a given stretch of audio is bit-for-bit the same whichever path asks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bass {

constexpr int kFftSize = 1024;  // sample frames per FFT frame
constexpr int kFftBins = 512;   // magnitudes delivered per frame

// Mono value of one stereo sample frame: (left + right) / 65536, exact in float.
void MixToMono(const std::int16_t* interleaved, std::size_t frames, float* mono);

// Per-thread scratch of the frame function; allocate one per thread, reuse it for
// every frame. Construction may be called from any thread (the plan is made once,
// under a lock); Compute never allocates and is safe on distinct objects at once.
class FftFrame {
public:
    FftFrame();
    ~FftFrame();
    FftFrame(const FftFrame&) = delete;
    FftFrame& operator=(const FftFrame&) = delete;

    // mono: kFftSize values (frames past the end of a file as 0). Writes the
    // magnitudes |X_k| * 2 / 1024 of the periodic-Hann-windowed block to
    // magnitudes[0..kFftBins-1]; nothing beyond.
    void Compute(const float* mono, float* magnitudes);

    // Compute in two steps, for a caller that looks at only some magnitudes (the
    // search mostly decides after the first few dozen): Transform windows and
    // transforms the block; Magnitudes then writes magnitudes[firstBin..endBin) of
    // that block, each bit for bit what Compute gives, in any order of ranges.
    // Compute is Transform and Magnitudes(0, kFftBins).
    void Transform(const float* mono);
    void Magnitudes(int firstBin, int endBin, float* magnitudes) const;

private:
    float* input_;
    void* output_;  // fftwf_complex[kFftSize / 2 + 1]
};

}  // namespace bass
