#include "compare/core/SpectralEngine.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"
#include "compare/core/BlockFrontier.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/MatchCount.h"
#include "compare/core/MonoWindow.h"

namespace compare {
namespace {

// Chunks per unit of parallel work: a few milliseconds of FFTs.
constexpr std::int64_t kBlockChunks = 2048;
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();

// The chunks of one file as the sequential reads see them.
class TChunks {
public:
    TChunks(const bass::DecodedAudio& audio, std::int64_t step)
        : audio_(audio), frames_(audio.Frames()), step_(step), count_(std::int64_t(frames_ * 4) / step),
          // Chunk k delivers a frame exactly when k * step < length: a prefix of them.
          lastDelivered_(frames_ ? (std::int64_t(frames_ * 4) - 1) / step : -1)
    {
    }

    const bass::DecodedAudio& Audio() const { return audio_; }
    std::uint64_t Frames() const { return frames_; }
    std::int64_t Count() const { return count_; }
    std::int64_t LastDelivered() const { return lastDelivered_; }
    // The sample frame a read of the chunk starts at (positions round down to frames).
    std::uint64_t FrameOf(std::int64_t chunk) const { return std::uint64_t(chunk * step_) / 4; }

private:
    const bass::DecodedAudio& audio_;
    const std::uint64_t frames_;
    const std::int64_t step_;
    const std::int64_t count_;
    const std::int64_t lastDelivered_;
};

// One thread's frames, audio windows and FFT scratch, made once per phase. Element 512
// of each frame is never written and stays 0.
struct TScratch {
    TScratch(const TChunks& large, const TChunks& small)
        : LargeChunks(large), SmallChunks(small), LargeAudio(large.Audio(), large.Frames()),
          SmallAudio(small.Audio(), small.Frames())
    {
    }

    // A delivering chunk's frame.
    void ReadSmall(std::int64_t chunk) { Fft.Compute(SmallAudio.At(SmallChunks.FrameOf(chunk)), Small); }

    // The larger file's frame after reading its chunks in order up to this one: a
    // read that delivers nothing keeps the last delivered frame, or the initial zeros.
    void ReadLargeInSequence(std::int64_t chunk)
    {
        const std::int64_t from = std::min(chunk, LargeChunks.LastDelivered());
        if (from >= 0)
            Fft.Compute(LargeAudio.At(LargeChunks.FrameOf(from)), Large);
        else
            std::fill(Large, Large + bass::kFftBins, 0.0f);
    }

    const TChunks& LargeChunks;
    const TChunks& SmallChunks;
    TMonoWindow LargeAudio;
    TMonoWindow SmallAudio;
    bass::FftFrame Fft;
    alignas(64) float Large[kFrameValues] = {};
    alignas(64) float Small[kFrameValues] = {};
};

void AtomicMin(std::atomic<std::int64_t>& target, std::int64_t value)
{
    std::int64_t seen = target.load(std::memory_order_relaxed);
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Threads of a search: every core of the machine.
unsigned Workers() { return std::max(1u, std::thread::hardware_concurrency()); }

// Runs body(first, last, scratch) over [first, last] in blocks of kBlockChunks on all
// cores, earliest blocks first; the calling thread works as one of them and reports,
// after each of its own blocks, how many leading chunks are all done. A set stop flag
// ends the loop at the next block (false is returned). An error in any thread (out of
// memory) stops the others and is raised here once all have ended.
template <class Body>
bool ForBlocks(const TChunks& large, const TChunks& small, std::int64_t first, std::int64_t last, const Body& body,
               const std::function<void(std::int64_t done)>& tick, const std::atomic<bool>* stop)
{
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    if (last < first) return !stopped();
    const std::int64_t chunks = last - first + 1;
    const std::int64_t blocks = (chunks - 1) / kBlockChunks + 1;
    const unsigned workers = unsigned(std::min<std::int64_t>(blocks, Workers()));
    std::atomic<std::int64_t> next{0};
    TBlockFrontier frontier{std::size_t(blocks)};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
    const auto work = [&](bool caller) {
        try {
            TScratch scratch(large, small);
            for (std::int64_t b; !failed.load(std::memory_order_relaxed) && !stopped() &&
                                 (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
                const std::int64_t lo = first + b * kBlockChunks;
                const std::int64_t hi = std::min(last, lo + kBlockChunks - 1);
                body(lo, hi, scratch);
                frontier.Finish(std::size_t(b));
                if (caller && tick) tick(std::min(chunks, std::int64_t(frontier.Leading()) * kBlockChunks));
            }
        } catch (...) {
            const std::lock_guard lock(errorLock);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    for (unsigned t = 1; t < workers; ++t) {
        try {
            pool.emplace_back(work, false);
        } catch (const std::system_error&) {
            break;  // fewer threads than cores: the blocks still all get done
        }
    }
    work(true);
    for (std::thread& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    return std::int64_t(frontier.Leading()) == blocks;
}

}  // namespace

void CheckStep(std::int32_t step)
{
    if (step < 1)
        throw std::invalid_argument("Недопустимый шаг сравнения: " + std::to_string(step) +
                                    " (нужно не меньше 1).");
}

TOccurrence SearchOccurrence(const bass::DecodedAudio& large, const bass::DecodedAudio& small, std::int32_t step,
                             float tolerance, const TSearchProgress& progress, const std::atomic<bool>* stop)
{
    CheckStep(step);
    large.WaitComplete();
    small.WaitComplete();
    const TChunks largeChunks(large, step);
    const TChunks smallChunks(small, step);
    TOccurrence r;
    r.LargeChunks = largeChunks.Count();
    r.SmallChunks = smallChunks.Count();

    // Progress is only a caption: a failure to draw it must not end the search.
    std::int64_t shown = -1;
    auto show = [&](std::int64_t chunk) {
        chunk = std::min(chunk, r.LargeChunks);
        if (!progress || chunk <= shown) return;
        shown = chunk;
        try {
            progress(chunk);
        } catch (...) {
        }
    };

    // The anchor: the first chunk whose bins 3, 30 and 200 are above 0.001, else the
    // first above 0. A read that delivers nothing repeats a frame already turned down,
    // so only delivering chunks are examined. Both passes are found in one sweep.
    const auto cancelled = [&r] {
        r.Cancelled = true;
        return r;
    };
    std::atomic<std::int64_t> firstStrict{kNone};
    std::atomic<std::int64_t> firstPositive{kNone};
    const bool anchored = ForBlocks(
        largeChunks, smallChunks, 0, std::min(r.SmallChunks, smallChunks.LastDelivered()),
        [&](std::int64_t lo, std::int64_t hi, TScratch& s) {
            for (std::int64_t i = lo; i <= hi; ++i) {
                if (i > firstStrict.load(std::memory_order_relaxed)) return;
                s.ReadSmall(i);
                if (AnchorBinsAbove(s.Small, 0.0)) {
                    AtomicMin(firstPositive, i);
                    if (AnchorBinsAbove(s.Small, kAnchorLevel)) {
                        AtomicMin(firstStrict, i);
                        return;
                    }
                }
            }
        },
        {}, stop);
    if (!anchored) return cancelled();
    alignas(64) float reference[kFrameValues] = {};
    if (firstStrict.load() != kNone) {
        r.AnchorPass = 1;
        r.ReferenceChunk = firstStrict.load();
    } else if (firstPositive.load() != kNone) {
        r.AnchorPass = 2;
        r.ReferenceChunk = firstPositive.load();
    }
    if (r.AnchorPass) {
        TScratch s(largeChunks, smallChunks);
        s.ReadSmall(r.ReferenceChunk);
        std::copy(s.Small, s.Small + kFrameValues, reference);
    }

    // The start: the first chunk of the larger file agreeing with the anchor in more
    // than 450 values. Blocks past a start already found stop early.
    std::atomic<std::int64_t> start{kNone};
    const bool scanned = ForBlocks(
        largeChunks, smallChunks, 0, r.LargeChunks,
        [&](std::int64_t lo, std::int64_t hi, TScratch& s) {
            for (std::int64_t i = lo; i <= hi; ++i) {
                if (i > start.load(std::memory_order_relaxed)) return;
                s.ReadLargeInSequence(i);
                if (MatchesExceed(s.Large, reference, tolerance, kStartMatches)) {
                    AtomicMin(start, i);
                    return;
                }
            }
        },
        [&](std::int64_t done) { show(std::min(done - 1, start.load(std::memory_order_relaxed))); }, stop);
    if (!scanned) return cancelled();

    if (start.load() == kNone) {
        r.LastChunk = r.LargeChunks;
        show(r.LastChunk);
        return r;
    }
    r.Started = true;
    r.StartChunk = start.load();
    show(r.StartChunk);

    // The walk: chunk i of the larger file pairs with chunk i - offset of the smaller,
    // until that is the smaller file's chunk count. Those reads of the smaller file
    // always deliver (they lie before its end); the pairs are independent.
    const std::int64_t offset = r.StartChunk - r.ReferenceChunk;
    const std::int64_t end = std::max(r.StartChunk + 1, r.SmallChunks + offset);
    const std::int64_t walkLast = end <= r.LargeChunks ? end - 1 : r.LargeChunks;
    std::atomic<std::int64_t> matched{0};
    const bool walked = ForBlocks(
        largeChunks, smallChunks, r.StartChunk + 1, walkLast,
        [&](std::int64_t lo, std::int64_t hi, TScratch& s) {
            std::int64_t n = 0;
            for (std::int64_t i = lo; i <= hi; ++i) {
                s.ReadLargeInSequence(i);
                s.ReadSmall(i - offset);
                if (MatchesExceed(s.Large, s.Small, tolerance, kChunkMatches)) ++n;
            }
            matched.fetch_add(n, std::memory_order_relaxed);
        },
        [&](std::int64_t done) { show(r.StartChunk + done); }, stop);
    if (!walked) return cancelled();
    r.MatchedChunks = matched.load();
    if (end <= r.LargeChunks) r.EndChunk = end;
    r.LastChunk = r.Found() ? r.EndChunk - 1 : r.LargeChunks;
    show(r.LastChunk);
    return r;
}

}  // namespace compare
