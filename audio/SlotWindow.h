// The window of one file slot: the wave box on top, a splitter, the spectrum box below,
// the context menu and the two timers. TFWave (slot 0) and TFWave1 (slot 1) are this
// one class under their own names. Every handler forwards to MainForm with the slot.
//
// User-interface thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <QWidget>

class QAction;
class QMenu;
class QSplitter;
class QTimer;
class TPaintBox;

class TSlotWindow : public QWidget {
    Q_OBJECT
public:
    TSlotWindow(std::uint8_t slot, int left, int top, QWidget* parent = nullptr);

    const std::uint8_t Slot;
    TPaintBox* WaveBox = nullptr;   // WaveBox1 / WaveBox2, 89 pixels tall at start
    QSplitter* Splitter1 = nullptr;
    TPaintBox* VisWave = nullptr;   // spectrum box, fills the rest
    QTimer* RenderTimer = nullptr;  // 33 ms, running from creation
    QTimer* WaveTimer = nullptr;    // WFTimer / WFTimer1: 20 ms, started by the first level scan
    QMenu* Actions = nullptr;       // Actions1 / Actions2
    QAction* OpenItem = nullptr;    // "Открыть"
    QAction* PlayItem = nullptr;    // "Играть"
    QAction* PauseItem = nullptr;   // "Пауза"
    QAction* StopItem = nullptr;    // "Стоп"

    // The window's events, each a handler of the named window class.
    struct THandlers {
        std::function<void()> Open, Play, Pause, Stop;  // the context menu's items
        std::function<void()> RenderTick;               // RenderTimer
        std::function<void()> WaveTick;                 // the waveform timer
        std::function<void()> WavePaint;                // the wave box's paint
        std::function<void(Qt::MouseButton, int x, int y)> WaveMouseDown;
    };
    // Connects the events to their handlers (each run through RunHandler) and starts
    // RenderTimer. Called once by the named window's constructor.
    void Wire(const THandlers& handlers);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

// The slot window of a slot (FWave for 0, FWave1 for 1); nullptr for any other value.
TSlotWindow* SlotWindow(std::uint8_t slot);
