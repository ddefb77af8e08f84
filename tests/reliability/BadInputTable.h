// The table of bad (and oddly valid) inputs that the command-line tool and the running
// program are both given: how each input is made, and what kind of input it is.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace reliability {

enum class TInputKind {
    Audio,        // decodes: a stream, a waveform, a comparison
    NotAudio,     // a readable file that does not decode
    Unreadable,   // cannot be opened as a file: a directory, a pipe, no read permission
    DecodeFails,  // a stream opens, but its decode stops before the file's end
};

// The decoded cache every run of the table has (the program's and the tool's): small,
// so that the long inputs are read again from their files while they are searched.
constexpr const char* kDecodedCacheMb = "16";

struct TBadInput {
    const char* name;
    // Makes the input below dir and returns its path.
    std::function<std::string(const std::string& dir)> make;
    TInputKind kind;
    bool asNobody = false;  // read by an unprivileged user (the file is mode 000)
    // Sample frames the decoded stream must hold (Audio only; -1: not checked, -2: at
    // most the count in maxFrames).
    std::int64_t frames = -1;
    std::int64_t maxFrames = 0;
    const char* failure = nullptr;  // DecodeFails: words of the reason the error gives
};

const std::vector<TBadInput>& BadInputs();
void PrintTo(const TBadInput& input, std::ostream* os);
std::string TestName(const TBadInput& input);

// What is on disk at a path, to prove that nothing was written to it: type, size,
// modification time and, for a file, every byte.
struct TDiskState {
    bool exists = false;
    mode_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::string bytes;
    std::vector<std::string> entries;  // of a directory
    bool operator==(const TDiskState&) const = default;
};
TDiskState DiskState(const std::string& path);

// The user id of "nobody", for the unreadable-file case.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

}  // namespace reliability
