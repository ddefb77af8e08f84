// The robust search streams through the larger file in blocks: the places it finds,
// and every figure of its candidates, must not depend on how the file is cut.
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "audio/bass/Pcm.h"

#include "compare/robust/Blocks.h"
#include "compare/robust/Changed.h"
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

// Music made as it is read, a function of time: a chord of its own every 0.25 s at a
// level of its own, so the energy envelope the speed search aligns is rich. Long
// enough (14 minutes) that the speed search's correlations take several blocks, never
// held whole.
class TGeneratedMusic final : public bass::DecodedAudio {
public:
    explicit TGeneratedMusic(std::uint64_t frames) : frames_(frames) {}
    void WaitComplete() const override {}
    std::string Failure() const override { return {}; }
    bass::FileVersion Version() const override { return {}; }
    std::uint64_t Frames() const override { return frames_; }
    std::optional<std::uint64_t> KnownFrames() const override { return frames_; }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        if (first >= frames_) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, frames_ - first));
        for (std::size_t i = 0; i < n; ++i) Frame(double(first + i), out + 2 * i);
        return n;
    }
    // The stereo frame at time t (in frames, not necessarily whole).
    static void Frame(double t, std::int16_t* out)
    {
        constexpr double kNote = 11025;
        thread_local std::uint64_t lastNote = ~std::uint64_t(0);
        thread_local double level = 0, cycles[3] = {};  // the note's, per frame
        const auto note = std::uint64_t(t / kNote);
        if (note != lastNote) {
            lastNote = note;
            level = 0.15 + 0.85 * Unit(note * 7 + 1);
            for (std::uint64_t k = 0; k < 3; ++k) cycles[k] = 110.0 * std::exp2(4.5 * Unit(note * 7 + 2 + k)) / kRate;
        }
        const double within = t - double(note) * kNote;
        double v = 0;
        for (const double c : cycles) v += Sine(c * within);
        v = 6000 * level * v + 300 * (Unit(std::uint64_t(t) * 13 + 5) - 0.5);
        out[0] = std::int16_t(std::clamp(v, -32768.0, 32767.0));
        out[1] = std::int16_t(std::clamp(0.8 * v, -32768.0, 32767.0));
    }

private:
    static double Sine(double cycles)  // sin(2 pi cycles), from a table
    {
        constexpr std::size_t kTable = 4096;
        static const std::vector<double> table = [] {
            std::vector<double> t(kTable + 1);
            for (std::size_t i = 0; i <= kTable; ++i) t[i] = std::sin(2 * M_PI * double(i) / kTable);
            return t;
        }();
        const double x = (cycles - std::floor(cycles)) * kTable;
        const auto i = std::size_t(x);
        return table[i] + (x - double(i)) * (table[i + 1] - table[i]);
    }
    static double Unit(std::uint64_t x)  // a hash of x in [0, 1)
    {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return double(x >> 11) / double(std::uint64_t(1) << 53);
    }
    const std::uint64_t frames_;
};

// A copy of frames from start on, played speed times as fast (pitch and tempo together).
TPcm PlayedAt(std::uint64_t start, std::size_t frames, double speed)
{
    TPcm pcm(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) TGeneratedMusic::Frame(double(start) + speed * double(i), &pcm[2 * i]);
    return pcm;
}

// Copies at another speed in a long recording: the speed search walks the larger
// file's envelope region by region, and makes the envelope's frames again where it does
// not keep them. Regions of every size, down to a few blocks' worth and below, give
// every candidate as the defaults (which search this file in two regions, its frames
// kept): a 10-second clip 2 % fast (one stretch of the envelope, four places), a
// 25-second clip 1.5 % slow (two stretches), and unrelated music (nothing found, so
// every place is the nearest of nothing).
TEST(RobustStreaming, TheSameSpeedPlacesHoweverTheEnvelopeIsWalked)
{
    const TGeneratedMusic song(14 * 60 * kRate);
    const TPcm fast = PlayedAt(4 * 60 * kRate + 123, 10 * kRate, 1.02);
    const TPcm slow = PlayedAt(11 * 60 * kRate + 45, 25 * kRate, 0.985);
    const TPcm unrelated = Slice(fixtures::Music(8 * kRate, 51), kRate, 5 * kRate);
    const robust::detail::TBlockSizes defaults = robust::detail::DefaultBlockSizes();
    const auto searchWith = [&](const robust::detail::TBlockSizes& sizes, const TPcm& small) {
        const TBlockSizesScope scope(sizes);
        const TStillDecoding smallAudio(small);
        return RobustSearch(song, smallAudio);
    };
    for (const TPcm* small : {&fast, &slow, &unrelated}) {
        SCOPED_TRACE(Frames(*small));
        const TRobustResult reference = searchWith(defaults, *small);
        ASSERT_FALSE(reference.Candidates.empty());
        for (const auto& [region, held] : {std::pair<std::size_t, std::size_t>{20000, 0}, {3001, defaults.HeldEnvelopeFrames}}) {
            robust::detail::TBlockSizes sizes = defaults;
            sizes.EnvelopeRegionLags = region;
            sizes.HeldEnvelopeFrames = held;
            const TRobustResult walked = searchWith(sizes, *small);
            ExpectSameCandidates(reference, walked, true);
            for (std::size_t i = 0; i < std::min(reference.Candidates.size(), walked.Candidates.size()); ++i)
                EXPECT_EQ(reference.Candidates[i].Speed, walked.Candidates[i].Speed);
        }
        if (small == &unrelated) {
            EXPECT_FALSE(reference.Found);
            continue;
        }
        ASSERT_TRUE(reference.Found);
        const double speed = small == &fast ? 1.02 : 0.985;
        const std::uint64_t start = small == &fast ? 4 * 60 * kRate + 123 : 11 * 60 * kRate + 45;
        EXPECT_NEAR(reference.Occurrences[0].Speed, speed, 1e-3);
        EXPECT_NEAR(double(reference.Occurrences[0].StartFrame), double(start), 0.02 * kRate);
    }
}

// The pitch step correlates the larger file's envelope with the smaller's (and with
// its halves) a stretch at a time: every score as the whole region's correlator gives
// it, to the last bit, at every size of stretch (one transform's segment and up, not a
// whole number of them, the whole region), for each block. The region holds silence
// (scores 0) and ends part-way into a segment; the values are asked for in order,
// each once, and each block's scores handed over in order, each once.
TEST(RobustStreaming, PitchScoresStreamedAsTheWholeCorrelatorGivesThem)
{
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    std::vector<float> region(300001);
    for (float& v : region) v = normal(random);
    std::fill(region.begin() + 100000, region.begin() + 104000, 0.0f);
    for (const std::size_t w : {std::size_t(600), std::size_t(1500)}) {
        SCOPED_TRACE(w);
        const float* block = region.data() + 200000;
        const std::vector<robust::changed::TStreamedBlock> blocks = {{block, w}, {block + w / 3, w / 2}, {block, 0}};
        std::vector<std::vector<float>> whole(blocks.size());
        const robust::changed::TCorrelator correlator(region.data(), region.size(), w);
        for (std::size_t b = 0; b < blocks.size(); ++b) correlator.Scores(blocks[b].values, blocks[b].size, whole[b]);
        for (const std::size_t chunk : {std::size_t(1), std::size_t(70000), std::size_t(200000), std::size_t(1) << 30}) {
            SCOPED_TRACE(chunk);
            std::vector<std::vector<float>> streamed(blocks.size());
            std::size_t filled = 0;
            robust::changed::StreamedScores(
                region.size(), blocks, chunk,
                [&](std::size_t first, std::size_t count, float* out) {
                    EXPECT_EQ(first, filled);
                    std::copy(region.begin() + std::ptrdiff_t(first), region.begin() + std::ptrdiff_t(first + count), out);
                    filled = first + count;
                },
                [&](std::size_t b, std::size_t first, std::size_t count, const float* scores) {
                    EXPECT_EQ(first, streamed[b].size());
                    streamed[b].insert(streamed[b].end(), scores, scores + count);
                });
            EXPECT_EQ(filled, region.size());
            for (std::size_t b = 0; b < 2; ++b) {
                ASSERT_EQ(streamed[b].size(), region.size() - blocks[b].size + 1);
                ASSERT_EQ(streamed[b].size(), whole[b].size());
                EXPECT_EQ(std::memcmp(streamed[b].data(), whole[b].data(), whole[b].size() * sizeof(float)), 0) << b;
            }
            EXPECT_TRUE(streamed[2].empty());
        }
    }
}

// Restores the pitch step's default sizes when it goes.
struct TPitchSizesScope {
    explicit TPitchSizesScope(const robust::detail::TPitchSizes& sizes) { robust::detail::SetPitchSizes(sizes); }
    ~TPitchSizesScope() { robust::detail::SetPitchSizes({}); }
};

// The pitch step's walk over the larger file's envelope: a stretch of one segment at a
// time (two in 14 minutes), its frame energies read again (three passes), or one
// stretch with them kept (the defaults): every candidate and figure the same, for a
// copy a semitone lower (found by the pitch step) and for unrelated music (the step
// runs and finds nothing).
TEST(RobustStreaming, ThePitchStepsPlacesHoweverTheEnvelopeIsWalked)
{
    InitAudioLayer();
    const fixtures::TempDir dir;
    const TGeneratedMusic song(14 * 60 * kRate);
    const std::uint64_t start = 9 * 60 * kRate + 777;
    const TPcm lower = ThroughSox(dir, PlayedAt(start, 10 * kRate, 1), {"pitch", "-100"}, "lower");
    const TPcm unrelated = Slice(fixtures::Music(8 * kRate, 51), kRate, 5 * kRate);
    const auto searchWith = [&](const robust::detail::TPitchSizes& sizes, const TPcm& small) {
        const TPitchSizesScope scope(sizes);
        const TStillDecoding smallAudio(small);
        return RobustSearch(song, smallAudio);
    };
    for (const TPcm* small : {&lower, &unrelated}) {
        SCOPED_TRACE(small == &lower ? "lower" : "unrelated");
        const TRobustResult reference = searchWith({}, *small);
        EXPECT_GT(reference.ChangedSimilarity, 0);  // the pitch step ran
        for (const robust::detail::TPitchSizes sizes : {robust::detail::TPitchSizes{1, 0}, robust::detail::TPitchSizes{70000, 1 << 20}}) {
            const TRobustResult walked = searchWith(sizes, *small);
            ExpectSameCandidates(reference, walked, true);
            EXPECT_EQ(reference.ChangedSimilarity, walked.ChangedSimilarity);
            for (std::size_t i = 0; i < std::min(reference.Candidates.size(), walked.Candidates.size()); ++i)
                EXPECT_EQ(reference.Candidates[i].PitchCents, walked.Candidates[i].PitchCents);
        }
        if (small == &unrelated) {
            EXPECT_FALSE(reference.Found);
            continue;
        }
        ASSERT_TRUE(reference.Found) << Describe(reference);
        EXPECT_NEAR(reference.Occurrences[0].PitchCents, -100, 1.7);
        EXPECT_NEAR(double(reference.Occurrences[0].StartFrame), double(start), 0.02 * kRate);
    }
}

}  // namespace
