// Playback: the transport states, the audible position, mixing, the outputs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "audio/bass/Output.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"

using audiotest::Eventually;
using audiotest::Handle;
using namespace std::chrono_literals;

namespace {

// Flags 0, unlike BASS_STREAM_DECODE, ask for a stream the output plays. It gives 0 when the file
// cannot be opened, so callers check the handle before use.
HSTREAM OpenPlay(const std::string& path) { return BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0); }

// A frame is 4 bytes, two 16-bit channels, so 176,400 bytes are 44,100 frames, or 1.0 s. It holds
// only for 44,100 Hz stereo, which these tests write.
double Seconds(QWORD bytes) { return double(bytes / 4) / 44100; }

// Runs device 0 in real time, so tests on it poll with Eventually or check bounds, not exact
// positions. Raw handles may be left open at a test's end: TearDown calls BASS_Free, which
// releases every stream. That happens before dir is destroyed.
class SilentOutput : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs.
    void SetUp() override { ASSERT_EQ(BASS_Init(0, 44100, 0, nullptr, nullptr), 1); }
    void TearDown() override { BASS_Free(); }
    fixtures::TempDir dir;
};

// The silent output on a clock the test moves: positions follow it exactly, whatever
// the machine's speed.
class SteppedSilentOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Switched before BASS_Init and switched back after BASS_Free, so the output spends its
        // whole life on the manual clock and later tests get the ordinary one.
        bass::detail::SetSilentClockManual(true);
        ASSERT_EQ(BASS_Init(0, 44100, 0, nullptr, nullptr), 1);
    }
    void TearDown() override
    {
        BASS_Free();
        bass::detail::SetSilentClockManual(false);
    }
    // A failed ASSERT_TRUE leaves only this helper: the test is marked failed but its body runs
    // on.
    static void Advance(double seconds) { ASSERT_TRUE(bass::detail::AdvanceSilentClock(seconds)); }
    fixtures::TempDir dir;
};

// Walks one stream through play, pause, resume, stop, play again and the natural end. Each step
// starts from the position the last one left, so their order matters.
TEST_F(SteppedSilentOutput, PositionFollowsTheClockPauseHoldsStopKeeps)
{
    const std::string path = dir.File("music-10s.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100 * 10, 2), 2);
    const HSTREAM h = OpenPlay(path);
    ASSERT_NE(h, 0u);
    // Decoded first: the output plays silence rather than wait for a decoder, which
    // would hold the position back here, where the clock jumps.
    bass::ChannelAudio(h)->WaitComplete();
    // An opened stream that was never played counts as stopped, even with all its audio decoded.
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    const double frame = 1.0 / 44100;

    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    Advance(0.4);
    // 0.4 s is 17,640 frames, or 70,560 bytes. The two frames of tolerance, about 45 microseconds,
    // take up rounding between seconds and whole frames.
    EXPECT_NEAR(Seconds(BASS_ChannelGetPosition(h)), 0.4, 2 * frame) << "0.4 s of the clock, 0.4 s played";

    ASSERT_EQ(BASS_ChannelPause(h), 1);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PAUSED);
    const QWORD paused = BASS_ChannelGetPosition(h);
    Advance(0.1);
    EXPECT_EQ(BASS_ChannelGetPosition(h), paused) << "a pause holds";

    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_ChannelGetPosition(h), paused) << "resumes where it paused";
    Advance(0.25);
    EXPECT_NEAR(Seconds(BASS_ChannelGetPosition(h) - paused), 0.25, 2 * frame);

    ASSERT_EQ(BASS_ChannelStop(h), 1);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    // By now about 0.4 + 0.25 = 0.65 s has been played; the 0.1 s that passed during the pause
    // does not count.
    const QWORD stopped = BASS_ChannelGetPosition(h);
    Advance(0.05);
    EXPECT_EQ(BASS_ChannelGetPosition(h), stopped) << "stop keeps the position";
    EXPECT_EQ(BASS_ChannelPause(h), 0) << "nothing to pause";
    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(h), stopped) << "play after stop goes on from there";
    // Played on to its end, it stops there.
    Advance(11.0);
    // About 9.35 s were left, so 11 s overshoots the end. The position must stop at the length,
    // 441,000 frames or 1,764,000 bytes, and not follow the clock past it.
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetPosition(h), QWORD(44100) * 10 * 4);
}

TEST_F(SilentOutput, PlayedToTheEndItStopsAndNextPlayStartsFromZero)
{
    const std::string path = dir.File("music-0.3s.wav");
    // Multiplied before dividing, so the integer result is exact: 132,300 / 10 = 13,230 frames.
    const std::size_t frames = 44100 * 3 / 10;
    fixtures::WriteWav16(path, fixtures::Music(frames, 3), 2);
    const HSTREAM h = OpenPlay(path);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    ASSERT_TRUE(Eventually([&] { return BASS_ChannelIsActive(h) == BASS_ACTIVE_STOPPED; }));
    EXPECT_EQ(BASS_ChannelGetPosition(h), frames * 4);

    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    // Half the file is 26,460 bytes, 0.15 s. Going on from the end would report 52,920, while a
    // restart has that much real time to spare before this line reads it.
    EXPECT_LT(BASS_ChannelGetPosition(h), frames * 4 / 2) << "started again from 0";
}

TEST_F(SilentOutput, SeekWhilePlayingAndTheFftOfWhatIsHeard)
{
    // Silence for 2 s, then a sine on bin 30: after a seek into the sine, the FFT of a
    // playing stream is that of the sine, and looking consumes nothing.
    auto pcm = fixtures::Silence(44100 * 2);
    // Bins of a 1024-point FFT are 44100 / 1024, about 43.07 Hz, apart. Thirty of them, about
    // 1,292 Hz, give a whole number of periods in the window, so the energy gathers around bin 30.
    const auto sine = fixtures::Sine(44100 * 3, 30.0 * 44100 / 1024, 16384);
    pcm.insert(pcm.end(), sine.begin(), sine.end());
    const std::string path = dir.File("silence-then-sine.wav");
    fixtures::WriteWav16(path, pcm, 2);
    const HSTREAM h = OpenPlay(path);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);

    // The sine starts at 2 s, so 3 s lies one second inside it, and a window of 1024 frames (23
    // ms) holds no silence.
    const QWORD target = BASS_ChannelSeconds2Bytes(h, 3.0f);
    ASSERT_EQ(BASS_ChannelSetPosition(h, target), 1);
    const QWORD after = BASS_ChannelGetPosition(h);
    EXPECT_GE(after, target);
    // The output keeps running between the seek and this read, so the position may already be past
    // the target. One second bounds the delay.
    EXPECT_LT(after, target + BASS_ChannelSeconds2Bytes(h, 1.0f));
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);

    float frame[513];
    // 2048 bytes are 512 floats, one for each bin from 0 to 511, so frame[30] and frame[100] below
    // are bins 30 and 100.
    ASSERT_EQ(BASS_ChannelGetData(h, frame, BASS_DATA_FFT1024), 2048u);
    EXPECT_NEAR(frame[30], 0.25, 0.01);
    EXPECT_LT(frame[100], 0.001);
    EXPECT_LT(BASS_ChannelGetPosition(h), target + BASS_ChannelSeconds2Bytes(h, 1.0f))
        << "the FFT of a playing stream consumes nothing";
}

TEST_F(SilentOutput, SeveralStreamsPlayAtOnce)
{
    const std::string a = dir.File("a.wav");
    const std::string b = dir.File("b.wav");
    fixtures::WriteWav16(a, fixtures::Music(44100 * 5, 4), 2);
    fixtures::WriteWav16(b, fixtures::Music(44100 * 5, 5), 2);
    const HSTREAM ha = OpenPlay(a);
    const HSTREAM hb = OpenPlay(b);
    ASSERT_NE(ha, 0u);
    ASSERT_NE(hb, 0u);
    ASSERT_EQ(BASS_ChannelPlay(ha, 0), 1);
    ASSERT_EQ(BASS_ChannelPlay(hb, 0), 1);
    // 8820 frames are 0.2 s. Both conditions are tested in one poll, so the streams must have
    // advanced together in the mix.
    EXPECT_TRUE(Eventually([&] { return BASS_ChannelGetPosition(ha) > 8820 * 4 && BASS_ChannelGetPosition(hb) > 8820 * 4; }));
    EXPECT_EQ(BASS_ChannelIsActive(ha), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(BASS_ChannelIsActive(hb), BASS_ACTIVE_PLAYING);
    // Freeing a playing stream takes it out of the mix; the other plays on.
    EXPECT_EQ(BASS_StreamFree(ha), 1);
    // Read after ha is freed, so the 0.1 s (4410 frames) awaited next can only come from a mix
    // without it.
    const QWORD before = BASS_ChannelGetPosition(hb);
    EXPECT_TRUE(Eventually([&] { return BASS_ChannelGetPosition(hb) > before + 4410 * 4; }));
}

TEST_F(SilentOutput, DecodingStreamsDoNotPlayAndFreeReleasesEveryHandle)
{
    const std::string path = dir.File("music.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100, 6), 2);
    const HSTREAM decode = audiotest::OpenDecode(path);
    const HSTREAM play = OpenPlay(path);
    ASSERT_NE(decode, 0u);
    ASSERT_NE(play, 0u);
    EXPECT_EQ(BASS_ChannelPlay(decode, 0), 0);
    EXPECT_EQ(BASS_ChannelIsActive(decode), BASS_ACTIVE_PLAYING) << "a decoding stream is active while data remains";
    ASSERT_EQ(BASS_ChannelPlay(play, 0), 1);
    // Refused while streams are open and playing; BASS_Free has to come first.
    EXPECT_EQ(BASS_Init(0, 44100, 0, nullptr, nullptr), 0) << "already initialised";

    EXPECT_EQ(BASS_Free(), 1);
    // All bits set is the error value for a length. It shows that BASS_Free invalidated both
    // handles, the decoding one as well as the one that was playing.
    EXPECT_EQ(BASS_ChannelGetLength(decode), ~QWORD(0));
    EXPECT_EQ(BASS_ChannelGetLength(play), ~QWORD(0));
    EXPECT_EQ(BASS_ChannelIsActive(play), BASS_ACTIVE_STOPPED);
    // And the layer starts again after it.
    ASSERT_EQ(BASS_Init(0, 44100, 0, nullptr, nullptr), 1);
    Handle again(OpenPlay(path));
    ASSERT_NE(again.get(), 0u);
    EXPECT_EQ(BASS_ChannelPlay(again, 0), 1);
}

// A plain TEST, so no fixture has called BASS_Init. It counts on earlier tests having ended with
// BASS_Free.
TEST(Output, PlayNeedsAnInitialisedOutput)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music.wav");
    fixtures::WriteWav16(path, fixtures::Music(4410, 6), 2);
    Handle h(OpenPlay(path));
    ASSERT_NE(h.get(), 0u) << "streams open without an output";
    EXPECT_EQ(BASS_ChannelPlay(h, 0), 0);
    EXPECT_EQ(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_Init(0, 48000, 0, nullptr, nullptr), 0) << "only 44,100 Hz";
    EXPECT_EQ(BASS_Init(7, 44100, 0, nullptr, nullptr), 0) << "no such device";
}

// Reads everything written to standard error while f runs.
template <typename F>
std::string StandardErrorOf(F f)
{
    // Flushed first, so text already buffered goes to the real standard error and is not taken for
    // f's.
    std::fflush(stderr);
    char name[] = "/tmp/pairsound-stderr-XXXXXX";
    // mkstemp writes the chosen name over the X's, so name has to be a writable array.
    const int file = mkstemp(name);
    const int saved = dup(2);
    // Redirects descriptor 2 itself, not just the stdio stream, so text that libraries write
    // straight to the descriptor is caught too.
    dup2(file, 2);
    f();
    // Flushed again before descriptor 2 is put back, or f's buffered text would miss the file.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(file);
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    // Removed only now, because the file is opened again by name for reading.
    unlink(name);
    return text.str();
}

TEST(Output, DefaultDeviceOpensOrFallsBackToTheClockWithoutANoise)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("music.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100 * 2, 7), 2);
    BOOL initialised = 0;
    const std::string noise = StandardErrorOf([&] { initialised = BASS_Init(-1, 44100, 0, nullptr, nullptr); });
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(noise, "");
    // Whichever output it got, a stream plays on it and its position moves.
    Handle h(OpenPlay(path));
    ASSERT_NE(h.get(), 0u);
    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    EXPECT_TRUE(Eventually([&] { return BASS_ChannelGetPosition(h) > 0; }));
    EXPECT_EQ(StandardErrorOf([] { BASS_Free(); }), "");
}

// The mixer on a clock the test moves by hand, so what it mixes and what it reports
// heard can be checked sample for sample.
class ManualClock final : public bass::detail::Output {
public:
    // Keeps a pointer to the test's own variable, so adding to that variable moves the clock at
    // once. The variable must outlive this object.
    explicit ManualClock(double* now) : now_(now) {}
    double Now() const override { return *now_; }

private:
    double* now_;
};

// Takes the output's place: BASS_Init is not called, and the test itself pulls blocks from the
// mixer with Render and moves now between them.
class Mixing : public ::testing::Test {
protected:
    void SetUp() override
    {
        mixer.Attach(std::make_unique<ManualClock>(&now));
    }
    void TearDown() override
    {
        // The mixer is one instance for the whole process, so the clock is detached before the
        // fixture, and the now it points to, goes away.
        mixer.Attach(nullptr);
        BASS_Free();
    }
    std::vector<std::int16_t> Render(std::size_t frames, double heardAt)
    {
        // Filled with 1234 so that a sample Render fails to write cannot pass for silence.
        std::vector<std::int16_t> out(frames * 2, 1234);
        // heardAt is when the block's first frame is heard. Setting it later than now imitates
        // output latency.
        mixer.Render(out.data(), frames, heardAt, now);
        return out;
    }
    bass::detail::Mixer& mixer = bass::detail::Mixer::Instance();
    double now = 100.0;
    fixtures::TempDir dir;
};

TEST_F(Mixing, SumsThePlayingStreamsWithClippingAndTracksWhatIsHeard)
{
    std::vector<std::int16_t> a(4000 * 2), b(3000 * 2);
    // Odd samples, the right channel, add up to 30000 + 10000 = 40000 and must clip to 32767. Even
    // ones stay between -1198 and 498, so they show the plain sum.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::int16_t(i % 2 ? 30000 : int(i % 1000) - 500);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::int16_t(i % 2 ? 10000 : -int(i % 700));
    fixtures::WriteWav16(dir.File("a.wav"), a, 2);
    fixtures::WriteWav16(dir.File("b.wav"), b, 2);
    Handle ha(OpenPlay(dir.File("a.wav")));
    Handle hb(OpenPlay(dir.File("b.wav")));
    ASSERT_NE(ha.get(), 0u);
    ASSERT_NE(hb.get(), 0u);
    bass::ChannelAudio(ha)->WaitComplete();
    bass::ChannelAudio(hb)->WaitComplete();

    auto silent = Render(100, now);
    EXPECT_EQ(silent, std::vector<std::int16_t>(200, 0)) << "nothing plays: silence";

    ASSERT_EQ(BASS_ChannelPlay(ha, 0), 1);
    ASSERT_EQ(BASS_ChannelPlay(hb, 0), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 0u);
    // 2500 frames, first heard 0.1 s from now.
    const auto mixed = Render(2500, now + 0.1);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        ASSERT_EQ(mixed[i], std::clamp(int(a[i]) + int(b[i]), -32768, 32767)) << "sample " << i;
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 0u) << "not heard yet";
    // Passes the 0.1 s of latency and then 1000 frames of the block, so exactly 1000 frames have
    // been heard.
    now += 0.1 + 1000.0 / 44100;
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 1000u * 4);
    // A second is 44,100 frames, but only 2500 were rendered, so the position stays at 2500.
    now += 1.0;
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 2500u * 4) << "never past what was handed out";

    // b ends within the next block: the rest of the block is a alone.
    const auto next = Render(1000, now);
    for (std::size_t i = 0; i < next.size(); ++i) {
        // Goes on after the 2500 frames already rendered. b has 3000 frames, so it adds to the
        // first 500 of this block only.
        const std::size_t s = 2500 * 2 + i;
        const int expected = int(a[s]) + (s < b.size() ? int(b[s]) : 0);
        ASSERT_EQ(next[i], std::clamp(expected, -32768, 32767)) << "sample " << i;
    }
    EXPECT_EQ(BASS_ChannelIsActive(hb), BASS_ACTIVE_PLAYING) << "its last frames are not heard yet";
    // All 1000 frames are now heard: a stands at 3500, while b reached its end at 3000 and only
    // now counts as stopped.
    now += 1000.0 / 44100;
    EXPECT_EQ(BASS_ChannelIsActive(hb), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelGetPosition(hb), 3000u * 4);
    EXPECT_EQ(BASS_ChannelIsActive(ha), BASS_ACTIVE_PLAYING);

    // A paused stream is left out of the mix.
    ASSERT_EQ(BASS_ChannelPause(ha), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 3500u * 4);
    EXPECT_EQ(Render(50, now), std::vector<std::int16_t>(100, 0));
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 3500u * 4);

    // A seek while playing: the next block starts at the new place.
    ASSERT_EQ(BASS_ChannelPlay(ha, 0), 1);
    ASSERT_EQ(BASS_ChannelSetPosition(ha, 200 * 4), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(ha), 200u * 4);
    const auto seeked = Render(10, now);
    // Frame 200 begins at sample 400, two samples to a frame.
    for (std::size_t i = 0; i < seeked.size(); ++i) ASSERT_EQ(seeked[i], a[400 + i]);
}

TEST_F(Mixing, PauseResumesFromWhatWasHeardNotFromWhatWasBuffered)
{
    fixtures::WriteWav16(dir.File("m.wav"), fixtures::Music(20000, 1), 2);
    Handle h(OpenPlay(dir.File("m.wav")));
    ASSERT_NE(h.get(), 0u);
    bass::ChannelAudio(h)->WaitComplete();
    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    Render(8000, now + 0.05);  // 50 ms of output latency
    // Of the 8000 frames rendered, 3000 have been heard when the pause comes; the other 5000 were
    // handed out but not heard.
    now += 0.05 + 3000.0 / 44100;
    ASSERT_EQ(BASS_ChannelPause(h), 1);
    EXPECT_EQ(BASS_ChannelGetPosition(h), 3000u * 4);
    ASSERT_EQ(BASS_ChannelPlay(h, 0), 1);
    const auto resumed = Render(4, now);
    const auto all = audiotest::AllSamples(h);
    // The block after resuming must begin at frame 3000. Beginning at 8000 would skip the 5000
    // frames nobody heard.
    for (std::size_t i = 0; i < resumed.size(); ++i) EXPECT_EQ(resumed[i], all[3000 * 2 + i]);
}

}  // namespace
