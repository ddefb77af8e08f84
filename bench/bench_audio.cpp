// The audio layer's speed: decoding in multiples of real time per format (the
// "realtime" counter: seconds of audio decoded per second), and one frame of the
// frame function, alone and through the FFT request.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "audio/Bass.h"
#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"
#include "tests/support/Fixtures.h"

namespace {

constexpr double kSeconds = 60;

struct Files {
    fixtures::TempDir dir;
    std::string wav = dir.File("music.wav");
    std::string mp3 = dir.File("music.mp3");
    std::string flac = dir.File("music.flac");
    Files()
    {
        fixtures::WriteWav16(wav, fixtures::Music(std::size_t(44100 * kSeconds), 1), 2);
        fixtures::RunFfmpeg({"-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3});
        fixtures::RunFfmpeg({"-i", wav, "-c:a", "flac", flac});
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

// Open, decode to the end, release: the store goes with its last stream, so every
// iteration decodes the file anew.
void Decode(benchmark::State& state, const std::string& path)
{
    for (auto _ : state) {
        const HSTREAM h = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        if (!h) {
            state.SkipWithError("cannot open");
            break;
        }
        bass::ChannelAudio(h)->WaitComplete();
        BASS_StreamFree(h);
    }
    state.counters["realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeWav(benchmark::State& state) { Decode(state, TheFiles().wav); }
void BM_DecodeMp3(benchmark::State& state) { Decode(state, TheFiles().mp3); }
void BM_DecodeFlac(benchmark::State& state) { Decode(state, TheFiles().flac); }
BENCHMARK(BM_DecodeWav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFlac)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FftFrameCompute(benchmark::State& state)
{
    const auto pcm = fixtures::Music(bass::kFftSize, 2);
    float mono[bass::kFftSize];
    float out[bass::kFftBins];
    bass::MixToMono(pcm.data(), bass::kFftSize, mono);
    bass::FftFrame frame;
    for (auto _ : state) {
        frame.Compute(mono, out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FftFrameCompute);

// A seek and an FFT request per frame, as a chunk-by-chunk search reads.
void BM_FftRequest(benchmark::State& state)
{
    const HSTREAM h = BASS_StreamCreateFile(0, TheFiles().wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    bass::ChannelAudio(h)->WaitComplete();
    float frame[513];
    QWORD position = 0;
    for (auto _ : state) {
        BASS_ChannelSetPosition(h, position);
        BASS_ChannelGetData(h, frame, BASS_DATA_FFT1024);
        benchmark::DoNotOptimize(frame);
        position = (position + 64) % (44100 * 50 * 4);
    }
    BASS_StreamFree(h);
}
BENCHMARK(BM_FftRequest);

}  // namespace

BENCHMARK_MAIN();
