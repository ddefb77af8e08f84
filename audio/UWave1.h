// The window of slot 1, FWave1: the shared slot window under its own names.
#pragma once

#include "audio/SlotWindow.h"

class TFWave1 : public TSlotWindow {
    Q_OBJECT
public:
    explicit TFWave1(QWidget* parent = nullptr);

    TPaintBox*& WaveBox2 = WaveBox;
    QTimer*& WFTimer1 = WaveTimer;
    QMenu*& Actions2 = Actions;
    QAction*& N1 = OpenItem;
    QAction*& N3 = PlayItem;
    QAction*& N4 = PauseItem;
    QAction*& N5 = StopItem;

    void N1Click();  // "Открыть"
    void N3Click();  // "Играть"
    void N4Click();  // "Пауза"
    void N5Click();  // "Стоп"
    void RenderTimerTimer();
    void WFTimer1Timer();
    void WaveBox2Paint();
    void WaveBox2MouseDown(Qt::MouseButton button, int x, int y);
};
