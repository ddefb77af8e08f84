// The compare command on the real windows of a started program: the message for an
// empty slot, the three shapes of the record, the results window's and the results
// button's states, errors reaching the general error report, the progress caption.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QEvent>
#include <QLocale>
#include <QPushButton>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTextDocument>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include "audio/Bass.h"
#include "audio/SlotWindow.h"
#include "audio/UWave.h"
#include "compare/CompareThread.h"
#include "compare/UStatistic.h"
#include "compare/core/ComparisonRunner.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/OpenDialog.h"
#include "shell/Startup.h"
#include "shell/USettings.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/support/ComparisonWait.h"

namespace {

using namespace comparetest;

// Records the caption each time it changes, with whether the window took input then.
class TCaptionWatch : public QObject {
public:
    struct TSeen {
        QString Caption;
        bool Enabled;
    };
    std::vector<TSeen> Seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowTitleChange) {
            auto* w = static_cast<TFStatistic*>(watched);
            Seen.push_back({w->windowTitle(), w->Result->isEnabled()});
        }
        return false;
    }
};

class ResultsWindow : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageHook([this](TMessageKind kind, const QString& text) { messages.push_back({kind, text}); });
        CreateAllWindows();
        ASSERT_NE(FStatistic, nullptr);
        // The lines of the byte check and the spectral search alone; the robust search
        // that may follow them has its own tests (RobustSearchInTheWindow).
        MainForm->RobustSearch = false;
        song = Probe(2 * 44100, 81);
        songPath = WriteWav(dir, "song.wav", song);
        copyPath = WriteWav(dir, "copy.wav", song);
        clipPath = WriteWav(dir, "clip.wav", Slice(song, 28672, 44100 / 2));
    }
    void TearDown() override
    {
        DestroyAllWindows();
        SetMessageHook(nullptr);
    }
    void Load(const std::string& a, const std::string& b)
    {
        MainForm->OpenFileAt(0, QString::fromStdString(a));
        MainForm->OpenFileAt(1, QString::fromStdString(b));
    }
    // As the user does it: the click goes through the button's handler.
    void Compare() { fixtures::CompareAndWait(); }

    static QStringList Header(const std::string& a, const std::string& b)
    {
        return {U("Анализируемые файлы:"), QString::fromStdString(a), QString::fromStdString(b),
                U("---------------------------------------------------------------"), QString()};
    }
    // The lines and final caption of the search alone, for the same state.
    static std::pair<QStringList, QString> Search(const std::string& a, const std::string& b)
    {
        compare::TCompareInputs inputs;
        inputs.FileName1 = QString::fromStdString(a);
        inputs.FileName2 = QString::fromStdString(b);
        inputs.Step = MainForm->Step;
        inputs.Tolerance = MainForm->Tolerance;
        TRecordingSink sink;
        compare::SearchSpectra(inputs, sink);
        return {sink.Lines, sink.Captions.isEmpty() ? QString() : sink.Captions.back()};
    }

    struct TMessage {
        TMessageKind Kind;
        QString Text;
    };
    std::vector<TMessage> messages;
    fixtures::TempDir dir;
    Pcm song;
    std::string songPath, copyPath, clipPath;
};

TEST_F(ResultsWindow, IsAHiddenToolWindowWithAReadOnlyWrappingMemo)
{
    EXPECT_FALSE(FStatistic->isVisible());
    EXPECT_TRUE(FStatistic->windowFlags() & Qt::Tool);
    EXPECT_EQ(FStatistic->pos(), QPoint(194, 125));
    EXPECT_EQ(FStatistic->size(), QSize(610 - 8, 260 - 27));
    EXPECT_EQ(FStatistic->font().pixelSize(), 10);
    QPlainTextEdit* memo = FStatistic->Result;
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->parentWidget(), FStatistic);
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_FALSE(MainForm->ShowStatBtn->isEnabled());
    FStatistic->show();
    EXPECT_EQ(memo->geometry(), FStatistic->rect());  // fills the client area
    // A long path wraps at the window's width instead of scrolling sideways.
    FStatistic->AppendLine(QString(400, u'x'));
    EXPECT_GT(memo->document()->documentLayout()->documentSize().height(), 1.5);
}

TEST_F(ResultsWindow, EmptySlotGivesTheMessageAndLeavesTheWindowAlone)
{
    // A results window on screen with earlier lines and caption.
    FStatistic->show();
    FStatistic->AppendLine(U("earlier line"));
    FStatistic->ShowCaption(U("12 / 900"));
    const struct {
        const char* Name;
        bool Loaded1, Loaded2;
    } cases[] = {{"none", false, false}, {"only slot 0", true, false}, {"only slot 1", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        messages.clear();
        MainForm->Loaded1 = c.Loaded1;
        MainForm->Loaded2 = c.Loaded2;
        MainForm->FileName1 = MainForm->FileName2 = QString::fromStdString(songPath);
        Compare();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].Kind, TMessageKind::Message);
        EXPECT_EQ(messages[0].Text, U("Файл(ы) для сравнения не загружен(ы)."));
        EXPECT_EQ(FStatistic->Lines(), QStringList{U("earlier line")});
        EXPECT_EQ(FStatistic->windowTitle(), U("12 / 900"));
        EXPECT_TRUE(FStatistic->isVisible());
        EXPECT_TRUE(FStatistic->Result->isEnabled());
        EXPECT_FALSE(MainForm->ShowStatBtn->isEnabled());
    }
}

TEST_F(ResultsWindow, ByteCheckOnWithIdenticalFiles)
{
    const std::string emptyA = dir.File("empty-a.wav"), emptyB = dir.File("empty-b.wav");
    fixtures::WriteBytes(emptyA, {});
    fixtures::WriteBytes(emptyB, {});
    const struct {
        const char* Name;
        std::string A, B;
    } cases[] = {{"one file in both slots", songPath, songPath}, {"two copies", songPath, copyPath},
                 {"two empty files", emptyA, emptyB}};
    ASSERT_TRUE(MainForm->ByteCompare);  // the settings' default
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.A, c.B);
        Compare();
        EXPECT_TRUE(messages.empty());
        const QStringList expected = Header(c.A, c.B) + QStringList{U("Побитовое сравнение..."), U("файлы идентичны.")};
        EXPECT_EQ(FStatistic->Lines(), expected);
        EXPECT_EQ(FStatistic->windowTitle(), U("Результаты"));
        EXPECT_TRUE(FStatistic->isVisible());
        EXPECT_TRUE(FStatistic->Result->isEnabled());
        EXPECT_TRUE(MainForm->ShowStatBtn->isEnabled());
    }
}

TEST_F(ResultsWindow, ByteCheckOnWithDifferentFilesGoesOnToTheSearch)
{
    std::vector<std::uint8_t> bytes;
    {
        std::FILE* f = std::fopen(songPath.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        for (int ch; (ch = std::fgetc(f)) != EOF;) bytes.push_back(std::uint8_t(ch));
        std::fclose(f);
    }
    const std::string appended = dir.File("appended.wav"), changed = dir.File("changed.wav");
    auto plusOne = bytes;
    plusOne.push_back(0);
    fixtures::WriteBytes(appended, plusOne);
    auto oneChanged = bytes;
    oneChanged[bytes.size() / 2] ^= 0x01;
    fixtures::WriteBytes(changed, oneChanged);
    const struct {
        const char* Name;
        std::string A, B;
    } cases[] = {{"one byte appended", songPath, appended}, {"one byte changed", changed, songPath},
                 {"a clip", songPath, clipPath}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(c.A, c.B);
        Compare();
        EXPECT_TRUE(messages.empty());
        const auto [search, caption] = Search(c.A, c.B);
        const QStringList expected = Header(c.A, c.B) +
                                     QStringList{U("Побитовое сравнение..."),
                                                 U("Побитовое сравнение дало отрицательный результат..."), QString(),
                                                 U("Сравнение спектра...")} +
                                     search;
        EXPECT_EQ(FStatistic->Lines(), expected);
        EXPECT_EQ(FStatistic->windowTitle(), caption);
        EXPECT_TRUE(FStatistic->Result->isEnabled());
        EXPECT_TRUE(MainForm->ShowStatBtn->isEnabled());
        EXPECT_EQ(MainForm->LargeStream, 0u);  // the search's streams are released
        EXPECT_EQ(MainForm->SmallStream, 0u);
    }
    // The clip is found: four report lines.
    EXPECT_EQ(FStatistic->Lines()[FStatistic->Lines().size() - 4], U("Найдено предполагаемое вхождение меньшего файла в больший."));
}

TEST_F(ResultsWindow, ByteCheckOffSearchesEvenIdenticalFiles)
{
    MainForm->ByteCompare = false;
    Load(songPath, copyPath);
    Compare();
    const auto [search, caption] = Search(songPath, copyPath);
    const QStringList lines = FStatistic->Lines();
    const QStringList expected = Header(songPath, copyPath) + QStringList{U("Сравнение спектра...")} + search;
    EXPECT_EQ(lines, expected);
    ASSERT_EQ(search.size(), 6);
    EXPECT_EQ(search[2], U("Найдено предполагаемое вхождение меньшего файла в больший."));
    EXPECT_EQ(search[4], U("Начало: 0:00"));
    const std::int64_t chunks = 2 * 44100 * 4 / 64;
    EXPECT_EQ(search[3], U("Совпало чанков: ") + QString::number(chunks - 1) + U(" из ") + QString::number(chunks));
    // The scan stopped at its end chunk: the caption shows the chunk before it.
    EXPECT_EQ(FStatistic->windowTitle(), QString::number(chunks - 1) + U(" / ") + QString::number(chunks));
    EXPECT_EQ(caption, FStatistic->windowTitle());
}

TEST_F(ResultsWindow, SecondComparisonClearsTheFirst)
{
    MainForm->ByteCompare = false;
    Load(songPath, clipPath);
    Compare();
    ASSERT_GT(FStatistic->Lines().size(), 6);
    MainForm->ByteCompare = true;
    Load(copyPath, songPath);
    Compare();
    const QStringList expected = Header(copyPath, songPath) + QStringList{U("Побитовое сравнение..."), U("файлы идентичны.")};
    EXPECT_EQ(FStatistic->Lines(), expected);
    EXPECT_EQ(FStatistic->windowTitle(), U("Результаты"));
}

TEST_F(ResultsWindow, ResultsButtonFollowsComparisonsAndOpens)
{
    Load(songPath, copyPath);
    EXPECT_FALSE(MainForm->ShowStatBtn->isEnabled());
    Compare();
    EXPECT_TRUE(MainForm->ShowStatBtn->isEnabled());
    const QStringList lines = FStatistic->Lines();
    for (std::uint8_t slot : {0, 1}) {
        SCOPED_TRACE(int(slot));
        Compare();
        ASSERT_TRUE(MainForm->ShowStatBtn->isEnabled());
        MainForm->OpenFileAt(slot, QString::fromStdString(copyPath));
        EXPECT_FALSE(MainForm->ShowStatBtn->isEnabled());
        // The window itself is left as it was.
        EXPECT_TRUE(FStatistic->isVisible());
        EXPECT_TRUE(FStatistic->Result->isEnabled());
        EXPECT_FALSE(FStatistic->Lines().isEmpty());
    }
}

TEST_F(ResultsWindow, FileRemovedAfterLoadingGoesToTheErrorReport)
{
    const std::string doomed = dir.File("doomed.wav");
    std::filesystem::copy_file(songPath, doomed);
    Load(songPath, doomed);
    Compare();
    ASSERT_TRUE(MainForm->ShowStatBtn->isEnabled());
    std::filesystem::remove(doomed);
    Compare();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Kind, TMessageKind::ErrorReport);
    EXPECT_TRUE(messages[0].Text.contains(QString::fromStdString(doomed))) << messages[0].Text.toStdString();
    // The lines so far stay; the window takes input again; the button keeps its state.
    const QStringList expected = Header(songPath, doomed) + QStringList{U("Побитовое сравнение...")};
    EXPECT_EQ(FStatistic->Lines(), expected);
    EXPECT_TRUE(FStatistic->isVisible());
    EXPECT_TRUE(FStatistic->Result->isEnabled());
    EXPECT_FALSE(FStatistic->StopBtn->isVisible());
    EXPECT_TRUE(MainForm->ShowStatBtn->isEnabled());
    EXPECT_TRUE(MainForm->CompareBtn->isEnabled());
    // Another comparison can be made at once.
    Load(songPath, copyPath);
    Compare();
    EXPECT_EQ(FStatistic->Lines().back(), U("файлы идентичны."));
}

TEST_F(ResultsWindow, UndecodableFileEndsTheSearchAndTheComparisonFinishes)
{
    const std::string junk = dir.File("junk.wav");
    fixtures::WriteText(junk, "not audio, only text");
    for (std::uint8_t bad : {0, 1}) {
        SCOPED_TRACE(int(bad));
        MainForm->ByteCompare = false;
        if (bad == 0) Load(junk, songPath); else Load(songPath, junk);
        Compare();
        const QStringList lines = FStatistic->Lines();
        ASSERT_GE(lines.size(), 4);
        // The line of the streams as it stands, then the file that cannot be decoded.
        EXPECT_EQ(lines.mid(lines.size() - 4),
                  (QStringList{U("Сравнение спектра..."), U("    Создание потоков..."),
                               U("Не удается создать поток(и). Завершение."),
                               QString::fromStdString(junk) + U(" — не удается декодировать")}));
        EXPECT_EQ(FStatistic->windowTitle(), U("Результаты"));
        EXPECT_TRUE(FStatistic->Result->isEnabled());
        EXPECT_TRUE(MainForm->ShowStatBtn->isEnabled());
        EXPECT_TRUE(messages.empty());
    }
}

TEST_F(ResultsWindow, StepBelowOneIsAnErrorAfterTheAnalysisLine)
{
    MainForm->ByteCompare = false;
    MainForm->Step = 0;
    Load(songPath, clipPath);
    Compare();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Kind, TMessageKind::ErrorReport);
    EXPECT_EQ(FStatistic->Lines().back(), U("    Анализ..."));
    EXPECT_TRUE(FStatistic->Result->isEnabled());
    EXPECT_TRUE(MainForm->CompareBtn->isEnabled());
    EXPECT_FALSE(MainForm->ShowStatBtn->isEnabled());
    EXPECT_EQ(MainForm->LargeStream, 0u);
    EXPECT_EQ(MainForm->SmallStream, 0u);
}

TEST_F(ResultsWindow, CaptionShowsProgressWhileTheWindowIsDisabled)
{
    // A longer search at step 1, so that the caption is rewritten along the way.
    const Pcm longSong = Probe(6 * 44100, 82);
    const std::string a = WriteWav(dir, "long.wav", longSong);
    const std::string b = WriteWav(dir, "other.wav", Probe(44100, 83));
    MainForm->ByteCompare = false;
    MainForm->Step = 1;
    Load(a, b);
    FStatistic->setWindowTitle(U("before"));
    TCaptionWatch watch;
    FStatistic->installEventFilter(&watch);
    Compare();
    FStatistic->removeEventFilter(&watch);
    const QString total = QString::number(6 * 44100 * 4);
    ASSERT_GE(watch.Seen.size(), 2u);
    EXPECT_EQ(watch.Seen.front().Caption, U("Результаты"));
    for (std::size_t i = 1; i < watch.Seen.size(); ++i) {
        EXPECT_TRUE(watch.Seen[i].Caption.endsWith(U(" / ") + total)) << watch.Seen[i].Caption.toStdString();
        EXPECT_FALSE(watch.Seen[i].Enabled);
    }
    EXPECT_EQ(watch.Seen.back().Caption, total + U(" / ") + total);  // not found: the scan ran to its end
    EXPECT_EQ(FStatistic->windowTitle(), watch.Seen.back().Caption);
    // What the platform window was given, without a return to the event loop.
    ASSERT_NE(FStatistic->windowHandle(), nullptr);
    EXPECT_EQ(FStatistic->windowHandle()->title(), watch.Seen.back().Caption);
    EXPECT_EQ(FStatistic->Lines().back(), U("Совпадение не обнаружено."));
}

TEST_F(ResultsWindow, MemoKeepsEmptyLinesInPlace)
{
    FStatistic->Clear();
    EXPECT_TRUE(FStatistic->Lines().isEmpty());
    for (const QStringList& lines : {QStringList{QString()}, QStringList{QString(), U("a")},
                                     QStringList{U("a"), QString(), QString(), U("b")}}) {
        FStatistic->Clear();
        for (const QString& line : lines) FStatistic->AppendLine(line);
        EXPECT_EQ(FStatistic->Lines(), lines);
    }
    // Cleared through the memo itself, the next line is the first again.
    FStatistic->Result->clear();
    FStatistic->AppendLine(U("first"));
    EXPECT_EQ(FStatistic->Lines(), QStringList{U("first")});
}

}  // namespace

// The robust search after the spectral one, as the settings' check box has it.
using RobustSearchInTheWindow = ResultsWindow;

namespace {
QString Similarity(const char* value)
{
    return U("Сходство: ") + QString::fromUtf8(value).replace('.', QLocale::system().decimalPoint());
}
}  // namespace

TEST_F(RobustSearchInTheWindow, FollowsTheSpectralSearchWhenTicked)
{
    ASSERT_TRUE(FSettings->Set6->isChecked());
    FSettings->AcceptBtn->click();  // the defaults, as start-up left them
    ASSERT_TRUE(MainForm->RobustSearch);
    // A clip at 0.650 s (28,672 frames), and the same clip 6 dB down, which the spectral
    // search cannot find.
    const std::string quieter = WriteWav(dir, "quieter.wav", Gain(Slice(song, 28672, 44100 / 2), 0.5));
    const struct {
        const char* Name;
        std::string Clip;
        const char* SpectralLast;
    } cases[] = {{"the same samples", clipPath, "Конец: 0:01"}, {"6 dB down", quieter, "Совпадение не обнаружено."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Load(songPath, c.Clip);
        Compare();
        EXPECT_TRUE(messages.empty());
        const auto [search, caption] = Search(songPath, c.Clip);
        const QStringList expected = Header(songPath, c.Clip) +
                                     QStringList{U("Побитовое сравнение..."),
                                                 U("Побитовое сравнение дало отрицательный результат..."), QString(),
                                                 U("Сравнение спектра...")} +
                                     search +
                                     QStringList{QString(), U("Устойчивый поиск..."),
                                                 U("Найдено вхождение меньшего файла в больший."),
                                                 U("Начало: 0:00.650"), U("Конец: 0:01.150"), Similarity("1.00")};
        EXPECT_EQ(search.back(), U(c.SpectralLast));
        EXPECT_EQ(FStatistic->Lines(), expected);
        EXPECT_EQ(FStatistic->windowTitle(), caption);  // the spectral search's caption stays
        EXPECT_TRUE(FStatistic->Result->isEnabled());
    }
}

TEST_F(RobustSearchInTheWindow, SameRecordingAndNoOccurrence)
{
    MainForm->RobustSearch = true;
    MainForm->ByteCompare = false;
    Load(songPath, copyPath);
    Compare();
    QStringList lines = FStatistic->Lines();
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines.mid(lines.size() - 6),
              QStringList({QString(), U("Устойчивый поиск..."),
                           U("Записи совпадают: одна и та же запись в разных файлах."), U("Начало: 0:00.000"),
                           U("Конец: 0:02.000"), Similarity("1.00")}));
    const std::string other = WriteWav(dir, "other.wav", Probe(44100, 82));
    Load(songPath, other);
    Compare();
    lines = FStatistic->Lines();
    // The two probes share their steady anchor tones: the nearest miss follows.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.mid(lines.size() - 4, 3), QStringList({QString(), U("Устойчивый поиск..."), U("Вхождение не обнаружено.")}));
    EXPECT_TRUE(lines.back().startsWith(U("Ближайшее совпадение: "))) << lines.back().toStdString();
    EXPECT_TRUE(lines.back().endsWith(U(" — ниже порога"))) << lines.back().toStdString();
}

TEST_F(RobustSearchInTheWindow, NothingMoreWhenUntickedIdenticalOrUndecodable)
{
    // Unticked and applied: the lines are the spectral search's alone.
    FSettings->Set6->setChecked(false);
    FSettings->AcceptBtn->click();
    ASSERT_FALSE(MainForm->RobustSearch);
    Load(songPath, clipPath);
    Compare();
    EXPECT_FALSE(FStatistic->Lines().contains(U("Устойчивый поиск...")));
    EXPECT_EQ(FStatistic->Lines().back(), U("Конец: 0:01"));

    MainForm->RobustSearch = true;
    // Identical files end with the byte check, before either search.
    Load(songPath, copyPath);
    Compare();
    EXPECT_EQ(FStatistic->Lines().back(), U("файлы идентичны."));
    // Where the spectral search could not make its streams, neither can this one.
    const std::string junk = dir.File("junk.wav");
    fixtures::WriteText(junk, "not audio");
    Load(songPath, junk);
    Compare();
    EXPECT_EQ(FStatistic->Lines().back(), QString::fromStdString(junk) + U(" — не удается декодировать"));
    EXPECT_TRUE(FStatistic->Result->isEnabled());
}

// The comparison on its worker: the windows go on while it runs, it can be stopped,
// and nothing that would change its files or start another is taken meanwhile.
using WorkerComparison = ResultsWindow;

namespace {

// Counts the events of one kind a widget receives, and how many came while a
// comparison ran.
class TEventCount : public QObject {
public:
    explicit TEventCount(QEvent::Type type) : type_(type) {}
    int All = 0, WhileComparing = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type_) {
            ++All;
            if (MainForm->ComparisonRunning()) ++WhileComparing;
        }
        return false;
    }

private:
    QEvent::Type type_;
};

// Runs action once, at the first progress caption ("i / n") of the results window:
// the search is under way then.
class TAtFirstProgress : public QObject {
public:
    explicit TAtFirstProgress(std::function<void()> action) : action_(std::move(action)) {}
    bool Done = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        static const QRegularExpression progress(QStringLiteral("^[0-9]+ / [0-9]+$"));
        if (!Done && event->type() == QEvent::WindowTitleChange &&
            progress.match(static_cast<QWidget*>(watched)->windowTitle()).hasMatch()) {
            Done = true;
            action_();
        }
        return false;
    }

private:
    std::function<void()> action_;
};

// The first number of each "i / n" caption seen.
std::vector<long long> ProgressPositions(const std::vector<QString>& captions)
{
    std::vector<long long> positions;
    for (const QString& c : captions) {
        const int slash = c.indexOf(U(" / "));
        if (slash > 0) positions.push_back(c.left(slash).toLongLong());
    }
    return positions;
}

}  // namespace

TEST_F(WorkerComparison, WindowsRepaintAndTimersRunWhileItSearches)
{
    // Step 1 over 6 s: millions of chunks. A short clip in the middle, so the report
    // comes soon after the start is found: a caption that ran ahead of the work would
    // have to go back to the final one.
    const Pcm longSong = Probe(6 * 44100, 84);
    const std::string a = WriteWav(dir, "long.wav", longSong);
    const std::string b = WriteWav(dir, "short.wav", Slice(longSong, 3 * 44100, 4410));
    MainForm->ByteCompare = false;
    MainForm->Step = 1;
    Load(a, b);
    FWave->show();
    TEventCount paints(QEvent::Paint);
    FWave->installEventFilter(&paints);
    int ticksWhileComparing = 0;
    std::vector<QString> captions;
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!MainForm->ComparisonRunning()) return;
        ++ticksWhileComparing;
        captions.push_back(FStatistic->windowTitle());
        FWave->update();  // as the slot's own timers do
    });
    timer.start();
    fixtures::CompareAndWait();
    timer.stop();
    FWave->removeEventFilter(&paints);

    EXPECT_GT(ticksWhileComparing, 0);
    EXPECT_GT(paints.WhileComparing, 0);
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(FStatistic->Lines().mid(FStatistic->Lines().size() - 4, 1),
              QStringList{U("Найдено предполагаемое вхождение меньшего файла в больший.")});
    // The caption counted along the way, never went back, and ended on the final text.
    captions.push_back(FStatistic->windowTitle());
    const std::vector<long long> positions = ProgressPositions(captions);
    ASSERT_GE(positions.size(), 2u);
    for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_LE(positions[i - 1], positions[i]) << i;
    EXPECT_EQ(FStatistic->windowTitle(), Search(a, b).second);
}

TEST_F(WorkerComparison, EscapeOrStopEndsItWithTheLine)
{
    const std::string a = WriteWav(dir, "long.wav", Probe(20 * 44100, 85));
    const std::string b = WriteWav(dir, "other.wav", Probe(44100, 86));
    MainForm->ByteCompare = false;
    MainForm->Step = 1;
    Load(a, b);
    const struct {
        const char* Name;
        std::function<void()> Stop;
    } ways[] = {
        {"Escape",
         [] {
             // Where the user's key goes: the window's focus (the button), then up to the window.
             QWidget* target = FStatistic->focusWidget() ? FStatistic->focusWidget() : FStatistic;
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(target, &press);
         }},
        {"the button", [] { FStatistic->StopBtn->click(); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.Name);
        TAtFirstProgress stopper([&] {
            EXPECT_TRUE(FStatistic->StopBtn->isVisible());
            EXPECT_FALSE(FStatistic->Result->isEnabled());
            way.Stop();
        });
        FStatistic->installEventFilter(&stopper);
        fixtures::CompareAndWait();
        FStatistic->removeEventFilter(&stopper);
        ASSERT_TRUE(stopper.Done);
        const QStringList lines = FStatistic->Lines();
        EXPECT_EQ(lines.mid(lines.size() - 3),
                  (QStringList{U("    Создание потоков..."), U("    Анализ..."), U("Сравнение прервано.")}));
        EXPECT_TRUE(messages.empty());
        // The window takes input again; another comparison may start.
        EXPECT_TRUE(FStatistic->Result->isEnabled());
        EXPECT_FALSE(FStatistic->StopBtn->isVisible());
        EXPECT_TRUE(MainForm->CompareBtn->isEnabled());
        EXPECT_TRUE(MainForm->ShowStatBtn->isEnabled());
        EXPECT_FALSE(MainForm->ComparisonRunning());
        EXPECT_EQ(MainForm->LargeStream, 0u);
        EXPECT_EQ(MainForm->SmallStream, 0u);
    }
    // Escape when no comparison runs does nothing.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(FStatistic, &press);
    EXPECT_EQ(FStatistic->Lines().back(), U("Сравнение прервано."));
}

TEST_F(WorkerComparison, RefusesASecondComparisonAndOpensWhileItRuns)
{
    const std::string a = WriteWav(dir, "long.wav", Probe(6 * 44100, 87));
    MainForm->ByteCompare = false;
    MainForm->Step = 1;
    Load(a, clipPath);
    const HSTREAM play1 = PlayStream1, play2 = PlayStream2;
    QEventLoop loop;
    QObject::connect(MainForm, &TMainForm::ComparisonEnded, &loop, &QEventLoop::quit);
    MainForm->CompareBtn->click();
    // Until the worker's end reaches this thread, the comparison runs.
    ASSERT_TRUE(MainForm->ComparisonRunning());
    EXPECT_FALSE(MainForm->CompareBtn->isEnabled());
    const TCompareThread* running = MainForm->CompareThread.get();
    MainForm->CompareBtnClick();  // past the disabled button
    EXPECT_EQ(MainForm->CompareThread.get(), running);
    int dialogs = 0;
    TOpenDialog::TestAnswer = [&]() -> std::optional<QString> {
        ++dialogs;
        return QString::fromStdString(songPath);
    };
    for (std::uint8_t slot : {0, 1}) {
        MainForm->OpenFileAt(slot, QString::fromStdString(songPath));
        MainForm->OpenFile(slot);  // no dialog either
    }
    TOpenDialog::TestAnswer = nullptr;
    EXPECT_EQ(dialogs, 0);
    // The slot windows say so: "Открыть" greyed in the menu, a dragged file turned away.
    TSlotWindow* window = SlotWindow(0);
    window->Actions->popup(window->mapToGlobal(QPoint(10, 10)));
    EXPECT_FALSE(window->OpenItem->isEnabled());
    window->Actions->hide();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString(songPath))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    enter.setAccepted(false);
    QApplication::sendEvent(window, &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_EQ(MainForm->FileName1, QString::fromStdString(a));
    EXPECT_EQ(MainForm->FileName2, QString::fromStdString(clipPath));
    EXPECT_EQ(PlayStream1, play1);
    EXPECT_EQ(PlayStream2, play2);
    loop.exec();
    EXPECT_TRUE(messages.empty());
    // One comparison's record: one header.
    EXPECT_EQ(FStatistic->Lines().count(U("Анализируемые файлы:")), 1);
    EXPECT_EQ(FStatistic->Lines().back(), U("Совпадение не обнаружено."));
    // Once it has ended, files open again.
    window->Actions->popup(window->mapToGlobal(QPoint(10, 10)));
    EXPECT_TRUE(window->OpenItem->isEnabled());
    window->Actions->hide();
    MainForm->OpenFileAt(0, QString::fromStdString(songPath));
    EXPECT_EQ(MainForm->FileName1, QString::fromStdString(songPath));
}

TEST_F(WorkerComparison, ClosingTheProgramStopsItFirst)
{
    const std::string a = WriteWav(dir, "long.wav", Probe(20 * 44100, 88));
    MainForm->ByteCompare = false;
    MainForm->Step = 1;
    Load(a, clipPath);
    bool closed = false;
    TAtFirstProgress closer([&] {
        MainForm->close();  // as the user closes the main window
        closed = true;
    });
    FStatistic->installEventFilter(&closer);
    QEventLoop loop;
    QObject::connect(MainForm, &TMainForm::ComparisonEnded, &loop, &QEventLoop::quit);
    MainForm->CompareBtn->click();
    while (!closed && MainForm->ComparisonRunning()) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    FStatistic->removeEventFilter(&closer);
    ASSERT_TRUE(closed);
    // The worker was stopped and waited for inside the close: nothing of it is left
    // to touch the freed audio layer, and what it had queued finds nothing to end.
    EXPECT_FALSE(MainForm->ComparisonRunning());
    EXPECT_EQ(MainForm->LargeStream, 0u);
    QApplication::processEvents();
    EXPECT_FALSE(MainForm->ComparisonRunning());
    EXPECT_TRUE(messages.empty());
}

TEST_F(WorkerComparison, AFindOpensAtTheTop)
{
    // The robust search's lines after the spectral search's report: more lines than
    // the window shows.
    MainForm->RobustSearch = true;
    Load(songPath, clipPath);
    FStatistic->show();
    Compare();
    ASSERT_EQ(FStatistic->Lines().back().left(9), U("Сходство:"));
    QScrollBar* bar = FStatistic->Result->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the record fits the window: the test shows nothing";
    EXPECT_EQ(bar->value(), 0);
    // No find: the record's end stays in view.
    const std::string other = WriteWav(dir, "other.wav", Probe(44100, 89));
    FStatistic->resize(FStatistic->width(), 60);
    Load(songPath, other);
    Compare();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}
