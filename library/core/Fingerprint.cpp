#include "library/core/Fingerprint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>

#include <fftw3.h>
#include <immintrin.h>

#include "audio/bass/Pcm.h"
#include "library/core/DecodeFile.h"

namespace library {
namespace {

constexpr int kDecimation = 8;          // 44,100 Hz to 5,512.5 Hz
constexpr int kFilterTaps = 64;         // windowed-sinc low-pass before decimation
static_assert(kFilterTaps % kDecimation == 0);
constexpr double kCutoffHz = 2400;
constexpr int kFftSize = 512;           // at 5,512.5 Hz: 92.9 ms, bins of 10.8 Hz
constexpr int kHop = kHopFrames / kDecimation;  // 128 samples at 5,512.5 Hz
constexpr int kLowBin = 8;              // 86 Hz
constexpr int kHighBin = 232;           // 2.5 kHz, exclusive
constexpr int kBins = kHighBin - kLowBin;
// A peak is the largest value within this many bins and hops either side.
constexpr int kPeakFreqRadius = 12;
constexpr int kPeakTimeRadius = 12;
constexpr int kRows = 2 * kPeakTimeRadius + 1;
// Power below this is digital silence or dither (about -88 dB below a full-scale sine).
constexpr float kPowerFloor = 1e-4f;
// Pairing: each anchor with the next peaks within this target zone.
constexpr int kFanOut = 5;
constexpr int kMaxDeltaHops = 63;      // 6 bits
constexpr int kMaxDeltaBins = 63;      // 7 bits with the sign
constexpr std::size_t kPieceFrames = 8192;  // of the input, analysed at a time
// A phase's row: a piece, what the filter still needs of the last (under kFilterTaps
// samples) and the filter's tail at the end.
constexpr std::size_t kRowLength = kPieceFrames / kDecimation + 2 * (kFilterTaps / kDecimation) + 2;

struct TFftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

fftwf_plan Plan()
{
    // Made once for the process; the planner is not thread-safe, so the planning of
    // every FFTW user in the process is made safe first.
    static fftwf_plan plan = [] {
        fftwf_make_planner_thread_safe();
        auto* in = static_cast<float*>(fftwf_malloc(kFftSize * sizeof(float)));
        auto* out = static_cast<fftwf_complex*>(fftwf_malloc((kFftSize / 2 + 1) * sizeof(fftwf_complex)));
        fftwf_plan p = in && out ? fftwf_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE) : nullptr;
        fftwf_free(in);
        fftwf_free(out);
        return p;
    }();
    if (!plan) throw std::runtime_error("FFT plan failed");
    return plan;
}

const std::vector<float>& LowPass()
{
    static const std::vector<float> taps = [] {
        std::vector<float> h(kFilterTaps);
        const double fc = kCutoffHz / kSampleRate;
        const double centre = (kFilterTaps - 1) / 2.0;
        double sum = 0;
        for (int n = 0; n < kFilterTaps; ++n) {
            const double x = n - centre;
            const double sinc = x == 0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * x) / (std::numbers::pi * x);
            const double blackman = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * n / (kFilterTaps - 1)) +
                                    0.08 * std::cos(4 * std::numbers::pi * n / (kFilterTaps - 1));
            h[n] = float(sinc * blackman);
            sum += h[n];
        }
        for (float& v : h) v = float(v / sum);
        return h;
    }();
    return taps;
}

const std::vector<float>& Hann()
{
    static const std::vector<float> w = [] {
        std::vector<float> v(kFftSize);
        for (int n = 0; n < kFftSize; ++n) v[n] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFftSize));
        return v;
    }();
    return w;
}

// The polyphase filter's sums, vectorised over outputs: each output's sum is kept in a
// lane through the taps in tap order (a product, then a sum: nothing fused), so every
// width gives the same values. Eight vectors of outputs at a time: one sum's chain of 64
// additions waits on each addition's latency; eight independent ones fill the gaps.
// Inlined everywhere, so no vector crosses a call (what the compilers' ABI warning is about).
#pragma GCC diagnostic ignored "-Wpsabi"
using TVec = float __attribute__((vector_size(32)));
constexpr std::size_t kLanes = sizeof(TVec) / sizeof(float);

[[gnu::always_inline]] inline TVec Load(const float* p)
{
    TVec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// kVectors vectors of outputs from j on.
template <int kVectors>
[[gnu::always_inline]] inline void FilterVectors(const float* phases, std::size_t phaseLength, const float* taps,
                                                 float* __restrict out, std::size_t j)
{
    constexpr int kPerPhase = kFilterTaps / kDecimation;
    TVec acc[kVectors] = {};
    for (int q = 0; q < kPerPhase; ++q)
        for (int p = 0; p < kDecimation; ++p) {
            const float t = taps[kDecimation * q + p];
            const float* x = phases + p * phaseLength + j + q;
            for (int v = 0; v < kVectors; ++v) acc[v] += t * Load(x + v * kLanes);
        }
    std::memcpy(out + j, acc, sizeof acc);
}

[[gnu::always_inline]] inline void FilterPhases(const float* phases, std::size_t phaseLength, const float* taps,
                                                float* __restrict out, std::size_t outputs)
{
    constexpr int kPerPhase = kFilterTaps / kDecimation;
    constexpr int kBlock = 8;
    std::size_t j = 0;
    for (; j + kBlock * kLanes <= outputs; j += kBlock * kLanes) FilterVectors<kBlock>(phases, phaseLength, taps, out, j);
    for (; j + kLanes <= outputs; j += kLanes) FilterVectors<1>(phases, phaseLength, taps, out, j);
    for (; j < outputs; ++j) {
        float acc = 0;
        for (int q = 0; q < kPerPhase; ++q)
            for (int p = 0; p < kDecimation; ++p) acc += taps[kDecimation * q + p] * phases[p * phaseLength + j + q];
        out[j] = acc;
    }
}

// Twice as wide where the processor has AVX2 (AVX2 alone, not FMA: nothing is fused).
// Chosen at the first call rather than by the loader (target_clones), whose early
// resolver the sanitizers' runtimes do not survive.
using TFilterKernel = void (*)(const float*, std::size_t, const float*, float*, std::size_t);
void FilterPlain(const float* phases, std::size_t phaseLength, const float* taps, float* out, std::size_t outputs)
{
    FilterPhases(phases, phaseLength, taps, out, outputs);
}
__attribute__((target("avx2"))) void FilterAvx2(const float* phases, std::size_t phaseLength, const float* taps,
                                                float* out, std::size_t outputs)
{
    FilterPhases(phases, phaseLength, taps, out, outputs);
}

// Mixes 64 frames at a time to mono and splits them into the phases, where the
// processor has AVX2: eight columns of eight phases, transposed in registers. The same
// values as Append's own loop (an exact integer sum, then a power-of-two scale).
__attribute__((target("avx2"))) void MixSplitAvx2(const std::int16_t* in, std::size_t blocks, float* rows,
                                                  std::size_t rowLength, std::size_t column)
{
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256 scale = _mm256_set1_ps(1.0f / 65536.0f);
    for (std::size_t b = 0; b < blocks; ++b, in += 2 * 64, column += 8) {
        __m256 r[8];
        for (int m = 0; m < 8; ++m) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16 * m));
            r[m] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(x, ones)), scale);
        }
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        const __m256 phase[8] = {
            _mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
            _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
            _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
            _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
        for (int p = 0; p < 8; ++p) _mm256_storeu_ps(rows + p * rowLength + column, phase[p]);
    }
}

struct TPeak {
    std::uint32_t Time;
    std::int32_t Bin;
};

}  // namespace

struct TFingerprinter::TState {
    std::uint64_t frames = 0;
    // The mono input at 44.1 kHz not yet decimated (with the filter's history), split into
    // its kDecimation phases: sample c is in row c % kDecimation, column c / kDecimation.
    std::vector<float> phases = std::vector<float>(std::size_t(kDecimation) * kRowLength);
    std::size_t held = 0;           // mono samples in phases
    std::vector<float> decimated;   // at 5,512.5 Hz, from the first sample of the next FFT frame on
    std::unique_ptr<float, TFftwFree> fftIn{static_cast<float*>(fftwf_malloc(kFftSize * sizeof(float)))};
    std::unique_ptr<fftwf_complex, TFftwFree> fftOut{
        static_cast<fftwf_complex*>(fftwf_malloc((kFftSize / 2 + 1) * sizeof(fftwf_complex)))};
    // Ring of the last kRows frames: power, and power's maximum over the frequency
    // neighbourhood. Row of frame n is n % kRows.
    std::vector<float> power = std::vector<float>(std::size_t(kRows) * kBins);
    std::vector<float> freqMax = std::vector<float>(std::size_t(kRows) * kBins);
    std::vector<float> padded = std::vector<float>(kBins + 2 * kPeakFreqRadius);
    std::vector<float> fives = std::vector<float>(kBins + 2 * kPeakFreqRadius - 4);
    std::uint32_t analysed = 0;  // frames analysed
    std::uint32_t judged = 0;    // frames whose peaks are decided
    std::vector<TPeak> peaks;
    bool finished = false;

    void Append(const std::int16_t* interleaved, std::size_t frames);
    void Decimate(bool flush);
    void Analyse(const float* samples);
    void Judge(std::uint32_t frame);
};

// Mixes to mono straight into the phases. The sum of two int16 is exact in a float and
// the scale a power of two: the same values as converting each channel first.
void TFingerprinter::TState::Append(const std::int16_t* in, std::size_t frames)
{
    float* rows = phases.data();
    std::size_t i = 0;
    auto one = [&] {
        const std::size_t c = held + i;
        rows[(c % kDecimation) * kRowLength + c / kDecimation] =
            float(int(in[2 * i]) + int(in[2 * i + 1])) * (1.0f / 65536.0f);
        ++i;
    };
    while (i < frames && (held + i) % kDecimation) one();
    static_assert(kDecimation == 8);
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && frames - i >= 64) {
        const std::size_t blocks = (frames - i) / 64;
        MixSplitAvx2(in + 2 * i, blocks, rows, kRowLength, (held + i) / kDecimation);
        i += 64 * blocks;
    }
    for (; i + kDecimation <= frames; i += kDecimation) {
        const std::size_t column = (held + i) / kDecimation;
        for (int p = 0; p < kDecimation; ++p)
            rows[p * kRowLength + column] =
                float(int(in[2 * (i + p)]) + int(in[2 * (i + p) + 1])) * (1.0f / 65536.0f);
    }
    while (i < frames) one();
    held += frames;
}

void TFingerprinter::TState::Decimate(bool flush)
{
    if (flush) {
        // The filter's tail: silence after the end.
        for (int k = 0; k < kFilterTaps; ++k, ++held) phases[(held % kDecimation) * kRowLength + held / kDecimation] = 0;
    }
    const std::vector<float>& h = LowPass();
    // Polyphase: output j is the sum over taps k = 8q + p of h[k] * phase_p[j + q], so
    // each tap is one pass over contiguous outputs (vectorised), not a sum per output.
    const std::size_t outputs = held >= std::size_t(kFilterTaps) ? (held - kFilterTaps) / kDecimation + 1 : 0;
    const std::size_t at = decimated.size();
    decimated.resize(at + outputs);
    float* out = decimated.data() + at;
    float taps[kFilterTaps];
    std::copy(h.begin(), h.end(), taps);
    static const TFilterKernel filter = __builtin_cpu_supports("avx2") ? FilterAvx2 : FilterPlain;
    filter(phases.data(), kRowLength, taps, out, outputs);
    // What the next outputs need (fewer than kFilterTaps samples) to the rows' starts.
    held -= outputs * kDecimation;
    const std::size_t columns = (held + kDecimation - 1) / kDecimation;
    for (int p = 0; p < kDecimation && outputs; ++p)
        std::copy_n(phases.begin() + std::ptrdiff_t(p * kRowLength + outputs), columns,
                    phases.begin() + std::ptrdiff_t(p * kRowLength));
    std::size_t used = 0;
    for (; used + kFftSize <= decimated.size(); used += kHop) Analyse(decimated.data() + used);
    if (flush && decimated.size() > used) {
        // The last, partial frame: silence after the end.
        std::vector<float> last(kFftSize, 0.0f);
        std::copy(decimated.begin() + std::ptrdiff_t(used), decimated.end(), last.begin());
        if (decimated.size() - used > std::size_t(kHop)) Analyse(last.data());
        used = decimated.size();
    }
    decimated.erase(decimated.begin(), decimated.begin() + std::ptrdiff_t(std::min(used, decimated.size())));
}

void TFingerprinter::TState::Analyse(const float* samples)
{
    const std::vector<float>& w = Hann();
    float* in = fftIn.get();
    for (int n = 0; n < kFftSize; ++n) in[n] = samples[n] * w[n];
    fftwf_execute_dft_r2c(Plan(), in, fftOut.get());
    const std::size_t row = std::size_t(analysed % kRows) * kBins;
    float* p = power.data() + row;
    const fftwf_complex* out = fftOut.get();
    for (int b = 0; b < kBins; ++b) p[b] = out[kLowBin + b][0] * out[kLowBin + b][0] + out[kLowBin + b][1] * out[kLowBin + b][1];
    // Maximum over ±kPeakFreqRadius bins; outside the band counts as nothing.
    std::fill(padded.begin(), padded.end(), 0.0f);
    std::copy(p, p + kBins, padded.begin() + kPeakFreqRadius);
    // In two steps of five: the maximum of each five neighbours, then of five of those
    // five apart (the same values as 25 comparisons, in a third of the passes).
    static_assert(2 * kPeakFreqRadius + 1 == 25);
    const float* x = padded.data();
    float* m5 = fives.data();
#pragma omp simd
    for (int i = 0; i < kBins + 20; ++i)
        m5[i] = std::max(std::max(std::max(x[i], x[i + 1]), std::max(x[i + 2], x[i + 3])), x[i + 4]);
    float* m = freqMax.data() + row;
#pragma omp simd
    for (int b = 0; b < kBins; ++b)
        m[b] = std::max(std::max(std::max(m5[b], m5[b + 5]), std::max(m5[b + 10], m5[b + 15])), m5[b + 20]);
    ++analysed;
    if (analysed > std::uint32_t(kPeakTimeRadius)) Judge(analysed - 1 - kPeakTimeRadius);
}

// Decides the peaks of one frame once the frames up to kPeakTimeRadius after it are
// analysed (or the audio has ended).
void TFingerprinter::TState::Judge(std::uint32_t frame)
{
    const std::uint32_t first = frame >= std::uint32_t(kPeakTimeRadius) ? frame - kPeakTimeRadius : 0;
    const std::uint32_t last = std::min<std::uint32_t>(frame + kPeakTimeRadius, analysed - 1);
    const float* p = power.data() + std::size_t(frame % kRows) * kBins;
    const float* own = freqMax.data() + std::size_t(frame % kRows) * kBins;
    // Only a bin that is the maximum of its own frame's neighbourhood can be a peak (its
    // row's maximum includes itself): the other rows are looked at for those few alone.
    // The candidates are marked without a branch, a bit per bin, then visited.
    static_assert(kBins % 32 == 0);
    for (int word = 0; word < kBins / 32; ++word) {
        std::uint32_t candidates = 0;
        const __m128 floor = _mm_set1_ps(kPowerFloor);
        for (int i = 0; i < 32; i += 4) {
            const __m128 x = _mm_loadu_ps(p + 32 * word + i);
            const __m128 is = _mm_and_ps(_mm_cmpgt_ps(x, floor), _mm_cmpge_ps(x, _mm_loadu_ps(own + 32 * word + i)));
            candidates |= std::uint32_t(_mm_movemask_ps(is)) << i;
        }
        for (; candidates; candidates &= candidates - 1) {
            const int b = 32 * word + std::countr_zero(candidates);
            bool peak = true;
            for (std::uint32_t t = first; t <= last && peak; ++t)
                peak = p[b] >= freqMax[std::size_t(t % kRows) * kBins + std::size_t(b)];
            if (peak) peaks.push_back({frame, b});
        }
    }
    judged = frame + 1;
}

TFingerprinter::TFingerprinter() : state_(std::make_unique<TState>())
{
    if (!state_->fftIn || !state_->fftOut) throw std::bad_alloc();
    Plan();
}

TFingerprinter::~TFingerprinter() = default;

std::uint64_t TFingerprinter::Frames() const { return state_->frames; }

void TFingerprinter::Push(std::span<const std::int16_t> interleaved)
{
    TState& s = *state_;
    // In pieces small enough that the phases and the filter's outputs stay in the
    // processor's cache between the passes over them.
    for (std::size_t from = 0; from + 1 < interleaved.size();) {
        const std::size_t frames = std::min((interleaved.size() - from) / 2, kPieceFrames);
        s.Append(interleaved.data() + from, frames);
        s.frames += frames;
        s.Decimate(false);
        from += 2 * frames;
    }
}

std::vector<TLandmark> TFingerprinter::Finish()
{
    TState& s = *state_;
    if (s.finished) throw std::logic_error("TFingerprinter::Finish called twice");
    s.finished = true;
    if (s.frames > 0) s.Decimate(true);
    while (s.judged < s.analysed) s.Judge(s.judged);

    // Peaks are in time order, and by bin within a frame.
    std::vector<TLandmark> out;
    out.reserve(s.peaks.size() * kFanOut);
    for (std::size_t i = 0; i < s.peaks.size(); ++i) {
        const TPeak& a = s.peaks[i];
        int paired = 0;
        for (std::size_t j = i + 1; j < s.peaks.size() && paired < kFanOut; ++j) {
            const TPeak& b = s.peaks[j];
            const std::uint32_t dt = b.Time - a.Time;
            if (dt > std::uint32_t(kMaxDeltaHops)) break;
            const int df = b.Bin - a.Bin;
            if (dt == 0 || df < -kMaxDeltaBins || df > kMaxDeltaBins) continue;
            const std::uint32_t hash =
                (std::uint32_t(a.Bin) << 13) | (std::uint32_t(df + kMaxDeltaBins) << 6) | dt;
            out.push_back({hash, a.Time});
            ++paired;
        }
    }
    std::sort(out.begin(), out.end(), [](const TLandmark& x, const TLandmark& y) {
        return x.Time != y.Time ? x.Time < y.Time : x.Hash < y.Hash;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<TLandmark> Fingerprint(std::span<const std::int16_t> interleaved)
{
    TFingerprinter f;
    f.Push(interleaved);
    return f.Finish();
}

bool AtSpeed(const TLandmark& landmark, double speed, TLandmark& moved)
{
    const int bin = int(landmark.Hash >> 13);
    const int df = int((landmark.Hash >> 6) & 127) - kMaxDeltaBins;
    const int dt = int(landmark.Hash & 63);
    // Frequencies scale from 0 Hz, not from the band's lower edge.
    const int f1 = int(std::lround((bin + kLowBin) * speed)) - kLowBin;
    const int f2 = int(std::lround((bin + df + kLowBin) * speed)) - kLowBin;
    const int movedDt = int(std::lround(dt / speed));
    if (f1 < 0 || f1 >= kBins || f2 < 0 || f2 >= kBins || movedDt < 1 || movedDt > kMaxDeltaHops) return false;
    if (f2 - f1 < -kMaxDeltaBins || f2 - f1 > kMaxDeltaBins) return false;
    moved.Hash = (std::uint32_t(f1) << 13) | (std::uint32_t(f2 - f1 + kMaxDeltaBins) << 6) | std::uint32_t(movedDt);
    moved.Time = std::uint32_t(std::lround(landmark.Time / speed));
    return true;
}

std::vector<TLandmark> AtSpeed(std::span<const TLandmark> landmarks, double speed)
{
    std::vector<TLandmark> out;
    out.reserve(landmarks.size());
    TLandmark moved;
    for (const TLandmark& l : landmarks)
        if (AtSpeed(l, speed, moved)) out.push_back(moved);
    std::sort(out.begin(), out.end(), [](const TLandmark& x, const TLandmark& y) {
        return x.Time != y.Time ? x.Time < y.Time : x.Hash < y.Hash;
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::span<const double> SpeedFactors()
{
    // Steps of 0.5 %: a copy between two factors is at most 0.25 % off one, where a
    // peak at 2 kHz moves by half a bin.
    static const std::vector<double> factors = [] {
        std::vector<double> f;
        for (int k = -10; k <= 10; ++k)
            if (k != 0) f.push_back(1 + 0.005 * k);
        return f;
    }();
    return factors;
}

std::vector<TLandmark> Fingerprint(const bass::DecodedAudio& audio)
{
    TFingerprinter f;
    ReadThrough(audio, [&](std::span<const std::int16_t> piece) { f.Push(piece); });
    return f.Finish();
}

}  // namespace library
