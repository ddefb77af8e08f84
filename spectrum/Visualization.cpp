#include "spectrum/Visualization.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QPainter>

std::unique_ptr<TSpectrum> Spectrum1;
std::unique_ptr<TSpectrum> Spectrum2;

namespace {

// The peak dot is always teal, whatever BarColor is.
constexpr QRgb kPeakColor = qRgb(0, 128, 128);

bool IsOpaque32(QImage::Format format)
{
    // Opaque pixels have the same bytes (0xffRRGGBB) in all three formats.
    return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
           format == QImage::Format_ARGB32_Premultiplied;
}

}  // namespace

TSpectrum::TSpectrum(std::int32_t width, std::int32_t height)
    : Bitmap(width > 0 && height > 0 ? QImage(width, height, QImage::Format_RGB32) : QImage())
{
}

std::int32_t TSpectrum::ColumnHeight(float value) const
{
    // In double precision, as the product is formed without rounding to single.
    const double h = std::fabs(static_cast<double>(value)) * kPixelsPerMagnitude;
    // Capping before the conversion gives the same result as truncating and then
    // capping, and keeps an infinite or huge value from overflowing the integer.
    if (h >= MaxHeight) return MaxHeight;
    if (h >= 0) return static_cast<std::int32_t>(h);
    return 0;  // NaN
}

void TSpectrum::Draw(QImage& target, const TFftBlock& block, std::int32_t xOffset, std::int32_t yOffset)
{
    const int width = Bitmap.width();
    const int height = Bitmap.height();
    if (ClearBackground && !Bitmap.isNull()) Bitmap.fill(BackColor);

    uchar* const bits = Bitmap.isNull() ? nullptr : Bitmap.bits();
    const qsizetype stride = Bitmap.bytesPerLine();
    auto row = [&](std::int64_t y) { return reinterpret_cast<QRgb*>(bits + y * stride); };

    // 64-bit coordinates: offsets near the ends of the 32-bit range must clip, not wrap.
    const std::int64_t base = std::int64_t{height} + yOffset;
    for (int i = 0; i < kColumns; ++i) {
        // The block is fixed at 513 values; a read past it (possible only with a
        // BinStep above 3) counts as silence.
        const std::int64_t element = std::int64_t{i} * BinStep + kFirstElement;
        const float v = element >= 0 && element < kFftBlockValues ? block[element] : 0.0f;
        const std::int32_t h = ColumnHeight(v);

        if (h < Peaks[i]) Peaks[i] -= PeakFall; else Peaks[i] = h;
        if (h < Bars[i]) Bars[i] -= BarFall; else Bars[i] = h;
        if (Peaks[i] < 0) Peaks[i] = 0;
        if (Bars[i] < 0) Bars[i] = 0;

        const std::int64_t x = std::int64_t{xOffset} + i;
        if (bits == nullptr || x < 0 || x >= width) continue;

        // Rows base down to base - Bars + 1 (the line leaves out its end point).
        const std::int64_t top = std::max<std::int64_t>(base - Bars[i] + 1, 0);
        const std::int64_t bottom = std::min<std::int64_t>(base, height - 1);
        for (std::int64_t y = top; y <= bottom; ++y) row(y)[x] = BarColor;

        const std::int64_t peakY = base - Peaks[i];
        if (peakY >= 0 && peakY < height) row(peakY)[x] = kPeakColor;
    }

    CopyTo(target);
}

void TSpectrum::CopyTo(QImage& target) const
{
    if (Bitmap.isNull() || target.isNull()) return;
    const int width = std::min(Bitmap.width(), target.width());
    const int height = std::min(Bitmap.height(), target.height());
    if (IsOpaque32(target.format())) {
        for (int y = 0; y < height; ++y)
            std::memcpy(target.scanLine(y), Bitmap.constScanLine(y), std::size_t(width) * sizeof(QRgb));
        return;
    }
    // Any other surface: the general (and allocating) path.
    QPainter painter(&target);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, Bitmap, 0, 0, width, height);
}
