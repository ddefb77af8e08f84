// The level scan without windows: bytes per column, the scan stream and the loop,
// on WAV files made here with a known level in every 20 ms reading.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "tests/support/Fixtures.h"
#include "waveform/core/LevelScanLoop.h"

namespace {

constexpr std::size_t kReadingFrames = 882;  // one level reading: 20 ms at 44.1 kHz
constexpr std::uint32_t kReadingBytes = 3528;
constexpr std::size_t kBoxWidth = 692;
constexpr std::int16_t kSentinel = 1234;  // what a test puts into the arrays before a scan

class AudioEnvironment : public testing::Environment {
public:
    void SetUp() override { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    void TearDown() override { BASS_Free(); }
};
testing::Environment* const kAudio = testing::AddGlobalTestEnvironment(new AudioEnvironment);

// A silent stereo signal with single impulses: (frame, left, right) each. An impulse
// of -32768 reads as 32768.
struct TImpulse {
    std::size_t Frame;
    std::int16_t Left;
    std::int16_t Right;
};

std::vector<std::int16_t> Impulses(std::size_t frames, const std::vector<TImpulse>& impulses)
{
    std::vector<std::int16_t> pcm(frames * 2, 0);
    for (const auto& i : impulses) {
        pcm[i.Frame * 2] = i.Left;
        pcm[i.Frame * 2 + 1] = i.Right;
    }
    return pcm;
}

void Prefill(TLevelArray& a, std::size_t length, std::int16_t value)
{
    a.SetLength(length);
    for (std::size_t i = 0; i < length; ++i) a.Set(i, value);
}

struct TScan {
    TLevelArray Left;
    TLevelArray Right;
    waveform::TLevelScanResult Result;
    std::uint32_t BytesPerColumn = 0;
};

// Prepares as the program does (bytes per column measured for the width, the scan
// stream with its fallback) and runs the loop on arrays prefilled with kSentinel.
void ScanFile(const std::string& path, TScan& scan, std::size_t width = kBoxWidth)
{
    Prefill(scan.Left, width, kSentinel);
    Prefill(scan.Right, width, kSentinel);
    HSTREAM measuring = 0xDEAD;
    HSTREAM stream = 0;
    scan.BytesPerColumn = waveform::PrepareLevelScan(path.c_str(), std::int64_t(width), measuring, stream);
    EXPECT_EQ(measuring, 0u) << "the measuring stream is released at once";
    EXPECT_NE(stream, 0u);
    scan.Result = waveform::ScanLevelColumns(stream, scan.BytesPerColumn, scan.Left, scan.Right);
    if (stream != 0) {
        EXPECT_EQ(BASS_ChannelGetLength(stream), ~QWORD{0}) << "the scan stream is released";
    }
}

TEST(BytesPerColumn, QuotientFloorAndFailures)
{
    struct Case {
        std::int64_t Length, Width, Min;
        std::uint32_t Expected;
        const char* What;
    } cases[] = {
        {692 * 5000 + 691, 692, 3528, 5000, "long file: the quotient, truncated"},
        {692 * 3528, 692, 3528, 3528, "exactly at the floor"},
        {692 * 3527 + 691, 692, 3528, 3528, "just below the floor: raised to 0.02 s"},
        {0, 692, 3528, 3528, "empty stream"},
        {-1, 692, -1, 0, "measuring stream not opened"},
        {-1, 2, -1, 0, "not opened, 2-pixel box"},
        {-1, 1, -1, 0xFFFFFFFF, "not opened, 1-pixel box: -1 / 1 keeps all bits"},
        {692 * 5000, 692, -1, 5000, "failed conversion leaves the quotient"},
        {692 * 10, 692, -1, 10, "failed conversion never raises"},
        {692 * ((std::int64_t(1) << 32) + 5), 692, 3528, 3528, "quotient's low 32 bits, then the floor"},
        {692 * ((std::int64_t(1) << 32) + 9000), 692, 3528, 9000, "quotient's low 32 bits above the floor"},
        {176400 * 60, 0, 3528, 3528, "a box of no width divides by nothing"},
        {-1, 0, -1, 0, "no width, not opened"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(waveform::BytesPerColumnOf(c.Length, c.Width, c.Min), c.Expected) << c.What;
}

TEST(BytesPerColumn, MeasuredFromGeneratedFiles)
{
    fixtures::TempDir dir;
    struct Case {
        std::size_t Frames;
        std::uint32_t Expected;
    } cases[] = {
        {44100 * 20, std::uint32_t(44100 * 20 * 4 / 692)},  // 20 s: length div 692
        {610343, 3528},  // 692 * 882 - 1 frames (13.84 s): quotient 3527, raised to 0.02 s
        {610344, 3528},  // 692 * 882 frames: the quotient is exactly 0.02 s
        {610517, 3529},  // the first length whose quotient is above it
        {44100 * 10, 3528},                                    // 10 s: the floor
        {100, 3528},
    };
    for (const auto& c : cases) {
        const std::string path = dir.File("silence-" + std::to_string(c.Frames) + ".wav");
        fixtures::WriteWav16(path, fixtures::Silence(c.Frames), 2);
        HSTREAM measuring = 0;
        EXPECT_EQ(waveform::MeasureBytesPerColumn(path.c_str(), 692, measuring), c.Expected) << c.Frames << " frames";
    }
}

TEST(BytesPerColumn, FilesThatCannotBeOpenedGiveNoWaveform)
{
    fixtures::TempDir dir;
    const std::string garbage = dir.File("garbage.wav");
    fixtures::WriteText(garbage, "this is not a sound file at all, only text that pretends to be one");
    const std::string empty = dir.File("empty.mp3");
    fixtures::WriteBytes(empty, {});
    for (const std::string& path : {garbage, empty, dir.File("missing.wav"), dir.Path()}) {
        HSTREAM measuring = 0;
        EXPECT_EQ(waveform::MeasureBytesPerColumn(path.c_str(), 692, measuring), 0u) << path;
        EXPECT_EQ(measuring, 0u);
        EXPECT_EQ(waveform::OpenScanStream(path.c_str()), 0u) << path;
        HSTREAM scan = 0xDEAD;
        EXPECT_EQ(waveform::PrepareLevelScan(path.c_str(), 692, measuring, scan), 0u) << path;
        EXPECT_EQ(scan, 0u);
        EXPECT_EQ(measuring, 0u);
    }
}

// A 10-second file gets 0.02 s per column, so every reading completes a column: reading
// k lands at index k. Each reading holds one impulse of its own level.
TEST(ScanLoop, ShortFileOneReadingPerColumn)
{
    fixtures::TempDir dir;
    const std::size_t readings = 500;
    std::vector<TImpulse> impulses;
    for (std::size_t k = 1; k <= readings; ++k)
        impulses.push_back({(k - 1) * kReadingFrames + (k * 37) % kReadingFrames, std::int16_t(10 * k),
                            std::int16_t(-std::int16_t(20 * k + 3))});
    const std::string path = dir.File("impulses-10s.wav");
    fixtures::WriteWav16(path, Impulses(readings * kReadingFrames, impulses), 2);

    TScan scan;
    ScanFile(path, scan);
    ASSERT_EQ(scan.BytesPerColumn, kReadingBytes);
    EXPECT_FALSE(scan.Result.Stopped);
    EXPECT_EQ(scan.Result.LastIndex, 500);
    EXPECT_EQ(scan.Left.Get(0), kSentinel) << "element 0 is never written";
    EXPECT_EQ(scan.Right.Get(0), kSentinel);
    for (std::size_t k = 1; k <= readings; ++k) {
        EXPECT_EQ(scan.Left.Get(k), std::int16_t(10 * k)) << "index " << k;
        EXPECT_EQ(scan.Right.Get(k), std::int16_t(20 * k + 3)) << "index " << k;
    }
    for (std::size_t i = readings + 1; i < kBoxWidth; ++i) {
        EXPECT_EQ(scan.Left.Get(i), kSentinel) << "past the last stored index " << i;
        EXPECT_EQ(scan.Right.Get(i), kSentinel) << "past the last stored index " << i;
    }
}

// 41.5 s: 692 columns of exactly three readings. Silent columns store 0; one loud
// reading among silent ones stores its level; a full-scale sample is kept as 32767.
TEST(ScanLoop, ColumnsOfThreeReadingsKeepTheirPeak)
{
    fixtures::TempDir dir;
    const std::size_t frames = kBoxWidth * 3 * kReadingFrames;
    std::vector<TImpulse> impulses;
    std::vector<std::int16_t> left(kBoxWidth, 0), right(kBoxWidth, 0);
    for (std::size_t column = 0; column < kBoxWidth; ++column) {
        if (column % 3 == 0) continue;  // silent column
        const std::size_t reading = column * 3 + column % 3;  // the second or third of the column
        const auto l = std::int16_t(column * 40 + 1);
        const auto r = std::int16_t(32000 - column * 30);
        impulses.push_back({reading * kReadingFrames + column % kReadingFrames, l, r});
        // A quieter reading earlier in the same column does not lower the peak.
        impulses.push_back({column * 3 * kReadingFrames + 5, std::int16_t(l / 2), std::int16_t(r / 3)});
        left[column] = l;
        right[column] = r;
    }
    impulses.push_back({100 * 3 * kReadingFrames + 7, -32768, 32767});  // column 100
    left[100] = 32767;
    right[100] = 32767;
    const std::string path = dir.File("impulses-41s.wav");
    fixtures::WriteWav16(path, Impulses(frames, impulses), 2);

    TScan scan;
    ScanFile(path, scan);
    ASSERT_EQ(scan.BytesPerColumn, 3 * kReadingBytes);
    // Index i holds the readings that move the position into column i, which is the
    // i-th stretch of three readings, column i - 1 of the signal.
    EXPECT_EQ(scan.Left.Get(0), kSentinel);
    for (std::size_t i = 1; i < kBoxWidth; ++i) {
        EXPECT_EQ(scan.Left.Get(i), left[i - 1]) << "index " << i;
        EXPECT_EQ(scan.Right.Get(i), right[i - 1]) << "index " << i;
    }
    // The last stretch ends the data: its peaks would go to index 692, past the arrays.
    EXPECT_EQ(scan.Result.LastIndex, 692);
}

// The final reading is short and finds the stream no longer active: a column of its
// own at the next index.
TEST(ScanLoop, FinalInactivePassStoredAtNextIndex)
{
    fixtures::TempDir dir;
    const std::size_t readings = 50;
    std::vector<TImpulse> impulses = {{(readings - 1) * kReadingFrames + 1, 900, 800},
                                      {readings * kReadingFrames + 40, 7000, 6000}};  // in the 100-frame tail
    const std::string path = dir.File("tail.wav");
    fixtures::WriteWav16(path, Impulses(readings * kReadingFrames + 100, impulses), 2);

    TScan scan;
    ScanFile(path, scan);
    ASSERT_EQ(scan.BytesPerColumn, kReadingBytes);
    EXPECT_EQ(scan.Result.LastIndex, 51);
    EXPECT_EQ(scan.Left.Get(50), 900);
    EXPECT_EQ(scan.Right.Get(50), 800);
    EXPECT_EQ(scan.Left.Get(51), 7000);
    EXPECT_EQ(scan.Right.Get(51), 6000);
    EXPECT_EQ(scan.Left.Get(52), kSentinel);
}

// The loop leaves as soon as the column reaches the width, before the data runs out:
// 10 readings and one frame over a 7-pixel box give 5040 bytes per column, and the
// 10th reading lands in column 7 with that frame still unread.
TEST(ScanLoop, StopsWhenTheColumnReachesTheWidth)
{
    fixtures::TempDir dir;
    std::vector<TImpulse> impulses;
    for (std::size_t j = 1; j <= 10; ++j) impulses.push_back({(j - 1) * kReadingFrames + 9, std::int16_t(100 * j), 1});
    impulses.push_back({10 * kReadingFrames, 5000, 5000});  // the last frame
    const std::string path = dir.File("ten-readings-and-a-frame.wav");
    fixtures::WriteWav16(path, Impulses(10 * kReadingFrames + 1, impulses), 2);
    TScan scan;
    ScanFile(path, scan, 7);
    ASSERT_EQ(scan.BytesPerColumn, 5040u);
    // Columns of readings 1-10: 0 1 2 2 3 4 4 5 6 7; each later column stores at the
    // next index the peaks since the previous store.
    const std::int16_t expected[] = {kSentinel, 200, 300, 500, 600, 800, 900};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(scan.Left.Get(i), expected[i]) << "index " << i;
    EXPECT_EQ(scan.Result.LastIndex, 7) << "no reading after the column reached the width";
}

// Handles that give nothing: the single reading fails (all bits set) and is stored at
// index 1 as its low 16 bits, which the display draws as nothing.
TEST(ScanLoop, StreamThatWasNotOpened)
{
    TLevelArray left, right;
    Prefill(left, kBoxWidth, kSentinel);
    Prefill(right, kBoxWidth, kSentinel);
    const auto result = waveform::ScanLevelColumns(0, 0, left, right);
    EXPECT_EQ(result.LastIndex, 1);
    EXPECT_EQ(left.Get(0), kSentinel);
    EXPECT_EQ(left.Get(1), -1);
    EXPECT_EQ(right.Get(1), -1);
    EXPECT_EQ(left.Get(2), kSentinel);
}

// With no bytes per column (only the module-music attempt opened the file) nothing
// divides: the whole stream is one column, stored at index 1 when the data runs out.
TEST(ScanLoop, NoBytesPerColumnGivesOneColumn)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("two-impulses.wav");
    fixtures::WriteWav16(path, Impulses(40 * kReadingFrames, {{3, 100, 200}, {30 * kReadingFrames, 3000, 150}}), 2);
    TLevelArray left, right;
    Prefill(left, kBoxWidth, kSentinel);
    Prefill(right, kBoxWidth, kSentinel);
    const auto result = waveform::ScanLevelColumns(waveform::OpenScanStream(path.c_str()), 0, left, right);
    EXPECT_EQ(result.LastIndex, 1);
    EXPECT_EQ(left.Get(1), 3000);
    EXPECT_EQ(right.Get(1), 200);
    EXPECT_EQ(left.Get(2), kSentinel);
}

TEST(ScanLoop, StopFlagTestedBeforeEachReading)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("loud.wav");
    fixtures::WriteWav16(path, fixtures::Sine(20 * kReadingFrames, 441, 20000), 2);
    TLevelArray left, right;
    Prefill(left, kBoxWidth, kSentinel);
    Prefill(right, kBoxWidth, kSentinel);
    const HSTREAM stream = waveform::OpenScanStream(path.c_str());
    ASSERT_NE(stream, 0u);
    const std::atomic<bool> stop{true};
    const auto result = waveform::ScanLevelColumns(stream, kReadingBytes, left, right, &stop);
    EXPECT_TRUE(result.Stopped);
    EXPECT_EQ(result.LastIndex, 0);
    for (std::size_t i = 0; i < kBoxWidth; ++i) ASSERT_EQ(left.Get(i), kSentinel) << i;
    EXPECT_EQ(BASS_ChannelGetLength(stream), ~QWORD{0}) << "a stopped scan still releases its stream";
}

// Two scans at once, as two slots opened one after the other: each fills only its own
// arrays, with its own file's levels.
TEST(ScanLoop, TwoScansAtOnceFillTheirOwnArrays)
{
    fixtures::TempDir dir;
    const std::size_t readings = 600;
    std::vector<TImpulse> a, b;
    for (std::size_t k = 0; k < readings; ++k) {
        a.push_back({k * kReadingFrames + 11, std::int16_t(k + 1), std::int16_t(2 * k + 1)});
        b.push_back({k * kReadingFrames + 400, std::int16_t(30000 - k), std::int16_t(20000 - 3 * k)});
    }
    const std::string pathA = dir.File("a.wav"), pathB = dir.File("b.wav");
    fixtures::WriteWav16(pathA, Impulses(readings * kReadingFrames, a), 2);
    fixtures::WriteWav16(pathB, Impulses(readings * kReadingFrames, b), 2);

    TScan scanA, scanB;
    std::thread first([&] { ScanFile(pathA, scanA); });
    std::thread second([&] { ScanFile(pathB, scanB); });
    first.join();
    second.join();
    ASSERT_EQ(scanA.BytesPerColumn, kReadingBytes);
    ASSERT_EQ(scanB.BytesPerColumn, kReadingBytes);
    for (std::size_t i = 1; i < kBoxWidth; ++i) {
        const bool stored = i <= readings;
        EXPECT_EQ(scanA.Left.Get(i), stored ? std::int16_t(i) : kSentinel) << i;
        EXPECT_EQ(scanA.Right.Get(i), stored ? std::int16_t(2 * i - 1) : kSentinel) << i;
        EXPECT_EQ(scanB.Left.Get(i), stored ? std::int16_t(30001 - i) : kSentinel) << i;
        EXPECT_EQ(scanB.Right.Get(i), stored ? std::int16_t(20003 - 3 * i) : kSentinel) << i;
    }
}

TEST(FirstWholeFrame, RoundsUpToAMultipleOfFourBytes)
{
    const QWORD max = ~QWORD{0};
    const struct {
        QWORD Position, Expected;
    } cases[] = {{0, 0}, {1, 4}, {3, 4}, {4, 4}, {5, 8}, {100 * 7647, 764700}, {250 * 7647, 1911752},
                 {max - 4, max - 3}, {max - 3, max - 3}, {max - 2, max - 3}, {max, max - 3}};
    for (const auto& c : cases) EXPECT_EQ(waveform::FirstWholeFrame(c.Position), c.Expected) << c.Position;
}

TEST(StoredLevel, FullScaleFitsSixteenBits)
{
    EXPECT_EQ(waveform::StoredLevel(0), 0);
    EXPECT_EQ(waveform::StoredLevel(1), 1);
    EXPECT_EQ(waveform::StoredLevel(32767), 32767);
    EXPECT_EQ(waveform::StoredLevel(32768), 32767);
    EXPECT_EQ(waveform::StoredLevel(0xFFFF), -1);  // a failed reading's half
}

}  // namespace
