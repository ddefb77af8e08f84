// The spectrum drawer of one slot: 129 one-pixel columns whose bars jump up to the
// current FFT magnitude and fall back by BarFall pixels a frame, each with a peak dot
// that falls by PeakFall. Each frame is drawn completely into an off-screen bitmap
// and then copied to the target in one step, so the target never holds half a frame.
//
// GUI-free (QImage only). User-interface thread only: nothing here is locked.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <QImage>
#include <QRgb>

// One FFT block as the audio layer's FFT request fills it: 512 magnitudes, plus one
// element the request never writes.
constexpr int kFftBlockValues = 513;
using TFftBlock = std::array<float, kFftBlockValues>;

class TSpectrum {
public:
    static constexpr int kColumns = 129;
    // Pixels of height per unit of FFT magnitude (a magnitude of 0.2 fills 100 pixels).
    static constexpr double kPixelsPerMagnitude = 500.0;
    // Elements of the block below the first column's: the lowest frequencies, never shown.
    static constexpr int kFirstElement = 5;

    // width, height: pixels of the bitmap (normally the spectrum box's size). A size
    // of 0 or less gives an empty bitmap: frames then update the heights but show nothing.
    TSpectrum(std::int32_t width, std::int32_t height);
    TSpectrum(const TSpectrum&) = delete;
    TSpectrum& operator=(const TSpectrum&) = delete;

    QImage Bitmap;                                  // Format_RGB32, owned
    const QRgb BackColor = qRgb(255, 255, 255);     // background fill
    const QRgb BarColor = qRgb(0, 128, 128);        // teal, the bars' pen
    const std::int32_t MaxHeight = 100;             // cap of a column, pixels
    const std::int32_t BinStep = 1;                 // block elements between neighbouring columns
    const std::int32_t PeakFall = 1;                // pixels a peak dot falls per frame
    const std::int32_t BarFall = 3;                 // pixels a bar falls per frame
    const bool ClearBackground = true;              // fill with BackColor before each frame
    std::array<std::int32_t, kColumns> Peaks{};     // peak-dot heights, pixels above the baseline
    std::array<std::int32_t, kColumns> Bars{};      // bar heights, pixels above the baseline

    // Draws one frame from block into Bitmap, updating Peaks and Bars, then copies the
    // whole bitmap to target with its top-left corner at the target's (0, 0); what
    // falls outside the bitmap or the target is clipped. Column i is drawn at
    // x = xOffset + i, the baseline is row Bitmap.height() + yOffset (pixels).
    // Allocates nothing when target is a 32-bit RGB image (as a paint box's surface is).
    void Draw(QImage& target, const TFftBlock& block, std::int32_t xOffset, std::int32_t yOffset);

private:
    // Column height in pixels for one block element: |v| × 500 truncated, capped at
    // MaxHeight; a value that is not a number counts as silence.
    std::int32_t ColumnHeight(float value) const;
    void CopyTo(QImage& target) const;
};

// The drawer of slot 0 and of slot 1: empty until the slot's first open command, then
// the one made by the latest CreateSpectrum of that slot (the one it replaces is released).
extern std::unique_ptr<TSpectrum> Spectrum1;
extern std::unique_ptr<TSpectrum> Spectrum2;
