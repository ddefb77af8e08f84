/*
 * Opens a file as a playable stream or, failing that, as module music, and keeps the failures in a
 * mutex-guarded map keyed by file version. ProbeFile reads and fills that map, RememberedProbe
 * only reads it, and TFileProbe runs ProbeFile on a thread for its owner. Take and the destructor
 * join that thread before they touch the result, so the result needs no lock.
 */
#include "audio/FileProbe.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

namespace {

struct TFileVersion {
    dev_t Device;
    ino_t Inode;
    off_t Size;
    std::int64_t MtimeSeconds;
    long MtimeNanoseconds;
    // Ordering and equality share this one tuple, so the map's lookup and the unchanged-file check
    // in ProbeFile compare the same fields.
    auto Tie() const { return std::tie(Device, Inode, Size, MtimeSeconds, MtimeNanoseconds); }
    bool operator<(const TFileVersion& other) const { return Tie() < other.Tie(); }
    bool operator==(const TFileVersion& other) const { return Tie() == other.Tie(); }
};

// Only regular files have versions worth keeping: anything else fails at once.
std::optional<TFileVersion> VersionOf(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return TFileVersion{info.st_dev, info.st_ino, info.st_size, std::int64_t(info.st_mtim.tv_sec),
                        info.st_mtim.tv_nsec};
}

// Bounded, so a session of thousands of bad files does not grow it without end.
constexpr std::size_t kMaxRemembered = 4096;

std::mutex& MemoryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<TFileVersion, TDecodable>& Memory()
{
    static std::map<TFileVersion, TDecodable> memory;
    return memory;
}

std::optional<TDecodable> Remembered(const TFileVersion& version)
{
    std::lock_guard lock(MemoryMutex());
    const auto found = Memory().find(version);
    return found == Memory().end() ? std::nullopt : std::optional<TDecodable>(found->second);
}

void Remember(const TFileVersion& version, TDecodable kind)
{
    std::lock_guard lock(MemoryMutex());
    // A full map is emptied whole, which costs only repeated probes: with 4096 entries held, the
    // next call leaves just its own.
    if (Memory().size() >= kMaxRemembered) Memory().clear();
    Memory()[version] = kind;
}

}  // namespace

TProbeResult ProbeFile(const std::string& path)
{
    TProbeResult result;
    const std::optional<TFileVersion> before = VersionOf(path);
    const std::optional<TDecodable> known = before ? Remembered(*before) : std::nullopt;
    // The untouched result already says No with both handles 0. A version known as Module goes on,
    // skipping only the stream attempt.
    if (known == TDecodable::No) return result;
    if (!known) {
        result.PlayStream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, 0);
        if (result.PlayStream != 0) {
            result.Kind = TDecodable::Stream;
            return result;
        }
    }
    result.Module = BASS_MusicLoad(0, path.c_str(), 0, 0, BASS_STREAM_DECODE, 0);
    result.Kind = result.Module != 0 ? TDecodable::Module : TDecodable::No;
    // Kept only when the file did not change while it was probed: the answer is that
    // version's.
    if (before && !known && VersionOf(path) == before) Remember(*before, result.Kind);
    return result;
}

std::optional<TDecodable> RememberedProbe(const std::string& path)
{
    const std::optional<TFileVersion> version = VersionOf(path);
    return version ? Remembered(*version) : std::nullopt;
}

TFileProbe::TFileProbe(std::string path, std::function<void()> finished)
    : path_(std::move(path)), finished_(std::move(finished))
{
    try {
        // Started in the body, once the members are constructed, because Run uses them at once.
        thread_ = std::thread(&TFileProbe::Run, this);
    } catch (const std::system_error&) {
        Run();  // no thread to be had (a process limit): probe here rather than not at all
    }
}

TFileProbe::~TFileProbe()
{
    // Destroying a joinable std::thread would terminate the program. After the fallback to a
    // direct Run there is nothing to join.
    if (thread_.joinable()) thread_.join();
    if (!taken_) {
        if (result_.PlayStream) BASS_StreamFree(result_.PlayStream);
        if (result_.Module) BASS_StreamFree(result_.Module);
    }
}

void TFileProbe::Run()
{
    result_ = ProbeFile(path_);
    // Pairs with the acquire load in Done, so whoever sees true also sees result_. finished_ must
    // not call Take: on the probe's own thread, it would be joining itself.
    done_.store(true, std::memory_order_release);
    if (finished_) finished_();
}

TProbeResult TFileProbe::Take()
{
    if (thread_.joinable()) thread_.join();
    if (taken_) return {};
    taken_ = true;
    return result_;
}
