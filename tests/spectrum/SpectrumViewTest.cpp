// The spectrum operations of the main form in the running program: which ticks draw,
// what a playing slot shows, and the drawer made anew by the open command.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>

#include "audio/Bass.h"
#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/OpenDialog.h"
#include "shell/PaintBox.h"
#include "shell/Startup.h"
#include "spectrum/Visualization.h"
#include "tests/support/Fixtures.h"

namespace {

constexpr QRgb kTeal = 0xff008080u;
constexpr QRgb kSentinel = 0xffff00ffu;
constexpr int kRate = 44100;
// A sine on the centre of FFT bin 25, which column 20 shows (x = 30): with the
// periodic Hann window only bins 24, 25 and 26 hold its energy.
constexpr double kBinHz = 44100.0 / 1024.0;
constexpr int kSineBin = 25;
constexpr int kSineColumn = kSineBin - 5;
// Amplitude 8000 of 32768 in both channels: the bin reads 8000 / 32768 / 2 = 0.122,
// 61 pixels; its two neighbours half of that, 30 pixels.
constexpr double kSineAmplitude = 8000;

// Runs the event loop (and so both RenderTimers) until done() holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop until both slots' RenderTimers have ticked `ticks` more times:
// each tick is a chance to draw, so what a test sees afterwards holds for that many
// ticks however slow the machine (counted, not timed). The counter is connected after
// the window's own handler, so a counted tick has been handled.
void PumpTicks(int ticks)
{
    int fired[2] = {0, 0};
    QMetaObject::Connection counters[2];
    for (std::uint8_t slot : {std::uint8_t{0}, std::uint8_t{1}})
        counters[slot] = QObject::connect(SlotWindow(slot)->RenderTimer, &QTimer::timeout, [&fired, slot] { ++fired[slot]; });
    EXPECT_TRUE(PumpUntil([&] { return fired[0] >= ticks && fired[1] >= ticks; }, 60000)) << "the timers stopped";
    for (const auto& c : counters) QObject::disconnect(c);
}

bool AnyHeight(const TSpectrum& s)
{
    for (int i = 0; i < TSpectrum::kColumns; ++i)
        if (s.Bars[i] != 0 || s.Peaks[i] != 0) return true;
    return false;
}

int Teal(const QImage& image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == kTeal;
    return n;
}

// Height of the bar drawn at x: the teal run from the baseline up (the dot included
// when it sits on the bar).
int RunAt(const QImage& image, int x, int base)
{
    int n = 0;
    for (int y = base; y >= 0 && image.pixel(x, y) == kTeal; --y) ++n;
    return n;
}

class SpectrumProgram : public testing::Test {
public:  // the cases' tables reach the helpers too
    void SetUp() override
    {
        fixtures::WriteWav16(sine, fixtures::Sine(kRate * 20, kSineBin * kBinHz, kSineAmplitude), 2);
        fixtures::WriteWav16(shortSine, fixtures::Sine(kRate / 5, kSineBin * kBinHz, kSineAmplitude), 2);
        SetMessageHook([this](TMessageKind, const QString& text) { messages.push_back(text); });
        TOpenDialog::TestAnswer = [this]() -> std::optional<QString> { return answer; };
        Spectrum1.reset();
        Spectrum2.reset();
        CreateAllWindows();
        // Play on the silent output, whatever the machine has.
        BASS_Free();
        BASS_Init(0, 44100, 0, nullptr, nullptr);
    }
    void TearDown() override
    {
        DestroyAllWindows();
        Spectrum1.reset();
        Spectrum2.reset();
        TOpenDialog::TestAnswer = nullptr;
        SetMessageHook(nullptr);
        EXPECT_TRUE(messages.empty()) << messages.front().toStdString();
    }

    // The slot window's "Открыть" with the dialog answering path (nullopt: cancel).
    void Open(std::uint8_t slot, std::optional<std::string> path)
    {
        answer = path ? std::optional<QString>(QString::fromStdString(*path)) : std::nullopt;
        SlotWindow(slot)->OpenItem->trigger();
        MainForm->WaitFileOpen(slot);
    }
    QImage& Canvas(std::uint8_t slot) { return SlotWindow(slot)->VisWave->Canvas(); }
    HSTREAM Stream(std::uint8_t slot) const { return slot == 0 ? PlayStream1 : PlayStream2; }
    TSpectrum* Drawer(std::uint8_t slot) const { return (slot == 0 ? Spectrum1 : Spectrum2).get(); }
    bool& Setting(std::uint8_t slot) { return slot == 0 ? MainForm->ShowSpectrum1 : MainForm->ShowSpectrum2; }

    // Opens the sine into the slot and plays it until its bars have risen.
    void PlayUntilBarsRise(std::uint8_t slot)
    {
        Open(slot, sine);
        ASSERT_NE(Stream(slot), 0u);
        ASSERT_NE(Drawer(slot), nullptr);
        MainForm->PlaySlot(slot);
        ASSERT_TRUE(PumpUntil([&] { return Drawer(slot)->Bars[kSineColumn] > 0; }))
            << "no frame drew the playing sine";
    }

    fixtures::TempDir dir;
    std::string sine = dir.File("sine-1077hz-20s.wav");
    std::string shortSine = dir.File("sine-1077hz-0.2s.wav");
    std::optional<QString> answer;
    std::vector<QString> messages;
};

}  // namespace

TEST_F(SpectrumProgram, StartsWithTheSettingOnAndNoDrawers)
{
    EXPECT_TRUE(MainForm->ShowSpectrum1);
    EXPECT_TRUE(MainForm->ShowSpectrum2);
    EXPECT_EQ(Spectrum1, nullptr);
    EXPECT_EQ(Spectrum2, nullptr);
}

// Each slot playing the sine: its own box shows bars 61 high in column 20 and 30 in
// its neighbours, nothing elsewhere, and the other slot's box is left alone.
TEST_F(SpectrumProgram, APlayingSlotMovesItsOwnBars)
{
    for (std::uint8_t slot : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::uint8_t other = 1 - slot;
        Canvas(other).fill(kSentinel);
        const QImage otherBefore = Canvas(other).copy();
        const std::optional<std::array<std::int32_t, TSpectrum::kColumns>> otherBars =
            Drawer(other) ? std::optional(Drawer(other)->Bars) : std::nullopt;

        PlayUntilBarsRise(slot);
        EXPECT_EQ(BASS_ChannelIsActive(Stream(slot)), BASS_ACTIVE_PLAYING);
        const TSpectrum& s = *Drawer(slot);
        EXPECT_EQ(s.Bitmap.size(), QSize(692, 111));
        // A few more frames, so the columns hold what the stationary tone gives.
        PumpTicks(6);
        for (int i = 0; i < TSpectrum::kColumns; ++i) {
            SCOPED_TRACE("column " + std::to_string(i));
            int want = 0;
            if (i == kSineColumn) want = 61;
            if (i == kSineColumn - 1 || i == kSineColumn + 1) want = 30;
            EXPECT_NEAR(s.Bars[i], want, 1);
            EXPECT_NEAR(s.Peaks[i], want, 1);
        }
        const QImage& box = Canvas(slot);
        EXPECT_NEAR(RunAt(box, 10 + kSineColumn, 101), 62, 1);  // 61 of bar and the dot on it
        EXPECT_NEAR(RunAt(box, 10 + kSineColumn + 1, 101), 31, 1);
        EXPECT_EQ(RunAt(box, 10 + kSineColumn + 5, 101), 1);     // only the dot
        EXPECT_EQ(RunAt(box, 9, 101), 0);
        EXPECT_EQ(RunAt(box, 139, 101), 0);
        EXPECT_EQ(Canvas(other), otherBefore);
        if (otherBars) {
            EXPECT_EQ(Drawer(other)->Bars, *otherBars);
        }
        MainForm->StopSlot(slot);
    }
}

// With the setting off nothing is drawn, and the last frame stays; switched on again,
// frames resume at the next tick.
TEST_F(SpectrumProgram, SettingOffDrawsNothing)
{
    PlayUntilBarsRise(0);
    Setting(0) = false;
    Canvas(0).fill(kSentinel);
    const QImage before = Canvas(0).copy();
    const auto bars = Spectrum1->Bars;
    const auto peaks = Spectrum1->Peaks;
    for (int k = 0; k < 5; ++k) MainForm->RenderSpectrum(0);
    PumpTicks(6);
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PLAYING);
    EXPECT_EQ(Canvas(0), before);
    EXPECT_EQ(Spectrum1->Bars, bars);
    EXPECT_EQ(Spectrum1->Peaks, peaks);

    Setting(0) = true;
    MainForm->RenderSpectrum(0);
    EXPECT_NE(Canvas(0), before);
    EXPECT_GT(Teal(Canvas(0)), 0);
}

// The guards on the stream: paused, stopped, played to its end, or a file the library
// could not open. Each time the box and the heights stay as they were.
TEST_F(SpectrumProgram, NoFrameUnlessTheStreamIsPlaying)
{
    struct Case {
        const char* name;
        std::function<void(SpectrumProgram&)> leave;  // from a playing slot 0
        DWORD active;
    };
    const Case cases[] = {
        {"paused", [](SpectrumProgram&) { MainForm->PauseSlot(0); }, BASS_ACTIVE_PAUSED},
        {"stopped", [](SpectrumProgram&) { MainForm->StopSlot(0); }, BASS_ACTIVE_STOPPED},
        {"played to its end",
         [](SpectrumProgram& t) {
             t.Open(0, t.shortSine);
             MainForm->PlaySlot(0);
             ASSERT_TRUE(PumpUntil([] { return BASS_ChannelIsActive(PlayStream1) == BASS_ACTIVE_STOPPED; }));
         },
         BASS_ACTIVE_STOPPED},
        {"not audio",
         [](SpectrumProgram& t) {
             fixtures::WriteText(t.dir.File("not-audio.wav"), "plainly not a recording");
             t.Open(0, t.dir.File("not-audio.wav"));
             MainForm->PlaySlot(0);
         },
         BASS_ACTIVE_STOPPED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayUntilBarsRise(0);
        c.leave(*this);
        ASSERT_EQ(BASS_ChannelIsActive(PlayStream1), c.active);
        ASSERT_NE(Spectrum1, nullptr);
        Canvas(0).fill(kSentinel);
        const QImage before = Canvas(0).copy();
        const auto bars = Spectrum1->Bars;
        const auto peaks = Spectrum1->Peaks;
        for (int k = 0; k < 5; ++k) MainForm->RenderSpectrum(0);
        PumpTicks(5);
        EXPECT_EQ(Canvas(0), before);
        EXPECT_EQ(Spectrum1->Bars, bars);
        EXPECT_EQ(Spectrum1->Peaks, peaks);
    }
    // And a paused slot that plays again draws again.
    PlayUntilBarsRise(0);
    MainForm->PauseSlot(0);
    Canvas(0).fill(kSentinel);
    MainForm->PlaySlot(0);
    ASSERT_TRUE(PumpUntil([&] { return Teal(Canvas(0)) > 0; }));
}

// A stream playing in a slot whose open command never ran: there is no drawer, and
// nothing is drawn until CreateSpectrum makes one. Slots other than 0 and 1 are ignored.
TEST_F(SpectrumProgram, NothingBeforeTheSlotsFirstOpen)
{
    const QByteArray path = QByteArray::fromStdString(sine);
    PlayStream1 = BASS_StreamCreateFile(0, path.constData(), 0, 0, 0);
    ASSERT_NE(PlayStream1, 0u);
    BASS_ChannelPlay(PlayStream1, 0);
    ASSERT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PLAYING);
    Canvas(0).fill(kSentinel);
    const QImage before = Canvas(0).copy();
    for (int k = 0; k < 5; ++k) MainForm->RenderSpectrum(0);
    PumpTicks(5);
    EXPECT_EQ(Spectrum1, nullptr);
    EXPECT_EQ(Canvas(0), before);

    MainForm->CreateSpectrum(2);
    MainForm->RenderSpectrum(2);
    MainForm->CreateSpectrum(255);
    EXPECT_EQ(Spectrum1, nullptr);
    EXPECT_EQ(Spectrum2, nullptr);

    MainForm->CreateSpectrum(0);
    ASSERT_NE(Spectrum1, nullptr);
    EXPECT_EQ(Spectrum2, nullptr);
    MainForm->RenderSpectrum(0);
    EXPECT_NE(Canvas(0), before);
    EXPECT_GT(Spectrum1->Bars[kSineColumn], 0);
}

// Cancelling the dialog still makes a new drawer: it takes the box's size of that
// moment, starts from zero, and draws the stream that plays on.
TEST_F(SpectrumProgram, CancelledOpenStillReplacesTheDrawer)
{
    PlayUntilBarsRise(0);
    const HSTREAM playing = PlayStream1;
    const QSize oldSize = Spectrum1->Bitmap.size();
    EXPECT_EQ(oldSize, SlotWindow(0)->VisWave->size());

    SlotWindow(0)->resize(SlotWindow(0)->width() + 100, SlotWindow(0)->height() + 60);
    ASSERT_TRUE(PumpUntil([&] { return SlotWindow(0)->VisWave->size() != oldSize; }));
    const QSize newSize = SlotWindow(0)->VisWave->size();

    // Stop the ticks for a moment, so the new drawer is seen as it was made.
    SlotWindow(0)->RenderTimer->stop();
    Open(0, std::nullopt);
    EXPECT_EQ(PlayStream1, playing);
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PLAYING);
    ASSERT_NE(Spectrum1, nullptr);
    EXPECT_EQ(Spectrum1->Bitmap.size(), newSize);
    EXPECT_FALSE(AnyHeight(*Spectrum1));

    // Its first frame: the baseline of the new height, the tone's column at its height.
    Canvas(0).fill(kSentinel);
    MainForm->RenderSpectrum(0);
    const int base = newSize.height() - 10;
    EXPECT_NEAR(RunAt(Canvas(0), 10 + kSineColumn, base), 62, 1);
    EXPECT_EQ(Canvas(0).pixel(10, base), kTeal);
    EXPECT_EQ(Canvas(0).pixel(10 + kSineColumn, base - 70), 0xffffffffu);
    EXPECT_EQ(Canvas(0).pixel(newSize.width() - 1, 0), 0xffffffffu);  // the whole box is covered
    SlotWindow(0)->RenderTimer->start();
}

// A box grown after the drawer was made keeps its extra area; the drawer's own area
// is drawn as before.
TEST_F(SpectrumProgram, LaterResizeKeepsTheDrawersSize)
{
    PlayUntilBarsRise(0);
    const QSize made = Spectrum1->Bitmap.size();
    SlotWindow(0)->resize(SlotWindow(0)->width() + 50, SlotWindow(0)->height() + 40);
    ASSERT_TRUE(PumpUntil([&] { return SlotWindow(0)->VisWave->size() != made; }));
    const QSize box = SlotWindow(0)->VisWave->size();
    ASSERT_GT(box.width(), made.width());
    ASSERT_GT(box.height(), made.height());

    SlotWindow(0)->RenderTimer->stop();
    Canvas(0).fill(kSentinel);
    MainForm->RenderSpectrum(0);
    EXPECT_EQ(Spectrum1->Bitmap.size(), made);
    EXPECT_EQ(Canvas(0).pixel(made.width() - 1, made.height() - 1), 0xffffffffu);
    EXPECT_EQ(Canvas(0).pixel(made.width(), 0), kSentinel);
    EXPECT_EQ(Canvas(0).pixel(0, made.height()), kSentinel);
    EXPECT_NEAR(RunAt(Canvas(0), 10 + kSineColumn, made.height() - 10), 62, 1);
    SlotWindow(0)->RenderTimer->start();
}
