// Fixtures of the library's tests: generated recordings written as files of a
// collection, the command-line tool run on them, and a PostgreSQL server of the test's
// own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QJsonObject>

#include "library/core/Storage.h"
#include "tests/robust/RobustFixtures.h"

namespace libraryfx {

using robustfx::TPcm;

// A music-like recording of this many seconds, different for every seed.
TPcm Recording(double seconds, std::uint32_t seed);
// Writes pcm into dir as name (the extension says the format): .wav directly, any
// other through ffmpeg with codecArgs.
std::string WriteAs(const fixtures::TempDir& dir, const std::string& name, const TPcm& pcm,
                    const std::vector<std::string>& codecArgs = {});

// pcm played this many times faster, pitch and tempo together (a tape at another
// speed), through ffmpeg and decoded back.
TPcm AtSpeed(const fixtures::TempDir& dir, const TPcm& pcm, double speed);

// Runs pairsound-cli with these arguments.
fixtures::TProgramRun Cli(const fixtures::TempDir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

// A program started in the background (argv[0] a full path), its output into files
// of folder named after tag.
class TChild {
public:
    // cwd: the folder it runs in; empty: this process's.
    TChild(const std::string& folder, const std::string& tag, const std::vector<std::string>& argv,
           const std::string& cwd = {});
    ~TChild();  // kills it if still running
    int Wait();  // exit status, -1 when killed by a signal
    void Kill();
    std::string Out() const;
    std::string Err() const;

private:
    int pid_ = -1;
    std::string out_, err_;
};

// JSON of a command's standard output.
QJsonObject JsonOf(const fixtures::TProgramRun& run);

// The index's content independent of file ids: per path its size, modification time,
// frames and error, and its landmarks as (hash, time) pairs, sorted.
struct TIndexContent {
    struct TFile {
        std::int64_t Size, MtimeNs;
        std::uint64_t Frames;
        std::string Error;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> Landmarks;
        bool operator==(const TFile&) const = default;
    };
    std::vector<std::pair<std::string, TFile>> Files;
    bool operator==(const TIndexContent&) const = default;
};
TIndexContent Content(library::TStorage& storage);
// What differs, file by file (missing, extra, or which fields), for a failure's message;
// empty when they are the same.
std::string Differences(const TIndexContent& got, const TIndexContent& expected);

// A PostgreSQL server in a temporary folder, on a Unix socket there, run as an
// unprivileged user when the test runs as root (initdb refuses root). Stopped and
// removed with the object. Available() is false, with Why() set, when the server
// programs are missing.
class TPostgres {
public:
    TPostgres();
    ~TPostgres();
    bool Available() const { return !uri_.empty(); }
    const std::string& Why() const { return why_; }
    const std::string& Folder() const { return folder_; }  // where the server lives
    // A new, empty database on the server, as a connection URI.
    std::string NewDatabase(const std::string& name);

private:
    std::string folder_, uri_, why_, user_;
    std::vector<std::string> asUser_;  // the command prefix that runs as the server's user
};

}  // namespace libraryfx
