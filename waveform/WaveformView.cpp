// The waveform display of a slot window: the 20 ms tick, the wave box's paint and
// mouse events, the play cursor with its time label, and seeking by a click.
// User-interface thread only.
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/PaintBox.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

// The time label in the bold form of the wave boxes' font, made again only when that
// font changes. Kept for the whole run (never destroyed), so that no font is released
// by a static destructor after the application object has gone.
waveform::TTimeLabel& TimeLabel(const QFont& boxFont)
{
    static QFont* base = nullptr;
    static waveform::TTimeLabel* label = nullptr;
    if (!label || *base != boxFont) {
        QFont bold = boxFont;
        bold.setBold(true);
        delete label;
        label = new waveform::TTimeLabel(bold);
        delete base;
        base = new QFont(boxFont);
    }
    return *label;
}

TPaintBox* WaveBoxOf(std::uint8_t slot)
{
    TSlotWindow* window = SlotWindow(slot);
    return window ? window->WaveBox : nullptr;
}

}  // namespace

void TMainForm::DrawWaveform(std::uint8_t slot)
{
    if (slot > 1) return;
    QImage* bitmap = (slot == 0 ? WaveBitmap1 : WaveBitmap2).get();
    if (!bitmap) return;
    waveform::DrawLevels(*bitmap, slot == 0 ? LevelsLeft1 : LevelsLeft2, slot == 0 ? LevelsRight1 : LevelsRight2);
}

void TMainForm::DrawCursor(std::int32_t x, std::int32_t y, QWORD position, const QColor& colour, std::uint8_t slot)
{
    if (slot > 1) return;
    TPaintBox* box = WaveBoxOf(slot);
    if (!box) return;
    const QString label = FormatTime(slot == 0 ? PlayStream1 : PlayStream2, position);
    // On the box's own surface, over whatever the last paint left there.
    QImage& surface = box->Canvas();
    const QRgb rgb = colour.rgb();
    waveform::DrawCursorLine(surface, x, rgb);
    TimeLabel(box->font()).Draw(surface, waveform::LabelLeft(x, box->width()), y, label, rgb);
    box->Flush();
}

void TMainForm::SeekToColumn(std::uint8_t slot, std::int32_t x)
{
    if (slot > 1) return;
    const QWORD bytesPerColumn = (slot == 0 ? BytesPerColumn1 : BytesPerColumn2).load(std::memory_order_relaxed);
    // The column widened with its sign; the product wraps as unsigned 64-bit.
    QWORD position = static_cast<QWORD>(static_cast<std::int64_t>(x)) * bytesPerColumn;
    // Positions fall on whole sample frames, rounded down: a column start inside a
    // frame would land in the column before, and the cursor with it. Its first whole
    // frame is taken instead.
    if (x >= 0) position = waveform::FirstWholeFrame(position);
    BASS_ChannelSetPosition(slot == 0 ? PlayStream1 : PlayStream2, position);
}

void TMainForm::WaveformTick(std::uint8_t slot)
{
    if (slot > 1) return;
    const std::uint32_t bytesPerColumn = (slot == 0 ? BytesPerColumn1 : BytesPerColumn2).load(std::memory_order_relaxed);
    if (bytesPerColumn == 0) return;
    TPaintBox* box = WaveBoxOf(slot);
    if (!box) return;
    DrawWaveform(slot);
    // Runs WaveBoxPaint now: the fresh bitmap covers the previous tick's cursor.
    box->Repaint();
    const QWORD position = BASS_ChannelGetPosition(slot == 0 ? PlayStream1 : PlayStream2);
    const auto column = static_cast<std::int32_t>(static_cast<std::int64_t>(position) /
                                                  static_cast<std::int64_t>(bytesPerColumn));
    DrawCursor(column, 0, position, QColor(Qt::black), slot);
}

void TMainForm::WaveBoxPaint(std::uint8_t slot)
{
    if (slot > 1) return;
    const std::uint32_t bytesPerColumn = (slot == 0 ? BytesPerColumn1 : BytesPerColumn2).load(std::memory_order_relaxed);
    const QImage* bitmap = (slot == 0 ? WaveBitmap1 : WaveBitmap2).get();
    TPaintBox* box = WaveBoxOf(slot);
    // Without a waveform the box keeps the background it was cleared to.
    if (bytesPerColumn == 0 || !bitmap || !box) return;
    waveform::CopyBitmap(box->Canvas(), *bitmap);
}

void TMainForm::WaveBoxMouseDown(std::uint8_t slot, Qt::MouseButton button, std::int32_t x)
{
    // Other buttons belong to the window's context menu.
    if (button == Qt::LeftButton) SeekToColumn(slot, x);
}
