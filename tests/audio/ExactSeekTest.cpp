// The decoder's promises beyond a plain decode: a declared length said to be exact is
// the decoded length; an exact seek gives from its frame on exactly what a decode from
// the start gives; a file decoded on several threads gives the one-thread decode, and
// a read error or a file changed on the way is a failure, never an early end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/bass/Decoder.h"
#include "audio/bass/SplitDecoder.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

namespace {

using bass::detail::FileDecoder;
using bass::detail::FileKind;

std::unique_ptr<FileDecoder> OpenDecoder(const std::string& path, unsigned threads)
{
    return FileDecoder::Open(path, FileKind::Stream, nullptr, threads);
}

struct TDecode {
    std::vector<std::int16_t> samples;
    std::string failure;
    bool continuous = false;
};

// Everything the decoder gives from where it stands, at most maxFrames frames.
TDecode Rest(FileDecoder& decoder, std::size_t maxFrames = SIZE_MAX)
{
    TDecode d;
    bool more = true;
    while (more && d.samples.size() / 2 < maxFrames) {
        const std::int16_t* data = nullptr;
        std::size_t frames = 0;
        more = decoder.Next(&data, &frames);
        d.samples.insert(d.samples.end(), data, data + 2 * std::min(frames, maxFrames - d.samples.size() / 2));
    }
    d.failure = decoder.Failure();
    d.continuous = decoder.Continuous();
    return d;
}

TDecode Whole(const std::string& path, unsigned threads = 1)
{
    auto decoder = OpenDecoder(path, threads);
    if (!decoder) return {{}, "cannot open", false};
    return Rest(*decoder);
}

// The threads of this process now.
int ThreadsNow() { return int(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {})); }

struct TSource {
    fixtures::TempDir dir;
    std::string wav;
    TSource(double seconds, int channels, int rate, std::uint32_t seed = 3) : wav(dir.File("source.wav"))
    {
        fixtures::WriteWav16(wav, fixtures::Music(std::size_t(seconds * rate), seed, channels, rate), channels, rate);
    }
    std::string Make(const std::string& name, const std::vector<std::string>& codec) const
    {
        const std::string path = dir.File(name);
        fixtures::Encode(wav, path, codec);
        return path;
    }
};

TEST(DeclaredLength, IsExactWhereTheDecoderSaysSo)
{
    struct Case {
        const char* name;
        int channels, rate;
        std::vector<std::string> codec;
        bool exact;
        std::int64_t cutTo = 0;  // bytes the file is cut to after encoding; 0: not cut
    };
    const Case cases[] = {
        {"s16-stereo.wav", 2, 44100, {"-c:a", "pcm_s16le"}, true},
        {"s16-mono.wav", 1, 44100, {"-c:a", "pcm_s16le"}, true},
        {"s24-stereo.wav", 2, 44100, {"-c:a", "pcm_s24le"}, true},
        {"f32-stereo.wav", 2, 44100, {"-c:a", "pcm_f32le"}, true},
        {"s16-stereo-48k.wav", 2, 48000, {"-c:a", "pcm_s16le"}, false},
        {"s16-stereo.w64", 2, 44100, {"-c:a", "pcm_s16le"}, false},
        {"s16-stereo-cut.wav", 2, 44100, {"-c:a", "pcm_s16le"}, false, 300001},
        {"s16-stereo-cut.w64", 2, 44100, {"-c:a", "pcm_s16le"}, false, 300001},
        {"s16-stereo.aiff", 2, 44100, {"-c:a", "pcm_s16be"}, false},
        {"stereo.flac", 2, 44100, {"-c:a", "flac"}, true},
        {"mono.flac", 1, 44100, {"-c:a", "flac"}, true},
        {"stereo-cut.flac", 2, 44100, {"-c:a", "flac"}, false, 200000},
        {"stereo-48k.flac", 2, 48000, {"-c:a", "flac"}, false},
        {"stereo.mp3", 2, 44100, {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
        {"stereo.ogg", 2, 44100, {"-c:a", "libvorbis"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TSource source(5.3, c.channels, c.rate);
        const std::string path = source.Make(c.name, c.codec);
        if (c.cutTo) std::filesystem::resize_file(path, std::uintmax_t(c.cutTo));
        auto decoder = OpenDecoder(path, 1);
        ASSERT_TRUE(decoder);
        EXPECT_EQ(decoder->DeclaredExact(), c.exact);
        const std::uint64_t declared = decoder->DeclaredFrames();
        const TDecode d = Rest(*decoder);
        EXPECT_EQ(d.failure, "");
        if (decoder->DeclaredExact()) {
            EXPECT_EQ(declared, d.samples.size() / 2);
        }
        if (c.exact && !c.cutTo) {
            EXPECT_EQ(d.samples.size() / 2, std::size_t(5.3 * 44100));
        }
    }
}

// The frames worth seeking to in a file of `length` frames with codec frames of
// `packet` frames: the start, the ends of outputs and codec frames and a little
// either side, the middle, the end and past it.
std::vector<std::uint64_t> SeekTargets(std::uint64_t length, std::uint64_t packet)
{
    std::vector<std::uint64_t> at = {0, 1, packet - 1, packet, packet + 1, 7 * packet + 3, 4095, 4096, 65535, 65536,
                                     65537, length / 2, length / 2 + 1, length - packet - 1, length - 1, length,
                                     length + 1, length + 100000};
    // Back and forth, so every seek starts from somewhere else.
    std::swap(at[2], at[12]);
    std::swap(at[5], at[15]);
    std::reverse(at.begin() + 6, at.begin() + 11);
    return at;
}

struct SeekCase {
    const char* name;
    int channels, rate;
    std::vector<std::string> codec;
    bool exact;             // whether SeekExact may say yes
    std::uint64_t packet;   // the codec's frame, in frames of output
};

void PrintTo(const SeekCase& c, std::ostream* os) { *os << c.name; }

class ExactSeek : public ::testing::TestWithParam<SeekCase> {};

// How far (in frames, either way) the output `got` of a seek to `target` lies from
// where it best lines up with `whole`, by the correlation of 4,096 of its frames
// (after the first 1,024, where a resampler settles); a large figure where nothing
// lines up well.
std::int64_t NearestLag(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& whole,
                        std::uint64_t target)
{
    constexpr std::int64_t kSkip = 1024, kSpan = 4096, kReach = 2048;
    const auto mono = [](const std::vector<std::int16_t>& v, std::int64_t frame) {
        return double(v[std::size_t(2 * frame)]) + double(v[std::size_t(2 * frame + 1)]);
    };
    double gotEnergy = 0;
    for (std::int64_t i = 0; i < kSpan; ++i) gotEnergy += mono(got, kSkip + i) * mono(got, kSkip + i);
    std::int64_t best = INT64_MAX;
    double bestScore = 0.9;  // at least this well lined up
    for (std::int64_t lag = -kReach; lag <= kReach; ++lag) {
        const std::int64_t from = std::int64_t(target) + kSkip + lag;
        if (from < 0 || std::size_t(2 * (from + kSpan)) > whole.size()) continue;
        double dot = 0, energy = 0;
        for (std::int64_t i = 0; i < kSpan; ++i) {
            const double w = mono(whole, from + i);
            dot += mono(got, kSkip + i) * w;
            energy += w * w;
        }
        const double score = energy > 0 && gotEnergy > 0 ? dot / std::sqrt(energy * gotEnergy) : 0;
        if (score > bestScore) {
            bestScore = score;
            best = std::abs(lag);
        }
    }
    return best;
}

// Seeks to each target in turn: from there on (up to `compared` frames, or to the end)
// the decoder gives exactly the whole decode's samples, and says they follow on.
void ExpectSeeksGiveTheWholeDecode(FileDecoder& decoder, const TDecode& whole,
                                   const std::vector<std::uint64_t>& targets, std::size_t compared = 150000)
{
    const std::uint64_t length = whole.samples.size() / 2;
    for (const std::uint64_t target : targets) {
        SCOPED_TRACE("frame " + std::to_string(target) + " of " + std::to_string(length));
        ASSERT_TRUE(decoder.SeekExact(target));
        const std::uint64_t from = std::min(target, length);
        const bool toTheEnd = length - from <= compared;
        const TDecode got = Rest(decoder, toTheEnd ? SIZE_MAX : compared);
        EXPECT_EQ(got.failure, "");
        const std::size_t expected = toTheEnd ? std::size_t(length - from) : compared;
        ASSERT_EQ(got.samples.size() / 2, expected);
        const auto begin = whole.samples.begin() + std::ptrdiff_t(2 * from);
        const auto mismatch = std::mismatch(got.samples.begin(), got.samples.end(), begin);
        EXPECT_TRUE(mismatch.first == got.samples.end())
            << "first difference at frame " << from + (mismatch.first - got.samples.begin()) / 2;
        EXPECT_TRUE(decoder.Continuous());
    }
}

TEST_P(ExactSeek, GivesTheSequentialDecodeFromTheFrameOn)
{
    const SeekCase& c = GetParam();
    const TSource source(9.7, c.channels, c.rate, 11);
    const std::string path = source.Make(c.name, c.codec);
    const TDecode whole = Whole(path);
    ASSERT_EQ(whole.failure, "");
    const std::uint64_t length = whole.samples.size() / 2;
    ASSERT_GT(length, 44100u * 9);

    auto decoder = OpenDecoder(path, 1);
    ASSERT_TRUE(decoder);
    if (!c.exact) {
        EXPECT_FALSE(decoder->SeekExact(44100));
        // For listening it still seeks, near enough: the output lines up with the whole
        // decode within a few codec frames (found by correlation, since the samples need
        // not be the same), and at the end there is nothing more.
        for (const std::uint64_t target : {std::uint64_t(44100), length / 2, length - 20000}) {
            SCOPED_TRACE("near frame " + std::to_string(target));
            ASSERT_TRUE(decoder->SeekNear(target));
            const TDecode got = Rest(*decoder, 8192);
            ASSERT_EQ(got.samples.size() / 2, 8192u);
            EXPECT_LE(NearestLag(got.samples, whole.samples, target), 1024);
        }
        ASSERT_TRUE(decoder->SeekNear(length + 44100));
        EXPECT_EQ(Rest(*decoder).samples.size(), 0u);
        return;
    }
    // A clean file decodes without a gap, or no seek could promise anything.
    EXPECT_TRUE(whole.continuous);
    ExpectSeeksGiveTheWholeDecode(*decoder, whole, SeekTargets(length, c.packet));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ExactSeek,
    ::testing::Values(
        SeekCase{"s16-stereo.wav", 2, 44100, {"-c:a", "pcm_s16le"}, true, 1024},
        SeekCase{"u8-mono.wav", 1, 44100, {"-c:a", "pcm_u8"}, true, 1024},
        SeekCase{"f32-stereo.wav", 2, 44100, {"-c:a", "pcm_f32le"}, true, 1024},
        SeekCase{"s16-stereo.aiff", 2, 44100, {"-c:a", "pcm_s16be"}, true, 1024},
        SeekCase{"stereo.flac", 2, 44100, {"-c:a", "flac"}, true, 4608},
        SeekCase{"mono-small-blocks.flac", 1, 44100, {"-c:a", "flac", "-frame_size", "1152"}, true, 1152},
        SeekCase{"stereo-128k.mp3", 2, 44100, {"-c:a", "libmp3lame", "-b:a", "128k"}, true, 1152},
        SeekCase{"stereo-320k.mp3", 2, 44100, {"-c:a", "libmp3lame", "-b:a", "320k"}, true, 1152},
        SeekCase{"mono-32k.mp3", 1, 44100, {"-c:a", "libmp3lame", "-b:a", "32k"}, true, 1152},
        SeekCase{"stereo-vbr.mp3", 2, 44100, {"-c:a", "libmp3lame", "-q:a", "2"}, true, 1152},
        // PCM at other rates: the resampler started afresh a pre-roll before the frame.
        SeekCase{"s16-stereo-48k.wav", 2, 48000, {"-c:a", "pcm_s16le"}, true, 1024},
        SeekCase{"s16-stereo-96k.wav", 2, 96000, {"-c:a", "pcm_s16le"}, true, 1024},
        SeekCase{"s16-mono-22050.wav", 1, 22050, {"-c:a", "pcm_s16le"}, true, 1024},
        SeekCase{"u8-mono-8000.wav", 1, 8000, {"-c:a", "pcm_u8"}, true, 1024},
        // MP3 and FLAC at other rates: the codec's exact seek at its rate, then the resampler's.
        SeekCase{"stereo-48k.mp3", 2, 48000, {"-c:a", "libmp3lame"}, true, 1152},
        SeekCase{"stereo-48k.flac", 2, 48000, {"-c:a", "flac"}, true, 4608},
        SeekCase{"stereo-96k.flac", 2, 96000, {"-c:a", "flac"}, true, 4608},
        SeekCase{"mono-22050.flac", 1, 22050, {"-c:a", "flac"}, true, 4608},
        // MP3 below 32 kHz (MPEG-2 and 2.5): 576-sample frames, so the encoder's delay
        // the demuxer drops reaches into the second frame; with and without the
        // Xing/LAME header that states it.
        SeekCase{"mono-22050-32k.mp3", 1, 22050, {"-c:a", "libmp3lame", "-b:a", "32k"}, true, 1152},
        SeekCase{"stereo-22050-vbr.mp3", 2, 22050, {"-c:a", "libmp3lame", "-q:a", "4"}, true, 1152},
        SeekCase{"stereo-22050-noxing.mp3", 2, 22050, {"-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0"},
                 true, 1152},
        SeekCase{"stereo-24k-vbr-noxing.mp3", 2, 24000, {"-c:a", "libmp3lame", "-q:a", "3", "-write_xing", "0"},
                 true, 1058},
        SeekCase{"mono-16k-noxing.mp3", 1, 16000, {"-c:a", "libmp3lame", "-b:a", "24k", "-write_xing", "0"}, true,
                 1588},
        SeekCase{"stereo-12k.mp3", 2, 12000, {"-c:a", "libmp3lame", "-b:a", "24k"}, true, 2117},
        SeekCase{"stereo-11025-vbr.mp3", 2, 11025, {"-c:a", "libmp3lame", "-q:a", "5"}, true, 2304},
        SeekCase{"mono-8k.mp3", 1, 8000, {"-c:a", "libmp3lame", "-b:a", "16k"}, true, 3175},
        SeekCase{"stereo-8k-vbr-noxing.mp3", 2, 8000, {"-c:a", "libmp3lame", "-q:a", "7", "-write_xing", "0"}, true,
                 3175},
        // A codec with state across the stream, or timestamps that do not tell where a
        // packet's output falls.
        SeekCase{"stereo-q3.ogg", 2, 44100, {"-c:a", "libvorbis", "-q:a", "3"}, false, 1024},
        SeekCase{"stereo.opus", 2, 48000, {"-c:a", "libopus"}, false, 960},
        SeekCase{"stereo.m4a", 2, 44100, {"-c:a", "aac"}, false, 1024}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return name;
    });

// Rates only a broken header declares: each input sample is a long stretch of output,
// so the pre-roll of a seek is counted in the resampler's input samples, not in time.
TEST(ExactSeek, AtTinyRatesGivesTheSequentialDecode)
{
    struct Case {
        int rate, channels, inputFrames;
    };
    for (const Case& c : {Case{1, 2, 256}, Case{7, 1, 300}, Case{999, 2, 20000}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz");
        const fixtures::TempDir dir;
        const std::string path = dir.File("tiny.wav");
        fixtures::WriteWavRaw(path, 1, c.channels, c.rate, 16,
                              fixtures::RandomBytes(std::size_t(c.inputFrames * c.channels * 2), 4));
        const TDecode whole = Whole(path);
        ASSERT_EQ(whole.failure, "");
        const std::uint64_t length = whole.samples.size() / 2;
        ASSERT_GT(length, 44100u * 10);
        auto decoder = OpenDecoder(path, 1);
        ASSERT_TRUE(decoder);
        // The last ones within the filter's length of the end, where a fresh resampler
        // given too little input gives less than a continuous run.
        ExpectSeeksGiveTheWholeDecode(*decoder, whole,
                                      {length / 2, 44100 * 3 + 17, 1, 65536 * 7, 0, length - 65536, length - 1, length});
    }
}

// Long enough to be decoded in segments on several threads.
// The end falls just after a segment's, within what one decoder output reaches past it.
constexpr double kSplitSeconds = 5.05 * double(bass::detail::kSegmentFrames) / 44100;

struct SplitCase {
    const char* name;
    std::vector<std::string> codec;
};
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitDecode : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitDecode, GivesTheOneThreadDecodeAndSeeksExactly)
{
    const TSource source(kSplitSeconds, 2, 44100, 5);
    const std::string path = source.Make(GetParam().name, GetParam().codec);
    const TDecode one = Whole(path, 1);
    ASSERT_EQ(one.failure, "");

    const int before = ThreadsNow();
    auto split = OpenDecoder(path, 4);
    ASSERT_TRUE(split);
    const int workers = int(std::min(4u, std::max(2u, std::thread::hardware_concurrency())));
    EXPECT_GE(ThreadsNow(), before + workers) << "decoded on several threads";
    const TDecode four = Rest(*split);
    EXPECT_EQ(four.failure, "");
    EXPECT_TRUE(four.samples == one.samples) << one.samples.size() << " samples against " << four.samples.size();

    // Seeks into the middle of a segment and into the last one: after the end, and
    // while the segments after the first are being decoded.
    auto running = OpenDecoder(path, 4);
    Rest(*running, 1000);
    for (FileDecoder* decoder : {split.get(), running.get()})
        for (const std::uint64_t target : {bass::detail::kSegmentFrames * 2 + 12345, one.samples.size() / 2 - 1000}) {
            ASSERT_TRUE(decoder->SeekExact(target));
            const TDecode rest = Rest(*decoder);
            EXPECT_EQ(rest.failure, "");
            EXPECT_TRUE(std::equal(rest.samples.begin(), rest.samples.end(),
                                   one.samples.begin() + std::ptrdiff_t(2 * target), one.samples.end()))
                << "from frame " << target;
            EXPECT_EQ(rest.samples.size(), one.samples.size() - 2 * target);
        }
}

INSTANTIATE_TEST_SUITE_P(Formats, SplitDecode,
                         ::testing::Values(SplitCase{"music.flac", {"-c:a", "flac"}},
                                           SplitCase{"music.mp3", {"-c:a", "libmp3lame", "-b:a", "160k"}}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             return name.substr(name.find('.') + 1);
                         });

TEST(SplitDecode, AFaultInAnySegmentIsAFailureDamageDecodesAsOnOneThread)
{
    const TSource source(kSplitSeconds, 2, 44100, 6);
    struct Case {
        const char* name;
        void (*harm)(const std::string& path, std::int64_t size);
        const char* failure;  // in the reason; nullptr: no failure, as on one thread
    };
    const Case cases[] = {
        {"read error past the middle",
         [](const std::string& p, std::int64_t size) { readfaults::FailReadsAfter(p, size * 6 / 10); }, "read error"},
        {"cut while read",
         [](const std::string& p, std::int64_t size) { readfaults::TruncateWhenReadPast(p, size / 3, size / 2); },
         "changed while it was read"},
        {"garbage in the middle",
         [](const std::string& p, std::int64_t size) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(size / 2);
             const auto junk = fixtures::RandomBytes(5000, 9);
             f.write(reinterpret_cast<const char*>(junk.data()), std::streamsize(junk.size()));
         },
         nullptr},
    };
    for (const char* codec : {"flac", "libmp3lame"}) {
        const std::string path = source.Make(std::string("music.") + (codec[0] == 'f' ? "flac" : "mp3"),
                                             {"-c:a", codec});
        const std::string pristine = path + ".pristine";
        std::filesystem::copy_file(path, pristine);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(codec) + ": " + c.name);
            std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
            const std::int64_t size = std::int64_t(std::filesystem::file_size(path));
            const readfaults::TScope faults;
            c.harm(path, size);
            if (c.failure) {
                const TDecode four = Whole(path, 4);
                EXPECT_NE(four.failure.find(c.failure), std::string::npos) << "reason: '" << four.failure << "'";
            } else {
                const TDecode one = Whole(path, 1);
                const TDecode four = Whole(path, 4);
                EXPECT_EQ(four.failure, one.failure);
                EXPECT_TRUE(four.samples == one.samples)
                    << one.samples.size() << " samples against " << four.samples.size();
            }
        }
    }
}

}  // namespace
