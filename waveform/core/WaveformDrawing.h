// The waveform's drawing routines on a QImage: the level columns into the off-screen
// bitmap, the bitmap onto the box's surface, the play cursor line and its time label.
// Each takes what it draws as arguments and reads no program state. None of them
// allocates for 32-bit images (RGB32, ARGB32, ARGB32_Premultiplied), which is what the
// 20 ms tick draws on; other formats are drawn through QPainter.
//
// Pixel rules: x to the right and y downward from the top-left corner; a line leaves
// out its end point; whatever falls outside the image is clipped.
//
// Threads: any thread, on images that thread owns. TLabelGlyphs needs a
// QGuiApplication to be built (it renders text).
#pragma once

#include <cstdint>
#include <memory>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>

#include "waveform/LevelArray.h"

namespace waveform {

constexpr QRgb kWaveBackground = 0xFFFFFFFF;  // white
constexpr QRgb kWavePen = 0xFF008080;         // teal (red 0, green 128, blue 128)
constexpr QRgb kCursorColour = 0xFF000000;    // black
constexpr double kLevelFullScale = 32768.0;   // a level that would span the centre row's height

// Rows a level covers, measured from its start row: trunc(level / 32768 * centre),
// in double precision, truncated toward zero. Positive levels draw away from the
// centre gap, negative ones toward it.
int LevelPixels(std::int16_t level, int centreRow);

// Fills the whole bitmap white and draws column i of both arrays at x = i: the left
// level from row c = height / 2 upward, the right level from row c + 2 downward, in
// teal. Elements beyond the bitmap's width are clipped.
void DrawLevels(QImage& bitmap, const TLevelArray& left, const TLevelArray& right);

// Copies source onto target with its top-left corner at target's (0, 0), at its own
// size, clipped to target.
void CopyBitmap(QImage& target, const QImage& source);

// The cursor's vertical line at column x, rows 0 to height - 1 of surface; nothing
// when x lies outside it.
void DrawCursorLine(QImage& surface, int x, QRgb colour);

// Left edge of the time label for a cursor at column x in a box of clientWidth
// pixels: right of the cursor while there is room, else left of it.
constexpr int LabelLeft(int x, int clientWidth) { return x <= clientWidth - 20 ? x + 2 : x - 38; }

// The time label's text, rendered through QPainter only when it changes (once a
// second while playing) and composited from then on, so that the tick that draws it
// every 20 ms needs neither a painter nor a text layout. Keeps the last two texts, one
// per slot window. The pixels are those a painter draws for the text at that place.
class TTimeLabel {
public:
    explicit TTimeLabel(const QFont& font);
    ~TTimeLabel();
    TTimeLabel(const TTimeLabel&) = delete;
    TTimeLabel& operator=(const TTimeLabel&) = delete;

    const QFont& Font() const { return font_; }
    // Draws text without a background, the top of its line at top, starting at left.
    void Draw(QImage& surface, int left, int top, const QString& text, QRgb colour);

private:
    struct TEntry;
    TEntry& Rendered(const QString& text);
    QFont font_;
    int ascent_ = 0;
    int pad_ = 0;
    std::unique_ptr<TEntry[]> entries_;
    unsigned uses_ = 0;
};

}  // namespace waveform
