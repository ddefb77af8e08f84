// Preparing a slot's level scan and the worker's loop (TMainForm::StartLevelScan,
// TMainForm::ScanLevels).
#include <QByteArray>
#include <QImage>
#include <QTimer>

#include "audio/FileProbe.h"
#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/PaintBox.h"
#include "waveform/ScanThread.h"
#include "waveform/core/LevelScanLoop.h"
#include "audio/path/LocalPath.h"

void TMainForm::StartLevelScan(std::uint8_t slot)
{
    if (slot > 1) return;
    TSlotWindow* window = SlotWindow(slot);
    if (!window) return;
    TPaintBox* box = window->WaveBox;
    const bool first = slot == 0;
    std::unique_ptr<QImage>& bitmap = first ? WaveBitmap1 : WaveBitmap2;
    TLevelArray& left = first ? LevelsLeft1 : LevelsLeft2;
    TLevelArray& right = first ? LevelsRight1 : LevelsRight2;
    std::atomic<std::uint32_t>& bytesPerColumn = first ? BytesPerColumn1 : BytesPerColumn2;
    HSTREAM& lengthStream = first ? LengthStream1 : LengthStream2;
    HSTREAM& scanStream = first ? ScanStream1 : ScanStream2;

    // The previous scan of this slot writes into the arrays that are resized below:
    // it ends before anything of the slot is prepared again.
    StopLevelScan(slot);

    // The replaced bitmap goes at once: only this thread draws from it.
    const int width = box->width();
    bitmap = std::make_unique<QImage>(width, box->height(), QImage::Format_RGB32);
    bitmap->fill(Qt::white);

    // Double-buffered painting of the slot window needs nothing here: every Qt widget
    // paints through a back buffer, and the box's own surface reaches the screen in
    // one copy.

    // Cleared, not only resized: a shorter file would otherwise show the previous
    // file's columns past its own end.
    left.SetLength(static_cast<std::size_t>(width));
    right.SetLength(static_cast<std::size_t>(width));
    left.Clear();
    right.Clear();

    // From now on the display ticks until the program ends.
    window->WaveTimer->start();

    // The measuring stream, the bytes per column with their 0.02-second floor, the
    // scan stream (module music when the file is no stream).
    // A file version known not to open as a stream is not probed again here, on the
    // window thread: its measuring stream fails, and its scan reads module music or
    // nothing, as the library would have answered.
    const QByteArray path = localpath::ToBytes(first ? FileName1 : FileName2);
    const std::optional<TDecodable> known = RememberedProbe(path.toStdString());
    if (!known) {
        bytesPerColumn.store(waveform::PrepareLevelScan(path.constData(), width, lengthStream, scanStream),
                             std::memory_order_relaxed);
    } else {
        lengthStream = 0;
        scanStream = *known == TDecodable::Module ? BASS_MusicLoad(0, path.constData(), 0, 0, BASS_STREAM_DECODE, 0) : 0;
        bytesPerColumn.store(waveform::BytesPerColumnOf(-1, width, -1), std::memory_order_relaxed);
    }

    new TScanThread(*this, slot, scanStream);
}

void TMainForm::ScanLevels(std::uint8_t slot, HSTREAM scanStream)
{
    if (slot > 1) {
        BASS_StreamFree(scanStream);
        return;
    }
    const bool first = slot == 0;
    waveform::ScanLevelColumns(scanStream, (first ? BytesPerColumn1 : BytesPerColumn2).load(std::memory_order_relaxed),
                               first ? LevelsLeft1 : LevelsLeft2, first ? LevelsRight1 : LevelsRight2,
                               CurrentScanStopFlag());
}
