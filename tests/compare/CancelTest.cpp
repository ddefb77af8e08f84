// Stopping a comparison from another thread: the flag reaches the byte check's end,
// the spectral search's blocks and the robust search's blocks, and the record ends
// with "Сравнение прервано."; and the progress of blocks that finish in any order.
#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "compare/core/BlockFrontier.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/robust/RobustSearch.h"
#include "tests/compare/CompareTestUtil.h"

namespace {

using namespace comparetest;

class BassEnvironment : public testing::Environment {
public:
    void SetUp() override { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    void TearDown() override { BASS_Free(); }
};
const auto* const kBass = testing::AddGlobalTestEnvironment(new BassEnvironment);

TEST(BlockFrontier, CountsOnlyTheLeadingFinishedBlocks)
{
    compare::TBlockFrontier frontier(5);
    EXPECT_EQ(frontier.Leading(), 0u);
    frontier.Finish(3);
    frontier.Finish(1);
    EXPECT_EQ(frontier.Leading(), 0u);  // block 0 still runs: nothing below it is sure
    frontier.Finish(0);
    EXPECT_EQ(frontier.Leading(), 2u);
    frontier.Finish(2);
    EXPECT_EQ(frontier.Leading(), 4u);
    frontier.Finish(4);
    EXPECT_EQ(frontier.Leading(), 5u);
}

// A sink that sets the stop flag when the comparison reaches a chosen point, as the
// user's "Стоп" would from the window's thread.
class TStoppingSink : public TRecordingSink {
public:
    std::atomic<bool> Stop{false};
    QString StopAtLine;         // set the flag once this line is written
    bool StopAtProgress = false;  // ...or at the search's first progress
    int ProgressCalls = 0;

    void AppendLine(const QString& line) override
    {
        TRecordingSink::AppendLine(line);
        if (!StopAtLine.isEmpty() && line == StopAtLine) Stop = true;
    }
    void Progress(std::int64_t chunk, std::int64_t chunks) override
    {
        ++ProgressCalls;
        TRecordingSink::Progress(chunk, chunks);
        if (StopAtProgress) Stop = true;
    }
};

TEST(Cancel, EndsTheRecordAtEachStep)
{
    fixtures::TempDir dir;
    // Step 1 over 3 s: hundreds of blocks, so the search is far from done at its first
    // progress; the clip is found, so a walk would follow the scan.
    const Pcm song = Probe(3 * 44100, 71);
    const std::string a = WriteWav(dir, "song.wav", song);
    const std::string b = WriteWav(dir, "clip.wav", Slice(song, 2 * 44100, 44100 / 2));
    const struct {
        const char* Name;
        const char* StopAtLine;
        bool StopAtProgress;
        const char* LineBefore;  // the last line before "Сравнение прервано."
    } cases[] = {
        {"before the byte check", "", false, ""},
        {"during the byte check", "Побитовое сравнение...", false, ""},
        {"during the spectral search", "", true, "    Анализ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        compare::TCompareInputs inputs;
        inputs.FileName1 = QString::fromStdString(a);
        inputs.FileName2 = QString::fromStdString(b);
        inputs.Step = 1;
        inputs.RobustSearch = true;
        TStoppingSink sink;
        sink.StopAtLine = U(c.StopAtLine);
        sink.StopAtProgress = c.StopAtProgress;
        if (!*c.StopAtLine && !c.StopAtProgress) sink.Stop = true;
        inputs.Stop = &sink.Stop;
        const compare::TComparisonOutcome outcome = compare::RunComparison(inputs, sink);
        EXPECT_TRUE(outcome.Cancelled);
        EXPECT_FALSE(outcome.Robust.has_value());
        ASSERT_GE(sink.Lines.size(), 6);
        EXPECT_EQ(sink.Lines.back(), U("Сравнение прервано."));
        EXPECT_EQ(sink.Lines.count(U("Сравнение прервано.")), 1);
        const QString before = sink.Lines[sink.Lines.size() - 2];
        if (*c.StopAtLine) {
            // The byte check ends and gives its answer; nothing starts after it.
            EXPECT_EQ(before, QString());
            EXPECT_EQ(sink.Lines[sink.Lines.size() - 3], U("Побитовое сравнение дало отрицательный результат..."));
        } else if (c.StopAtProgress) {
            EXPECT_EQ(before, U(c.LineBefore));
            ASSERT_TRUE(outcome.Spectral.has_value());
            EXPECT_TRUE(outcome.Spectral->Cancelled);
            EXPECT_FALSE(outcome.Spectral->Searched);
            // The streams are released on the way out.
            ASSERT_FALSE(sink.Streams.empty());
            EXPECT_EQ(sink.Streams.back(), std::make_pair(HSTREAM(0), HSTREAM(0)));
            EXPECT_EQ(sink.ProgressCalls, 1);  // it stopped at the next block
        } else {
            EXPECT_EQ(sink.Lines.size(), 6);  // the header alone
        }
    }
}

TEST(Cancel, ReachesTheRobustSearchsBlocks)
{
    fixtures::TempDir dir;
    const Pcm song = Probe(3 * 44100, 72);
    const std::string a = WriteWav(dir, "song.wav", song);
    const std::string b = WriteWav(dir, "clip.wav", Gain(Slice(song, 44100, 44100), 0.5));
    const HSTREAM s1 = BASS_StreamCreateFile(0, a.c_str(), 0, 0, BASS_STREAM_DECODE);
    const HSTREAM s2 = BASS_StreamCreateFile(0, b.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(s1, 0u);
    ASSERT_NE(s2, 0u);
    std::atomic<bool> stop{false};
    robust::TRobustOptions options;
    options.Stop = &stop;
    const robust::TRobustResult found = robust::RobustSearch(*bass::ChannelAudio(s1), *bass::ChannelAudio(s2), options);
    EXPECT_FALSE(found.Cancelled);
    EXPECT_TRUE(found.Found);
    stop = true;
    const robust::TRobustResult stopped = robust::RobustSearch(*bass::ChannelAudio(s1), *bass::ChannelAudio(s2), options);
    EXPECT_TRUE(stopped.Cancelled);
    EXPECT_FALSE(stopped.Found);
    EXPECT_TRUE(stopped.Candidates.empty());
    // The flag belongs to that search only: the next one without it runs to its end.
    EXPECT_TRUE(robust::RobustSearch(*bass::ChannelAudio(s1), *bass::ChannelAudio(s2)).Found);
    BASS_StreamFree(s1);
    BASS_StreamFree(s2);
}

}  // namespace
