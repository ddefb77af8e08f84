/*
 * Builds a slot's window from two paint boxes in a splitter, a context menu and two timers, and
 * routes its events to the program. The constructor only creates the parts; Wire must follow to
 * connect them and start the spectrum timer. Menu, timer, paint and mouse events go through the
 * given handlers, while a dropped file goes straight to MainForm with the window's Slot. MainForm
 * must therefore exist before the menu is shown or a drag arrives.
 */
#include "audio/SlotWindow.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "audio/UWave.h"
#include "audio/UWave1.h"
#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/PaintBox.h"
#include "audio/path/LocalPath.h"

namespace {
constexpr int kOuterWidth = 700;
constexpr int kOuterHeight = 230;
constexpr int kWaveBoxHeight = 89;   // pixels
constexpr int kSplitterHeight = 3;
constexpr int kRenderInterval = 33;  // ms, the spectrum's frame rate
constexpr int kWaveInterval = 20;    // ms, the waveform's redraw

// The splitter's bar: bevelled (a light top row, a dark bottom row), with the
// vertical-resize cursor.
class TBevelHandle : public QSplitterHandle {
public:
    using QSplitterHandle::QSplitterHandle;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // The fill comes first, since it would cover the edge lines. At a height of 3 pixels, row
        // 0 is light, row 1 keeps the fill and row 2 is dark.
        p.fillRect(rect(), QColor(0xd4, 0xd0, 0xc8));
        p.setPen(Qt::white);
        p.drawLine(0, 0, width() - 1, 0);
        p.setPen(QColor(0x80, 0x80, 0x80));
        p.drawLine(0, height() - 1, width() - 1, height() - 1);
    }
};

class TBevelSplitter : public QSplitter {
public:
    explicit TBevelSplitter(QWidget* parent) : QSplitter(Qt::Vertical, parent) {}

protected:
    // QSplitter calls this for each widget added to it, and owns the handle it gets back.
    QSplitterHandle* createHandle() override
    {
        auto* handle = new TBevelHandle(orientation(), this);
        handle->setCursor(Qt::SizeVerCursor);
        return handle;
    }
};
}  // namespace

TSlotWindow::TSlotWindow(std::uint8_t slot, int left, int top, QWidget* parent)
    : QWidget(parent, Qt::Window), Slot(slot)
{
    setWindowTitle(QStringLiteral("Ничего не загружено"));
    SetWhiteBackground(this);
    setFont(ProgramFont());
    setAcceptDrops(true);
    PlaceWindow(this, left, top, kOuterWidth, kOuterHeight);

    // Both boxes are created without a parent; addWidget below gives them to the splitter, which
    // then deletes them.
    WaveBox = new TPaintBox;
    VisWave = new TPaintBox;
    Splitter1 = new TBevelSplitter(this);
    Splitter1->setHandleWidth(kSplitterHeight);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->addWidget(WaveBox);
    Splitter1->addWidget(VisWave);
    // The wave box keeps its height when the window grows; the spectrum box takes the rest.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    // The outer height includes the frame, so that comes off first: the spectrum box gets 230 - 89
    // - 3 = 138 pixels, less kFrameHeight.
    const int clientHeight = kOuterHeight - kFrameHeight;
    Splitter1->setSizes({kWaveBoxHeight, clientHeight - kWaveBoxHeight - kSplitterHeight});
    // With collapsing turned off, these minimums let the bar be dragged until one pixel of a box
    // is left, but no further.
    WaveBox->setMinimumHeight(1);
    VisWave->setMinimumHeight(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Splitter1);

    Actions = new QMenu(this);
    Actions->setStyleSheet(QStringLiteral("QMenu { background: white; color: black; }"
                                          "QMenu::item:selected { background: silver; }"));
    OpenItem = Actions->addAction(QStringLiteral("Открыть"));
    Actions->addSeparator();
    PlayItem = Actions->addAction(QStringLiteral("Играть"));
    PauseItem = Actions->addAction(QStringLiteral("Пауза"));
    StopItem = Actions->addAction(QStringLiteral("Стоп"));

    RenderTimer = new QTimer(this);
    RenderTimer->setInterval(kRenderInterval);
    WaveTimer = new QTimer(this);
    WaveTimer->setInterval(kWaveInterval);
}

void TSlotWindow::Wire(const THandlers& handlers)
{
    // The inner lambda holds its own copy of the handler, because the caller's THandlers may be a
    // temporary that is gone once Wire returns.
    const auto run = [](const std::function<void()>& f) { return [f] { RunHandler(f); }; };
    connect(OpenItem, &QAction::triggered, this, run(handlers.Open));
    // No file opens while a comparison reads the slots' files: the item says so.
    connect(Actions, &QMenu::aboutToShow, this, [this] { OpenItem->setEnabled(!MainForm->ComparisonRunning()); });
    connect(PlayItem, &QAction::triggered, this, run(handlers.Play));
    connect(PauseItem, &QAction::triggered, this, run(handlers.Pause));
    connect(StopItem, &QAction::triggered, this, run(handlers.Stop));
    connect(RenderTimer, &QTimer::timeout, this, run(handlers.RenderTick));
    connect(WaveTimer, &QTimer::timeout, this, run(handlers.WaveTick));
    WaveBox->OnPaint = [paint = handlers.WavePaint] { RunHandler(paint); };
    WaveBox->OnMouseDown = [down = handlers.WaveMouseDown](Qt::MouseButton button, int x, int y) {
        // Captures button, x and y by reference, so this relies on RunHandler calling it before
        // returning.
        RunHandler([&] { down(button, x, y); });
    };
    // WaveTimer is connected above but stays stopped here.
    RenderTimer->start();
}

// popup returns at once; the chosen item reports later through its triggered signal.
void TSlotWindow::contextMenuEvent(QContextMenuEvent* event) { Actions->popup(event->globalPos()); }

void TSlotWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // Returning without accepting refuses the drag, so no drop follows.
    if (MainForm->ComparisonRunning()) return;
    // Only the first URL counts. For an empty list value(0) gives an empty URL, which is not a
    // local file.
    if (event->mimeData()->hasUrls() && event->mimeData()->urls().value(0).isLocalFile())
        event->acceptProposedAction();
}

void TSlotWindow::dropEvent(QDropEvent* event)
{
    const QString path = localpath::FromLocalFileUrl(event->mimeData()->urls().value(0));
    if (path.isEmpty()) return;
    event->acceptProposedAction();
    // As the open command does, with the dropped file as the dialog's answer.
    RunHandler([&] {
        // The same order as N1Click in the window classes. If a comparison has started since the
        // drag entered, OpenFileAt returns without opening anything.
        MainForm->CreateSpectrum(Slot);
        MainForm->OpenFileAt(Slot, path);
    });
}

TSlotWindow* SlotWindow(std::uint8_t slot)
{
    switch (slot) {
    case 0: return FWave;
    case 1: return FWave1;
    // Callers that use the result directly must check the slot first, as FinishFileOpen does.
    default: return nullptr;
    }
}
