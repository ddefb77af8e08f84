// The drawing of a display tick allocates nothing: the waveform into the bitmap, the
// copy onto the box's surface, the cursor line and a label whose text has been drawn
// before. Every heap block of this program (operator new included) comes from the
// malloc family, which is counted here on its way to the C library's own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QString>

#include "waveform/core/WaveformDrawing.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PAIRSOUND_COUNT_MALLOC 0  // the sanitizers own malloc
#else
#define PAIRSOUND_COUNT_MALLOC 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void Count()
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if PAIRSOUND_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size)
{
    Count();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    Count();
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    Count();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    Count();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace {

class GuiEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "waveform_tick_allocation_test";
        static char* argv[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv);
    }
    void TearDown() override { delete app_; }

private:
    QGuiApplication* app_ = nullptr;
};
testing::Environment* const kGui = testing::AddGlobalTestEnvironment(new GuiEnvironment);

long AllocationsWhile(const std::function<void()>& work)
{
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
}

TEST(TickAllocation, DrawingATickAllocatesNothing)
{
#if !PAIRSOUND_COUNT_MALLOC
    GTEST_SKIP() << "allocations are counted only without a sanitizer";
#endif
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
