// The robust search on copies that real copying changes beyond a re-encode: inverted
// polarity, one channel of a wide stereo recording, one channel inverted, heavy
// noise; and the nearest miss when nothing is found. Music and speech, several
// offsets; every copy goes through ffmpeg and back through the audio layer.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "compare/robust/RobustSearch.h"
#include "tests/robust/RobustFixtures.h"

namespace {

using namespace robustfx;
using robust::RobustSearch;
using robust::TChannel;
using robust::TRobustResult;

constexpr std::size_t kRate = 44100;

std::string Describe(const TRobustResult& r)
{
    std::string text = "found " + std::to_string(r.Found) + ", threshold " + std::to_string(r.EvidenceThreshold) +
                       ", candidates:";
    for (const auto& c : r.Candidates)
        text += " " + std::to_string(c.StartFrame) + " (" + std::to_string(c.Similarity) + ", evidence " +
                std::to_string(c.Evidence) + (c.Inverted ? ", inverted" : "") + ", channel " +
                std::to_string(int(c.Channel)) + ", speed " + std::to_string(c.Speed) + ", end " +
                std::to_string(c.EndFrame) + ")";
    return text;
}

long long Distance(std::uint64_t a, std::uint64_t b) { return std::llabs(static_cast<long long>(a) - static_cast<long long>(b)); }

class RobustChangedCopies : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitAudioLayer();
        dir_ = new fixtures::TempDir;
        const TPcm song = fixtures::Music(24 * kRate, 71);
        TPcm talk = Concat({Speech(*dir_, "the archive holds many recordings of the same performance"),
                            Speech(*dir_, "a transfer from tape may run a little fast or slow"),
                            Speech(*dir_, "and radio copies are often compressed in time")});
        TPcm dialogue = Concat({Speech(*dir_, "what did the engineer say about the master tape", "en-us"),
                                Speech(*dir_, "she said the left channel was recorded backwards", "en-us"),
                                Speech(*dir_, "then the copy was made in mono for the broadcast", "en-us")});
        // Material: ordinary stereo music (both sides alike), wide stereo music (two
        // unrelated sides), speech (both sides the same), two voices panned apart.
        material_ = new std::vector<std::pair<std::string, TPcm>>{
            {"music", song},
            {"wide music", WideStereo(song, fixtures::Music(24 * kRate, 72))},
            {"speech", talk},
            {"wide speech", WideStereo(talk, dialogue)},
        };
    }
    static void TearDownTestSuite()
    {
        delete material_;
        delete dir_;
    }
    static const fixtures::TempDir& Dir() { return *dir_; }
    static const TPcm& Material(const std::string& name)
    {
        for (const auto& [n, pcm] : *material_)
            if (n == name) return pcm;
        throw std::invalid_argument(name);
    }

private:
    static fixtures::TempDir* dir_;
    static std::vector<std::pair<std::string, TPcm>>* material_;
};
fixtures::TempDir* RobustChangedCopies::dir_ = nullptr;
std::vector<std::pair<std::string, TPcm>>* RobustChangedCopies::material_ = nullptr;

// A clip of each material through each change, at two offsets (on and off the coarse
// grid): found at the very frame (5 ms through MP3), with its polarity and channel.
TEST_F(RobustChangedCopies, PolarityAndChannels)
{
    constexpr std::size_t exact = 0, ms5 = 220;
    const struct {
        const char* material;
        TVariant change;
        bool inverted;
        TChannel channel;
    } cases[] = {
        {"music", {"inverted", "wav", {"-af", "volume=-1", "-c:a", "pcm_s16le"}, exact}, true, TChannel::Mix},
        {"speech", {"inverted-mp3", "mp3", {"-af", "volume=-1", "-c:a", "libmp3lame", "-b:a", "128k"}, ms5}, true, TChannel::Mix},
        {"wide music", {"left-mono", "wav", {"-af", "pan=mono|c0=c0", "-c:a", "pcm_s16le"}, exact}, false, TChannel::Left},
        {"wide music", {"right-mono-mp3", "mp3", {"-af", "pan=mono|c0=c1", "-c:a", "libmp3lame", "-b:a", "128k"}, ms5},
         false, TChannel::Right},
        {"wide speech", {"right-mono", "wav", {"-af", "pan=mono|c0=c1", "-c:a", "pcm_s16le"}, exact}, false, TChannel::Right},
        {"wide speech", {"left-mono-inverted", "wav", {"-af", "pan=mono|c0=-1*c0", "-c:a", "pcm_s16le"}, exact}, true,
         TChannel::Left},
        // One side inverted: on alike sides the mixes cancel, on wide ones they do not.
        {"music", {"right-inverted", "wav", {"-af", "pan=stereo|c0=c0|c1=-1*c1", "-c:a", "pcm_s16le"}, exact}, true,
         TChannel::Right},
        {"wide music", {"left-inverted", "wav", {"-af", "pan=stereo|c0=-1*c0|c1=c1", "-c:a", "pcm_s16le"}, exact}, true,
         TChannel::Left},
        // Ordinary copies say nothing of polarity or channels.
        {"wide music", {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, ms5}, false, TChannel::Mix},
        {"wide speech", {"mono-mix", "wav", {"-ac", "1", "-c:a", "pcm_s16le"}, exact}, false, TChannel::Mix},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        const TPcm& large = Material(c.material);
        // Four places spread over the material, the coarse grid's four phases.
        const std::size_t last = Frames(large) - 4 * kRate;
        const std::size_t offsets[] = {last / 5, 2 * last / 5 + 1, 3 * last / 5 + 2, 4 * last / 5 + 3};
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t offset = offsets[(2 * k + i) % 4] / 4 * 4 + (2 * k + i) % 4;
            SCOPED_TRACE(std::string(c.material) + ", " + c.change.Name + " at frame " + std::to_string(offset));
            const TPcm clip = Through(Dir(), Slice(large, offset, 4 * kRate), c.change, "copy");
            const TRobustResult r = RobustSearch(large, clip);
            ASSERT_TRUE(r.Found) << Describe(r);
            ASSERT_EQ(r.Occurrences.size(), 1u) << Describe(r);
            const auto& o = r.Occurrences[0];
            EXPECT_LE(Distance(o.StartFrame, offset), static_cast<long long>(c.change.ToleranceFrames)) << Describe(r);
            EXPECT_EQ(o.Inverted, c.inverted) << Describe(r);
            EXPECT_EQ(o.Channel, c.channel) << Describe(r);
            EXPECT_GE(o.Similarity, robust::kFoundSimilarity) << Describe(r);
        }
    }
}

// Two whole files, one inverted, one a mono copy of one side: the same recording.
TEST_F(RobustChangedCopies, WholeRecordingInvertedOrOneSide)
{
    const TPcm song = Slice(Material("wide music"), 0, 10 * kRate);
    const struct {
        TVariant change;
        bool inverted;
        TChannel channel;
    } cases[] = {
        {{"inverted", "flac", {"-af", "volume=-1", "-c:a", "flac"}, 0}, true, TChannel::Mix},
        {{"left", "wav", {"-af", "pan=mono|c0=c0", "-c:a", "pcm_s16le"}, 0}, false, TChannel::Left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.Name);
        const TPcm copy = Through(Dir(), song, c.change, "whole");
        for (bool copyFirst : {false, true}) {
            const TRobustResult r = copyFirst ? RobustSearch(copy, song) : RobustSearch(song, copy);
            ASSERT_TRUE(r.Found) << Describe(r);
            EXPECT_TRUE(r.SameRecording);
            EXPECT_EQ(r.Occurrences[0].StartFrame, 0u);
            EXPECT_EQ(r.Occurrences[0].Inverted, c.inverted);
            EXPECT_EQ(r.Occurrences[0].Channel, c.channel);
        }
    }
}

// Noise far above what the similarity threshold allows: a long clip stands out from
// every other lag and is found by its evidence, a short one at the same noise is not,
// and its nearest miss names the true place.
TEST_F(RobustChangedCopies, HeavyNoiseLongFoundShortNearestMiss)
{
    const TPcm large = Concat({Material("music"), Material("speech")});
    const struct {
        const char* name;
        std::size_t offset, frames;
        double snrDb;
        bool found;
    } cases[] = {
        {"12 s of music at -3 dB", 5 * kRate + 3, 12 * kRate, -3, true},
        {"10 s across music and speech at -5 dB", 18 * kRate + 1, 10 * kRate, -5, true},
        {"6 s of speech at -3 dB", Frames(Material("music")) + kRate, 6 * kRate, -3, true},
        {"0.6 s of music at -6 dB", 11 * kRate + 2, std::size_t(0.6 * kRate), -6, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TPcm clip = WithNoise(Slice(large, c.offset, c.frames), c.snrDb, 91);
        const TRobustResult r = RobustSearch(large, clip);
        ASSERT_EQ(r.Found, c.found) << Describe(r);
        ASSERT_FALSE(r.Candidates.empty());
        const auto& best = r.Found ? r.Occurrences[0] : r.Candidates[0];
        EXPECT_LE(Distance(best.StartFrame, c.offset), 220) << Describe(r);  // 5 ms
        EXPECT_LT(best.Similarity, robust::FoundSimilarity(c.frames));     // beyond today's threshold
        EXPECT_GT(r.EvidenceThreshold, 0);
        if (c.found) {
            EXPECT_EQ(r.Occurrences.size(), 1u) << Describe(r);
            EXPECT_GE(best.Evidence, r.EvidenceThreshold);
            EXPECT_GE(best.Similarity, robust::EvidenceFloor(c.frames));
        } else {
            ASSERT_EQ(robust::NearestMiss(r), &r.Candidates[0]);
        }
    }
}

// A copy played faster or slower, pitch and tempo together (ffmpeg's asetrate, as a
// tape or a record at another speed): found within 20 ms, its factor within 0.1 %.
TEST_F(RobustChangedCopies, SpeedChanged)
{
    const struct {
        const char* material;
        double speed;  // the copy's playback rate: 1.01 runs 1 % fast
        double seconds;
        const char* codec;
    } cases[] = {
        {"music", 1.01, 6, "pcm_s16le"}, {"music", 0.96, 5, "libmp3lame"}, {"speech", 1.03, 4, "pcm_s16le"},
        {"wide music", 0.997, 8, "pcm_s16le"}, {"music", 1.05, 3, "pcm_s16le"}, {"speech", 0.95, 5, "libmp3lame"},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        const TPcm& large = Material(c.material);
        const std::size_t frames = std::size_t(c.seconds * kRate);
        const std::size_t offset = (k + 1) * (Frames(large) - frames) / (std::size(cases) + 1) + k;
        SCOPED_TRACE(std::string(c.material) + " at speed " + std::to_string(c.speed) + ", frame " + std::to_string(offset));
        const std::string rate = "asetrate=" + std::to_string(44100 * c.speed) + ",aresample=44100";
        const TVariant change{"speed", std::string(c.codec) == "libmp3lame" ? "mp3" : "wav", {"-af", rate, "-c:a", c.codec}, 0};
        const TPcm clip = Through(Dir(), Slice(large, offset, frames), change, "speed");
        const TRobustResult r = RobustSearch(large, clip);
        ASSERT_TRUE(r.Found) << Describe(r);
        const auto& o = r.Occurrences[0];
        EXPECT_NEAR(o.Speed, c.speed, 0.001 * c.speed) << Describe(r);
        EXPECT_LE(Distance(o.StartFrame, offset), 882) << Describe(r);  // 20 ms
        EXPECT_LE(Distance(o.EndFrame, offset + frames), 882) << Describe(r);
    }
}

// Two whole files of one recording, one running 0.5 % fast (either given first): the
// same recording, at that speed.
TEST_F(RobustChangedCopies, SameRecordingWithDrift)
{
    for (const char* name : {"music", "speech"}) {
        SCOPED_TRACE(name);
        const TPcm song = Slice(Material(name), 0, 8 * kRate);
        const TVariant fast{"fast", "wav", {"-af", "asetrate=44320.5,aresample=44100", "-c:a", "pcm_s16le"}, 0};
        const TPcm copy = Through(Dir(), song, fast, "drift");
        for (bool copyFirst : {false, true}) {
            const TRobustResult r = copyFirst ? RobustSearch(copy, song) : RobustSearch(song, copy);
            ASSERT_TRUE(r.Found) << Describe(r);
            EXPECT_TRUE(r.SameRecording) << Describe(r);
            EXPECT_EQ(r.LargerIsFirst, !copyFirst);
            EXPECT_NEAR(r.Occurrences[0].Speed, 1.005, 0.001) << Describe(r);
            EXPECT_LE(r.Occurrences[0].StartFrame, 882u);
            EXPECT_LE(Distance(r.Occurrences[0].EndFrame, Frames(song)), 882);
            EXPECT_EQ(robust::RobustReportLines(r, ",")[2], "Записи совпадают: одна и та же запись в разных файлах.");
        }
    }
}

}  // namespace
