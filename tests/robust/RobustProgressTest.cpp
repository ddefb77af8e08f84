// The robust search's progress report: each stage as it begins, on the thread that
// searches, and the pass over the larger file rising to its end, so a caller can show
// the audio done and the time left.
#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/bass/Pcm.h"
#include "compare/robust/Blocks.h"
#include "compare/robust/RobustSearch.h"
#include "tests/robust/RobustFixtures.h"

namespace {

using namespace robustfx;
using robust::TRobustProgress;
using robust::TRobustStage;

constexpr std::size_t kRate = 44100;

// Decoded audio held in memory, decoded whole.
class TMemoryAudio final : public bass::DecodedAudio {
public:
    explicit TMemoryAudio(const TPcm& pcm) : pcm_(pcm) {}
    void WaitComplete() const override {}
    std::string Failure() const override { return {}; }
    bass::FileVersion Version() const override { return {}; }
    std::uint64_t Frames() const override { return pcm_.size() / 2; }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        if (first >= Frames()) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, Frames() - first));
        std::memcpy(out, pcm_.data() + 2 * first, n * 4);
        return n;
    }

private:
    const TPcm& pcm_;
};

TEST(RobustProgress, ReportsEachStageOnTheSearchingThreadAndItsPassToTheEnd)
{
    fixtures::TempDir dir;
    const TPcm song = fixtures::Music(90 * kRate, 41);
    const TPcm slice = Slice(song, 31 * kRate, 6 * kRate);
    struct TCase {
        const char* name;
        TPcm clip;
        std::vector<TRobustStage> stages;  // in order, each once where it runs once
    };
    const TCase cases[] = {
        {"same speed", Scaled(slice, -3), {TRobustStage::SameSpeed, TRobustStage::ChangedCopies}},
        // Nothing clear at the same speed: the search at other speeds runs too.
        {"3 % fast", ThroughSox(dir, slice, {"speed", "1.03"}, "fast"),
         {TRobustStage::SameSpeed, TRobustStage::OtherSpeeds, TRobustStage::ChangedCopies}},
    };
    // The larger file made a few seconds at a time, so that its pass reports on its way.
    struct TSmallGroups {
        TSmallGroups() { robust::detail::SetBlockSizes({std::size_t(1) << 16, robust::detail::DefaultBlockSizes().ThreadedFftSize}); }
        ~TSmallGroups() { robust::detail::SetBlockSizes(robust::detail::DefaultBlockSizes()); }
    } groups;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TRobustProgress> reports;
        std::vector<std::thread::id> threads;
        robust::TRobustOptions options;
        options.Progress = [&](const TRobustProgress& p) {
            reports.push_back(p);
            threads.push_back(std::this_thread::get_id());
        };
        const TMemoryAudio large(song), small(c.clip);
        const robust::TRobustResult result = robust::RobustSearch(small, large, options);
        ASSERT_TRUE(result.Found);
        EXPECT_NEAR(double(result.Occurrences[0].StartFrame), 31.0 * kRate, 0.01 * kRate);

        ASSERT_FALSE(reports.empty());
        std::vector<TRobustStage> stages;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(threads[i], std::this_thread::get_id());
            EXPECT_EQ(reports[i].LargeFrames, Frames(song));
            const bool begins = stages.empty() || reports[i].Stage != stages.back();
            if (begins) {
                stages.push_back(reports[i].Stage);
                EXPECT_EQ(reports[i].Fraction, 0);
            } else {
                EXPECT_GT(reports[i].Fraction, reports[i - 1].Fraction);  // only forward
            }
            EXPECT_LE(reports[i].Fraction, 1);
        }
        EXPECT_EQ(stages, c.stages);
        // The pass at the same speed reported on its way, and reached the file's end.
        std::vector<double> sameSpeed;
        for (const TRobustProgress& p : reports)
            if (p.Stage == TRobustStage::SameSpeed) sameSpeed.push_back(p.Fraction);
        EXPECT_GT(sameSpeed.size(), 2u);
        EXPECT_EQ(sameSpeed.back(), 1.0);
        // So did the pass of the search at other speeds, where it ran.
        double otherSpeeds = -1;
        for (const TRobustProgress& p : reports)
            if (p.Stage == TRobustStage::OtherSpeeds) otherSpeeds = p.Fraction;
        if (std::count(c.stages.begin(), c.stages.end(), TRobustStage::OtherSpeeds)) {
            EXPECT_EQ(otherSpeeds, 1.0);
        }
    }
}

}  // namespace
