// The spectral search as a stream: on audio whose decoding is still going on, with
// the threads' windows and blocks of every size down to a few blocks per file, it
// gives the plain search's results; and it reads the larger file once.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "audio/bass/Pcm.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/core/SpectralEngine.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/compare/SequentialOracle.h"

namespace {

using namespace comparetest;

constexpr std::size_t kSecond = 44100;

// Decoded audio held in memory, made readable a piece at a time by Release as a
// decoder thread would publish it; its length is known from the start, as a PCM
// file's is. Counts the sample frames read from it.
class TGradualAudio final : public bass::DecodedAudio {
public:
    explicit TGradualAudio(Pcm pcm, bool whole = true)
        : pcm_(std::move(pcm)), available_(whole ? FramesOf(pcm_) : 0), ended_(whole)
    {
    }

    // Makes frames up to `frames` readable; with end, the decoding is over there, for
    // the reason `failure` ("" when it reached the file's end).
    void Release(std::uint64_t frames, bool end = false, std::string failure = "")
    {
        {
            const std::lock_guard lock(mutex_);
            available_ = std::min<std::uint64_t>(frames, FramesOf(pcm_));
            ended_ = end;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }

    void WaitComplete() const override
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
    }
    std::string Failure() const override
    {
        const std::lock_guard lock(mutex_);
        return ended_ ? failure_ : "";
    }
    bass::FileVersion Version() const override { return {}; }
    std::uint64_t Frames() const override
    {
        const std::lock_guard lock(mutex_);
        return available_;
    }
    std::optional<std::uint64_t> KnownFrames() const override { return FramesOf(pcm_); }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_ || available_ >= first + count; });
        const std::size_t got = first < available_ ? std::size_t(std::min<std::uint64_t>(count, available_ - first)) : 0;
        lock.unlock();
        std::memcpy(out, pcm_.data() + 2 * first, got * 4);
        framesRead_ += got;
        return got;
    }

    std::uint64_t FramesRead() const { return framesRead_; }

private:
    const Pcm pcm_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::uint64_t available_;
    bool ended_;
    std::string failure_;
    mutable std::atomic<std::uint64_t> framesRead_{0};
};

void ExpectSameAsOracle(const compare::TOccurrence& r, const TOracleResult& o, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_FALSE(r.Cancelled);
    ExpectSameCounts(r, o);
}

struct TPair {
    Pcm Song, Clip;
    TOracleResult Oracle;
};

// A recording with a clip of it, and the plain search's answer on the two as files
// (the audio library is set up by this program's environment).
TPair MakePair(std::int32_t step, std::size_t songFrames, std::size_t clipAt, std::size_t clipFrames)
{
    TPair p;
    p.Song = Probe(songFrames, 71);
    p.Clip = Slice(p.Song, clipAt, clipFrames);
    fixtures::TempDir dir;
    p.Oracle = SequentialSearch(WriteWav(dir, "song.wav", p.Song), WriteWav(dir, "clip.wav", p.Clip), step, 0.25f);
    return p;
}

// Windows from none beyond the frame's own 1,024 sample frames to the default, blocks
// from one chunk to a third of the file: the same results, those of the plain search.
TEST(StreamingSearch, WindowAndBlockSizesDoNotChangeTheResult)
{
    for (const std::int32_t step : {7, 64}) {
        const TPair p = MakePair(step, 4 * kSecond, 2 * kSecond + 3, kSecond);
        ASSERT_NE(p.Oracle.EndChunk, 0) << "the case must find the clip";
        const TGradualAudio song(p.Song), clip(p.Clip);
        const std::int64_t songBytes = std::int64_t(FramesOf(p.Song)) * 4;
        const compare::TSearchShape shapes[] = {
            {0, step},  // one chunk per block
            {100, 7 * step},
            {5000, 4096},
            {compare::TMonoWindow::kDefaultWindowFrames, songBytes / 3, songBytes},  // three blocks
            {},
        };
        for (const compare::TSearchShape& shape : shapes) {
            const compare::TOccurrence r = compare::SearchOccurrence(song, FramesOf(p.Song), clip, FramesOf(p.Clip),
                                                                     step, 0.25f, {}, nullptr, shape);
            ExpectSameAsOracle(r, p.Oracle,
                               "step " + std::to_string(step) + ", window " + std::to_string(shape.WindowFrames) +
                                   ", block bytes " + std::to_string(shape.BlockBytes));
        }
    }
}

// The search starts on the lengths alone and reads each file as it is decoded: it
// waits where it is ahead of the decoding, and its result is the plain search's.
TEST(StreamingSearch, ReadsAsTheDecodingGoesOn)
{
    const TPair p = MakePair(64, 6 * kSecond, 4 * kSecond + 5, kSecond);
    ASSERT_NE(p.Oracle.EndChunk, 0);
    for (const std::int64_t blockBytes : {std::int64_t(4096), std::int64_t(131072)}) {
        TGradualAudio song(p.Song, false), clip(p.Clip, false);
        compare::TOccurrence r;
        std::thread search([&] {
            compare::TSearchShape shape;
            shape.BlockBytes = blockBytes;
            r = compare::SearchOccurrence(song, FramesOf(p.Song), clip, FramesOf(p.Clip), 64, 0.25f, {}, nullptr,
                                          shape);
        });
        // The smaller file first, then the larger in pieces of 0.1 s.
        clip.Release(FramesOf(p.Clip), true);
        for (std::uint64_t f = 0; f < FramesOf(p.Song); f += kSecond / 10) {
            song.Release(f);
            std::this_thread::yield();
        }
        song.Release(FramesOf(p.Song), true);
        search.join();
        ExpectSameAsOracle(r, p.Oracle, "block bytes " + std::to_string(blockBytes));
    }
}

// Started on a length known before the decoding's end, the search must not be taken
// at its word until the decoding has ended whole at that length: a decoding that
// stopped early, or ended at another length than its header stated, is an error
// naming the file; one that ended whole is not.
TEST(StreamingSearch, ADecodingThatEndsShortOrFailsIsAnErrorAfterTheSearch)
{
    const Pcm song = Probe(3 * kSecond, 91);
    const std::uint64_t frames = FramesOf(song);
    const struct {
        const char* Name;
        std::uint64_t EndsAt;
        const char* Failure;
        const char* Error;  // a part of the error, or "" for none
    } cases[] = {
        {"ended whole", frames, "", ""},
        {"stopped by a read error", frames / 2, "read error", "read error"},
        {"shorter than its header", frames - 1000, "", "not the 132300"},
    };
    const QString name = U("/music/song.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TGradualAudio large(song, false);
        const TGradualAudio small(Slice(song, kSecond, kSecond / 2));
        // Known at once: nothing is decoded yet, and nothing is waited for.
        ASSERT_EQ(compare::ExactFrames(large, name), frames);
        compare::TOccurrence r;
        std::thread search([&] { r = compare::SearchOccurrence(large, frames, small, kSecond / 2, 64, 0.25f); });
        large.Release(c.EndsAt / 2);
        large.Release(c.EndsAt, true, c.Failure);
        search.join();
        if (!*c.Error) {
            EXPECT_NO_THROW(compare::CheckDecodedAt(large, frames, name));
            EXPECT_TRUE(r.Found());
            continue;
        }
        try {
            compare::CheckDecodedAt(large, frames, name);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(name.toStdString()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
        }
        // Known to have stopped early before a search starts: an error at once.
        if (*c.Failure) {
            EXPECT_THROW(compare::ExactFrames(large, name), std::runtime_error);
        }
    }
}

// The larger file is read once, but for the 1,024 sample frames each block reads into
// the next: at the smallest steps (short blocks), the default and beyond a frame's
// length (only the frames the chunks cover).
TEST(StreamingSearch, ReadsTheLargerFileOnce)
{
    // Not found, so the scan reads the larger file to its end.
    const Pcm song = Probe(20 * kSecond, 81);
    const Pcm other = Probe(kSecond, 82);
    for (const std::int32_t step : {1, 7, 64, 4096, 20000}) {
        const TGradualAudio large(song), small(other);
        const compare::TOccurrence r =
            compare::SearchOccurrence(large, FramesOf(song), small, FramesOf(other), step, 0.25f);
        EXPECT_FALSE(r.Found());
        const double ratio = double(large.FramesRead()) / double(FramesOf(song));
        // All of it read (beyond a frame's length, the frames the chunks cover).
        EXPECT_GE(ratio, 0.99 * std::min(1.0, 4096.0 / step)) << "step " << step;
        const compare::TSearchShape shape;  // the search's blocks
        const double blockFrames = std::min(double(shape.MaxBlockChunks) * step, double(shape.BlockBytes)) / 4;
        EXPECT_LT(ratio, 1.01 + 1024 / blockFrames) << "step " << step;
    }
}

}  // namespace
