// The robust search against the spectral search on the same pair: a 4-minute 16-bit
// stereo WAV song and a 10-second MP3 clip of 128 kbit/s cut from its last minute,
// both end to end (streams made, the files decoded by the audio layer, the search,
// streams released) and on audio decoded beforehand. Ratios of the runs are printed
// at the end.
//
// And on an hour of audio: a 10-second clip in a 60-minute song, as an MP3 at the same
// speed (the unchanged search alone) and 1 % fast (every change searched: the mixes,
// the channel pairs and the speed grid), against the spectral search on the same
// pair; and the song against a copy of itself running 0.5 % fast. That audio is made
// in memory (when those runs are selected) and handed over as decoded audio, so only
// the searches are timed. Peak memory: one run per process under /usr/bin/time -v
// (--benchmark_filter=NAME).
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// ---- An hour -----------------------------------------------------------------------

constexpr std::size_t kSongFrames = 3600 * kRate;
constexpr std::size_t kHourClipStart = 2000 * kRate + 5;  // off every grid
constexpr std::size_t kClipFrames = 10 * kRate;

class TMemoryAudio final : public bass::DecodedAudio {
public:
    explicit TMemoryAudio(std::vector<std::int16_t> pcm) : pcm_(std::move(pcm)) {}
    void WaitComplete() const override {}
    std::string Failure() const override { return {}; }
    bass::FileVersion Version() const override { return {}; }  // made in memory, never a file
    std::uint64_t Frames() const override { return pcm_.size() / 2; }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        if (first >= Frames()) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, Frames() - first));
        std::memcpy(out, pcm_.data() + 2 * first, n * 4);
        return n;
    }
    const std::vector<std::int16_t>& Pcm() const { return pcm_; }

private:
    std::vector<std::int16_t> pcm_;
};

// pcm played at speed (1.005: 0.5 % fast), by cubic interpolation.
std::vector<std::int16_t> AtSpeed(const std::vector<std::int16_t>& pcm, double speed)
{
    const std::size_t frames = pcm.size() / 2, out = std::size_t(double(frames - 3) / speed);
    std::vector<std::int16_t> result(2 * out);
    for (std::size_t j = 0; j < out; ++j) {
        const double t = double(j) * speed;
        const std::size_t i = std::size_t(t);
        const double u = t - double(i);
        for (int c = 0; c < 2; ++c) {
            auto v = [&](std::size_t k) { return double(pcm[2 * std::min(k, frames - 1) + c]); };
            const double p0 = v(i ? i - 1 : 0), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
            const double y = p1 + 0.5 * u * (p2 - p0 + u * (2 * p0 - 5 * p1 + 4 * p2 - p3 + u * (3 * (p1 - p2) + p3 - p0)));
            result[2 * j + c] = std::int16_t(std::lround(std::clamp(y, -32768.0, 32767.0)));
        }
    }
    return result;
}

std::vector<std::int16_t> ThroughFfmpeg(const fixtures::TempDir& dir, const std::vector<std::int16_t>& pcm,
                                        const std::string& name, const std::vector<std::string>& args)
{
    const std::string wav = dir.File(name + ".wav"), out = dir.File(name + "-out.wav"), mid = dir.File(name + ".mp3");
    fixtures::WriteWav16(wav, pcm, 2);
    std::vector<std::string> encode = {"-i", wav};
    encode.insert(encode.end(), args.begin(), args.end());
    encode.push_back(mid);
    fixtures::RunFfmpeg(encode);
    fixtures::RunFfmpeg({"-i", mid, "-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2", out});
    // Read back the 44-byte-header WAV that ffmpeg writes for plain PCM.
    std::FILE* f = std::fopen(out.c_str(), "rb");
    std::vector<std::int16_t> back;
    if (!f) return back;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    std::vector<char> bytes(std::size_t(std::max(0L, size)));
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
    const std::size_t data = std::string(bytes.begin(), bytes.end()).find("data");
    if (data == std::string::npos) return back;
    back.resize((bytes.size() - data - 8) / 2);
    std::memcpy(back.data(), bytes.data() + data + 8, back.size() * 2);
    return back;
}

struct TAudio {
    fixtures::TempDir dir;
    TMemoryAudio song{fixtures::Music(kSongFrames, 1)};
    TMemoryAudio clip{{}}, fastClip{{}}, fastSong{{}};
    TAudio()
    {
        const std::vector<std::int16_t> cut(song.Pcm().begin() + 2 * kHourClipStart,
                                            song.Pcm().begin() + 2 * (kHourClipStart + kClipFrames));
        clip = TMemoryAudio(ThroughFfmpeg(dir, cut, "clip", {"-c:a", "libmp3lame", "-b:a", "128k"}));
        fastClip = TMemoryAudio(ThroughFfmpeg(dir, cut, "fast", {"-af", "asetrate=44541,aresample=44100", "-c:a",
                                                                  "libmp3lame", "-b:a", "128k"}));
        fastSong = TMemoryAudio(AtSpeed(song.Pcm(), 1.005));
    }
};

TAudio& Audio()
{
    static TAudio audio;
    return audio;
}

void RobustHour(benchmark::State& state, const bass::DecodedAudio& large, const bass::DecodedAudio& small,
            std::uint64_t truth, double speed)
{
    for (auto _ : state) {
        const robust::TRobustResult r = robust::RobustSearch(large, small);
        state.counters["found"] = r.Found;
        state.counters["start_error_frames"] = r.Found ? double(r.Occurrences[0].StartFrame) - double(truth) : -1;
        state.counters["speed_error"] = r.Found ? r.Occurrences[0].Speed - speed : -1;
        state.counters["same_recording"] = r.SameRecording;
    }
}

void BM_RobustHourClip(benchmark::State& state)
{
    Audio();
    RobustHour(state, Audio().song, Audio().clip, kHourClipStart, 1);
}
BENCHMARK(BM_RobustHourClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RobustHourClipFast(benchmark::State& state)
{
    Audio();
    RobustHour(state, Audio().song, Audio().fastClip, kHourClipStart, 1.01);
}
BENCHMARK(BM_RobustHourClipFast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SpectralHourClip(benchmark::State& state)
{
    Audio();
    for (auto _ : state) {
        const compare::TOccurrence r = compare::SearchOccurrence(Audio().song, Audio().clip, 64, 0.25f);
        state.counters["found"] = r.Found();
    }
}
BENCHMARK(BM_SpectralHourClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RobustHourAgainstFastCopy(benchmark::State& state)
{
    Audio();
    RobustHour(state, Audio().song, Audio().fastSong, 0, 1.005);
}
BENCHMARK(BM_RobustHourAgainstFastCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

void MakeFiles() { Files(); }  // the fixtures are made before any timing

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {{"BM_RobustEndToEnd/real_time", "BM_SpectralEndToEnd/real_time"},
                                 {"BM_RobustDecoded/real_time", "BM_SpectralDecoded/real_time"},
                                 {"BM_RobustDecoded/real_time", "BM_DecodeOnly/real_time"},
                                 {"BM_RobustHourClipFast/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipFast/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClip/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"}},
                                MakeFiles);
}
