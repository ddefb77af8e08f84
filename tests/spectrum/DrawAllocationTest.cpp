// A frame of the spectrum allocates nothing: every heap allocation of the drawing
// thread is counted while frames are drawn.
#include <gtest/gtest.h>
#include <QImage>

#include "spectrum/Visualization.h"
#include "tests/support/AllocationCount.h"

using fixtures::AllocationsWhile;

TEST(SpectrumDrawAllocation, FramesOnThePaintBoxSurfaceFormatsAllocateNothing)
{
    if (!fixtures::CountsAllocations()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
    const QImage::Format formats[] = {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied,
                                      QImage::Format_ARGB32};
    for (QImage::Format format : formats) {
        SCOPED_TRACE(int(format));
        TSpectrum s(692, 111);
        QImage target(692, 111, format);
        target.fill(Qt::black);
        TFftBlock full;
        full.fill(0.2f);
        TFftBlock silence{};
        s.Draw(target, full, 10, -10);  // any lazy set-up happens here, not per frame
        const long n = AllocationsWhile([&] {
            for (int k = 0; k < 50; ++k) s.Draw(target, k % 7 == 0 ? full : silence, 10, -10);
        });
        EXPECT_EQ(n, 0);
        // The frames were really drawn: the last one shows a falling bar.
        EXPECT_EQ(target.pixel(10, 101), qRgb(0, 128, 128));
    }
}

// The counter itself works: a deliberate allocation is seen.
TEST(SpectrumDrawAllocation, CounterSeesAnAllocation)
{
    if (!fixtures::CountsAllocations()) GTEST_SKIP() << "allocations are counted only without a sanitizer";
    // A direct call: a new-expression may be optimised away.
    const long n = AllocationsWhile([] { ::operator delete(::operator new(16)); });
    EXPECT_EQ(n, 1);
}
