// The robust search streams through the larger file in blocks: the places it finds,
// and every figure of its candidates, must not depend on how the file is cut.
#include <gtest/gtest.h>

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

}  // namespace
