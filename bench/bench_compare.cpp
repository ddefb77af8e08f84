// The comparison of a long recording against a 10-second clip of it, as
// `pairsound-cli compare --no-robust` runs it, against the bound of its spectral
// search: one FFT per chunk of the larger file on all cores. Larger files of 4
// minutes, 60 minutes and 3 hours (16-bit stereo WAVs written to /tmp, music that
// never repeats, the clip cut 30 s before the end, off the chunk grid), at the default
// step (64 bytes).
//
// Per length (seconds in the name):
//   BM_Compare            the whole comparison in this process (RunComparison: opening,
//                         decoding, the byte check's size test, the spectral search,
//                         the lines), robust search off;
//   BM_CompareRobust      the same with the robust search (its share of the time is
//                         1 - BM_Compare / BM_CompareRobust);
//   BM_Cli                the command itself in a child process: peak_MB is its peak
//                         resident memory (the kernel's high-water mark, VmHWM);
//   BM_CliRobust          the same command with the robust search;
//   BM_FftBound           one FFT of 1,024 samples per chunk of the larger file on all
//                         cores, nothing else (no window, no magnitudes, no reading);
//   BM_FrameBound         the frame function per chunk (window, FFT, 512 magnitudes).
// BM_Engine/3600 runs the search alone on the decoded 60-minute audio and reports how
// far apart the threads read the larger file (front_MB) and how much of it they read
// (read_ratio); BM_Sequential/240 is the plain chunk-by-chunk search on one core.
// With PAIRSOUND_BENCH_24H=1, BM_Engine/86400 and the bounds at 24 hours run on
// audio generated as it is read (no file): BM_Generate/86400 is the generating alone;
// and BM_Cli/86400 and BM_CliRobust/86400 run the command on a day's RF64 WAV (15 GB
// written to /tmp, removed at the end).
//
// Ratios of the runs, all from this one run, are printed at the end, with the number
// of hardware threads: of the real times and of the CPU seconds, and with
// --benchmark_repetitions of the repetitions' medians.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fftw3.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "audio/Bass.h"
#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/core/SpectralEngine.h"
#include "tests/compare/SequentialOracle.cpp"  // the tests' plain search, the reference here too
#include "tests/support/Fixtures.h"

extern char** environ;

namespace {

constexpr std::uint64_t kRate = 44100;
constexpr std::int32_t kStep = 64;
constexpr float kTolerance = 0.25f;
constexpr std::uint64_t kClipSeconds = 10;
constexpr std::uint64_t kClipEndBeforeEnd = 30;  // seconds
constexpr std::int64_t kBlockChunks = 2048;

std::uint64_t Mix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}
double Unit(std::uint64_t x) { return double(Mix64(x) >> 11) * (1.0 / 9007199254740992.0); }  // [0, 1)

// Music that never repeats and can be made from any sample frame on: a chord of three
// tones with their 2nd and 5th harmonics every quarter second, frequencies drawn from
// the chord's number, over a noise floor drawn from the frame's number.
void RenderMusic(std::uint64_t first, std::size_t count, std::int16_t* out)
{
    constexpr std::uint64_t kNote = kRate / 4;
    const double twoPi = 2 * M_PI;
    std::uint64_t n = first;
    const std::uint64_t end = first + count;
    while (n < end) {
        const std::uint64_t note = n / kNote;
        const std::uint64_t noteEnd = std::min(end, (note + 1) * kNote);
        // Oscillators as rotations from the segment's first frame: 9 tones and the envelope.
        double c[10], s[10], cw[10], sw[10];
        const double at = double(n - note * kNote);
        for (int k = 0; k < 3; ++k) {
            const double f = 110.0 * std::pow(2.0, 4.5 * Unit(note * 3 + std::uint64_t(k) + (1ull << 40)));
            const int harmonics[] = {1, 2, 5};
            for (int h = 0; h < 3; ++h) {
                const double w = twoPi * f * harmonics[h] / double(kRate);
                c[k * 3 + h] = std::cos(w * at);
                s[k * 3 + h] = std::sin(w * at);
                cw[k * 3 + h] = std::cos(w);
                sw[k * 3 + h] = std::sin(w);
            }
        }
        const double we = twoPi / double(kNote);
        c[9] = std::cos(we * at), s[9] = std::sin(we * at), cw[9] = std::cos(we), sw[9] = std::sin(we);
        for (; n < noteEnd; ++n) {
            double v = 0;
            for (int k = 0; k < 9; ++k) v += s[k] * (k % 3 == 0 ? 1.0 : k % 3 == 1 ? 0.5 : 0.25);
            const double env = 0.6 + 0.4 * c[9];
            const std::uint64_t r = Mix64(n);
            const double noise1 = double(r >> 32) / 2147483648.0 - 1.0;
            const double noise2 = double(r & 0xFFFFFFFFu) / 2147483648.0 - 1.0;
            v = 4000 * env * v + 600 * noise1;
            const double right = v * 0.8 + 300 * noise2;
            *out++ = std::int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
            *out++ = std::int16_t(std::lround(std::clamp(right, -32768.0, 32767.0)));
            for (int k = 0; k < 10; ++k) {
                const double cn = c[k] * cw[k] - s[k] * sw[k];
                s[k] = s[k] * cw[k] + c[k] * sw[k];
                c[k] = cn;
            }
        }
    }
}

// Runs work(first, count) over [0, frames) in pieces on all cores.
template <class Work>
void ParallelPieces(std::uint64_t frames, std::uint64_t piece, const Work& work)
{
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        pool.emplace_back([&] {
            for (std::uint64_t f; (f = next.fetch_add(piece)) < frames;) work(f, std::size_t(std::min(piece, frames - f)));
        });
    for (auto& t : pool) t.join();
}

void PutLe(std::FILE* f, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) std::fputc(int((v >> (8 * i)) & 0xFF), f);
}

// A 16-bit stereo WAV of frames [first, first + frames) of the music, written in pieces;
// RF64 (sizes in its ds64 chunk) where the data passes 4 GB, as a day's recording does.
void WriteMusicWav(const std::string& path, std::uint64_t first, std::uint64_t frames)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    const std::uint64_t data = frames * 4;
    const bool rf64 = data > 0xFFFFFFFFull - 36;
    if (rf64) {
        std::fputs("RF64", f);
        PutLe(f, 0xFFFFFFFF, 4);
        std::fputs("WAVEds64", f);
        PutLe(f, 28, 4);
        PutLe(f, 36 + 36 + data, 8);  // the RIFF size, the data size, the sample count, no table
        PutLe(f, data, 8);
        PutLe(f, frames, 8);
        PutLe(f, 0, 4);
        std::fputs("fmt ", f);
    } else {
        std::fputs("RIFF", f);
        PutLe(f, 36 + data, 4);
        std::fputs("WAVEfmt ", f);
    }
    PutLe(f, 16, 4), PutLe(f, 1, 2), PutLe(f, 2, 2), PutLe(f, kRate, 4), PutLe(f, kRate * 4, 4), PutLe(f, 4, 2),
        PutLe(f, 16, 2);
    std::fputs("data", f);
    PutLe(f, rf64 ? 0xFFFFFFFF : data, 4);
    constexpr std::uint64_t kPiece = 1 << 22;  // frames written at a time, made on all cores
    std::vector<std::int16_t> pcm(kPiece * 2);
    for (std::uint64_t at = 0; at < frames; at += kPiece) {
        const std::uint64_t n = std::min(kPiece, frames - at);
        ParallelPieces(n, 1 << 16, [&](std::uint64_t f0, std::size_t count) { RenderMusic(first + at + f0, count, pcm.data() + 2 * f0); });
        std::fwrite(pcm.data(), 4, n, f);
    }
    std::fclose(f);
}

// Where the clip lies in a larger file of this many frames: 10 s ending 30 s before
// the end, 5 sample frames off the chunk grid.
std::uint64_t ClipFirst(std::uint64_t songFrames) { return songFrames - (kClipEndBeforeEnd + kClipSeconds) * kRate + 5; }

struct TPair {
    std::string song, clip;
};

// The files of one length, made once per run and removed at its end.
class TFiles {
public:
    const TPair& Of(std::uint64_t seconds)
    {
        const std::lock_guard lock(mutex_);
        auto& p = pairs_[seconds];
        if (p.song.empty()) {
            p.song = dir_.File("song-" + std::to_string(seconds) + "s-44100-stereo-16.wav");
            p.clip = dir_.File("clip-" + std::to_string(seconds) + "s-44100-stereo-16.wav");
            const std::uint64_t frames = seconds * kRate;
            WriteMusicWav(p.song, 0, frames);
            WriteMusicWav(p.clip, ClipFirst(frames), kClipSeconds * kRate);
        }
        return p;
    }

private:
    std::mutex mutex_;
    fixtures::TempDir dir_;
    std::map<std::uint64_t, TPair> pairs_;
};

TFiles& Files()
{
    static TFiles files;
    return files;
}

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double CpuSeconds(const rusage& u) { return Seconds(u.ru_utime) + Seconds(u.ru_stime); }
double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return CpuSeconds(u);
}

// Measures the CPU time of the loop around it as the cpu_s counter: CPU seconds (all
// threads) per iteration. On a machine that others share, their ratios hold where the
// times' do not (bench/RatioReporter.h prints both).
class TCpuTime {
public:
    explicit TCpuTime(benchmark::State& state) : state_(state), start_(ProcessCpuSeconds()) {}
    ~TCpuTime()
    {
        if (!reported_) Report(ProcessCpuSeconds() - start_);
    }
    // Reports the given total instead (a child's).
    void Report(double total)
    {
        reported_ = true;
        state_.counters["cpu_s"] = total / double(std::max<benchmark::IterationCount>(1, state_.iterations()));
    }

private:
    benchmark::State& state_;
    double start_;
    bool reported_ = false;
};

class TQuietSink : public compare::TComparisonSink {
public:
    void AppendLine(const QString&) override {}
    void SetCaption(const QString&) override {}
};

compare::TCompareInputs InputsOf(const TPair& p, bool robust)
{
    compare::TCompareInputs inputs;
    inputs.FileName1 = QString::fromStdString(p.song);
    inputs.FileName2 = QString::fromStdString(p.clip);
    inputs.Step = kStep;
    inputs.Tolerance = kTolerance;
    inputs.RobustSearch = robust;
    return inputs;
}

void ReportOutcome(benchmark::State& state, const compare::TComparisonOutcome& o)
{
    if (!o.Spectral) return;
    state.counters["chunks"] = double(o.Spectral->Occurrence.LargeChunks);
    state.counters["found"] = o.Spectral->Occurrence.Found();
    if (o.Robust) state.counters["robust_found"] = o.Robust->Found;
}

// The whole comparison in this process, with or without the robust search; nothing
// holds the files between iterations, so each decodes them afresh.
void BM_Compare(benchmark::State& state, bool robust)
{
    const TPair& p = Files().Of(std::uint64_t(state.range(0)));
    compare::TComparisonOutcome o;
    TCpuTime cpu(state);
    for (auto _ : state) {
        TQuietSink sink;
        o = compare::RunComparison(InputsOf(p, robust), sink);
    }
    ReportOutcome(state, o);
}

// The command in a child process; its peak resident memory from the kernel.
void BM_Cli(benchmark::State& state, bool robust)
{
    const TPair& p = Files().Of(std::uint64_t(state.range(0)));
    long peakKb = 0;
    int status = 0;
    double cpu = 0;
    for (auto _ : state) {
        const char* argv[] = {PAIRSOUND_CLI, "compare", robust ? "--no-byte-compare" : "--no-robust", p.song.c_str(),
                              p.clip.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        if (posix_spawn(&pid, PAIRSOUND_CLI, &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("cannot start pairsound-cli");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        peakKb = std::max(peakKb, usage.ru_maxrss);  // kilobytes on Linux: VmHWM
        cpu += CpuSeconds(usage);
    }
    TCpuTime(state).Report(cpu);
    state.counters["peak_MB"] = double(peakKb) / 1024.0;
    state.counters["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The chunks of the larger file, one per chunk, in dynamic blocks on all cores, as the
// search divides them. each(i, scratch) does one chunk.
template <class Scratch, class Each>
void AllCores(std::int64_t chunks, const Each& each)
{
    std::atomic<std::int64_t> next{0};
    std::vector<std::thread> pool;
    const std::int64_t blocks = chunks / kBlockChunks + 1;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t)
        pool.emplace_back([&] {
            Scratch scratch;
            for (std::int64_t b; (b = next.fetch_add(1)) < blocks;)
                for (std::int64_t i = b * kBlockChunks; i < std::min(chunks, (b + 1) * kBlockChunks); ++i) each(i, scratch);
            benchmark::DoNotOptimize(scratch);
        });
    for (auto& t : pool) t.join();
}

// 32,768 sample frames of the music mixed to mono (and 1,024 beyond): each chunk's
// FFT reads its 1,024 values from here, in cache, as if from its own place in the
// file (FFTW's work does not depend on the values).
const std::vector<float>& SampleMono()
{
    static const std::vector<float> mono = [] {
        std::vector<std::int16_t> pcm(2 * (32768 + bass::kFftSize));
        RenderMusic(1000000, pcm.size() / 2, pcm.data());
        std::vector<float> m(pcm.size() / 2);
        bass::MixToMono(pcm.data(), m.size(), m.data());
        return m;
    }();
    return mono;
}

std::int64_t ChunksOf(std::uint64_t seconds) { return std::int64_t(seconds * kRate * 4) / kStep + 1; }

// FFTW alone, on arrays aligned as the plan's.
struct TFftScratch {
    float* in = fftwf_alloc_real(32768 + bass::kFftSize);
    fftwf_complex* out = fftwf_alloc_complex(bass::kFftSize / 2 + 1);
    TFftScratch() { std::copy(SampleMono().begin(), SampleMono().end(), in); }
    ~TFftScratch()
    {
        fftwf_free(in);
        fftwf_free(out);
    }
};

fftwf_plan Plan()
{
    static const fftwf_plan plan = [] {
        TFftScratch s;
        return fftwf_plan_dft_r2c_1d(bass::kFftSize, s.in, s.out, FFTW_ESTIMATE);
    }();
    return plan;
}

void BM_FftBound(benchmark::State& state)
{
    const std::int64_t chunks = ChunksOf(std::uint64_t(state.range(0)));
    const fftwf_plan plan = Plan();
    TCpuTime cpu(state);
    for (auto _ : state)
        AllCores<TFftScratch>(chunks, [plan](std::int64_t i, TFftScratch& s) {
            fftwf_execute_dft_r2c(plan, s.in + (i % kBlockChunks) * (kStep / 4), s.out);
        });
    state.counters["frames"] = double(chunks);
    state.counters["threads"] = std::max(1u, std::thread::hardware_concurrency());
}

struct TFrameScratch {
    bass::FftFrame fft;
    alignas(64) float frame[513] = {};
};

void BM_FrameBound(benchmark::State& state)
{
    const std::int64_t chunks = ChunksOf(std::uint64_t(state.range(0)));
    const float* mono = SampleMono().data();
    TCpuTime cpu(state);
    for (auto _ : state)
        AllCores<TFrameScratch>(chunks, [mono](std::int64_t i, TFrameScratch& s) {
            s.fft.Compute(mono + (i % kBlockChunks) * (kStep / 4), s.frame);
        });
    state.counters["frames"] = double(chunks);
}

// Decoded audio read through another, noting how far apart the reads of all threads
// are: the distance from the furthest sample frame asked so far back to the start of
// each read, at its widest.
class TReadFront final : public bass::DecodedAudio {
public:
    explicit TReadFront(const bass::DecodedAudio& audio) : audio_(audio) {}
    void WaitComplete() const override { audio_.WaitComplete(); }
    std::string Failure() const override { return audio_.Failure(); }
    bass::FileVersion Version() const override { return audio_.Version(); }
    std::uint64_t Frames() const override { return audio_.Frames(); }
    std::optional<std::uint64_t> KnownFrames() const override { return audio_.KnownFrames(); }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        {
            const std::lock_guard lock(mutex_);
            furthest_ = std::max(furthest_, first + count);
            widest_ = std::max(widest_, furthest_ - first);
            read_ += count;
        }
        return audio_.CopyFrames(first, count, out);
    }
    std::uint64_t WidestFrames() const { return widest_; }
    std::uint64_t FramesRead() const { return read_; }

private:
    const bass::DecodedAudio& audio_;
    mutable std::mutex mutex_;
    mutable std::uint64_t furthest_ = 0, widest_ = 0, read_ = 0;
};

// Generated as it is read: the music from frame `first` on, as a file of `frames`.
class TGeneratedAudio final : public bass::DecodedAudio {
public:
    TGeneratedAudio(std::uint64_t first, std::uint64_t frames) : first_(first), frames_(frames) {}
    void WaitComplete() const override {}
    std::string Failure() const override { return ""; }
    bass::FileVersion Version() const override { return {}; }
    std::uint64_t Frames() const override { return frames_; }
    std::optional<std::uint64_t> KnownFrames() const override { return frames_; }
    std::size_t CopyFrames(std::uint64_t first, std::size_t count, std::int16_t* out) const override
    {
        if (first >= frames_) return 0;
        count = std::size_t(std::min<std::uint64_t>(count, frames_ - first));
        RenderMusic(first_ + first, count, out);
        return count;
    }

private:
    std::uint64_t first_, frames_;
};

struct THeld {
    HSTREAM song = 0, clip = 0;
    std::shared_ptr<const bass::DecodedAudio> songAudio, clipAudio;
    ~THeld()
    {
        BASS_StreamFree(song);
        BASS_StreamFree(clip);
    }
};

// The search alone on decoded audio (from the files, held decoded for the run; or
// generated as read at 24 hours), with how the threads read the larger file.
void BM_Engine(benchmark::State& state)
{
    const std::uint64_t seconds = std::uint64_t(state.range(0));
    const std::uint64_t frames = seconds * kRate;
    THeld held;
    std::unique_ptr<bass::DecodedAudio> generatedSong, generatedClip;
    const bass::DecodedAudio* song = nullptr;
    const bass::DecodedAudio* clip = nullptr;
    if (seconds <= 3 * 3600) {
        const TPair& p = Files().Of(seconds);
        held.song = BASS_StreamCreateFile(0, p.song.c_str(), 0, 0, BASS_STREAM_DECODE);
        held.clip = BASS_StreamCreateFile(0, p.clip.c_str(), 0, 0, BASS_STREAM_DECODE);
        held.songAudio = bass::ChannelAudio(held.song);
        held.clipAudio = bass::ChannelAudio(held.clip);
        held.songAudio->WaitComplete();
        held.clipAudio->WaitComplete();
        song = held.songAudio.get();
        clip = held.clipAudio.get();
    } else {
        generatedSong = std::make_unique<TGeneratedAudio>(0, frames);
        generatedClip = std::make_unique<TGeneratedAudio>(ClipFirst(frames), kClipSeconds * kRate);
        song = generatedSong.get();
        clip = generatedClip.get();
    }
    compare::TOccurrence r;
    std::uint64_t widest = 0, read = 0;
    TCpuTime cpu(state);
    for (auto _ : state) {
        const TReadFront front(*song);
        r = compare::SearchOccurrence(front, song->Frames(), *clip, clip->Frames(), kStep, kTolerance);
        widest = std::max(widest, front.WidestFrames());
        read = front.FramesRead();
    }
    state.counters["chunks"] = double(r.LargeChunks);
    state.counters["found"] = r.Found();
    state.counters["front_MB"] = double(widest * 4) / 1e6;
    state.counters["read_ratio"] = double(read) / double(frames);
}

// The generating alone, on all cores: what BM_Engine/86400 spends beyond the search.
void BM_Generate(benchmark::State& state)
{
    const std::uint64_t frames = std::uint64_t(state.range(0)) * kRate;
    TCpuTime cpu(state);
    for (auto _ : state)
        ParallelPieces(frames, 32768, [](std::uint64_t first, std::size_t count) {
            thread_local std::vector<std::int16_t> pcm(2 * 32768);
            RenderMusic(first, count, pcm.data());
            benchmark::DoNotOptimize(pcm.data());
        });
}

// The plain search: one position and one FFT request per chunk, on one core.
void BM_Sequential(benchmark::State& state)
{
    const TPair& p = Files().Of(std::uint64_t(state.range(0)));
    TOracleResult r;
    TCpuTime cpu(state);
    for (auto _ : state) r = SequentialSearch(p.song, p.clip, kStep, kTolerance);
    state.counters["found"] = r.EndChunk != 0;
}

constexpr std::int64_t kLengths[] = {240, 3600, 3 * 3600};

void Register()
{
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const bool day = std::getenv("PAIRSOUND_BENCH_24H") && std::string(std::getenv("PAIRSOUND_BENCH_24H")) == "1";
    for (const std::int64_t s : kLengths) {
        const bool longRun = s > 240;
        auto once = [&](benchmark::internal::Benchmark* b) {
            b->Arg(s)->Unit(benchmark::kMillisecond)->UseRealTime();
            if (longRun) b->Iterations(1);
        };
        once(benchmark::RegisterBenchmark("BM_Compare", BM_Compare, false));
        once(benchmark::RegisterBenchmark("BM_CompareRobust", BM_Compare, true));
        once(benchmark::RegisterBenchmark("BM_Cli", BM_Cli, false));
        once(benchmark::RegisterBenchmark("BM_CliRobust", BM_Cli, true));
        once(benchmark::RegisterBenchmark("BM_FftBound", BM_FftBound));
        once(benchmark::RegisterBenchmark("BM_FrameBound", BM_FrameBound));
    }
    for (const std::int64_t s : {std::int64_t(240), std::int64_t(3600)})
        benchmark::RegisterBenchmark("BM_Engine", BM_Engine)->Arg(s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(s > 240 ? 1 : 3);
    if (day) {
        // The command on a day's WAV (15 GB in /tmp while it runs), with and without
        // the robust search.
        for (auto* b : {benchmark::RegisterBenchmark("BM_Cli", BM_Cli, false), benchmark::RegisterBenchmark("BM_CliRobust", BM_Cli, true)})
            b->Arg(86400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
        for (auto* b : {benchmark::RegisterBenchmark("BM_Engine", BM_Engine), benchmark::RegisterBenchmark("BM_Generate", BM_Generate),
                        benchmark::RegisterBenchmark("BM_FftBound", BM_FftBound), benchmark::RegisterBenchmark("BM_FrameBound", BM_FrameBound)})
            b->Arg(86400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
    }
    benchmark::RegisterBenchmark("BM_Sequential", BM_Sequential)->Arg(240)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

std::string Name(const char* bench, std::int64_t seconds)
{
    return std::string(bench) + "/" + std::to_string(seconds) + (seconds > 240 ? "/iterations:1" : "") + "/real_time";
}

}  // namespace

int main(int argc, char** argv)
{
    static std::deque<std::string> names;  // the ratios' names live to the end
    bench::TRatios ratios;
    const auto ratio = [&](std::string a, std::string b) {
        names.push_back(std::move(a));
        const char* first = names.back().c_str();
        names.push_back(std::move(b));
        ratios.emplace_back(first, names.back().c_str());
    };
    for (const std::int64_t s : kLengths) {
        ratio(Name("BM_Compare", s), Name("BM_FftBound", s));
        ratio(Name("BM_Cli", s), Name("BM_FftBound", s));
        ratio(Name("BM_FrameBound", s), Name("BM_FftBound", s));
        ratio(Name("BM_Compare", s), Name("BM_CompareRobust", s));
        ratio(Name("BM_Cli", s), Name("BM_CliRobust", s));
    }
    ratio(Name("BM_Cli", 86400), Name("BM_CliRobust", 86400));
    ratio("BM_Engine/240/iterations:3/real_time", Name("BM_FftBound", 240));
    ratio("BM_Engine/3600/iterations:1/real_time", Name("BM_FftBound", 3600));
    ratio("BM_Sequential/240/iterations:1/real_time", "BM_Engine/240/iterations:3/real_time");
    ratio("BM_Engine/86400/iterations:1/real_time", "BM_FftBound/86400/iterations:1/real_time");
    ratio("BM_Generate/86400/iterations:1/real_time", "BM_FftBound/86400/iterations:1/real_time");
    return bench::RunWithRatios(argc, argv, ratios, Register);
}
