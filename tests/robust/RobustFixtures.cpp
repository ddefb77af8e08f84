/*
 * Builds stereo test recordings in memory and makes altered copies of them, either by arithmetic
 * on the samples or by a round trip through an external program. In a round trip the samples are
 * written as WAV into the test's temporary directory, ffmpeg or sox writes a changed file, and
 * DecodeFile reads that back through BASS. Speech enters the same way, from a file espeak-ng
 * writes. Functions that return audio hand back a new buffer, while MixInto changes its target in
 * place. Failed tools and ranges that do not fit end in exceptions, so a test stops instead of
 * running on wrong audio.
 */
#include "tests/robust/RobustFixtures.h"

#include <algorithm>
#include <cmath>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"

extern char** environ;

namespace robustfx {
namespace {

// Clamping comes before the cast because 40000 cast straight to 16 bits would wrap to -25536; here
// it becomes 32767.
std::int16_t Saturate(double v) { return std::int16_t(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// Starts a program found on PATH and waits for it. There is no shell between, so a phrase with
// spaces stays one argument and needs no quoting. Returns the exit code, or -1 when the program
// could not be started or waited for, or was ended by a signal; callers need only compare with 0.
int Run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which is this function's own copy and must stay
    // unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TPcm Slice(const TPcm& pcm, std::size_t firstFrame, std::size_t frames)
{
    // A range must fit whole; it is not shortened. Positions count frames, so they are doubled for
    // the iterators: frames 2 to 5 are samples 4 to 10.
    if (firstFrame + frames > Frames(pcm)) throw std::out_of_range("slice past the end");
    return TPcm(pcm.begin() + std::ptrdiff_t(2 * firstFrame), pcm.begin() + std::ptrdiff_t(2 * (firstFrame + frames)));
}

TPcm Concat(const std::vector<TPcm>& parts)
{
    TPcm out;
    for (const TPcm& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

void MixInto(TPcm& dst, std::size_t atFrame, const TPcm& src, double gain)
{
    // dst never grows: whatever of src would run past its end is dropped, and an atFrame beyond
    // the end changes nothing.
    for (std::size_t i = 0; i < src.size() && 2 * atFrame + i < dst.size(); ++i)
        dst[2 * atFrame + i] = Saturate(dst[2 * atFrame + i] + gain * src[i]);
}

TPcm Scaled(const TPcm& pcm, double gainDb)
{
    // Decibels of amplitude, hence the division by 20: -6 dB gives 0.501, and a sample of 10000
    // becomes 5012.
    const double g = std::pow(10.0, gainDb / 20);
    TPcm out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = Saturate(g * pcm[i]);
    return out;
}

// The noise level follows the mean power of both channels together. With a power of 1,000,000 and
// 20 dB the noise power is 10,000, so the amplitude is sqrt(30,000), about 173. A silent input
// gives amplitude 0.
TPcm WithNoise(const TPcm& pcm, double snrDb, std::uint32_t seed)
{
    double power = 0;
    for (std::int16_t s : pcm) power += double(s) * s;
    // The minimum of 1 keeps an empty recording from dividing zero by zero.
    power /= double(std::max<std::size_t>(pcm.size(), 1));
    // Uniform noise of amplitude a has power a^2 / 3.
    const double amplitude = std::sqrt(3 * power / std::pow(10.0, snrDb / 10));
    const TPcm noise = fixtures::Noise(Frames(pcm), amplitude, seed);
    TPcm out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = Saturate(double(pcm[i]) + noise[i]);
    return out;
}

TPcm WideStereo(const TPcm& left, const TPcm& right)
{
    TPcm out(2 * std::min(Frames(left), Frames(right)));
    for (std::size_t i = 0; i < Frames(out); ++i) {
        out[2 * i] = left[2 * i];
        out[2 * i + 1] = right[2 * i];
    }
    return out;
}

void InitAudioLayer()
{
    // The static makes BASS_Init run on the first call only. Its outcome is kept, so after a
    // failure every later call throws without trying again.
    static const bool initialised = BASS_Init(0, 44100, 0, nullptr, nullptr) != 0;
    if (!initialised) throw std::runtime_error("the audio layer does not start");
}

TPcm DecodeFile(const std::string& path)
{
    InitAudioLayer();
    // A decoding stream is not played; its samples are pulled out by the reader.
    const HSTREAM stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!stream) throw std::runtime_error("the audio layer cannot decode " + path);
    const auto audio = bass::ChannelAudio(stream);
    // The wait comes before Frames(), since the buffer below is sized by that count.
    audio->WaitComplete();
    TPcm pcm(2 * audio->Frames());
    const std::size_t got = audio->CopyFrames(0, Frames(pcm), pcm.data());
    BASS_StreamFree(stream);
    // Cut to the frames really copied, so that a shortfall does not leave zeros at the end that
    // would pass for silence.
    pcm.resize(2 * got);
    return pcm;
}

TPcm Speech(const fixtures::TempDir& dir, const std::string& text, const std::string& voice)
{
    // The hash of text and voice names the file, so different phrases in one directory do not
    // overwrite each other, and the same phrase writes to the same path again.
    const std::string path = dir.File("speech-" + std::to_string(std::hash<std::string>{}(text + voice)) + ".wav");
    if (Run({"espeak-ng", "-v", voice, "-w", path, text}) != 0)
        throw std::runtime_error("espeak-ng could not speak (apt-get install espeak-ng)");
    return DecodeFile(path);
}

const std::vector<TVariant>& Variants()
{
    // Lossless changes must give the very sample; resampling within 1 ms; lossy codecs
    // within 5 ms.
    constexpr std::size_t exact = 0, ms1 = 44, ms5 = 220;
    // Static, so the returned reference and the addresses of the elements stay valid; a test
    // computes an element's index from its address. The last row's codec changes nothing: its 20
    // is the SNR of the noise that Through adds before encoding.
    static const std::vector<TVariant> variants = {
        {"wav", "wav", {"-c:a", "pcm_s16le"}, exact},
        {"flac", "flac", {"-c:a", "flac"}, exact},
        {"mp3-cbr128", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, ms5},
        {"mp3-vbr", "mp3", {"-c:a", "libmp3lame", "-q:a", "4"}, ms5},
        {"vorbis", "ogg", {"-c:a", "libvorbis", "-q:a", "3"}, ms5},
        {"minus6db", "wav", {"-af", "volume=-6dB", "-c:a", "pcm_s16le"}, exact},
        {"mono", "wav", {"-ac", "1", "-c:a", "pcm_s16le"}, exact},
        {"48k", "wav", {"-ar", "48000", "-c:a", "pcm_s16le"}, ms1},
        {"22k", "wav", {"-ar", "22050", "-c:a", "pcm_s16le"}, ms1},
        {"noise20db", "wav", {"-c:a", "pcm_s16le"}, exact, 20},
    };
    return variants;
}

TPcm Through(const fixtures::TempDir& dir, const TPcm& pcm, const TVariant& variant, const std::string& name)
{
    const std::string source = dir.File(name + "-source.wav");
    // Noise goes in before the encoder, so a codec would have to carry it too. The fixed seed asks
    // for the same noise on each run.
    fixtures::WriteWav16(source, variant.NoiseSnrDb > 0 ? WithNoise(pcm, variant.NoiseSnrDb, 77) : pcm, 2);
    const std::string encoded = dir.File(name + "-" + variant.Name + "." + variant.Extension);
    std::vector<std::string> args = {"-i", source};
    // ffmpeg applies options to the file that follows them, so the codec options must stand after
    // the input and before the output name.
    args.insert(args.end(), variant.CodecArgs.begin(), variant.CodecArgs.end());
    args.push_back(encoded);
    if (fixtures::RunFfmpeg(args) != 0) throw std::runtime_error("ffmpeg could not make " + encoded);
    // The copy may differ in length from pcm, so callers must measure what they get back.
    return DecodeFile(encoded);
}

TPcm ThroughSox(const fixtures::TempDir& dir, const TPcm& pcm, const std::vector<std::string>& effect,
                const std::string& name)
{
    const std::string source = dir.File(name + "-source.wav"), changed = dir.File(name + "-sox.wav");
    fixtures::WriteWav16(source, pcm, 2);
    // -D: no dither, so the copy is the effect's own output; -V1: errors only.
    std::vector<std::string> args = {"sox", "-V1", "-D", source, changed};
    // sox reads the effect and its parameters after the output file, each word as its own
    // argument.
    args.insert(args.end(), effect.begin(), effect.end());
    if (Run(args) != 0) throw std::runtime_error("sox could not make " + changed + " (apt-get install sox)");
    return DecodeFile(changed);
}

std::string Describe(const robust::TRobustResult& r)
{
    // Found prints as 0 or 1, and the fractional figures with six decimals.
    std::string text = "found " + std::to_string(r.Found) + ", candidates:";
    for (const auto& c : r.Candidates) {
        text += " [" + std::to_string(c.StartFrame) + "-" + std::to_string(c.EndFrame) + " sim " +
                std::to_string(c.Similarity) + " evidence " + std::to_string(c.Evidence) + " speed " +
                std::to_string(c.Speed) + " tempo " + std::to_string(c.Tempo) + " cents " + std::to_string(c.PitchCents);
        for (const auto& p : c.Pieces)
            text += " piece " + std::to_string(p.SmallStartFrame) + "-" + std::to_string(p.SmallEndFrame) + "@" +
                    std::to_string(p.LargeStartFrame) + "-" + std::to_string(p.LargeEndFrame) + " (" +
                    std::to_string(p.Similarity) + ")";
        text += "]";
    }
    return text;
}

// Steps in windows of 441 frames (882 samples) from the given frame, so the result is that frame
// plus a multiple of 441: after two quiet windows from 1000 it is 1882. A window is loud when its
// mean power exceeds 0.3 of the whole recording's. In all-zero audio nothing exceeds 0, so it
// throws.
std::size_t Loud(const TPcm& pcm, std::size_t frame)
{
    double total = 0;
    for (std::int16_t v : pcm) total += double(v) * v;
    const double mean = total / double(pcm.size());
    for (; frame + 441 < Frames(pcm); frame += 441) {
        double e = 0;
        for (std::size_t i = 2 * frame; i < 2 * (frame + 441); ++i) e += double(pcm[i]) * pcm[i];
        if (e / 882 > 0.3 * mean) return frame;
    }
    throw std::out_of_range("no sound after the frame");
}

TPcm EditSpeech(const fixtures::TempDir& dir)
{
    // The sentences are joined with no gap added; the pauses between them are those in the spoken
    // files.
    return Concat({Speech(dir, "the archive holds many recordings of the same performance"),
                   Speech(dir, "a transfer from tape may run a little fast or slow"),
                   Speech(dir, "and radio copies are often compressed in time"),
                   Speech(dir, "an edit may cut a second out of the middle of a song")});
}

}  // namespace robustfx
