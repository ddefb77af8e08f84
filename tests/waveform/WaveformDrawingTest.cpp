// The drawing routines on images: level columns, the bitmap copy, the cursor line and
// the time label, read back pixel by pixel.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QFont>
#include <QPainter>

#include "tests/support/GuiEnvironment.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

// The label glyphs render text, which needs an application object.
testing::Environment* const kGui = testing::AddGlobalTestEnvironment(new fixtures::TGuiEnvironment);

// The default box geometry the expected rows are built on. The centre row is 89 / 2 = 44 in whole
// pixels. A positive left level grows upward from row 44, a positive right level downward from row
// 46, and row 45 stays free between them.
constexpr int kWidth = 692;
constexpr int kHeight = 89;
constexpr int kCentre = 44;

// The red fill is what makes TealRows a full check: a pixel that DrawLevels leaves alone is
// neither teal nor white, so it fails the test.
QImage Bitmap(int width = kWidth, int height = kHeight, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, format);
    image.fill(Qt::red);  // anything DrawLevels must paint over
    return image;
}

// The array takes the length of the list, so a list shorter or longer than the bitmap is width
// gives a test its mismatch.
void SetLevels(TLevelArray& a, const std::vector<std::int16_t>& values)
{
    a.SetLength(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) a.Set(i, values[i]);
}

// Besides collecting rows, this checks the column: a pixel that is neither pen nor background is
// reported as a failure without ending the test. Calling it on a column expected to be empty
// therefore also proves that column is white.
std::set<int> TealRows(const QImage& image, int x)
{
    std::set<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb p = image.pixel(x, y);
        if (p == waveform::kWavePen) rows.insert(y);
        else EXPECT_EQ(p, waveform::kWaveBackground) << "pixel (" << x << ", " << y << ") is neither teal nor white";
    }
    return rows;
}

// The result holds at least one row, so it cannot stand for a column of no pixels. Callers must
// test for zero first: a height of 0 upward from 44 would ask for Rows(44, 45) and get two rows.
std::set<int> Rows(int from, int to)  // from..to inclusive, either order
{
    std::set<int> rows;
    for (int y = std::min(from, to); y <= std::max(from, to); ++y) rows.insert(y);
    return rows;
}

std::set<int> Union(std::set<int> a, const std::set<int>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// One element in column 5 of each channel (the other channel silent), on the default
// box: the exact rows it paints, and nothing else in the bitmap.
TEST(DrawLevels, OneElementPaintsItsRowsOnTheDefaultBox)
{
    // A level becomes level / 32768 * 44 pixels, cut toward zero. So 16384 gives 22 rows, 44 up to
    // 23, and 32767 gives 43.998, hence 43. Only -32768 reaches the full 44. A negative level runs
    // the other way from the same starting row, so on the right channel it crosses the gap:
    // Rows(46, 25) includes row 45.
    struct Case {
        std::int16_t Level;
        std::set<int> LeftRows;   // rows the left channel paints
        std::set<int> RightRows;  // rows the right channel paints
    } cases[] = {
        {16384, Rows(44, 23), Rows(46, 67)},     // 22 pixels
        {32767, Rows(44, 2), Rows(46, 88)},      // 43 pixels
        {745, {44}, {46}},                       // 1.0003 pixels: one
        {744, {}, {}},                           // 0.999 pixels: none
        {0, {}, {}},
        {-1, {}, {}},
        {-745, {44}, {46}},                      // one pixel, the other way
        {-16384, Rows(44, 65), Rows(46, 25)},    // downward from c, upward from c + 2
        {-32768, Rows(44, 87), Rows(46, 3)},     // 44 pixels
    };
    for (const auto& c : cases) {
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<std::int16_t> values(kWidth, 0);
            values[5] = c.Level;
            TLevelArray left, right, silent;
            // The channel under test gets the single level and the other gets zeros of the same
            // length, so whatever is painted in column 5 belongs to one channel.
            SetLevels(channel == 0 ? left : right, values);
            SetLevels(channel == 0 ? right : left, std::vector<std::int16_t>(kWidth, 0));
            QImage image = Bitmap();
            waveform::DrawLevels(image, left, right);
            const std::string what = std::to_string(c.Level) + (channel == 0 ? " left" : " right");
            EXPECT_EQ(TealRows(image, 5), channel == 0 ? c.LeftRows : c.RightRows) << what;
            // The direct neighbours show a column drawn too wide or shifted by one, the outer
            // columns a stray write at the edges.
            for (int x : {0, 4, 6, kWidth - 1}) EXPECT_TRUE(TealRows(image, x).empty()) << what << " column " << x;
        }
    }
}

TEST(DrawLevels, BothChannelsOfAColumnAndTheGapBetween)
{
    TLevelArray left, right;
    std::vector<std::int16_t> l(kWidth), r(kWidth);
    for (int i = 0; i < kWidth; ++i) {
        // The multipliers scatter the levels over 0 to 32767, so neighbouring columns differ. No
        // level is negative, which is why the gap row can be required to stay white below.
        l[i] = std::int16_t((i * 7919) % 32768);
        r[i] = std::int16_t((i * 104729 + 13) % 32768);
    }
    SetLevels(left, l);
    SetLevels(right, r);
    QImage image = Bitmap();
    waveform::DrawLevels(image, left, right);
    for (int x = 0; x < kWidth; ++x) {
        // The cast cuts toward zero, as in the table of single levels. Column 1 has left level
        // 7919, which is 10.6 and so 10 rows, 44 up to 35. Its right level is 6438, which is 8.6
        // and so 8 rows, 46 down to 53.
        const int up = int(double(l[x]) / 32768.0 * kCentre);
        const int down = int(double(r[x]) / 32768.0 * kCentre);
        std::set<int> expected;
        if (up > 0) expected = Rows(kCentre, kCentre - up + 1);
        if (down > 0) expected = Union(expected, Rows(kCentre + 2, kCentre + 1 + down));
        ASSERT_EQ(TealRows(image, x), expected) << "column " << x;
        ASSERT_EQ(image.pixel(x, kCentre + 1), waveform::kWaveBackground) << "the gap row, column " << x;
    }
}

TEST(DrawLevels, SilenceAndRedrawLeaveTheBitmapWhite)
{
    TLevelArray loud, silent;
    SetLevels(loud, std::vector<std::int16_t>(kWidth, 30000));
    SetLevels(silent, std::vector<std::int16_t>(kWidth, 0));
    QImage image = Bitmap();
    waveform::DrawLevels(image, loud, loud);
    waveform::DrawLevels(image, silent, silent);  // the previous drawing is filled over
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) ASSERT_EQ(image.pixel(x, y), waveform::kWaveBackground) << x << "," << y;
}

// Arrays longer than the bitmap, and bitmaps so small that the columns leave them:
// everything outside is clipped (an overrun shows under the address sanitizer).
TEST(DrawLevels, ClipsToTheBitmap)
{
    // The sizes cover arrays longer than the bitmap (10 columns for 40 levels) and shorter (692
    // columns). At height 1 the centre is 0, so even a full level has no pixels.
    struct Case {
        int Width, Height;
    } cases[] = {{10, 9}, {3, 2}, {1, 1}, {692, 3}, {5, 200}};
    for (const auto& c : cases) {
        TLevelArray left, right;
        SetLevels(left, std::vector<std::int16_t>(40, -32768));
        SetLevels(right, std::vector<std::int16_t>(40, 32767));
        QImage image = Bitmap(c.Width, c.Height);
        waveform::DrawLevels(image, left, right);
        const int centre = c.Height / 2;
        // The right level falls just short of full scale, so for a centre above 0 it is one pixel
        // shorter than the centre. At height 200 that is 99 pixels, rows 102 to 200, and the left
        // channel covers 100 to 199.
        const int pixels = int(32767.0 / 32768.0 * centre);
        std::set<int> expected;
        for (int y = centre; y < 2 * centre; ++y) expected.insert(y);                 // left, downward
        for (int y = centre + 2; y < centre + 2 + pixels; ++y) expected.insert(y);    // right, downward
        // Rows below the bitmap are dropped, such as row 200 at height 200. erase returns the next
        // valid iterator, so the loop must not advance again after it.
        for (auto it = expected.begin(); it != expected.end();) it = *it >= c.Height ? expected.erase(it) : std::next(it);
        // Columns from 40 on have no level and must still be painted white, not left red.
        for (int x = 0; x < c.Width; ++x)
            ASSERT_EQ(TealRows(image, x), x < 40 ? expected : std::set<int>{})
                << c.Width << "x" << c.Height << " column " << x;
    }
    QImage none;
    TLevelArray left, right;
    SetLevels(left, {100});
    SetLevels(right, {100});
    waveform::DrawLevels(none, left, right);  // a box of no size: nothing to draw
    EXPECT_TRUE(none.isNull());
}

// Images that are not 32-bit take the slow path; the picture is the same.
TEST(DrawLevels, OtherPixelFormatsGiveTheSamePicture)
{
    TLevelArray left, right;
    std::vector<std::int16_t> l(kWidth), r(kWidth);
    for (int i = 0; i < kWidth; ++i) {
        // The levels run over both signs, from -32768 in column 0 upward with wraparound, so
        // upward, downward and gap-crossing columns are all compared between formats.
        l[i] = std::int16_t(((i * 331) % 65536) - 32768);
        r[i] = std::int16_t(((i * 977) % 65536) - 32768);
    }
    SetLevels(left, l);
    SetLevels(right, r);
    QImage reference = Bitmap();
    waveform::DrawLevels(reference, left, right);
    for (auto format : {QImage::Format_ARGB32, QImage::Format_RGB888, QImage::Format_ARGB32_Premultiplied}) {
        QImage image = Bitmap(kWidth, kHeight, format);
        waveform::DrawLevels(image, left, right);
        // QImage comparison treats different formats as unequal, so the image is converted to the
        // reference's format first.
        EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32), reference) << "format " << int(format);
    }
}

TEST(CopyBitmap, AtTheOriginAtItsOwnSizeClipped)
{
    QImage source(30, 20, QImage::Format_RGB32);
    // Each source pixel has its own colour (the largest parts are 232 and 228, so nothing
    // overflows a byte). A copy shifted by even one pixel would be noticed.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) source.setPixel(x, y, qRgb(x * 8, y * 12, 77));
    struct Case {
        int Width, Height;
        QImage::Format Format;
    } cases[] = {{50, 40, QImage::Format_RGB32},
                 {10, 5, QImage::Format_RGB32},
                 {50, 40, QImage::Format_RGB888},
                 {50, 40, QImage::Format_ARGB32_Premultiplied}};
    for (const auto& c : cases) {
        QImage target(c.Width, c.Height, c.Format);
        target.fill(Qt::white);
        waveform::CopyBitmap(target, source);
        for (int y = 0; y < c.Height; ++y)
            for (int x = 0; x < c.Width; ++x) {
                // Outside the 30 by 20 source the target must keep its white fill, which also
                // shows that the bitmap is not stretched.
                const QRgb expected = x < 30 && y < 20 ? source.pixel(x, y) : qRgb(255, 255, 255);
                // The alpha bits are forced on so that only the colours are compared, whatever the
                // target format does with alpha.
                ASSERT_EQ(target.pixel(x, y) | 0xFF000000, expected) << c.Width << "x" << c.Height << " at " << x << "," << y;
            }
    }
}

TEST(CursorLine, FullHeightColumnOrNothing)
{
    // 0 and 691 are the outermost columns that get a line; -1 and 692 lie just outside them.
    for (int x : {-1, 0, 100, 691, 692, 800, -5000}) {
        QImage surface(kWidth, kHeight, QImage::Format_RGB32);
        surface.fill(Qt::white);
        waveform::DrawCursorLine(surface, x, waveform::kCursorColour);
        int black = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int column = 0; column < kWidth; ++column)
                if (surface.pixel(column, y) == waveform::kCursorColour) {
                    ++black;
                    ASSERT_EQ(column, x);
                }
        // Each black pixel was found in column x, so a count of 89 means the whole column is
        // filled.
        EXPECT_EQ(black, x >= 0 && x < kWidth ? kHeight : 0) << "x = " << x;
    }
}

TEST(LabelPlacement, RightOfTheCursorWhileThereIsRoom)
{
    // The expected values put the label at X + 2 while X + 20 still fits in the width, and at X -
    // 38 otherwise. At 672 the sum is exactly 692, so the label stays right at 674; at 673 it
    // flips to 635. The result is not clamped and may be negative.
    struct Case {
        int X, ClientWidth, Left;
    } cases[] = {
        {0, 692, 2}, {100, 692, 102}, {672, 692, 674}, {673, 692, 635}, {691, 692, 653},
        {800, 692, 762}, {-1, 692, 1}, {-40, 692, -38}, {0, 10, -38}, {0, 20, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(waveform::LabelLeft(c.X, c.ClientWidth), c.Left) << c.X << " in " << c.ClientWidth;
}

// Both the cached label and the painter take their font from here. If the family is not installed,
// Qt substitutes another for both, so the comparison still holds.
QFont LabelFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(10);
    font.setBold(true);
    return font;
}

// The starting values are reversed so that the first ink pixel sets all four edges. Without ink
// they stay at 1 << 30 and -1, so Pixels must be checked before the edges mean anything.
struct TInk {
    int Left = 1 << 30, Right = -1, Top = 1 << 30, Bottom = -1;
    int Pixels = 0;
};

TInk InkOf(const QImage& image, QRgb background)
{
    TInk ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != background) {
                ink.Left = std::min(ink.Left, x);
                ink.Right = std::max(ink.Right, x);
                ink.Top = std::min(ink.Top, y);
                ink.Bottom = std::max(ink.Bottom, y);
                ++ink.Pixels;
            }
    return ink;
}

// The cached label draws what a painter draws for the same text and font, also when
// texts alternate (two slots) and come back after being replaced.
TEST(TimeLabel, MatchesPainterText)
{
    // One object serves the whole list, since a fresh one per text would never reuse or replace a
    // slot. The last text is 2147483647 seconds, the largest signed 32-bit value, as minutes and
    // seconds.
    waveform::TTimeLabel glyphs(LabelFont());
    for (const char* text : {"0:00", "1:23", "0:00", "62:05", "1:23", "-1:-5", "0:09", "0:09", "35791394:07"}) {
        const QString label = QString::fromLatin1(text);
        QImage cached(120, 30, QImage::Format_RGB32), painted(120, 30, QImage::Format_RGB32);
        cached.fill(Qt::white);
        painted.fill(Qt::white);
        glyphs.Draw(cached, 10, 5, label, waveform::kCursorColour);
        {
            // The block ends the painter before its image is read.
            QPainter painter(&painted);
            painter.setFont(LabelFont());
            painter.setPen(Qt::black);
            // drawText takes the baseline, while Draw takes the top of the text, so the ascent is
            // added to line the two up.
            painter.drawText(10, 5 + QFontMetrics(LabelFont()).ascent(), label);
        }
        const TInk a = InkOf(cached, 0xFFFFFFFF), b = InkOf(painted, 0xFFFFFFFF);
        // Without this, two blank images would count as a match.
        ASSERT_GT(b.Pixels, 0) << text;
        EXPECT_EQ(a.Left, b.Left) << text;
        EXPECT_EQ(a.Right, b.Right) << text;
        EXPECT_EQ(a.Top, b.Top) << text;
        EXPECT_EQ(a.Bottom, b.Bottom) << text;
        int differing = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 120; ++x) {
                // Grey values may differ by up to 8, which allows for rounding in the blending of
                // smoothed glyph edges.
                const int d = std::abs(qGray(cached.pixel(x, y)) - qGray(painted.pixel(x, y)));
                if (d > 8) ++differing;
            }
        EXPECT_EQ(differing, 0) << text;
    }
}

// Text without a background: only the glyphs' own pixels change, whatever was under
// them; clipped at every edge.
TEST(TimeLabel, NoBackgroundAndClipped)
{
    waveform::TTimeLabel glyphs(LabelFont());
    const QRgb teal = waveform::kWavePen;
    QImage surface(kWidth, kHeight, QImage::Format_RGB32);
    surface.fill(teal);
    glyphs.Draw(surface, 300, 0, QStringLiteral("12:34"), waveform::kCursorColour);
    const TInk ink = InkOf(surface, teal);
    ASSERT_GT(ink.Pixels, 20);
    EXPECT_GE(ink.Left, 300);
    EXPECT_LE(ink.Right, 340);
    EXPECT_LE(ink.Bottom, 12) << "a label 10 pixels high at the top of the box";
    int black = 0;
    // Only pixels of the exact cursor colour count here; smoothed edges are ink but not black.
    for (int y = ink.Top; y <= ink.Bottom; ++y)
        for (int x = ink.Left; x <= ink.Right; ++x) black += surface.pixel(x, y) == waveform::kCursorColour;
    EXPECT_GT(black, 0);
    // Fewer ink pixels than the area of their bounding box means that teal shows through between
    // the strokes.
    EXPECT_LT(ink.Pixels, (ink.Right - ink.Left + 1) * (ink.Bottom - ink.Top + 1)) << "no filled box behind the text";

    for (int left : {-20, 680, -1000, 5000}) {
        for (int top : {-5, 0, 85, 500}) {
            QImage edge(kWidth, kHeight, QImage::Format_RGB32);
            edge.fill(Qt::white);
            glyphs.Draw(edge, left, top, QStringLiteral("10:00"), waveform::kCursorColour);
            const TInk e = InkOf(edge, 0xFFFFFFFF);
            // Of the 16 positions, the six with left -20 or 680 and top -5, 0 or 85 must show part
            // of the label. The other ten lie wholly outside and must leave the surface untouched.
            // New positions need care: a left between -100 and -40 would meet neither condition.
            if (left > -40 && left < kWidth && top > -10 && top < kHeight) {
                EXPECT_GT(e.Pixels, 0) << left << "," << top;
            }
            if (left >= kWidth || top >= kHeight || left <= -100) {
                EXPECT_EQ(e.Pixels, 0) << left << "," << top;
            }
        }
    }

    // A surface that is not 32-bit is drawn on through a painter: the same ink.
    QImage fast(120, 30, QImage::Format_RGB32), slow(120, 30, QImage::Format_RGB888);
    fast.fill(Qt::white);
    slow.fill(Qt::white);
    glyphs.Draw(fast, 10, 5, QStringLiteral("4:56"), waveform::kCursorColour);
    glyphs.Draw(slow, 10, 5, QStringLiteral("4:56"), waveform::kCursorColour);
    const TInk f = InkOf(fast, 0xFFFFFFFF), s = InkOf(slow.convertToFormat(QImage::Format_RGB32), 0xFFFFFFFF);
    EXPECT_GT(f.Pixels, 0);
    EXPECT_EQ(f.Left, s.Left);
    EXPECT_EQ(f.Right, s.Right);
    EXPECT_EQ(f.Pixels, s.Pixels);
}

}  // namespace
