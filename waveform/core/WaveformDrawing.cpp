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

constexpr char16_t kCachedChars[] = u"0123456789:-";
constexpr int kCachedCount = int(std::size(kCachedChars)) - 1;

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

// A glyph's coverage, trimmed to the pixels it touches, placed relative to the pen
// position and the top of the line.
struct TLabelGlyphs::TGlyph {
    QChar Char;
    int Advance = 0;
    int Left = 0;
    int Top = 0;
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Coverage;
};

TLabelGlyphs::TLabelGlyphs(const QFont& font) : font_(font), glyphs_(new TGlyph[kCachedCount])
{
    const QFontMetrics metrics(font_);
    const int pad = metrics.height();
    for (int g = 0; g < kCachedCount; ++g) {
        TGlyph& glyph = glyphs_[g];
        glyph.Char = QChar(kCachedChars[g]);
        glyph.Advance = metrics.horizontalAdvance(glyph.Char);
        QImage cell(glyph.Advance + 2 * pad, metrics.height() + 2 * pad, QImage::Format_ARGB32_Premultiplied);
        cell.fill(Qt::transparent);
        {
            QPainter painter(&cell);
            painter.setFont(font_);
            painter.setPen(Qt::white);
            painter.drawText(pad, pad + metrics.ascent(), QString(glyph.Char));
        }
        int minX = cell.width(), minY = cell.height(), maxX = -1, maxY = -1;
        for (int y = 0; y < cell.height(); ++y)
            for (int x = 0; x < cell.width(); ++x)
                if (qAlpha(cell.pixel(x, y))) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                }
        if (maxX < 0) continue;  // a blank glyph
        glyph.Left = minX - pad;
        glyph.Top = minY - pad;
        glyph.Width = maxX - minX + 1;
        glyph.Height = maxY - minY + 1;
        glyph.Coverage.resize(std::size_t(glyph.Width) * glyph.Height);
        for (int y = 0; y < glyph.Height; ++y)
            for (int x = 0; x < glyph.Width; ++x)
                glyph.Coverage[std::size_t(y) * glyph.Width + x] =
                    static_cast<std::uint8_t>(qAlpha(cell.pixel(minX + x, minY + y)));
    }
}

TLabelGlyphs::~TLabelGlyphs() = default;

const TLabelGlyphs::TGlyph* TLabelGlyphs::Find(QChar c) const
{
    for (int g = 0; g < kCachedCount; ++g)
        if (glyphs_[g].Char == c) return &glyphs_[g];
    return nullptr;
}

void TLabelGlyphs::Draw(QImage& surface, int left, int top, QStringView text, QRgb colour) const
{
    if (surface.isNull()) return;
    bool cached = Is32Bit(surface);
    for (QChar c : text) cached = cached && Find(c) != nullptr;
    if (!cached) {
        QPainter painter(&surface);
        painter.setFont(font_);
        painter.setPen(QColor::fromRgb(colour));
        painter.drawText(left, top + QFontMetrics(font_).ascent(), text.toString());
        return;
    }

    const int red = qRed(colour), green = qGreen(colour), blue = qBlue(colour);
    int pen = left;
    for (QChar c : text) {
        const TGlyph& glyph = *Find(c);
        for (int gy = 0; gy < glyph.Height; ++gy) {
            const int y = top + glyph.Top + gy;
            if (y < 0 || y >= surface.height()) continue;
            QRgb* row = reinterpret_cast<QRgb*>(surface.scanLine(y));
            for (int gx = 0; gx < glyph.Width; ++gx) {
                const int x = pen + glyph.Left + gx;
                if (x < 0 || x >= surface.width()) continue;
                const int a = glyph.Coverage[std::size_t(gy) * glyph.Width + gx];
                if (a == 0) continue;
                const QRgb d = row[x];
                const auto mix = [a](int s, int t) { return (s * a + t * (255 - a) + 127) / 255; };
                row[x] = qRgba(mix(red, qRed(d)), mix(green, qGreen(d)), mix(blue, qBlue(d)), qAlpha(d));
            }
        }
        pen += glyph.Advance;
    }
}

}  // namespace waveform
