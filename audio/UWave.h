// The window of slot 0, FWave: the shared slot window under its own names.
#pragma once

#include "audio/SlotWindow.h"

class TFWave : public TSlotWindow {
    Q_OBJECT
public:
    explicit TFWave(QWidget* parent = nullptr);

    TPaintBox*& WaveBox1 = WaveBox;
    QTimer*& WFTimer = WaveTimer;
    QMenu*& Actions1 = Actions;
    QAction*& N1 = OpenItem;
    QAction*& N2 = PlayItem;
    QAction*& N3 = PauseItem;
    QAction*& N4 = StopItem;

    void N1Click();  // "Открыть"
    void N2Click();  // "Играть"
    void N3Click();  // "Пауза"
    void N4Click();  // "Стоп"
    void RenderTimerTimer();
    void WFTimerTimer();
    void WaveBox1Paint();
    void WaveBox1MouseDown(Qt::MouseButton button, int x, int y);
};
