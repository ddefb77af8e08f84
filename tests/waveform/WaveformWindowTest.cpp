// The waveform in the running program: a slot's scan, the tick's picture on the wave
// box, the cursor and its label, seeking by a click, two slots side by side, and
// scans stopped by a reopened slot or by closing the program.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <chrono>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QTimer>

#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/PaintBox.h"
#include "shell/Startup.h"
#include "tests/support/Fixtures.h"
#include "waveform/ScanThread.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

constexpr std::size_t kReadingFrames = 882;  // one level reading, 20 ms
constexpr std::uint32_t kReadingBytes = 3528;
constexpr int kWidth = 692;
constexpr int kHeight = 89;
constexpr int kCentre = 44;
constexpr QRgb kWhite = 0xFFFFFFFF;

// A silent stereo signal with one impulse per 20 ms reading: reading k (from 0) has
// left level LeftLevel(k) and right level RightLevel(k).
std::int16_t LeftLevel(std::size_t k) { return std::int16_t(1000 + (k * 97) % 30000); }
std::int16_t RightLevel(std::size_t k) { return std::int16_t(500 + (k * 211) % 31000); }

void WriteImpulses(const std::string& path, std::size_t readings, std::size_t offset = 0)
{
    std::vector<std::int16_t> pcm(readings * kReadingFrames * 2, 0);
    for (std::size_t k = 0; k < readings; ++k) {
        const std::size_t frame = k * kReadingFrames + (k * 13 + offset) % kReadingFrames;
        pcm[frame * 2] = LeftLevel(k + offset);
        pcm[frame * 2 + 1] = std::int16_t(-RightLevel(k + offset));
    }
    fixtures::WriteWav16(path, pcm, 2);
}

class WaveformProgram : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageHook([this](TMessageKind, const QString& text) { messages.push_back(text); });
        CreateAllWindows();
        QCoreApplication::processEvents();
    }
    void TearDown() override
    {
        DestroyAllWindows();
        SetMessageHook(nullptr);
        EXPECT_TRUE(messages.empty()) << "the waveform shows no message; first: " << messages.front().toStdString();
    }

    // Opens a file into the slot as the open command does, and waits for its scan.
    void OpenAndScan(std::uint8_t slot, const std::string& path)
    {
        MainForm->OpenFileAt(slot, QString::fromStdString(path));
        WaitLevelScan(*MainForm, slot);
    }
    static TPaintBox* Box(std::uint8_t slot) { return SlotWindow(slot)->WaveBox; }
    static HSTREAM Play(std::uint8_t slot) { return slot == 0 ? PlayStream1 : PlayStream2; }
    static std::uint32_t BytesPerColumn(std::uint8_t slot)
    {
        return (slot == 0 ? MainForm->BytesPerColumn1 : MainForm->BytesPerColumn2).load();
    }
    static const TLevelArray& Left(std::uint8_t slot) { return slot == 0 ? MainForm->LevelsLeft1 : MainForm->LevelsLeft2; }
    static const TLevelArray& Right(std::uint8_t slot) { return slot == 0 ? MainForm->LevelsRight1 : MainForm->LevelsRight2; }

    fixtures::TempDir dir;
    std::vector<QString> messages;
};

// Rows of column x that are teal; every other pixel must be white or, where the
// cursor or its label may be, black or grey.
std::set<int> TealRows(const QImage& image, int x)
{
    std::set<int> rows;
    for (int y = 0; y < image.height(); ++y)
        if (image.pixel(x, y) == waveform::kWavePen) rows.insert(y);
    return rows;
}

std::set<int> ExpectedRows(std::int16_t left, std::int16_t right)
{
    std::set<int> rows;
    const int up = int(double(left) / 32768.0 * kCentre);
    const int down = int(double(right) / 32768.0 * kCentre);
    for (int y = kCentre - up + 1; y <= kCentre && up > 0; ++y) rows.insert(y);
    for (int y = kCentre + 2; y <= kCentre + 1 + down; ++y) rows.insert(y);
    return rows;
}

bool IsInk(QRgb p) { return p != kWhite && p != waveform::kWavePen; }

bool FullBlackColumn(const QImage& image, int x)
{
    for (int y = 0; y < image.height(); ++y)
        if (image.pixel(x, y) != waveform::kCursorColour) return false;
    return true;
}

struct TInk {
    int Left = 1 << 30, Right = -1, Pixels = 0;
};

// Ink that is neither white nor teal, in the label's rows, leaving out column skip.
TInk LabelInk(const QImage& image, int skip)
{
    TInk ink;
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (x != skip && IsInk(image.pixel(x, y))) {
                ink.Left = std::min(ink.Left, x);
                ink.Right = std::max(ink.Right, x);
                ++ink.Pixels;
            }
    return ink;
}

TEST_F(WaveformProgram, ScanPreparesTheSlotAndTheTickDrawsIt)
{
    ASSERT_EQ(Box(0)->width(), kWidth);
    ASSERT_EQ(Box(0)->height(), kHeight);
    EXPECT_FALSE(SlotWindow(0)->WaveTimer->isActive()) << "no waveform timer before the first scan";
    const std::string path = dir.File("impulses-10s.wav");
    WriteImpulses(path, 500);
    OpenAndScan(0, path);

    ASSERT_EQ(BytesPerColumn(0), kReadingBytes) << "a 10-second file: 0.02 s per column";
    ASSERT_TRUE(MainForm->WaveBitmap1);
    EXPECT_EQ(MainForm->WaveBitmap1->size(), QSize(kWidth, kHeight));
    ASSERT_EQ(Left(0).Length(), std::size_t(kWidth));
    ASSERT_EQ(Right(0).Length(), std::size_t(kWidth));
    EXPECT_TRUE(SlotWindow(0)->WaveTimer->isActive());
    EXPECT_EQ(SlotWindow(0)->WaveTimer->interval(), 20);
    EXPECT_EQ(LengthStream1, 0u) << "the measuring stream is released";
    EXPECT_EQ(BASS_ChannelGetLength(ScanStream1), ~QWORD{0}) << "the finished scan released its stream";
    EXPECT_EQ(Left(0).Get(0), 0);
    for (std::size_t k = 1; k <= 500; ++k) {
        ASSERT_EQ(Left(0).Get(k), LeftLevel(k - 1)) << k;
        ASSERT_EQ(Right(0).Get(k), RightLevel(k - 1)) << k;
    }
    for (std::size_t k = 501; k < std::size_t(kWidth); ++k) ASSERT_EQ(Left(0).Get(k), 0) << k;

    MainForm->WaveformTick(0);
    const QImage& canvas = Box(0)->Canvas();
    // At position 0 the cursor stands in column 0 with "0:00" right of it.
    EXPECT_TRUE(FullBlackColumn(canvas, 0));
    const TInk label = LabelInk(canvas, 0);
    EXPECT_GE(label.Left, 2);
    EXPECT_LE(label.Left, 4);
    EXPECT_LT(label.Right, 40);
    for (int x = 1; x < kWidth; ++x) {
        std::set<int> expected =
            x <= 500 ? ExpectedRows(Left(0).Get(std::size_t(x)), Right(0).Get(std::size_t(x))) : std::set<int>{};
        std::set<int> drawn = TealRows(canvas, x);
        if (x < 40) {  // under the label: compare below it
            std::erase_if(expected, [](int y) { return y < 14; });
            std::erase_if(drawn, [](int y) { return y < 14; });
        }
        ASSERT_EQ(drawn, expected) << "column " << x;
        ASSERT_EQ(canvas.pixel(x, kCentre + 1), kWhite) << "the gap row, column " << x;
    }
}

// A worker that reaches the end of its file unregisters and releases itself, with no
// event loop running anywhere (the address sanitizer build reports it if it leaks).
TEST_F(WaveformProgram, AFinishedWorkerReleasesItself)
{
    const std::string path = dir.File("impulses.wav");
    WriteImpulses(path, 300);
    MainForm->OpenFileAt(0, QString::fromStdString(path));
    MainForm->WaitFileOpen(0);
    QElapsedTimer waited;
    waited.start();
    while (LevelScanRunning(*MainForm, 0) && waited.elapsed() < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(LevelScanRunning(*MainForm, 0));
    EXPECT_EQ(MainForm->ScanThread1, nullptr);
    EXPECT_EQ(Left(0).Get(300), LeftLevel(299));
    EXPECT_EQ(BASS_ChannelGetLength(ScanStream1), ~QWORD{0}) << "its stream is released";
}

// The timer itself redraws the box: with the event loop running, the picture comes
// back after the box has been cleared.
TEST_F(WaveformProgram, TheWaveformTimerDrivesTheTick)
{
    const std::string path = dir.File("impulses.wav");
    WriteImpulses(path, 300);
    OpenAndScan(0, path);
    Box(0)->Canvas().fill(Qt::white);
    QElapsedTimer waited;
    waited.start();
    while (TealRows(Box(0)->Canvas(), 100).empty() && waited.elapsed() < 20000) QCoreApplication::processEvents();
    EXPECT_EQ(TealRows(Box(0)->Canvas(), 100), ExpectedRows(LeftLevel(99), RightLevel(99)));
}

TEST_F(WaveformProgram, LeftClickSeeksToTheStartOfTheColumn)
{
    const std::string path = dir.File("impulses-30s.wav");
    WriteImpulses(path, 1500);
    OpenAndScan(0, path);
    const QWORD b = BytesPerColumn(0);
    ASSERT_EQ(b, QWORD(1500) * kReadingBytes / kWidth);
    ASSERT_NE(b % 4, 0u) << "a column that does not start on a whole sample frame";
    // The column's first whole frame: 100 * b, rounded up to a multiple of 4 bytes.
    const auto start = [b](QWORD x) { return (x * b + 3) / 4 * 4; };

    MainForm->WaveBoxMouseDown(0, Qt::LeftButton, 100);
    EXPECT_EQ(BASS_ChannelGetPosition(Play(0)), start(100));
    EXPECT_EQ(BASS_ChannelGetPosition(Play(0)) / b, 100u);
    for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
        MainForm->WaveBoxMouseDown(0, other, 300);
        EXPECT_EQ(BASS_ChannelGetPosition(Play(0)), start(100)) << "button " << int(other);
    }

    // The cursor follows at the next tick, its label right of it.
    MainForm->WaveformTick(0);
    const QImage& canvas = Box(0)->Canvas();
    EXPECT_TRUE(FullBlackColumn(canvas, 100));
    EXPECT_FALSE(FullBlackColumn(canvas, 0)) << "the previous cursor is gone";
    const TInk label = LabelInk(canvas, 100);
    EXPECT_GE(label.Left, 102);
    EXPECT_LE(label.Left, 104);

    // A real press on the box goes the same way.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(250, 30), Box(0)->mapToGlobal(QPointF(250, 30)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Box(0), &press);
    EXPECT_EQ(BASS_ChannelGetPosition(Play(0)), start(250));
}

TEST_F(WaveformProgram, LabelStandsRightOfTheCursorUpTo672)
{
    const std::string path = dir.File("impulses-30s.wav");
    WriteImpulses(path, 1500);
    OpenAndScan(0, path);
    struct Case {
        int Column;
        int LabelLeft;  // where the label's box starts; its ink a pixel or two later
    } cases[] = {{0, 2}, {400, 402}, {672, 674}, {673, 635}, {691, 653}};
    for (const auto& c : cases) {
        MainForm->SeekToColumn(0, c.Column);
        MainForm->WaveformTick(0);
        const QImage& canvas = Box(0)->Canvas();
        EXPECT_TRUE(FullBlackColumn(canvas, c.Column)) << c.Column;
        const TInk label = LabelInk(canvas, c.Column);
        ASSERT_GT(label.Pixels, 0) << c.Column;
        EXPECT_GE(label.Left, c.LabelLeft) << c.Column;
        EXPECT_LE(label.Left, c.LabelLeft + 2) << c.Column;
        if (c.LabelLeft < c.Column) {
            EXPECT_LT(label.Right, c.Column) << c.Column;
        } else {
            EXPECT_GT(label.Left, c.Column) << c.Column;
        }
    }
}

// Past the last column no line is drawn; the label, left of it, may still show.
TEST_F(WaveformProgram, CursorBeyondTheBoxDrawsNoLine)
{
    const std::string path = dir.File("impulses-30s.wav");
    WriteImpulses(path, 1500);
    OpenAndScan(0, path);
    const QWORD b = BytesPerColumn(0);
    Box(0)->Repaint();
    MainForm->DrawCursor(720, 0, 720 * b, QColor(Qt::black), 0);
    const QImage& canvas = Box(0)->Canvas();
    for (int x = 0; x < kWidth; ++x) ASSERT_FALSE(FullBlackColumn(canvas, x)) << x;
    const TInk label = LabelInk(canvas, -1);
    EXPECT_GT(label.Pixels, 0) << "the label at 682 shows partly";
    EXPECT_GE(label.Left, 682);

    Box(0)->Repaint();
    MainForm->DrawCursor(800, 0, 800 * b, QColor(Qt::black), 0);
    EXPECT_EQ(LabelInk(Box(0)->Canvas(), -1).Pixels, 0) << "a label at 762 is outside the box";
}

// A file the library cannot open: no bytes per column, nothing drawn, no message.
TEST_F(WaveformProgram, FileThatCannotBeOpenedDrawsNothing)
{
    const std::string path = dir.File("not-audio.wav");
    fixtures::WriteText(path, "RIFF and nothing else of a sound file");
    OpenAndScan(0, path);
    EXPECT_EQ(BytesPerColumn(0), 0u);
    EXPECT_TRUE(SlotWindow(0)->WaveTimer->isActive());
    EXPECT_EQ(Left(0).Get(1), -1) << "the single failed reading, which draws nothing";
    Box(0)->Repaint();
    MainForm->WaveformTick(0);
    MainForm->WaveBoxPaint(0);
    const QImage& canvas = Box(0)->Canvas();
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) ASSERT_EQ(canvas.pixel(x, y), kWhite) << x << "," << y;
}

// With the slot's waveform switched off the slot never gets bytes per column: a click
// seeks to the start and the tick draws nothing.
TEST_F(WaveformProgram, ClickWithoutWaveformSeeksToTheStart)
{
    const std::string path = dir.File("impulses.wav");
    WriteImpulses(path, 300);
    MainForm->ShowWaveform1 = false;
    MainForm->OpenFileAt(0, QString::fromStdString(path));
    MainForm->WaitFileOpen(0);
    EXPECT_FALSE(LevelScanRunning(*MainForm, 0));
    ASSERT_NE(Play(0), 0u);
    ASSERT_EQ(BytesPerColumn(0), 0u);
    BASS_ChannelSetPosition(Play(0), 40000);
    ASSERT_EQ(BASS_ChannelGetPosition(Play(0)), 40000u);
    MainForm->WaveBoxMouseDown(0, Qt::LeftButton, 100);
    EXPECT_EQ(BASS_ChannelGetPosition(Play(0)), 0u);
    EXPECT_FALSE(SlotWindow(0)->WaveTimer->isActive());
}

// Two files opened one right after the other are scanned at once; each window then
// uses only its own slot's arrays, bitmap, stream and box.
TEST_F(WaveformProgram, TwoSlotsNeverTouchEachOther)
{
    const std::string a = dir.File("a.wav"), b = dir.File("b.wav");
    WriteImpulses(a, 600);
    WriteImpulses(b, 3 * kWidth, 77);  // three readings per column
    MainForm->OpenFileAt(0, QString::fromStdString(a));
    MainForm->OpenFileAt(1, QString::fromStdString(b));
    WaitLevelScan(*MainForm, 0);
    WaitLevelScan(*MainForm, 1);
    ASSERT_EQ(BytesPerColumn(0), kReadingBytes);
    ASSERT_EQ(BytesPerColumn(1), 3 * kReadingBytes);
    for (std::size_t k = 1; k <= 600; ++k) {
        ASSERT_EQ(Left(0).Get(k), LeftLevel(k - 1)) << k;
        ASSERT_EQ(Right(0).Get(k), RightLevel(k - 1)) << k;
    }
    for (std::size_t k = 1; k < std::size_t(kWidth); ++k) {
        const std::size_t r = 3 * (k - 1) + 77;  // the column's first reading
        ASSERT_EQ(Left(1).Get(k), std::max({LeftLevel(r), LeftLevel(r + 1), LeftLevel(r + 2)})) << k;
        ASSERT_EQ(Right(1).Get(k), std::max({RightLevel(r), RightLevel(r + 1), RightLevel(r + 2)})) << k;
    }

    MainForm->WaveformTick(1);
    const QImage before = Box(1)->Canvas().copy();
    const QWORD position1 = BASS_ChannelGetPosition(Play(1));
    MainForm->SeekToColumn(0, 200);
    MainForm->WaveBoxMouseDown(0, Qt::LeftButton, 300);  // 300 * 3528: a whole frame
    MainForm->WaveBoxPaint(0);
    MainForm->WaveformTick(0);
    EXPECT_EQ(BASS_ChannelGetPosition(Play(1)), position1);
    EXPECT_EQ(BASS_ChannelGetPosition(Play(0)), 300 * QWORD(kReadingBytes));
    EXPECT_EQ(Box(1)->Canvas(), before) << "slot 0's tick leaves slot 1's box alone";
    EXPECT_TRUE(FullBlackColumn(Box(0)->Canvas(), 300));
    EXPECT_TRUE(FullBlackColumn(before, 0));
}

// Opening another file into a slot while its scan runs: the old worker stops before
// the arrays are prepared again, and the arrays end up holding the new file's levels.
// Between rounds the window changes width, so the arrays are reallocated under a
// worker that was not stopped (which the sanitizer builds would report).
TEST_F(WaveformProgram, ReopeningASlotWhileItsScanRuns)
{
    const std::string longFile = dir.File("long.wav"), shortFile = dir.File("short.wav");
    fixtures::WriteWav16(longFile, fixtures::Music(44100 * 90, 3), 2);
    WriteImpulses(shortFile, 400, 5);
    for (int round = 0; round < 4; ++round) {
        MainForm->OpenFileAt(0, QString::fromStdString(longFile));
        MainForm->WaitFileOpen(0);
        const HSTREAM oldScan = ScanStream1;
        SlotWindow(0)->resize(SlotWindow(0)->width() + (round % 2 ? -30 : 30), SlotWindow(0)->height());
        QCoreApplication::processEvents();
        MainForm->OpenFileAt(0, QString::fromStdString(shortFile));
        EXPECT_EQ(BASS_ChannelGetLength(oldScan), ~QWORD{0}) << "the old scan's stream is released";
        WaitLevelScan(*MainForm, 0);
        ASSERT_EQ(Left(0).Length(), std::size_t(Box(0)->width()));
        ASSERT_EQ(BytesPerColumn(0), kReadingBytes);
        for (std::size_t k = 1; k <= 400; ++k) {
            ASSERT_EQ(Left(0).Get(k), LeftLevel(k - 1 + 5)) << "round " << round << " index " << k;
            ASSERT_EQ(Right(0).Get(k), RightLevel(k - 1 + 5)) << "round " << round << " index " << k;
        }
    }
}

// A shorter file after a longer one: the slot's arrays are cleared when it is prepared
// again, so no column of the old file is left past the new file's end (in either
// channel).
TEST_F(WaveformProgram, AShorterFileLeavesNoColumnOfTheLongerOne)
{
    const std::string longFile = dir.File("long.wav"), shortFile = dir.File("short.wav");
    WriteImpulses(longFile, 600);
    WriteImpulses(shortFile, 200, 7);
    OpenAndScan(1, longFile);
    ASSERT_EQ(Left(1).Get(600), LeftLevel(599));
    OpenAndScan(1, shortFile);
    ASSERT_EQ(Left(1).Get(200), LeftLevel(199 + 7));
    for (std::size_t k = 201; k < std::size_t(kWidth); ++k) {
        ASSERT_EQ(Left(1).Get(k), 0) << k;
        ASSERT_EQ(Right(1).Get(k), 0) << k;
    }
    MainForm->WaveformTick(1);
    for (int x = 202; x < kWidth; ++x) ASSERT_TRUE(TealRows(Box(1)->Canvas(), x).empty()) << "column " << x;
}

// Closing the program while both slots scan: the workers end before the library is
// freed (the sanitizer builds check that nothing touches freed memory or races).
TEST_F(WaveformProgram, ClosingWhileBothScansRun)
{
    const std::string a = dir.File("a.wav"), b = dir.File("b.wav");
    fixtures::WriteWav16(a, fixtures::Music(44100 * 90, 1), 2);
    fixtures::WriteWav16(b, fixtures::Music(44100 * 90, 2), 2);
    MainForm->OpenFileAt(0, QString::fromStdString(a));
    MainForm->OpenFileAt(1, QString::fromStdString(b));
    MainForm->WaitFileOpen(0);
    MainForm->WaitFileOpen(1);
    MainForm->FormClose();
    EXPECT_FALSE(LevelScanRunning(*MainForm, 0));
    EXPECT_FALSE(LevelScanRunning(*MainForm, 1));
}

// The bitmap keeps the size the box had when the scan was prepared: a wider box shows
// the background to its right, and the cursor line spans the box's current height.
TEST_F(WaveformProgram, ResizedBoxKeepsTheBitmapSize)
{
    const std::string path = dir.File("impulses.wav");
    WriteImpulses(path, 690);
    OpenAndScan(0, path);
    SlotWindow(0)->resize(SlotWindow(0)->width() + 100, SlotWindow(0)->height() + 40);
    QCoreApplication::processEvents();
    ASSERT_GT(Box(0)->width(), kWidth);
    MainForm->SeekToColumn(0, 10);
    MainForm->WaveformTick(0);
    const QImage& canvas = Box(0)->Canvas();
    EXPECT_FALSE(TealRows(canvas, 600).empty());
    for (int x = kWidth; x < canvas.width(); ++x) EXPECT_TRUE(TealRows(canvas, x).empty()) << x;
    EXPECT_TRUE(FullBlackColumn(canvas, 10));
    EXPECT_EQ(MainForm->WaveBitmap1->size(), QSize(kWidth, kHeight));
}

}  // namespace
