// TSpectrum::Draw read back from the pixels it leaves on the target.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "spectrum/Visualization.h"

namespace {

constexpr QRgb kWhite = 0xffffffffu;
constexpr QRgb kTeal = 0xff008080u;
constexpr QRgb kSentinel = 0xffff00ffu;  // a colour the drawer never uses
constexpr int kLeft = 10;                 // the offsets the spectrum box is drawn with
constexpr int kUp = -10;

// A block with the same magnitude in every element.
TFftBlock Flat(float value)
{
    TFftBlock block;
    block.fill(value);
    return block;
}

// A magnitude that gives exactly h pixels, safely away from the truncation edge.
float Magnitude(int h) { return (h + 0.5f) / 500.0f; }

QImage Target(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(kSentinel);
    return image;
}

// What one column shows: the peak dot is its topmost teal pixel, the bar the run of
// teal pixels from the baseline up, without the dot; any other teal pixel is stray.
struct Column {
    int bar = 0;
    int peak = -1;   // -1: no dot in the picture
    int stray = 0;   // teal pixels belonging to neither
    int other = 0;   // pixels neither teal nor white
};

Column ReadColumn(const QImage& image, int x, int base)
{
    Column c;
    int top = -1;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb p = image.pixel(x, y);
        if (p == kTeal && top < 0) top = y;
        if (p != kTeal && p != kWhite) ++c.other;
    }
    if (top < 0) return c;
    c.peak = base - top;
    for (int y = std::min(base, image.height() - 1); y > top && image.pixel(x, y) == kTeal; --y) ++c.bar;
    // A dot right on top of its bar is part of the run; a dot alone starts no bar.
    int teal = 0;
    for (int y = 0; y < image.height(); ++y) teal += image.pixel(x, y) == kTeal;
    c.stray = teal - c.bar - 1;
    return c;
}

// The whole picture at the default offsets: per column what it shows, and whether
// anything outside the 129 columns is other than white.
struct Picture {
    std::vector<Column> columns;
    int dirtyOutside = 0;
};

Picture Read(const QImage& image)
{
    Picture p;
    const int base = image.height() + kUp;
    for (int i = 0; i < TSpectrum::kColumns; ++i) p.columns.push_back(ReadColumn(image, kLeft + i, base));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((x < kLeft || x >= kLeft + TSpectrum::kColumns) && image.pixel(x, y) != kWhite) ++p.dirtyOutside;
    return p;
}

}  // namespace

TEST(SpectrumDraw, ConstructionSetsTheFieldsAndTheBitmapSize)
{
    TSpectrum s(692, 111);
    EXPECT_EQ(s.Bitmap.width(), 692);
    EXPECT_EQ(s.Bitmap.height(), 111);
    EXPECT_EQ(s.BackColor, qRgb(255, 255, 255));
    EXPECT_EQ(s.BarColor, qRgb(0, 128, 128));
    EXPECT_EQ(s.MaxHeight, 100);
    EXPECT_EQ(s.BinStep, 1);
    EXPECT_EQ(s.PeakFall, 1);
    EXPECT_EQ(s.BarFall, 3);
    EXPECT_TRUE(s.ClearBackground);
    for (int i = 0; i < TSpectrum::kColumns; ++i) {
        EXPECT_EQ(s.Peaks[i], 0);
        EXPECT_EQ(s.Bars[i], 0);
    }
}

// One frame from nothing: the bar and the dot both stand at the magnitude's height.
TEST(SpectrumDraw, MagnitudeToHeight)
{
    struct Case {
        const char* name;
        float value;
        int height;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"0.2 fills the column", 0.2f, 100},
        {"-0.2 likewise", -0.2f, 100},
        {"above 0.2 is capped", 0.75f, 100},
        {"-1 is capped", -1.0f, 100},
        {"0.002 is one pixel", 0.002f, 1},
        {"-0.002 is one pixel", -0.002f, 1},
        {"0.0019 is none", 0.0019f, 0},
        {"0.1 is half", 0.1f, 50},
        {"0.0999 truncates to 49", 0.0999f, 49},
        {"just under 0.199 truncates to 99", 0.1998f, 99},
        // 0.033999998: its product in double is 16.99999906, while a product rounded to
        // single precision would be exactly 17.
        {"product formed in double", 0x1.16872ap-5f, 16},
        {"zero", 0.0f, 0},
        {"infinity is capped", inf, 100},
        {"minus infinity is capped", -inf, 100},
        {"NaN counts as silence", std::numeric_limits<float>::quiet_NaN(), 0},
        {"largest float is capped", std::numeric_limits<float>::max(), 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSpectrum s(692, 111);
        QImage target = Target(692, 111);
        s.Draw(target, Flat(c.value), kLeft, kUp);
        const Picture p = Read(target);
        EXPECT_EQ(p.dirtyOutside, 0);
        for (int i = 0; i < TSpectrum::kColumns; ++i) {
            SCOPED_TRACE("column " + std::to_string(i));
            EXPECT_EQ(s.Bars[i], c.height);
            EXPECT_EQ(s.Peaks[i], c.height);
            EXPECT_EQ(p.columns[i].bar, c.height);
            EXPECT_EQ(p.columns[i].peak, c.height);
            EXPECT_EQ(p.columns[i].stray, 0);
            EXPECT_EQ(p.columns[i].other, 0);
        }
    }
}

TEST(SpectrumDraw, SilenceFromTheStartDrawsOnlyTheDotsOnTheBaseline)
{
    TSpectrum s(692, 111);
    QImage target = Target(692, 111);
    for (int frame = 1; frame <= 3; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        s.Draw(target, Flat(0.0f), kLeft, kUp);
        int teal = 0;
        for (int y = 0; y < target.height(); ++y)
            for (int x = 0; x < target.width(); ++x) {
                const QRgb p = target.pixel(x, y);
                if (p == kTeal) {
                    ++teal;
                    EXPECT_EQ(y, 101) << "x " << x;
                } else {
                    EXPECT_EQ(p, kWhite) << "x " << x << " y " << y;
                }
            }
        EXPECT_EQ(teal, 129);
        for (int x = 10; x <= 138; ++x) EXPECT_EQ(target.pixel(x, 101), kTeal) << "x " << x;
    }
}

// A full frame, then silence: the bar falls 3 a frame and is gone in the 34th silent
// frame; the dot falls 1 a frame and reaches the baseline in the 100th.
TEST(SpectrumDraw, FullFrameThenSilenceFallsAtBothRates)
{
    TSpectrum s(692, 111);
    QImage target = Target(692, 111);
    s.Draw(target, Flat(0.2f), kLeft, kUp);
    std::vector<int> bars, peaks;
    for (int frame = 1; frame <= 102; ++frame) {
        s.Draw(target, Flat(0.0f), kLeft, kUp);
        const Picture p = Read(target);
        ASSERT_EQ(p.dirtyOutside, 0);
        // Every column shows the same, and the fields agree with the picture.
        for (int i = 0; i < TSpectrum::kColumns; ++i) {
            ASSERT_EQ(p.columns[i].bar, p.columns[0].bar) << "frame " << frame << " column " << i;
            ASSERT_EQ(p.columns[i].peak, p.columns[0].peak) << "frame " << frame << " column " << i;
            ASSERT_EQ(p.columns[i].stray, 0);
            ASSERT_EQ(s.Bars[i], p.columns[i].bar);
            ASSERT_EQ(s.Peaks[i], p.columns[i].peak);
        }
        bars.push_back(p.columns[0].bar);
        peaks.push_back(p.columns[0].peak);
    }
    EXPECT_EQ(bars[0], 97);
    EXPECT_EQ(bars[1], 94);
    EXPECT_EQ(bars[31], 4);
    EXPECT_EQ(bars[32], 1);   // 33rd silent frame
    EXPECT_EQ(bars[33], 0);   // 34th: gone
    EXPECT_EQ(bars[34], 0);
    EXPECT_EQ(peaks[0], 99);
    EXPECT_EQ(peaks[1], 98);
    EXPECT_EQ(peaks[98], 1);  // 99th
    EXPECT_EQ(peaks[99], 0);  // 100th: on the baseline
    EXPECT_EQ(peaks[101], 0); // and stays there
    for (std::size_t k = 1; k < bars.size(); ++k) {
        EXPECT_EQ(bars[k], std::max(bars[k - 1] - 3, 0)) << "frame " << k + 1;
        EXPECT_EQ(peaks[k], std::max(peaks[k - 1] - 1, 0)) << "frame " << k + 1;
    }
}

// Bar and dot after a history of frames, then one more frame.
TEST(SpectrumDraw, FrameAgainstTheCurrentBarAndDot)
{
    struct Case {
        const char* name;
        int last;   // height of the frame drawn after the history
        int bar;    // expected heights after it
        int peak;
    };
    // History: a frame of 60, then five of silence: bar 45, dot 55.
    const Case cases[] = {
        {"silence lets both fall", 0, 42, 54},
        {"exactly the bar's height holds the bar", 45, 45, 54},
        {"between bar and dot sets the bar, the dot falls 1", 50, 50, 54},
        {"exactly the dot's height holds the dot and lifts the bar", 55, 55, 55},
        {"higher than both sets both", 80, 80, 80},
        {"just under the bar: the bar falls its 3", 44, 42, 54},
        {"one pixel above the bar", 46, 46, 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSpectrum s(692, 111);
        QImage target = Target(692, 111);
        s.Draw(target, Flat(Magnitude(60)), kLeft, kUp);
        for (int k = 0; k < 5; ++k) s.Draw(target, Flat(0.0f), kLeft, kUp);
        ASSERT_EQ(s.Bars[7], 45);
        ASSERT_EQ(s.Peaks[7], 55);
        s.Draw(target, Flat(Magnitude(c.last)), kLeft, kUp);
        const Picture p = Read(target);
        EXPECT_EQ(p.columns[7].bar, c.bar);
        EXPECT_EQ(p.columns[7].peak, c.peak);
        EXPECT_EQ(p.columns[7].stray, 0);
        EXPECT_EQ(s.Bars[7], c.bar);
        EXPECT_EQ(s.Peaks[7], c.peak);
    }
}

// Column i shows element i + 5: the five lowest elements and those past 133 never show.
TEST(SpectrumDraw, ColumnsReadElementsFiveTo133)
{
    TFftBlock block = Flat(1.0f);  // everything not shown is at full height
    for (int i = 0; i < TSpectrum::kColumns; ++i) block[i + 5] = Magnitude(i % 97);
    TSpectrum s(692, 111);
    QImage target = Target(692, 111);
    s.Draw(target, block, kLeft, kUp);
    const Picture p = Read(target);
    EXPECT_EQ(p.dirtyOutside, 0);
    for (int i = 0; i < TSpectrum::kColumns; ++i) {
        EXPECT_EQ(p.columns[i].bar, i % 97) << "column " << i;
        EXPECT_EQ(p.columns[i].peak, i % 97) << "column " << i;
    }
}

// Column 0 at x = 10, the baseline nine rows above the bottom row, and what a short
// box cuts off a full column (100-pixel bar, dot on top of it).
TEST(SpectrumDraw, GeometryAndClippingByBoxHeight)
{
    struct Case {
        int height;
        int barTop;     // topmost bar row in the picture
        int peakRow;    // -1: the dot is cut off
    };
    const Case cases[] = {
        {111, 2, 1},    // the default box
        {110, 1, 0},    // the dot on the top row
        {109, 0, -1},   // the dot cut off, the bar whole
        {108, 0, -1},   // the bar's top row cut off as well
        {60, 0, -1},
        {5, 0, -1},     // the baseline itself is below the box
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height));
        TSpectrum s(150, c.height);
        QImage target = Target(150, c.height);
        s.Draw(target, Flat(0.2f), kLeft, kUp);
        const int base = c.height - 10;
        for (int x = 0; x < 150; ++x) {
            for (int y = 0; y < c.height; ++y) {
                const bool inColumns = x >= 10 && x <= 138;
                const bool bar = inColumns && y >= std::max(base - 99, 0) && y <= base;
                const bool peak = inColumns && y == c.peakRow;
                const QRgb want = bar || peak ? kTeal : kWhite;
                ASSERT_EQ(target.pixel(x, y), want) << "x " << x << " y " << y;
            }
        }
        if (base < c.height && base >= 0) {
            EXPECT_EQ(target.pixel(10, c.barTop), kTeal);
        }
    }
}

// Offsets other than the box's: columns and the baseline move, what leaves the bitmap
// is clipped (also at the ends of the 32-bit range).
TEST(SpectrumDraw, OffsetsMoveAndClip)
{
    struct Case {
        int xOffset;
        int yOffset;
        int firstX;    // x of the first column inside the bitmap, -1 for none
        int lastX;
        int baseRow;   // -1: baseline outside
    };
    const Case cases[] = {
        {0, -1, 0, 128, 49},
        {-5, -10, 0, 123, 40},
        {100, 0, 100, 139, -1},      // baseline on the row below the bitmap
        {-200, -10, -1, -1, 40},     // all columns left of the bitmap
        {140, -10, -1, -1, 40},      // all columns right of it
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), -1, -1, -1},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), -1, -1, -1},
        {0, std::numeric_limits<std::int32_t>::min(), 0, 128, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offsets " + std::to_string(c.xOffset) + ", " + std::to_string(c.yOffset));
        TSpectrum s(140, 50);
        QImage target = Target(140, 50);
        s.Draw(target, Flat(0.0f), c.xOffset, c.yOffset);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 140; ++x) {
                const bool dot = c.firstX >= 0 && x >= c.firstX && x <= c.lastX && y == c.baseRow;
                ASSERT_EQ(target.pixel(x, y), dot ? kTeal : kWhite) << "x " << x << " y " << y;
            }
        for (int i = 0; i < TSpectrum::kColumns; ++i) EXPECT_EQ(s.Peaks[i], 0);
    }
}

// The copy covers the bitmap's area of the target and nothing else.
TEST(SpectrumDraw, CopyToTargetsOfOtherSizesAndFormats)
{
    struct Case {
        const char* name;
        int width, height;
        QImage::Format format;
    };
    const Case cases[] = {
        {"same size", 200, 111, QImage::Format_RGB32},
        {"larger box", 300, 150, QImage::Format_RGB32},
        {"smaller box", 60, 40, QImage::Format_RGB32},
        {"premultiplied surface", 250, 120, QImage::Format_ARGB32_Premultiplied},
        {"24-bit surface", 250, 120, QImage::Format_RGB888},
        {"16-bit surface, smaller", 100, 100, QImage::Format_RGB16},
    };
    TSpectrum reference(200, 111);
    QImage picture = Target(200, 111);
    reference.Draw(picture, Flat(Magnitude(70)), kLeft, kUp);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSpectrum s(200, 111);
        QImage target(c.width, c.height, c.format);
        target.fill(QColor(255, 0, 255));
        const QImage before = target.copy();
        // The picture as this surface's format holds it (a 16-bit surface rounds teal).
        const QImage expected = picture.convertToFormat(c.format);
        s.Draw(target, Flat(Magnitude(70)), kLeft, kUp);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const QRgb want = x < 200 && y < 111 ? expected.pixel(x, y) : before.pixel(x, y);
                ASSERT_EQ(target.pixel(x, y), want) << "x " << x << " y " << y;
            }
    }
}

// The background is filled each frame: nothing of the previous frame stays.
TEST(SpectrumDraw, EachFrameStartsFromTheBackground)
{
    TSpectrum s(200, 111);
    QImage target = Target(200, 111);
    s.Draw(target, Flat(0.2f), kLeft, kUp);
    s.Bitmap.setPixel(150, 50, kSentinel);   // a mark outside the columns
    for (int k = 0; k < 40; ++k) s.Draw(target, Flat(0.0f), kLeft, kUp);
    const Picture p = Read(target);
    EXPECT_EQ(p.dirtyOutside, 0);
    for (int i = 0; i < TSpectrum::kColumns; ++i) {
        EXPECT_EQ(p.columns[i].bar, 0);
        EXPECT_EQ(p.columns[i].peak, 60);
        EXPECT_EQ(p.columns[i].stray, 0);
    }
}

// A box of no size gives an empty bitmap: frames still update the heights and leave
// the target alone.
TEST(SpectrumDraw, EmptyBitmap)
{
    const std::pair<int, int> sizes[] = {{0, 0}, {0, 111}, {692, 0}, {-3, 111}, {692, -1}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        TSpectrum s(w, h);
        EXPECT_TRUE(s.Bitmap.isNull());
        QImage target = Target(20, 20);
        s.Draw(target, Flat(0.2f), kLeft, kUp);
        s.Draw(target, Flat(0.0f), kLeft, kUp);
        EXPECT_EQ(s.Bars[0], 97);
        EXPECT_EQ(s.Peaks[0], 99);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) ASSERT_EQ(target.pixel(x, y), kSentinel);
        QImage none;
        s.Draw(none, Flat(0.2f), kLeft, kUp);
        EXPECT_TRUE(none.isNull());
    }
}

// A surface narrower and lower than the bitmap, in memory with guard words around it:
// the copy writes inside the surface only.
TEST(SpectrumDraw, CopyStaysInsideASmallerSurface)
{
    constexpr int kW = 37, kH = 23, kGuard = 1024;
    constexpr std::uint32_t kGuardWord = 0xdeadbeefu;
    std::vector<std::uint32_t> memory(kGuard + kW * kH + kGuard, kGuardWord);
    std::uint32_t* pixels = memory.data() + kGuard;
    for (int k = 0; k < kW * kH; ++k) pixels[k] = kSentinel;
    QImage target(reinterpret_cast<uchar*>(pixels), kW, kH, kW * 4, QImage::Format_RGB32);

    TSpectrum s(692, 111);
    s.Draw(target, Flat(0.2f), kLeft, kUp);
    EXPECT_EQ(target.constBits(), reinterpret_cast<const uchar*>(pixels));  // drawn in place
    for (int k = 0; k < kGuard; ++k) {
        ASSERT_EQ(memory[k], kGuardWord) << "before, word " << k;
        ASSERT_EQ(memory[kGuard + kW * kH + k], kGuardWord) << "after, word " << k;
    }
    // The top-left 37 x 23 of the frame: columns 0..26 full from row 2, the dots on row 1.
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool teal = x >= 10 && y >= 1;
            ASSERT_EQ(target.pixel(x, y), teal ? kTeal : kWhite) << "x " << x << " y " << y;
        }
}
