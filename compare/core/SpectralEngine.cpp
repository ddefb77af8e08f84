#include "compare/core/SpectralEngine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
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

constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
// Chunks of the smaller file looked at for the anchor on the calling thread alone.
constexpr std::int64_t kAnchorFirstChunks = 64;

// The chunks of one file as the sequential reads see them.
class TChunks {
public:
    TChunks(const bass::DecodedAudio& audio, std::uint64_t frames, std::int64_t step, const TSearchShape& shape)
        : audio_(audio), shape_(shape), frames_(frames), step_(step), count_(std::int64_t(frames_ * 4) / step),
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
    // The sample frame after the last one a thread reading chunks from `chunk` to
    // `last` in order needs: their whole stretch where frames overlap or touch, only
    // the chunk's own frames where the step leaves gaps between them.
    std::uint64_t ReadEnd(std::int64_t chunk, std::int64_t last) const
    {
        return step_ / 4 <= bass::kFftSize ? FrameOf(last) + bass::kFftSize : FrameOf(chunk) + bass::kFftSize;
    }
    std::int64_t BlockChunks() const
    {
        return std::clamp(shape_.BlockBytes / step_, std::int64_t(1), std::max(shape_.MaxBlockChunks, std::int64_t(1)));
    }
    std::size_t WindowFrames() const { return shape_.WindowFrames; }

private:
    const bass::DecodedAudio& audio_;
    const TSearchShape& shape_;
    const std::uint64_t frames_;
    const std::int64_t step_;
    const std::int64_t count_;
    const std::int64_t lastDelivered_;
};

// A frame whose magnitudes are worked out only as far as a comparison reads them:
// most comparisons of the scan are decided within the first hundred. Element 512 is
// never written and stays 0.
class TLazyFrame {
public:
    void Transform(const float* mono)
    {
        fft_.Transform(mono);
        ready_ = 0;
    }
    // The frame of a file before any read delivered: all zeros.
    void Zero()
    {
        std::fill(values_, values_ + bass::kFftBins, 0.0f);
        ready_ = bass::kFftBins;
    }
    // Values [0, end) are those of the frame function.
    void Prepare(int end)
    {
        end = std::min(end, bass::kFftBins);
        if (end <= ready_) return;
        fft_.Magnitudes(ready_, end, values_);
        ready_ = end;
    }
    // Works out value `bin` alone (the anchor's bins); the others stay as they are.
    void Value(int bin)
    {
        if (bin >= ready_) fft_.Magnitudes(bin, bin + 1, values_);
    }
    const float* Values() const { return values_; }

private:
    bass::FftFrame fft_;
    int ready_ = 0;
    alignas(64) float values_[kFrameValues] = {};
};

// One thread's frames, audio windows and FFT scratch, made once per phase.
struct TScratch {
    TScratch(const TChunks& large, const TChunks& small)
        : LargeChunks(large), SmallChunks(small), LargeAudio(large.Audio(), large.Frames(), large.WindowFrames()),
          SmallAudio(small.Audio(), small.Frames(), small.WindowFrames())
    {
    }

    // A delivering chunk's frame, as a thread reading up to chunk `last` asks it.
    void ReadSmall(std::int64_t chunk, std::int64_t last)
    {
        Small.Transform(SmallAudio.At(SmallChunks.FrameOf(chunk), SmallChunks.ReadEnd(chunk, last)));
    }

    // The larger file's frame after reading its chunks in order up to this one: a
    // read that delivers nothing keeps the last delivered frame, or the initial zeros.
    void ReadLargeInSequence(std::int64_t chunk, std::int64_t last)
    {
        const std::int64_t from = std::min(chunk, LargeChunks.LastDelivered());
        if (from >= 0)
            Large.Transform(LargeAudio.At(LargeChunks.FrameOf(from), LargeChunks.ReadEnd(from, last)));
        else
            Large.Zero();
    }

    const TChunks& LargeChunks;
    const TChunks& SmallChunks;
    TMonoWindow LargeAudio;
    TMonoWindow SmallAudio;
    TLazyFrame Large;
    TLazyFrame Small;
};

void AtomicMin(std::atomic<std::int64_t>& target, std::int64_t value)
{
    std::int64_t seen = target.load(std::memory_order_relaxed);
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Threads of a search: every core of the machine.
unsigned Workers() { return std::max(1u, std::thread::hardware_concurrency()); }

// The threads of one search, each with its scratch, started when a phase first needs
// them and kept for the later phases: on a short file the phases follow each other
// within milliseconds, and starting threads and touching new scratch for each phase
// cost more than the work of some. At the end they are let go, not waited for: waking
// them, their exits and freeing their scratch took milliseconds that the answer does
// not need (the last one out frees what they share; the scratch refers to nothing of
// the search once its jobs are done).
//
// Threads: Run from the search's thread only.
class TWorkers {
public:
    TWorkers(const TChunks& large, const TChunks& small) : shared_(std::make_shared<TShared>(large, small)) {}
    ~TWorkers()
    {
        {
            const std::lock_guard lock(shared_->Mutex);
            shared_->Quit = true;
            shared_->Posted.store(~std::uint64_t(0), std::memory_order_release);
        }
        shared_->Wake.notify_all();
        for (std::thread& t : threads_) t.detach();
    }
    TWorkers(const TWorkers&) = delete;
    TWorkers& operator=(const TWorkers&) = delete;

    // Runs job(scratch, caller) on up to `wanted` threads (fewer where no more can be
    // started), the calling thread as one of them, and returns when the caller's has
    // returned and every other thread that joined has: the job must leave nothing for
    // the others once it returns on the caller. The scratch is nullptr where it could
    // not be made (out of memory); it is made on the thread that uses it. The job may
    // throw only when wanted is 1.
    void Run(unsigned wanted, const std::function<void(TScratch*, bool caller)>& job)
    {
        TShared& s = *shared_;
        wanted = std::clamp(wanted, 1u, unsigned(s.Scratch.size()));
        const bool waiting = !threads_.empty();
        {
            const std::lock_guard lock(s.Mutex);
            s.Job = &job;
            s.Taking = wanted - 1;
            s.Open = true;
            ++s.Generation;
            s.Posted.store(s.Generation, std::memory_order_release);
        }
        if (waiting && wanted > 1) s.Wake.notify_all();
        // Threads started now take the job at once: had they waited for the last one to
        // be started, and then for a wake-up each, the first blocks would start later.
        while (threads_.size() + 1 < wanted) {
            try {
                threads_.emplace_back([shared = shared_, index = threads_.size() + 1, seen = s.Generation - 1] {
                    Loop(*shared, index, seen);
                });
            } catch (const std::system_error&) {
                break;  // fewer threads than cores: the blocks still all get done
            }
        }
        job(ScratchOf(s, 0), true);
        // The caller's job returns once no work is left to take: a thread that has not
        // joined yet (not yet woken, or not given a core on a busy machine) would only
        // find none, so it is not waited for; those still inside are.
        {
            const std::lock_guard lock(s.Mutex);
            s.Open = false;
        }
        SpinWhile([&s] { return s.Running.load(std::memory_order_acquire) != 0; });
        std::unique_lock lock(s.Mutex);
        s.Done.wait(lock, [&s] { return s.Running == 0; });
    }

private:
    // What the threads share with the search, and keep once it has returned.
    struct TShared {
        TShared(const TChunks& large, const TChunks& small) : Large(large), Small(small), Scratch(Workers()) {}
        const TChunks& Large;  // the search's: used only while a job runs
        const TChunks& Small;
        std::vector<std::unique_ptr<TScratch>> Scratch;  // by thread, 0 the caller's
        std::mutex Mutex;
        std::condition_variable Wake, Done;
        const std::function<void(TScratch*, bool)>* Job = nullptr;
        std::uint64_t Generation = 0;  // jobs given so far
        std::size_t Taking = 0;        // threads 1 to Taking may join the current job
        bool Open = false;             // while the caller still runs it, so joining is of use
        std::atomic<std::size_t> Running{0};  // threads inside the current job
        bool Quit = false;
        // Generation as the threads may watch it without the lock; all ones once Quit.
        std::atomic<std::uint64_t> Posted{0};
    };

    // Waits while busy() holds, without sleeping, for up to kSpin: the phases of a
    // search follow each other within microseconds, and a thread that slept for the
    // next one was woken late, by milliseconds on a busy machine, while the others
    // worked (or waited for it).
    template <class Busy>
    static void SpinWhile(const Busy& busy)
    {
        constexpr auto kSpin = std::chrono::microseconds(200);
        const auto until = std::chrono::steady_clock::now() + kSpin;
        for (int i = 1; busy(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
        }
    }

    static TScratch* ScratchOf(TShared& s, std::size_t index)
    {
        if (!s.Scratch[index]) {
            try {
                s.Scratch[index] = std::make_unique<TScratch>(s.Large, s.Small);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        return s.Scratch[index].get();
    }

    static void Loop(TShared& s, std::size_t index, std::uint64_t seen)
    {
        for (;;) {
            const std::function<void(TScratch*, bool)>* job = nullptr;
            SpinWhile([&s, seen] { return s.Posted.load(std::memory_order_acquire) == seen; });
            {
                std::unique_lock lock(s.Mutex);
                s.Wake.wait(lock, [&] { return s.Quit || s.Generation != seen; });
                if (s.Quit) return;
                seen = s.Generation;
                if (index > s.Taking || !s.Open) continue;
                job = s.Job;
                ++s.Running;
            }
            (*job)(ScratchOf(s, index), false);
            bool last = false;
            {
                const std::lock_guard lock(s.Mutex);
                last = --s.Running == 0 && !s.Open;
            }
            if (last) s.Done.notify_one();
        }
    }

    const std::shared_ptr<TShared> shared_;
    std::vector<std::thread> threads_;  // threads 1, 2, ...
};

// Chunks per block of a phase of `chunks` chunks: the search's blocks, but small enough
// that every thread gets a few (a short phase in large blocks leaves most threads idle
// while a few work), and not below kMinBlockChunks.
constexpr std::int64_t kMinBlockChunks = 64;
// 8: with 4 the last blocks of a 10-s walk (about a millisecond each) left threads idle
// for a block or two at its end.
constexpr std::int64_t kBlocksPerThread = 8;
std::int64_t PhaseBlockChunks(const TChunks& large, std::int64_t chunks)
{
    const std::int64_t few = (chunks + kBlocksPerThread * Workers() - 1) / (kBlocksPerThread * Workers());
    return std::min(large.BlockChunks(), std::max(few, kMinBlockChunks));
}

// Runs body(first, last, scratch) over [first, last] in blocks of blockChunks on the
// search's threads, earliest blocks first; the calling thread works as one of them and
// reports, after each of its own blocks, how many leading chunks are all done. A set
// stop flag ends the loop at the next block (false is returned). An error in any
// thread (out of memory) stops the others and is raised here once all have ended.
template <class Body>
bool ForBlocks(TWorkers& workers, std::int64_t first, std::int64_t last, std::int64_t blockChunks, const Body& body,
               const std::function<void(std::int64_t done)>& tick, const std::atomic<bool>* stop)
{
    const auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
    if (last < first) return !stopped();
    const std::int64_t chunks = last - first + 1;
    const std::int64_t blocks = (chunks - 1) / blockChunks + 1;
    std::atomic<std::int64_t> next{0};
    TBlockFrontier frontier{std::size_t(blocks)};
    std::atomic<bool> failed{false};
    std::mutex errorLock;
    std::exception_ptr error;
    const std::function<void(TScratch*, bool)> work = [&](TScratch* scratch, bool caller) {
        try {
            if (!scratch) throw std::bad_alloc();
            for (std::int64_t b; !failed.load(std::memory_order_relaxed) && !stopped() &&
                                 (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
                const std::int64_t lo = first + b * blockChunks;
                const std::int64_t hi = std::min(last, lo + blockChunks - 1);
                body(lo, hi, *scratch);
                frontier.Finish(std::size_t(b));
                if (caller && tick) tick(std::min(chunks, std::int64_t(frontier.Leading()) * blockChunks));
            }
        } catch (...) {
            const std::lock_guard lock(errorLock);
            if (!error) error = std::current_exception();
            failed = true;
        }
    };
    workers.Run(unsigned(std::min<std::int64_t>(blocks, Workers())), work);
    if (error) std::rethrow_exception(error);
    return std::int64_t(frontier.Leading()) == blocks;
}

}  // namespace

void PrepareFrames() { const bass::FftFrame planned; }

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
    return SearchOccurrence(large, large.Frames(), small, small.Frames(), step, tolerance, progress, stop);
}

TOccurrence SearchOccurrence(const bass::DecodedAudio& large, std::uint64_t largeFrames,
                             const bass::DecodedAudio& small, std::uint64_t smallFrames, std::int32_t step,
                             float tolerance, const TSearchProgress& progress, const std::atomic<bool>* stop,
                             const TSearchShape& shape)
{
    CheckStep(step);
    const TChunks largeChunks(large, largeFrames, step, shape);
    const TChunks smallChunks(small, smallFrames, step, shape);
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
    const auto anchorScan = [&](std::int64_t lo, std::int64_t hi, TScratch& s) {
        for (std::int64_t i = lo; i <= hi; ++i) {
            if (i > firstStrict.load(std::memory_order_relaxed)) return;
            s.ReadSmall(i, hi);
            for (int bin : {kAnchorBin1, kAnchorBin2, kAnchorBin3}) s.Small.Value(bin);
            if (AnchorBinsAbove(s.Small.Values(), 0.0)) {
                AtomicMin(firstPositive, i);
                if (AnchorBinsAbove(s.Small.Values(), kAnchorLevel)) {
                    AtomicMin(firstStrict, i);
                    return;
                }
            }
        }
    };
    // Almost any music anchors within its first chunks: those are looked at here
    // before threads are started for the rest.
    TWorkers workers(largeChunks, smallChunks);
    const std::int64_t anchorLast = std::min(r.SmallChunks, smallChunks.LastDelivered());
    const std::int64_t anchorFirstLast = std::min(anchorLast, kAnchorFirstChunks - 1);
    if (anchorFirstLast >= 0)
        workers.Run(1, [&](TScratch* s, bool) {
            if (!s) throw std::bad_alloc();  // on the calling thread alone
            anchorScan(0, anchorFirstLast, *s);
        });
    // The rest in small blocks, so that the threads stop soon after the anchor.
    if (firstStrict.load() == kNone &&
        !ForBlocks(workers, anchorFirstLast + 1, anchorLast, kMinBlockChunks, anchorScan, {}, stop))
        return cancelled();
    alignas(64) float reference[kFrameValues] = {};
    if (firstStrict.load() != kNone) {
        r.AnchorPass = 1;
        r.ReferenceChunk = firstStrict.load();
    } else if (firstPositive.load() != kNone) {
        r.AnchorPass = 2;
        r.ReferenceChunk = firstPositive.load();
    }
    if (r.AnchorPass)
        workers.Run(1, [&](TScratch* s, bool) {
            if (!s) throw std::bad_alloc();
            s->ReadSmall(r.ReferenceChunk, r.ReferenceChunk);
            s->Small.Prepare(bass::kFftBins);
            std::copy(s->Small.Values(), s->Small.Values() + kFrameValues, reference);
        });

    // The start: the first chunk of the larger file agreeing with the anchor in more
    // than 450 values. Blocks past a start already found stop early.
    std::atomic<std::int64_t> start{kNone};
    const bool scanned = ForBlocks(
        workers, 0, r.LargeChunks, largeChunks.BlockChunks(),
        [&](std::int64_t lo, std::int64_t hi, TScratch& s) {
            const auto prepare = [&s](int end) { s.Large.Prepare(end); };
            for (std::int64_t i = lo; i <= hi; ++i) {
                if (i > start.load(std::memory_order_relaxed)) return;
                s.ReadLargeInSequence(i, hi);
                if (MatchesExceed(s.Large.Values(), reference, tolerance, kStartMatches, prepare)) {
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
        workers, r.StartChunk + 1, walkLast, PhaseBlockChunks(largeChunks, walkLast - r.StartChunk),
        [&](std::int64_t lo, std::int64_t hi, TScratch& s) {
            const auto prepare = [&s](int end) {
                s.Large.Prepare(end);
                s.Small.Prepare(end);
            };
            std::int64_t n = 0;
            for (std::int64_t i = lo; i <= hi; ++i) {
                s.ReadLargeInSequence(i, hi);
                s.ReadSmall(i - offset, hi - offset);
                if (MatchesExceed(s.Large.Values(), s.Small.Values(), tolerance, kChunkMatches, prepare)) ++n;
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
