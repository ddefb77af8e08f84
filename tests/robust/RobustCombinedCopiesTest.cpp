// The robust search on copies both edited and changed: a cut or an insertion in a
// copy that also runs at another speed, at another tempo (its pitch kept) or at
// another pitch (its tempo kept). Each is found as its pieces, each where it lies in
// both files within 20 ms, with the factor within 0.1 %; music and speech, several
// offsets, two kinds of generated music. And copies at another tempo, and at another
// speed with a cut, found in a long larger file.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "compare/robust/RobustSearch.h"
#include "tests/robust/EditMaterial.h"
#include "tests/robust/RobustFixtures.h"

namespace {

using namespace robustfx;
using robust::RobustSearch;
using robust::TRobustResult;

constexpr long long kPitchEdgeTolerance = 1323;  // 30 ms

// The table on two pieces of generated music: an envelope that one piece of music
// lets place a speed line may not place it in another.
template <class Seed>
class RobustCombinedCopies : public TEditMaterialTest<Seed::value> {};
using TMusicSeeds = ::testing::Types<std::integral_constant<std::uint32_t, 73>, std::integral_constant<std::uint32_t, 71>>;
TYPED_TEST_SUITE(RobustCombinedCopies, TMusicSeeds);

enum class TChange { Speed, Tempo, Pitch };

// An edited clip (a second cut out of it, or two seconds of other audio inserted)
// changed by sox: found as its two pieces, with its factor.
TYPED_TEST(RobustCombinedCopies, EditedAndChangedReportedAsPieces)
{
    const struct {
        TChange change;
        double factor;  // speed, tempo: larger-file time per smaller-file time; pitch: cents
        bool insertion;
        bool speech;
        double at;  // the first piece's start, as a share of the room for it
        std::size_t firstSeconds = 4;  // the first piece's length
    } cases[] = {
        {TChange::Speed, 1.01, false, false, 0.1},  {TChange::Speed, 0.98, false, true, 0.5},
        {TChange::Speed, 1.03, false, true, 0.9},   {TChange::Speed, 0.97, true, false, 0.6},
        {TChange::Tempo, 0.97, true, false, 0.4},   {TChange::Tempo, 1.03, true, true, 0.7},
        {TChange::Tempo, 1.03, false, false, 0.8},  {TChange::Tempo, 0.97, true, true, 0.3},
        {TChange::Tempo, 1.02, false, true, 0.5},   {TChange::Pitch, 100, false, false, 0.3},
        {TChange::Pitch, -100, false, true, 0.6},   {TChange::Pitch, 100, false, true, 0.2},
        // Music whose envelope's beat matches the whole clip's nearly everywhere: its
        // halves place it.
        {TChange::Pitch, -100, false, false, 0.25, 3}, {TChange::Pitch, -100, false, false, 0.35, 3},
        {TChange::Pitch, -100, false, false, 0.45, 3}, {TChange::Pitch, -100, false, false, 0.55, 3},
        {TChange::Pitch, -100, false, false, 0.75, 3},
    };
    for (const auto& k : cases) [&] {
        const TPcm& large = TestFixture::Material(k.speech);
        const TPcm& other = TestFixture::Material(!k.speech);
        const std::size_t room = Frames(large) - 10 * kRate;
        const std::size_t a = Loud(large, std::size_t(k.at * double(room)) + 3);
        const std::size_t b = Loud(large, a + k.firstSeconds * kRate);  // the first piece's end
        const std::size_t n1 = b - a, n2 = 3 * kRate;
        // The second piece: a second or so further on past a cut; just after the first
        // past an insertion.
        const std::size_t c = k.insertion ? b : Loud(large, b + kRate);
        const std::size_t inserted = k.insertion ? 2 * kRate : 0;
        TPcm clip = Slice(large, a, n1);
        if (k.insertion) clip = Concat({clip, Slice(other, 5 * kRate, inserted)});
        clip = Concat({clip, Slice(large, c, n2)});
        const char* effect = k.change == TChange::Speed ? "speed" : k.change == TChange::Tempo ? "tempo" : "pitch";
        SCOPED_TRACE(std::string(k.speech ? "speech" : "music") + (k.insertion ? " with an insertion" : " with a cut") +
                     " at " + std::to_string(a) + ", " + effect + " " + std::to_string(k.factor));
        const TPcm copy = ThroughSox(TestFixture::Dir(), clip, {effect, std::to_string(k.factor)}, "combined");
        const TRobustResult r = RobustSearch(large, copy);
        ASSERT_TRUE(r.Found) << Describe(r);
        const auto& o = r.Occurrences[0];
        // Smaller-file time per edited-clip time.
        const bool pitch = k.change == TChange::Pitch, speed = k.change == TChange::Speed;
        const double scale = pitch ? 1.0 : 1.0 / k.factor;
        if (pitch) {
            EXPECT_NEAR(o.PitchCents, k.factor, 1.7) << Describe(r);  // 0.1 % of the factor
        } else {
            EXPECT_NEAR(speed ? o.Speed : o.Tempo, k.factor, 0.001 * k.factor) << Describe(r);
            EXPECT_EQ(o.PitchCents, 0);
        }
        EXPECT_EQ(speed ? o.Tempo : o.Speed, 1);
        if (pitch) {
            EXPECT_EQ(o.Tempo, 1);
        }
        ASSERT_EQ(o.Pieces.size(), 2u) << Describe(r);
        const struct {
            double smallStart, smallEnd, largeStart, largeEnd;
        } truth[] = {{0, double(n1) * scale, double(a), double(b)},
                     {double(n1 + inserted) * scale, double(n1 + inserted + n2) * scale, double(c), double(c + n2)}};
        // The pitch step's splices blur a cut in speech by up to 30 ms.
        const long long edge = pitch ? kPitchEdgeTolerance : kTolerance;
        for (std::size_t i = 0; i < 2; ++i) {
            const auto& p = o.Pieces[i];
            EXPECT_LE(Distance(double(p.SmallStartFrame), truth[i].smallStart), i == 0 ? kTolerance : edge) << i << Describe(r);
            EXPECT_LE(Distance(double(p.SmallEndFrame), truth[i].smallEnd), i == 0 ? edge : kTolerance) << i << Describe(r);
            EXPECT_LE(Distance(double(p.LargeStartFrame), truth[i].largeStart), i == 0 ? kTolerance : edge) << i << Describe(r);
            EXPECT_LE(Distance(double(p.LargeEndFrame), truth[i].largeEnd), i == 0 ? edge : kTolerance) << i << Describe(r);
        }
        EXPECT_LE(Distance(double(o.StartFrame), double(a)), kTolerance) << Describe(r);
        EXPECT_LE(Distance(double(o.EndFrame), double(c + n2)), kTolerance) << Describe(r);
    }();
}

}  // namespace

namespace {

// 20 minutes of generated music, made once for the tests of a long larger file.
class RobustLongFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitAudioLayer();
        dir_ = std::make_unique<fixtures::TempDir>();
        large_ = std::make_unique<TPcm>(fixtures::Music(20 * 60 * kRate, 29));
    }
    static void TearDownTestSuite()
    {
        large_.reset();
        dir_.reset();
    }
    static const TPcm& Large() { return *large_; }
    static const fixtures::TempDir& Dir() { return *dir_; }

private:
    static inline std::unique_ptr<fixtures::TempDir> dir_;
    static inline std::unique_ptr<TPcm> large_;
};

// Where a piece lies in the smaller file and in the larger one, in frames.
struct TPieceTruth {
    double smallStart, smallEnd, largeStart, largeEnd;
};

// The first occurrence found at speed, as the pieces of the truth, each edge within
// 20 ms, and the occurrence from the first piece's start to the last one's end.
void ExpectPieces(const TRobustResult& r, const std::vector<TPieceTruth>& truth, double speed)
{
    ASSERT_TRUE(r.Found) << Describe(r);
    const auto& o = r.Occurrences[0];
    EXPECT_NEAR(o.Speed, speed, 0.001 * speed) << Describe(r);
    EXPECT_EQ(o.Tempo, 1);
    EXPECT_EQ(o.PitchCents, 0);
    ASSERT_EQ(o.Pieces.size(), truth.size()) << Describe(r);
    for (std::size_t i = 0; i < truth.size(); ++i) {
        const auto& p = o.Pieces[i];
        EXPECT_LE(Distance(double(p.SmallStartFrame), truth[i].smallStart), kTolerance) << i << Describe(r);
        EXPECT_LE(Distance(double(p.SmallEndFrame), truth[i].smallEnd), kTolerance) << i << Describe(r);
        EXPECT_LE(Distance(double(p.LargeStartFrame), truth[i].largeStart), kTolerance) << i << Describe(r);
        EXPECT_LE(Distance(double(p.LargeEndFrame), truth[i].largeEnd), kTolerance) << i << Describe(r);
    }
    EXPECT_LE(Distance(double(o.StartFrame), truth.front().largeStart), kTolerance) << Describe(r);
    EXPECT_LE(Distance(double(o.EndFrame), truth.back().largeEnd), kTolerance) << Describe(r);
}

// About 80 s of speech (espeak-ng), sentence after sentence.
TPcm LongSpeech(const fixtures::TempDir& dir)
{
    const char* sentences[] = {
        "the evening news begins with the weather in the north of the country",
        "heavy rain is expected over the hills and along the coast tonight",
        "the council met on tuesday to discuss the new railway line",
        "a spokesman said that work on the bridge would start in the spring",
        "prices in the shops rose a little faster than last month",
        "the football club has signed a young player from the south",
        "and the library will stay open late on thursdays from next week",
        "our next programme is a concert recorded live in the old town hall",
        "listeners can still send us their questions by letter or by telephone",
        "the museum has found a painting that was lost for two hundred years",
        "farmers say the dry summer has left the fields hard and brown",
        "a new school for music and dance opens its doors in september",
        "the airport expects more travellers than ever over the holidays",
        "scientists have counted the birds that nest on the island each year",
        "the mayor thanked the volunteers who cleaned the river banks",
        "a storm last night brought down trees and cut the power to many homes",
        "the theatre will show an old comedy about a family of bakers",
        "cyclists are asked to take care on the wet roads in the valley",
        "that is the end of the news, thank you for listening and good night",
    };
    std::vector<TPcm> parts;
    for (const char* s : sentences) parts.push_back(Speech(dir, s));
    return Concat(parts);
}

// A 10-s clip at tempo 1.04 through MP3, in 20 minutes of music: under half a second
// of it matches at its place by the waveform, so only its evidence there starts the
// tempo step. Found within 20 ms at both ends, its factor within 0.1 %.
TEST_F(RobustLongFile, TempoChangedClipInTwentyMinutes)
{
    const TPcm& large = Large();
    const std::size_t offset = 13 * 60 * kRate + 4321, frames = 10 * kRate;
    const TVariant tempo{"tempo", "mp3", {"-af", "atempo=1.04", "-c:a", "libmp3lame", "-b:a", "128k"}, 0};
    const TPcm clip = Through(Dir(), Slice(large, offset, frames), tempo, "long");
    const TRobustResult r = RobustSearch(large, clip);
    ASSERT_TRUE(r.Found) << Describe(r);
    const auto& o = r.Occurrences[0];
    EXPECT_NEAR(o.Tempo, 1.04, 0.00104) << Describe(r);
    EXPECT_TRUE(o.Pieces.empty()) << Describe(r);
    EXPECT_LE(Distance(double(o.StartFrame), double(offset)), kTolerance) << Describe(r);
    EXPECT_LE(Distance(double(o.EndFrame), double(offset + frames)), kTolerance) << Describe(r);
}

// A 10-s clip with its 4th second cut out, played 1 % fast and through MP3, in 35
// minutes of music: the whole clip's envelope lies on no one line, and in a long file
// chance matches its broken line better (at this place of this music). Found as its two
// pieces, each within 20 ms in both files, the speed within 0.1 %.
TEST_F(RobustLongFile, FastEditedClipInThirtyFiveMinutes)
{
    const TPcm large = fixtures::Music(35 * 60 * kRate, 1);
    const std::size_t offset = 2000 * kRate + 1234, n1 = 3 * kRate, n2 = 6 * kRate;
    const TPcm edited = Concat({Slice(large, offset, n1), Slice(large, offset + n1 + kRate, n2)});
    const double speed = 1.01;
    const TVariant fast{"fast", "mp3", {"-af", "asetrate=44541,aresample=44100", "-c:a", "libmp3lame", "-b:a", "128k"}, 0};
    const TRobustResult r = RobustSearch(large, Through(Dir(), edited, fast, "fast-edited"));
    ExpectPieces(r, {{0, double(n1) / speed, double(offset), double(offset + n1)},
                     {double(n1) / speed, double(n1 + n2) / speed, double(offset + n1 + kRate),
                      double(offset + n1 + kRate + n2)}},
                 speed);
}

// Edited clips of 30 s and more at another speed (an advertisement or a news item off
// a transfer that runs fast or slow, a few seconds cut out or put in), through MP3:
// their 10-s stretches, not their whole, lie on one line each. Found as their two
// pieces, each within 20 ms in both files, the speed within 0.1 %.
TEST_F(RobustLongFile, EditedLongClipsAtAnotherSpeed)
{
    const TPcm speech = LongSpeech(Dir());
    const struct {
        bool speech;
        std::size_t offset;      // where the clip's source starts in the larger file
        double first, changed;   // seconds: the first piece's length; the cut's (inserted: the insertion's)
        double second;           // seconds: the second piece's length
        bool insertion;
        int rate;                // the copy plays back at rate / 44100 of the speed
    } cases[] = {
        {false, 7 * 60 * kRate + 321, 12, 3, 15, false, 44982},   // 30 s, its 12th-15th second cut, 2 % fast
        {false, 16 * 60 * kRate + 77, 40, 3, 17, false, 43218},   // 60 s, 3 s cut, 2 % slow
        {false, 2 * 60 * kRate + 5000, 18, 2, 10, true, 43659},   // 30 s with 2 s put in, 1 % slow
        {true, 4 * kRate + 999, 12, 3, 15, false, 44982},         // speech: 30 s, 3 s cut, 2 % fast
        {true, 20 * kRate + 31, 20, 2, 10, true, 45423},          // speech: 2 s of music put in, 3 % fast
    };
    for (const auto& k : cases) [&] {
        const TPcm& large = k.speech ? speech : Large();
        const std::size_t a = Loud(large, k.offset), b = Loud(large, a + std::size_t(k.first * kRate));
        const std::size_t c = k.insertion ? b : Loud(large, b + std::size_t(k.changed * kRate));
        const std::size_t n1 = b - a, n2 = std::size_t(k.second * kRate);
        const std::size_t inserted = k.insertion ? std::size_t(k.changed * kRate) : 0;
        TPcm edited = Slice(large, a, n1);
        if (k.insertion) edited = Concat({edited, Slice(k.speech ? Large() : speech, 3 * kRate, inserted)});
        edited = Concat({edited, Slice(large, c, n2)});
        const double speed = double(k.rate) / double(kRate);
        SCOPED_TRACE(std::string(k.speech ? "speech" : "music") + " at " + std::to_string(a) + ", speed " +
                     std::to_string(speed) + (k.insertion ? " with an insertion" : " with a cut"));
        const TVariant changed{"speed", "mp3",
                               {"-af", "asetrate=" + std::to_string(k.rate) + ",aresample=44100", "-c:a", "libmp3lame",
                                "-b:a", "128k"},
                               0};
        const TRobustResult r = RobustSearch(large, Through(Dir(), edited, changed, "long-edited"));
        ExpectPieces(r, {{0, double(n1) / speed, double(a), double(b)},
                         {double(n1 + inserted) / speed, double(n1 + inserted + n2) / speed, double(c), double(c + n2)}},
                     speed);
    }();
}

}  // namespace
