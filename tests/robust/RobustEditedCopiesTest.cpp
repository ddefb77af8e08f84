// The robust search on copies that the whole-file search cannot place as one
// unbroken piece at one rate: edited copies (a cut, other audio inserted, pieces
// reordered), reported as their pieces, and copies with their tempo changed and
// their pitch kept (sox's tempo). Music and speech, several offsets, the places
// against the truth within 20 ms, the factors within 0.1 %.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "compare/robust/Changed.h"
#include "compare/robust/RobustSearch.h"
#include "tests/robust/EditMaterial.h"
#include "tests/robust/RobustFixtures.h"

namespace {

using namespace robustfx;
using robust::RobustSearch;
using robust::TRobustResult;


using RobustEditedCopies = TEditMaterialTest<71>;

// Each edited copy is found as its pieces, each where it lies in both files.
TEST_F(RobustEditedCopies, EditsReportedAsPieces)
{
    struct TPiece {
        std::size_t smallStart, largeStart, frames;
    };
    for (bool speech : {false, true}) {
        const TPcm& large = Material(speech);
        const TPcm& other = Material(!speech);
        for (std::size_t at : {std::size_t(2 * kRate + 3), Frames(large) - 11 * kRate + 1}) {
            const std::size_t a = Loud(large, at);
            const std::size_t b = Loud(large, a + 4 * kRate);  // the end of the first piece
            const std::size_t c = Loud(large, b + kRate);      // a second or so further on
            const std::size_t n1 = b - a, n2 = 3 * kRate;
            const struct {
                const char* name;
                TPcm clip;
                std::vector<TPiece> pieces;
            } cases[] = {
                {"a second cut out", Concat({Slice(large, a, n1), Slice(large, c, n2)}), {{0, a, n1}, {n1, c, n2}}},
                {"other audio inserted",
                 Concat({Slice(large, a, n1), Slice(other, 5 * kRate, 2 * kRate), Slice(large, b, n2)}),
                 {{0, a, n1}, {n1 + 2 * kRate, b, n2}}},
                {"reordered", Concat({Slice(large, c, n2), Slice(large, a, n1)}), {{0, c, n2}, {n2, a, n1}}},
            };
            for (const auto& k : cases) {
                for (bool mp3 : {false, true}) {
                    SCOPED_TRACE(std::string(speech ? "speech" : "music") + ", " + k.name + " at " + std::to_string(a) +
                                 (mp3 ? ", mp3" : ""));
                    const TVariant codec = mp3 ? Variants()[2] : Variants()[0];
                    const TPcm clip = mp3 ? Through(Dir(), k.clip, codec, "edit") : k.clip;
                    const TRobustResult r = RobustSearch(large, clip);
                    ASSERT_TRUE(r.Found) << Describe(r);
                    const auto& o = r.Occurrences[0];
                    ASSERT_EQ(o.Pieces.size(), k.pieces.size()) << Describe(r);
                    for (std::size_t i = 0; i < k.pieces.size(); ++i) {
                        const auto& p = o.Pieces[i];
                        const TPiece& t = k.pieces[i];
                        EXPECT_LE(Distance(p.SmallStartFrame, t.smallStart), kTolerance) << i << Describe(r);
                        EXPECT_LE(Distance(p.SmallEndFrame, t.smallStart + t.frames), kTolerance) << i << Describe(r);
                        EXPECT_LE(Distance(p.LargeStartFrame, t.largeStart), kTolerance) << i << Describe(r);
                        EXPECT_LE(Distance(p.LargeEndFrame, t.largeStart + t.frames), kTolerance) << i << Describe(r);
                    }
                }
            }
        }
    }
}

// A copy with its tempo changed and its pitch kept: found within 20 ms at both ends,
// its factor within 0.1 %.
TEST_F(RobustEditedCopies, TempoChanged)
{
    const struct {
        bool speech;
        double tempo;  // sox's factor: 1.04 plays 4 % faster
        double seconds;
    } cases[] = {
        {false, 0.97, 6}, {false, 1.04, 8}, {true, 1.03, 6}, {true, 0.96, 7}, {false, 1.05, 5}, {true, 0.95, 8},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        const TPcm& large = Material(c.speech);
        const std::size_t frames = std::size_t(c.seconds * kRate);
        const std::size_t offset = (k + 1) * (Frames(large) - frames) / (std::size(cases) + 1) + k;
        SCOPED_TRACE(std::string(c.speech ? "speech" : "music") + " at tempo " + std::to_string(c.tempo) + ", frame " +
                     std::to_string(offset));
        const TPcm clip = ThroughSox(Dir(), Slice(large, offset, frames), {"tempo", std::to_string(c.tempo)}, "tempo");
        const TRobustResult r = RobustSearch(large, clip);
        ASSERT_TRUE(r.Found) << Describe(r);
        const auto& o = r.Occurrences[0];
        EXPECT_NEAR(o.Tempo, c.tempo, 0.001 * c.tempo) << Describe(r);
        EXPECT_EQ(o.Speed, 1);
        EXPECT_LE(Distance(o.StartFrame, offset), kTolerance) << Describe(r);
        EXPECT_LE(Distance(o.EndFrame, offset + frames), kTolerance) << Describe(r);
    }
}

}  // namespace

namespace {

// A copy with its pitch shifted and its tempo kept (sox's pitch): found within 20 ms,
// its shift within 0.1 % of the factor (1.7 cents).
TEST_F(RobustEditedCopies, PitchShifted)
{
    const struct {
        bool speech;
        double cents;
        double seconds;
    } cases[] = {
        {false, 100, 6}, {false, -100, 8}, {true, 100, 7}, {true, -60, 6}, {false, 40, 6}, {true, -100, 8},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        const TPcm& large = Material(c.speech);
        const std::size_t frames = std::size_t(c.seconds * kRate);
        const std::size_t offset = (k + 1) * (Frames(large) - frames) / (std::size(cases) + 1) + 2 * k;
        SCOPED_TRACE(std::string(c.speech ? "speech" : "music") + " shifted " + std::to_string(c.cents) +
                     " cents, frame " + std::to_string(offset));
        const TPcm clip = ThroughSox(Dir(), Slice(large, offset, frames), {"pitch", std::to_string(c.cents)}, "pitch");
        const TRobustResult r = RobustSearch(large, clip);
        ASSERT_TRUE(r.Found) << Describe(r);
        const auto& o = r.Occurrences[0];
        EXPECT_NEAR(o.PitchCents, c.cents, 1.7) << Describe(r);
        EXPECT_EQ(o.Tempo, 1);
        EXPECT_EQ(o.Speed, 1);
        EXPECT_LE(Distance(o.StartFrame, offset), kTolerance) << Describe(r);
        EXPECT_LE(Distance(o.EndFrame, offset + frames), kTolerance) << Describe(r);
    }
}

// A telephone copy: the band of 300 to 3400 Hz at 8 kHz, through the GSM codec of
// mobile telephony: found within 5 ms, speech and music.
TEST_F(RobustEditedCopies, TelephoneGsm)
{
    const TVariant gsm{"gsm", "wav", {"-af", "highpass=f=300,lowpass=f=3400", "-ar", "8000", "-ac", "1", "-c:a", "libgsm_ms"}, 220};
    for (bool speech : {false, true}) {
        const TPcm& large = Material(speech);
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t frames = std::size_t((3 + 2 * k) * kRate);
            const std::size_t offset = (k + 1) * (Frames(large) - frames) / 4 + k;
            SCOPED_TRACE(std::string(speech ? "speech" : "music") + " at " + std::to_string(offset));
            const TRobustResult r = RobustSearch(large, Through(Dir(), Slice(large, offset, frames), gsm, "gsm"));
            ASSERT_TRUE(r.Found) << Describe(r);
            EXPECT_LE(Distance(r.Occurrences[0].StartFrame, offset), gsm.ToleranceFrames) << Describe(r);
            EXPECT_TRUE(r.Occurrences[0].Pieces.empty()) << Describe(r);
        }
    }
}

// A voice over the music as loud as the music itself (0 dB), and the music under a
// voice: found by its evidence within 5 ms.
TEST_F(RobustEditedCopies, VoiceOverAtZeroDecibels)
{
    const auto power = [](const TPcm& pcm) {
        double e = 0;
        for (std::int16_t v : pcm) e += double(v) * v;
        return e / double(pcm.size());
    };
    for (bool speech : {false, true}) {
        const TPcm& large = Material(speech);
        const TPcm& over = Material(!speech);
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t frames = std::size_t((6 + 2 * k) * kRate);
            const std::size_t offset = (k + 1) * (Frames(large) - frames) / 3 + k;
            SCOPED_TRACE(std::string(speech ? "speech under music" : "music under speech") + " at " + std::to_string(offset));
            TPcm clip = Slice(large, offset, frames);
            const TPcm voice = Slice(over, kRate, frames);
            MixInto(clip, 0, voice, std::sqrt(power(clip) / power(voice)));
            const TRobustResult r = RobustSearch(large, clip);
            ASSERT_TRUE(r.Found) << Describe(r);
            EXPECT_LE(Distance(r.Occurrences[0].StartFrame, offset), 220) << Describe(r);
        }
    }
}

// Two whole files of one recording, one with its tempo changed or its pitch shifted
// (either given first): the same recording, with that figure.
TEST_F(RobustEditedCopies, SameRecordingAtAnotherTempoOrPitch)
{
    for (bool speech : {false, true}) {
        const TPcm song = Slice(Material(speech), 0, 8 * kRate);
        for (bool pitch : {false, true}) {
            SCOPED_TRACE(std::string(speech ? "speech" : "music") + (pitch ? ", pitch -100 cents" : ", tempo 1.03"));
            const TPcm copy = ThroughSox(Dir(), song, {pitch ? "pitch" : "tempo", pitch ? "-100" : "1.03"}, "same");
            for (bool copyFirst : {false, true}) {
                const TRobustResult r = copyFirst ? RobustSearch(copy, song) : RobustSearch(song, copy);
                ASSERT_TRUE(r.Found) << Describe(r);
                EXPECT_TRUE(r.SameRecording) << Describe(r);
                // The figure is the larger file's against the smaller's.
                const bool copyLarger = copyFirst == r.LargerIsFirst;
                if (pitch)
                    EXPECT_NEAR(r.Occurrences[0].PitchCents, copyLarger ? 100 : -100, 1.7) << Describe(r);
                else
                    EXPECT_NEAR(r.Occurrences[0].Tempo, 1.03, 0.001) << Describe(r);
                EXPECT_EQ(robust::RobustReportLines(r, ",")[2], "Записи совпадают: одна и та же запись в разных файлах.");
            }
        }
    }
}

}  // namespace

namespace {

// A copy recorded in a room (sox's reverb: 50 % reverberance, and a stronger, wetter
// room): the direct sound is the original's, so the copy is found where it lies,
// within 5 ms, as an unchanged copy (no factor, no pieces); a clip in the longer file
// and the whole recording.
TEST_F(RobustEditedCopies, RoomReverb)
{
    const struct {
        const char* name;
        std::vector<std::string> effect;
    } rooms[] = {
        {"reverb 50 %", {"reverb", "50"}},
        {"reverb 100 %, wet +3 dB", {"reverb", "100", "20", "100", "100", "0", "3"}},
    };
    for (const auto& room : rooms)
        for (bool speech : {false, true}) {
            const TPcm& large = Material(speech);
            const struct {
                std::size_t offset, frames;
            } places[] = {{3 * kRate + 17, 6 * kRate}, {Frames(large) - 9 * kRate + 5, 8 * kRate}, {0, Frames(large)}};
            for (const auto& at : places) {
                const bool whole = at.frames == Frames(large);
                SCOPED_TRACE(std::string(speech ? "speech" : "music") + ", " + room.name + ", " +
                             (whole ? "the whole recording" : "at frame " + std::to_string(at.offset)));
                const TPcm clip = ThroughSox(Dir(), Slice(large, at.offset, at.frames), room.effect, "reverb");
                const TRobustResult r = RobustSearch(large, clip);
                ASSERT_TRUE(r.Found) << Describe(r);
                const auto& o = r.Occurrences[0];
                EXPECT_LE(Distance(o.StartFrame, at.offset), 220) << Describe(r);
                EXPECT_EQ(o.Speed, 1);
                EXPECT_EQ(o.Tempo, 1);
                EXPECT_EQ(o.PitchCents, 0);
                EXPECT_TRUE(o.Pieces.empty()) << Describe(r);
                EXPECT_EQ(r.SameRecording, whole) << Describe(r);
            }
        }
    // Unrelated recordings of one length, one of them in the room: nothing found.
    const std::size_t frames = std::min(Frames(Material(false)), Frames(Material(true)));
    for (bool speech : {false, true}) {
        SCOPED_TRACE(speech ? "speech in the room against music" : "music in the room against speech");
        const TPcm room = ThroughSox(Dir(), Slice(Material(speech), 0, frames), rooms[1].effect, "reverb");
        const TRobustResult r = RobustSearch(Slice(Material(!speech), 0, frames), room);
        EXPECT_FALSE(r.Found) << Describe(r);
    }
}

}  // namespace

namespace {

// The block search of the edit step runs at a quarter of the rate and refines its best
// places at the full one: a block cut from the region (under noise at 10 dB) is placed
// at its own frame, also off the coarse grid and at the region's last position, with
// the full-rate similarity; the coarse scores (the correlation of the band below
// 5.5 kHz) peak there too.
TEST_F(RobustEditedCopies, CorrelatorPlacesBlocksToTheFrame)
{
    const auto mono = [](const TPcm& pcm) {
        std::vector<float> x(Frames(pcm));
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5f * float(pcm[2 * i]) + 0.5f * float(pcm[2 * i + 1]);
        return x;
    };
    constexpr std::size_t kBlock = 16384;
    for (bool speech : {false, true}) {
        const std::vector<float> region = mono(Material(speech));
        const robust::changed::TCorrelator correlator(region.data(), region.size(), kBlock);
        const std::size_t last = region.size() - kBlock;
        for (std::size_t at : {std::size_t(0), std::size_t(3 * kRate + 1), std::size_t(7 * kRate + 2), std::size_t(11 * kRate + 3), last}) {
            SCOPED_TRACE(std::string(speech ? "speech" : "music") + ", block at " + std::to_string(at));
            const std::vector<float> block = mono(WithNoise(Slice(Material(speech), at, kBlock), 10, 5));
            const auto [place, score] = correlator.BestPlace(block.data(), kBlock);
            EXPECT_EQ(place, at);
            const double truth = std::fabs(robust::changed::Correlation(block.data(), region.data() + at, kBlock));
            EXPECT_NEAR(score, truth, 1e-6);
            std::vector<float> full, coarse;
            correlator.Scores(block.data(), kBlock, full);
            correlator.Scores(block.data(), kBlock, coarse, 4);
            ASSERT_EQ(coarse.size(), (full.size() - 1) / 4 + 1);
            EXPECT_NEAR(full[at], truth, 1e-4);
            // The band below 5.5 kHz alone peaks at the place too.
            std::size_t best = 0;
            for (std::size_t q = 1; q < coarse.size(); ++q)
                if (std::fabs(coarse[q]) > std::fabs(coarse[best])) best = q;
            EXPECT_LE(Distance(best * 4, at), 4u);
        }
    }
}

}  // namespace

namespace {

// A copy with a cut that is also at another tempo is spliced from segments of the
// original's own waveform: a few of them match as short pieces while most of the copy
// matches nowhere. Such a copy is never reported as those pieces at the same tempo:
// only as pieces at its own tempo.
TEST_F(RobustEditedCopies, TempoWithACutIsNoEditOfShortPieces)
{
    for (bool speech : {false, true}) {
        const TPcm& large = Material(speech);
        const std::size_t a = Loud(large, 3 * kRate + 7), b = Loud(large, a + 4 * kRate), c = Loud(large, b + kRate);
        const TPcm clip = Concat({Slice(large, a, b - a), Slice(large, c, 3 * kRate)});
        for (const char* tempo : {"1.04", "0.97"}) {
            SCOPED_TRACE(std::string(speech ? "speech" : "music") + " with a cut, at tempo " + tempo);
            const TRobustResult r = RobustSearch(large, ThroughSox(Dir(), clip, {"tempo", tempo}, "tempo-cut"));
            for (const auto& o : r.Occurrences) {
                if (!o.Pieces.empty()) {
                    EXPECT_NEAR(o.Tempo, std::stod(tempo), 0.001 * std::stod(tempo)) << Describe(r);
                }
            }
        }
    }
}

}  // namespace
