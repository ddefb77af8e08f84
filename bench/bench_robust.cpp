// The robust search against the spectral search on the same pair: a 4-minute 16-bit
// stereo WAV song and a 10-second MP3 clip of 128 kbit/s cut from its last minute,
// both end to end (streams made, the files decoded by the audio layer, the search,
// streams released) and on audio decoded beforehand. Ratios of the runs are printed
// at the end.
//
// And on an hour of audio: a 10-second clip in a 60-minute song, as an MP3 at the same
// speed (the unchanged search alone) and 1 % fast (every change searched: the mixes,
// the channel pairs and the speed grid), against the spectral search on the same
// pair; the clip a semitone down with its tempo kept (the pitch search, after every
// other); and the song against a copy of itself running 0.5 % fast. That audio is made
// in memory (when those runs are selected) and handed over as decoded audio, so only
// the searches are timed. Beside them, the bound each is held to: one overlap-save
// correlation of the same size (the coarse signals' lengths and FFT size of the
// search's first step), on every core, on buffers made beforehand.
//
// Long smaller files: 2 hours against a 60-minute cut of them, and its bound. And
// memory: a 24-hour larger file made on the fly as it is read (never repeating, never
// held) against a 10-second clip of it, the clip played 1 % fast, and 10 seconds of
// music not in it; search_peak_mb is the peak resident memory during the search above
// what the process held before it (the peak is reset first).
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fftw3.h>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "compare/robust/Workers.h"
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
    TMemoryAudio clip{{}}, fastClip{{}}, fastSong{{}}, pitchClip{{}};
    TAudio()
    {
        const std::vector<std::int16_t> cut(song.Pcm().begin() + 2 * kHourClipStart,
                                            song.Pcm().begin() + 2 * (kHourClipStart + kClipFrames));
        clip = TMemoryAudio(ThroughFfmpeg(dir, cut, "clip", {"-c:a", "libmp3lame", "-b:a", "128k"}));
        fastClip = TMemoryAudio(ThroughFfmpeg(dir, cut, "fast", {"-af", "asetrate=44541,aresample=44100", "-c:a",
                                                                  "libmp3lame", "-b:a", "128k"}));
        fastSong = TMemoryAudio(AtSpeed(song.Pcm(), 1.005));
        // A semitone down with the tempo kept: resampled, then its tempo restored.
        pitchClip = TMemoryAudio(ThroughFfmpeg(dir, cut, "pitch", {"-af", "asetrate=41625.85,aresample=44100,atempo=1.059463",
                                                                    "-c:a", "libmp3lame", "-b:a", "128k"}));
    }
};

TAudio& Audio()
{
    static TAudio audio;
    return audio;
}

// The process's CPU time so far, every thread's, in seconds.
double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// cpu_s: the search's CPU time over all its threads, per search. On a shared machine it
// moves far less with the load than the wall time does.
void RobustHour(benchmark::State& state, const bass::DecodedAudio& large, const bass::DecodedAudio& small,
            std::uint64_t truth, double speed)
{
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        const robust::TRobustResult r = robust::RobustSearch(large, small);
        state.counters["found"] = r.Found;
        state.counters["start_error_frames"] = r.Found ? double(r.Occurrences[0].StartFrame) - double(truth) : -1;
        state.counters["speed_error"] = r.Found ? r.Occurrences[0].Speed - speed : -1;
        state.counters["same_recording"] = r.SameRecording;
        state.counters["pieces"] = r.Found ? double(r.Occurrences[0].Pieces.size()) : -1;
    }
    state.counters["cpu_s"] = benchmark::Counter(ProcessCpuSeconds() - cpuBefore, benchmark::Counter::kAvgIterations);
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

// Nothing matches at the same speed, nor at another: every search runs, the pitch
// search last.
void BM_RobustHourClipPitch(benchmark::State& state)
{
    Audio();
    RobustHour(state, Audio().song, Audio().pitchClip, kHourClipStart, 1);
}
BENCHMARK(BM_RobustHourClipPitch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The 10-s clip at tempo 1.04 (the pitch kept), and with its 4th second cut out: the
// edit step's block search, and the tempo step after it, in the hour.
struct THourChanged {
    TMemoryAudio tempoClip{{}}, editedClip{{}}, tempoEditedClip{{}}, fastEditedClip{{}};
    THourChanged()
    {
        const auto& pcm = Audio().song.Pcm();
        const auto frames = [&](std::size_t first, std::size_t count) {
            return std::vector<std::int16_t>(pcm.begin() + std::ptrdiff_t(2 * first), pcm.begin() + std::ptrdiff_t(2 * (first + count)));
        };
        tempoClip = TMemoryAudio(ThroughFfmpeg(Audio().dir, frames(kHourClipStart, kClipFrames), "tempo",
                                               {"-af", "atempo=1.04", "-c:a", "libmp3lame", "-b:a", "128k"}));
        std::vector<std::int16_t> cut = frames(kHourClipStart, 3 * kRate);
        const auto rest = frames(kHourClipStart + 4 * kRate, 6 * kRate);
        cut.insert(cut.end(), rest.begin(), rest.end());
        // Edited and changed: the cut clip at tempo 1.03, and 1 % fast, through MP3.
        tempoEditedClip = TMemoryAudio(ThroughFfmpeg(Audio().dir, cut, "tempo-edited",
                                                     {"-af", "atempo=1.03", "-c:a", "libmp3lame", "-b:a", "128k"}));
        fastEditedClip = TMemoryAudio(ThroughFfmpeg(Audio().dir, cut, "fast-edited", {"-af", "asetrate=44541,aresample=44100",
                                                                                      "-c:a", "libmp3lame", "-b:a", "128k"}));
        editedClip = TMemoryAudio(std::move(cut));
    }
};

THourChanged& HourChanged()
{
    static THourChanged changed;
    return changed;
}

void BM_RobustHourClipTempo(benchmark::State& state)
{
    RobustHour(state, Audio().song, HourChanged().tempoClip, kHourClipStart, 1);
}
BENCHMARK(BM_RobustHourClipTempo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RobustHourClipEdited(benchmark::State& state)
{
    RobustHour(state, Audio().song, HourChanged().editedClip, kHourClipStart, 1);
}
BENCHMARK(BM_RobustHourClipEdited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RobustHourClipTempoEdited(benchmark::State& state)
{
    RobustHour(state, Audio().song, HourChanged().tempoEditedClip, kHourClipStart, 1);
}
BENCHMARK(BM_RobustHourClipTempoEdited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RobustHourClipFastEdited(benchmark::State& state)
{
    RobustHour(state, Audio().song, HourChanged().fastEditedClip, kHourClipStart, 1.01);
}
BENCHMARK(BM_RobustHourClipFastEdited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 10-s clip of other music, through MP3: nothing is found, so every search runs to
// its end (the speed and pitch searches over the whole hour).
void BM_RobustHourUnrelated(benchmark::State& state)
{
    static const TMemoryAudio unrelated(
        ThroughFfmpeg(Audio().dir, fixtures::Music(kClipFrames, 2), "unrelated", {"-c:a", "libmp3lame", "-b:a", "128k"}));
    RobustHour(state, Audio().song, unrelated, 0, 1);
}
BENCHMARK(BM_RobustHourUnrelated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A 30-s clip with its 12th-15th second cut out, 2 % fast, through MP3: the stretches'
// own places find its pieces. And 30 s of other music: every stretch's place is
// aligned before nothing is found.
void BM_RobustHourLongClipFastEdited(benchmark::State& state)
{
    static const TMemoryAudio edited = [] {
        const auto& pcm = Audio().song.Pcm();
        const auto at = pcm.begin() + std::ptrdiff_t(2 * kHourClipStart);
        std::vector<std::int16_t> cut(at, at + std::ptrdiff_t(2 * 12 * kRate));
        cut.insert(cut.end(), at + std::ptrdiff_t(2 * 15 * kRate), at + std::ptrdiff_t(2 * 30 * kRate));
        return TMemoryAudio(ThroughFfmpeg(Audio().dir, cut, "long-fast-edited",
                                          {"-af", "asetrate=44982,aresample=44100", "-c:a", "libmp3lame", "-b:a", "128k"}));
    }();
    RobustHour(state, Audio().song, edited, kHourClipStart, 1.02);
}
BENCHMARK(BM_RobustHourLongClipFastEdited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RobustHourLongUnrelated(benchmark::State& state)
{
    static const TMemoryAudio unrelated(ThroughFfmpeg(Audio().dir, fixtures::Music(3 * kClipFrames, 2), "long-unrelated",
                                                      {"-c:a", "libmp3lame", "-b:a", "128k"}));
    RobustHour(state, Audio().song, unrelated, 0, 1);
}
BENCHMARK(BM_RobustHourLongUnrelated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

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

// ---- Bounds ------------------------------------------------------------------------

// One signed overlap-save correlation of ns values against nl (float), as the search's
// first step cuts it (blocks of at least 32768, FFT sizes of powers of two), its blocks
// on every core; a single block runs as one multi-threaded transform. Buffers and
// plans are made before the timing; the normalisation by the window's energy is left
// in, as part of what a correlation that scores costs.
class TCorrelationBound {
public:
    TCorrelationBound(std::size_t ns, std::size_t nl) : ns_(ns), nl_(nl)
    {
        const std::size_t lags = nl - ns + 1, perBlock = std::min(lags, std::max<std::size_t>(ns, 32768));
        fft_ = 32768;
        while (fft_ < ns + perBlock - 1) fft_ *= 2;
        lagsPerBlock_ = fft_ - ns + 1;
        blocks_ = (lags + lagsPerBlock_ - 1) / lagsPerBlock_;
        workers_ = std::min(robust::detail::Workers(), blocks_);
        small_.assign(ns, 0.5f);
        large_.resize(nl);
        for (std::size_t i = 0; i < nl; ++i) large_[i] = float((i * 2654435761u) % 65536) - 32768.0f;
        scores_.resize(lags);
        fftwf_init_threads();
        fftwf_plan_with_nthreads(workers_ > 1 ? 1 : int(robust::detail::Workers()));
        for (std::size_t w = 0; w < workers_; ++w) {
            time_.push_back(fftwf_alloc_real(fft_));
            spectrum_.push_back(fftwf_alloc_complex(fft_ / 2 + 1));
            std::fill(time_.back(), time_.back() + fft_, 0.0f);
        }
        smallSpectrum_ = fftwf_alloc_complex(fft_ / 2 + 1);
        forward_ = fftwf_plan_dft_r2c_1d(int(fft_), time_[0], spectrum_[0], FFTW_ESTIMATE);
        backward_ = fftwf_plan_dft_c2r_1d(int(fft_), spectrum_[0], time_[0], FFTW_ESTIMATE);
        fftwf_plan_with_nthreads(1);
        std::copy(small_.begin(), small_.end(), time_[0]);
        fftwf_execute_dft_r2c(forward_, time_[0], smallSpectrum_);
    }
    ~TCorrelationBound()
    {
        fftwf_destroy_plan(forward_);
        fftwf_destroy_plan(backward_);
        for (float* t : time_) fftwf_free(t);
        for (fftwf_complex* c : spectrum_) fftwf_free(c);
        fftwf_free(smallSpectrum_);
    }
    void Run()
    {
        const std::size_t lags = nl_ - ns_ + 1, bins = fft_ / 2 + 1;
        robust::detail::ParallelFor(blocks_, workers_, [&](std::size_t b, std::size_t w) {
            float* time = time_[w];
            fftwf_complex* x = spectrum_[w];
            const std::size_t first = b * lagsPerBlock_, avail = std::min(fft_, nl_ - first);
            std::copy(large_.begin() + std::ptrdiff_t(first), large_.begin() + std::ptrdiff_t(first + avail), time);
            std::fill(time + avail, time + fft_, 0.0f);
            fftwf_execute_dft_r2c(forward_, time, x);
            for (std::size_t k = 0; k < bins; ++k) {
                const float re = x[k][0] * smallSpectrum_[k][0] + x[k][1] * smallSpectrum_[k][1];
                const float im = x[k][1] * smallSpectrum_[k][0] - x[k][0] * smallSpectrum_[k][1];
                x[k][0] = re;
                x[k][1] = im;
            }
            fftwf_execute_dft_c2r(backward_, x, time);
            const std::size_t n = std::min(lagsPerBlock_, lags - first);
            double energy = 0;
            for (std::size_t i = first; i < first + ns_; ++i) energy += double(large_[i]) * large_[i];
            for (std::size_t t = 0; t < n; ++t) {
                const std::size_t c = first + t;
                if (t > 0) energy += double(large_[c + ns_ - 1]) * large_[c + ns_ - 1] - double(large_[c - 1]) * large_[c - 1];
                scores_[c] = time[t] / std::sqrt(float(energy) + 1.0f);
            }
        });
        benchmark::DoNotOptimize(scores_.data());
    }

private:
    std::size_t ns_, nl_, fft_ = 0, lagsPerBlock_ = 0, blocks_ = 0, workers_ = 1;
    std::vector<float> small_, large_, scores_;
    std::vector<float*> time_;
    std::vector<fftwf_complex*> spectrum_;
    fftwf_complex* smallSpectrum_ = nullptr;
    fftwf_plan forward_ = nullptr, backward_ = nullptr;
};

constexpr std::size_t Coarse(std::size_t frames) { return (frames + 3) / 4; }  // the first step's rate, 11,025 Hz

void BM_CorrelationBoundHourClip(benchmark::State& state)
{
    TCorrelationBound bound(Coarse(kClipFrames), Coarse(kSongFrames));
    for (auto _ : state) bound.Run();
}
BENCHMARK(BM_CorrelationBoundHourClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- Long smaller files ------------------------------------------------------------

constexpr std::size_t kTwoHourFrames = 7200 * kRate;
constexpr std::size_t kLongCutStart = 1800 * kRate + 7;

struct TLongAudio {
    TMemoryAudio song{fixtures::Music(kTwoHourFrames, 3)};
    TMemoryAudio cut{{}};
    TLongAudio()
    {
        // Half the level: not the same samples, so the search cannot stop at equality.
        std::vector<std::int16_t> pcm(song.Pcm().begin() + 2 * kLongCutStart,
                                      song.Pcm().begin() + 2 * (kLongCutStart + kSongFrames));
        for (std::int16_t& v : pcm) v = std::int16_t(v / 2);
        cut = TMemoryAudio(std::move(pcm));
    }
};

TLongAudio& LongAudio()
{
    static TLongAudio audio;
    return audio;
}

void BM_RobustTwoHoursAgainstHour(benchmark::State& state)
{
    LongAudio();
    RobustHour(state, LongAudio().song, LongAudio().cut, kLongCutStart, 1);
}
BENCHMARK(BM_RobustTwoHoursAgainstHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CorrelationBoundTwoHoursAgainstHour(benchmark::State& state)
{
    TCorrelationBound bound(Coarse(kSongFrames), Coarse(kTwoHourFrames));
    for (auto _ : state) bound.Run();
}
BENCHMARK(BM_CorrelationBoundTwoHoursAgainstHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- A day, made as it is read -----------------------------------------------------

constexpr std::uint64_t kDayFrames = std::uint64_t(24) * 3600 * kRate;
constexpr std::uint64_t kDayClipStart = std::uint64_t(17) * 3600 * kRate + 12345;

// Chords of three tones (a new one every 0.25 s, drawn from the note's number) and a
// noise floor, from a table, so any frame is made from its number alone: a larger
// file of any length that nothing holds.
class TGeneratedAudio final : public bass::DecodedAudio {
public:
    // offset: frames of the music skipped (another offset, other music).
    explicit TGeneratedAudio(std::uint64_t offset = 0) : offset_(offset)
    {
        for (std::size_t i = 0; i < kTable; ++i) {
            const double p = 2 * M_PI * double(i) / kTable;
            table_[i] = float(std::sin(p) + 0.5 * std::sin(2 * p) + 0.25 * std::sin(5 * p));
        }
    }
    void WaitComplete() const override {}
    std::string Failure() const override { return {}; }
    bass::FileVersion Version() const override { return {}; }
    std::uint64_t Frames() const override { return kDayFrames; }
    std::optional<std::uint64_t> KnownFrames() const override { return kDayFrames; }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        if (first >= kDayFrames) return 0;
        const std::size_t n = std::size_t(std::min<std::uint64_t>(count, kDayFrames - first));
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t frame = offset_ + first + i, note = frame / kNoteFrames, at = frame % kNoteFrames;
            float v = 0;
            for (std::uint64_t k = 0; k < 3; ++k) {
                // Steps of the table per frame: 110 Hz to 2.5 kHz, from the note's hash.
                const std::uint64_t step = 10 + Mix(note * 3 + k) % 230;
                v += table_[(at * step) % kTable];
            }
            const float env = 0.6f + 0.4f * float(at) / float(kNoteFrames);
            const float noise = float(Mix(frame) % 1201) - 600.0f;
            const float left = 4000 * env * v + noise;
            out[2 * i] = std::int16_t(std::clamp(left, -32768.0f, 32767.0f));
            out[2 * i + 1] = std::int16_t(std::clamp(0.8f * left, -32768.0f, 32767.0f));
        }
        return n;
    }

private:
    static constexpr std::size_t kTable = 4096;  // 10.8 Hz per step of the table
    static constexpr std::uint64_t kNoteFrames = kRate / 4;
    static std::uint64_t Mix(std::uint64_t x)  // splitmix64's finaliser
    {
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    const std::uint64_t offset_;
    float table_[kTable];
};

// A line "Name:   N kB" of /proc/self/status, in MB.
double StatusMb(const char* name)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    double mb = -1;
    const std::size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, name, length) == 0) mb = std::atof(line + length) / 1024;
    std::fclose(f);
    return mb;
}

// The search of clip in the day; its peak resident memory above what the process held
// before it.
void RobustDay(benchmark::State& state, std::vector<std::int16_t> clip, std::uint64_t truth, double speed)
{
    const TGeneratedAudio day;
    const TMemoryAudio small(std::move(clip));
    // The process's peak so far is the fixtures'; from here on it is the search's.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const double before = StatusMb("VmRSS:");
    RobustHour(state, day, small, truth, speed);
    state.counters["search_peak_mb"] = StatusMb("VmHWM:") - before;
    state.counters["peak_rss_mb"] = StatusMb("VmHWM:");
}

void BM_RobustDayClip(benchmark::State& state)
{
    std::vector<std::int16_t> clip(2 * kClipFrames);
    TGeneratedAudio().CopyFrames(kDayClipStart, kClipFrames, clip.data());
    RobustDay(state, std::move(clip), kDayClipStart, 1);
}
BENCHMARK(BM_RobustDayClip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The clip played 1 % fast (the speed search walks the day's envelope), and music that
// is not in the day (every search runs: speed, tempo, pitch; found: 0).
void BM_RobustDayClipFast(benchmark::State& state)
{
    constexpr double kSpeed = 1.01;
    const std::size_t span = std::size_t(double(kClipFrames) * kSpeed) + 2;
    std::vector<std::int16_t> source(2 * span), clip(2 * kClipFrames);
    TGeneratedAudio().CopyFrames(kDayClipStart, span, source.data());
    for (std::size_t i = 0; i < kClipFrames; ++i) {
        const double t = kSpeed * double(i);
        const auto j = std::size_t(t);
        const double w = t - double(j);
        for (std::size_t c = 0; c < 2; ++c)
            clip[2 * i + c] = std::int16_t(std::lround((1 - w) * source[2 * j + c] + w * source[2 * (j + 1) + c]));
    }
    RobustDay(state, std::move(clip), kDayClipStart, kSpeed);
}
BENCHMARK(BM_RobustDayClipFast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RobustDayUnrelated(benchmark::State& state)
{
    std::vector<std::int16_t> clip(2 * kClipFrames);
    TGeneratedAudio(std::uint64_t(100) * 3600 * kRate).CopyFrames(0, kClipFrames, clip.data());
    RobustDay(state, std::move(clip), 0, 1);
}
BENCHMARK(BM_RobustDayUnrelated)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// The searches for changed copies on the same song: the 10-second clip with its tempo
// changed by 4 % (ffmpeg's atempo, the pitch kept), and the clip edited (its 4th
// second cut out), against the plain MP3 clip (BM_RobustDecoded).
struct TChangedFiles {
    std::string tempo = Files().dir.File("clip-tempo.wav");
    std::string edited = Files().dir.File("clip-edited.wav");
    TChangedFiles()
    {
        const auto pcm = fixtures::Music(240 * kRate, 1);
        const auto frames = [&](std::size_t first, std::size_t count) {
            return std::vector<std::int16_t>(pcm.begin() + std::ptrdiff_t(2 * first), pcm.begin() + std::ptrdiff_t(2 * (first + count)));
        };
        const std::string clipWav = Files().dir.File("clip.wav");
        fixtures::RunFfmpeg({"-i", clipWav, "-af", "atempo=1.04", "-c:a", "pcm_s16le", tempo});
        std::vector<std::int16_t> cut = frames(kClipStart, 3 * kRate);
        const auto rest = frames(kClipStart + 4 * kRate, 6 * kRate);
        cut.insert(cut.end(), rest.begin(), rest.end());
        fixtures::WriteWav16(edited, cut, 2);
    }
};

void RobustChanged(benchmark::State& state, std::string TChangedFiles::*clip)
{
    static TChangedFiles changed;
    const HSTREAM songStream = BASS_StreamCreateFile(0, Files().song.c_str(), 0, 0, BASS_STREAM_DECODE);
    const HSTREAM clipStream = BASS_StreamCreateFile(0, (changed.*clip).c_str(), 0, 0, BASS_STREAM_DECODE);
    {
        const auto a = bass::ChannelAudio(songStream), b = bass::ChannelAudio(clipStream);
        a->WaitComplete();
        b->WaitComplete();
        for (auto _ : state) {
            const robust::TRobustResult r = robust::RobustSearch(*a, *b);
            state.counters["found"] = r.Found;
            state.counters["start_error_frames"] = r.Found ? double(r.Occurrences[0].StartFrame) - double(kClipStart) : -1;
        }
    }
    BASS_StreamFree(songStream);
    BASS_StreamFree(clipStream);
}

void BM_RobustTempoClip(benchmark::State& state) { RobustChanged(state, &TChangedFiles::tempo); }
BENCHMARK(BM_RobustTempoClip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RobustEditedClip(benchmark::State& state) { RobustChanged(state, &TChangedFiles::edited); }
BENCHMARK(BM_RobustEditedClip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void MakeFiles() { Files(); }  // the fixtures are made before any timing

int main(int argc, char** argv)
{
    return bench::RunWithRatios(argc, argv,
                                {{"BM_RobustEndToEnd/real_time", "BM_SpectralEndToEnd/real_time"},
                                 {"BM_RobustTempoClip/real_time", "BM_RobustDecoded/real_time"},
                                 {"BM_RobustEditedClip/real_time", "BM_RobustDecoded/real_time"},
                                 {"BM_RobustDecoded/real_time", "BM_SpectralDecoded/real_time"},
                                 {"BM_RobustDecoded/real_time", "BM_DecodeOnly/real_time"},
                                 {"BM_RobustHourClipFast/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipPitch/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipPitch/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClipTempo/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipEdited/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipTempoEdited/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipFastEdited/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourUnrelated/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourLongClipFastEdited/iterations:3/real_time",
                                  "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourLongUnrelated/iterations:3/real_time", "BM_RobustHourClip/iterations:3/real_time"},
                                 {"BM_RobustHourClipTempoEdited/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClipFastEdited/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClipTempo/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClipEdited/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClipFast/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClip/iterations:3/real_time", "BM_SpectralHourClip/iterations:1/real_time"},
                                 {"BM_RobustHourClip/iterations:3/real_time", "BM_CorrelationBoundHourClip/iterations:5/real_time"},
                                 {"BM_RobustTwoHoursAgainstHour/iterations:1/real_time",
                                  "BM_CorrelationBoundTwoHoursAgainstHour/iterations:1/real_time"}},
                                MakeFiles);
}
