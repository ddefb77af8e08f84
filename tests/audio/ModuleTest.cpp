// Module music: a small four-channel module written by the test, loaded through
// BASS_MusicLoad as a decoding stream of the usual format.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"

using audiotest::AllSamples;
using audiotest::Handle;

namespace {

// A one-pattern, four-channel module: one looping square-wave sample, played at
// row 0 of channel 0 and left ringing. 64 rows at speed 6 and 125 BPM last 7.68 s.
std::vector<std::uint8_t> SquareWaveModule()
{
    std::vector<std::uint8_t> m;
    auto text = [&](const char* s, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) m.push_back(i < std::strlen(s) ? std::uint8_t(s[i]) : 0);
    };
    auto word = [&](unsigned v) {  // big-endian
        m.push_back(std::uint8_t(v >> 8));
        m.push_back(std::uint8_t(v));
    };
    const unsigned sampleWords = 32;  // 64 bytes: one period of the square
    text("pairsound test", 20);
    for (int s = 0; s < 31; ++s) {
        text(s == 0 ? "square" : "", 22);
        word(s == 0 ? sampleWords : 0);
        m.push_back(0);                // finetune
        m.push_back(s == 0 ? 64 : 0);  // volume
        word(0);                       // loop start
        word(s == 0 ? sampleWords : 1);  // loop length, in words
    }
    m.push_back(1);    // song length: one order
    m.push_back(127);
    for (int i = 0; i < 128; ++i) m.push_back(0);
    text("M.K.", 4);
    // Pattern 0: sample 1 at period 428 on row 0, channel 0; everything else empty.
    for (int row = 0; row < 64; ++row)
        for (int channel = 0; channel < 4; ++channel) {
            if (row == 0 && channel == 0) {
                const unsigned period = 428, sample = 1;
                m.push_back(std::uint8_t((sample & 0xF0) | (period >> 8)));
                m.push_back(std::uint8_t(period & 0xFF));
                m.push_back(std::uint8_t((sample & 0x0F) << 4));
                m.push_back(0);
            } else {
                for (int b = 0; b < 4; ++b) m.push_back(0);
            }
        }
    for (unsigned i = 0; i < sampleWords * 2; ++i) m.push_back(i < sampleWords ? 0x60 : 0xA0);
    return m;
}

TEST(Module, LoadsAsADecodingStreamWithSound)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("square.mod");
    fixtures::WriteBytes(path, SquareWaveModule());

    Handle h(BASS_MusicLoad(0, path.c_str(), 0, 0, BASS_STREAM_DECODE, 0));
    ASSERT_NE(h.get(), 0u) << "the installed decoder reads module music";
    const auto pcm = AllSamples(h);
    const double seconds = double(pcm.size() / 2) / 44100;
    // The module demuxer renders a little past the song's end (7.78 s with the
    // installed FFmpeg), never short of it.
    EXPECT_GE(seconds, 7.67);
    EXPECT_LT(seconds, 7.9);
    EXPECT_EQ(BASS_ChannelGetLength(h), QWORD(pcm.size() * 2));
    DWORD loudest = 0;
    for (DWORD r; (r = BASS_ChannelGetLevel(h)) != 0xFFFFFFFFu;) loudest = std::max(loudest, r & 0xFFFF);
    EXPECT_GT(loudest, 1000u) << "the note sounds";
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
}

TEST(Module, EachOpenerTakesOnlyItsOwnKind)
{
    fixtures::TempDir dir;
    const std::string mod = dir.File("square.mod");
    const std::string wav = dir.File("sine.wav");
    fixtures::WriteBytes(mod, SquareWaveModule());
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 8000), 2);
    // The program tries module music only when the stream opener gives 0.
    EXPECT_EQ(BASS_StreamCreateFile(0, mod.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_MusicLoad(0, wav.c_str(), 0, 0, BASS_STREAM_DECODE, 0), 0u);
    const std::string missing = dir.File("missing.mod");
    EXPECT_EQ(BASS_MusicLoad(0, missing.c_str(), 0, 0, BASS_STREAM_DECODE, 0), 0u);
    EXPECT_EQ(BASS_MusicLoad(0, dir.Path().c_str(), 0, 0, BASS_STREAM_DECODE, 0), 0u);
}

}  // namespace
