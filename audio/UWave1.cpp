/*
 * Forwards the events of slot 1's window to MainForm, as TFWave does for slot 0, but with
 * differently numbered menu methods.
 */
#include "audio/UWave1.h"

#include "shell/Main.h"

TFWave1::TFWave1(QWidget* parent) : TSlotWindow(1, 390, 412, parent)
{
    // Filled by position: N3Click, N4Click and N5Click take the Play, Pause and Stop places,
    // whereas in TFWave N3Click is Pause.
    Wire({[this] { N1Click(); }, [this] { N3Click(); }, [this] { N4Click(); }, [this] { N5Click(); },
          [this] { RenderTimerTimer(); }, [this] { WFTimer1Timer(); }, [this] { WaveBox2Paint(); },
          [this](Qt::MouseButton button, int x, int y) { WaveBox2MouseDown(button, x, y); }});
}

void TFWave1::N1Click()
{
    MainForm->CreateSpectrum(Slot);
    MainForm->OpenFile(Slot);
}
void TFWave1::N3Click() { MainForm->PlaySlot(Slot); }
void TFWave1::N4Click() { MainForm->PauseSlot(Slot); }
void TFWave1::N5Click() { MainForm->StopSlot(Slot); }
void TFWave1::RenderTimerTimer() { MainForm->RenderSpectrum(Slot); }
void TFWave1::WFTimer1Timer() { MainForm->WaveformTick(Slot); }
void TFWave1::WaveBox2Paint() { MainForm->WaveBoxPaint(Slot); }
// The y coordinate is dropped: MainForm gets only the button and x.
void TFWave1::WaveBox2MouseDown(Qt::MouseButton button, int x, int) { MainForm->WaveBoxMouseDown(Slot, button, x); }
