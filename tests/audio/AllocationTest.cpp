// Reading a stream allocates nothing per call: level readings, FFT requests and the
// mixer run for hours on end. Its own program, since it replaces operator new.
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "audio/bass/Output.h"
#include "tests/audio/AudioTestUtil.h"
#include "tests/support/Fixtures.h"

// GCC takes the replaced operators' malloc/free for a mismatch once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Only the test's own thread is counted: the decoder threads allocate their blocks.
thread_local bool counting = false;
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size)
{
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using audiotest::Handle;

class Counted {
public:
    Counted()
    {
        allocations = 0;
        counting = true;
    }
    ~Counted() { counting = false; }
    long Count() const { return allocations.load(); }
};

TEST(Allocation, LevelReadingsAndFftRequestsAllocateNothing)
{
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
    long counted;
    {
        Counted c;
        for (DWORD r; (r = BASS_ChannelGetLevel(levels)) != 0xFFFFFFFFu;) ++readings;
        for (QWORD p = 0; p < 44100 * 20 * 4; p += 64 * 101) {
            BASS_ChannelSetPosition(fft, p);
            BASS_ChannelGetData(fft, frame, BASS_DATA_FFT1024);
        }
        counted = c.Count();
    }
    EXPECT_EQ(readings, 1000);
    EXPECT_EQ(counted, 0);
}

class FixedClock final : public bass::detail::Output {
public:
    double Now() const override { return 1.0; }
};

TEST(Allocation, MixingAllocatesNothing)
{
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
        long counted;
        {
            Counted c;
            for (int i = 0; i < 100; ++i) mixer.Render(out.data(), 4096, 1.0 + i * 0.1, 1.0);
            counted = c.Count();
        }
        EXPECT_EQ(counted, 0);
    }
    mixer.Attach(nullptr);
}

}  // namespace
