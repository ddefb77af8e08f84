// One frame of the live spectrum at the slot window's default size, and its parts side
// by side: the FFT request on the playing stream, the drawing with its copy to the
// box's surface, the whole RenderSpectrum, and RenderSpectrum with the box painted.
// Runs on the silent output with music playing in slot 0. Each figure comes with the
// allocations its frame makes on the calling thread (allocs/frame).
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWindow>

#include "audio/Bass.h"
#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/PaintBox.h"
#include "shell/Startup.h"
#include "spectrum/Visualization.h"
#include "tests/support/AllocationCount.h"
#include "tests/support/Fixtures.h"


namespace {

// Allocations per iteration of the benchmark's loop.
void CountAllocations(benchmark::State& state, long before)
{
    state.counters["allocs/frame"] =
        benchmark::Counter(double(fixtures::ThreadAllocations() - before), benchmark::Counter::kAvgIterations);
}

// Counts the paint events of the box, to show that the painted variant really paints.
class PaintCounter : public QObject {
public:
    long paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++paints;
        return false;
    }
};

bool Playing() { return BASS_ChannelIsActive(PlayStream1) == BASS_ACTIVE_PLAYING; }

void BM_FftRequest(benchmark::State& state)
{
    TFftBlock block{};
    const long before = fixtures::ThreadAllocations();
    for (auto _ : state) {
        BASS_ChannelGetData(PlayStream1, block.data(), BASS_DATA_FFT1024);
        benchmark::DoNotOptimize(block.data());
    }
    CountAllocations(state, before);
    if (!Playing()) state.SkipWithError("slot 0 stopped playing");
}

void BM_DrawAndCopy(benchmark::State& state)
{
    TFftBlock block{};
    BASS_ChannelGetData(PlayStream1, block.data(), BASS_DATA_FFT1024);
    TSpectrum spectrum(692, 111);
    QImage& canvas = SlotWindow(0)->VisWave->Canvas();
    const long before = fixtures::ThreadAllocations();
    for (auto _ : state) {
        spectrum.Draw(canvas, block, 10, -10);
        benchmark::ClobberMemory();
    }
    CountAllocations(state, before);
}

void BM_RenderSpectrum(benchmark::State& state)
{
    const long before = fixtures::ThreadAllocations();
    for (auto _ : state) MainForm->RenderSpectrum(0);
    CountAllocations(state, before);
    if (!Playing()) state.SkipWithError("slot 0 stopped playing");
}

void BM_RenderSpectrumAndPaint(benchmark::State& state)
{
    TPaintBox* box = SlotWindow(0)->VisWave;
    PaintCounter counter;
    box->installEventFilter(&counter);
    const long before = fixtures::ThreadAllocations();
    for (auto _ : state) {
        MainForm->RenderSpectrum(0);
        box->repaint();  // the surface to the window, at once
    }
    CountAllocations(state, before);
    box->removeEventFilter(&counter);
    state.counters["paints/frame"] = benchmark::Counter(double(counter.paints), benchmark::Counter::kAvgIterations);
    if (!Playing()) state.SkipWithError("slot 0 stopped playing");
}

BENCHMARK(BM_FftRequest);
BENCHMARK(BM_DrawAndCopy);
BENCHMARK(BM_RenderSpectrum);
BENCHMARK(BM_RenderSpectrumAndPaint);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    fixtures::IsolateUserSettings();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    fixtures::TempDir dir;
    const std::string music = dir.File("music-44100-stereo-16-120s.wav");
    fixtures::WriteWav16(music, fixtures::Music(44100 * 120, 7), 2);

    CreateAllWindows();
    BASS_Free();
    BASS_Init(0, 44100, 0, nullptr, nullptr);  // the silent output
    MainForm->ShowWaveform1 = false;  // no level scan running beside the frames
    MainForm->CreateSpectrum(0);
    MainForm->OpenFileAt(0, QString::fromStdString(music));
    MainForm->WaitFileOpen(0);
    MainForm->PlaySlot(0);
    if (!Playing() || !Spectrum1) {
        std::fprintf(stderr, "slot 0 does not play\n");
        return 1;
    }
    // The windows are shown; their first expose arrives through the event loop.
    QElapsedTimer clock;
    clock.start();
    while (!(SlotWindow(0)->windowHandle() && SlotWindow(0)->windowHandle()->isExposed()) && clock.elapsed() < 2000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DestroyAllWindows();
    Spectrum1.reset();
    return 0;
}
