// The decoded-file store as a bounded cache of blocks: reads give exactly the samples
// of one whole decode wherever they fall, whichever blocks were let go, with decoders
// that seek exactly and with decoders that cannot; reading again that fails is a
// failure, never an early end; the length is known early where the header is exact;
// playback reads ahead without waiting; several readers far apart on one store.
//
// Most cases run on a decoder of the test's own (samples from a formula, packets of
// uneven size, faults where the case asks), so that exact seeking can be tested
// whatever the file decoders do; the last ones read real files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/bass/Store.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

using audiotest::Eventually;
using audiotest::TCacheLimit;
using bass::detail::DecoderSource;
using bass::detail::FileDecoder;
using bass::detail::Store;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBlock = Store::kBlockFrames;
constexpr std::uint64_t kBlockBytes = kBlock * 4;

std::int16_t SampleAt(std::uint64_t frame, int channel)
{
    std::uint64_t x = frame * 2 + std::uint64_t(channel) + 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return std::int16_t(x & 0xFFFF);
}

// How one decoder the test hands out behaves.
struct TDecoderPlan {
    std::uint64_t frames = 0;          // what a whole decode gives
    std::uint64_t declared = 0;
    bool declaredExact = false;
    bool seekable = true;
    std::uint64_t seekCost = 0;         // frames a seek says it decodes before its frame
    std::uint64_t stopAt = UINT64_MAX;  // output ends here...
    std::string failure;                // ...with this reason (empty: a clean early end)
    std::uint64_t wrongFrom = UINT64_MAX;  // after a seek, samples from here on are off by one...
    bool wrongUnsought = false;            // ...and without one too
    bass::FileVersion version{1, 2, 3, 4};
    std::function<void(std::uint64_t frame)> beforeOutput;  // may hold the decoder up
    // Where it cannot seek exactly: SeekNear lands this many frames off (none: it cannot).
    std::optional<std::int64_t> nearOffset;
};

class TFakeDecoder final : public FileDecoder {
public:
    explicit TFakeDecoder(TDecoderPlan plan) : plan_(std::move(plan)) {}
    std::uint64_t DeclaredFrames() const override { return plan_.declared; }
    bool DeclaredExact() const override { return plan_.declaredExact; }
    bool SeekExact(std::uint64_t frame) override
    {
        if (!plan_.seekable) return false;
        at_ = frame;
        sought_ = true;
        return true;
    }
    bool MaySeekExactly() const override { return plan_.seekable; }
    std::uint64_t SeekCost() const override { return plan_.seekCost; }
    bool SeekNear(std::uint64_t frame) override
    {
        if (plan_.seekable) return SeekExact(frame);
        if (!plan_.nearOffset) return false;
        at_ = std::uint64_t(std::max<std::int64_t>(0, std::int64_t(frame) + *plan_.nearOffset));
        return true;
    }
    bass::FileVersion Version() const override { return plan_.version; }
    const std::string& Failure() const override { return failure_; }
    bass::detail::StreamParameters Parameters() const override { return {}; }
    bool Next(const std::int16_t** interleaved, std::size_t* frames) override
    {
        *frames = 0;
        const std::uint64_t end = std::min(plan_.frames, plan_.stopAt);
        if (at_ >= end) {
            if (end < plan_.frames) failure_ = plan_.failure;
            return false;
        }
        if (plan_.beforeOutput) plan_.beforeOutput(at_);
        // Uneven packets, so that outputs straddle the blocks' boundaries anywhere.
        const std::size_t n = std::size_t(std::min<std::uint64_t>(700 + (packets_++ * 7919) % 4100, end - at_));
        buffer_.resize(n * 2);
        for (std::size_t i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) {
                const std::uint64_t f = at_ + i;
                const bool off = (sought_ || plan_.wrongUnsought) && f >= plan_.wrongFrom;
                buffer_[2 * i + c] = std::int16_t(SampleAt(f, c) + (off ? 1 : 0));
            }
        at_ += n;
        *interleaved = buffer_.data();
        *frames = n;
        return true;
    }

private:
    TDecoderPlan plan_;
    std::uint64_t at_ = 0;
    std::uint64_t packets_ = 0;
    bool sought_ = false;
    std::vector<std::int16_t> buffer_;
    std::string failure_;
};

// Decoders by plan: the first one (the first pass) and every one after (reading again).
struct TSource {
    TSource(TDecoderPlan firstPass, TDecoderPlan reading) : first(std::move(firstPass)), again(std::move(reading)) {}
    TDecoderPlan first;
    TDecoderPlan again;
    std::function<std::optional<bass::FileVersion>()> versionNow;
    std::atomic<int> opens{0};

    std::shared_ptr<Store> Open()
    {
        DecoderSource source;
        source.Open = [this](const std::atomic<bool>*, bool, bass::FailureKind*) -> std::unique_ptr<FileDecoder> {
            return std::make_unique<TFakeDecoder>(opens++ == 0 ? first : again);
        };
        source.VersionNow = [this]() -> std::optional<bass::FileVersion> {
            return versionNow ? versionNow() : std::optional(first.version);
        };
        return Store::OpenFrom(std::move(source));
    }
};

TDecoderPlan Plain(std::uint64_t frames, bool seekable, std::uint64_t seekCost = 0)
{
    TDecoderPlan plan;
    plan.frames = frames;
    plan.seekable = seekable;
    plan.seekCost = seekCost;
    return plan;
}

// How the store's decoders seek: exactly and cheaply, exactly but with a pre-roll of
// several blocks (the store then reads on in turn, seeking only back), or not at all:
// then what the first pass decoded is read back from a temporary file of the store's,
// or, where none can be made, decoded again from the start.
struct TSeeking {
    const char* name;
    bool seekable;
    std::uint64_t cost;
    bool spill = true;
};
constexpr TSeeking kSeekings[] = {{"seeking", true, 0},
                                  {"seeking dearly", true, 3 * kBlock},
                                  {"not seeking", false, 0},
                                  {"not seeking, no temporary file", false, 0, false}};

// A TMPDIR where no temporary file can be made.
constexpr const char* kNoFolder = "/nonexistent/pairsound-test";

// TMPDIR as it is, or (spill false) one where no temporary file can be made.
audiotest::TScopedEnv TmpDir(bool spill) { return {"TMPDIR", spill ? std::getenv("TMPDIR") : kNoFolder}; }

// Reads [first, first + count) and says where it differs from the whole decode.
::testing::AssertionResult ReadsRight(const Store& store, std::uint64_t first, std::size_t count,
                                      std::uint64_t length)
{
    std::vector<std::int16_t> out(count * 2 + 2, 0x5A5A);
    const std::size_t got = store.CopyFrames(first, count, out.data());
    const std::size_t want = first >= length ? 0 : std::size_t(std::min<std::uint64_t>(count, length - first));
    if (got != want)
        return ::testing::AssertionFailure() << "read of " << count << " at " << first << " gave " << got
                                             << " frames, not " << want << " (" << store.Failure() << ")";
    for (std::size_t i = 0; i < got; ++i)
        for (int c = 0; c < 2; ++c)
            if (out[2 * i + c] != SampleAt(first + i, c))
                return ::testing::AssertionFailure() << "frame " << first + i << " differs";
    if (out[2 * got] != 0x5A5A) return ::testing::AssertionFailure() << "written past the frames copied";
    return ::testing::AssertionSuccess();
}

// A gate the first pass waits at, from a given frame on, until the test opens it.
struct TGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> reached{false};
    void WaitAt()
    {
        reached = true;
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
};

TEST(StoreCache, ReadsGiveTheWholeDecodeAtEveryBlockBoundaryWhateverTheCacheHolds)
{
    const std::uint64_t frames = 20 * kBlock + 12345;  // ends inside a block
    for (const std::uint64_t blocks : {std::uint64_t(4096), std::uint64_t(8), std::uint64_t(3), std::uint64_t(2)}) {
        for (const TSeeking& seeking : kSeekings) {
            SCOPED_TRACE(std::to_string(blocks) + " blocks of cache, " + seeking.name);
            const TCacheLimit limit(blocks * kBlockBytes);
            const auto tmpdir = TmpDir(seeking.spill);
            TSource source(Plain(frames, seeking.seekable, seeking.cost), Plain(frames, seeking.seekable, seeking.cost));
            const auto store = source.Open();
            ASSERT_TRUE(store);
            // Forwards in uneven pieces while the first pass still runs.
            for (std::uint64_t at = 0; at < frames; at += 40009) ASSERT_TRUE(ReadsRight(*store, at, 40009, frames));
            store->WaitComplete();
            ASSERT_EQ(store->Frames(), frames);
            // Across every boundary, forwards then backwards.
            for (std::uint64_t k = 1; k * kBlock < frames; ++k)
                ASSERT_TRUE(ReadsRight(*store, k * kBlock - 3, 7, frames)) << "boundary " << k;
            for (std::uint64_t k = frames / kBlock; k >= 1; --k)
                ASSERT_TRUE(ReadsRight(*store, k * kBlock - 5, 10, frames)) << "boundary " << k;
            // At random, and over the end.
            std::mt19937_64 random(blocks * 3 + std::uint64_t(&seeking - kSeekings));
            for (int i = 0; i < 60; ++i) {
                const std::uint64_t at = random() % (frames + 1000);
                ASSERT_TRUE(ReadsRight(*store, at, std::size_t(1 + random() % (3 * kBlock)), frames));
            }
            EXPECT_TRUE(ReadsRight(*store, frames - 10, 100, frames));
            EXPECT_TRUE(ReadsRight(*store, frames, 10, frames));
            EXPECT_EQ(store->Failure(), "");
            EXPECT_LE(bass::detail::CachedBytes(), blocks * kBlockBytes);
            if (blocks < 20) {
                if (seeking.seekable || !seeking.spill)
                    EXPECT_GT(source.opens.load(), 1) << "evicted blocks were decoded again";
                else
                    EXPECT_EQ(source.opens.load(), 1) << "evicted blocks were read back, not decoded from the start";
            }
        }
    }
}

TEST(StoreCache, ReadingAgainThatFailsIsAFailureNeverAnEnd)
{
    const std::uint64_t frames = 10 * kBlock;
    struct Case {
        const char* name;
        std::function<void(TSource&)> arm;
        const char* words;
    };
    const Case cases[] = {
        {"read error",
         [](TSource& s) {
             s.again.stopAt = kBlock / 2;
             s.again.failure = "read error: Input/output error";
         },
         "Input/output error"},
        {"decode ends early", [](TSource& s) { s.again.stopAt = kBlock / 2; }, "stopped early"},
        {"another version opened", [](TSource& s) { s.again.version.mtimeNanoseconds = 99; }, "changed on disk"},
        {"the file changed on disk",
         [](TSource& s) {
             s.versionNow = [v = s.first.version]() mutable {
                 v.sizeBytes = 77;
                 return std::optional(v);
             };
         },
         "changed on disk"},
    };
    const TCacheLimit limit(2 * kBlockBytes);
    for (const Case& c : cases) {
        for (const bool seekable : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (seekable ? ", seeking" : ", not seeking"));
            // Where the format cannot seek, only a store with no temporary file decodes again.
            const auto tmpdir = TmpDir(seekable);
            TSource source(Plain(frames, seekable), Plain(frames, seekable));
            c.arm(source);
            const auto store = source.Open();
            ASSERT_TRUE(store);
            store->WaitComplete();
            ASSERT_EQ(store->Failure(), "") << "the first pass went well";
            std::vector<std::int16_t> out(kBlock * 2);
            EXPECT_EQ(store->CopyFrames(0, kBlock, out.data()), 0u) << "the first block was let go";
            EXPECT_NE(store->Failure().find(c.words), std::string::npos) << store->Failure();
            EXPECT_TRUE(store->Broken());
            // Nothing more is read from a store whose audio is in doubt, not even
            // what is still in memory.
            EXPECT_EQ(store->CopyFrames(frames - 10, 10, out.data()), 0u);
            EXPECT_EQ(store->CopyAvailable(frames - 10, 10, out.data()), 0u);
        }
    }
}

TEST(StoreCache, BlocksReadAgainAreCheckedAgainstTheFirstDecode)
{
    // A damaged packet before a block makes an exact seek give other samples than the
    // decode from the start: the store notices and reads from the start instead. A
    // file whose samples differ even so is a failure.
    const std::uint64_t frames = 12 * kBlock + 99;
    const TCacheLimit limit(2 * kBlockBytes);
    for (const bool evenFromStart : {false, true}) {
        SCOPED_TRACE(evenFromStart ? "other samples from the start too" : "only exact seeks are off");
        TSource source(Plain(frames, true), Plain(frames, true));
        source.again.wrongFrom = 5 * kBlock + 10;
        source.again.wrongUnsought = evenFromStart;
        const auto store = source.Open();
        store->WaitComplete();
        if (!evenFromStart) {
            for (std::uint64_t at = 0; at < frames; at += kBlock / 2) ASSERT_TRUE(ReadsRight(*store, at, 5000, frames));
            EXPECT_EQ(store->Failure(), "");
        } else {
            EXPECT_TRUE(ReadsRight(*store, 0, 3 * kBlock, frames)) << "before the difference";
            std::vector<std::int16_t> out(2 * kBlock);
            EXPECT_EQ(store->CopyFrames(5 * kBlock, kBlock, out.data()), 0u);
            EXPECT_NE(store->Failure().find("other samples"), std::string::npos) << store->Failure();
        }
    }
}

// A temporary file that cannot take the whole decode (a full disk, here the largest
// file the process may write) keeps what it took; the rest is decoded again, and no
// reader sees a failure.
TEST(StoreCache, ATemporaryFileThatFillsUpIsNoReadError)
{
    const std::uint64_t frames = 12 * kBlock + 99;
    const TCacheLimit limit(2 * kBlockBytes);
    TSource source(Plain(frames, false), Plain(frames, false));
    std::shared_ptr<Store> store;
    {
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit small = before;
        small.rlim_cur = 5 * kBlockBytes;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past it fails instead
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        store = source.Open();
        if (store) store->WaitComplete();
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, oldHandler);
    }
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Failure(), "");
    for (std::uint64_t at = 0; at < 5 * kBlock; at += kBlock / 2) ASSERT_TRUE(ReadsRight(*store, at, 3000, frames));
    EXPECT_EQ(source.opens.load(), 1) << "what the file took is read back from it";
    for (std::uint64_t k = frames / kBlock + 1; k-- > 5;) ASSERT_TRUE(ReadsRight(*store, k * kBlock, kBlock, frames));
    EXPECT_GT(source.opens.load(), 1) << "the rest is decoded again";
    EXPECT_EQ(store->Failure(), "");
}

TEST(StoreCache, TheLengthIsKnownEarlyOnlyWhereTheHeaderIsExact)
{
    const std::uint64_t frames = 30 * kBlock + 7;
    for (const bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "exact header" : "estimate");
        TGate gate;
        TSource source(Plain(frames, true), Plain(frames, true));
        source.first.declared = exact ? frames : frames + 5000;
        source.first.declaredExact = exact;
        source.first.beforeOutput = [&gate](std::uint64_t at) {
            if (at >= 3 * kBlock) gate.WaitAt();
        };
        const auto store = source.Open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(Eventually([&] { return gate.reached.load(); }));
        EXPECT_FALSE(store->Complete());
        EXPECT_EQ(store->KnownFrames(), exact ? std::optional(frames) : std::nullopt);
        EXPECT_EQ(store->LengthFrames(), exact ? frames : frames + 5000);
        EXPECT_EQ(store->HasFrameNow(frames - 1), exact ? std::optional(true) : std::nullopt);
        EXPECT_EQ(store->HasFrameNow(frames), exact ? std::optional(false) : std::nullopt);
        gate.Open();
        store->WaitComplete();
        EXPECT_EQ(store->KnownFrames(), std::optional(frames));
        EXPECT_EQ(store->Failure(), "");
    }

    // A header that said exactly, wrongly: searches may have started on it.
    TSource wrong(Plain(frames, true), Plain(frames, true));
    wrong.first.declared = frames + 1;
    wrong.first.declaredExact = true;
    const auto store = wrong.Open();
    store->WaitComplete();
    EXPECT_NE(store->Failure().find("header declares"), std::string::npos) << store->Failure();
}

TEST(StoreCache, AReaderFarAheadOfTheFirstPassDecodesThereWhereTheDecoderSeeksExactly)
{
    const std::uint64_t frames = 40 * kBlock;
    // Room for the blocks read ahead to stay until the first pass comes to them.
    const TCacheLimit limit(64 * kBlockBytes);
    for (const bool faulty : {false, true}) {
        SCOPED_TRACE(faulty ? "seeking gives other samples" : "seeking is exact");
        TGate gate;
        TSource source(Plain(frames, true), Plain(frames, true));
        source.first.beforeOutput = [&gate](std::uint64_t at) {
            if (at >= 2 * kBlock) gate.WaitAt();
        };
        if (faulty) source.again.wrongFrom = 30 * kBlock + 100;
        const auto store = source.Open();
        ASSERT_TRUE(Eventually([&] { return gate.reached.load(); }));
        // Held up at block 2, the first pass cannot bring block 30: the reader gets it
        // by seeking there (playback the same, through its read-ahead).
        if (!faulty) {
            EXPECT_TRUE(ReadsRight(*store, 30 * kBlock + 50, 1000, frames));
        }
        store->PlayFrom(35 * kBlock);
        std::vector<std::int16_t> out(2000);
        EXPECT_TRUE(Eventually([&] { return store->CopyAvailable(35 * kBlock, 1000, out.data()) == 1000; }));
        if (faulty) {
            EXPECT_TRUE(store->CopyFrames(30 * kBlock, 10, out.data()) == 10);
            EXPECT_FALSE(store->Complete());
        }
        gate.Open();
        store->WaitComplete();
        // The first pass compares what it decodes with blocks read ahead of it: a
        // decoder that seeks wrongly is caught, never believed.
        if (faulty) {
            EXPECT_NE(store->Failure().find("other samples"), std::string::npos) << store->Failure();
        } else {
            EXPECT_EQ(store->Failure(), "");
        }
    }
}

// Whether a call on its own thread has ended; the limit only guards against a hang.
template <typename T>
bool Ended(std::future<T>& call)
{
    return call.wait_for(30s) == std::future_status::ready;
}

// A reader that may be stopped (a comparison) stops waiting once its flag is set: for
// the first pass, for another reader's decode in turn, and in its own decode; what it
// read is marked stopped, never taken for the end of the audio, and the store and its
// other readers go on as before.
TEST(StoreCache, AStoppedReaderStopsWaitingWhileTheStoreReadsOn)
{
    using bass::detail::StoppableView;
    const std::uint64_t frames = 40 * kBlock;
    std::vector<std::int16_t> outA(2 * 1000), outB(2 * 1000);
    {
        SCOPED_TRACE("waiting for the first pass, held up at block 2");
        TGate gate;
        TSource source(Plain(frames, false), Plain(frames, false));
        source.first.beforeOutput = [&gate](std::uint64_t at) {
            if (at >= 2 * kBlock) gate.WaitAt();
        };
        const auto store = source.Open();
        ASSERT_TRUE(Eventually([&] { return gate.reached.load(); }));
        std::atomic<bool> stop{false};
        const auto view = StoppableView(store, &stop);
        auto read = std::async(std::launch::async, [&] { return view->CopyFrames(20 * kBlock, 1000, outA.data()); });
        auto wait = std::async(std::launch::async, [&] { view->WaitComplete(); });
        stop = true;
        const bool ended = Ended(read) && Ended(wait);
        if (!ended) gate.Open();
        ASSERT_TRUE(ended) << "a stopped reader waited for the first pass";
        EXPECT_EQ(read.get(), 0u);
        EXPECT_TRUE(view->Stopped());
        EXPECT_NE(view->Failure(), "");
        EXPECT_FALSE(store->Complete());
        EXPECT_FALSE(store->Broken());
        gate.Open();
        store->WaitComplete();
        EXPECT_EQ(store->Failure(), "");
        EXPECT_TRUE(ReadsRight(*store, 20 * kBlock, 1000, frames));
    }
    {
        SCOPED_TRACE("waiting for a decode in turn, and in its own");
        const TCacheLimit limit(2 * kBlockBytes);
        const auto tmpdir = TmpDir(false);
        TGate gate;
        TSource source(Plain(frames, false), Plain(frames, false));
        source.again.beforeOutput = [&gate](std::uint64_t at) {
            if (at >= 10 * kBlock) gate.WaitAt();
        };
        const auto store = source.Open();
        store->WaitComplete();
        std::atomic<bool> stopA{false}, stopB{false};
        const auto viewA = StoppableView(store, &stopA);
        const auto viewB = StoppableView(store, &stopB);
        // A decodes from the start toward block 25 and is held at block 10; B waits its turn.
        auto readA = std::async(std::launch::async, [&] { return viewA->CopyFrames(25 * kBlock, 1000, outA.data()); });
        ASSERT_TRUE(Eventually([&] { return gate.reached.load(); }));
        auto readB = std::async(std::launch::async, [&] { return viewB->CopyFrames(30 * kBlock, 1000, outB.data()); });
        stopB = true;
        const bool endedB = Ended(readB);
        if (!endedB) gate.Open();
        ASSERT_TRUE(endedB) << "a stopped reader waited for another's decode";
        EXPECT_EQ(readB.get(), 0u);
        EXPECT_TRUE(viewB->Stopped());
        EXPECT_FALSE(viewA->Stopped());
        // A, stopped while its decode is held, ends at the decode's next output.
        stopA = true;
        gate.Open();
        ASSERT_TRUE(Ended(readA));
        EXPECT_EQ(readA.get(), 0u);
        EXPECT_TRUE(viewA->Stopped());
        EXPECT_FALSE(store->Broken()) << store->Failure();
        EXPECT_TRUE(ReadsRight(*store, 25 * kBlock, 1000, frames));
        EXPECT_TRUE(ReadsRight(*store, 30 * kBlock, 1000, frames));
    }
}

// Whether out holds the frames from `first` on as a decode that lands `offset` frames off.
::testing::AssertionResult Holds(const std::vector<std::int16_t>& out, std::uint64_t first, std::int64_t offset)
{
    for (std::size_t i = 0; i < out.size() / 2; ++i)
        for (int c = 0; c < 2; ++c)
            if (out[2 * i + c] != SampleAt(std::uint64_t(std::int64_t(first + i) + offset), c))
                return ::testing::AssertionFailure() << "frame " << first + i << " is not frame "
                                                     << std::int64_t(first + i) + offset << "'s";
    return ::testing::AssertionSuccess();
}

// Where the format cannot seek exactly, playback far ahead of the first pass, or
// behind it where its blocks were let go, hears the audio of an inexact seek at once
// instead of waiting for a decode in order to get there; every other reader gets only
// the exact samples, and playback too once they are in memory.
TEST(StoreCache, PlaybackWhereNoExactSeekIsHadHearsAnInexactOneOtherReadersNever)
{
    const std::uint64_t frames = 40 * kBlock;
    constexpr std::int64_t kOff = 448;  // as far off as an Ogg demuxer's timestamps may be
    std::vector<std::int16_t> out(2 * 1000);
    {
        SCOPED_TRACE("far ahead of the first pass");
        const TCacheLimit limit(64 * kBlockBytes);
        TGate gate;
        TSource source(Plain(frames, false), Plain(frames, false));
        source.again.nearOffset = kOff;
        source.first.beforeOutput = [&gate](std::uint64_t at) {
            if (at >= 2 * kBlock) gate.WaitAt();
        };
        const auto store = source.Open();
        ASSERT_TRUE(Eventually([&] { return gate.reached.load(); }));
        const std::uint64_t at = 30 * kBlock + 50;
        store->PlayFrom(at);
        const bool heard = Eventually([&] { return store->CopyAvailable(at, 1000, out.data()) == 1000; });
        if (!heard) gate.Open();
        ASSERT_TRUE(heard) << "playback waited for the first pass";
        EXPECT_TRUE(Holds(out, at, kOff));
        EXPECT_FALSE(store->Complete());
        gate.Open();
        store->WaitComplete();
        EXPECT_TRUE(ReadsRight(*store, at, 1000, frames));
        ASSERT_EQ(store->CopyAvailable(at, 1000, out.data()), 1000u);
        EXPECT_TRUE(Holds(out, at, 0));
        EXPECT_EQ(store->Failure(), "");
    }
    // Behind it, what was let go is read back exactly from the store's temporary file;
    // only where there is none does playback hear an inexact seek.
    for (const bool spill : {false, true}) {
        SCOPED_TRACE(spill ? "behind the first pass, let go, kept in a file" : "behind the first pass, let go");
        const TCacheLimit limit(2 * kBlockBytes);
        const auto tmpdir = TmpDir(spill);
        TSource source(Plain(frames, false), Plain(frames, false));
        source.again.nearOffset = -kOff;
        const auto store = source.Open();
        store->WaitComplete();
        // A search's read there first: the store learns it cannot seek exactly.
        EXPECT_TRUE(ReadsRight(*store, 5 * kBlock, 1000, frames));
        const std::uint64_t at = 20 * kBlock + 7;
        store->PlayFrom(at);
        ASSERT_TRUE(Eventually([&] { return store->CopyAvailable(at, 1000, out.data()) == 1000; }));
        EXPECT_TRUE(Holds(out, at, spill ? 0 : -kOff));
        EXPECT_TRUE(ReadsRight(*store, at, 1000, frames));
        EXPECT_EQ(store->Failure(), "");
    }
}

TEST(StoreCache, PlaybackNeverWaitsAndGetsLetGoBlocksBackSoon)
{
    const std::uint64_t frames = 25 * kBlock + 99;
    const TCacheLimit limit(3 * kBlockBytes);
    for (const bool seekable : {true, false}) {
        SCOPED_TRACE(seekable ? "seeking" : "not seeking");
        TSource source(Plain(frames, seekable), Plain(frames, seekable));
        const auto store = source.Open();
        store->WaitComplete();
        std::vector<std::int16_t> out(kBlock * 2);
        // Let go long ago: nothing now, and it never waits for it.
        EXPECT_EQ(store->CopyAvailable(kBlock, 1000, out.data()), 0u);
        for (const std::uint64_t at : {kBlock + 17, 20 * kBlock + 5, 3 * kBlock}) {
            store->PlayFrom(at);
            ASSERT_TRUE(Eventually([&] { return store->CopyAvailable(at, 2000, out.data()) == 2000; })) << at;
            for (std::size_t i = 0; i < 2000; ++i) ASSERT_EQ(out[2 * i], SampleAt(at + i, 0)) << at + i;
            // The next block is read ahead too.
            ASSERT_TRUE(Eventually([&] { return store->CopyAvailable(at + kBlock, 10, out.data()) == 10; }));
        }
        EXPECT_EQ(store->Failure(), "");
    }
}

TEST(StoreCache, ReadersFarApartOnOneStoreSeeTheSameSamples)
{
    const std::uint64_t frames = 48 * kBlock + 321;
    const TCacheLimit limit(3 * kBlockBytes);
    for (const TSeeking& seeking : kSeekings) {
        SCOPED_TRACE(seeking.name);
        const auto tmpdir = TmpDir(seeking.spill);
        TSource source(Plain(frames, seeking.seekable, seeking.cost), Plain(frames, seeking.seekable, seeking.cost));
        const auto store = source.Open();
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 6; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937_64 random(t);
                const std::uint64_t base = std::uint64_t(t) * 8 * kBlock;
                for (int i = 0; i < 40; ++i) {
                    const std::uint64_t at = base + random() % (8 * kBlock);
                    if (!ReadsRight(*store, at, std::size_t(1 + random() % 50000), frames)) ++wrong;
                }
            });
        }
        // Playback meanwhile, in the middle.
        store->PlayFrom(24 * kBlock);
        std::vector<std::int16_t> out(2048);
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t at = 24 * kBlock + std::uint64_t(i) * 1024;
            const std::size_t got = store->CopyAvailable(at, 1024, out.data());
            for (std::size_t f = 0; f < got; ++f)
                if (out[2 * f + 1] != SampleAt(at + f, 1)) ++wrong;
        }
        for (std::thread& r : readers) r.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(store->Failure(), "");
    }
}

TEST(StoreCache, AllFilesTogetherStayWithinTheTotal)
{
    const TCacheLimit limit(8 * kBlockBytes, 10 * kBlockBytes);
    TSource a(Plain(20 * kBlock, true), Plain(20 * kBlock, true));
    TSource b(Plain(20 * kBlock, false), Plain(20 * kBlock, false));
    const auto first = a.Open();
    first->WaitComplete();
    EXPECT_LE(bass::detail::CachedBytes(), 8 * kBlockBytes);
    const auto second = b.Open();
    second->WaitComplete();
    EXPECT_LE(bass::detail::CachedBytes(), 10 * kBlockBytes);
    EXPECT_TRUE(ReadsRight(*first, 0, 3 * kBlock, 20 * kBlock));
    EXPECT_TRUE(ReadsRight(*second, 2 * kBlock, 3 * kBlock, 20 * kBlock));
    EXPECT_LE(bass::detail::CachedBytes(), 10 * kBlockBytes);
}

// ---------------------------------------------------------------- real files

using audiotest::AllSamples;
using audiotest::Handle;
using audiotest::OpenDecode;

// The samples of path decoded once, whole, by a store of its own.
std::vector<std::int16_t> WholeDecode(const std::string& path)
{
    Handle h(OpenDecode(path));
    return AllSamples(h);
}

TEST(StoreCacheFiles, FilesReadAgainGiveTheSamplesOfTheWholeDecode)
{
    fixtures::TempDir dir;
    const std::string wav = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(wav, fixtures::Music(44100 * 20, 3), 2);
    const std::string flac = dir.File("music-44100-stereo-16.flac");
    fixtures::Encode(wav, flac, {"-c:a", "flac"});
    const std::string mp3 = dir.File("music-44100-stereo.mp3");
    fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame"});
    for (const std::string& path : {wav, flac, mp3}) {
        SCOPED_TRACE(path);
        const std::vector<std::int16_t> whole = WholeDecode(path);
        ASSERT_GT(whole.size(), 2 * 44100u * 19);
        const TCacheLimit limit(2 * kBlockBytes);
        Handle h(OpenDecode(path));
        const auto audio = bass::ChannelAudio(h);
        audio->WaitComplete();
        EXPECT_EQ(AllSamples(h), whole);
        std::mt19937_64 random(5);
        std::vector<std::int16_t> out(2 * 3 * kBlock);
        const std::uint64_t frames = whole.size() / 2;
        for (int i = 0; i < 12; ++i) {
            const std::uint64_t at = random() % frames;
            const std::size_t count = std::size_t(std::min<std::uint64_t>(1 + random() % (2 * kBlock), frames - at));
            ASSERT_EQ(audio->CopyFrames(at, count, out.data()), count);
            ASSERT_TRUE(std::equal(out.begin(), out.begin() + std::ptrdiff_t(2 * count),
                                   whole.begin() + std::ptrdiff_t(2 * at)))
                << "at " << at;
        }
        EXPECT_EQ(audio->Failure(), "");
    }
}

// Formats that cannot seek exactly: blocks let go are read back from the store's
// temporary file, or, where none can be made (TMPDIR names a file, not a folder),
// decoded again from the start; either way they are the whole decode's samples.
TEST(StoreCacheFiles, FormatsThatCannotSeekExactlyGiveTheWholeDecodeWhenReadAgain)
{
    fixtures::TempDir dir;
    const std::string wav = dir.File("music.wav");
    fixtures::WriteWav16(wav, fixtures::Music(44100 * 15, 4), 2);
    const std::string opus = dir.File("music.opus");
    fixtures::Encode(wav, opus, {"-c:a", "libopus"});
    const std::string aac = dir.File("music.m4a");
    fixtures::Encode(wav, aac, {"-c:a", "aac"});
    const std::string notAFolder = dir.File("not-a-folder");
    fixtures::WriteWav16(notAFolder, fixtures::Music(100, 1), 2);
    for (const std::string& path : {opus, aac}) {
        const std::vector<std::int16_t> whole = WholeDecode(path);
        const std::uint64_t frames = whole.size() / 2;
        ASSERT_GT(frames, 8 * kBlock);
        for (const bool spill : {true, false}) {
            SCOPED_TRACE(path + (spill ? "" : ", no temporary file"));
            const TCacheLimit limit(2 * kBlockBytes);
            const audiotest::TScopedEnv tmpdir("TMPDIR", spill ? std::getenv("TMPDIR") : notAFolder.c_str());
            Handle h(OpenDecode(path));
            const auto audio = bass::ChannelAudio(h);
            audio->WaitComplete();
            ASSERT_EQ(audio->Frames(), frames);
            // Backwards, block by block straddling their boundaries: each one was let go.
            std::vector<std::int16_t> out(2 * kBlock);
            for (std::uint64_t at = frames - kBlock; at >= kBlock + kBlock / 3; at -= kBlock + kBlock / 3) {
                ASSERT_EQ(audio->CopyFrames(at, kBlock, out.data()), kBlock) << audio->Failure();
                ASSERT_TRUE(std::equal(out.begin(), out.end(), whole.begin() + std::ptrdiff_t(2 * at))) << "at " << at;
            }
            EXPECT_EQ(audio->Failure(), "");
        }
    }
}

TEST(StoreCacheFiles, AFileThatCannotBeReadAgainAsItWasIsAFailure)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> change;
        const char* words;
    };
    const Case cases[] = {
        {"read error", [](const std::string& p) { readfaults::FailReadsAfter(p, 0); }, "cannot read it again"},
        {"rewritten in place",
         [](const std::string& p) { fixtures::WriteWav16(p, fixtures::Music(44100 * 10, 9), 2); }, "changed on disk"},
    };
    const TCacheLimit limit(2 * kBlockBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const std::string path = dir.File("music.wav");
        fixtures::WriteWav16(path, fixtures::Music(44100 * 10, 8), 2);
        Handle h(OpenDecode(path));
        const auto audio = bass::ChannelAudio(h);
        audio->WaitComplete();
        ASSERT_EQ(audio->Failure(), "");
        const readfaults::TScope faults;
        c.change(path);
        std::vector<std::int16_t> out(2 * 44100);
        EXPECT_LT(audio->CopyFrames(0, 44100, out.data()), 44100u);
        EXPECT_NE(audio->Failure().find(c.words), std::string::npos) << audio->Failure();
    }
}

}  // namespace
