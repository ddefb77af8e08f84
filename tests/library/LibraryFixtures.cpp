/*
 * Makes what the library tests run on: synthetic recordings, encoded copies of them, runs of the
 * command-line tool, background processes, snapshots of an index and a temporary PostgreSQL
 * server. Samples from Recording pass through AtSpeed or WriteAs to become the files of a
 * collection. Content reduces a storage to values free of database ids, and Differences turns two
 * such values into text. TChild and TPostgres each own something outside this process and release
 * it in their destructors. A server that is missing or does not start is reported through Why,
 * while failed system calls throw.
 */
#include "tests/library/LibraryFixtures.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QJsonDocument>

#include <gtest/gtest.h>

extern char** environ;

namespace libraryfx {
namespace {

constexpr char kPostgresBin[] = "/usr/lib/postgresql/15/bin/";

}  // namespace

// Equal arguments give equal samples, since all randomness comes from next(), called in a fixed
// order; one more call to it would change every later value.
TPcm Recording(double seconds, std::uint32_t seed)
{
    // Notes as instruments play them: a quick attack and a decay, at onsets 80 to 330 ms
    // apart, each with a few partials, over a quiet noise floor. Peaks then have a time
    // of their own, as in real music, rather than a flat stretch of a held chord.
    const std::size_t frames = std::size_t(seconds * 44100);
    std::uint32_t state = seed * 2654435761u + 12345u;
    auto next = [&] {  // uniform in [0, 1)
        state = state * 1664525u + 1013904223u;
        // The high 24 bits are used because the low bits of such a generator repeat quickly.
        return double(state >> 8) / double(1u << 24);
    };
    std::vector<double> mix(frames, 0.0);
    // Steps are 3,528 to 14,553 frames (0.33 s), and a note rings for at least 0.4 s, so
    // neighbouring notes overlap.
    for (std::size_t onset = std::size_t(next() * 4410); onset < frames; onset += std::size_t((0.08 + 0.25 * next()) * 44100)) {
        const double pitch = 110.0 * std::pow(2.0, 5.0 * next());
        const double amplitude = 2500 + 5000 * next();
        const double decay = 0.08 + 0.3 * next();  // seconds
        // After five decay times the envelope is at e^-5, under 1 % of its start, so little is
        // lost by stopping there.
        const std::size_t length = std::min<std::size_t>(frames - onset, std::size_t(5 * decay * 44100));
        // Phasors and a running decay: a few multiplications per sample, no sin or exp.
        std::complex<double> partial[3], turn[3];
        for (int k = 0; k < 3; ++k) {
            partial[k] = 1.0;
            turn[k] = std::polar(1.0, 2 * M_PI * pitch * (k + 1) / 44100);
        }
        const double fall = std::exp(-1.0 / (decay * 44100));
        double env = amplitude;
        for (std::size_t n = 0; n < length; ++n) {
            const double attack = std::min(1.0, double(n) / 176.0);  // 4 ms
            mix[onset + n] += env * attack * (partial[0].imag() + 0.5 * partial[1].imag() + 0.3 * partial[2].imag());
            for (int k = 0; k < 3; ++k) partial[k] *= turn[k];
            env *= fall;
        }
    }
    TPcm out(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const double v = mix[n] + 150 * (next() - 0.5);
        // Overlapping notes can add up past 16 bits, so the sum is limited before the cast, which
        // would otherwise wrap it.
        out[2 * n] = std::int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
        out[2 * n + 1] = std::int16_t(std::lround(std::clamp(0.9 * v + 100 * (next() - 0.5), -32768.0, 32767.0)));
    }
    return out;
}

std::string WriteAs(const fixtures::TempDir& dir, const std::string& name, const TPcm& pcm,
                    const std::vector<std::string>& codecArgs)
{
    const std::string path = dir.File(name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (name.ends_with(".wav") && codecArgs.empty()) {
        fixtures::WriteWav16(path, pcm, 2);
        return path;
    }
    // Kept apart from path because ffmpeg cannot write over its own input, and removed afterwards
    // so that a folder being indexed holds only the encoded file.
    const std::string source = path + ".source.wav.tmp";
    fixtures::WriteWav16(source, pcm, 2);
    fixtures::Encode(source, path, codecArgs);
    std::filesystem::remove(source);
    return path;
}

TPcm AtSpeed(const fixtures::TempDir& dir, const TPcm& pcm, double speed)
{
    // asetrate relabels the samples without changing them, which scales pitch and length together;
    // aresample then returns to 44,100 Hz. Speed 1.25 declares 55,125 Hz and turns 10 s into 8 s.
    const std::string rate = "asetrate=" + std::to_string(44100 * speed) + ",aresample=44100";
    return robustfx::Through(dir, pcm, {"speed", "wav", {"-af", rate, "-c:a", "pcm_s16le"}, 0}, "speed");
}

fixtures::TProgramRun Cli(const fixtures::TempDir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env)
{
    std::vector<std::string> argv = {PAIRSOUND_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return fixtures::RunProgram(dir.Path(), argv, env);
}

// Returns once the process is spawned, without waiting for it. Output goes to files rather than
// pipes, so the child cannot block on a full pipe.
TChild::TChild(const std::string& folder, const std::string& tag, const std::vector<std::string>& argv,
               const std::string& cwd)
    : out_(folder + "/" + tag + ".out"), err_(folder + "/" + tag + ".err")
{
    std::vector<std::string> args(argv);
    std::vector<char*> raw;
    // These pointers lead into args, which must stay unchanged until the spawn.
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order added, so the child changes folder before opening its output; with
    // a cwd, folder has to be an absolute path.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

TChild::~TChild()
{
    if (pid_ > 0) {
        Kill();
    }
}

// Forgets the pid once reaped, since the system may reuse it. A second call therefore returns -1,
// as a death by signal does.
int TChild::Wait()
{
    if (pid_ <= 0) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits after the signal so that no zombie stays behind. A child that exited unnoticed keeps its
// pid until then, so the signal cannot reach another process.
void TChild::Kill()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Wait();
}

namespace {
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

std::string TChild::Out() const { return ReadAll(out_); }
std::string TChild::Err() const { return ReadAll(err_); }

// Bad JSON fails the test without stopping it and gives an empty object; so does a top-level
// array, but without a failure.
QJsonObject JsonOf(const fixtures::TProgramRun& run)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.Out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << run.Out << run.Err;
    return doc.object();
}

// Both the files, through the map, and their landmarks come out sorted, so indexes filled in a
// different order or with other ids compare equal.
TIndexContent Content(library::TStorage& storage)
{
    std::map<std::int64_t, std::string> pathOf;
    std::map<std::string, TIndexContent::TFile> files;
    for (const library::TFileRecord& f : storage.Files()) {
        pathOf[f.Id] = f.Path;
        files[f.Path] = {f.Size, f.MtimeNs, f.Frames, f.Error, {}};
    }
    storage.ScanAll([&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        const auto p = pathOf.find(file);
        if (p != pathOf.end()) files[p->second].Landmarks.push_back({hash, time});
    });
    TIndexContent content;
    for (auto& [path, f] : files) {
        std::sort(f.Landmarks.begin(), f.Landmarks.end());
        content.Files.push_back({path, std::move(f)});
    }
    return content;
}

// Each file found is struck off want, and what remains is missing. Got {a, b} against expected {b,
// c} reports a as extra and c as missing; values read got / expected.
std::string Differences(const TIndexContent& got, const TIndexContent& expected)
{
    std::map<std::string, const TIndexContent::TFile*> want;
    for (const auto& [path, f] : expected.Files) want[path] = &f;
    std::string out;
    for (const auto& [path, f] : got.Files) {
        const auto w = want.find(path);
        if (w == want.end()) {
            out += "extra: " + path + "\n";
            continue;
        }
        const TIndexContent::TFile& e = *w->second;
        want.erase(w);
        if (f == e) continue;
        out += "differs: " + path + ": size " + std::to_string(f.Size) + " / " + std::to_string(e.Size) + ", mtime " +
               std::to_string(f.MtimeNs) + " / " + std::to_string(e.MtimeNs) + ", frames " + std::to_string(f.Frames) +
               " / " + std::to_string(e.Frames) + ", error '" + f.Error + "' / '" + e.Error + "', landmarks " +
               std::to_string(f.Landmarks.size()) + " / " + std::to_string(e.Landmarks.size()) +
               (f.Landmarks == e.Landmarks ? " (the same)" : " (not the same)") + "\n";
    }
    for (const auto& [path, f] : want) out += "missing: " + path + "\n";
    return out;
}

// uri_ is set last, so an early return leaves Available() false with the reason in why_.
TPostgres::TPostgres()
{
    if (!std::filesystem::exists(std::string(kPostgresBin) + "initdb")) {
        why_ = "PostgreSQL's server programs are not installed (apt-get install postgresql)";
        return;
    }
    char pattern[] = "/tmp/pairsound-pg-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    if (geteuid() == 0) {
        // The server refuses to run as root: it runs as nobody, in a folder of its own.
        const passwd* nobody = getpwnam("nobody");
        if (!nobody) {
            why_ = "running as root and there is no user 'nobody' to run the server as";
            return;
        }
        // mkdtemp makes the folder for its owner alone, so without this the server's user could
        // not enter it.
        if (chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) throw std::runtime_error("chown failed");
        asUser_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    }
    const std::string data = folder_ + "/data";
    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = asUser_;
        argv.insert(argv.end(), args.begin(), args.end());
        // Its output goes into the folder the server's user owns.
        return fixtures::RunProgram(folder_, argv, {}, 120);
    };
    const auto init = run({std::string(kPostgresBin) + "initdb", "-D", data, "-U", "pairsound", "--auth=trust",
                           "-E", "UTF8", "--no-sync", "--no-instructions"});
    if (init.Status != 0) {
        why_ = "initdb failed: " + init.Err;
        return;
    }
    // -w returns only when the server accepts connections. It listens on a socket in its own
    // folder and not on TCP, so parallel servers do not compete for a port.
    const auto start = run({std::string(kPostgresBin) + "pg_ctl", "-D", data, "-l", folder_ + "/server.log", "-w",
                            "-o", "-k " + folder_ + " -c listen_addresses= -F", "start"});
    if (start.Status != 0) {
        why_ = "the server did not start: " + start.Err + start.Out;
        return;
    }
    uri_ = "postgresql:///postgres?host=" + folder_ + "&user=pairsound";
}

// An immediate stop skips the orderly shutdown, as the data is deleted next; the folder goes even
// when the server never started.
TPostgres::~TPostgres()
{
    if (!uri_.empty()) {
        std::vector<std::string> argv = asUser_;
        for (const std::string& a :
             {std::string(kPostgresBin) + "pg_ctl", std::string("-D"), folder_ + "/data", std::string("-m"),
              std::string("immediate"), std::string("-w"), std::string("stop")})
            argv.push_back(a);
        fixtures::RunProgram(folder_, argv, {}, 120);
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Needs a running server. The name goes into the URI unescaped, so keep it to plain letters; one
// already taken throws.
std::string TPostgres::NewDatabase(const std::string& name)
{
    const auto made = fixtures::RunProgram(
        folder_, {std::string(kPostgresBin) + "createdb", "-h", folder_, "-U", "pairsound", name}, {}, 120);
    if (made.Status != 0) throw std::runtime_error("createdb failed: " + made.Err);
    return "postgresql:///" + name + "?host=" + folder_ + "&user=pairsound";
}

}  // namespace libraryfx
