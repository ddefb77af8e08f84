// The robust search on generated recordings whose truth is known to the sample. Every
// altered copy is written to a file, encoded with ffmpeg and decoded back through the
// audio layer, as the program would search it.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "compare/robust/RobustSearch.h"
#include "tests/robust/RobustFixtures.h"

namespace {

using namespace robustfx;
using robust::RobustSearch;
using robust::TRobustResult;

constexpr std::size_t kRate = 44100;

std::string Describe(const TRobustResult& r)
{
    std::string text = "found " + std::to_string(r.Found) + ", candidates:";
    for (const auto& c : r.Candidates)
        text += " " + std::to_string(c.StartFrame) + " (" + std::to_string(c.Similarity) + ")";
    return text;
}

// The one occurrence must start at truth, within tolerance frames.
void ExpectOneAt(const TRobustResult& r, std::size_t truth, std::size_t tolerance, std::size_t smallFrames)
{
    ASSERT_TRUE(r.Found) << Describe(r);
    ASSERT_EQ(r.Occurrences.size(), 1u) << Describe(r);
    const auto& o = r.Occurrences[0];
    EXPECT_LE(std::llabs(static_cast<long long>(o.StartFrame) - static_cast<long long>(truth)),
              static_cast<long long>(tolerance))
        << "start " << o.StartFrame << ", truth " << truth;
    EXPECT_EQ(o.EndFrame, o.StartFrame + smallFrames);
    EXPECT_DOUBLE_EQ(o.StartSeconds, double(o.StartFrame) / kRate);
    EXPECT_DOUBLE_EQ(o.EndSeconds, double(o.EndFrame) / kRate);
    EXPECT_GE(o.Similarity, robust::FoundSimilarity(smallFrames));
    EXPECT_LE(o.Similarity, 1.0);
}

class RobustSearchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        InitAudioLayer();
        dir_ = new fixtures::TempDir;
        song_ = new TPcm(fixtures::Music(30 * kRate, 11));
    }
    static void TearDownTestSuite()
    {
        delete song_;
        delete dir_;
    }
    static const fixtures::TempDir& Dir() { return *dir_; }
    static const TPcm& Song() { return *song_; }
    static const TVariant& Variant(const std::string& name)
    {
        for (const TVariant& v : Variants())
            if (v.Name == name) return v;
        throw std::invalid_argument(name);
    }

private:
    static fixtures::TempDir* dir_;
    static TPcm* song_;
};
fixtures::TempDir* RobustSearchTest::dir_ = nullptr;
TPcm* RobustSearchTest::song_ = nullptr;

// A 5-second clip of a 30-second song, on the coarse grid (a multiple of 4 frames and
// of 1,024) and off it by 1, 2 and 3 frames, through every alteration.
TEST_F(RobustSearchTest, ClipInsideASongThroughEveryAlteration)
{
    const std::size_t offsets[] = {7 * kRate, 12 * kRate + 1, 16 * kRate + 1026, 21 * kRate + 3};
    for (const TVariant& v : Variants()) {
        for (std::size_t i = 0; i < 2; ++i) {
            // Two offsets per alteration, so all four grid phases meet every kind of codec.
            const std::size_t offset = offsets[(i + &v - &Variants()[0]) % 4];
            SCOPED_TRACE(v.Name + " at frame " + std::to_string(offset));
            const TPcm clip = Through(Dir(), Slice(Song(), offset, 5 * kRate), v, "clip");
            const TRobustResult r = RobustSearch(Song(), clip);
            EXPECT_TRUE(r.LargerIsFirst);
            EXPECT_FALSE(r.SameRecording);
            ExpectOneAt(r, offset, v.ToleranceFrames, Frames(clip));
        }
    }
}

// Speech, where peers fail: a 1.4-second phrase inside a 4-second recording.
TEST_F(RobustSearchTest, ShortSpokenPhraseInsideAShortRecording)
{
    const TPcm before = Speech(Dir(), "there is speech before it");
    TPcm phrase = Speech(Dir(), "the quick brown fox jumps");
    phrase.resize(2 * std::size_t(1.4 * kRate));
    TPcm recording = Concat({before, phrase, Speech(Dir(), "and some words after it")});
    ASSERT_GE(Frames(recording), 4 * kRate);
    recording.resize(2 * 4 * kRate);
    const std::size_t at = Frames(before);
    for (const char* name : {"wav", "mp3-cbr128", "mp3-vbr", "vorbis", "mono", "22k", "48k", "noise20db"}) {
        SCOPED_TRACE(name);
        const TPcm clip = Through(Dir(), Slice(recording, at, Frames(phrase)), Variant(name), "phrase");
        ExpectOneAt(RobustSearch(recording, clip), at, Variant(name).ToleranceFrames, Frames(clip));
    }
}

// A phrase said twice over different music: the clip (the phrase with what surrounds
// it) must be placed where it was cut, and any other place must rank below.
TEST_F(RobustSearchTest, RepeatedPhraseTheTruePlaceWins)
{
    TPcm song = Scaled(fixtures::Music(20 * kRate, 21), -12);
    const TPcm phrase = Speech(Dir(), "seven green apples");
    MixInto(song, 3 * kRate, phrase);
    MixInto(song, 12 * kRate, phrase);
    const std::size_t cut = 3 * kRate - kRate / 4;
    for (const char* name : {"wav", "mp3-cbr128"}) {
        SCOPED_TRACE(name);
        const TPcm clip = Through(Dir(), Slice(song, cut, Frames(phrase) + kRate / 2), Variant(name), "repeat");
        const TRobustResult r = RobustSearch(song, clip);
        ASSERT_TRUE(r.Found) << Describe(r);
        EXPECT_LE(std::llabs(static_cast<long long>(r.Occurrences[0].StartFrame) - static_cast<long long>(cut)),
                  static_cast<long long>(Variant(name).ToleranceFrames));
        // The repeat shares the phrase but not the music: lower, wherever it ranks.
        for (std::size_t i = 1; i < r.Candidates.size(); ++i)
            EXPECT_LT(r.Candidates[i].Similarity, r.Occurrences[0].Similarity - 0.03) << Describe(r);
    }
}

TEST_F(RobustSearchTest, ClipAtTheVeryStartAndTheVeryEnd)
{
    const std::size_t length = 4 * kRate + 3;
    const std::size_t last = Frames(Song()) - length;
    for (const char* name : {"wav", "mp3-cbr128", "vorbis"}) {
        for (std::size_t offset : {std::size_t(0), last}) {
            SCOPED_TRACE(std::string(name) + " at " + std::to_string(offset));
            const TPcm clip = Through(Dir(), Slice(Song(), offset, length), Variant(name), "edge");
            // A lossy copy may be a little longer than its source; a start past the
            // last possible one is no occurrence.
            const std::size_t truth = std::min(offset, Frames(Song()) - Frames(clip));
            ExpectOneAt(RobustSearch(Song(), clip), truth, Variant(name).ToleranceFrames, Frames(clip));
        }
    }
}

TEST_F(RobustSearchTest, WholeRecordingAgainstItsReencodes)
{
    const TPcm song = Slice(Song(), 0, 12 * kRate);
    for (const char* name : {"flac", "mp3-cbr128", "mp3-vbr", "vorbis", "minus6db", "mono", "48k", "22k"}) {
        SCOPED_TRACE(name);
        const TPcm copy = Through(Dir(), song, Variant(name), "whole");
        // Either file may come out the larger; both orders must agree.
        for (bool copyFirst : {false, true}) {
            const TRobustResult r = copyFirst ? RobustSearch(copy, song) : RobustSearch(song, copy);
            ASSERT_TRUE(r.Found) << Describe(r);
            EXPECT_TRUE(r.SameRecording);
            EXPECT_LE(r.Occurrences[0].StartFrame, Variant(name).ToleranceFrames);
            EXPECT_GE(r.Occurrences[0].Similarity, robust::kFoundSimilarity);
        }
    }
}

// Trimmed copies of one recording: found all the same; one and the same recording
// only while each end is within 50 ms.
TEST_F(RobustSearchTest, SameRecordingWithinFiftyMillisecondsAtEachEnd)
{
    const TPcm song = Slice(Song(), 0, 8 * kRate);
    const struct {
        std::size_t head, tail;  // frames cut from the copy
        bool same;
    } cases[] = {{0, 0, true},       {2205, 0, true},   {0, 2205, true}, {2205, 2205, true},
                 {2206, 0, false},   {0, 2206, false},  {4410, 4410, false}, {1, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.head) + " + " + std::to_string(c.tail));
        const TPcm copy = Slice(song, c.head, Frames(song) - c.head - c.tail);
        const TRobustResult r = RobustSearch(copy, song);
        EXPECT_EQ(r.LargerIsFirst, c.head + c.tail == 0);  // equal lengths: the first
        ExpectOneAt(r, c.head, 0, Frames(copy));
        EXPECT_EQ(r.SameRecording, c.same);
    }
}

TEST_F(RobustSearchTest, ClipPresentTwice)
{
    const TPcm clip = Slice(fixtures::Music(20 * kRate, 31), 5 * kRate, 3 * kRate);
    TPcm song = fixtures::Music(25 * kRate, 32);
    const std::size_t first = 4 * kRate + 5, second = 16 * kRate + 2;
    // The second copy is quieter and noisier: its similarity is lower, so it comes second
    // although the order in the file is the same.
    std::fill(song.begin() + 2 * first, song.begin() + 2 * (first + Frames(clip)), 0);
    std::fill(song.begin() + 2 * second, song.begin() + 2 * (second + Frames(clip)), 0);
    MixInto(song, second, WithNoise(clip, 25, 3));
    MixInto(song, first, clip);
    for (const char* name : {"wav", "mp3-cbr128"}) {
        SCOPED_TRACE(name);
        const TPcm searched = Through(Dir(), clip, Variant(name), "twice");
        const TRobustResult r = RobustSearch(song, searched);
        ASSERT_EQ(r.Occurrences.size(), 2u) << Describe(r);
        EXPECT_NEAR(double(r.Occurrences[0].StartFrame), double(first), double(Variant(name).ToleranceFrames));
        EXPECT_NEAR(double(r.Occurrences[1].StartFrame), double(second), double(Variant(name).ToleranceFrames));
        EXPECT_GT(r.Occurrences[0].Similarity, r.Occurrences[1].Similarity);
        EXPECT_FALSE(r.SameRecording);
    }
}

// Twelve copies, each with more noise than the one before: the ten best, best first.
TEST_F(RobustSearchTest, AtMostTenOccurrencesBestFirst)
{
    const TPcm clip = fixtures::Music(kRate, 41);
    std::vector<TPcm> parts;
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    for (int k = 0; k < 12; ++k) {
        const TPcm gap = fixtures::Music(kRate / 2 + 17 * std::size_t(k), 50 + k);
        at += Frames(gap);
        starts.push_back(at);
        at += Frames(clip);
        // SNR from 40 dB down to 18 dB; copies placed in shuffled order.
        parts.push_back(gap);
        parts.push_back(WithNoise(clip, 40 - 2 * ((k * 5) % 12), 60 + k));
    }
    const TPcm song = Concat(parts);
    const TRobustResult r = RobustSearch(song, clip);
    ASSERT_EQ(r.Occurrences.size(), 10u) << Describe(r);
    for (std::size_t i = 0; i < 10; ++i) {
        // Copy k has SNR 40 - 2 * ((5k) mod 12): the i-th best is the k with (5k) mod 12 == i.
        std::size_t k = 0;
        while ((k * 5) % 12 != i) ++k;
        EXPECT_EQ(r.Occurrences[i].StartFrame, starts[k]) << "rank " << i;
        if (i > 0) {
            EXPECT_LT(r.Occurrences[i].Similarity, r.Occurrences[i - 1].Similarity);
        }
    }
}

TEST_F(RobustSearchTest, DigitalSilenceInsideDigitalSilence)
{
    const TPcm music = Slice(Song(), 0, 3 * kRate);
    const TPcm oneSecond = fixtures::Silence(kRate);
    const struct {
        const char* name;
        TPcm large;
        std::vector<std::size_t> starts;  // of the silent stretches that hold it
    } cases[] = {
        {"a stretch of 3 s", Concat({Slice(music, 0, kRate + 7), fixtures::Silence(3 * kRate), music}), {kRate + 7}},
        {"a stretch of exactly 1 s", Concat({music, oneSecond, music}), {3 * kRate}},
        {"two stretches", Concat({music, fixtures::Silence(2 * kRate), music, oneSecond}), {3 * kRate, 8 * kRate}},
        {"one frame too short", Concat({music, fixtures::Silence(kRate - 1), music}), {}},
        {"only near silence", Concat({music, fixtures::Noise(2 * kRate, 1.5, 9), music}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRobustResult r = RobustSearch(c.large, oneSecond);
        ASSERT_EQ(r.Occurrences.size(), c.starts.size()) << Describe(r);
        EXPECT_EQ(r.Found, !c.starts.empty());
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            EXPECT_EQ(r.Occurrences[i].StartFrame, c.starts[i]);
            EXPECT_EQ(r.Occurrences[i].Similarity, 1.0);
        }
        EXPECT_FALSE(r.SameRecording);
    }
    // Silence against silence of the same length: one and the same recording.
    const TRobustResult same = RobustSearch(oneSecond, oneSecond);
    EXPECT_TRUE(same.SameRecording);
}

// Nothing is found where the smaller file's audio is not.
TEST_F(RobustSearchTest, NoFindWithoutTheAudio)
{
    const TPcm other = fixtures::Music(30 * kRate, 12);
    const TPcm talk = Concat({Speech(Dir(), "people are talking about many different things"),
                              Speech(Dir(), "and then they talk some more about other things")});
    const TPcm tail = Slice(Song(), Frames(Song()) - 3 * kRate, 3 * kRate);
    const struct {
        const char* name;
        TPcm large, small;
    } cases[] = {
        {"another song's 5 s", Song(), Slice(other, 4 * kRate, 5 * kRate)},
        {"another song's 1.4 s", Song(), Slice(other, 9 * kRate, std::size_t(1.4 * kRate))},
        {"another song's 0.3 s", Song(), Slice(other, 2 * kRate, std::size_t(0.3 * kRate))},
        {"speech in a song", Song(), Speech(Dir(), "an unrelated sentence")},
        {"other words of the same voice", talk, Speech(Dir(), "quite different words")},
        {"noise", Song(), fixtures::Noise(2 * kRate, 8000, 5)},
        {"digital silence against music", Song(), fixtures::Silence(2 * kRate)},
        {"music against digital silence", fixtures::Silence(20 * kRate), tail},
        {"running past the end into other music", Song(), Concat({tail, Slice(other, 0, 2 * kRate)})},
        {"running past the end into silence", Song(), Concat({tail, fixtures::Silence(2 * kRate)})},
        {"an empty file", Song(), TPcm{}},
        {"two empty files", TPcm{}, TPcm{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRobustResult r = RobustSearch(c.large, c.small);
        EXPECT_FALSE(r.Found) << Describe(r);
        EXPECT_TRUE(r.Occurrences.empty());
        EXPECT_FALSE(r.SameRecording);
    }
    // And through a lossy codec.
    const TPcm encoded = Through(Dir(), Slice(other, 4 * kRate, 5 * kRate), Variant("mp3-cbr128"), "unrelated");
    EXPECT_FALSE(RobustSearch(Song(), encoded).Found);
}

TEST_F(RobustSearchTest, ShortSmallerFiles)
{
    // Exact copies: from 0.1 s on they are searched (below 0.5 s with the stricter
    // threshold); shorter ones cannot be told from chance and are not.
    const struct {
        std::size_t frames;
        bool found;
    } cases[] = {{robust::kMinSearchFrames - 1, false},
                 {robust::kMinSearchFrames, true},
                 {robust::kShortSearchFrames - 1, true},
                 {robust::kShortSearchFrames, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const std::size_t at = 9 * kRate + 3;
        const TRobustResult r = RobustSearch(Song(), Slice(Song(), at, c.frames));
        ASSERT_EQ(r.Found, c.found) << Describe(r);
        if (c.found) ExpectOneAt(r, at, 0, c.frames);
    }
    EXPECT_EQ(robust::FoundSimilarity(robust::kShortSearchFrames - 1), robust::kFoundSimilarityShort);
    EXPECT_EQ(robust::FoundSimilarity(robust::kShortSearchFrames), robust::kFoundSimilarity);
}

// The larger file is the one with more decoded frames, the first on a tie; the answer
// does not depend on the order of the arguments.
TEST_F(RobustSearchTest, LargerFileAndArgumentOrder)
{
    const TPcm clip = Slice(Song(), 3 * kRate + 1, 2 * kRate);
    const TRobustResult forward = RobustSearch(Song(), clip), backward = RobustSearch(clip, Song());
    EXPECT_TRUE(forward.LargerIsFirst);
    EXPECT_FALSE(backward.LargerIsFirst);
    for (const TRobustResult* r : {&forward, &backward}) {
        EXPECT_EQ(r->LargeFrames, Frames(Song()));
        EXPECT_EQ(r->SmallFrames, Frames(clip));
        ExpectOneAt(*r, 3 * kRate + 1, 0, Frames(clip));
    }
    const TPcm a = Slice(Song(), 0, 2 * kRate), b = Slice(Song(), 5 * kRate, 2 * kRate);
    EXPECT_TRUE(RobustSearch(a, b).LargerIsFirst);
    EXPECT_TRUE(RobustSearch(b, a).LargerIsFirst);
    // A stray odd sample is not a frame.
    TPcm odd = clip;
    odd.push_back(1234);
    EXPECT_EQ(RobustSearch(Song(), odd).SmallFrames, Frames(clip));
}

// The same candidates, to the last bit, on one thread and on all of them.
TEST_F(RobustSearchTest, ResultDoesNotDependOnThreads)
{
    const TPcm clip = Through(Dir(), Slice(Song(), 11 * kRate + 2, 6 * kRate), Variant("vorbis"), "threads");
    const TRobustResult many = RobustSearch(Song(), clip);
    robust::SetSearchThreads(1);
    const TRobustResult one = RobustSearch(Song(), clip);
    robust::SetSearchThreads(3);
    const TRobustResult three = RobustSearch(Song(), clip);
    robust::SetSearchThreads(0);
    ASSERT_FALSE(many.Candidates.empty());
    for (const TRobustResult* other : {&one, &three}) {
        ASSERT_EQ(many.Candidates.size(), other->Candidates.size());
        for (std::size_t i = 0; i < many.Candidates.size(); ++i) {
            EXPECT_EQ(many.Candidates[i].StartFrame, other->Candidates[i].StartFrame);
            EXPECT_EQ(many.Candidates[i].Similarity, other->Candidates[i].Similarity);
        }
    }
}

// The decoded audio of two streams gives the same answer as the same samples in memory.
TEST_F(RobustSearchTest, DecodedStreamsAsInput)
{
    const std::string songPath = Dir().File("streams-song.wav"), clipPath = Dir().File("streams-clip.mp3");
    fixtures::WriteWav16(songPath, Song(), 2);
    fixtures::WriteWav16(Dir().File("streams-clip.wav"), Slice(Song(), 17 * kRate + 1, 5 * kRate), 2);
    fixtures::Encode(Dir().File("streams-clip.wav"), clipPath, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const HSTREAM songStream = BASS_StreamCreateFile(0, songPath.c_str(), 0, 0, BASS_STREAM_DECODE);
    const HSTREAM clipStream = BASS_StreamCreateFile(0, clipPath.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(songStream, 0u);
    ASSERT_NE(clipStream, 0u);
    const auto songAudio = bass::ChannelAudio(songStream), clipAudio = bass::ChannelAudio(clipStream);
    ASSERT_TRUE(songAudio && clipAudio);
    const TRobustResult fromStreams = RobustSearch(*clipAudio, *songAudio);
    const TRobustResult fromMemory = RobustSearch(DecodeFile(clipPath), Song());
    ExpectOneAt(fromStreams, 17 * kRate + 1, Variant("mp3-cbr128").ToleranceFrames, fromStreams.SmallFrames);
    EXPECT_FALSE(fromStreams.LargerIsFirst);
    EXPECT_EQ(fromStreams.Occurrences[0].StartFrame, fromMemory.Occurrences[0].StartFrame);
    EXPECT_EQ(fromStreams.Occurrences[0].Similarity, fromMemory.Occurrences[0].Similarity);
    BASS_StreamFree(songStream);
    BASS_StreamFree(clipStream);
}

}  // namespace
