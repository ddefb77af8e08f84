// The check that FFmpeg decodes a file to exactly audio read otherwise (bass::AllDecodeTo),
// on several threads in segments: it answers as one decode from the start does, whichever
// segment a difference lies in, and a file longer, shorter or changed is never the same.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/bass/Decoder.h"
#include "audio/bass/PcmWav.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

namespace {

using Pcm = std::vector<std::int16_t>;

// The check's segments are 2^19 frames: a file of three and a half of them has two
// places where segments meet and a last one cut short.
constexpr std::uint64_t kSegment = std::uint64_t(1) << 19;
constexpr std::uint64_t kFrames = 3 * kSegment + kSegment / 2;

// Audio as another reader would give it: samples held here, of the version given.
class TMemoryAudio final : public bass::DecodedAudio {
public:
    TMemoryAudio(Pcm samples, bass::FileVersion version) : samples_(std::move(samples)), version_(version) {}
    void WaitComplete() const override {}
    std::string Failure() const override { return {}; }
    bass::FileVersion Version() const override { return version_; }
    std::uint64_t Frames() const override { return samples_.size() / 2; }
    std::optional<std::uint64_t> KnownFrames() const override { return Frames(); }
    std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const override
    {
        if (firstFrame >= Frames()) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, Frames() - firstFrame));
        std::memcpy(out, samples_.data() + 2 * firstFrame, n * bass::kBytesPerFrame);
        return n;
    }

private:
    Pcm samples_;
    bass::FileVersion version_;
};

bool Check(const std::string& path, const bass::DecodedAudio& expected, unsigned threads)
{
    return bass::AllDecodeTo({{path, &expected}}, nullptr, threads);
}

// FFmpeg's whole decode of path, from the start on one thread.
Pcm Decoded(const std::string& path)
{
    Pcm out;
    const auto decoder = bass::detail::FileDecoder::Open(path, bass::detail::FileKind::Stream, nullptr, 1);
    if (!decoder) return out;
    const std::int16_t* data = nullptr;
    std::size_t frames = 0;
    for (bool more = true; more;) {
        more = decoder->Next(&data, &frames);
        out.insert(out.end(), data, data + 2 * frames);
    }
    return out;
}

TEST(DecodeCheck, SplitAnswersAsOneDecodeWhereverAFrameDiffers)
{
    fixtures::TempDir dir;
    const Pcm music = fixtures::Music(kFrames, 11);
    const std::string path = dir.File("long.wav");
    fixtures::WriteWav16(path, music, 2);
    const auto version = bass::PathVersion(path);
    ASSERT_TRUE(version);
    const auto direct = bass::OpenPcmWav(path);
    ASSERT_TRUE(direct);
    struct TCase {
        const char* Name;
        Pcm Expected;
        bool Same;
    };
    const auto changed = [&](std::uint64_t frame) {
        Pcm p = music;
        p[2 * frame + 1] ^= 1;  // the right channel, one step
        return p;
    };
    const std::vector<TCase> cases = {
        {"the same", music, true},
        {"the first frame", changed(0), false},
        {"the first segment's last frame", changed(kSegment - 1), false},
        {"the second segment's first frame", changed(kSegment), false},
        {"the middle", changed(kFrames / 2), false},
        {"the last frame", changed(kFrames - 1), false},
        {"a frame fewer than the file", Pcm(music.begin(), music.end() - 2), false},
        {"a frame more than the file", [&] {
             Pcm p = music;
             p.insert(p.end(), {7, 7});
             return p;
         }(),
         false},
        {"a segment fewer", Pcm(music.begin(), music.end() - 2 * kSegment), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TMemoryAudio expected(c.Expected, *version);
        EXPECT_EQ(bass::DecodesTo(path, expected, nullptr), c.Same);
        for (const unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(Check(path, expected, threads), c.Same);
        }
    }
    // Read directly, and the same samples of another version.
    EXPECT_TRUE(Check(path, *direct, 4));
    bass::FileVersion other = *version;
    other.mtimeNanoseconds += 1;
    EXPECT_FALSE(Check(path, TMemoryAudio(music, other), 4));
    // Two files at once: the short one differing decides.
    const Pcm clip = fixtures::Music(20000, 12);
    const std::string clipPath = dir.File("clip.wav");
    fixtures::WriteWav16(clipPath, clip, 2);
    const auto clipDirect = bass::OpenPcmWav(clipPath);
    ASSERT_TRUE(clipDirect);
    Pcm clipOther = clip;
    clipOther[5] ^= 1;
    const TMemoryAudio clipExpected(clipOther, *bass::PathVersion(clipPath));
    EXPECT_TRUE(bass::AllDecodeTo({{path, direct.get()}, {clipPath, clipDirect.get()}}, nullptr, 4));
    EXPECT_FALSE(bass::AllDecodeTo({{path, direct.get()}, {clipPath, &clipExpected}}, nullptr, 4));
    EXPECT_FALSE(bass::AllDecodeTo({{clipPath, &clipExpected}, {path, direct.get()}}, nullptr, 4));
    const std::atomic<bool> stopped{true};
    EXPECT_FALSE(bass::AllDecodeTo({{path, direct.get()}}, &stopped, 4));
}

TEST(DecodeCheck, AFileChangedOrCutShortWhileCheckedIsNotTheSame)
{
    fixtures::TempDir dir;
    const Pcm music = fixtures::Music(kFrames, 5);
    const std::string path = dir.File("long.wav");
    fixtures::WriteWav16(path, music, 2);
    {
        // Rewritten in place after it was read: one sample in the third segment. Whether
        // its time of change moved or not (a coarse clock), it is not what was read.
        const auto version = bass::PathVersion(path);
        ASSERT_TRUE(version);
        const TMemoryAudio read(music, *version);
        Pcm other = music;
        other[2 * (2 * kSegment + 100)] ^= 4;
        fixtures::WriteWav16(path, other, 2);
        EXPECT_FALSE(Check(path, read, 4));
        fixtures::WriteWav16(path, music, 2);
    }
    {
        // Cut short while FFmpeg reads it, in the third segment: the reads past its new
        // end find nothing, and whichever decoder opens it after finds another version.
        const auto direct = bass::OpenPcmWav(path);
        ASSERT_TRUE(direct);
        readfaults::TScope faults;
        const std::int64_t at = 44 + std::int64_t(2 * kSegment + kSegment / 4) * bass::kBytesPerFrame;
        readfaults::TruncateWhenReadPast(path, at, at);
        EXPECT_FALSE(Check(path, *direct, 4));
    }
    {
        // A read error half way.
        fixtures::WriteWav16(path, music, 2);
        const auto direct = bass::OpenPcmWav(path);
        ASSERT_TRUE(direct);
        readfaults::TScope faults;
        readfaults::FailReadsAfter(path, 44 + std::int64_t(kFrames / 2) * bass::kBytesPerFrame);
        EXPECT_FALSE(Check(path, *direct, 4));
    }
}

// Not only PCM: FLAC seeks exactly and is checked in segments; Vorbis does not and is
// checked by one decode from its start. Either answers as that decode does.
TEST(DecodeCheck, OtherFormatsAnswerAsOneDecode)
{
    fixtures::TempDir dir;
    const std::string wav = dir.File("music.wav");
    fixtures::WriteWav16(wav, fixtures::Music(kFrames, 9), 2);
    struct TFormat {
        const char* Name;
        std::vector<std::string> Args;
    };
    for (const TFormat& f : {TFormat{"flac", {"-c:a", "flac"}}, TFormat{"ogg", {"-c:a", "libvorbis", "-q:a", "2"}}}) {
        SCOPED_TRACE(f.Name);
        const std::string path = dir.File(std::string("music.") + f.Name);
        fixtures::Encode(wav, path, f.Args);
        const Pcm decoded = Decoded(path);
        ASSERT_GT(decoded.size() / 2, 2 * kSegment);
        const auto version = bass::PathVersion(path);
        ASSERT_TRUE(version);
        Pcm other = decoded;
        other[2 * (kSegment + 3)] ^= 1;
        EXPECT_TRUE(Check(path, TMemoryAudio(decoded, *version), 4));
        EXPECT_FALSE(Check(path, TMemoryAudio(other, *version), 4));
        EXPECT_FALSE(Check(path, TMemoryAudio(Pcm(decoded.begin(), decoded.end() - 2), *version), 4));
    }
}

}  // namespace
