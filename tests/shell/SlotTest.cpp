// The slot windows and the slot commands: open, play, pause, stop, the time text.
#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QTabWidget>
#include <QMimeData>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "audio/SlotCommands.h"
#include "audio/SlotWindow.h"
#include "audio/TimeText.h"
#include "audio/UWave.h"
#include "audio/UWave1.h"
#include "info/UInfo.h"
#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/PaintBox.h"
#include "waveform/ScanThread.h"
#include "tests/shell/ShellFixture.h"
#include "tests/support/Fixtures.h"

namespace {

// Two short recordings of different lengths and an MP3.
class SlotProgram : public StartedProgram {
protected:
    // The recordings are written before the base SetUp creates the windows, because start-up may
    // already load them through files. Their lengths of two and three seconds let a test tell
    // which one a stream came from.
    void SetUp() override
    {
        fixtures::WriteWav16(wavA, fixtures::Sine(44100 * 2, 440, 8000), 2);
        fixtures::WriteWav16(wavB, fixtures::Sine(44100 * 3, 660, 8000), 2);
        StartedProgram::SetUp();
    }
    // The open command, and the end of its probe.
    void Open(std::uint8_t slot, const std::string& path)
    {
        // Has to be set before the trigger, since the open dialog asks for its answer while the
        // command runs.
        answer = QString::fromStdString(path);
        (slot == 0 ? static_cast<TSlotWindow*>(FWave) : FWave1)->OpenItem->trigger();
        // The command returns before the probe has ended. Waiting here lets a test look at the
        // stream handle and the caption straight after Open().
        MainForm->WaitFileOpen(slot);
    }

    // Declared before the two paths, because members are initialised in declaration order and both
    // paths call dir.File().
    fixtures::TempDir dir;
    std::string wavA = dir.File("a.wav");
    std::string wavB = dir.File("b.wav");
};

}  // namespace

TEST(WavRule, MatchesDotWavAnywhereInThePathInAnyAsciiCase)
{
    // The rule searches the whole path, not just the extension: an MP3 matches through its folder
    // "old.wav files", and "song.wave" matches because it contains ".wav".
    const struct {
        const char* path;
        bool matches;
    } cases[] = {
        {"/music/Take.WaV", true},
        {"/music/take.wav", true},
        {"/music/old.wav files/song.mp3", true},
        {"/music/song.mp3", false},
        {"/music/wav/song.mp3", false},  // no dot before it
        {"/music/song.wave", true},
        {"/music/песня.WAV", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchesWavRule(QString::fromUtf8(c.path)), c.matches) << c.path;
}

TEST(TimeTextTable, MinutesColonTwoDigitSeconds)
{
    // Fractions are cut off, not rounded: 9.99 gives 0:09. Minutes never turn into hours: 3725.5
    // is 62 * 60 + 5.5, so 62:05.
    const struct {
        float seconds;
        const char* text;
    } cases[] = {{0, "0:00"}, {9.99f, "0:09"}, {60, "1:00"}, {61, "1:01"}, {605, "10:05"}, {3725.5f, "62:05"}};
    for (const auto& c : cases) EXPECT_EQ(TimeText(c.seconds), c.text) << c.seconds;
}

TEST_F(SlotProgram, FormatTimeOfAStreamPosition)
{
    Open(0, wavA);
    ASSERT_NE(PlayStream1, 0u);
    EXPECT_EQ(MainForm->FormatTime(PlayStream1, 0), "0:00");
    // A second of this 16-bit stereo stream at 44100 Hz is 44100 * 4 = 176400 bytes, so 65 of them
    // read 1:05. The position lies far past the two-second recording: only the format matters, not
    // the length.
    EXPECT_EQ(MainForm->FormatTime(PlayStream1, QWORD(65) * 176400), "1:05");
    // One 4-byte sample frame short of a full second still shows 0:00.
    EXPECT_EQ(MainForm->FormatTime(PlayStream1, QWORD(176400) - 4), "0:00");
}

TEST_F(SlotProgram, WindowsAreLaidOutAsTheyWereDesigned)
{
    for (TSlotWindow* w : {static_cast<TSlotWindow*>(FWave), static_cast<TSlotWindow*>(FWave1)}) {
        EXPECT_EQ(w->windowTitle(), "Ничего не загружено");
        // The designed size of 700 x 230 includes the frame, which Qt's size() leaves out.
        EXPECT_EQ(w->size(), QSize(700 - kFrameWidth, 230 - kFrameHeight));
        EXPECT_EQ(w->WaveBox->size(), QSize(692, 89));
        EXPECT_EQ(w->VisWave->size(), QSize(692, 111));
        // The render timer runs from start-up at 33 ms, about 30 ticks a second, even with nothing
        // loaded; the 20 ms wave timer is still idle.
        EXPECT_TRUE(w->RenderTimer->isActive());
        EXPECT_EQ(w->RenderTimer->interval(), 33);
        EXPECT_FALSE(w->WaveTimer->isActive());
        EXPECT_EQ(w->WaveTimer->interval(), 20);
        QStringList items;
        for (QAction* a : w->Actions->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
        EXPECT_EQ(items, QStringList({"Открыть", "-", "Играть", "Пауза", "Стоп"}));
    }
    EXPECT_EQ(FWave->pos(), QPoint(313, 178));
    EXPECT_EQ(FWave1->pos(), QPoint(390, 412));
}

TEST_F(SlotProgram, CancellingTheDialogChangesNothing)
{
    // An empty optional stands for a cancelled dialog, in contrast to an answer that holds a path.
    answer.reset();
    FWave->N1->trigger();
    EXPECT_FALSE(MainForm->Loaded1);
    EXPECT_TRUE(MainForm->FileName1.isEmpty());
    EXPECT_EQ(PlayStream1, 0u);
    EXPECT_EQ(FWave->windowTitle(), "Ничего не загружено");
}

TEST_F(SlotProgram, OpeningLoadsTheSlotAndDisablesTheResultsButton)
{
    // Start-up leaves this button disabled, so without enabling it first the last check would pass
    // whatever the open command did.
    MainForm->ShowStatBtn->setEnabled(true);  // as after a comparison
    Open(1, wavB);
    EXPECT_TRUE(MainForm->Loaded2);
    EXPECT_FALSE(MainForm->Loaded1);
    EXPECT_EQ(MainForm->FileName2, QString::fromStdString(wavB));
    EXPECT_NE(PlayStream2, 0u);
    EXPECT_EQ(PlayStream1, 0u);
    EXPECT_EQ(FWave1->windowTitle(), QString::fromStdString(wavB));
    EXPECT_FALSE(MainForm->ShowStatBtn->isEnabled());
}

TEST_F(SlotProgram, AFileTheLibraryCannotOpenStillLoadsTheSlot)
{
    const std::string text = dir.File("notes.txt");
    fixtures::WriteText(text, "not audio at all");
    Open(0, text);
    // Loaded1 says that the slot has taken a path, not that it can play. The stream handle stays
    // 0, so code that needs a stream has to look at the handle.
    EXPECT_TRUE(MainForm->Loaded1);
    EXPECT_EQ(PlayStream1, 0u);
    EXPECT_EQ(MainForm->FileName1, QString::fromStdString(text));
    MainForm->PlaySlot(0);  // plays nothing, says nothing
    EXPECT_TRUE(messages.empty());
}

// Runs the event loop until done() holds (the watchdog only turns a hang into a
// failure).
template <typename Done>
bool RunEventsUntil(Done done)
{
    // Each pass handles events for at most about 10 ms, and the wait gives up after 60 seconds.
    // done() is asked once more at the end, so a condition met in the very last pass still counts.
    QElapsedTimer watchdog;
    watchdog.start();
    while (!done() && watchdog.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Until the slot's pending open has ended and been applied.
void RunUntilOpened(std::uint8_t slot)
{
    // A slot has an open pending as long as its Probe is set. A fatal failure here leaves only
    // this helper, so the calling test checks the stream itself afterwards.
    ASSERT_TRUE(RunEventsUntil([slot] { return !(slot == 0 ? MainForm->PendingOpen1 : MainForm->PendingOpen2).Probe; }))
        << "the open never ended";
}

// The open command returns before the file is probed: the path, info and caption are
// there at once, the stream and the level scan come through the event loop. Meanwhile
// the slot can be played (nothing) and opened again; only the last open's result
// counts.
TEST_F(SlotProgram, OpeningProbesTheFileOffTheWindowThread)
{
    answer = QString::fromStdString(wavA);
    FWave->N1->trigger();
    EXPECT_TRUE(MainForm->Loaded1);
    EXPECT_EQ(FWave->windowTitle(), QString::fromStdString(wavA));
    // No events have been processed since the trigger, so the probe's result cannot have been
    // applied yet, however fast the probe was.
    EXPECT_EQ(PlayStream1, 0u) << "no stream before the event loop runs";
    EXPECT_FALSE(LevelScanRunning(*MainForm, 0));
    MainForm->PlaySlot(0);
    // The second open starts while the first is still pending, which makes the first one
    // superseded.
    answer = QString::fromStdString(wavB);
    FWave->N1->trigger();
    RunUntilOpened(0);
    ASSERT_NE(PlayStream1, 0u);
    // Three seconds at 4 bytes a frame are 529200 bytes; the first file would give 44100 * 2 * 4 =
    // 352800.
    EXPECT_EQ(BASS_ChannelGetLength(PlayStream1), QWORD(44100 * 3 * 4)) << "the second file's stream";
    EXPECT_EQ(FWave->windowTitle(), QString::fromStdString(wavB));
    // The scan starts only after the probe's result is applied, so it is awaited separately before
    // its value is read.
    WaitLevelScan(*MainForm, 0);
    EXPECT_NE(MainForm->BytesPerColumn1.load(), 0u) << "the level scan followed the probe";
    // The first open's late result changes nothing; its probe is released once ended.
    EXPECT_TRUE(RunEventsUntil([] { return MainForm->SupersededProbes.empty(); }));
    // Checked again once the superseded probe is gone, because its late end is the moment at which
    // the first file could have replaced the second.
    EXPECT_EQ(BASS_ChannelGetLength(PlayStream1), QWORD(44100 * 3 * 4));
    EXPECT_EQ(FWave->windowTitle(), QString::fromStdString(wavB));
    EXPECT_TRUE(messages.empty());
}

// A file that cannot be decoded says so in its slot's caption, after the path, once
// its probe has ended; no message box. What decodes keeps the path alone.
TEST_F(SlotProgram, AnUndecodableFileSaysSoInTheCaption)
{
    // The extensions promise audio on purpose: only decoding decides about the caption, not the
    // name.
    const std::string text = dir.File("notes.mp3"), empty = dir.File("empty.wav"), mp3 = dir.File("c.mp3");
    fixtures::WriteText(text, "not audio at all");
    fixtures::WriteBytes(empty, {});
    fixtures::Encode(wavA, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const QString undecodable = QStringLiteral(" — не удается декодировать");
    const struct {
        std::string Path;
        bool Decodes;
    } cases[] = {
        {text, false}, {empty, false}, {dir.File("missing.wav"), false}, {dir.Path(), false},
        {wavA, true},  {mp3, true},
    };
    // The four failing paths come first, so the two good ones are opened in slots whose caption
    // still carries the suffix, and must lose it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        for (std::uint8_t slot : {0, 1}) {
            Open(slot, c.Path);
            const QString path = QString::fromStdString(c.Path);
            EXPECT_EQ(SlotWindow(slot)->windowTitle(), c.Decodes ? path : path + undecodable);
            EXPECT_EQ((slot == 0 ? PlayStream1 : PlayStream2) != 0, c.Decodes);
            // The suffix belongs to the caption alone; the stored file name must stay usable as a
            // path.
            EXPECT_EQ(slot == 0 ? MainForm->FileName1 : MainForm->FileName2, path) << "the path stays the path";
        }
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(SlotProgram, ReopeningASlotReleasesItsPreviousStream)
{
    Open(0, wavA);
    // Copied, because the second open overwrites PlayStream1 and the old handle is still needed
    // below.
    const HSTREAM first = PlayStream1;
    MainForm->PlaySlot(0);
    ASSERT_EQ(BASS_ChannelIsActive(first), BASS_ACTIVE_PLAYING);
    Open(0, wavB);
    EXPECT_NE(PlayStream1, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(first), BASS_ACTIVE_STOPPED);
    // BASS reports an invalid handle as stopped too, so the check above cannot tell a stopped
    // stream from a freed one. The length query can: it returns all bits set on an error.
    EXPECT_EQ(BASS_ChannelGetLength(first), ~QWORD(0));  // no longer a valid handle
}

TEST_F(SlotProgram, PlayingOneSlotStopsTheOtherPauseAndStopActAlone)
{
    Open(0, wavA);
    Open(1, wavB);
    FWave->N2->trigger();  // "Играть" in slot 0
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PLAYING);
    FWave1->N3->trigger();  // "Играть" in slot 1
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_STOPPED);
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream2), BASS_ACTIVE_PLAYING);
    // Slot 0 plays again, so that a pause or stop in slot 1 that reached across would show here.
    FWave->N2->trigger();
    FWave1->N4->trigger();  // "Пауза" in slot 1 leaves slot 0 alone
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PLAYING);
    FWave1->N5->trigger();  // "Стоп" in slot 1 too
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PLAYING);
    FWave->N3->trigger();
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_PAUSED);
    FWave->N4->trigger();
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_STOPPED);
}

TEST_F(SlotProgram, TransportOnAnEmptySlotOnlyStopsTheOther)
{
    Open(0, wavA);
    MainForm->PlaySlot(0);
    // Even without a stream of its own, playing a slot stops the other one; pausing or stopping
    // the empty slot then has to pass silently.
    MainForm->PlaySlot(1);  // slot 1 is empty
    EXPECT_EQ(BASS_ChannelIsActive(PlayStream1), BASS_ACTIVE_STOPPED);
    MainForm->PauseSlot(1);
    MainForm->StopSlot(1);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SlotProgram, AWavPathHidesTheSlotsTagGroupUntilItHoldsAnotherKind)
{
    Open(1, wavB);
    // isHidden() tells whether the group itself was hidden. isVisible() would also be false for a
    // group that merely sits on a tab page not in front.
    EXPECT_TRUE(FInfo->GroupB2->isHidden());
    EXPECT_FALSE(FInfo->GroupB1->isHidden());
    // Brings slot 1's page to the front before the height is measured: 119 with the tag group
    // hidden, 282 with it shown, both including the frame.
    FInfo->PageControl1->setCurrentIndex(1);
    EXPECT_EQ(FInfo->height() + kFrameHeight, 119);
    // A later MP3 in the same slot shows the group again, at the window's full height.
    const std::string mp3 = dir.File("c.mp3");
    fixtures::Encode(wavA, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});
    Open(1, mp3);
    EXPECT_FALSE(FInfo->GroupB2->isHidden());
    EXPECT_EQ(FInfo->height() + kFrameHeight, 282);
}

TEST_F(SlotProgram, AnMp3PathKeepsTheTagGroup)
{
    const std::string mp3 = dir.File("c.mp3");
    fixtures::Encode(wavA, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});
    // Taken before the open, so the check compares with the start-up height instead of a fixed
    // number.
    const int height = FInfo->height();
    Open(0, mp3);
    EXPECT_FALSE(FInfo->GroupB1->isHidden());
    EXPECT_EQ(FInfo->height(), height);
}

TEST_F(SlotProgram, AFileDroppedOnASlotWindowLoadsIntoThatSlot)
{
    // Both events only point to this object, so it has to outlive them.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(wavB))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(FWave1, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(FWave1, &drop);
    // Needs no wait for the probe: the slot takes the path as soon as the drop is handled, and the
    // stream follows later.
    EXPECT_TRUE(MainForm->Loaded2);
    EXPECT_EQ(MainForm->FileName2, QString::fromStdString(wavB));
    EXPECT_FALSE(MainForm->Loaded1);
}

namespace {
class CommandLine : public SlotProgram {
protected:
    void SetUp() override
    {
        // Filled in before the base SetUp, which passes the list to start-up. The paths are
        // already known from the member initialisers, and SlotProgram::SetUp writes the files
        // before the windows are created.
        files = {QString::fromStdString(wavA), QString::fromStdString(wavB)};
        SlotProgram::SetUp();
    }
};
}  // namespace

TEST_F(CommandLine, FilesNamedAtStartLoadIntoSlotZeroAndOne)
{
    // Files given at start-up are probed in the background as well, so both slots are awaited
    // before their streams are checked.
    MainForm->WaitFileOpen(0);
    MainForm->WaitFileOpen(1);
    EXPECT_EQ(MainForm->FileName1, files[0]);
    EXPECT_EQ(MainForm->FileName2, files[1]);
    EXPECT_EQ(FWave->windowTitle(), files[0]);
    EXPECT_EQ(FWave1->windowTitle(), files[1]);
    EXPECT_NE(PlayStream1, 0u);
    EXPECT_NE(PlayStream2, 0u);
}
