#include "compare/robust/RobustSearch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fftw3.h>

#include "audio/bass/Pcm.h"
#include "compare/robust/Blocks.h"
#include "compare/robust/Changed.h"
#include "compare/robust/Fft.h"
#include "compare/robust/Lines.h"
#include "compare/robust/Progress.h"
#include "compare/robust/Workers.h"

namespace robust {
namespace {

constexpr int kDecimation = 4;            // the coarse search runs at 11,025 Hz
constexpr int kFilterTaps = 63;           // low-pass before decimation, linear phase
constexpr double kCutoffHz = 4000;        // keeps the band where codecs change least
constexpr int kRefineRadiusFrames = 6;    // full-rate lags tried each side of a coarse offset
constexpr std::size_t kMaxCandidates = 32;
// Coarse places below this share of the needed similarity are not refined. A true
// place scores less there than at the full rate (a band of the audio only, and up to
// half a coarse sample off), never by half in the cases measured.
constexpr double kRefineShare = 0.5;
constexpr std::size_t kAlwaysRefined = 4;  // the best coarse places, refined whatever their score
// Below this many lag-frame products every full-rate lag is tried and the coarse
// search is skipped (files of nearly equal length).
constexpr std::uint64_t kExhaustiveProducts = std::uint64_t(1) << 27;
constexpr std::size_t kSumBlockFrames = 4096;  // float partial sums, then double
constexpr std::size_t kPieceFrames = 65536;    // of the smaller file, per parallel task
constexpr std::size_t kLagsPerTask = 32;
constexpr std::size_t kReadBlockFrames = 65536;
constexpr std::size_t kDecimationBlock = 4096;  // outputs per parallel piece, in the first-level cache
// Windows of the larger file this far below the smaller file's energy (80 dB) count as
// silent in the coarse search, where the FFT's rounding would dominate their score.
constexpr double kQuietWindowRatio = 1e-8;
constexpr std::size_t kMinFftSize = 32768;
constexpr std::size_t kMaxFftSize = std::size_t(1) << 30;  // the planner takes an int; a smaller file of 13 hours

// ---- Input -------------------------------------------------------------------------

class TFrameSource {
public:
    virtual ~TFrameSource() = default;
    virtual std::uint64_t Frames() const = 0;
    // Interleaved stereo frames [first, first + count) into out; returns how many.
    virtual std::size_t Copy(std::uint64_t first, std::size_t count, std::int16_t* out) const = 0;
};

class TSpanSource final : public TFrameSource {
public:
    explicit TSpanSource(std::span<const std::int16_t> samples) : samples_(samples) {}
    std::uint64_t Frames() const override { return samples_.size() / 2; }
    std::size_t Copy(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        const std::uint64_t frames = Frames();
        if (first >= frames) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, frames - first));
        std::memcpy(out, samples_.data() + 2 * first, n * 2 * sizeof(std::int16_t));
        return n;
    }

private:
    std::span<const std::int16_t> samples_;
};

// The length as soon as it is known exactly (a PCM file's, from its header), else once
// the decode has ended; the frames are read through CopyFrames, which waits for those
// not decoded yet, so the search can run while the file still decodes.
class TDecodedSource final : public TFrameSource {
public:
    explicit TDecodedSource(const bass::DecodedAudio& audio) : audio_(audio), frames_(LengthOf(audio)) {}
    std::uint64_t Frames() const override { return frames_; }
    std::size_t Copy(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        return audio_.CopyFrames(first, count, out);
    }

private:
    static std::uint64_t LengthOf(const bass::DecodedAudio& audio)
    {
        if (const std::optional<std::uint64_t> known = audio.KnownFrames()) return *known;
        audio.WaitComplete();
        return audio.Frames();
    }
    const bass::DecodedAudio& audio_;
    const std::uint64_t frames_;
};

// ---- Buffers -----------------------------------------------------------------------

// Working buffers kept from one search to the next: a short search touches each of
// its buffers only once or twice, and the first touch of a fresh page costs more than
// the work on it (a quarter of a 10-second clip's search in an hour went to page
// faults). Up to kKeptBufferBytes of them stay in the store between searches; larger
// ones (a long smaller file's transforms) go back to the system.
constexpr std::size_t kKeptBufferBytes = std::size_t(96) << 20;

class TBufferStore {
public:
    static TBufferStore& Get()
    {
        static auto& store = *new TBufferStore;  // never destroyed: a search may outlive static objects
        return store;
    }
    // A buffer of at least floats values (aligned as fftwf_malloc aligns), and its capacity.
    std::pair<float*, std::size_t> Take(std::size_t floats)
    {
        floats = std::max<std::size_t>(floats, 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto fit = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->second >= floats && (fit == free_.end() || it->second < fit->second)) fit = it;
            if (fit != free_.end()) {
                const auto taken = *fit;
                kept_ -= taken.second * sizeof(float);
                free_.erase(fit);
                return taken;
            }
        }
        auto* p = static_cast<float*>(fftwf_malloc(floats * sizeof(float)));
        if (!p) throw std::bad_alloc();
        return {p, floats};
    }
    void Give(float* p, std::size_t floats)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_ + floats * sizeof(float) <= kKeptBufferBytes) {
                kept_ += floats * sizeof(float);
                free_.emplace_back(p, floats);
                return;
            }
        }
        fftwf_free(p);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<float*, std::size_t>> free_;
    std::size_t kept_ = 0;  // bytes
};

// A buffer from the store, given back when it goes. Its values are whatever the last
// user left.
class TBuffer {
public:
    TBuffer() = default;
    explicit TBuffer(std::size_t floats) { std::tie(data_, capacity_) = TBufferStore::Get().Take(floats); }
    TBuffer(TBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    TBuffer& operator=(TBuffer&& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
        return *this;
    }
    ~TBuffer()
    {
        if (data_) TBufferStore::Get().Give(data_, capacity_);
    }
    // At least floats values, keeping none of the old ones.
    void Reserve(std::size_t floats)
    {
        if (capacity_ < floats) *this = TBuffer(floats);
    }
    float* get() const { return data_; }
    fftwf_complex* Complex() const { return reinterpret_cast<fftwf_complex*>(data_); }
    std::int16_t* Samples() const { return reinterpret_cast<std::int16_t*>(data_); }  // 2 per float of capacity
    explicit operator bool() const { return data_ != nullptr; }

private:
    float* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// Transforms from this size on run one at a time, each on every core (one block of a
// long smaller file leaves nothing else to share out); smaller ones run side by side,
// one per thread. Threaded plans split their work into kFftJobs jobs whatever the
// cores, so a transform gives the same values on every machine and with any limit on
// the threads.
constexpr std::size_t kThreadedFftSize = std::size_t(1) << 20;
constexpr std::size_t kGroupValues = std::size_t(4) << 20;  // of the larger signal made at once (16 MB)

std::atomic<std::size_t> groupValues{kGroupValues}, threadedFftSize{kThreadedFftSize};
std::atomic<std::size_t> envelopeRegionLags{detail::TBlockSizes{}.EnvelopeRegionLags},
    heldEnvelopeFrames{detail::TBlockSizes{}.HeldEnvelopeFrames};
std::atomic<std::uint64_t> longSmallFrames{detail::TBlockSizes{}.LongSmallFrames};

using detail::PlansFor;
using detail::TPlans;

// ---- Mono --------------------------------------------------------------------------

// How one signal is taken from the stereo frames: left * Left + right * Right, exact
// in float for these weights.
struct TWeights {
    float Left, Right;
};
constexpr TWeights kMixWeights{0.5f, 0.5f}, kLeftWeights{1.0f, 0.0f}, kRightWeights{0.0f, 1.0f};

inline float Mono(const std::int16_t* frame, TWeights w)
{
    return w.Left * float(frame[0]) + w.Right * float(frame[1]);
}

// Signals of frames [first, first + count), each into its own array with its own
// weights, from one read of the frames; frames past the end of the source count as
// zero. Returns whether any sample is not zero.
struct TSignalOut {
    float* values;
    TWeights weights;
};

bool MixMono(const TFrameSource& source, std::uint64_t first, std::size_t count, std::span<const TSignalOut> outs)
{
    const std::size_t blocks = (count + kReadBlockFrames - 1) / kReadBlockFrames;
    const std::size_t workers = detail::Workers();
    std::vector<TBuffer> buffers(workers);
    std::atomic<bool> sound{false};
    detail::ParallelFor(blocks, workers, [&](std::size_t b, std::size_t worker) {
        buffers[worker].Reserve(kReadBlockFrames);  // a frame per float
        std::int16_t* buffer = buffers[worker].Samples();
        const std::size_t begin = b * kReadBlockFrames;
        const std::size_t n = std::min(kReadBlockFrames, count - begin);
        const std::size_t got = source.Copy(first + begin, n, buffer);
        int any = 0;
        for (std::size_t i = 0; i < 2 * got; ++i) any |= buffer[i];
        for (const TSignalOut& out : outs) {
            float* mono = out.values;
            for (std::size_t i = 0; i < got; ++i) mono[begin + i] = Mono(&buffer[2 * i], out.weights);
            std::fill(mono + begin + got, mono + begin + n, 0.0f);
        }
        if (any != 0) sound.store(true, std::memory_order_relaxed);
    });
    return sound.load();
}

// Whether the left and right channels differ anywhere (else the file is mono, or
// stereo with both sides the same, and its channels say nothing the mix does not).
bool ChannelsDiffer(const TFrameSource& source)
{
    const std::uint64_t frames = source.Frames();
    const std::size_t blocks = std::size_t((frames + kReadBlockFrames - 1) / kReadBlockFrames);
    const std::size_t workers = detail::Workers();
    std::vector<TBuffer> buffers(workers);
    std::atomic<bool> differ{false};
    const auto look = [&](std::size_t b, std::size_t worker) {
        if (differ.load(std::memory_order_relaxed)) return;  // one difference is enough
        buffers[worker].Reserve(kReadBlockFrames);  // a frame per float
        std::int16_t* buffer = buffers[worker].Samples();
        const std::uint64_t first = std::uint64_t(b) * kReadBlockFrames;
        const std::size_t got =
            source.Copy(first, std::size_t(std::min<std::uint64_t>(kReadBlockFrames, frames - first)), buffer);
        for (std::size_t i = 0; i < got; ++i)
            if (buffer[2 * i] != buffer[2 * i + 1]) {
                differ.store(true, std::memory_order_relaxed);
                return;
            }
    };
    // Stereo sound mostly differs in its first block: then no loop is started for the rest.
    if (blocks > 0) look(0, 0);
    if (!differ.load() && blocks > 1)
        detail::ParallelFor(blocks - 1, workers, [&](std::size_t b, std::size_t worker) { look(b + 1, worker); });
    return differ.load();
}

// Start frames of the stretches of the larger file that are all zero over at least
// minFrames, one per stretch (its beginning), in order.
std::vector<std::uint64_t> SilentStretches(const TFrameSource& source, std::uint64_t minFrames)
{
    std::vector<std::uint64_t> starts;
    const std::uint64_t frames = source.Frames();
    std::vector<std::int16_t> buffer(2 * kReadBlockFrames);
    std::uint64_t runStart = 0, runLength = 0;
    for (std::uint64_t first = 0; first < frames; first += kReadBlockFrames) {
        const std::size_t count = std::size_t(std::min<std::uint64_t>(kReadBlockFrames, frames - first));
        const std::size_t got = source.Copy(first, count, buffer.data());
        std::fill(buffer.begin() + 2 * std::ptrdiff_t(got), buffer.begin() + 2 * std::ptrdiff_t(count), 0);
        for (std::size_t i = 0; i < count; ++i) {
            if (buffer[2 * i] == 0 && buffer[2 * i + 1] == 0) {
                if (runLength++ == 0) runStart = first + i;
                if (runLength == minFrames) starts.push_back(runStart);
            } else {
                runLength = 0;
            }
        }
    }
    return starts;
}

// ---- Correlation at the full rate --------------------------------------------------

struct TSums {
    double dot = 0;
    double energy = 0;  // of the larger file's window
};

// The hot loops are built twice, for AVX2 and for the baseline, and the one the
// processor can run is taken at start-up. Without FMA either way: each value is the
// same on every machine (the same operations in the same order, lane by lane).
// The clones are chosen by an ifunc resolver that runs before ThreadSanitizer's
// runtime is up, which crashes the program at load: a TSan build keeps the baseline,
// which gives the same values.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PS_NO_VECTOR_CLONES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define PS_NO_VECTOR_CLONES 1
#endif
#ifdef PS_NO_VECTOR_CLONES
#define PS_VECTOR_CLONES
#else
#define PS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// The eight lanes of one block of at most kSumBlockFrames values, and how they are
// added to the sums: independent lanes, vectorisable without reordering any sum.
inline void Lanes(const float* small, const float* large, std::size_t begin, std::size_t end, float (&d)[8],
                  float (&e)[8])
{
    std::size_t i = begin;
    for (; i + 8 <= end; i += 8)
        for (int k = 0; k < 8; ++k) {
            d[k] += small[i + k] * large[i + k];
            e[k] += large[i + k] * large[i + k];
        }
    for (int k = 0; i < end; ++i, ++k) {
        d[k] += small[i] * large[i];
        e[k] += large[i] * large[i];
    }
}

inline void Fold(TSums& sums, const float (&d)[8], const float (&e)[8])
{
    for (int k = 0; k < 8; ++k) {
        sums.dot += d[k];
        sums.energy += e[k];
    }
}

PS_VECTOR_CLONES TSums DotAndEnergy(const float* small, const float* large, std::size_t n)
{
    TSums sums;
    for (std::size_t begin = 0; begin < n; begin += kSumBlockFrames) {
        float d[8] = {}, e[8] = {};
        Lanes(small, large, begin, std::min(n, begin + kSumBlockFrames), d, e);
        Fold(sums, d, e);
    }
    return sums;
}

// The lanes of blocks [first, first + count) of n values, 16 floats per block.
PS_VECTOR_CLONES void BlockLanes(const float* small, const float* large, std::size_t n, std::size_t first,
                                 std::size_t count, float* lanes)
{
    for (std::size_t b = first; b < first + count; ++b) {
        float d[8] = {}, e[8] = {};
        Lanes(small, large, b * kSumBlockFrames, std::min(n, (b + 1) * kSumBlockFrames), d, e);
        std::copy(d, d + 8, lanes + 16 * (b - first));
        std::copy(e, e + 8, lanes + 16 * (b - first) + 8);
    }
}

// DotAndEnergy of a long signal on every core: the blocks' lanes side by side, then
// added in order, so the sums are DotAndEnergy's to the last bit.
TSums DotAndEnergyParallel(const float* small, const float* large, std::size_t n)
{
    constexpr std::size_t kBlocksPerTask = 256;
    const std::size_t blocks = (n + kSumBlockFrames - 1) / kSumBlockFrames;
    if (blocks <= 2 * kBlocksPerTask) return DotAndEnergy(small, large, n);
    std::vector<float> lanes(16 * blocks);
    detail::ParallelFor((blocks + kBlocksPerTask - 1) / kBlocksPerTask, detail::Workers(), [&](std::size_t t, std::size_t) {
        const std::size_t first = t * kBlocksPerTask;
        BlockLanes(small, large, n, first, std::min(kBlocksPerTask, blocks - first), lanes.data() + 16 * first);
    });
    TSums sums;
    for (std::size_t b = 0; b < blocks; ++b) {
        float d[8], e[8];
        std::copy(&lanes[16 * b], &lanes[16 * b] + 8, d);
        std::copy(&lanes[16 * b + 8], &lanes[16 * b + 16], e);
        Fold(sums, d, e);
    }
    return sums;
}

double Energy(const float* x, std::size_t n) { return DotAndEnergyParallel(x, x, n).energy; }

double Normalised(double dot, double energyA, double energyB)
{
    if (!(energyA > 0) || !(energyB > 0)) return 0;
    const double r = dot / (std::sqrt(energyA) * std::sqrt(energyB));
    return std::clamp(r, -1.0, 1.0);
}

// The correlation of the left and right channels over kChannelSampleBlocks blocks
// spread evenly over the source (all of it when it is shorter): cheap evidence of how
// alike its channels are. 1 where both are silent.
constexpr std::size_t kChannelSampleBlocks = 64;

double ChannelCorrelation(const TFrameSource& source)
{
    const std::uint64_t frames = source.Frames();
    const std::uint64_t whole = (frames + kReadBlockFrames - 1) / kReadBlockFrames;
    const std::size_t blocks = std::size_t(std::min<std::uint64_t>(whole, kChannelSampleBlocks));
    std::vector<std::array<double, 3>> sums(blocks);  // left * right, left^2, right^2
    const std::size_t workers = detail::Workers();
    std::vector<TBuffer> buffers(workers);
    detail::ParallelFor(blocks, workers, [&](std::size_t b, std::size_t worker) {
        buffers[worker].Reserve(kReadBlockFrames);
        std::int16_t* buffer = buffers[worker].Samples();
        const std::uint64_t first = (whole * b / blocks) * kReadBlockFrames;
        const std::size_t got = source.Copy(first, std::size_t(std::min<std::uint64_t>(kReadBlockFrames, frames - first)), buffer);
        double lr = 0, ll = 0, rr = 0;
        for (std::size_t i = 0; i < got; ++i) {
            const double l = buffer[2 * i], r = buffer[2 * i + 1];
            lr += l * r;
            ll += l * l;
            rr += r * r;
        }
        sums[b] = {lr, ll, rr};
    });
    double lr = 0, ll = 0, rr = 0;
    for (const auto& s : sums) {
        lr += s[0];
        ll += s[1];
        rr += s[2];
    }
    return ll > 0 || rr > 0 ? Normalised(lr, ll, rr) : 1;
}

// Lags [First, Last] of the larger file at which the smaller file is tried.
struct TLagRange {
    std::uint64_t First;
    std::uint64_t Last;
};

// Makes values [first, first + count) of the larger file's signal into out, on the
// pool thread `worker` (for its own scratch); values past its end are 0.
using TLargeValues = std::function<void(std::uint64_t first, std::size_t count, float* out, std::size_t worker)>;

// One pair of signals whose similarity RangeScores takes: the larger file's (made by
// largeValues) and the smaller file's (ns values of that energy).
struct TRangePair {
    const TLargeValues* largeValues;
    const float* small;
    double smallEnergy;
};

// The similarity at every lag of every range, for each pair: scores[pair][r][lag -
// ranges[r].First], the pairs in one parallel loop. The work is cut into tasks of up
// to kLagsPerTask lags of one range over one piece of the smaller signal of a fixed
// length; each task makes the larger signal's values it needs itself, so every sum is
// the same whatever the number of threads or pairs, and nothing of the larger file is
// held.
// Signed: an inverted copy scores -1.
std::vector<std::vector<std::vector<double>>> RangeScores(std::span<const TRangePair> pairs, std::size_t ns,
                                                          const std::vector<TLagRange>& ranges)
{
    const std::size_t pieces = (ns + kPieceFrames - 1) / kPieceFrames;
    struct TTask {
        std::size_t range, firstLag, lags;  // firstLag: index within the range
    };
    std::vector<TTask> tasks;
    std::vector<std::size_t> offset(ranges.size() + 1, 0);  // first partial sum of each range
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        const std::size_t lags = std::size_t(ranges[r].Last - ranges[r].First) + 1;
        offset[r + 1] = offset[r] + lags * pieces;
        for (std::size_t first = 0; first < lags; first += kLagsPerTask)
            tasks.push_back({r, first, std::min(kLagsPerTask, lags - first)});
    }
    const std::size_t perPair = tasks.size() * pieces;
    std::vector<std::vector<TSums>> partial(pairs.size(), std::vector<TSums>(offset.back()));
    const std::size_t workers = detail::Workers();
    std::vector<TBuffer> scratch(workers);
    detail::ParallelFor(pairs.size() * perPair, workers, [&](std::size_t item, std::size_t worker) {
        scratch[worker].Reserve(kPieceFrames + kLagsPerTask);
        float* large = scratch[worker].get();
        const TRangePair& pair = pairs[item / perPair];
        const std::size_t t = item % perPair;
        const TTask& task = tasks[t / pieces];
        const std::size_t piece = t % pieces;
        const std::size_t begin = piece * kPieceFrames, length = std::min(kPieceFrames, ns - begin);
        (*pair.largeValues)(ranges[task.range].First + task.firstLag + begin, length + task.lags - 1, large, worker);
        for (std::size_t k = 0; k < task.lags; ++k)
            partial[item / perPair][offset[task.range] + (task.firstLag + k) * pieces + piece] =
                DotAndEnergy(pair.small + begin, large + k, length);
    });
    std::vector<std::vector<std::vector<double>>> scores(pairs.size(), std::vector<std::vector<double>>(ranges.size()));
    for (std::size_t v = 0; v < pairs.size(); ++v)
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            const std::size_t lags = std::size_t(ranges[r].Last - ranges[r].First) + 1;
            scores[v][r].resize(lags);
            for (std::size_t lag = 0; lag < lags; ++lag) {
                TSums sum;
                for (std::size_t p = 0; p < pieces; ++p) {
                    sum.dot += partial[v][offset[r] + lag * pieces + p].dot;
                    sum.energy += partial[v][offset[r] + lag * pieces + p].energy;
                }
                scores[v][r][lag] = Normalised(sum.dot, pairs[v].smallEnergy, sum.energy);
            }
        }
    return scores;
}

std::vector<std::vector<double>> RangeScores(const TLargeValues& largeValues, const float* small, std::size_t ns,
                                             double smallEnergy, const std::vector<TLagRange>& ranges)
{
    const TRangePair pair[] = {{&largeValues, small, smallEnergy}};
    return std::move(RangeScores(pair, ns, ranges)[0]);
}

// The larger file's signal at the full rate, taken with weights from its frames: one
// set of pairs, each with its weights, in one loop.
struct TFramePair {
    TWeights weights;
    const float* small;
    double smallEnergy;
};

std::vector<std::vector<std::vector<double>>> RangeScores(const TFrameSource& largeSource, std::span<const TFramePair> framePairs,
                                                          std::size_t ns, const std::vector<TLagRange>& ranges)
{
    std::vector<TBuffer> stereo(detail::Workers());  // a worker's, whichever pair its task is of
    std::vector<TLargeValues> monos;
    std::vector<TRangePair> pairs;
    for (const TFramePair& p : framePairs)
        monos.push_back([&largeSource, &stereo, weights = p.weights](std::uint64_t first, std::size_t count, float* out,
                                                                     std::size_t worker) {
            stereo[worker].Reserve(count);  // a frame per float
            std::int16_t* frames = stereo[worker].Samples();
            const std::size_t got = largeSource.Copy(first, count, frames);
            for (std::size_t i = 0; i < got; ++i) out[i] = Mono(&frames[2 * i], weights);
            std::fill(out + got, out + count, 0.0f);
        });
    for (std::size_t v = 0; v < framePairs.size(); ++v)
        pairs.push_back({&monos[v], framePairs[v].small, framePairs[v].smallEnergy});
    return RangeScores(pairs, ns, ranges);
}

// ---- Coarse search -----------------------------------------------------------------

// A windowed-sinc low-pass (Blackman) of `count` taps with its cutoff at fc of the
// rate, unit gain at 0 Hz, linear phase.
std::vector<float> BlackmanLowPass(int count, double fc)
{
    std::vector<float> taps(static_cast<std::size_t>(count));
    const int mid = count / 2;
    double sum = 0;
    std::vector<double> h(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int m = i - mid;
        const double sinc = m == 0 ? 2 * fc : std::sin(2 * M_PI * fc * m) / (M_PI * m);
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (count - 1)) + 0.08 * std::cos(4 * M_PI * i / (count - 1));
        h[std::size_t(i)] = sinc * w;
        sum += h[std::size_t(i)];
    }
    for (int i = 0; i < count; ++i) taps[std::size_t(i)] = float(h[std::size_t(i)] / sum);
    return taps;
}

std::vector<float> LowPass() { return BlackmanLowPass(kFilterTaps, kCutoffHz / kSampleRate); }

// The low-passed signal (mix or channel) at a quarter of the rate, straight from the
// stereo frames: out[k] = sum over j of taps[j] * mono[k * kDecimation - kFilterTaps / 2 + j],
// frames outside the source counting as zero, for outputs [First, First + Count).
// Each block is split into its kDecimation phases first, so the inner loop runs over
// consecutive outputs (vectorised) while every output still sums its taps in order:
// an output's value does not depend on the range it was made in. Several ranges in
// one parallel loop.
struct TDecimation {
    const TFrameSource* source;
    TWeights weights;
    float* out;
    std::size_t outCount;
    std::size_t first = 0;  // the first output made
};

// sum[k] += the nine taps h over p[u][k], for the kDecimationBlock outputs side by side.
PS_VECTOR_CLONES void NineTaps(float* __restrict sum, const float* const (&p)[9], const float (&h)[9])
{
#pragma omp simd
    for (std::size_t k = 0; k < kDecimationBlock; ++k)
        sum[k] = sum[k] + h[0] * p[0][k] + h[1] * p[1][k] + h[2] * p[2][k] + h[3] * p[3][k] + h[4] * p[4][k] +
                 h[5] * p[5][k] + h[6] * p[6][k] + h[7] * p[7][k] + h[8] * p[8][k];
}

// The signal of the kDecimation * span frames of a block (stereo, those outside the
// source zero), split into its kDecimation phases of span values as it is made:
// phase[r * span + q] = the signal of frame q * kDecimation + r. Vectorised, each
// value as Mono makes it (a zero frame gives +0 with the weights used, none negative,
// as the zeros outside the source did).
PS_VECTOR_CLONES void Phases(const std::int16_t* __restrict stereo, TWeights w, std::size_t span, float* __restrict phase)
{
    static_assert(kDecimation == 4);
    float* __restrict p0 = phase;
    float* __restrict p1 = phase + span;
    float* __restrict p2 = phase + 2 * span;
    float* __restrict p3 = phase + 3 * span;
    const std::int16_t* __restrict s = stereo;
#pragma omp simd
    for (std::size_t q = 0; q < span; ++q) {
        p0[q] = w.Left * float(s[8 * q]) + w.Right * float(s[8 * q + 1]);
        p1[q] = w.Left * float(s[8 * q + 2]) + w.Right * float(s[8 * q + 3]);
        p2[q] = w.Left * float(s[8 * q + 4]) + w.Right * float(s[8 * q + 5]);
        p3[q] = w.Left * float(s[8 * q + 6]) + w.Right * float(s[8 * q + 7]);
    }
}

void Decimate(const std::vector<float>& taps, std::span<const TDecimation> jobs)
{
    const std::int64_t mid = kFilterTaps / 2;
    const std::size_t span = kDecimationBlock + kFilterTaps / kDecimation + 1;  // per phase
    std::vector<std::size_t> firstBlock(jobs.size() + 1, 0);
    for (std::size_t j = 0; j < jobs.size(); ++j)
        firstBlock[j + 1] = firstBlock[j] + (jobs[j].outCount + kDecimationBlock - 1) / kDecimationBlock;
    struct TScratch {
        TBuffer stereo, phase, acc;
    };
    const std::size_t workers = detail::Workers();
    std::vector<TScratch> scratch(workers);
    detail::ParallelFor(firstBlock.back(), workers, [&](std::size_t b, std::size_t worker) {
        TScratch& own = scratch[worker];
        if (!own.acc) {
            own.stereo.Reserve(kDecimation * span);
            own.phase.Reserve(kDecimation * span);
            own.acc.Reserve(kDecimationBlock);
        }
        const std::size_t j = std::size_t(std::upper_bound(firstBlock.begin(), firstBlock.end(), b) - firstBlock.begin()) - 1;
        const TDecimation& job = jobs[j];
        const TFrameSource& source = *job.source;
        const std::int64_t frames = std::int64_t(source.Frames());
        const std::size_t k0 = (b - firstBlock[j]) * kDecimationBlock;
        const std::size_t outputs = std::min(kDecimationBlock, job.outCount - k0);
        // Frames a .. a + kDecimation * span - 1 cover every tap of the block.
        const std::int64_t a = std::int64_t(job.first + k0) * kDecimation - mid;
        const std::int64_t lo = std::clamp<std::int64_t>(a, 0, frames);
        const std::int64_t hi = std::clamp<std::int64_t>(a + std::int64_t(kDecimation * span), 0, frames);
        std::int16_t* stereo = own.stereo.Samples();
        float* phase = own.phase.get();
        const std::size_t lead = std::size_t(lo - a);  // frames before the start of the source
        const std::size_t got = hi > lo ? source.Copy(std::uint64_t(lo), std::size_t(hi - lo), stereo + 2 * lead) : 0;
        std::fill(stereo, stereo + 2 * lead, std::int16_t(0));
        std::fill(stereo + 2 * (lead + got), stereo + 2 * kDecimation * span, std::int16_t(0));
        Phases(stereo, job.weights, span, phase);
        float* __restrict sum = own.acc.get();
        std::fill(sum, sum + kDecimationBlock, 0.0f);
        // Independent outputs side by side, nine taps per pass over them; each output
        // still adds its taps in order.
        static_assert(kFilterTaps % 9 == 0);
        for (int t = 0; t < kFilterTaps; t += 9) {
            const float* p[9];
            float h[9];
            for (int u = 0; u < 9; ++u) {
                h[u] = taps[std::size_t(t + u)];
                p[u] = phase + std::size_t((t + u) % kDecimation) * span + std::size_t((t + u) / kDecimation);
            }
            NineTaps(sum, p, h);
        }
        std::copy(sum, sum + outputs, job.out + k0);
    });
}

// x * conj(s) over bins [begin, end): the correlation, not the convolution.
PS_VECTOR_CLONES void MultiplyConjugate(fftwf_complex* x, const fftwf_complex* s, std::size_t begin, std::size_t end)
{
    for (std::size_t k = begin; k < end; ++k) {
        const float re = x[k][0] * s[k][0] + x[k][1] * s[k][1];
        const float im = x[k][1] * s[k][0] - x[k][0] * s[k][1];
        x[k][0] = re;
        x[k][1] = im;
    }
}

// out: the windows' energies on entry, their scores on return (quiet ones 0). The
// clamp spelt out as std::clamp does it, on values rather than references, so that the
// loop is vectorised (the same operations, each lag on its own).
PS_VECTOR_CLONES void Normalise(const float* correlation, float* out, std::size_t lags, float scale, float quietScore)
{
#pragma omp simd
    for (std::size_t t = 0; t < lags; ++t) {
        const float energy = out[t], v = correlation[t] * scale / std::sqrt(energy);
        const float clamped = v < -1.0f ? -1.0f : (1.0f < v ? 1.0f : v);
        out[t] = energy <= quietScore ? 0.0f : clamped;
    }
}

// Fills out[0, count) with values [first, first + count) of the larger signal (count
// never passes its end). Called on Correlate's calling thread, where it may run
// parallel loops of its own, and from Correlate's parallel tasks, several at once for
// ranges that do not overlap (where its loops run on their caller alone).
using TFill = std::function<void(std::size_t first, std::size_t count, float* out)>;
// Takes the scores of lags [first, first + count): from parallel tasks, each lag once.
using TSink = std::function<void(std::size_t first, const float* scores, std::size_t count)>;

constexpr std::size_t kPieceValues = std::size_t(1) << 18;  // of a long smaller file per piece, when the lags are few
constexpr std::size_t kPieceGroups = 16;
constexpr std::size_t kScoreChunk = 65536;                   // lags per parallel piece of one threaded block
constexpr std::size_t kWorkingBudget = std::size_t(128) << 20;  // per-thread transforms side by side
constexpr std::size_t kFillPiece = 65536;  // values of the larger signal made per parallel task

// How Correlate cuts the lags into overlap-save blocks, for ns values against lagCount
// lags: the blocks begin at multiples of lagsPerBlock. (The speed search takes its
// transforms' size from it.)
struct TLayout {
    std::size_t fftSize, lagsPerBlock;
};

TLayout CorrelationLayout(std::size_t ns, std::size_t lagCount)
{
    std::size_t fftSize = kMinFftSize;
    const std::size_t perBlock = std::min(lagCount, std::max(ns, kMinFftSize));
    while (fftSize < ns + perBlock - 1) fftSize *= 2;
    return {fftSize, fftSize - ns + 1};
}

// Signed normalised cross-correlation of small (ns values) against every window of
// the larger signal (nl values, made by fill as the blocks need them): the scores of
// lags c = 0 .. nl - ns, by overlap-save FFT blocks, handed to sink as they are made.
// Windows quieter than kQuietWindowRatio score exactly 0 (and count for nothing in
// the spread of the scores). Nothing of the larger signal is held beyond two groups of
// blocks (kGroupValues: the one correlated and the next), or one block where a block
// is larger. passed(share): on the calling thread, as the share of the larger signal
// whose lags are done grows.
void Correlate(const float* small, std::size_t ns, std::size_t nl, const TFill& fill, const TSink& sink,
               const std::function<void(double)>& passed = {})
{
    const std::size_t lagCount = nl - ns + 1;
    // Plain names, not a structured binding: the lambdas below capture them, which
    // clang before 16 refuses for bindings.
    const TLayout layout = CorrelationLayout(ns, lagCount);
    const std::size_t fftSize = layout.fftSize, lagsPerBlock = layout.lagsPerBlock;
    if (fftSize > kMaxFftSize) throw std::length_error("the smaller file is too long for the robust search");
    const std::size_t blocks = (lagCount + lagsPerBlock - 1) / lagsPerBlock;
    const std::size_t bins = fftSize / 2 + 1;

    const double smallEnergy = Energy(small, ns);
    const double quiet = smallEnergy * kQuietWindowRatio;
    if (!(smallEnergy > 0)) {
        // Nothing of the smaller file in this band: no place is better than another.
        const std::vector<float> zeros(std::min(lagCount, kScoreChunk), 0.0f);
        for (std::size_t first = 0; first < lagCount; first += zeros.size())
            sink(first, zeros.data(), std::min(zeros.size(), lagCount - first));
        return;
    }

    const bool threaded = fftSize >= threadedFftSize.load(std::memory_order_relaxed);
    const float quietScore = float(quiet);

    if (threaded && lagCount <= kPieceValues) {
        // Few lags of a long smaller file (two recordings of nearly one length): the
        // smaller file in pieces, each correlated over all the lags with a transform of
        // their size, the products summed over the pieces before one inverse
        // transform. The same correlation, from transforms that fit the caches, side by
        // side. The pieces are summed in kPieceGroups groups whatever the threads.
        std::size_t pieceFft = kMinFftSize;
        while (pieceFft < kPieceValues + lagCount - 1) pieceFft *= 2;
        const std::size_t pieceBins = pieceFft / 2 + 1;
        const std::size_t pieces = (ns + kPieceValues - 1) / kPieceValues;
        const std::size_t groups = std::min(pieces, kPieceGroups);
        const TPlans& piecePlans = PlansFor(pieceFft, false);
        std::vector<TBuffer> sums(groups);
        std::vector<double> headEnergy(pieces);  // of the larger signal's values [0, ns) in each piece
        detail::ParallelFor(groups, std::min(groups, detail::Workers()), [&](std::size_t g, std::size_t) {
            TBuffer time(pieceFft), x(2 * pieceBins), sp(2 * pieceBins);
            sums[g] = TBuffer(2 * pieceBins);
            fftwf_complex* sum = sums[g].Complex();
            std::fill(sums[g].get(), sums[g].get() + 2 * pieceBins, 0.0f);
            for (std::size_t p = g * pieces / groups; p < (g + 1) * pieces / groups; ++p) {
                const std::size_t first = p * kPieceValues, n = std::min(kPieceValues, ns - first);
                std::copy(small + first, small + first + n, time.get());
                std::fill(time.get() + n, time.get() + pieceFft, 0.0f);
                fftwf_execute_dft_r2c(piecePlans.forward, time.get(), sp.Complex());
                const std::size_t avail = std::min(nl - first, kPieceValues + lagCount - 1);
                fill(first, avail, time.get());
                std::fill(time.get() + avail, time.get() + pieceFft, 0.0f);
                double e = 0;
                for (std::size_t i = 0; i < n; ++i) e += double(time.get()[i]) * time.get()[i];
                headEnergy[p] = e;
                fftwf_execute_dft_r2c(piecePlans.forward, time.get(), x.Complex());
                const fftwf_complex* xs = x.Complex();
                const fftwf_complex* ss = sp.Complex();
                for (std::size_t k = 0; k < pieceBins; ++k) {
                    sum[k][0] += xs[k][0] * ss[k][0] + xs[k][1] * ss[k][1];
                    sum[k][1] += xs[k][1] * ss[k][0] - xs[k][0] * ss[k][1];
                }
            }
        });
        for (std::size_t g = 1; g < groups; ++g)
            for (std::size_t k = 0; k < 2 * pieceBins; ++k) sums[0].get()[k] += sums[g].get()[k];
        TBuffer correlation(pieceFft);
        fftwf_execute_dft_c2r(piecePlans.backward, sums[0].Complex(), correlation.get());
        // The windows' energies: the first from the pieces, then sliding along.
        TBuffer head(lagCount), tail(lagCount), out(lagCount);
        fill(0, std::min(lagCount, nl), head.get());
        const std::size_t tailCount = std::min(lagCount - 1, nl - ns);
        if (tailCount > 0) fill(ns, tailCount, tail.get());
        double windowEnergy = 0;
        for (double e : headEnergy) windowEnergy += e;
        for (std::size_t t = 0; t < lagCount; ++t) {
            if (t > 0)
                windowEnergy += double(tail.get()[t - 1]) * tail.get()[t - 1] - double(head.get()[t - 1]) * head.get()[t - 1];
            out.get()[t] = float(std::max(windowEnergy, quiet));
        }
        const float pieceScale = float(1.0 / (std::sqrt(smallEnergy) * double(pieceFft)));
        const std::size_t chunks = (lagCount + kScoreChunk - 1) / kScoreChunk;
        detail::ParallelFor(chunks, detail::Workers(), [&](std::size_t c, std::size_t) {
            const std::size_t from = c * kScoreChunk, n = std::min(kScoreChunk, lagCount - from);
            Normalise(correlation.get() + from, out.get() + from, n, pieceScale, quietScore);
            sink(from, out.get() + from, n);
        });
        if (passed) passed(1.0);
        return;
    }

    // The whole smaller file's transform: not needed by the pieces above, and the
    // largest transform of the search where they are taken.
    const TPlans& plans = PlansFor(fftSize, threaded);
    TBuffer smallSpectrum(2 * bins);
    // Made before the blocks one at a time, and beside the first group's values where
    // they run side by side.
    const auto transformSmall = [&] {
        TBuffer smallTime(threaded ? 0 : fftSize);
        float* time = threaded ? smallSpectrum.get() : smallTime.get();
        std::copy(small, small + ns, time);
        std::fill(time + ns, time + fftSize, 0.0f);
        fftwf_execute_dft_r2c(plans.forward, time, smallSpectrum.Complex());
    };
    const fftwf_complex* s = smallSpectrum.Complex();
    const float scale = float(1.0 / (std::sqrt(smallEnergy) * double(fftSize)));

    auto multiply = [s](fftwf_complex* x, std::size_t begin, std::size_t end) { MultiplyConjugate(x, s, begin, end); };
    // The windows' energies of lags [first, first + lags) of large (the larger signal
    // from lag 0 of these), sliding in double precision from a fresh sum, into out.
    auto energies = [&](const float* large, std::size_t first, std::size_t lags, float* out) {
        double windowEnergy = 0;
        for (std::size_t i = first; i < first + ns; ++i) windowEnergy += double(large[i]) * large[i];
        for (std::size_t t = 0; t < lags; ++t) {
            const std::size_t c = first + t;
            if (t > 0) windowEnergy += double(large[c + ns - 1]) * large[c + ns - 1] - double(large[c - 1]) * large[c - 1];
            out[t] = float(std::max(windowEnergy, quiet));
        }
    };
    // out: the energies on entry, the scores on return.
    auto scores = [&](const float* correlation, float* out, std::size_t lags) {
        Normalise(correlation, out, lags, scale, quietScore);
    };

    if (threaded) {
        // One block at a time, each of its steps on every core.
        transformSmall();
        TBuffer work(2 * bins), out(std::min(lagsPerBlock, lagCount));
        float* time = work.get();
        fftwf_complex* spectrum = work.Complex();
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t first = b * lagsPerBlock;
            const std::size_t avail = std::min(fftSize, nl - first);
            const std::size_t lags = std::min(lagsPerBlock, lagCount - first);
            fill(first, avail, time);
            std::fill(time + avail, time + fftSize, 0.0f);
            const std::size_t chunks = (lags + kScoreChunk - 1) / kScoreChunk;
            // A fresh sum per piece costs ns each; pieces no shorter than the window.
            const std::size_t energyPieces = std::max<std::size_t>(1, std::min(chunks, lags / std::max(ns, kScoreChunk)));
            detail::ParallelFor(energyPieces, detail::Workers(), [&](std::size_t p, std::size_t) {
                const std::size_t from = p * lags / energyPieces, to = (p + 1) * lags / energyPieces;
                energies(time, from, to - from, out.get() + from);
            });
            fftwf_execute_dft_r2c(plans.forward, time, spectrum);
            const std::size_t binChunks = (bins + kScoreChunk - 1) / kScoreChunk;
            detail::ParallelFor(binChunks, detail::Workers(), [&](std::size_t c, std::size_t) {
                multiply(spectrum, c * kScoreChunk, std::min(bins, (c + 1) * kScoreChunk));
            });
            fftwf_execute_dft_c2r(plans.backward, spectrum, time);
            detail::ParallelFor(chunks, detail::Workers(), [&](std::size_t c, std::size_t) {
                const std::size_t from = c * kScoreChunk, n = std::min(kScoreChunk, lags - from);
                scores(time + from, out.get() + from, n);
                sink(first + from, out.get() + from, n);
            });
            if (passed) passed(double(first + avail) / double(nl));
        }
        return;
    }

    // Blocks side by side, one per thread, each with its own working buffers. The
    // larger signal is made a group of blocks at a time, and the next group's values in
    // the same parallel loop as this group's blocks: the reading and filtering of the
    // larger file, bound by the memory, runs beside the transforms, bound by the
    // arithmetic, and fills the time the last blocks of a group leave idle.
    const std::size_t perThread = (fftSize + 2 * bins + lagsPerBlock) * sizeof(float);
    const std::size_t workers = std::max<std::size_t>(1, std::min(detail::Workers(), kWorkingBudget / perThread));
    // Not rounded to a multiple of the threads: the making of the next group takes up
    // the threads the last round of blocks leaves idle.
    const std::size_t groupBlocks = std::clamp<std::size_t>(groupValues.load(std::memory_order_relaxed) / lagsPerBlock, 1, blocks);
    const std::size_t groups = (blocks + groupBlocks - 1) / groupBlocks;
    // Group g: its first block, its blocks, and the values [base, base + n) they read.
    struct TGroup {
        std::size_t firstBlock, count, base, n;
    };
    const auto groupAt = [&](std::size_t g) {
        const std::size_t firstBlock = g * groupBlocks, count = std::min(groupBlocks, blocks - firstBlock);
        const std::size_t base = firstBlock * lagsPerBlock;
        return TGroup{firstBlock, count, base, std::min(nl - base, (count - 1) * lagsPerBlock + fftSize)};
    };
    const std::size_t groupSize = groupAt(0).n;
    TBuffer buffers[2] = {TBuffer(groupSize), groups > 1 ? TBuffer(groupSize) : TBuffer()};
    struct TScratch {
        TBuffer time, spectrum, out;
    };
    std::vector<TScratch> scratch(workers);
    // The first group's values in pieces, the smaller file's transform beside them.
    constexpr std::size_t kFirstFillPiece = 16384;
    detail::ParallelFor(1 + (groupSize + kFirstFillPiece - 1) / kFirstFillPiece, detail::Workers(),
                        [&](std::size_t item, std::size_t) {
                            if (item == 0) return transformSmall();
                            const std::size_t from = (item - 1) * kFirstFillPiece;
                            fill(from, std::min(kFirstFillPiece, groupSize - from), buffers[0].get() + from);
                        });
    for (std::size_t g = 0; g < groups; ++g) {
        const TGroup group = groupAt(g);
        const float* values = buffers[g % 2].get();
        // The next group's values: those it shares with this one copied, the rest made
        // in pieces.
        const TGroup next = g + 1 < groups ? groupAt(g + 1) : TGroup{0, 0, 0, 0};
        float* nextValues = buffers[(g + 1) % 2].get();
        const std::size_t shared = next.n ? std::min(next.n, group.base + group.n - next.base) : 0;
        const std::size_t pieces = (next.n + kFillPiece - 1) / kFillPiece;
        detail::ParallelFor(group.count + pieces, workers, [&](std::size_t item, std::size_t worker) {
            if (item >= group.count) {
                const std::size_t from = (item - group.count) * kFillPiece, to = std::min(next.n, from + kFillPiece);
                const float* old = values + (next.base - group.base);
                if (from < shared) std::copy(old + from, old + std::min(to, shared), nextValues + from);
                if (to > shared) {
                    const std::size_t made = std::max(from, shared);
                    fill(next.base + made, to - made, nextValues + made);
                }
                return;
            }
            TScratch& own = scratch[worker];
            if (!own.time) {
                own.time.Reserve(fftSize);
                own.spectrum.Reserve(2 * bins);
                own.out.Reserve(lagsPerBlock);
            }
            float* time = own.time.get();
            fftwf_complex* x = own.spectrum.Complex();
            const std::size_t first = (group.firstBlock + item) * lagsPerBlock;
            const std::size_t avail = std::min(fftSize, nl - first);
            const float* large = values + (first - group.base);  // from this block's first lag
            std::copy(large, large + avail, time);
            std::fill(time + avail, time + fftSize, 0.0f);
            fftwf_execute_dft_r2c(plans.forward, time, x);
            multiply(x, 0, bins);
            fftwf_execute_dft_c2r(plans.backward, x, time);
            const std::size_t lags = std::min(lagsPerBlock, lagCount - first);
            energies(large, 0, lags, own.out.get());
            scores(time, own.out.get(), lags);
            sink(first, own.out.get(), lags);
        });
        if (passed) passed(double(group.base + group.n) / double(nl));
    }
}

// ---- Evidence ----------------------------------------------------------------------

// The best correlation of unrelated audio is that of its most alike stretch: a
// maximum, whose tail is far heavier than the spread of all lags suggests (tones that
// a chord shares with the music, phonemes a voice repeats). So the evidence is taken
// against the maxima of blocks of lags, whose distribution is that of a maximum
// (Gumbel's); its location and scale are fitted robustly, from the median and the
// median absolute deviation of the block maxima, so the true place and its slopes
// move them little.
constexpr double kGumbelMedian = 0.36651292058166435;  // -ln ln 2, of the standard Gumbel distribution
constexpr double kGumbelMad = 0.7670492513257081;      // its median absolute deviation

// The fitted distribution of the block maxima; scale 0: too few blocks to tell.
struct TSpread {
    double location = 0;
    double scale = 0;
    std::size_t blocks = 0;
};

// The fit from the blocks' maxima (those of quiet blocks, 0, left out).
TSpread FitSpread(std::vector<float> maxima)
{
    maxima.erase(std::remove(maxima.begin(), maxima.end(), 0.0f), maxima.end());
    if (maxima.size() < kMinEvidenceBlocks) return {};
    auto middle = maxima.begin() + std::ptrdiff_t(maxima.size() / 2);
    std::nth_element(maxima.begin(), middle, maxima.end());
    const double median = *middle;
    for (float& v : maxima) v = std::fabs(v - float(median));
    std::nth_element(maxima.begin(), middle, maxima.end());
    const double scale = *middle / kGumbelMad;
    if (!(scale > 0)) return {};
    return {median - kGumbelMedian * scale, scale, maxima.size()};
}

// The greatest |x[i]| of n > 0 values, vectorised (a maximum is the same in any order).
PS_VECTOR_CLONES float MaxMagnitude(const float* x, std::size_t n)
{
    float best = 0;
#pragma omp simd reduction(max : best)
    for (std::size_t i = 0; i < n; ++i) best = std::max(best, std::fabs(x[i]));
    return best;
}

// What the first step keeps of the scores of every lag, taken as they come: in ranges
// of lags, in any order, from any thread. The maxima of the evidence's blocks of
// spreadLags lags (whole blocks only; 0: none), one float each, and, for the peaks,
// the best maxima of blocks of radius lags: up to count indices of high |score|, best
// first, no two closer than radius. Each peak is the maximum of its block of radius
// lags (equal: the earlier), and a block maximum next to a better one closer than
// radius is left out (the slope of the same peak). Only the best 3 * count + 2 block
// maxima can be picked (each pick shadows at most two neighbours), so no more are
// kept: nothing in proportion to the lags but the evidence's maxima.
class TPeakFinder {
public:
    TPeakFinder(std::size_t lags, std::size_t spreadLags, std::size_t radius, std::size_t count)
        : lags_(lags), spreadLags_(spreadLags), radius_(std::max<std::size_t>(radius, 1)), count_(count),
          keep_(std::min((lags + radius_ - 1) / radius_, 3 * count + 2)),
          spreadMax_(spreadLags ? lags / spreadLags : 0, 0.0f)
    {
    }

    void Add(std::size_t first, const float* scores, std::size_t n)
    {
        std::vector<TBlockMax> whole, parts;
        for (std::size_t block = first / radius_; block * radius_ < first + n; ++block) {
            const std::size_t begin = block * radius_, end = std::min(lags_, begin + radius_);
            const std::size_t lo = std::max(begin, first), hi = std::min(end, first + n);
            // The first of the greatest magnitudes: the greatest, then where it first is.
            const float magnitude = MaxMagnitude(scores + (lo - first), hi - lo);
            std::size_t at = lo;
            while (at + 1 < hi && std::fabs(scores[at - first]) != magnitude) ++at;
            const TBlockMax best{at, magnitude, scores[at - first]};
            (lo == begin && hi == end ? whole : parts).push_back(best);
        }
        std::vector<std::pair<std::size_t, float>> spread;
        if (spreadLags_)
            for (std::size_t block = first / spreadLags_; block < spreadMax_.size() && block * spreadLags_ < first + n;
                 ++block) {
                const std::size_t lo = std::max(block * spreadLags_, first);
                const std::size_t hi = std::min((block + 1) * spreadLags_, first + n);
                spread.emplace_back(block, MaxMagnitude(scores + (lo - first), hi - lo));
            }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [block, best] : spread) spreadMax_[block] = std::max(spreadMax_[block], best);
        for (const TBlockMax& m : parts) {
            auto [it, fresh] = parts_.emplace(m.index / radius_, m);
            if (!fresh && Better(m, it->second)) it->second = m;
        }
        best_.insert(best_.end(), whole.begin(), whole.end());
        if (best_.size() > 4 * keep_ + 64) Trim(best_);
    }

    TSpread Spread() const { return FitSpread(spreadMax_); }

    // The peaks: index and signed score, best first.
    std::vector<std::pair<std::size_t, float>> Peaks() const
    {
        std::vector<TBlockMax> all = best_;
        for (const auto& [block, m] : parts_) all.push_back(m);
        Trim(all);
        std::vector<std::pair<std::size_t, float>> picked;
        for (const TBlockMax& m : all) {
            if (picked.size() == count_) break;
            const bool near = std::any_of(picked.begin(), picked.end(), [&](const auto& p) {
                return (p.first > m.index ? p.first - m.index : m.index - p.first) < radius_;
            });
            if (!near) picked.emplace_back(m.index, m.score);
        }
        return picked;
    }

private:
    struct TBlockMax {
        std::size_t index;
        float magnitude, score;
    };
    static bool Better(const TBlockMax& a, const TBlockMax& b)
    {
        return a.magnitude != b.magnitude ? a.magnitude > b.magnitude : a.index < b.index;
    }
    // The best keep_ of v, best first.
    void Trim(std::vector<TBlockMax>& v) const
    {
        const std::size_t keep = std::min(v.size(), keep_);
        std::partial_sort(v.begin(), v.begin() + std::ptrdiff_t(keep), v.end(), Better);
        v.resize(keep);
    }

    const std::size_t lags_, spreadLags_, radius_, count_, keep_;
    std::mutex mutex_;
    std::vector<float> spreadMax_;
    std::vector<TBlockMax> best_;                // whole blocks
    std::map<std::size_t, TBlockMax> parts_;     // blocks cut by the ranges, by block
};

template <class T>
TSpread SpreadOf(const T* scores, std::size_t n, std::size_t blockLags)
{
    std::vector<float> maxima;
    for (std::size_t begin = 0; begin + blockLags <= n; begin += blockLags) {
        float best = 0;
        for (std::size_t i = begin; i < begin + blockLags; ++i) best = std::max(best, float(std::fabs(scores[i])));
        maxima.push_back(best);
    }
    return FitSpread(std::move(maxima));
}

std::vector<std::size_t> PickPeaks(const float* scores, std::size_t n, std::size_t radius, std::size_t count)
{
    TPeakFinder finder(n, 0, radius, count);
    finder.Add(0, scores, n);
    std::vector<std::size_t> picked;
    for (const auto& p : finder.Peaks()) picked.push_back(p.first);
    return picked;
}

// In the standard Gumbel's units: 0 at the typical block maximum's location.
double EvidenceOf(double score, const TSpread& spread)
{
    return spread.scale > 0 ? (std::fabs(score) - spread.location) / spread.scale : 0;
}

// ---- The search --------------------------------------------------------------------

struct TPlace {
    std::uint64_t lag;
    double similarity;  // signed
    double evidence = 0;
    TChannel channel = TChannel::Mix;
    double speed = 1;            // larger-file time per smaller-file time
    std::uint64_t endFrame = 0;  // at another speed: where the copy's end lies (else lag + its length)
};

bool Decided(const TPlace& p, std::uint64_t smallFrames, double threshold)
{
    const double s = std::fabs(p.similarity);
    return s >= FoundSimilarity(smallFrames) ||
           (threshold > 0 && p.evidence >= threshold && s >= EvidenceFloor(smallFrames));
}

// Non-overlapping places, best first (equal similarity: earlier first).
std::vector<TPlace> NonOverlapping(std::vector<TPlace> places, std::uint64_t length)
{
    std::sort(places.begin(), places.end(), [](const TPlace& a, const TPlace& b) {
        const double sa = std::fabs(a.similarity), sb = std::fabs(b.similarity);
        return sa != sb ? sa > sb : a.lag < b.lag;
    });
    std::vector<TPlace> kept;
    for (const TPlace& p : places) {
        const bool overlaps = std::any_of(kept.begin(), kept.end(), [&](const TPlace& k) {
            return (k.lag > p.lag ? k.lag - p.lag : p.lag - k.lag) < length;
        });
        if (!overlaps) kept.push_back(p);
    }
    return kept;
}

// The smaller file at the full rate: its mix, and its channels where they differ.
// From the store: a clip searched again and again takes them without a page fault.
struct TSmallSignals {
    TBuffer mix, left, right;
    double mixEnergy = 0, leftEnergy = 0, rightEnergy = 0;
};

// One pair of signals compared: the smaller file's and the larger file's.
struct TView {
    TChannel channel;
    TWeights small, large;
};

const float* SmallSignal(const TSmallSignals& s, TWeights w, double& energy)
{
    if (w.Left == kLeftWeights.Left && w.Right == kLeftWeights.Right && s.left) {
        energy = s.leftEnergy;
        return s.left.get();
    }
    if (w.Left == kRightWeights.Left && w.Right == kRightWeights.Right && s.right) {
        energy = s.rightEnergy;
        return s.right.get();
    }
    energy = s.mixEnergy;
    return s.mix.get();
}

// The channel pairs worth comparing beside the mixes: a mono copy of one side of a
// stereo file, or a copy with one side changed (inverted), match one pair far better.
std::vector<TView> ChannelViews(bool smallDiffers, bool largeDiffers)
{
    if (smallDiffers && largeDiffers)
        return {{TChannel::Left, kLeftWeights, kLeftWeights}, {TChannel::Right, kRightWeights, kRightWeights}};
    if (largeDiffers)
        return {{TChannel::Left, kMixWeights, kLeftWeights}, {TChannel::Right, kMixWeights, kRightWeights}};
    if (smallDiffers)
        return {{TChannel::Left, kLeftWeights, kMixWeights}, {TChannel::Right, kRightWeights, kMixWeights}};
    return {};
}

// Channels correlated at least this well (sampled over the larger file) are alike: a
// copy of one of them, or of both with one inverted, matches the mixes as well as the
// pair (one side inverted turns the smaller file's own correlation negative).
constexpr double kAlikeChannels = 0.9;

// Both channels must match at least this well to tell an inverted side from chance.
constexpr double kOneSideInvertedSimilarity = 0.5;

// A place the first step found: a full-rate lag and its evidence.
struct TPeak {
    std::uint64_t centre;
    double evidence;
};

// The best lag near each peak, on the view and on each alternative; an alternative
// wins only by kChannelMargin. When the two channels match about equally well but in
// opposite polarity, one channel of the copy is inverted (the mix may still match
// well, where the channels are alike): the inverted one is reported.
std::vector<TPlace> Refine(const TFrameSource& large, const TSmallSignals& small, std::uint64_t ns,
                           std::uint64_t lagCount, const std::vector<TPeak>& peaks, const TView& view,
                           const std::vector<TView>& alternatives)
{
    std::vector<TLagRange> ranges;
    for (const TPeak& p : peaks) {
        const std::int64_t lo = std::max<std::int64_t>(0, std::int64_t(p.centre) - kRefineRadiusFrames);
        const std::int64_t hi = std::min<std::int64_t>(std::int64_t(lagCount) - 1, std::int64_t(p.centre) + kRefineRadiusFrames);
        ranges.push_back({std::uint64_t(lo), std::uint64_t(std::max(lo, hi))});
    }
    std::vector<TPlace> places;
    std::vector<std::vector<TPlace>> byView;  // the alternatives' own bests
    std::vector<TView> views = {view};
    views.insert(views.end(), alternatives.begin(), alternatives.end());
    // Every view that has sound, in one loop.
    std::vector<TFramePair> pairs;
    std::vector<std::size_t> pairOf(views.size(), views.size());
    for (std::size_t v = 0; v < views.size(); ++v) {
        double energy = 0;
        const float* signal = SmallSignal(small, views[v].small, energy);
        if (!(energy > 0)) continue;
        pairOf[v] = pairs.size();
        pairs.push_back({views[v].large, signal, energy});
    }
    const auto allScores = RangeScores(large, pairs, ns, ranges);
    for (std::size_t v = 0; v < views.size(); ++v) {
        if (v > 0) byView.emplace_back();
        if (pairOf[v] == views.size()) continue;
        const auto& scores = allScores[pairOf[v]];
        for (std::size_t r = 0; r < ranges.size(); ++r) {
            std::size_t at = 0;  // equal scores: the earlier lag
            for (std::size_t i = 1; i < scores[r].size(); ++i)
                if (std::fabs(scores[r][i]) > std::fabs(scores[r][at])) at = i;
            const TPlace place{ranges[r].First + at, scores[r][at], peaks[r].evidence, views[v].channel};
            if (v > 0) byView.back().push_back(place);
            if (v == 0 || places.size() <= r)
                places.push_back(place);
            else if (std::fabs(place.similarity) > std::fabs(places[r].similarity) + kChannelMargin)
                places[r] = place;
        }
    }
    if (byView.size() == 2 && byView[0].size() == places.size() && byView[1].size() == places.size())
        for (std::size_t r = 0; r < places.size(); ++r) {
            const TPlace& left = byView[0][r];
            const TPlace& right = byView[1][r];
            if ((left.similarity < 0) != (right.similarity < 0) &&
                std::min(std::fabs(left.similarity), std::fabs(right.similarity)) >= kOneSideInvertedSimilarity &&
                std::fabs(std::fabs(left.similarity) - std::fabs(right.similarity)) <= kChannelMargin)
                places[r] = left.similarity < 0 ? left : right;
        }
    return places;
}

// ---- Long smaller files -------------------------------------------------------------

// A smaller file of minutes (from detail::TBlockSizes::LongSmallFrames) is looked for
// first at an eighth of the coarse rate (1,378 Hz, the band below 450 Hz): transforms
// an eighth the size, where those of the coarse rate reach past the caches (2^27
// points for an hour) and cost several times as much per value. Its places are
// refined at the coarse rate, then at the full rate as always. It is kept only where
// it finds a place whose similarity decides by itself (FoundSimilarity), the same
// decision as at the coarse rate; else the search runs at the coarse rate as for
// shorter files, and nothing of this step is kept. Its evidence is measured as at the
// coarse rate, against the maxima of its own blocks of 0.1 s of lags: the statistic
// needs only many lags per block and many blocks, which the lower rate still gives.
constexpr std::size_t kLongDecimation = 8;       // of the coarse signal
constexpr std::size_t kLongTaps = 128;           // the last one 0, for lanes of eight
constexpr double kLongCutoffHz = 450;
constexpr std::int64_t kLongRefineRadius = 15;   // coarse lags each side of a coarsest place (one task)
// Lags per block of the evidence at that rate: 0.1 s or a little more, so the blocks
// are no more than the threshold counts.
constexpr std::size_t kLongEvidenceBlock =
    (kEvidenceBlockFrames + kDecimation * kLongDecimation - 1) / (kDecimation * kLongDecimation);

// At the coarse rate; the last tap 0.
std::vector<float> LongLowPass()
{
    std::vector<float> taps = BlackmanLowPass(int(kLongTaps) - 1, kLongCutoffHz / (double(kSampleRate) / kDecimation));
    taps.push_back(0.0f);
    return taps;
}

// Outputs [first, first + count) of the coarsest signal from coarse values x, which
// hold the coarse signal's values [x0, x0 + n) (zero outside): out[k] = sum over j of
// h[j] * x[(first + k) * kLongDecimation - kLongTaps / 2 + j], in eight lanes, each
// output's sums in one order wherever it is made.
PS_VECTOR_CLONES void DecimateFurther(const std::vector<float>& h, const float* x, std::int64_t x0, std::int64_t n,
                                      std::size_t first, std::size_t count, float* out)
{
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t a = std::int64_t((first + k) * kLongDecimation) - std::int64_t(kLongTaps / 2);
        float d[8] = {};
        if (a >= x0 && a + std::int64_t(kLongTaps) <= x0 + n) {
            const float* p = x + (a - x0);
            for (std::size_t j = 0; j < kLongTaps; j += 8)
                for (std::size_t l = 0; l < 8; ++l) d[l] += h[j + l] * p[j + l];
        } else {
            for (std::size_t j = 0; j < kLongTaps; ++j) {
                const std::int64_t i = a + std::int64_t(j);
                d[j % 8] += h[j] * (i >= x0 && i < x0 + n ? x[i - x0] : 0.0f);
            }
        }
        out[k] = ((d[0] + d[1]) + (d[2] + d[3])) + ((d[4] + d[5]) + (d[6] + d[7]));
    }
}

// Where the coarsest step runs: smaller files of minutes, unless the lags are so few
// that the pieces of Correlate take them at the coarse rate as cheaply.
bool LongFirstApplies(std::uint64_t ns, std::size_t nsd, std::size_t nld)
{
    return ns >= longSmallFrames.load(std::memory_order_relaxed) && nld - nsd + 1 > kPieceValues &&
           (nld + kLongDecimation - 1) / kLongDecimation > (nsd + kLongDecimation - 1) / kLongDecimation;
}

// The full-rate centres of the places of a long smaller file that may decide by their
// similarity, with their evidence; empty where the coarsest step does not apply or
// finds none. smallD: the smaller file's coarse signal on the view (nsd values).
std::vector<TPeak> LongPeaks(const TFrameSource& large, const std::vector<float>& taps, const float* smallD,
                             std::size_t nsd, std::size_t nld, TWeights largeWeights, std::uint64_t ns)
{
    if (!LongFirstApplies(ns, nsd, nld)) return {};
    const std::size_t ns2 = (nsd + kLongDecimation - 1) / kLongDecimation;
    const std::size_t nl2 = (nld + kLongDecimation - 1) / kLongDecimation;
    const std::size_t coarseLags = nld - nsd + 1;
    const std::vector<float> h = LongLowPass();
    constexpr std::size_t kChunk = 16384;  // coarsest outputs per parallel task
    const std::size_t workers = detail::Workers();
    TBuffer small2(ns2);
    detail::ParallelFor((ns2 + kChunk - 1) / kChunk, workers, [&](std::size_t c, std::size_t) {
        const std::size_t first = c * kChunk;
        DecimateFurther(h, smallD, 0, std::int64_t(nsd), first, std::min(kChunk, ns2 - first), small2.get() + first);
    });
    // The larger file's coarse values for each chunk of the coarsest ones, made where
    // the chunk is made, in scratch of the task's own (Correlate may ask for several
    // ranges at once, each running this loop on its own thread alone).
    const auto fill = [&](std::size_t first, std::size_t count, float* out) {
        detail::ParallelFor((count + kChunk - 1) / kChunk, workers, [&](std::size_t c, std::size_t) {
            const std::size_t from = first + c * kChunk, n = std::min(kChunk, count - c * kChunk);
            const std::int64_t lo = std::max<std::int64_t>(0, std::int64_t(from * kLongDecimation) - std::int64_t(kLongTaps / 2));
            const std::int64_t hi = std::min<std::int64_t>(std::int64_t(nld),
                                                           std::int64_t((from + n) * kLongDecimation + kLongTaps / 2));
            const TBuffer scratch(std::size_t(std::max<std::int64_t>(hi - lo, 1)));
            if (hi > lo) {
                const TDecimation job[] = {{&large, largeWeights, scratch.get(), std::size_t(hi - lo), std::size_t(lo)}};
                Decimate(taps, job);
            }
            DecimateFurther(h, scratch.get(), lo, std::max<std::int64_t>(hi - lo, 0), from, n, out + (from - first));
        });
    };
    TPeakFinder finder(nl2 - ns2 + 1, kLongEvidenceBlock, ns2 / 2, kMaxCandidates);
    Correlate(small2.get(), ns2, nl2, fill,
              [&](std::size_t first, const float* scores, std::size_t count) { finder.Add(first, scores, count); });
    const TSpread spread = finder.Spread();
    const std::vector<std::pair<std::size_t, float>> coarsest = finder.Peaks();

    // At the coarse rate near each: the larger file's coarse values made by the tasks.
    std::vector<TLagRange> ranges;
    for (const auto& [at, score] : coarsest) {
        const std::int64_t centre = std::int64_t(at * kLongDecimation);
        const std::int64_t lo = std::max<std::int64_t>(0, centre - kLongRefineRadius);
        const std::int64_t hi = std::min<std::int64_t>(std::int64_t(coarseLags) - 1, centre + kLongRefineRadius);
        ranges.push_back({std::uint64_t(lo), std::uint64_t(std::max(lo, hi))});
    }
    const auto coarse = [&](std::uint64_t first, std::size_t count, float* out, std::size_t) {
        const std::size_t n = first < nld ? std::size_t(std::min<std::uint64_t>(count, nld - first)) : 0;
        const TDecimation job[] = {{&large, largeWeights, out, n, std::size_t(first)}};
        if (n > 0) Decimate(taps, job);
        std::fill(out + n, out + count, 0.0f);
    };
    const auto scores = RangeScores(coarse, smallD, nsd, Energy(smallD, nsd), ranges);
    std::vector<TPeak> peaks;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
        std::size_t at = 0;  // equal scores: the earlier lag
        for (std::size_t i = 1; i < scores[r].size(); ++i)
            if (std::fabs(scores[r][i]) > std::fabs(scores[r][at])) at = i;
        if (std::fabs(scores[r][at]) >= kRefineShare * FoundSimilarity(ns))
            peaks.push_back({(ranges[r].First + at) * kDecimation, EvidenceOf(coarsest[r].second, spread)});
    }
    return peaks;
}

// The first step on one view: the peaks of the correlation at every lag (coarse, or
// at the full rate for files of nearly equal length), with their evidence. longFirst:
// those of the first step of long smaller files instead (LongPeaks), where it applies.
std::vector<TPeak> Peaks(const TFrameSource& large, const TFrameSource& smallSource, const TSmallSignals& small,
                         const TView& view, double threshold, bool longFirst = false)
{
    const std::uint64_t ns = smallSource.Frames();
    const std::uint64_t nl = large.Frames();
    const std::uint64_t lagCount = nl - ns + 1;
    double smallEnergy = 0;
    const float* signal = SmallSignal(small, view.small, smallEnergy);
    if (!(smallEnergy > 0)) return {};  // sound in antiphase only: its mono mix is silent
    std::vector<TPeak> peaks;
    if (lagCount <= kExhaustiveProducts / ns) {
        if (longFirst) return {};
        // Nearly equal lengths: every full-rate lag.
        const TFramePair pair[] = {{view.large, signal, smallEnergy}};
        const std::vector<double> scores = RangeScores(large, pair, ns, {{0, lagCount - 1}})[0][0];
        const TSpread spread = SpreadOf(scores.data(), scores.size(), kEvidenceBlockFrames);
        std::vector<float> asFloat(scores.begin(), scores.end());
        for (std::size_t at : PickPeaks(asFloat.data(), asFloat.size(), ns / 2, kMaxCandidates))
            peaks.push_back({at, EvidenceOf(scores[at], spread)});
        return peaks;
    }

    const std::vector<float> taps = LowPass();
    const std::size_t nsd = (ns + kDecimation - 1) / kDecimation;
    const std::size_t nld = (nl + kDecimation - 1) / kDecimation;
    const std::size_t coarseCount = nld - nsd + 1;
    if (longFirst && !LongFirstApplies(ns, nsd, nld)) return {};
    TBuffer smallD(nsd);
    const TDecimation smallJob[] = {{&smallSource, view.small, smallD.get(), nsd}};
    Decimate(taps, smallJob);
    if (longFirst) return LongPeaks(large, taps, smallD.get(), nsd, nld, view.large, ns);
    // The larger file is read once, in blocks, and only the peaks and the spread are kept.
    TPeakFinder finder(coarseCount, kEvidenceBlockFrames / kDecimation, nsd / 2, kMaxCandidates);
    Correlate(
        smallD.get(), nsd, nld,
        [&](std::size_t first, std::size_t count, float* out) {
            const TDecimation job[] = {{&large, view.large, out, count, first}};
            Decimate(taps, job);
        },
        [&](std::size_t first, const float* scores, std::size_t count) { finder.Add(first, scores, count); },
        detail::StagePassed);
    const TSpread spread = finder.Spread();
    for (const auto& [at, score] : finder.Peaks()) {
        const double evidence = EvidenceOf(score, spread);
        // Beyond the best few, a coarse place far below the needed similarity is
        // refined only with evidence.
        if (peaks.size() >= kAlwaysRefined && std::fabs(score) < kRefineShare * FoundSimilarity(ns) &&
            !(threshold > 0 && evidence >= threshold))
            continue;
        peaks.push_back({std::uint64_t(at) * kDecimation, evidence});
    }
    return peaks;
}

// ---- Speed -------------------------------------------------------------------------

// A copy played faster or slower (a tape or turntable transfer: pitch and tempo
// together) matches nowhere at the unchanged rate, and the waveform's correlation
// does not survive even 0.001 of a wrong factor over seconds. So the first step runs
// on an envelope of the coarse signal (the log energy of 10-ms frames, its slow trend
// removed), which survives a factor error of 0.1 % over a 10-second stretch: the
// smaller file's envelope, stretched by each factor of a grid over +-5 %, against the
// larger file's. Long smaller files are searched in stretches, whose places fix the
// factor to far better than the grid. Then short pieces of the waveform are aligned
// one by one and a line through their places gives the factor and the start to a
// fraction of a coarse sample; the similarity is that of the stretched smaller file
// against the larger at the coarse rate.
constexpr std::size_t kEnvelopeHop = 110;                  // coarse samples per envelope value, 10 ms
constexpr std::size_t kEnvelopeTrend = 25;                 // values each side of the removed trend, 0.25 s
constexpr double kMaxSpeedChange = 0.05;                   // factors 0.95 to 1.05
constexpr double kSpeedGridStep = 0.001;
constexpr double kUnchangedSpeed = 0.0005;                 // closer to 1 than this: the unchanged rate
constexpr std::size_t kSpeedStretchValues = 1000;          // envelope values per stretch of a long file, 10 s
constexpr std::size_t kMaxSpeedStretches = 8;
constexpr std::size_t kSpeedCandidates = 4;                // places of a short file's envelope refined
// A cut or an insertion breaks the whole envelope's line: a short file's thirds are
// searched too, each on its own, so that one unbroken piece alone places the line.
// Their grid is as much coarser as they are shorter (the same half a value off at their
// end), so the three cost about as much as the whole.
constexpr std::size_t kSpeedParts = 3;
constexpr std::size_t kMinSpeedPartValues = 100;           // 1 s: shorter parts place nothing
constexpr std::size_t kSpeedPartCandidates = 2;            // places of each part refined
constexpr std::size_t kAlignPieceSamples = 2205;           // coarse samples per aligned piece, 0.2 s
constexpr std::size_t kMaxAlignPieces = 256;
constexpr double kAlignPieceSimilarity = 0.5;              // pieces below this do not place the line

// The envelope of a signal, made a stretch at a time, in order: the log energy of each
// frame of kEnvelopeHop values, with a floor 40 dB under the signal's mean energy (so
// near silence is flat rather than noise), less its mean over kEnvelopeTrend frames
// each side (the slow trend). The floor needs the whole signal's energy: a first pass
// sums it, keeping the frames' energies where asked; else each stretch's are made
// again. Every value is the same however the envelope is asked for.
constexpr std::size_t kEnvelopeBlockFrames = 16384;  // envelope frames made at a time (7 MB of coarse values)

class TEnvelope {
public:
    // energies(first, n, out): the energies of frames [first, first + n), n at most
    // kEnvelopeBlockFrames.
    using TEnergies = std::function<void(std::size_t first, std::size_t n, double* out)>;

    // passed(share): after each block of the first pass, the share of the frames done.
    TEnvelope(std::size_t frames, TEnergies energies, bool hold, const std::function<void(double)>& passed = {})
        : count_(frames), energies_(std::move(energies))
    {
        if (hold) held_.resize(count_);
        std::vector<double> piece(hold ? 0 : std::min(count_, kEnvelopeBlockFrames));
        double total = 0;
        for (std::size_t k0 = 0; k0 < count_; k0 += kEnvelopeBlockFrames) {
            const std::size_t n = std::min(kEnvelopeBlockFrames, count_ - k0);
            double* e = hold ? held_.data() + k0 : piece.data();
            energies_(k0, n, e);
            for (std::size_t k = 0; k < n; ++k) total += e[k];
            if (passed) passed(double(k0 + n) / double(count_));
        }
        floor_ = 1e-4 * (total / double(std::max<std::size_t>(count_, 1))) + 1e-9;
    }

    std::size_t Size() const { return count_; }

    // Values [from, min(to, Size())): element 0 is value from. Valid until the next
    // call; from never less than in the call before.
    const float* Values(std::size_t from, std::size_t to)
    {
        to = std::min(to, count_);
        from = std::min(from, to);
        // Value k takes the logs of frames [k - kEnvelopeTrend, k + kEnvelopeTrend].
        const std::size_t keep = from > kEnvelopeTrend ? from - kEnvelopeTrend : 0;
        const std::size_t need = std::min(count_, to + kEnvelopeTrend);
        if (keep > logFirst_) {
            const std::size_t drop = std::min(keep - logFirst_, log_.size());
            log_.erase(log_.begin(), log_.begin() + std::ptrdiff_t(drop));
            prefix_.erase(prefix_.begin(), prefix_.begin() + std::ptrdiff_t(drop));
            logFirst_ += drop;
        }
        std::vector<double> piece;
        for (std::size_t k0 = logFirst_ + log_.size(); k0 < need;) {
            const std::size_t n = std::min(kEnvelopeBlockFrames, need - k0);
            const double* e = held_.empty() ? nullptr : held_.data() + k0;
            if (!e) {
                piece.resize(n);
                energies_(k0, n, piece.data());
                e = piece.data();
            }
            for (std::size_t k = 0; k < n; ++k) {
                // The running sum from frame 0, as one sum over the whole signal adds it.
                log_.push_back(std::log(e[k] + floor_));
                prefix_.push_back(prefix_.back() + log_.back());
            }
            k0 += n;
        }
        out_.resize(to - from);
        for (std::size_t k = from; k < to; ++k) {
            const std::size_t lo = k >= kEnvelopeTrend ? k - kEnvelopeTrend : 0, hi = std::min(count_, k + kEnvelopeTrend + 1);
            out_[k - from] = float(log_[k - logFirst_] - (prefix_[hi - logFirst_] - prefix_[lo - logFirst_]) / double(hi - lo));
        }
        return out_.data();
    }

private:
    const std::size_t count_;
    TEnergies energies_;
    std::vector<double> held_;  // every frame's energy, where kept
    double floor_ = 0;
    // The logs of frames [logFirst_, logFirst_ + log_.size()), and the sums of the logs
    // of frames [0, logFirst_ + i) in prefix_[i].
    std::size_t logFirst_ = 0;
    std::vector<double> log_;
    std::vector<double> prefix_{0.0};
    std::vector<float> out_;
};

// The energy of each whole envelope frame of x[0, frames * kEnvelopeHop).
void FrameEnergies(const float* x, std::size_t frames, double* energy)
{
    for (std::size_t k = 0; k < frames; ++k) {
        double e = 0;
        for (std::size_t i = k * kEnvelopeHop; i < (k + 1) * kEnvelopeHop; ++i) e += double(x[i]) * x[i];
        energy[k] = e;
    }
}

// The envelope of a coarse signal held whole (n values).
std::vector<float> Envelope(const float* x, std::size_t n)
{
    TEnvelope envelope(
        n / kEnvelopeHop, [x](std::size_t first, std::size_t count, double* out) { FrameEnergies(x + first * kEnvelopeHop, count, out); },
        true);
    const float* values = envelope.Values(0, envelope.Size());
    return std::vector<float>(values, values + envelope.Size());
}

// The envelope of a source's coarse mix (values), never held whole: its frames are
// decimated from the source a block at a time as they are asked for.
TEnvelope StreamedEnvelope(const std::vector<float>& taps, const TFrameSource& source, std::size_t values)
{
    const std::size_t frames = values / kEnvelopeHop;
    auto block = std::make_shared<TBuffer>();
    auto energies = [&taps, &source, block](std::size_t k0, std::size_t n, double* out) {
        block->Reserve(n * kEnvelopeHop);
        const TDecimation job[] = {{&source, kMixWeights, block->get(), n * kEnvelopeHop, k0 * kEnvelopeHop}};
        Decimate(taps, job);
        constexpr std::size_t kFramesPerTask = 1024;
        detail::ParallelFor((n + kFramesPerTask - 1) / kFramesPerTask, detail::Workers(), [&](std::size_t t, std::size_t) {
            const std::size_t first = t * kFramesPerTask, count = std::min(kFramesPerTask, n - first);
            FrameEnergies(block->get() + first * kEnvelopeHop, count, out + first);
        });
    };
    // Its first pass is the first half of the speed search's report, the walk the second.
    return TEnvelope(frames, energies, frames <= heldEnvelopeFrames.load(std::memory_order_relaxed),
                     [](double share) { detail::StagePassed(0.5 * share); });
}

inline double At(const float* x, std::size_t n, double t) { return detail::CatmullRom(x, n, t); }

// The best places of one stretch of the smaller file's envelope over every factor:
// per lag of the larger envelope, the best score over the factors and its factor.
struct TSpeedPlace {
    double position;  // larger file's envelope index where the stretch's first value lies
    double factor;
    double score;
    double evidence;
};

// A stretch of the smaller file's envelope, values [first, first + count), how many
// places of it are wanted, and the step of its grid of factors.
struct TStretch {
    std::size_t first, count, want;
    double gridStep = kSpeedGridStep;
};

// What the search of one stretch keeps of its lags as they are final, in order: the
// peak finder's picks, the maxima of the evidence's blocks, and the factor at each
// peak block's maximum (the factor of a pick).
class TStretchScan {
public:
    TStretchScan(const TStretch& stretch, std::size_t lags)
        : lags_(lags), radius_(std::max<std::size_t>(stretch.count / 2, 1)), finder_(lags, 0, radius_, stretch.want)
    {
    }

    void Final(std::size_t first, const float* best, const float* factor, std::size_t n)
    {
        finder_.Add(first, best, n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = first + i;
            const float magnitude = std::fabs(best[i]);
            spreadBlockMax_ = std::max(spreadBlockMax_, magnitude);
            if ((c + 1) % kSpreadLags == 0) {
                spreadMax_.push_back(spreadBlockMax_);
                spreadBlockMax_ = 0;
            }
            // As the finder takes each block's maximum: the first of the greatest.
            if (c % radius_ == 0 || magnitude > peakBlockMax_) {
                peakBlockMax_ = magnitude;
                peakBlockFactor_ = factor[i];
            }
            if ((c + 1) % radius_ == 0 || c + 1 == lags_) peakFactor_.push_back(peakBlockFactor_);
        }
    }

    std::vector<TSpeedPlace> Places() const
    {
        const TSpread spread = FitSpread(spreadMax_);
        std::vector<TSpeedPlace> places;
        for (const auto& [at, score] : finder_.Peaks())
            if (score > 0) places.push_back({double(at), peakFactor_[at / radius_], score, EvidenceOf(score, spread)});
        return places;
    }

private:
    static constexpr std::size_t kSpreadLags = kEvidenceBlockFrames / kDecimation / kEnvelopeHop;
    const std::size_t lags_, radius_;
    TPeakFinder finder_;
    std::vector<float> spreadMax_, peakFactor_;
    float spreadBlockMax_ = 0, peakBlockMax_ = 0, peakBlockFactor_ = 1;
};

// Each stretch of the smaller envelope, stretched by every factor of the grid, against
// the larger envelope: the best places of each. Every stretching is correlated in one
// layout of overlap-save blocks (lagsPerBlock lags from lag 0, room for the longest
// stretching), so each block of the larger envelope is transformed once and its
// spectrum multiplied by every stretching's. The larger envelope is walked in regions of
// lags, each correlating the blocks that begin in it (the same blocks however the
// regions fall, so every score is too); what a region finishes goes to the stretches'
// scans, and only the region and the blocks reaching past it are held.
std::vector<std::vector<TSpeedPlace>> EnvelopePlaces(const std::vector<float>& small, const std::vector<TStretch>& stretches,
                                                     TEnvelope& large)
{
    const std::size_t nl = large.Size();
    struct TTask {
        std::size_t stretch, m, lagCount;
        double factor;
    };
    struct TState {
        std::size_t lags = 0;  // where the stretch's shortest stretching fits (0: nowhere)
        std::unique_ptr<TStretchScan> scan;
        std::vector<float> best, bestFactor;  // lags [windowFirst, ...)
        std::mutex merge;
    };
    std::vector<TState> states(stretches.size());
    std::vector<TTask> tasks;
    std::size_t allLags = 0, longest = 0, fftSize = 0;
    bool split = true;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        const TStretch& st = stretches[i];
        const std::size_t shortest = std::size_t(double(st.count - 1) * (1 - kMaxSpeedChange)) + 1;
        if (nl < shortest) continue;
        // Each factor takes the lags where its stretch fits (files of nearly equal
        // length: only the factors that shorten the smaller file enough).
        states[i].lags = nl - shortest + 1;
        states[i].scan = std::make_unique<TStretchScan>(st, states[i].lags);
        allLags = std::max(allLags, states[i].lags);
        const std::size_t steps = std::size_t(std::lround(2 * kMaxSpeedChange / st.gridStep)) + 1;
        for (std::size_t s = 0; s < steps; ++s) {
            const double factor = 1 - kMaxSpeedChange + double(s) * st.gridStep;
            const std::size_t m = std::size_t(double(st.count - 1) * factor) + 1;
            if (m > nl) continue;
            const std::size_t lagCount = nl - m + 1;
            const TLayout layout = CorrelationLayout(m, lagCount);
            tasks.push_back({i, m, lagCount, factor});
            longest = std::max(longest, m);
            fftSize = std::max(fftSize, layout.fftSize);
            // Regions only where the blocks are many (else the whole at once).
            split = split && lagCount >= std::max(m, kMinFftSize) &&
                    layout.fftSize < threadedFftSize.load(std::memory_order_relaxed);
        }
    }
    if (tasks.empty()) return std::vector<std::vector<TSpeedPlace>>(stretches.size());
    const std::size_t lagsPerBlock = fftSize - longest + 1, bins = fftSize / 2 + 1;
    const TPlans& plans = PlansFor(fftSize, false);
    const std::size_t regionLags = split ? envelopeRegionLags.load(std::memory_order_relaxed) : std::max<std::size_t>(allLags, 1);
    const std::size_t window = regionLags + lagsPerBlock;
    for (TState& state : states)
        if (state.scan) {
            state.best.assign(window, 0.0f);
            state.bestFactor.assign(window, 1.0f);
        }
    for (std::size_t r0 = 0; r0 < allLags; r0 += regionLags) {
        const std::size_t r1 = std::min(allLags, r0 + regionLags);
        const std::size_t valuesEnd = std::min(nl, split ? r1 + fftSize : nl);
        const float* values = large.Values(r0, valuesEnd);
        // The blocks that begin in the region, transformed side by side.
        const std::size_t b0 = (r0 + lagsPerBlock - 1) / lagsPerBlock, b1 = (r1 + lagsPerBlock - 1) / lagsPerBlock;
        std::vector<TBuffer> spectra(b1 - b0);
        detail::ParallelFor(b1 - b0, detail::Workers(), [&](std::size_t k, std::size_t) {
            const std::size_t first = (b0 + k) * lagsPerBlock, avail = std::min(fftSize, valuesEnd - first);
            TBuffer time(fftSize);
            std::copy(values + (first - r0), values + (first - r0) + avail, time.get());
            std::fill(time.get() + avail, time.get() + fftSize, 0.0f);
            spectra[k] = TBuffer(2 * bins);
            fftwf_execute_dft_r2c(plans.forward, time.get(), spectra[k].Complex());
        });
        detail::ParallelFor(tasks.size(), detail::Workers(), [&](std::size_t t, std::size_t) {
            const TTask& task = tasks[t];
            const TStretch& st = stretches[task.stretch];
            TState& state = states[task.stretch];
            TBuffer time(fftSize), smallSpectrum(2 * bins), product(2 * bins), scores(lagsPerBlock);
            for (std::size_t j = 0; j < task.m; ++j)
                time.get()[j] = float(At(small.data() + st.first, st.count, double(j) / task.factor));
            const double smallEnergy = Energy(time.get(), task.m);
            // Nothing of the stretch sounds: no place is better than another.
            if (!(smallEnergy > 0)) return;
            const float quiet = float(smallEnergy * kQuietWindowRatio);
            const float scale = float(1.0 / (std::sqrt(smallEnergy) * double(fftSize)));
            std::fill(time.get() + task.m, time.get() + fftSize, 0.0f);
            fftwf_execute_dft_r2c(plans.forward, time.get(), smallSpectrum.Complex());
            const float factor = float(task.factor);
            for (std::size_t b = b0; b < b1; ++b) {
                const std::size_t from = b * lagsPerBlock;
                if (from >= task.lagCount) break;
                const std::size_t n = std::min(lagsPerBlock, task.lagCount - from);
                std::copy(spectra[b - b0].get(), spectra[b - b0].get() + 2 * bins, product.get());
                MultiplyConjugate(product.Complex(), smallSpectrum.Complex(), 0, bins);
                fftwf_execute_dft_c2r(plans.backward, product.Complex(), time.get());
                // The windows' energies, sliding in double precision from a fresh sum.
                const float* x = values + (from - r0);
                double windowEnergy = 0;
                for (std::size_t i = 0; i < task.m; ++i) windowEnergy += double(x[i]) * x[i];
                for (std::size_t c = 0; c < n; ++c) {
                    if (c > 0) windowEnergy += double(x[c + task.m - 1]) * x[c + task.m - 1] - double(x[c - 1]) * x[c - 1];
                    scores.get()[c] = float(std::max(windowEnergy, double(quiet)));
                }
                Normalise(time.get(), scores.get(), n, scale, quiet);
                std::lock_guard<std::mutex> lock(state.merge);
                float* best = state.best.data() + (from - r0);
                float* bestFactor = state.bestFactor.data() + (from - r0);
                // Equal scores: the smaller factor, whichever came first.
                const float* score = scores.get();
                for (std::size_t c = 0; c < n; ++c)
                    if (score[c] > best[c] || (score[c] == best[c] && score[c] > 0 && factor < bestFactor[c])) {
                        best[c] = score[c];
                        bestFactor[c] = factor;
                    }
            }
        });
        // Every block that reaches a lag below r1 begins below it: those lags are final.
        for (TState& state : states) {
            if (!state.scan) continue;
            if (r0 < state.lags) state.scan->Final(r0, state.best.data(), state.bestFactor.data(), std::min(r1, state.lags) - r0);
            std::copy(state.best.begin() + std::ptrdiff_t(r1 - r0), state.best.end(), state.best.begin());
            std::copy(state.bestFactor.begin() + std::ptrdiff_t(r1 - r0), state.bestFactor.end(), state.bestFactor.begin());
            std::fill(state.best.end() - std::ptrdiff_t(r1 - r0), state.best.end(), 0.0f);
            std::fill(state.bestFactor.end() - std::ptrdiff_t(r1 - r0), state.bestFactor.end(), 1.0f);
        }
        detail::StagePassed(0.5 + 0.5 * double(r1) / double(allLags));
    }
    std::vector<std::vector<TSpeedPlace>> places(stretches.size());
    for (std::size_t i = 0; i < stretches.size(); ++i)
        if (states[i].scan) places[i] = states[i].scan->Places();
    return places;
}

using detail::Median;
using detail::TLine;

TLine FitLine(const std::vector<std::pair<double, double>>& points, double fallbackFactor)
{
    return detail::TheilSenLine(points, fallbackFactor);
}

// The smaller file's full-rate mix stretched by line.factor and laid at line.offset
// (both in frames), against the larger file's mix: the normalised correlation
// (signed), the same figure as at the unchanged speed. Blocks summed in order, so the
// figure does not depend on the threads.
double StretchedSimilarity(const float* small, std::size_t ns, const TFrameSource& large, const TLine& line)
{
    const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(std::ceil(line.offset)));
    const std::int64_t last = std::min<std::int64_t>(std::int64_t(large.Frames()) - 1,
                                                     std::int64_t(std::floor(line.offset + line.factor * double(ns - 1))));
    if (last < first) return 0;
    const std::size_t blocks = std::size_t(last - first) / kReadBlockFrames + 1;
    std::vector<TSums> partial(blocks);
    std::vector<double> smallEnergy(blocks);
    const std::size_t workers = detail::Workers();
    std::vector<TBuffer> buffers(workers);
    detail::ParallelFor(blocks, workers, [&](std::size_t b, std::size_t worker) {
        buffers[worker].Reserve(kReadBlockFrames);  // a frame per float
        std::int16_t* buffer = buffers[worker].Samples();
        const std::int64_t from = first + std::int64_t(b * kReadBlockFrames);
        const std::size_t count = std::size_t(std::min<std::int64_t>(std::int64_t(kReadBlockFrames), last - from + 1));
        const std::size_t got = large.Copy(std::uint64_t(from), count, buffer);
        double dot = 0, el = 0, es = 0;
        for (std::size_t i = 0; i < got; ++i) {
            const double sv = At(small, ns, (double(from + std::int64_t(i)) - line.offset) / line.factor);
            const double lv = Mono(&buffer[2 * i], kMixWeights);
            dot += sv * lv;
            el += lv * lv;
            es += sv * sv;
        }
        partial[b] = {dot, el};
        smallEnergy[b] = es;
    });
    TSums sum;
    double es = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        sum.dot += partial[b].dot;
        sum.energy += partial[b].energy;
        es += smallEnergy[b];
    }
    return Normalised(sum.dot, es, sum.energy);
}

// Pieces of the smaller coarse signal, each stretched by the line's factor and
// aligned within radius samples of where the line puts it; the line through their
// places.
// The larger file's coarse mix (nl values) is made piece by piece where the line puts
// them, never whole.
TLine AlignPieces(const float* small, std::size_t ns, const std::vector<float>& taps, const TFrameSource& largeSource,
                  std::size_t nl, const TLine& line, std::size_t radius)
{
    if (!(std::fabs(line.factor - 1) <= kMaxSpeedChange * 1.2)) return line;
    const std::size_t pieces = ns / kAlignPieceSamples;
    const std::size_t stride = std::max<std::size_t>(1, (pieces + kMaxAlignPieces - 1) / kMaxAlignPieces);
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < pieces; i += stride) chosen.push_back(i);
    std::vector<std::pair<double, double>> found(chosen.size(), {-1, 0});
    detail::ParallelFor(chosen.size(), detail::Workers(), [&](std::size_t k, std::size_t) {
        const double t = double(chosen[k] * kAlignPieceSamples);
        const std::size_t m = std::size_t(double(kAlignPieceSamples) * line.factor);
        std::vector<double> piece(m);
        double ep = 0;
        for (std::size_t j = 0; j < m; ++j) {
            piece[j] = At(small, ns, t + double(j) / line.factor);
            ep += piece[j] * piece[j];
        }
        const double predicted = line.offset + line.factor * t;
        const std::int64_t base = std::int64_t(std::llround(predicted));
        if (!(ep > 0) || base - std::int64_t(radius) < 0 || base + std::int64_t(radius + m) >= std::int64_t(nl)) return;
        std::vector<float> near(m + 2 * radius);
        const TDecimation job[] = {{&largeSource, kMixWeights, near.data(), near.size(), std::size_t(base) - radius}};
        Decimate(taps, job);
        std::vector<double> score(2 * radius + 1);
        for (std::size_t d = 0; d < score.size(); ++d) {
            const float* l = near.data() + d;
            double dot = 0, el = 0;
            for (std::size_t j = 0; j < m; ++j) {
                dot += piece[j] * l[j];
                el += double(l[j]) * l[j];
            }
            score[d] = std::fabs(Normalised(dot, ep, el));
        }
        const std::size_t at = std::size_t(std::max_element(score.begin(), score.end()) - score.begin());
        if (score[at] < kAlignPieceSimilarity || at == 0 || at + 1 == score.size()) return;
        // The peak between samples, from the parabola through it and its neighbours.
        const double a = score[at - 1], b = score[at], c = score[at + 1];
        const double shift = a - 2 * b + c < 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
        found[k] = {t, double(base) - double(radius) + double(at) + shift};
    });
    std::vector<std::pair<double, double>> points;
    for (const auto& p : found)
        if (p.first >= 0) points.push_back(p);
    if (points.size() < 3) return line;
    const TLine fitted = FitLine(points, line.factor);
    // Pieces of unrelated audio place a line anywhere: one outside the factors searched
    // is no place at all.
    return std::fabs(fitted.factor - 1) <= kMaxSpeedChange * 1.2 ? fitted : line;
}

// Occurrences of the smaller file at another speed, on the mixes' coarse signals.
struct TSpeedFind {
    std::uint64_t startFrame, endFrame;
    double factor, similarity, evidence;
};

// smallMix: the smaller file's full-rate mix.
std::vector<TSpeedFind> SearchSpeeds(const TFrameSource& large, const TFrameSource& smallSource, const float* smallMix)
{
    const std::uint64_t nl = large.Frames(), ns = smallSource.Frames();
    const std::vector<float> taps = LowPass();
    const std::size_t nsd = (ns + kDecimation - 1) / kDecimation;
    const std::size_t nld = (nl + kDecimation - 1) / kDecimation;
    TBuffer smallD(nsd);
    const TDecimation jobs[] = {{&smallSource, kMixWeights, smallD.get(), nsd}};
    Decimate(taps, jobs);
    const std::vector<float> smallEnv = Envelope(smallD.get(), nsd);
    if (smallEnv.size() < 2 * kEnvelopeTrend) return {};
    TEnvelope largeEnv = StreamedEnvelope(taps, large, nld);

    // First guesses of the line (coarse samples): one per place of a short file and of
    // its thirds; of a long one, one from the places of its stretches, then each
    // stretch's own.
    std::vector<std::pair<TLine, double>> guesses;  // and their evidence
    std::size_t wholeGuesses = 0;                    // the first ones; then the parts'
    const std::size_t hop = kEnvelopeHop;
    // A stretch's place is where the line puts its first value.
    const auto addPlaces = [&](const std::vector<TStretch>& stretches, const std::vector<std::vector<TSpeedPlace>>& placesOf) {
        for (std::size_t k = 0; k < stretches.size(); ++k)
            for (const TSpeedPlace& p : placesOf[k])
                guesses.push_back({{(p.position - p.factor * double(stretches[k].first)) * double(hop), p.factor}, p.evidence});
    };
    if (smallEnv.size() < 2 * kSpeedStretchValues) {
        std::vector<TStretch> stretches{{0, smallEnv.size(), kSpeedCandidates}};
        const std::size_t part = smallEnv.size() / kSpeedParts;
        if (part >= kMinSpeedPartValues)
            for (std::size_t k = 0; k < kSpeedParts; ++k)
                stretches.push_back({k * part, k + 1 < kSpeedParts ? part : smallEnv.size() - k * part, kSpeedPartCandidates,
                                     kSpeedGridStep * double(smallEnv.size()) / double(part)});
        const auto placesOf = EnvelopePlaces(smallEnv, stretches, largeEnv);
        wholeGuesses = placesOf[0].size();
        addPlaces(stretches, placesOf);
    } else {
        // The stretches side by side, in one walk over the larger file.
        const std::size_t count = std::min(kMaxSpeedStretches, smallEnv.size() / kSpeedStretchValues);
        std::vector<TStretch> stretches;
        for (std::size_t k = 0; k < count; ++k)
            stretches.push_back({k * (smallEnv.size() - kSpeedStretchValues) / std::max<std::size_t>(count - 1, 1),
                                 kSpeedStretchValues, 1});
        const std::vector<std::vector<TSpeedPlace>> placesOf = EnvelopePlaces(smallEnv, stretches, largeEnv);
        std::vector<std::pair<double, double>> points;
        std::vector<double> factors, evidence;
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t first = stretches[k].first;
            const std::vector<TSpeedPlace>& places = placesOf[k];
            if (places.empty()) continue;
            points.push_back({double(first * hop), places[0].position * double(hop)});
            factors.push_back(places[0].factor);
            evidence.push_back(places[0].evidence);
        }
        if (points.size() >= 2) {
            guesses.push_back({FitLine(points, Median(factors)), Median(evidence)});
            wholeGuesses = 1;
        }
        // A cut or an insertion puts the stretches on two lines, and the one through
        // them all on neither: each stretch's own place is a guess too.
        addPlaces(stretches, placesOf);
    }

    std::vector<TSpeedFind> finds;
    std::vector<TLine> tried;
    for (std::size_t g = 0; g < guesses.size(); ++g) {
        // Named, not bound: the lambdas below capture them.
        TLine line = guesses[g].first;
        const double evidence = guesses[g].second;
        // The parts are for a line the whole could not place: not once it placed one
        // that explains the copy.
        if (g >= wholeGuesses && std::any_of(finds.begin(), finds.end(), [&](const TSpeedFind& f) {
                return std::fabs(f.similarity) >= FoundSimilarity(ns);
            }))
            break;
        // Near 1 the unchanged search has the place; far from it (stretches of unrelated
        // audio can place a line anywhere) there is none.
        if (!(std::fabs(line.factor - 1) >= kUnchangedSpeed && std::fabs(line.factor - 1) <= kMaxSpeedChange * 1.2))
            continue;
        // The whole and a part unbroken place one line: aligned once, with the first
        // (the whole's) evidence.
        const auto same = [&](const TLine& t) {
            return std::fabs(t.factor - line.factor) <= 2 * kSpeedGridStep && std::fabs(t.offset - line.offset) <= double(hop);
        };
        if (std::any_of(tried.begin(), tried.end(), same)) continue;
        tried.push_back(line);
        // Within an envelope value and a half first, then close.
        line = AlignPieces(smallD.get(), nsd, taps, large, nld, line, 3 * hop / 2);
        line = AlignPieces(smallD.get(), nsd, taps, large, nld, line, 8);
        // Near the unchanged speed the unchanged search has the say.
        if (std::fabs(line.factor - 1) < kUnchangedSpeed || std::fabs(line.factor - 1) > kMaxSpeedChange * 1.2 ||
            line.offset < -double(hop))
            continue;
        const double similarity =
            StretchedSimilarity(smallMix, std::size_t(ns), large, {line.offset * kDecimation, line.factor});
        const double start = std::max(0.0, line.offset * kDecimation);
        const double end = std::min(double(nl), (line.offset + line.factor * double(nsd)) * kDecimation);
        if (end <= start) continue;
        finds.push_back({std::uint64_t(std::llround(start)), std::uint64_t(std::llround(end)), line.factor, similarity,
                         evidence});
    }
    return finds;
}

// Every place on the mixes, the channel pairs refined there too; unless that finds a
// place on its similarity alone, the places of the channel pairs' own first steps,
// refined the same way (where one side is inverted or unrelated, the mixes match only
// weakly, and their best place can lie off the true one).
// viewsSearched: whether the channel pairs get first steps of their own, asked only
// when the mixes find nothing clear (its evidence reads the larger file at places
// spread over it, which would wait for a file still decoding).
std::vector<TPlace> SearchSound(const TFrameSource& large, const TFrameSource& smallSource, const TSmallSignals& small,
                                const std::vector<TView>& channelViews, const std::function<bool()>& viewsSearched,
                                double threshold)
{
    const std::uint64_t ns = smallSource.Frames(), lagCount = large.Frames() - ns + 1;
    const TView mix{TChannel::Mix, kMixWeights, kMixWeights};
    const auto anyClear = [&](const std::vector<TPlace>& found) {
        return std::any_of(found.begin(), found.end(),
                           [&](const TPlace& p) { return std::fabs(p.similarity) >= FoundSimilarity(ns); });
    };
    std::vector<TPlace> places;
    if (smallSource.Frames() >= longSmallFrames.load(std::memory_order_relaxed)) {
        places = Refine(large, small, ns, lagCount, Peaks(large, smallSource, small, mix, threshold, true), mix,
                        channelViews);
        if (!anyClear(places)) places.clear();
    }
    if (places.empty())
        places = Refine(large, small, ns, lagCount, Peaks(large, smallSource, small, mix, threshold), mix, channelViews);
    const bool clear = anyClear(places);
    if (!clear && !channelViews.empty() && viewsSearched())
        for (const TView& view : channelViews) {
            detail::StageBegins(TRobustStage::Channels, large.Frames());
            const std::vector<TPlace> more =
                Refine(large, small, ns, lagCount, Peaks(large, smallSource, small, view, threshold), mix, channelViews);
            places.insert(places.end(), more.begin(), more.end());
        }
    return NonOverlapping(std::move(places), ns);
}

TRobustOccurrence MakeOccurrence(const TPlace& p, std::uint64_t length)
{
    TRobustOccurrence o;
    o.StartFrame = p.lag;
    o.EndFrame = p.endFrame ? p.endFrame : p.lag + length;
    o.StartSeconds = double(o.StartFrame) / kSampleRate;
    o.EndSeconds = double(o.EndFrame) / kSampleRate;
    o.Similarity = std::fabs(p.similarity);
    o.Inverted = p.similarity < 0;
    o.Evidence = p.evidence;
    o.Channel = p.channel;
    o.Speed = p.speed;
    return o;
}

TRobustResult Search(const TFrameSource& first, const TFrameSource& second)
{
    TRobustResult result;
    result.LargerIsFirst = first.Frames() >= second.Frames();
    const TFrameSource& large = result.LargerIsFirst ? first : second;
    const TFrameSource& small = result.LargerIsFirst ? second : first;
    result.LargeFrames = large.Frames();
    result.SmallFrames = small.Frames();
    const std::uint64_t ns = result.SmallFrames, nl = result.LargeFrames;
    if (ns == 0) return result;

    std::vector<TPlace> places;
    TSmallSignals signals;
    // The channels are made in the mix's pass over the smaller file where they differ
    // (and used only where it is searched).
    const bool smallDiffers = ChannelsDiffer(small);
    signals.mix = TBuffer(ns);
    std::vector<TSignalOut> outs = {{signals.mix.get(), kMixWeights}};
    if (smallDiffers) {
        signals.left = TBuffer(ns);
        signals.right = TBuffer(ns);
        outs.insert(outs.end(), {{signals.left.get(), kLeftWeights}, {signals.right.get(), kRightWeights}});
    }
    if (!MixMono(small, 0, ns, outs)) {
        // Digital silence is the same as digital silence, and as nothing else.
        for (std::uint64_t start : SilentStretches(large, ns)) {
            if (places.size() == kMaxCandidates) break;
            places.push_back({start, 1.0});
        }
    } else if (ns >= kMinSearchFrames) {
        signals.mixEnergy = Energy(signals.mix.get(), ns);
        if (smallDiffers) {
            signals.leftEnergy = Energy(signals.left.get(), ns);
            signals.rightEnergy = Energy(signals.right.get(), ns);
        }
        const bool largeDiffers = ChannelsDiffer(large);
        const std::vector<TView> views = ChannelViews(smallDiffers, largeDiffers);
        // Where the channels of each file are alike, the channel pairs carry what the
        // mixes do: they are still refined at the mixes' places, but get no first step
        // of their own, which costs a whole pass over the larger file each.
        const auto differInKind = [&] {
            return !((!smallDiffers || Normalised(DotAndEnergyParallel(signals.left.get(), signals.right.get(), ns).dot,
                                                  signals.leftEnergy, signals.rightEnergy) >= kAlikeChannels) &&
                     (!largeDiffers || ChannelCorrelation(large) >= kAlikeChannels));
        };
        const std::uint64_t lagCount = nl - ns + 1;
        // Every lag of every view that may be searched counts toward the chance of a
        // false find.
        const std::uint64_t blocks = lagCount / kEvidenceBlockFrames;
        if (blocks >= kMinEvidenceBlocks) result.EvidenceThreshold = EvidenceThreshold(blocks * (1 + views.size()));
        detail::StageBegins(TRobustStage::SameSpeed, nl);
        places = SearchSound(large, small, signals, views, differInKind, result.EvidenceThreshold);
        const bool clear = std::any_of(places.begin(), places.end(),
                                       [&](const TPlace& p) { return std::fabs(p.similarity) >= FoundSimilarity(ns); });
        if (!clear && ns >= kMinSpeedSearchFrames) {
            detail::StageBegins(TRobustStage::OtherSpeeds, nl);
            for (const TSpeedFind& f : SearchSpeeds(large, small, signals.mix.get()))
                places.push_back({f.startFrame, f.similarity, f.evidence, TChannel::Mix, f.factor, f.endFrame});
            places = NonOverlapping(std::move(places), ns);
        }
    }
    for (const TPlace& p : places) {
        result.Candidates.push_back(MakeOccurrence(p, ns));
        if (Decided(p, ns, result.EvidenceThreshold) && result.Occurrences.size() < std::size_t(kMaxOccurrences))
            result.Occurrences.push_back(result.Candidates.back());
    }
    if (signals.mixEnergy > 0) {
        detail::StageBegins(TRobustStage::ChangedCopies, nl);
        changed::SearchChangedCopies(
            {nl, [&](std::uint64_t at, std::size_t count, std::int16_t* out) { return large.Copy(at, count, out); }},
            signals.mix.get(), ns, result);
    }
    result.Found = !result.Occurrences.empty();
    if (result.Found) {
        const TRobustOccurrence& best = result.Occurrences.front();
        result.SameRecording =
            best.StartFrame <= kSameRecordingSlackFrames && nl - best.EndFrame <= kSameRecordingSlackFrames;
    }
    return result;
}

}  // namespace

void SetSearchThreads(std::size_t threads) { detail::SetMaxWorkers(threads); }

namespace detail {

TBlockSizes BlockSizes()
{
    return {groupValues.load(), threadedFftSize.load(), envelopeRegionLags.load(), heldEnvelopeFrames.load(),
            longSmallFrames.load()};
}
TBlockSizes DefaultBlockSizes() { return {kGroupValues, kThreadedFftSize}; }
void SetBlockSizes(const TBlockSizes& sizes)
{
    groupValues.store(std::max<std::size_t>(sizes.GroupValues, 1));
    threadedFftSize.store(sizes.ThreadedFftSize);
    envelopeRegionLags.store(std::max<std::size_t>(sizes.EnvelopeRegionLags, 1));
    heldEnvelopeFrames.store(sizes.HeldEnvelopeFrames);
    longSmallFrames.store(sizes.LongSmallFrames);
}

}  // namespace detail

double EvidenceFloor(std::uint64_t smallFrames)
{
    return std::max(kEvidenceFloor, kEvidenceFloorOneSecond / std::sqrt(double(std::max<std::uint64_t>(smallFrames, 1)) / kSampleRate));
}

double EvidenceThreshold(std::uint64_t blocks)
{
    // P(largest of n maxima > g) = 1 - exp(-n exp(-g)) = rate.
    return -std::log(-std::log1p(-kFalseFindsPerSearch) / double(std::max<std::uint64_t>(blocks, 1)));
}

TRobustResult RobustSearch(std::span<const std::int16_t> first, std::span<const std::int16_t> second)
{
    return Search(TSpanSource(first), TSpanSource(second));
}

TRobustResult RobustSearch(const bass::DecodedAudio& first, const bass::DecodedAudio& second,
                           const TRobustOptions& options)
{
    // The parallel loops check the flag before each block and unwind from there.
    const detail::TStopScope scope(options.Stop);
    const detail::TProgressScope progress(options.Progress);
    try {
        return Search(TDecodedSource(first), TDecodedSource(second));
    } catch (const detail::TStopped&) {
        TRobustResult cancelled;
        cancelled.Cancelled = true;
        return cancelled;
    }
}

}  // namespace robust
