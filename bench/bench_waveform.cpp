// The waveform's costs, side by side in one run:
//   - the level scan of a 4-minute file (preparation and the whole loop) against
//     decoding the same file alone, for an MP3 and a WAV; the scan should stay within
//     about 1.2 times the decoding;
//   - one tick of the display at the default box size (the waveform drawn into the
//     bitmap, copied to the box's surface, the cursor and its label drawn over it),
//     which should stay well under a millisecond.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <QGuiApplication>
#include <QImage>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "tests/support/Fixtures.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

constexpr std::size_t kFrames = 44100 * 240;  // 4 minutes
constexpr int kBoxWidth = 692;
constexpr int kBoxHeight = 89;

struct TFiles {
    fixtures::TempDir Dir;
    std::string Wav = Dir.File("music-4min.wav");
    std::string Mp3 = Dir.File("music-4min.mp3");
    TFiles()
    {
        fixtures::WriteWav16(Wav, fixtures::Music(kFrames, 7), 2);
        if (fixtures::RunFfmpeg({"-i", Wav, "-c:a", "libmp3lame", "-b:a", "192k", Mp3}) != 0) {
            std::fprintf(stderr, "bench_waveform: ffmpeg could not make the MP3\n");
            std::exit(1);
        }
    }
};

const TFiles& Files()
{
    static const TFiles files;
    return files;
}

const std::string& FileOf(const benchmark::State& state) { return state.range(0) == 0 ? Files().Mp3 : Files().Wav; }

// Decoding alone: a decoding stream opened and the file decoded to its end.
void BM_DecodeAlone(benchmark::State& state)
{
    const std::string& path = FileOf(state);
    for (auto _ : state) {
        const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        if (auto audio = bass::ChannelAudio(stream)) audio->WaitComplete();
        BASS_StreamFree(stream);
    }
    state.SetLabel(state.range(0) == 0 ? "mp3" : "wav");
}

// The level scan as a slot runs it: measuring stream, bytes per column, scan stream,
// and the loop to the end of the data.
void BM_LevelScan(benchmark::State& state)
{
    const std::string& path = FileOf(state);
    TLevelArray left, right;
    left.SetLength(kBoxWidth);
    right.SetLength(kBoxWidth);
    for (auto _ : state) {
        HSTREAM measuring = 0, scan = 0;
        const std::uint32_t bytesPerColumn = waveform::PrepareLevelScan(path.c_str(), kBoxWidth, measuring, scan);
        const auto result = waveform::ScanLevelColumns(scan, bytesPerColumn, left, right);
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(state.range(0) == 0 ? "mp3" : "wav");
}

// One tick on full arrays: DrawWaveform, the paint handler's copy, the cursor.
void BM_WaveformTick(benchmark::State& state)
{
    TLevelArray left, right;
    left.SetLength(kBoxWidth);
    right.SetLength(kBoxWidth);
    for (int i = 0; i < kBoxWidth; ++i) {
        left.Set(std::size_t(i), std::int16_t((i * 7919) % 32768));
        right.Set(std::size_t(i), std::int16_t((i * 104729) % 32768));
    }
    QImage bitmap(kBoxWidth, kBoxHeight, QImage::Format_RGB32);
    QImage surface(kBoxWidth, kBoxHeight, QImage::Format_RGB32);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(10);
    font.setBold(true);
    waveform::TTimeLabel label(font);
    const QString texts[] = {QStringLiteral("1:23"), QStringLiteral("1:24")};
    int tick = 0;
    for (auto _ : state) {
        waveform::DrawLevels(bitmap, left, right);
        surface.fill(Qt::white);
        waveform::CopyBitmap(surface, bitmap);
        const int x = tick % kBoxWidth;
        waveform::DrawCursorLine(surface, x, waveform::kCursorColour);
        // The text changes once a second, every 50th tick.
        label.Draw(surface, waveform::LabelLeft(x, kBoxWidth), 0, texts[(tick / 50) % 2], waveform::kCursorColour);
        benchmark::DoNotOptimize(surface.constBits());
        ++tick;
    }
}

BENCHMARK(BM_DecodeAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_LevelScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WaveformTick)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);  // the label renders text
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    Files();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    BASS_Free();
    return 0;
}
