// The audio layer's speed: decoding in multiples of real time per format (the
// "realtime" counter: seconds of audio decoded per second), and one frame of the
// frame function, alone and through the FFT request. Ratios side by side: the decoder
// on a WAV against reading the same file, and an hour of MP3 and of FLAC decoded on
// every core against one; a file declaring an absurd sample rate against an ordinary
// one (refused, at the cost of an ordinary open); playback's far seek into a Vorbis
// file, which cannot seek exactly, against a seek near its start; reading a file
// again from memory that let it go, back to front, at another rate than ours (FLAC
// and MP3 at 48 kHz, a WAV declaring 1 Hz) against FLAC at ours.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/Bass.h"
#include "audio/bass/Decoder.h"
#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"
#include "audio/bass/Store.h"
#include "bench/RatioReporter.h"
#include "tests/support/Fixtures.h"

namespace {

constexpr double kSeconds = 60;

// Never-repeating music as WAV, MP3 (192 kbit/s) and FLAC.
struct Files {
    fixtures::TempDir dir;
    std::string wav = dir.File("music.wav");
    std::string mp3 = dir.File("music.mp3");
    std::string flac = dir.File("music.flac");
    Files(double seconds, std::uint32_t seed)
    {
        fixtures::WriteWav16(wav, fixtures::Music(std::size_t(44100 * seconds), seed), 2);
        std::thread flacEncoder([&] { fixtures::RunFfmpeg({"-i", wav, "-c:a", "flac", flac}); });
        fixtures::RunFfmpeg({"-i", wav, "-c:a", "libmp3lame", "-b:a", "192k", mp3});
        flacEncoder.join();
    }
};

Files& TheFiles()
{
    static Files files(kSeconds, 1);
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

// The decoder alone, every output taken and dropped, on `threads` threads (0: every core).
void DecodeOnly(benchmark::State& state, const std::string& path, double seconds)
{
    const unsigned threads = unsigned(state.range(0));
    for (auto _ : state) {
        auto decoder = bass::detail::FileDecoder::Open(path, bass::detail::FileKind::Stream, nullptr, threads);
        if (!decoder) {
            state.SkipWithError("cannot open");
            break;
        }
        const std::int16_t* data = nullptr;
        std::size_t frames = 0;
        while (decoder->Next(&data, &frames)) benchmark::DoNotOptimize(data);
        if (!decoder->Failure().empty()) state.SkipWithError(decoder->Failure().c_str());
    }
    state.counters["realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Reading a file's bytes and nothing else, in the decoder's packet size: the bound
// for PCM.
void Read(benchmark::State& state, const std::string& path)
{
    std::vector<char> buffer(256 * 1024);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
        ::close(fd);
    }
}

// An hour, made on first use outside the timed loops.
constexpr double kHourSeconds = 3600;
Files& TheHourFiles()
{
    static Files files(kHourSeconds, 7);
    return files;
}

// The minute's WAV carries the open's fixed cost (FFmpeg looks for other codecs in
// the first 128 kB of s16 data); the hour's shows the reading itself.
void BM_ReadWav(benchmark::State& state) { Read(state, TheFiles().wav); }
void BM_DecoderWav(benchmark::State& state) { DecodeOnly(state, TheFiles().wav, kSeconds); }
void BM_ReadWavHour(benchmark::State& state) { Read(state, TheHourFiles().wav); }
void BM_DecoderWavHour(benchmark::State& state) { DecodeOnly(state, TheHourFiles().wav, kHourSeconds); }
BENCHMARK(BM_ReadWav)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderWav)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWavHour)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecoderWavHour)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMp3Hour(benchmark::State& state) { DecodeOnly(state, TheHourFiles().mp3, kHourSeconds); }
void BM_DecodeFlacHour(benchmark::State& state) { DecodeOnly(state, TheHourFiles().flac, kHourSeconds); }
BENCHMARK(BM_DecodeMp3Hour)->ArgName("threads")->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFlacHour)->ArgName("threads")->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// A second of float stereo declaring `rate` Hz (state.range(0)): opened and decoded,
// or refused.
void BM_OpenWavDeclaring(benchmark::State& state)
{
    static fixtures::TempDir dir;
    const int rate = int(state.range(0));
    const std::string path = dir.File("declaring-" + std::to_string(rate) + ".wav");
    std::vector<std::uint8_t> data(std::size_t(44100) * 8);
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
        const float v = 0.25f * float((i / 8) % 100) / 100.0f;
        std::memcpy(data.data() + i, &v, 4);
    }
    fixtures::WriteWavRaw(path, 3, 2, rate, 32, data);
    for (auto _ : state) {
        const HSTREAM h = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        if (h) {
            bass::ChannelAudio(h)->WaitComplete();
            BASS_StreamFree(h);
        }
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_OpenWavDeclaring)->Arg(44100)->Arg(134217728)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten minutes of Vorbis, made on first use outside the timed loop.
const std::string& VorbisFile()
{
    static Files& files = TheFiles();
    static const std::string path = [] {
        const std::string wav = files.dir.File("ten-minutes.wav");
        const std::string ogg = files.dir.File("ten-minutes.ogg");
        fixtures::WriteWav16(wav, fixtures::Music(std::size_t(44100 * 600), 5), 2);
        fixtures::RunFfmpeg({"-i", wav, "-c:a", "libvorbis", "-q:a", "3", ogg});
        return ogg;
    }();
    return path;
}

// From opening a file for playing and moving to state.range(0) seconds until the first
// audio there can be played (as the output callback reads it: without waiting).
void BM_PlaySeekVorbis(benchmark::State& state)
{
    const std::string& path = VorbisFile();
    const std::uint64_t frame = std::uint64_t(state.range(0)) * 44100;
    std::vector<std::int16_t> out(2 * 1024);
    for (auto _ : state) {
        const auto store = bass::detail::Store::Open(path, bass::detail::FileKind::Stream);
        if (!store) {
            state.SkipWithError("cannot open");
            break;
        }
        store->PlayFrom(frame);
        while (store->CopyAvailable(frame, 1024, out.data()) == 0) std::this_thread::yield();
    }
}
BENCHMARK(BM_PlaySeekVorbis)->ArgName("seconds")->Arg(5)->Arg(540)->Unit(benchmark::kMillisecond)->UseRealTime();

// The minute's files before any timing; the hour's are made, outside the timed loop,
// only when a benchmark of them runs: making them takes a minute.
void Prepare() { TheFiles(); }

// A minute of music at 48 kHz as FLAC and MP3, the same at 44,100 Hz as FLAC, the
// 1 kB WAV declaring 1 Hz (256 s of audio), and the minute at 48 kHz in the formats
// that cannot seek exactly (Opus, AAC, Vorbis), made on first use.
const std::vector<std::string>& ResampledFiles()
{
    static Files& files = TheFiles();
    static const std::vector<std::string> paths = [] {
        const std::string wav48 = files.dir.File("music-48k.wav");
        fixtures::WriteWav16(wav48, fixtures::Music(std::size_t(48000 * kSeconds), 7, 2, 48000), 2, 48000);
        std::vector<std::string> made = {files.dir.File("music-44k.flac"), files.dir.File("music-48k.flac"),
                                         files.dir.File("music-48k.mp3"), files.dir.File("one-hertz.wav"),
                                         files.dir.File("music-48k.opus"), files.dir.File("music-48k.m4a"),
                                         files.dir.File("music-48k.ogg"), files.dir.File("music-22k.mp3")};
        fixtures::RunFfmpeg({"-i", wav48, "-ar", "44100", "-c:a", "flac", made[0]});
        fixtures::RunFfmpeg({"-i", wav48, "-c:a", "flac", made[1]});
        fixtures::RunFfmpeg({"-i", wav48, "-c:a", "libmp3lame", "-b:a", "192k", made[2]});
        fixtures::WriteWavRaw(made[3], 1, 2, 1, 16, fixtures::RandomBytes(1024, 4));
        fixtures::RunFfmpeg({"-i", wav48, "-c:a", "libopus", made[4]});
        fixtures::RunFfmpeg({"-i", wav48, "-c:a", "aac", made[5]});
        fixtures::RunFfmpeg({"-i", wav48, "-c:a", "libvorbis", made[6]});
        fixtures::RunFfmpeg({"-i", wav48, "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "64k", made[7]});
        return made;
    }();
    return paths;
}

// The whole file read again, block by block from its end to its start, with room for
// two blocks in memory: every block is read again. Where the decoder seeks exactly
// that is one seek a block; where it cannot, a read of the store's temporary file, or
// (without one) a decode from the start for each.
void ReadAgainBackwards(benchmark::State& state, bool tempFile)
{
    const std::string& path = ResampledFiles()[std::size_t(state.range(0))];
    const bass::DecodedCacheLimit before = bass::CurrentDecodedCacheLimit();
    bass::SetDecodedCacheLimit(2 * bass::detail::Store::kBlockFrames * bass::kBytesPerFrame);
    const std::string tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    // A folder that is not there: no temporary file can be made.
    if (!tempFile) setenv("TMPDIR", "/nonexistent/pairsound-bench", 1);
    const auto store = bass::detail::Store::Open(path, bass::detail::FileKind::Stream);
    if (tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", tmpdir.c_str(), 1);
    if (!store) {
        state.SkipWithError("cannot open");
        bass::SetDecodedCacheLimit(before.perFileBytes, before.totalBytes);
        return;
    }
    store->WaitComplete();
    const std::uint64_t frames = store->Frames();
    constexpr std::size_t kBlock = bass::detail::Store::kBlockFrames;
    std::vector<std::int16_t> out(2 * kBlock);
    for (auto _ : state) {
        for (std::uint64_t block = (frames + kBlock - 1) / kBlock; block-- > 0;)
            if (store->CopyFrames(block * kBlock, kBlock, out.data()) == 0) state.SkipWithError("read failed");
    }
    state.counters["audio_s"] = double(frames) / bass::kSampleRate;
    bass::SetDecodedCacheLimit(before.perFileBytes, before.totalBytes);
}
void BM_ReadAgainBackwards(benchmark::State& state) { ReadAgainBackwards(state, true); }
// The formats that cannot seek exactly where no temporary file can be made: every
// block is decoded again from the start. And MP3 at 22,050 Hz, which seeks exactly
// and so needs no temporary file.
void BM_ReadAgainBackwardsNoTempFile(benchmark::State& state) { ReadAgainBackwards(state, false); }
BENCHMARK(BM_ReadAgainBackwardsNoTempFile)
    ->ArgName("file")
    ->DenseRange(4, 7)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadAgainBackwards)
    // 0: FLAC 44.1 kHz, 1: FLAC 48 kHz, 2: MP3 48 kHz, 3: WAV declaring 1 Hz, 4: Opus, 5: AAC 48 kHz,
    // 6: Vorbis 48 kHz, 7: MP3 22,050 Hz
    ->ArgName("file")
    ->DenseRange(0, 7)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


}  // namespace

int main(int argc, char** argv)
{
    return bench::RunWithRatios(
        argc, argv,
        {{"BM_DecoderWav/1/real_time", "BM_ReadWav/real_time"},
         {"BM_DecodeWav/real_time", "BM_ReadWav/real_time"},
         {"BM_DecoderWavHour/1/real_time", "BM_ReadWavHour/real_time"},
         {"BM_DecodeMp3Hour/threads:1/iterations:2/real_time", "BM_DecodeMp3Hour/threads:0/iterations:2/real_time"},
         {"BM_DecodeFlacHour/threads:1/iterations:2/real_time", "BM_DecodeFlacHour/threads:0/iterations:2/real_time"},
         {"BM_OpenWavDeclaring/134217728/real_time", "BM_OpenWavDeclaring/44100/real_time"},
         {"BM_PlaySeekVorbis/seconds:540/real_time", "BM_PlaySeekVorbis/seconds:5/real_time"},
         {"BM_ReadAgainBackwards/file:1/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwards/file:2/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwards/file:3/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwards/file:4/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwards/file:5/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwards/file:6/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwards/file:7/iterations:1/real_time", "BM_ReadAgainBackwards/file:0/iterations:1/real_time"},
         {"BM_ReadAgainBackwardsNoTempFile/file:4/iterations:1/real_time",
          "BM_ReadAgainBackwards/file:4/iterations:1/real_time"},
         {"BM_ReadAgainBackwardsNoTempFile/file:5/iterations:1/real_time",
          "BM_ReadAgainBackwards/file:5/iterations:1/real_time"},
         {"BM_ReadAgainBackwardsNoTempFile/file:6/iterations:1/real_time",
          "BM_ReadAgainBackwards/file:6/iterations:1/real_time"},
         {"BM_ReadAgainBackwardsNoTempFile/file:7/iterations:1/real_time",
          "BM_ReadAgainBackwards/file:7/iterations:1/real_time"}},
        Prepare);
}
