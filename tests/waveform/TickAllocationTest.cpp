// The drawing of a display tick allocates nothing: the waveform into the bitmap, the
// copy onto the box's surface, the cursor line and a label whose text has been drawn
// before. Every heap allocation of the drawing thread is counted.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>
#include <QFont>
#include <QImage>
#include <QString>

#include "tests/support/AllocationCount.h"
#include "tests/support/GuiEnvironment.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

// The label glyphs render text, which needs an application object.
testing::Environment* const kGui = testing::AddGlobalTestEnvironment(new fixtures::TGuiEnvironment);

using fixtures::AllocationsWhile;

TEST(TickAllocation, DrawingATickAllocatesNothing)
{
    if (!fixtures::CountsAllocations()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
    constexpr int kWidth = 692, kHeight = 89;
    TLevelArray left, right;
    left.SetLength(kWidth);
    right.SetLength(kWidth);
    for (int i = 0; i < kWidth; ++i) {
        left.Set(std::size_t(i), std::int16_t((i * 7919) % 32768));
        right.Set(std::size_t(i), std::int16_t((i * 104729) % 32768));
    }
    QImage bitmap(kWidth, kHeight, QImage::Format_RGB32);
    QImage surface(kWidth, kHeight, QImage::Format_RGB32);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(10);
    font.setBold(true);
    waveform::TTimeLabel label(font);
    const QString slot0 = QStringLiteral("1:23"), slot1 = QStringLiteral("0:07");
    label.Draw(surface, 0, 0, slot0, waveform::kCursorColour);  // each text rendered once, before
    label.Draw(surface, 0, 0, slot1, waveform::kCursorColour);

    const auto tick = [&](int k) {
        waveform::DrawLevels(bitmap, left, right);
        surface.fill(Qt::white);
        waveform::CopyBitmap(surface, bitmap);
        const int x = (k * 37) % (kWidth + 40);
        waveform::DrawCursorLine(surface, x, waveform::kCursorColour);
        label.Draw(surface, waveform::LabelLeft(x, kWidth), 0, k % 2 ? slot0 : slot1, waveform::kCursorColour);
    };
    EXPECT_EQ(AllocationsWhile([&] {
                  for (int k = 0; k < 100; ++k) tick(k);
              }),
              0);
    // Drawn for real: the waveform and the last cursor are on the surface.
    EXPECT_EQ(surface.pixel(100, 43), waveform::kWavePen);
    EXPECT_EQ(surface.pixel((99 * 37) % (kWidth + 40), 60), waveform::kCursorColour);

    // A new text renders once (through a painter), and is free from then on.
    const QString next = QStringLiteral("1:24");
    EXPECT_GT(AllocationsWhile([&] { label.Draw(surface, 10, 0, next, waveform::kCursorColour); }), 0)
        << "the counting itself works";
    EXPECT_EQ(AllocationsWhile([&] { label.Draw(surface, 10, 0, next, waveform::kCursorColour); }), 0);
}

}  // namespace
