#include "waveform/core/WaveformDrawing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QFontMetrics>
#include <QPainter>
#include <QString>

namespace waveform {
namespace {

bool Is32Bit(const QImage& image)
{
    switch (image.format()) {
    case QImage::Format_RGB32:
    case QImage::Format_ARGB32:
    case QImage::Format_ARGB32_Premultiplied:
        return true;
    default:
        return false;
    }
}

// Rows [from, to) of column x, clipped to the image. The caller has checked that x
// lies inside it.
void VerticalRun(QImage& image, int x, int from, int to, QRgb colour, bool fast)
{
    from = std::max(from, 0);
    to = std::min(to, image.height());
    if (from >= to) return;
    if (fast) {
        const qsizetype stride = image.bytesPerLine();
        uchar* p = image.bits() + from * stride + qsizetype(x) * 4;
        for (int y = from; y < to; ++y, p += stride) *reinterpret_cast<QRgb*>(p) = colour;
    } else {
        for (int y = from; y < to; ++y) image.setPixel(x, y, colour);
    }
}

// The rows a line from row start toward row start + length covers, end row excluded:
// [start - length + 1, start + 1) when drawn upward (positive length), [start, start
// - length) when drawn downward (negative length).
void LineUp(QImage& image, int x, int start, int length, QRgb colour, bool fast)
{
    if (length > 0) VerticalRun(image, x, start - length + 1, start + 1, colour, fast);
    else if (length < 0) VerticalRun(image, x, start, start - length, colour, fast);
}

void LineDown(QImage& image, int x, int start, int length, QRgb colour, bool fast)
{
    if (length > 0) VerticalRun(image, x, start, start + length, colour, fast);
    else if (length < 0) VerticalRun(image, x, start + length + 1, start + 1, colour, fast);
}

}  // namespace

int LevelPixels(std::int16_t level, int centreRow)
{
    // Conversion to int truncates toward zero.
    return static_cast<int>(static_cast<double>(level) / kLevelFullScale * centreRow);
}

void DrawLevels(QImage& bitmap, const TLevelArray& left, const TLevelArray& right)
{
    if (bitmap.isNull()) return;
    bitmap.fill(kWaveBackground);
    const bool fast = Is32Bit(bitmap);
    const int c = bitmap.height() / 2;
    const std::size_t columns = std::min({left.Length(), right.Length(), std::size_t(bitmap.width())});
    for (std::size_t i = 0; i < columns; ++i) {
        const int x = static_cast<int>(i);
        LineUp(bitmap, x, c, LevelPixels(left.Get(i), c), kWavePen, fast);
        LineDown(bitmap, x, c + 2, LevelPixels(right.Get(i), c), kWavePen, fast);
    }
}

void CopyBitmap(QImage& target, const QImage& source)
{
    if (target.isNull() || source.isNull()) return;
    if (Is32Bit(target) && source.format() == QImage::Format_RGB32) {
        // Opaque pixels read the same in all three 32-bit formats.
        const int width = std::min(target.width(), source.width());
        const int height = std::min(target.height(), source.height());
        for (int y = 0; y < height; ++y)
            std::memcpy(target.scanLine(y), source.constScanLine(y), std::size_t(width) * 4);
        return;
    }
    QPainter painter(&target);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, source);
}

void DrawCursorLine(QImage& surface, int x, QRgb colour)
{
    if (surface.isNull() || x < 0 || x >= surface.width()) return;
    VerticalRun(surface, x, 0, surface.height(), colour, Is32Bit(surface));
}

// One rendered text: its coverage (alpha) in a fixed image, and the box its ink
// covers relative to where the text starts.
struct TTimeLabel::TEntry {
    QString Text;
    bool Valid = false;
    unsigned LastUse = 0;
    QImage Mask;  // ARGB32_Premultiplied, white ink on transparent
    int InkLeft = 0, InkTop = 0, InkRight = -1, InkBottom = -1;  // in the mask
};

namespace {
constexpr int kLabelEntries = 2;
// Room in a rendered mask, in characters of the widest digit: "-35791394:-07" fits.
constexpr int kLabelChars = 16;
}  // namespace

TTimeLabel::TTimeLabel(const QFont& font) : font_(font), entries_(new TEntry[kLabelEntries])
{
    const QFontMetrics metrics(font_);
    ascent_ = metrics.ascent();
    pad_ = metrics.height();
    const int width = kLabelChars * std::max(metrics.horizontalAdvance(QLatin1Char('0')),
                                             metrics.horizontalAdvance(QLatin1Char('-'))) + 2 * pad_;
    for (int e = 0; e < kLabelEntries; ++e)
        entries_[e].Mask = QImage(width, metrics.height() + 2 * pad_, QImage::Format_ARGB32_Premultiplied);
}

TTimeLabel::~TTimeLabel() = default;

TTimeLabel::TEntry& TTimeLabel::Rendered(const QString& text)
{
    ++uses_;
    TEntry* oldest = &entries_[0];
    for (int e = 0; e < kLabelEntries; ++e) {
        TEntry& entry = entries_[e];
        if (entry.Valid && entry.Text == text) {
            entry.LastUse = uses_;
            return entry;
        }
        if (!entry.Valid || entry.LastUse < oldest->LastUse) oldest = &entry;
    }
    TEntry& entry = *oldest;
    entry.Text = text;
    entry.Valid = true;
    entry.LastUse = uses_;
    entry.Mask.fill(Qt::transparent);
    {
        QPainter painter(&entry.Mask);
        painter.setFont(font_);
        painter.setPen(Qt::white);
        painter.drawText(pad_, pad_ + ascent_, text);
    }
    entry.InkLeft = entry.Mask.width();
    entry.InkTop = entry.Mask.height();
    entry.InkRight = entry.InkBottom = -1;
    for (int y = 0; y < entry.Mask.height(); ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(entry.Mask.constScanLine(y));
        for (int x = 0; x < entry.Mask.width(); ++x)
            if (qAlpha(row[x])) {
                entry.InkLeft = std::min(entry.InkLeft, x);
                entry.InkRight = std::max(entry.InkRight, x);
                entry.InkTop = std::min(entry.InkTop, y);
                entry.InkBottom = std::max(entry.InkBottom, y);
            }
    }
    return entry;
}

void TTimeLabel::Draw(QImage& surface, int left, int top, const QString& text, QRgb colour)
{
    if (surface.isNull()) return;
    if (!Is32Bit(surface) || text.size() > kLabelChars) {
        // Not what the tick draws on: no cache.
        QPainter painter(&surface);
        painter.setFont(font_);
        painter.setPen(QColor::fromRgb(colour));
        painter.drawText(left, top + ascent_, text);
        return;
    }
    const TEntry& entry = Rendered(text);
    const int red = qRed(colour), green = qGreen(colour), blue = qBlue(colour);
    // Mask (mx, my) lands on surface (mx - pad + left, my - pad + top).
    const int dx = left - pad_, dy = top - pad_;
    const int fromY = std::max(entry.InkTop, -dy), toY = std::min(entry.InkBottom, surface.height() - 1 - dy);
    const int fromX = std::max(entry.InkLeft, -dx), toX = std::min(entry.InkRight, surface.width() - 1 - dx);
    for (int my = fromY; my <= toY; ++my) {
        const QRgb* mask = reinterpret_cast<const QRgb*>(entry.Mask.constScanLine(my));
        QRgb* row = reinterpret_cast<QRgb*>(surface.scanLine(my + dy));
        for (int mx = fromX; mx <= toX; ++mx) {
            const int a = qAlpha(mask[mx]);
            if (a == 0) continue;
            const QRgb d = row[mx + dx];
            const auto mix = [a](int s, int t) { return (s * a + t * (255 - a) + 127) / 255; };
            row[mx + dx] = qRgba(mix(red, qRed(d)), mix(green, qGreen(d)), mix(blue, qBlue(d)), qAlpha(d));
        }
    }
}

}  // namespace waveform
