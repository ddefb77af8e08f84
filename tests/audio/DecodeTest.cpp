// Decoding: every file comes out as 16-bit stereo at 44.1 kHz with its own length.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"

using audiotest::AllSamples;
using audiotest::Handle;
using audiotest::OpenDecode;

namespace {

// The length is in bytes: 132,317 stereo frames are 264,634 samples, so 529,268 bytes. The odd 17
// frames make a lost tail visible. Position is asked after AllSamples and must still be 0, so
// fetching the samples may not move the stream's own position.
TEST(Decode, WavGivesExactlyItsSamplesAndLength)
{
    fixtures::TempDir dir;
    const auto samples = fixtures::Music(44100 * 3 + 17, 5);
    const std::string path = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(path, samples, 2);

    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    EXPECT_EQ(AllSamples(h), samples);
    EXPECT_EQ(BASS_ChannelGetLength(h), QWORD(samples.size() * 2));
    EXPECT_EQ(BASS_ChannelGetPosition(h), 0u);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
}

// Equality is exact on purpose: any pan law or equal-power mix would scale the samples, and the
// first non-zero frame whose rounded value changed would fail.
TEST(Decode, MonoIsDuplicatedAtFullLevel)
{
    fixtures::TempDir dir;
    const auto mono = fixtures::Music(30000, 9, 1);
    const std::string path = dir.File("music-44100-mono-16.wav");
    fixtures::WriteWav16(path, mono, 1);

    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    const auto stereo = AllSamples(h);
    ASSERT_EQ(stereo.size(), mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        ASSERT_EQ(stereo[2 * i], mono[i]) << "frame " << i;
        ASSERT_EQ(stereo[2 * i + 1], mono[i]) << "frame " << i;
    }
}

TEST(Decode, MonoAt48kHzComesOutAt44100StereoOfTheSameDuration)
{
    fixtures::TempDir dir;
    const std::size_t frames48 = 48000 * 2;  // 2 s
    const auto mono = fixtures::Sine(frames48, 1000, 16000, 1, 48000);
    const std::string path = dir.File("sine-48000-mono-16.wav");
    fixtures::WriteWav16(path, mono, 1, 48000);

    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    const auto stereo = AllSamples(h);
    const std::size_t frames = stereo.size() / 2;
    // Two seconds are 96,000 frames going in and 88,200 coming out. The slack of two frames is for
    // the resampler's rounding at the end.
    EXPECT_NEAR(double(frames), 44100.0 * 2, 2.0);
    // The expected length comes from the frames really decoded, not from 88,200, so the stream
    // must report what it gives even where the resampler lands a frame off. Each output frame is 4
    // bytes.
    EXPECT_EQ(BASS_ChannelGetLength(h), QWORD(frames * 4));
    // Both sides the same, at the source's level (not 3 dB down): the peak of a
    // 16000 sine stays near 16000 after resampling.
    int peak = 0;
    // The first and last 1,000 frames are left out because the resampler's filter there reaches
    // past the signal's edges and may ring or fade, which would spoil the peak.
    for (std::size_t i = 1000; i + 1000 < frames; ++i) {
        ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]);
        peak = std::max(peak, std::abs(int(stereo[2 * i])));
    }
    EXPECT_NEAR(peak, 16000, 200);
}

// One source format for SampleFormats. The tag and bit count go into the WAV header while put
// writes the data, so the three must describe the same layout or the file is read as noise.
struct FormatCase {
    const char* name;
    int formatTag;
    int bits;
    // Writes a sample of value v in [-1, 1) into the file's byte layout.
    void (*put)(std::vector<std::uint8_t>&, double);
    // How far a decoded sample may lie from v × 32768: the source format's rounding.
    int tolerance;
};

// 8-bit WAV is unsigned with silence at 128: 0.7 gives lround(89.6) + 128 = 218, and -0.35 gives
// -45 + 128 = 83.
void Put8(std::vector<std::uint8_t>& out, double v) { out.push_back(std::uint8_t(std::lround(v * 128) + 128)); }
// Scales by 2 to the 23rd and writes the low byte first, as WAV wants. For -0.35 the value is
// -2936013, whose low 24 bits are D33333 in hex, so the bytes are 33, 33, D3. The shift is done on
// the unsigned value so that negative samples keep their two's complement bits.
void Put24(std::vector<std::uint8_t>& out, double v)
{
    const std::int32_t s = std::int32_t(std::lround(v * 8388608.0));
    for (int b = 0; b < 3; ++b) out.push_back(std::uint8_t(std::uint32_t(s) >> (8 * b)));
}
// Copies the float's bits as they lie in memory, which is WAV's little-endian order only on a
// little-endian machine. No range check is made, so NaN and infinity pass through unchanged, which
// the special-values test relies on.
void PutFloat(std::vector<std::uint8_t>& out, double v)
{
    const float f = float(v);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &f, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FormatCase. Without it a failing case is printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SampleFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SampleFormats, DecodeToTheSameSignal)
{
    const FormatCase& c = GetParam();
    fixtures::TempDir dir;
    const std::size_t frames = 5000;
    std::vector<double> values;
    std::vector<std::uint8_t> data;
    for (std::size_t n = 0; n < frames; ++n) {
        // A peak of 0.7 (about 22,938 in 16 bits) keeps every format clear of clipping, so the
        // tolerance has to cover rounding only.
        const double v = 0.7 * std::sin(2 * M_PI * 440 * double(n) / 44100);
        for (int ch = 0; ch < 2; ++ch) {
            // The right side is the left inverted and halved, so swapped sides, a mono mix or a
            // lost sign each show up as a mismatch.
            const double w = ch == 0 ? v : -v / 2;
            values.push_back(w);
            c.put(data, w);
        }
    }
    const std::string path = dir.File(std::string("sine-44100-stereo-") + c.name + ".wav");
    fixtures::WriteWavRaw(path, c.formatTag, 2, 44100, c.bits, data);

    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    const auto got = AllSamples(h);
    ASSERT_EQ(got.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_NEAR(got[i], values[i] * 32768, c.tolerance) << "sample " << i;
}

// Tag 1 is integer PCM and 3 is IEEE float. One 8-bit step is 256 in 16 bits, so rounding alone
// may put a sample 128 off, and 130 leaves a little over. The finer formats only round to the
// nearest 16-bit value, hence 1. The case name becomes part of the test name, so it must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wav, SampleFormats,
                         ::testing::Values(FormatCase{"u8", 1, 8, Put8, 130}, FormatCase{"s24", 1, 24, Put24, 1},
                                           FormatCase{"f32", 3, 32, PutFloat, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, FloatNanAndInfinityBecomeSilenceAndFullScale)
{
    fixtures::TempDir dir;
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 0.5f, 1e30f, -1e30f};
    // The 16-bit range is lopsided: full scale up stops at 32767, full scale down at -32768. The
    // ordinary 0.5 gives 16384 and shows that its odd neighbours do not disturb it.
    const std::int16_t expected[] = {0, 32767, -32768, 16384, 32767, -32768};
    std::vector<std::uint8_t> data;
    for (int repeat = 0; repeat < 100; ++repeat)
        for (float v : values)
            for (int ch = 0; ch < 2; ++ch) PutFloat(data, v);
    const std::string path = dir.File("special-44100-stereo-f32.wav");
    fixtures::WriteWavRaw(path, 3, 2, 44100, 32, data);

    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);
    const auto got = AllSamples(h);
    ASSERT_EQ(got.size(), std::size(values) * 100 * 2);
    // Both sides of a frame carry the same value, so i / 2 is the frame and the remainder picks
    // the entry: sample 7 is in frame 3, which expects 16384.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[(i / 2) % std::size(values)]) << i;
}

TEST(Decode, FlacDecodesToTheSourceExactly)
{
    fixtures::TempDir dir;
    const auto samples = fixtures::Music(44100 * 2 + 333, 3);
    const std::string wav = dir.File("music-44100-stereo-16.wav");
    const std::string flac = dir.File("music-44100-stereo.flac");
    fixtures::WriteWav16(wav, samples, 2);
    fixtures::Encode(wav, flac, {"-c:a", "flac"});

    Handle h(OpenDecode(flac));
    ASSERT_NE(h.get(), 0u);
    // Asked before the samples are fetched, so a caller gets the right length without reading the
    // stream first.
    EXPECT_EQ(BASS_ChannelGetLength(h), QWORD(samples.size() * 2));
    EXPECT_EQ(AllSamples(h), samples);
}

TEST(Decode, ContainersThatOpenNoOtherFileLoad)
{
    // Transport and program streams, AVI, FLV and NUT hold their own data and name no
    // other file: PCM comes out sample for sample, compressed audio at its length.
    struct Case {
        const char* file;
        std::vector<std::string> codec;
        bool exact;
    };
    const Case cases[] = {
        {"music.ts", {"-c:a", "mp2", "-b:a", "192k"}, false},
        {"music.mpg", {"-c:a", "mp2", "-b:a", "192k"}, false},
        {"music.avi", {"-c:a", "pcm_s16le"}, true},
        {"music.flv", {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
        {"music.nut", {"-c:a", "pcm_s16le"}, true},
    };
    fixtures::TempDir dir;
    const std::size_t frames = 44100 * 2;
    const auto samples = fixtures::Music(frames, 5);
    const std::string wav = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(wav, samples, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.File(c.file);
        fixtures::Encode(wav, path, c.codec);
        Handle h(OpenDecode(path));
        ASSERT_NE(h.get(), 0u);
        const auto got = AllSamples(h);
        if (c.exact) {
            EXPECT_EQ(got, samples);
        } else {
            // A tenth of a second, 4,410 frames, leaves room for the codec's delay and for padding
            // to whole codec frames.
            EXPECT_NEAR(double(got.size() / 2), double(frames), 44100 * 0.1);
        }
        // The wide length tolerance could hide a decode that broke off near the end, but its
        // reason would still stand here.
        EXPECT_EQ(bass::ChannelAudio(h)->Failure(), "");
    }
}

TEST(Decode, Mp3WithEncoderTagKeepsTheSourceDuration)
{
    // The encoder tag names the delay and padding, and the decoder removes them: what
    // is left is the source's length to within a few frames (without the tag it would
    // gain over 1,100 frames of delay). Measured: exact for the 3-second file, 29
    // frames over for a minute, as FFmpeg's own decoder gives.
    for (std::size_t frames : {std::size_t(44100 * 3 + 500), std::size_t(44100 * 30 + 1)}) {
        fixtures::TempDir dir;
        const std::string wav = dir.File("music-44100-stereo-16.wav");
        const std::string mp3 = dir.File("music-44100-stereo-128k.mp3");
        fixtures::WriteWav16(wav, fixtures::Music(frames, 4), 2);
        fixtures::Encode(wav, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});

        Handle h(OpenDecode(mp3));
        ASSERT_NE(h.get(), 0u);
        const auto got = AllSamples(h);
        // The bound is far below the encoder's delay of over 1,100 frames, so a decode that left
        // the delay in would fail.
        EXPECT_NEAR(double(got.size() / 2), double(frames), 64.0) << frames << " frames";
        // Must come after AllSamples: until the decode has reached the end, the length of an MP3
        // may be only an estimate.
        EXPECT_EQ(BASS_ChannelGetLength(h), QWORD(got.size() * 2)) << "exact once decoded";
    }
}

TEST(Decode, StreamsOfOneFileShareOneDecodedCopy)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(path, fixtures::Music(20000, 1), 2);
    Handle a(OpenDecode(path));
    // Opened with no flags, unlike the helper's stream, so sharing must not depend on how a stream
    // was opened.
    Handle b(BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0));
    ASSERT_NE(a.get(), 0u);
    ASSERT_NE(b.get(), 0u);
    EXPECT_NE(a.get(), b.get());
    // Both streams are open, so equal addresses can only mean one and the same object.
    EXPECT_EQ(bass::ChannelAudio(a).get(), bass::ChannelAudio(b).get());
    // A file rewritten since is decoded anew.
    fixtures::WriteWav16(path, fixtures::Music(10000, 2), 2);
    Handle c(OpenDecode(path));
    ASSERT_NE(c.get(), 0u);
    // The new file has 10,000 frames of 4 bytes, while the older stream must keep the 20,000 it
    // was opened with.
    EXPECT_EQ(BASS_ChannelGetLength(c), 40000u);
    EXPECT_EQ(BASS_ChannelGetLength(a), 80000u);
}

TEST(Decode, TheStoreGoesWithItsLastStream)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music-44100-stereo-16.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100 * 5, 1), 2);
    // Plain handles, so that the test itself decides when each stream is freed.
    const HSTREAM a = OpenDecode(path);
    const HSTREAM b = OpenDecode(path);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    // A weak pointer watches the audio without keeping it alive; a shared one here would make the
    // last check fail.
    std::weak_ptr<const bass::DecodedAudio> audio = bass::ChannelAudio(a);
    EXPECT_EQ(BASS_StreamFree(a), 1);
    EXPECT_FALSE(audio.expired()) << "still held by the other stream";
    EXPECT_EQ(BASS_StreamFree(b), 1);
    // Checked straight after the call: by the time BASS_StreamFree returns, nothing may still hold
    // the audio, not even a decode in progress.
    EXPECT_TRUE(audio.expired());
    EXPECT_EQ(BASS_StreamFree(b), 0) << "freed once";
}

TEST(Decode, ReadsAheadOfTheDecoderWaitForIt)
{
    // A minute of FLAC takes the decoder a while; reads at its end, made at once,
    // must wait and then see the true samples, not a short or empty stream.
    fixtures::TempDir dir;
    const std::size_t frames = 44100 * 60;
    const auto samples = fixtures::Music(frames, 11);
    const std::string wav = dir.File("music-44100-stereo-16.wav");
    const std::string flac = dir.File("music-44100-stereo.flac");
    fixtures::WriteWav16(wav, samples, 2);
    fixtures::Encode(wav, flac, {"-c:a", "flac"});

    Handle h(OpenDecode(flac));
    ASSERT_NE(h.get(), 0u);
    auto audio = bass::ChannelAudio(h);
    // Noted only for the message at the end: if the decoder was already done by now, the reads had
    // nothing to wait for and the test proved less.
    const std::uint64_t decodedAtOpen = audio->Frames();
    ASSERT_TRUE(BASS_ChannelSetPosition(h, QWORD(frames - 100) * 4));
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    int left = 0, right = 0;
    for (std::size_t i = frames - 100; i < frames; ++i) {
        left = std::max(left, std::abs(int(samples[2 * i])));
        right = std::max(right, std::abs(int(samples[2 * i + 1])));
    }
    // The level is the peak of each side, left in the low 16 bits and right in the high. Only 100
    // frames remain, so the expected peaks are taken over just those.
    EXPECT_EQ(BASS_ChannelGetLevel(h), DWORD(left) | (DWORD(right) << 16));
    // The first call used up the last frames and moved the position to the end, so a second has
    // nothing to measure and reports an error.
    EXPECT_EQ(BASS_ChannelGetLevel(h), 0xFFFFFFFFu);
    std::vector<std::int16_t> tail(200);
    // Asks for 1,000 frames although the buffer holds 100: the copy must stop at the end of the
    // audio or it would write past the buffer.
    EXPECT_EQ(audio->CopyFrames(frames - 100, 1000, tail.data()), 100u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), samples.end() - 200));
    EXPECT_EQ(audio->Frames(), frames);
    if (decodedAtOpen >= frames) GTEST_LOG_(INFO) << "the decoder had finished before the reads";
}

TEST(Decode, PositionsAndConversions)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("silence-44100-stereo-16.wav");
    fixtures::WriteWav16(path, fixtures::Silence(44100), 2);
    Handle h(OpenDecode(path));
    ASSERT_NE(h.get(), 0u);

    // 0.02 s is 882 frames, 3,528 bytes. As a float 0.02 is slightly less than that, so cutting
    // the product short in double precision would give 881 frames; the conversion has to round.
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 0.02f), 3528u);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 0.0f), 0u);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, 1.0f), 176400u);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(h, -1.0f), ~QWORD(0));
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(0, 0.02f), ~QWORD(0));

    struct {
        QWORD bytes;
        float seconds;
    } const rows[] = {
        {0, 0.0f}, {3, 0.0f}, {4, float(1.0 / 44100)}, {176400, 1.0f}, {176403, 1.0f},
        {QWORD(176400) * 3725 + 88200, 3725.5f}, {QWORD(1) << 40, float(double(QWORD(1) << 38) / 44100)},
    };
    // Compared exactly. Bytes inside a frame are dropped, so 3 gives 0 and 176,403 gives 1 second.
    // The last row, 2 to the 38th frames, fails if the count passes through 32 bits.
    for (const auto& row : rows) EXPECT_EQ(BASS_ChannelBytes2Seconds(h, row.bytes), row.seconds) << row.bytes;

    // Positions are whole sample frames.
    EXPECT_TRUE(BASS_ChannelSetPosition(h, 4003));
    // Byte 4003 lies inside frame 1000, which starts at 4000, so the position goes down to the
    // frame's start.
    EXPECT_EQ(BASS_ChannelGetPosition(h), 4000u);
}

// The failure value follows the return type: all ones for 64-bit and 32-bit counts, 0 for success
// flags, null for the audio. BASS_ChannelIsActive has no error value of its own and says stopped.
TEST(Decode, InvalidHandlesFailEverywhere)
{
    const DWORD bad = 0xDEADBEEF;
    float buffer[513] = {};
    EXPECT_EQ(BASS_ChannelGetLength(bad), ~QWORD(0));
    EXPECT_EQ(BASS_ChannelGetPosition(bad), ~QWORD(0));
    EXPECT_EQ(BASS_ChannelSetPosition(bad, 0), 0);
    EXPECT_EQ(BASS_ChannelGetLevel(bad), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ChannelGetData(bad, buffer, BASS_DATA_FFT1024), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ChannelIsActive(bad), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelPlay(bad, 0), 0);
    EXPECT_EQ(BASS_StreamFree(bad), 0);
    EXPECT_EQ(bass::ChannelAudio(bad), nullptr);
}

}  // namespace
