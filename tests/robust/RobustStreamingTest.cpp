// The robust search streams through the larger file in blocks: the places it finds,
// and every figure of its candidates, must not depend on how the file is cut.
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "audio/bass/Pcm.h"

#include "compare/robust/Blocks.h"
#include "compare/robust/RobustSearch.h"
#include "tests/robust/RobustFixtures.h"

namespace {

using namespace robustfx;
using robust::RobustSearch;
using robust::TRobustResult;

constexpr std::size_t kRate = 44100;

// Restores the default block sizes when it goes.
struct TBlockSizesScope {
    explicit TBlockSizesScope(const robust::detail::TBlockSizes& sizes) { robust::detail::SetBlockSizes(sizes); }
    ~TBlockSizesScope() { robust::detail::SetBlockSizes(robust::detail::DefaultBlockSizes()); }
};

TRobustResult SearchWith(const robust::detail::TBlockSizes& sizes, const TPcm& large, const TPcm& small)
{
    const TBlockSizesScope scope(sizes);
    return RobustSearch(large, small);
}

// exactEvidence: the same transforms, so the same coarse scores to the last bit.
void ExpectSameCandidates(const TRobustResult& a, const TRobustResult& b, bool exactEvidence)
{
    EXPECT_EQ(a.Found, b.Found);
    EXPECT_EQ(a.EvidenceThreshold, b.EvidenceThreshold);
    ASSERT_EQ(a.Candidates.size(), b.Candidates.size());
    for (std::size_t i = 0; i < a.Candidates.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.Candidates[i].StartFrame, b.Candidates[i].StartFrame);
        EXPECT_EQ(a.Candidates[i].EndFrame, b.Candidates[i].EndFrame);
        EXPECT_EQ(a.Candidates[i].Similarity, b.Candidates[i].Similarity);
        EXPECT_EQ(a.Candidates[i].Inverted, b.Candidates[i].Inverted);
        if (exactEvidence)
            EXPECT_EQ(a.Candidates[i].Evidence, b.Candidates[i].Evidence);
        else
            EXPECT_NEAR(a.Candidates[i].Evidence, b.Candidates[i].Evidence, 1e-3 * std::max(1.0, a.Candidates[i].Evidence));
    }
}

// A two-minute song; a 3-second clip of it (quieter, so not the same samples), a
// 40-second clip, and unrelated music of 3 seconds: found, found, and the nearest
// places of nothing. The larger file made a few thousand coarse values at a time
// (groups of one block, blocks cut at every place), and every transform threaded
// (the scores handed over in pieces that cut the peak blocks elsewhere), against the
// defaults.
TEST(RobustStreaming, TheSamePlacesHoweverTheLargerFileIsCut)
{
    const TPcm song = fixtures::Music(120 * kRate, 21);
    const TPcm shortClip = Scaled(Slice(song, 50 * kRate + 3, 3 * kRate), -6);
    const TPcm longClip = Scaled(Slice(song, 61 * kRate + 1, 40 * kRate), -3);
    const TPcm unrelated = Slice(fixtures::Music(10 * kRate, 22), kRate, 3 * kRate);
    const robust::detail::TBlockSizes defaults = robust::detail::DefaultBlockSizes();
    for (const TPcm* small : {&shortClip, &longClip, &unrelated}) {
        SCOPED_TRACE(Frames(*small));
        const TRobustResult reference = SearchWith(defaults, song, *small);
        ASSERT_FALSE(reference.Candidates.empty());
        ExpectSameCandidates(reference, SearchWith({1, defaults.ThreadedFftSize}, song, *small), true);
        ExpectSameCandidates(reference, SearchWith({20000, defaults.ThreadedFftSize}, song, *small), true);
        ExpectSameCandidates(reference, SearchWith({defaults.GroupValues, 32768}, song, *small), false);
    }
    EXPECT_TRUE(SearchWith(defaults, song, shortClip).Found);
    EXPECT_TRUE(SearchWith(defaults, song, longClip).Found);
    EXPECT_FALSE(SearchWith(defaults, song, unrelated).Found);
}

// Two long recordings of nearly one length (63 s, and 59 s of it through a gain
// change): few lags of a long smaller file, correlated piece by piece, against the
// plain transform of the whole length; enough lags for the evidence to be measured.
TEST(RobustStreaming, NearlyEqualLongFilesThePiecesGiveTheWholeTransformsPlaces)
{
    const TPcm song = fixtures::Music(63 * kRate, 41);
    const TPcm cut = Scaled(Slice(song, 2 * kRate + 1, 59 * kRate), -2);
    const robust::detail::TBlockSizes defaults = robust::detail::DefaultBlockSizes();
    const TRobustResult pieces = SearchWith(defaults, song, cut);
    ASSERT_TRUE(pieces.Found);
    EXPECT_EQ(pieces.Occurrences[0].StartFrame, 2 * kRate + 1);
    EXPECT_GT(pieces.EvidenceThreshold, 0);
    ExpectSameCandidates(SearchWith({defaults.GroupValues, std::size_t(1) << 30}, song, cut), pieces, false);
}

// Long smaller files are looked for first at a lower rate (here from 20 s on, against
// that step left off): a clear copy is found at the same frame with the same
// similarity, its evidence measured on that step; where that step decides nothing (a
// copy under noise as loud as the music, unrelated audio), every candidate and figure
// is the coarse rate's.
TEST(RobustStreaming, LongSmallerFilesTheLowerRateFindsTheSamePlaces)
{
    const TPcm song = fixtures::Music(100 * kRate, 51);
    const TPcm clear = Scaled(Slice(song, 57 * kRate + 3, 30 * kRate), -3);
    const TPcm noisy = WithNoise(Slice(song, 31 * kRate + 1, 30 * kRate), -6, 52);
    const TPcm unrelated = fixtures::Music(30 * kRate, 53);
    robust::detail::TBlockSizes lower = robust::detail::DefaultBlockSizes(), coarse = lower;
    lower.LongSmallFrames = 20 * kRate;
    coarse.LongSmallFrames = std::uint64_t(1) << 62;
    const TRobustResult found = SearchWith(lower, song, clear), reference = SearchWith(coarse, song, clear);
    ASSERT_TRUE(found.Found);
    ASSERT_TRUE(reference.Found);
    EXPECT_EQ(found.Occurrences[0].StartFrame, 57 * kRate + 3);
    EXPECT_EQ(found.Occurrences[0].StartFrame, reference.Occurrences[0].StartFrame);
    EXPECT_EQ(found.Occurrences[0].Similarity, reference.Occurrences[0].Similarity);
    EXPECT_EQ(found.EvidenceThreshold, reference.EvidenceThreshold);
    EXPECT_GT(found.Occurrences[0].Evidence, found.EvidenceThreshold);
    EXPECT_NE(found.Occurrences[0].Evidence, reference.Occurrences[0].Evidence);  // the lower rate's own
    for (const TPcm* small : {&noisy, &unrelated}) {
        SCOPED_TRACE(small == &noisy ? "noisy" : "unrelated");
        const TRobustResult undecided = SearchWith(lower, song, *small);
        ExpectSameCandidates(SearchWith(coarse, song, *small), undecided, true);
        EXPECT_FALSE(undecided.Candidates.empty());
    }
}

// Decoded audio whose length is known from the start and whose decode never ends
// while the search runs: it must be searched through CopyFrames alone, never waited for.
class TStillDecoding final : public bass::DecodedAudio {
public:
    explicit TStillDecoding(const TPcm& pcm) : pcm_(pcm) {}
    void WaitComplete() const override { waited_ = true; }
    std::string Failure() const override { return {}; }
    bass::FileVersion Version() const override { return {}; }
    std::uint64_t Frames() const override { return 0; }  // nothing decoded yet, as far as it says
    std::optional<std::uint64_t> KnownFrames() const override { return Frames(pcm_); }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        if (first >= Frames(pcm_)) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, Frames(pcm_) - first));
        std::memcpy(out, pcm_.data() + 2 * first, n * 4);
        return n;
    }
    bool Waited() const { return waited_; }

private:
    static std::uint64_t Frames(const TPcm& pcm) { return pcm.size() / 2; }
    const TPcm& pcm_;
    mutable std::atomic<bool> waited_{false};
};

TEST(RobustStreaming, SearchesWhileTheFilesStillDecodeWhereTheLengthsAreKnown)
{
    const TPcm song = fixtures::Music(40 * kRate, 31);
    const TPcm clip = Scaled(Slice(song, 23 * kRate + 2, 4 * kRate), -4);
    const TStillDecoding songAudio(song), clipAudio(clip);
    const TRobustResult streamed = RobustSearch(clipAudio, songAudio);
    EXPECT_FALSE(songAudio.Waited());
    EXPECT_FALSE(clipAudio.Waited());
    ASSERT_TRUE(streamed.Found);
    EXPECT_FALSE(streamed.LargerIsFirst);
    EXPECT_EQ(streamed.Occurrences[0].StartFrame, 23 * kRate + 2);
    ExpectSameCandidates(RobustSearch(clip, song), streamed, true);
}

}  // namespace
