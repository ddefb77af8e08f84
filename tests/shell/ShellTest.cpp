// Start-up, the main window's toolbar and toggles, and the general error report.
#include <stdexcept>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFileDialog>
#include <QLabel>
#include <QSet>
#include <QMessageBox>
#include <QTimer>
#include <QScreen>
#include <QToolButton>

#include "audio/UWave.h"
#include "audio/UWave1.h"
#include "compare/UStatistic.h"
#include "info/UInfo.h"
#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/OpenDialog.h"
#include "shell/USettings.h"
#include "tests/shell/ShellFixture.h"
#include "tests/support/Fixtures.h"

namespace {

// A menu is a top-level window of its own, so it is filtered out by class name. A window that was
// closed but still exists is left out too, because only isVisible() counts here.
QList<QWidget*> VisibleWindows()
{
    QList<QWidget*> visible;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow() && !w->inherits("QMenu")) visible << w;
    return visible;
}

}  // namespace

using StartUp = StartedProgram;

TEST_F(StartUp, ShowsExactlyFiveWindowsAndNoMessage)
{
    const QList<QWidget*> visible = VisibleWindows();
    // The count and the five membership checks below fix the exact set between them: an extra
    // window breaks the count, and one window in place of another breaks a membership check.
    EXPECT_EQ(visible.size(), 5);
    // The casts give the braced list a single element type, which the loop needs because the
    // pointers have different classes.
    for (QWidget* w : {static_cast<QWidget*>(MainForm), static_cast<QWidget*>(FWave), static_cast<QWidget*>(FWave1),
                       static_cast<QWidget*>(FInfo), static_cast<QWidget*>(FSettings)})
        EXPECT_TRUE(visible.contains(w)) << w->windowTitle().toStdString();
    // The results window must already exist here, only hidden, since it is dereferenced. FRun is
    // still null after start-up, so code that uses it has to check first.
    EXPECT_FALSE(FStatistic->isVisible());
    EXPECT_EQ(FRun, nullptr);
    // No output device here: the program starts all the same and says nothing.
    EXPECT_TRUE(messages.empty());
}

TEST_F(StartUp, MainWindowIsAToolbarStripAlongTheTop)
{
    EXPECT_EQ(MainForm->windowTitle(), "Pairsound");
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(MainForm->pos(), area.topLeft());
    // Qt's width() and height() leave out the window frame, so the frame constants are added to
    // compare the outer size: the full width of the available area, and 67 pixels high.
    EXPECT_EQ(MainForm->width() + kFrameWidth, area.width());
    EXPECT_EQ(MainForm->height() + kFrameHeight, 67);

    struct Button {
        QToolButton* button;
        int left;
        const char* hint;
        bool enabled;
    };
    // Each button is 33 wide, so 8, 41 and 74 stand edge to edge. The third ends at 107, and the
    // next starts at 130, a gap of 23 that splits the strip into two groups; 163 is again 130 +
    // 33.
    const Button buttons[] = {
        {MainForm->ShowBtn, 8, "Отобразить/српрятать", true},
        {MainForm->TagViewBtn, 41, "Показать/скрыть mp3 таги", true},
        {MainForm->SettingsBtn, 74, "Настройки", true},
        {MainForm->CompareBtn, 130, "Сравнить", true},
        {MainForm->ShowStatBtn, 163, "Показать/скрыть результат", false},
    };
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.hint);
        EXPECT_EQ(b.button->geometry(), QRect(b.left, 2, 33, 33));
        EXPECT_EQ(b.button->toolTip(), QString::fromUtf8(b.hint));
        EXPECT_EQ(b.button->isEnabled(), b.enabled);
        EXPECT_TRUE(b.button->autoRaise());
        EXPECT_FALSE(b.button->icon().isNull());
    }
}

// Starts from a mixed state, one slot window hidden and one shown. Each click must swap the two; a
// single shared shown/hidden flag would bring both to the same state instead.
TEST_F(StartUp, ShowButtonTogglesEachSlotWindowByItsOwnVisibility)
{
    FWave->close();  // the user closes one: it only hides
    ASSERT_FALSE(FWave->isVisible());
    ASSERT_TRUE(FWave1->isVisible());
    MainForm->ShowBtn->click();
    EXPECT_TRUE(FWave->isVisible());
    EXPECT_FALSE(FWave1->isVisible());
    MainForm->ShowBtn->click();
    EXPECT_FALSE(FWave->isVisible());
    EXPECT_TRUE(FWave1->isVisible());
}

// Both windows are visible after start-up, so the first click on each button hides its window and
// the second brings it back.
TEST_F(StartUp, TagAndSettingsButtonsToggleTheirWindows)
{
    MainForm->TagViewBtn->click();
    EXPECT_FALSE(FInfo->isVisible());
    MainForm->TagViewBtn->click();
    EXPECT_TRUE(FInfo->isVisible());
    MainForm->SettingsBtn->click();
    EXPECT_FALSE(FSettings->isVisible());
    MainForm->SettingsBtn->click();
    EXPECT_TRUE(FSettings->isVisible());
}

TEST_F(StartUp, ClosingAWindowOtherThanTheMainOneOnlyHidesIt)
{
    // close() must leave the object alive, because the globals keep pointing at it and are used
    // again after the loop.
    for (QWidget* w : {static_cast<QWidget*>(FInfo), static_cast<QWidget*>(FSettings), static_cast<QWidget*>(FWave1)}) {
        w->close();
        EXPECT_FALSE(w->isVisible());
    }
    EXPECT_TRUE(MainForm->isVisible());
    MainForm->TagViewBtn->click();
    EXPECT_TRUE(FInfo->isVisible());  // the same window again, not a new one
}

TEST_F(StartUp, ResultsButtonCannotBeClickedBeforeAComparison)
{
    MainForm->ShowStatBtn->click();  // a disabled button ignores the click
    EXPECT_FALSE(FStatistic->isVisible());
}

using ErrorReport = StartedProgram;

// RunHandler must catch what the command throws, pass its text to the message hook as an
// ErrorReport and return normally, so that the lines after it run at all.
TEST_F(ErrorReport, AnErrorEscapingAHandlerIsReportedAndTheProgramGoesOn)
{
    bool after = false;
    RunHandler([&] {
        throw std::runtime_error("Ошибка чтения файла.");
        after = true;
    });
    EXPECT_FALSE(after);  // the command ended there
    // Fatal on purpose: the next lines index messages[0], which does not exist if nothing was
    // reported.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, TMessageKind::ErrorReport);
    EXPECT_EQ(messages[0].text, "Ошибка чтения файла.");
    // The program still answers its buttons.
    MainForm->TagViewBtn->click();
    // The window was visible after start-up, so a click that still works hides it.
    EXPECT_FALSE(FInfo->isVisible());
}

namespace {
// Throws straight out of event() into Qt's dispatch, with no RunHandler in between. Only
// QEvent::User throws; other events go to QObject as usual.
class Throwing : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) throw std::runtime_error("сбой в обработчике");
        return QObject::event(e);
    }
};
}  // namespace

TEST_F(ErrorReport, AnErrorInAnyEventReachesTheReport)
{
    Throwing target;
    // The event queue takes ownership of a posted event, so it has to come from new. Nothing is
    // thrown yet; the delivery happens inside processEvents() on the next line.
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, TMessageKind::ErrorReport);
    EXPECT_EQ(messages[0].text, "сбой в обработчике");
}

// Outside text (a path, a library's error text) in a message box is plain text: a file
// named like an image tag must not make the box load the file it names. Both kinds of
// box, as they really open (no hook).
TEST(MessageBoxes, ShowOutsideTextLiterallyAsPlainText)
{
    const QString hostile = QStringLiteral("Не удается открыть <img src=\"/etc/hostname\">.wav <b>x</b>");
    for (const bool error : {false, true}) {
        SCOPED_TRACE(error);
        // Both start as RichText, the wrong answer, so the checks below fail if the callback never
        // reaches the box.
        Qt::TextFormat boxFormat = Qt::RichText, labelFormat = Qt::RichText;
        QString shown;
        // The box blocks in its own event loop, so the look inside is queued beforehand. The timer
        // fires once that loop runs, when the box is the active modal widget.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            boxFormat = box->textFormat();
            // Qt gives the label holding a message box's text this object name. Its format is
            // checked as well as the box's, because the label is what renders the text.
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            ASSERT_NE(label, nullptr);
            labelFormat = label->textFormat();
            shown = label->text();
            // Ends the modal loop, which lets the call that opened the box return.
            box->accept();
        });
        error ? ReportError(hostile) : ShowMessage(hostile);
        EXPECT_EQ(boxFormat, Qt::PlainText);
        EXPECT_EQ(labelFormat, Qt::PlainText);
        EXPECT_EQ(shown, hostile);
    }
}

// The open dialog as it really opens: Qt's own texts in Russian, the filters wav, mp3
// and every extension the decoder accepts, wav selected; it remembers the filter.
TEST(OpenDialogWindow, SpeaksRussianAndOffersWavMp3AndAllSoundFiles)
{
    const QStringList filters = TOpenDialog::Filters();
    // Fatal, because filters[0] to filters[2] are indexed from here on.
    ASSERT_EQ(filters.size(), 3);
    EXPECT_EQ(filters[0], "wav (*.wav)");
    EXPECT_EQ(filters[1], "mp3 (*.mp3)");
    EXPECT_TRUE(filters[2].startsWith(QStringLiteral("Все звуковые файлы (*."))) << filters[2].toStdString();
    EXPECT_TRUE(filters[2].endsWith(u')'));
    // Takes the text after the bracket, drops the closing one and splits at spaces: "X (*.a *.b)"
    // becomes "*.a" and "*.b".
    const QStringList listed = filters[2].mid(filters[2].indexOf(u'(') + 1).chopped(1).split(u' ');
    for (const char* decodes : {"*.wav", "*.mp3", "*.flac", "*.ogg", "*.m4a", "*.mka", "*.wma", "*.aiff", "*.ts",
                                "*.avi", "*.flv", "*.nut", "*.mod", "*.xm"})
        EXPECT_TRUE(listed.contains(QString::fromLatin1(decodes))) << decodes;
    // What the decoder refuses: playlists and lists of other files, image sequences.
    for (const char* refused : {"*.m3u8", "*.m3u", "*.ffconcat", "*.txt", "*.png", "*.sdp"})
        EXPECT_FALSE(listed.contains(QString::fromLatin1(refused))) << refused;
    // A set drops duplicates, so equal sizes mean that no pattern is listed twice.
    EXPECT_EQ(QSet<QString>(listed.begin(), listed.end()).size(), listed.size()) << "each once";

    // Chosen through the third filter, the dialog keeps it for the next time.
    fixtures::TempDir dir;
    const std::string chosen = dir.File("song.flac");
    fixtures::WriteText(chosen, "x");
    // One dialog object serves both rounds, since the filter it remembers between them is what is
    // tested. Round 0 picks a file through the third filter; round 1 only looks and cancels.
    TOpenDialog dialog(nullptr);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QStringList offered;
        QString selected, typeLabel;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            offered = box->nameFilters();
            selected = box->selectedNameFilter();
            // If the label is not found, typeLabel stays empty and the comparison with the
            // translated text fails.
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("fileTypeLabel"))) typeLabel = label->text();
            if (round == 0) {
                box->setDirectory(QString::fromStdString(dir.Path()));
                box->selectNameFilter(filters[2]);
                box->selectFile(QString::fromStdString(chosen));
                static_cast<QDialog*>(box)->accept();  // public there, and virtual
            } else {
                box->reject();
            }
        });
        EXPECT_EQ(dialog.Execute(), round == 0);
        EXPECT_EQ(offered, filters);
        // The selection is read before the callback changes it, so round 0 sees the initial wav
        // filter and round 1 the one accepted in round 0.
        EXPECT_EQ(selected, round == 0 ? filters[0] : filters[2]);
        EXPECT_EQ(typeLabel, QCoreApplication::translate("QFileDialog", "Files of type:"));
        // translate() returns the source text when no translation is loaded, so the check above
        // would pass in English as well; this one rules that out.
        EXPECT_NE(typeLabel, QStringLiteral("Files of type:")) << "Qt's texts are translated";
    }
    // The cancelled second round must leave the path chosen in the first.
    EXPECT_EQ(dialog.FileName, QString::fromStdString(chosen));
}
