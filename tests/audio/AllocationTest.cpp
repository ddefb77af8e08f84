// Reading a stream allocates nothing per call: level readings, FFT requests and the
// mixer run for hours on end. Only the test's own thread is counted: the decoder
// threads allocate their blocks.
#include <gtest/gtest.h>

#include "audio/bass/Output.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/AllocationCount.h"
#include "tests/support/Fixtures.h"

namespace {

using audiotest::Handle;

TEST(Allocation, LevelReadingsAndFftRequestsAllocateNothing)
{
    if (!fixtures::CountsAllocations()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
    fixtures::TempDir dir;
    const std::string path = dir.File("music.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100 * 20, 1), 2);
    Handle levels(audiotest::OpenDecode(path));
    Handle fft(audiotest::OpenDecode(path));
    ASSERT_NE(levels.get(), 0u);
    ASSERT_NE(fft.get(), 0u);
    float frame[513];
    // The first request makes this thread's frame scratch; that is allowed once.
    ASSERT_EQ(BASS_ChannelGetData(fft, frame, BASS_DATA_FFT1024), 2048u);

    long readings = 0;
    const long counted = fixtures::AllocationsWhile([&] {
        for (DWORD r; (r = BASS_ChannelGetLevel(levels)) != 0xFFFFFFFFu;) ++readings;
        for (QWORD p = 0; p < 44100 * 20 * 4; p += 64 * 101) {
            BASS_ChannelSetPosition(fft, p);
            BASS_ChannelGetData(fft, frame, BASS_DATA_FFT1024);
        }
    });
    EXPECT_EQ(readings, 1000);
    EXPECT_EQ(counted, 0);
}

class FixedClock final : public bass::detail::Output {
public:
    double Now() const override { return 1.0; }
};

TEST(Allocation, MixingAllocatesNothing)
{
    if (!fixtures::CountsAllocations()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
    fixtures::TempDir dir;
    const std::string path = dir.File("music.wav");
    fixtures::WriteWav16(path, fixtures::Music(44100 * 5, 2), 2);
    auto& mixer = bass::detail::Mixer::Instance();
    mixer.Attach(std::make_unique<FixedClock>());
    {
        Handle a(BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0));
        Handle b(BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0));
        ASSERT_EQ(BASS_ChannelPlay(a, 0), 1);
        ASSERT_EQ(BASS_ChannelPlay(b, 0), 1);
        std::vector<std::int16_t> out(4096 * 2);
        const long counted = fixtures::AllocationsWhile([&] {
            for (int i = 0; i < 100; ++i) mixer.Render(out.data(), 4096, 1.0 + i * 0.1, 1.0);
        });
        EXPECT_EQ(counted, 0);
    }
    mixer.Attach(nullptr);
}

}  // namespace
