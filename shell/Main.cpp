/*
 * Builds the main window, a strip holding one toolbar, and holds the global pointers and stream
 * handles of the program. A click on a button runs its handler through RunHandler, and the
 * handlers shown here flip the visibility of other windows. Audio starts in FormCreate at the end
 * of the constructor. Closing the window stops the workers, frees audio and then quits the
 * program, in that order.
 */
#include "shell/Main.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>

#include "audio/FileProbe.h"
#include "audio/UWave.h"
#include "audio/UWave1.h"
#include "compare/CompareThread.h"
#include "compare/UStatistic.h"
#include "info/UInfo.h"
#include "shell/Look.h"
#include "shell/Messages.h"
#include "shell/OpenDialog.h"
#include "shell/USettings.h"

// These stay null until the windows are assigned, so ToggleWindow and TagViewBtnClick test the
// pointer before using it.
TMainForm* MainForm = nullptr;
TFRun* FRun = nullptr;
TFSettings* FSettings = nullptr;
TFWave* FWave = nullptr;
TFInfo* FInfo = nullptr;
TFWave1* FWave1 = nullptr;
TFStatistic* FStatistic = nullptr;

// Zero means no stream: it is also what BASS returns when it cannot create one.
HSTREAM PlayStream1 = 0;
HSTREAM PlayStream2 = 0;
HSTREAM LengthStream1 = 0;
HSTREAM ScanStream1 = 0;
HSTREAM LengthStream2 = 0;
HSTREAM ScanStream2 = 0;

namespace {

constexpr int kToolBarHeight = 40;     // pixels; the whole client area
constexpr int kButtonSize = 33;
constexpr int kButtonTop = 2;
// With the frame's 27 pixels taken off, this leaves 40, exactly kToolBarHeight; change the two
// together.
constexpr int kMainOuterHeight = 67;

enum class TPicture { Show, Tags, Settings, Compare, Results, Library };

// The toolbar's pictures, drawn rather than loaded so the program carries no image files.
QIcon Picture(TPicture which)
{
    // The size matches the icon size set in AddButton, and every coordinate below assumes a 24 by
    // 24 canvas.
    QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor teal(0, 128, 128);
    const QColor dark(40, 40, 40);
    p.setPen(QPen(dark, 1.5));
    switch (which) {
    case TPicture::Show:  // two slot windows, one above the other
        for (int y : {2, 13}) {
            p.setBrush(Qt::white);
            p.drawRect(QRectF(2.5, y + 0.5, 19, 9));
            p.setPen(QPen(teal, 1.5));
            p.drawLine(QPointF(5, y + 5), QPointF(19, y + 5));
            // The dark pen is put back so that the second slot's outline is not drawn in teal.
            p.setPen(QPen(dark, 1.5));
        }
        break;
    case TPicture::Tags:  // a tag label with its hole
        {
            QPainterPath path;
            path.moveTo(3, 12); path.lineTo(11, 3); path.lineTo(21, 3); path.lineTo(21, 21); path.lineTo(11, 21);
            path.closeSubpath();
            p.setBrush(QColor(255, 236, 170));
            p.drawPath(path);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(10, 12), 2, 2);
            p.drawLine(QPointF(14, 9), QPointF(19, 9));
            p.drawLine(QPointF(14, 15), QPointF(19, 15));
        }
        break;
    case TPicture::Settings:  // three sliders
        for (int i = 0; i < 3; ++i) {
            const double y = 5 + 7 * i;
            p.drawLine(QPointF(3, y), QPointF(21, y));
            p.setBrush(teal);
            // The knobs are staggered: (i * 2) % 3 gives 0, 2, 1, so their left edges fall at 5,
            // 15 and 10.
            p.drawRect(QRectF(5 + 5 * ((i * 2) % 3), y - 2.5, 4, 5));
        }
        break;
    case TPicture::Compare:  // two waves and an equals sign between them
        {
            p.setPen(QPen(teal, 1.8));
            QPainterPath a, b;
            // Each cubic is one full wave 10 pixels wide: its control points lie 6 above and then
            // 6 below the midline at y = 6. The second curve is the same, 12 pixels lower.
            a.moveTo(2, 6); a.cubicTo(6, 0, 8, 12, 12, 6); a.cubicTo(16, 0, 18, 12, 22, 6);
            b.moveTo(2, 18); b.cubicTo(6, 12, 8, 24, 12, 18); b.cubicTo(16, 12, 18, 24, 22, 18);
            p.drawPath(a);
            p.drawPath(b);
            p.setPen(QPen(dark, 1.8));
            p.drawLine(QPointF(9, 11), QPointF(15, 11));
            p.drawLine(QPointF(9, 13.5), QPointF(15, 13.5));
        }
        break;
    case TPicture::Results:  // a sheet of lines
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4.5, 2.5, 15, 19));
        for (int i = 0; i < 4; ++i) p.drawLine(QPointF(7, 7 + 4 * i), QPointF(17, 7 + 4 * i));
        break;
    case TPicture::Library:  // a shelf of records, one leaning
        p.setBrush(teal);
        for (int i = 0; i < 3; ++i) p.drawRect(QRectF(3.5 + 4 * i, 4.5, 3, 15));
        p.save();
        // The origin moves to the record's foot, so the turn pivots there; a negative angle leans
        // its top to the left, over the upright ones. Without the restore below, the shelf line
        // would be shifted and tilted too.
        p.translate(17, 19.5);
        p.rotate(-20);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(0, -15, 3, 15));
        p.restore();
        p.drawLine(QPointF(2, 20.5), QPointF(22, 20.5));
        break;
    }
    return QIcon(QPixmap::fromImage(image));
}

QToolButton* AddButton(QToolBar* bar, int left, TPicture picture, const QString& hint)
{
    // The button is only a child of the bar, not added to its layout, so the geometry set here
    // holds. The bar owns and deletes it.
    auto* button = new QToolButton(bar);
    button->setGeometry(left, kButtonTop, kButtonSize, kButtonSize);
    button->setAutoRaise(true);  // flat
    button->setIcon(Picture(picture));
    button->setIconSize(QSize(24, 24));
    button->setToolTip(hint);
    return button;
}


}  // namespace

// Shows a hidden window in front, hides a visible one.
void ToggleWindow(QWidget* window)
{
    if (!window) return;
    // A window that is covered by others or minimised still counts as visible, so the first click
    // hides it and the second brings it to the front.
    if (window->isVisible()) {
        window->hide();
    } else {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Pairsound"));
    SetWhiteBackground(this);
    setFont(ProgramFont());

    ToolBar1 = new QToolBar(this);
    ToolBar1->setMovable(false);
    ToolBar1->setFixedHeight(kToolBarHeight);
    SetWhiteBackground(ToolBar1);
    // As the central widget the bar fills the client area, rather than sitting in a toolbar area
    // above it.
    setCentralWidget(ToolBar1);
    // A divider of 8 pixels, three buttons, a gap of 23, two buttons, the library.
    ShowBtn = AddButton(ToolBar1, 8, TPicture::Show, QStringLiteral("Отобразить/српрятать"));
    // Neighbours touch, as 8 + 33 = 41; the gap comes after the third button, 74 + 33 + 23 = 130.
    TagViewBtn = AddButton(ToolBar1, 41, TPicture::Tags, QStringLiteral("Показать/скрыть mp3 таги"));
    SettingsBtn = AddButton(ToolBar1, 74, TPicture::Settings, QStringLiteral("Настройки"));
    CompareBtn = AddButton(ToolBar1, 130, TPicture::Compare, QStringLiteral("Сравнить"));
    ShowStatBtn = AddButton(ToolBar1, 163, TPicture::Results, QStringLiteral("Показать/скрыть результат"));
    ShowStatBtn->setEnabled(false);
    LibraryBtn = AddButton(ToolBar1, 196, TPicture::Library, QStringLiteral("Медиатека"));

    OpenDialog = new TOpenDialog(this);

    connect(ShowBtn, &QToolButton::clicked, this, [this] { RunHandler([this] { ShowBtnClick(); }); });
    connect(TagViewBtn, &QToolButton::clicked, this, [this] { RunHandler([this] { TagViewBtnClick(); }); });
    connect(SettingsBtn, &QToolButton::clicked, this, [this] { RunHandler([this] { SettingsBtnClick(); }); });
    connect(CompareBtn, &QToolButton::clicked, this, [this] { RunHandler([this] { CompareBtnClick(); }); });
    connect(ShowStatBtn, &QToolButton::clicked, this, [this] { RunHandler([this] { ShowStatBtnClick(); }); });
    connect(LibraryBtn, &QToolButton::clicked, this, [this] { RunHandler([this] { LibraryBtnClick(); }); });

    // A strip along the top edge of the work area, as wide as it.
    const QRect area = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                        : QRect(0, 0, 1290, 768);
    // The area falls back to a fixed rectangle when there is no primary screen, since the pointer
    // is then null.
    PlaceWindow(this, area.left(), area.top(), area.width(), kMainOuterHeight);

    RunHandler([this] { FormCreate(); });
}

// After a normal close FormClose has already made these same stop calls, so each of them must bear
// being called twice.
TMainForm::~TMainForm()
{
    // A worker must never outlive the arrays it writes, nor the streams it reads.
    StopComparison();
    StopLevelScan(0);
    StopLevelScan(1);
    EndFileProbes();
    delete OpenDialog;
}

void TMainForm::FormCreate()
{
    // Opens the default output device (-1) at 44100 Hz.
    BASS_Init(-1, 44100, 0, nullptr, nullptr);
    FileSize1 = 0;
    FileSize2 = 0;
}

void TMainForm::FormClose()
{
    // The workers and the probes of opened files call the library: they end before it
    // goes (a probe still running is waited for).
    StopComparison();
    StopLevelScan(0);
    StopLevelScan(1);
    EndFileProbes();
    LibraryClose();
    // This also frees the streams still open on the device, so their handles are dead afterwards
    // and it has to come last.
    BASS_Free();
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    RunHandler([this] { FormClose(); });
    event->accept();
    // TApplication turns off quitting with the last window, so without this call the process would
    // run on after the main window closed.
    QApplication::quit();
}

void TMainForm::ShowBtnClick()
{
    // Each window flips on its own: if just one of the two is visible, a click hides it and shows
    // the other.
    ToggleWindow(FWave);
    ToggleWindow(FWave1);
}

void TMainForm::TagViewBtnClick()
{
    // Unlike ToggleWindow, this neither raises nor activates the window it shows.
    if (FInfo) FInfo->setVisible(!FInfo->isVisible());
}

void TMainForm::SettingsBtnClick() { ToggleWindow(FSettings); }

void TMainForm::ShowStatBtnClick() { ToggleWindow(FStatistic); }
