// Test fixtures made by the tests themselves: temporary folders, WAV files of any
// sample format, other formats encoded through the ffmpeg program, known signals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Interleaved 16-bit PCM WAV.
void WriteWav16(const std::string& path, const std::vector<std::int16_t>& interleaved, int channels,
                int sampleRate = 44100);
// A WAV with any header: formatTag 1 (PCM) or 3 (float), bits 8/16/24/32, the data
// bytes as given. dataSizeOverride, when not negative, is written as the data chunk's
// size instead of the true one (a header that claims more than the file holds).
void WriteWavRaw(const std::string& path, int formatTag, int channels, int sampleRate, int bits,
                 const std::vector<std::uint8_t>& data, std::int64_t dataSizeOverride = -1);
void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);

// Points the user's configuration folder (XDG_CONFIG_HOME) at a fresh folder of this
// process, removed at exit, so that settings a test keeps neither reach the user's
// own nor other tests running at the same time. Call before the application object.
void IsolateUserSettings();

// Runs the ffmpeg program with these arguments (after -y -loglevel error -nostdin),
// without a shell; returns its exit status.
int RunFfmpeg(const std::vector<std::string>& args);
// Encodes a file with ffmpeg: e.g. Encode(wav, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"}).
// Fails the current test when ffmpeg fails.
void Encode(const std::string& input, const std::string& output, const std::vector<std::string>& codecArgs);

// A program run: exit status (-1 when it could not start, did not exit or was
// stopped by the watchdog) and what it wrote.
struct TProgramRun {
    bool Finished = false;  // it ended by itself
    int Status = -1;
    std::string Out, Err;
    double ProcessorSeconds = 0;  // user and system time of the program (for benchmarks)
};
// Runs argv[0] with these arguments, without a shell, standard input from /dev/null,
// standard output and error captured through files in folder. extraEnv
// ("NAME=value") comes before the inherited environment, so it wins. A program still
// running after watchdogSeconds is killed: the watchdog only turns a hang into a
// failure, it measures nothing.
TProgramRun RunProgram(const std::string& folder, const std::vector<std::string>& argv,
                       const std::vector<std::string>& extraEnv = {}, int watchdogSeconds = 600);

// While it lives, the whole process (every thread) runs with the effective user and
// group nobody, so that a test run as root (as CI runs) meets file permissions as a
// user would; a process that is not root stays as it is. Restores the ids on leaving.
class TAsNobody {
public:
    explicit TAsNobody(bool on = true);
    ~TAsNobody();
    TAsNobody(const TAsNobody&) = delete;
    TAsNobody& operator=(const TAsNobody&) = delete;

private:
    bool switched_ = false;
};

// Signals, interleaved when channels > 1 (every channel the same unless stated).
std::vector<std::int16_t> Sine(std::size_t frames, double frequencyHz, double amplitude, int channels = 2,
                               int sampleRate = 44100);
std::vector<std::int16_t> Silence(std::size_t frames, int channels = 2);
// Deterministic bytes that are no format at all, a different stream per seed.
std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed);
// Deterministic noise, a different stream per seed.
std::vector<std::int16_t> Noise(std::size_t frames, double amplitude, std::uint32_t seed, int channels = 2);
// A rich, music-like test signal: several tones with changing pitch and a noise floor,
// so every stretch of it differs from every other.
std::vector<std::int16_t> Music(std::size_t frames, std::uint32_t seed, int channels = 2, int sampleRate = 44100);

}  // namespace fixtures
