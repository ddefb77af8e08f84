// A frame of the spectrum allocates nothing: every allocation of this program passes
// through the operator new below, which counts while a frame is drawn.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include <gtest/gtest.h>
#include <QImage>

#include "spectrum/Visualization.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

long AllocationsWhile(const std::function<void()>& work)
{
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}

}  // namespace

TEST(SpectrumDrawAllocation, FramesOnThePaintBoxSurfaceFormatsAllocateNothing)
{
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
    // A direct call: a new-expression may be optimised away.
    const long n = AllocationsWhile([] { ::operator delete(::operator new(16)); });
    EXPECT_EQ(n, 1);
}
