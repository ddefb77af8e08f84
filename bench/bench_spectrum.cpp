// One frame of the live spectrum at the slot window's default size, and its parts side
// by side: the FFT request on the playing stream, the drawing with its copy to the
// box's surface, the whole RenderSpectrum, and RenderSpectrum with the box painted.
// Runs on the silent output with music playing in slot 0.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <QApplication>

#include "audio/Bass.h"
#include "audio/SlotWindow.h"
#include "shell/Main.h"
#include "shell/PaintBox.h"
#include "shell/Startup.h"
#include "spectrum/Visualization.h"
#include "tests/support/Fixtures.h"

namespace {

bool Playing() { return BASS_ChannelIsActive(PlayStream1) == BASS_ACTIVE_PLAYING; }

void BM_FftRequest(benchmark::State& state)
{
    TFftBlock block{};
    for (auto _ : state) {
        BASS_ChannelGetData(PlayStream1, block.data(), BASS_DATA_FFT1024);
        benchmark::DoNotOptimize(block.data());
    }
    if (!Playing()) state.SkipWithError("slot 0 stopped playing");
}

void BM_DrawAndCopy(benchmark::State& state)
{
    TFftBlock block{};
    BASS_ChannelGetData(PlayStream1, block.data(), BASS_DATA_FFT1024);
    TSpectrum spectrum(692, 111);
    QImage& canvas = SlotWindow(0)->VisWave->Canvas();
    for (auto _ : state) {
        spectrum.Draw(canvas, block, 10, -10);
        benchmark::ClobberMemory();
    }
}

void BM_RenderSpectrum(benchmark::State& state)
{
    for (auto _ : state) MainForm->RenderSpectrum(0);
    if (!Playing()) state.SkipWithError("slot 0 stopped playing");
    state.counters["bars"] = Spectrum1->Bars[20];
}

void BM_RenderSpectrumAndPaint(benchmark::State& state)
{
    TPaintBox* box = SlotWindow(0)->VisWave;
    for (auto _ : state) {
        MainForm->RenderSpectrum(0);
        box->repaint();  // the surface to the window, at once
    }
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
    MainForm->PlaySlot(0);
    if (!Playing() || !Spectrum1) {
        std::fprintf(stderr, "slot 0 does not play\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    DestroyAllWindows();
    Spectrum1.reset();
    return 0;
}
