/*
 * Forwards the events of slot 0's window to MainForm, with Slot telling it which window they came
 * from.
 */
#include "audio/UWave.h"

#include "shell/Main.h"

TFWave::TFWave(QWidget* parent) : TSlotWindow(0, 313, 178, parent)
{
    // The braces fill THandlers by position: Open, Play, Pause, Stop, the two ticks, paint, mouse.
    // Swapping two of the argument-free lambdas would still compile.
    Wire({[this] { N1Click(); }, [this] { N2Click(); }, [this] { N3Click(); }, [this] { N4Click(); },
          [this] { RenderTimerTimer(); }, [this] { WFTimerTimer(); }, [this] { WaveBox1Paint(); },
          [this](Qt::MouseButton button, int x, int y) { WaveBox1MouseDown(button, x, y); }});
}

void TFWave::N1Click()
{
    // Runs before the dialog, so also when the user cancels it.
    MainForm->CreateSpectrum(Slot);
    MainForm->OpenFile(Slot);
}
void TFWave::N2Click() { MainForm->PlaySlot(Slot); }
void TFWave::N3Click() { MainForm->PauseSlot(Slot); }
void TFWave::N4Click() { MainForm->StopSlot(Slot); }
void TFWave::RenderTimerTimer() { MainForm->RenderSpectrum(Slot); }
void TFWave::WFTimerTimer() { MainForm->WaveformTick(Slot); }
void TFWave::WaveBox1Paint() { MainForm->WaveBoxPaint(Slot); }
void TFWave::WaveBox1MouseDown(Qt::MouseButton button, int x, int) { MainForm->WaveBoxMouseDown(Slot, button, x); }
