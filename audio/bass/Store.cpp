#include "audio/bass/Store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <tuple>

namespace bass::detail {
namespace {

// Stores are shared by file identity, so a file rewritten since it was opened is
// decoded anew rather than served from the old copy.
struct FileKey {
    FileVersion version;
    FileKind kind;
    auto Tie() const
    {
        return std::tie(version.device, version.inode, version.sizeBytes, version.mtimeNanoseconds, kind);
    }
    bool operator<(const FileKey& other) const { return Tie() < other.Tie(); }
};

// Until long files are read in pieces, a file is decoded whole into memory: a decode
// that would hold more than this is refused. A quarter of the machine's memory (both
// files of a comparison may each take that much), or PAIRSOUND_DECODE_LIMIT_MB.
struct DecodeLimit {
    std::uint64_t bytes;
    const char* why;
};
DecodeLimit DecodeLimitNow()
{
    if (const char* text = std::getenv("PAIRSOUND_DECODE_LIMIT_MB")) {
        std::uint64_t mb = 0;
        const char* end = text + std::strlen(text);
        const auto [at, error] = std::from_chars(text, end, mb);
        if (error == std::errc() && at == end && mb > 0 && mb < (std::uint64_t(1) << 40))
            return {mb << 20, "PAIRSOUND_DECODE_LIMIT_MB"};
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageBytes = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageBytes <= 0) return {std::uint64_t(1) << 30, "memory size unknown"};
    return {std::uint64_t(pages) * std::uint64_t(pageBytes) / 4,
            "a quarter of this machine's memory; PAIRSOUND_DECODE_LIMIT_MB sets another"};
}

std::mutex& CacheMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<FileKey, std::weak_ptr<Store>>& Cache()
{
    static std::map<FileKey, std::weak_ptr<Store>> cache;
    return cache;
}

std::shared_ptr<Store> Cached(const FileKey& key)
{
    auto& cache = Cache();
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->second.expired()) it = cache.erase(it);
        else ++it;
    }
    auto found = cache.find(key);
    std::shared_ptr<Store> store = found == cache.end() ? nullptr : found->second.lock();
    // A decode that failed (a read error, no memory) is tried again on the next open.
    if (store && store->Complete() && !store->Failure().empty()) return nullptr;
    return store;
}

}  // namespace

struct Store::Private {};

Store::Store(const Private&) : blocks_(new std::unique_ptr<std::int16_t[]>[kMaxBlocks]) {}

Store::~Store()
{
    abort_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Store> Store::Open(const std::string& path, FileKind kind)
{
    // Only regular files: a directory gives nothing to decode, and reading a named pipe
    // or a device could wait forever.
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    {
        std::lock_guard lock(CacheMutex());
        if (auto shared = Cached(FileKey{VersionOf(info), kind})) return shared;
    }

    std::shared_ptr<Store> store;
    try {
        store = std::make_shared<Store>(Private{});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::unique_ptr<FileDecoder> decoder = FileDecoder::Open(path, kind, &store->abort_);
    if (!decoder) return nullptr;
    store->declared_ = decoder->DeclaredFrames();
    store->version_ = decoder->Version();
    const DecodeLimit limit = DecodeLimitNow();
    store->limitFrames_ = std::min<std::uint64_t>(limit.bytes / kBytesPerFrame, kBlockFrames * kMaxBlocks);
    store->limitWhy_ = limit.why;
    // The file that was opened, which may be a newer version than the one looked up.
    const FileKey key{store->version_, kind};

    // The first output is decoded here, so a file that decodes to nothing gives no
    // stream, and a stream starts with something to read.
    bool more = true;
    while (more && store->written_ == 0) {
        const std::int16_t* data = nullptr;
        std::size_t frames = 0;
        more = decoder->Next(&data, &frames);
        if (frames > 0 && !store->Append(data, frames)) more = false;
    }
    if (store->written_ == 0) return nullptr;
    if (!more && store->failure_.empty()) store->failure_ = decoder->Failure();
    if (more) {
        try {
            store->Publish(false);
            store->thread_ = std::thread(&Store::Run, store.get(), std::move(decoder));
        } catch (const std::system_error&) {
            store->failure_ = "no thread could be started to decode it";
            store->Publish(true);
        }
    } else {
        store->Publish(true);
    }

    std::lock_guard lock(CacheMutex());
    // Another thread may have opened the same file meanwhile; one copy is enough.
    if (auto shared = Cached(key)) return shared;
    Cache()[key] = store;
    return store;
}

void Store::Run(std::unique_ptr<FileDecoder> decoder)
{
    bool more = true;
    while (more && !abort_.load(std::memory_order_relaxed)) {
        const std::int16_t* data = nullptr;
        std::size_t frames = 0;
        more = decoder->Next(&data, &frames);
        if (frames > 0 && !Append(data, frames)) more = false;
        // Readers hear of new frames in batches (about 0.1 s of sound): waking them
        // for every packet would cost more than the copying.
        if (more && written_ - frames_.load(std::memory_order_relaxed) >= kPublishFrames) Publish(false);
    }
    // An abort is the store going away: nobody is left to hear of a failure.
    if (failure_.empty()) failure_ = decoder->Failure();
    decoder.reset();  // closes the file before readers hear that decoding is over
    Publish(true);
}

bool Store::Append(const std::int16_t* interleaved, std::size_t frames)
{
    if (written_ + frames > limitFrames_) {
        failure_ = written_ + frames > kBlockFrames * kMaxBlocks
                       ? std::string("it holds more than 27 hours of audio, the most a file may hold")
                       : "its decoded audio would pass the limit of " +
                             std::to_string((limitFrames_ * kBytesPerFrame) >> 20) + " MB (" + limitWhy_ + ")";
        return false;
    }
    while (frames > 0) {
        const std::size_t block = std::size_t(written_ / kBlockFrames);
        const std::size_t offset = std::size_t(written_ % kBlockFrames);
        if (!blocks_[block]) {
            blocks_[block].reset(new (std::nothrow) std::int16_t[kBlockFrames * kChannels]);
            if (!blocks_[block]) {
                failure_ = "out of memory";
                return false;
            }
        }
        const std::size_t n = std::min(frames, kBlockFrames - offset);
        std::memcpy(blocks_[block].get() + offset * kChannels, interleaved, n * kBytesPerFrame);
        written_ += n;
        interleaved += n * kChannels;
        frames -= n;
    }
    return true;
}

void Store::Publish(bool complete)
{
    frames_.store(written_, std::memory_order_release);
    if (complete) complete_.store(true, std::memory_order_release);
    // Taking the lock between the store and the notification means a reader that has
    // just found too few frames is already waiting when it is woken.
    { std::lock_guard lock(mutex_); }
    decoded_.notify_all();
}

std::uint64_t Store::WaitFor(std::uint64_t frames) const
{
    std::uint64_t now = frames_.load(std::memory_order_acquire);
    if (now >= frames || Complete()) return frames_.load(std::memory_order_acquire);
    std::unique_lock lock(mutex_);
    decoded_.wait(lock, [&] {
        now = frames_.load(std::memory_order_acquire);
        return now >= frames || Complete();
    });
    return frames_.load(std::memory_order_acquire);
}

void Store::WaitComplete() const
{
    if (Complete()) return;
    std::unique_lock lock(mutex_);
    decoded_.wait(lock, [&] { return Complete(); });
}

std::uint64_t Store::Frames() const { return frames_.load(std::memory_order_acquire); }

std::optional<std::uint64_t> Store::KnownFrames() const
{
    if (!Complete()) return std::nullopt;
    return Frames();
}

std::string Store::Failure() const { return Complete() ? failure_ : std::string(); }

bool Store::HasFrame(std::uint64_t frame) const
{
    return frame < UINT64_MAX && WaitFor(frame + 1) > frame;
}

std::uint64_t Store::LengthFrames() const
{
    if (Complete()) return Frames();
    if (declared_ == 0) {
        WaitComplete();
        return Frames();
    }
    return std::max(declared_, Frames());
}

void Store::CopyRange(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const
{
    while (count > 0) {
        const std::size_t block = std::size_t(firstFrame / kBlockFrames);
        const std::size_t offset = std::size_t(firstFrame % kBlockFrames);
        const std::size_t n = std::min(count, kBlockFrames - offset);
        std::memcpy(out, blocks_[block].get() + offset * kChannels, n * kBytesPerFrame);
        out += n * kChannels;
        firstFrame += n;
        count -= n;
    }
}

std::size_t Store::CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const
{
    const std::uint64_t end = firstFrame > UINT64_MAX - count ? UINT64_MAX : firstFrame + count;
    const std::uint64_t available = WaitFor(end);
    if (firstFrame >= available) return 0;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(count, available - firstFrame));
    CopyRange(firstFrame, n, out);
    return n;
}

std::size_t Store::CopyAvailable(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const
{
    const std::uint64_t available = frames_.load(std::memory_order_acquire);
    if (firstFrame >= available) return 0;
    const std::size_t n = std::size_t(std::min<std::uint64_t>(count, available - firstFrame));
    CopyRange(firstFrame, n, out);
    return n;
}

}  // namespace bass::detail

namespace bass {

std::optional<FileVersion> PathVersion(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return detail::VersionOf(info);
}

std::optional<FileVersion> OpenFileVersion(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return detail::VersionOf(info);
}

}  // namespace bass
