// The spectral search on a 4-minute 16-bit stereo WAV against a 10-second clip cut from
// its last minute, at the default step (661,437 chunks of the larger file): the
// engine, the whole search as the compare command runs it, the plain chunk-by-chunk
// search, and one FFT per chunk on all cores (the bound the engine works against).
// Ratios of the runs are printed at the end.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <atomic>
#include <thread>

#include "audio/Bass.h"
#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/core/SpectralEngine.h"
#include "tests/compare/SequentialOracle.cpp"  // the tests' plain search, the reference here too
#include "tests/support/Fixtures.h"

namespace {

constexpr std::size_t kRate = 44100;
constexpr std::int32_t kStep = 64;
constexpr float kTolerance = 0.25f;

struct TFiles {
    fixtures::TempDir dir;
    std::string song = dir.File("song.wav");
    std::string clip = dir.File("clip.wav");
    HSTREAM songStream = 0, clipStream = 0;  // held, so the decoded audio stays in memory
    std::shared_ptr<const bass::DecodedAudio> songAudio, clipAudio;
    std::vector<float> songMono;  // the whole larger file mixed, for the FFT-only bound
    TFiles()
    {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        const auto pcm = fixtures::Music(240 * kRate, 1);
        fixtures::WriteWav16(song, pcm, 2);
        // 10 s from 3:20, off the chunk grid by 5 sample frames.
        const std::size_t first = 200 * kRate + 5;
        fixtures::WriteWav16(clip, std::vector<std::int16_t>(pcm.begin() + 2 * first, pcm.begin() + 2 * (first + 10 * kRate)), 2);
        songStream = BASS_StreamCreateFile(0, song.c_str(), 0, 0, BASS_STREAM_DECODE);
        clipStream = BASS_StreamCreateFile(0, clip.c_str(), 0, 0, BASS_STREAM_DECODE);
        songAudio = bass::ChannelAudio(songStream);
        clipAudio = bass::ChannelAudio(clipStream);
        songAudio->WaitComplete();
        clipAudio->WaitComplete();
        const std::size_t frames = std::size_t(songAudio->Frames());
        std::vector<std::int16_t> all(frames * 2);
        songAudio->CopyFrames(0, frames, all.data());
        songMono.assign(frames + bass::kFftSize, 0.0f);
        bass::MixToMono(all.data(), frames, songMono.data());
    }
};

TFiles& Files()
{
    static TFiles files;
    return files;
}

class TQuietSink : public compare::TComparisonSink {
public:
    void AppendLine(const QString&) override {}
    void SetCaption(const QString&) override {}
};

// The engine on the decoded audio.
void BM_Engine(benchmark::State& state)
{
    TFiles& f = Files();
    compare::TOccurrence r;
    for (auto _ : state) r = compare::SearchOccurrence(*f.songAudio, *f.clipAudio, kStep, kTolerance);
    state.counters["chunks"] = double(r.LargeChunks);
    state.counters["found"] = r.Found();
    state.counters["start"] = double(r.StartChunk);
}
BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole search as the compare command runs it: streams (on files already decoded),
// the engine, the lines.
void BM_SearchSpectra(benchmark::State& state)
{
    TFiles& f = Files();
    compare::TCompareInputs inputs;
    inputs.FileName1 = QString::fromStdString(f.song);
    inputs.FileName2 = QString::fromStdString(f.clip);
    for (auto _ : state) {
        TQuietSink sink;
        benchmark::DoNotOptimize(compare::SearchSpectra(inputs, sink));
    }
}
BENCHMARK(BM_SearchSpectra)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain search: one position and one FFT request per chunk, on one core.
void BM_Sequential(benchmark::State& state)
{
    TFiles& f = Files();
    TOracleResult r;
    for (auto _ : state) r = SequentialSearch(f.song, f.clip, kStep, kTolerance);
    state.counters["found"] = r.EndChunk != 0;
    state.counters["start"] = double(r.StartChunk);
}
BENCHMARK(BM_Sequential)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// One frame per chunk of the larger file on all cores, in dynamic blocks of the
// engine's size: what the search cannot go below.
void BM_FftOnlyAllCores(benchmark::State& state)
{
    TFiles& f = Files();
    const std::int64_t chunks = std::int64_t(f.songAudio->Frames() * 4) / kStep;
    const std::int64_t blocks = chunks / 2048 + 1;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::atomic<float> sink{0};
    for (auto _ : state) {
        std::atomic<std::int64_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                bass::FftFrame fft;
                alignas(64) float frame[513] = {};
                float total = 0;
                for (std::int64_t b; (b = next.fetch_add(1)) < blocks;)
                    for (std::int64_t i = b * 2048; i < std::min(chunks + 1, (b + 1) * 2048); ++i) {
                        fft.Compute(f.songMono.data() + i * kStep / 4, frame);
                        total += frame[100];
                    }
                sink.store(sink.load() + total);
            });
        for (auto& t : pool) t.join();
    }
    benchmark::DoNotOptimize(sink.load());
    state.counters["frames"] = double(chunks + 1);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_FftOnlyAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {{"BM_Sequential/iterations:2/real_time", "BM_Engine/real_time"},
                                 {"BM_Sequential/iterations:2/real_time", "BM_SearchSpectra/real_time"},
                                 {"BM_Engine/real_time", "BM_FftOnlyAllCores/real_time"},
                                 {"BM_SearchSpectra/real_time", "BM_FftOnlyAllCores/real_time"}});
}
