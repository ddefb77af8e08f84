// The robust search against the spectral search on the same pair: a 4-minute 16-bit
// stereo WAV song and a 10-second MP3 clip of 128 kbit/s cut from its last minute,
// both end to end (streams made, the files decoded by the audio layer, the search,
// streams released) and on audio decoded beforehand. Ratios of the runs are printed
// at the end.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "compare/core/SpectralEngine.h"
#include "compare/robust/RobustSearch.h"
#include "tests/support/Fixtures.h"

namespace {

constexpr std::size_t kRate = 44100;
constexpr std::int32_t kStep = 64;
constexpr float kTolerance = 0.25f;
constexpr std::size_t kClipStart = 200 * kRate + 5;  // 3:20, off every grid

struct TFiles {
    fixtures::TempDir dir;
    std::string song = dir.File("song.wav");
    std::string clip = dir.File("clip.mp3");
    TFiles()
    {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        const auto pcm = fixtures::Music(240 * kRate, 1);
        fixtures::WriteWav16(song, pcm, 2);
        const std::string clipWav = dir.File("clip.wav");
        fixtures::WriteWav16(clipWav,
                             std::vector<std::int16_t>(pcm.begin() + 2 * kClipStart, pcm.begin() + 2 * (kClipStart + 10 * kRate)), 2);
        fixtures::RunFfmpeg({"-i", clipWav, "-c:a", "libmp3lame", "-b:a", "128k", clip});
    }
};

TFiles& Files()
{
    static TFiles files;
    return files;
}

// Two decoding streams, decoded to their ends, released when it goes.
struct TOpenPair {
    HSTREAM songStream, clipStream;
    std::shared_ptr<const bass::DecodedAudio> song, clip;
    explicit TOpenPair(const TFiles& f)
        : songStream(BASS_StreamCreateFile(0, f.song.c_str(), 0, 0, BASS_STREAM_DECODE)),
          clipStream(BASS_StreamCreateFile(0, f.clip.c_str(), 0, 0, BASS_STREAM_DECODE)),
          song(bass::ChannelAudio(songStream)), clip(bass::ChannelAudio(clipStream))
    {
        if (!song || !clip) throw std::runtime_error("the audio layer cannot open the benchmark's files");
        song->WaitComplete();
        clip->WaitComplete();
    }
    ~TOpenPair()
    {
        song.reset();
        clip.reset();
        BASS_StreamFree(songStream);
        BASS_StreamFree(clipStream);
    }
};

void Robust(benchmark::State& state, const TOpenPair& pair)
{
    const robust::TRobustResult r = robust::RobustSearch(*pair.song, *pair.clip);
    state.counters["found"] = r.Found;
    state.counters["start_error_frames"] =
        r.Found ? double(r.Occurrences[0].StartFrame) - double(kClipStart) : -1;
}

void Spectral(benchmark::State& state, const TOpenPair& pair)
{
    const compare::TOccurrence r = compare::SearchOccurrence(*pair.song, *pair.clip, kStep, kTolerance);
    state.counters["found"] = r.Found();
}

void BM_DecodeOnly(benchmark::State& state)
{
    for (auto _ : state) TOpenPair pair(Files());
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RobustEndToEnd(benchmark::State& state)
{
    for (auto _ : state) {
        TOpenPair pair(Files());
        Robust(state, pair);
    }
}
BENCHMARK(BM_RobustEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpectralEndToEnd(benchmark::State& state)
{
    for (auto _ : state) {
        TOpenPair pair(Files());
        Spectral(state, pair);
    }
}
BENCHMARK(BM_SpectralEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RobustDecoded(benchmark::State& state)
{
    TOpenPair pair(Files());
    for (auto _ : state) Robust(state, pair);
}
BENCHMARK(BM_RobustDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpectralDecoded(benchmark::State& state)
{
    TOpenPair pair(Files());
    for (auto _ : state) Spectral(state, pair);
}
BENCHMARK(BM_SpectralDecoded)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void MakeFiles() { Files(); }  // the fixtures are made before any timing

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {{"BM_RobustEndToEnd/real_time", "BM_SpectralEndToEnd/real_time"},
                                 {"BM_RobustDecoded/real_time", "BM_SpectralDecoded/real_time"},
                                 {"BM_RobustDecoded/real_time", "BM_DecodeOnly/real_time"}},
                                MakeFiles);
}
