/*
 * Gives tests their input files, generated signals, child processes and a controlled environment.
 * Signals are interleaved 16-bit samples that WriteWav16 turns into little-endian bytes,
 * WriteWavRaw puts behind a RIFF header and WriteBytes stores; Encode then has ffmpeg convert such
 * a file. The random signals depend on their seed alone, so a run can be repeated exactly. TempDir
 * and TAsNobody undo in their destructors what their constructors did.
 */
#include "tests/support/Fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace fixtures {
namespace {

// Lowest byte first, with bits above the requested width dropped: 44100 (0xAC44) in two bytes
// becomes 0x44, 0xAC.
void PutLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads exactly four characters, hence the trailing space in "fmt ".
void PutTag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

TempDir::TempDir()
{
    // mkdtemp writes the final name over the X's, so it needs this writable buffer, and the result
    // is copied out before the buffer goes.
    std::string pattern = (std::filesystem::temp_directory_path() / "pairsound-test-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well, since writing to an unopened stream leaves it in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteText(const std::string& path, const std::string& text)
{
    WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void WriteWavRaw(const std::string& path, int formatTag, int channels, int sampleRate, int bits,
                 const std::vector<std::uint8_t>& data, std::int64_t dataSizeOverride)
{
    std::vector<std::uint8_t> out;
    // A non-negative override goes into both size fields while the real data is written unchanged,
    // so a header can claim more or less than the file holds.
    const std::uint64_t dataSize = dataSizeOverride >= 0 ? std::uint64_t(dataSizeOverride) : data.size();
    PutTag(out, "RIFF");
    // The 36 is 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the data chunk's header.
    PutLe(out, 36 + dataSize, 4);
    PutTag(out, "WAVE");
    PutTag(out, "fmt ");
    PutLe(out, 16, 4);
    PutLe(out, formatTag, 2);
    PutLe(out, channels, 2);
    PutLe(out, sampleRate, 4);
    // Bytes per second, then bytes per frame: 44100 Hz, 2 channels and 16 bits give 176400 and 4.
    PutLe(out, std::uint64_t(sampleRate) * channels * bits / 8, 4);
    PutLe(out, channels * bits / 8, 2);
    PutLe(out, bits, 2);
    PutTag(out, "data");
    PutLe(out, dataSize, 4);
    out.insert(out.end(), data.begin(), data.end());
    WriteBytes(path, out);
}

void WriteWav16(const std::string& path, const std::vector<std::int16_t>& interleaved, int channels, int sampleRate)
{
    std::vector<std::uint8_t> data;
    data.reserve(interleaved.size() * 2);
    for (std::int16_t s : interleaved) PutLe(data, std::uint16_t(s), 2);
    WriteWavRaw(path, 1, channels, sampleRate, 16, data);
}

int RunFfmpeg(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"ffmpeg", "-y", "-loglevel", "error", "-nostdin"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of all, so it must be complete before this loop and
    // outlive the spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    // An ffmpeg ended by a signal gives -1, like one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// args[0] must be the program's path, as posix_spawn does not search PATH. The output goes to
// files in folder, which must exist; unlike a pipe, a file cannot fill up and block the child
// while this function only waits.
TProgramRun RunProgram(const std::string& folder, const std::vector<std::string>& args,
                       const std::vector<std::string>& extraEnv, int watchdogSeconds)
{
    TProgramRun run;
    std::vector<std::string> all(args);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra entries come first so that a lookup from the front, as getenv does, finds them
    // before an inherited variable of the same name.
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = folder + "/stdout.txt", err = folder + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    rusage usage{};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
    // WNOHANG makes wait4 return 0 while the child runs; the call that reaps it also fills in its
    // resource usage.
    while (wait4(pid, &status, WNOHANG, &usage) == 0) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            // The killed child must still be reaped, or it would stay a zombie and its usage would
            // be lost.
            wait4(pid, &status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    // Processor time, user plus system, so time the child spent sleeping does not count.
    run.ProcessorSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.Finished = std::chrono::steady_clock::now() <= limit;
    run.Status = run.Finished && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    run.Out = readAll(out);
    run.Err = readAll(err);
    return run;
}

// ASSERT_EQ leaves only this function, so after a failure the calling test goes on unless it
// checks for one. The codec arguments stand before the output name because ffmpeg applies options
// to the file that follows them.
void Encode(const std::string& input, const std::string& output, const std::vector<std::string>& codecArgs)
{
    std::vector<std::string> args = {"-i", input};
    args.insert(args.end(), codecArgs.begin(), codecArgs.end());
    args.push_back(output);
    ASSERT_EQ(RunFfmpeg(args), 0) << "ffmpeg could not make " << output;
}

std::vector<std::int16_t> Sine(std::size_t frames, double frequencyHz, double amplitude, int channels, int sampleRate)
{
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t n = 0; n < frames; ++n) {
        // The phase comes from n directly, so no rounding error builds up. At 44100 Hz, a tone of
        // 11025 Hz and amplitude 8000 gives 0, 8000, 0, -8000.
        const double v = amplitude * std::sin(2 * M_PI * frequencyHz * double(n) / sampleRate);
        // Clamped before the cast, so too large an amplitude flattens the peaks instead of
        // overflowing.
        const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
        for (int c = 0; c < channels; ++c) out[n * channels + c] = s;
    }
    return out;
}

std::vector<std::int16_t> Silence(std::size_t frames, int channels)
{
    return std::vector<std::int16_t>(frames * channels, 0);
}

namespace {
struct Lcg {
    std::uint32_t state;
    double Next()  // uniform in [-1, 1)
    {
        state = state * 1664525u + 1013904223u;
        // The low 8 bits, the least random of such a generator, are dropped; the other 24 are
        // scaled to [0, 2) and shifted down. From state 0 the first result is about -0.528.
        return double(state >> 8) / double(1u << 23) - 1.0;
    }
};
}  // namespace

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed)
{
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        // Takes the top byte of each state; a shorter request with the same seed yields a prefix
        // of a longer one.
        b = std::uint8_t(seed >> 24);
    }
    return out;
}

std::vector<std::int16_t> Noise(std::size_t frames, double amplitude, std::uint32_t seed, int channels)
{
    // The multiplication wraps modulo 2^32 and puts neighbouring seeds far apart. Each sample
    // draws its own value, so the channels differ.
    Lcg rng{seed * 2654435761u + 1};
    std::vector<std::int16_t> out(frames * channels);
    for (auto& s : out) s = static_cast<std::int16_t>(std::lround(std::clamp(amplitude * rng.Next(), -32768.0, 32767.0)));
    return out;
}

std::vector<std::int16_t> Music(std::size_t frames, std::uint32_t seed, int channels, int sampleRate)
{
    Lcg rng{seed * 747796405u + 7};
    // A new chord every 0.25 s, three tones with their harmonics, and a quiet noise floor.
    const std::size_t noteFrames = std::size_t(sampleRate) / 4;
    std::vector<std::int16_t> out(frames * channels);
    double freqs[3] = {220, 330, 440};
    double phase[3] = {0, 0, 0};
    for (std::size_t n = 0; n < frames; ++n) {
        // Also true at n = 0, so the first chord is random too. A draw of -1 gives 110 Hz, 0 about
        // 523 Hz, and values near 1 approach 2489 Hz. sampleRate must be at least 4, or noteFrames
        // would be zero.
        if (n % noteFrames == 0)
            for (double& f : freqs) f = 110.0 * std::pow(2.0, 4.5 * (rng.Next() + 1) / 2);
        // Full level at the start of a chord, 0.2 halfway through, then back up towards 1.
        const double env = 0.6 + 0.4 * std::cos(2 * M_PI * double(n % noteFrames) / double(noteFrames));
        double v = 0;
        for (int k = 0; k < 3; ++k) {
            // Accumulated rather than computed from n, so a change of frequency causes no jump in
            // the waveform.
            phase[k] += 2 * M_PI * freqs[k] / sampleRate;
            v += std::sin(phase[k]) + 0.5 * std::sin(2 * phase[k]) + 0.25 * std::sin(5 * phase[k]);
        }
        // The tones sum to at most 3 * 1.75 = 5.25, so the peak stays under 4000 * 5.25 + 600 =
        // 21600, clear of the clamp.
        v = 4000 * env * v + 600 * rng.Next();
        // Drawn even for mono, which keeps the random sequence in step: a mono signal equals the
        // left channel of a stereo one with the same seed.
        const double right = v * 0.8 + 300 * rng.Next();
        for (int c = 0; c < channels; ++c) {
            const double s = (c == 1) ? right : v;
            out[n * channels + c] = static_cast<std::int16_t>(std::lround(std::clamp(s, -32768.0, 32767.0)));
        }
    }
    return out;
}

// Lets a test started as root meet the permission checks that root would bypass. Only the
// effective ids change, which is what makes the way back possible.
TAsNobody::TAsNobody(bool on)
{
    if (!on || ::geteuid() != 0) return;
    // glibc applies these to every thread of the process.
    EXPECT_EQ(::setegid(65534), 0);
    // Comes after the group change, which needs the root rights given up here.
    EXPECT_EQ(::seteuid(65534), 0);
    switched_ = true;
}

TAsNobody::~TAsNobody()
{
    if (!switched_) return;
    // The reverse order: the user id first, to regain the right to set the group.
    EXPECT_EQ(::seteuid(0), 0);
    EXPECT_EQ(::setegid(0), 0);
}

}  // namespace fixtures

namespace fixtures {

void IsolateUserSettings()
{
    // Made on the first call and kept until the program exits; later calls set the same folder
    // again. Programs started by RunProgram inherit the variable through environ.
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
}

}  // namespace fixtures
