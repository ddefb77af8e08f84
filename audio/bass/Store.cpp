#include "audio/bass/Store.h"

#include <sys/stat.h>

#include <algorithm>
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
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t mtimeSeconds;
    long mtimeNanoseconds;
    FileKind kind;
    auto Tie() const { return std::tie(device, inode, size, mtimeSeconds, mtimeNanoseconds, kind); }
    bool operator<(const FileKey& other) const { return Tie() < other.Tie(); }
};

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
    return found == cache.end() ? nullptr : found->second.lock();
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
    const FileKey key{info.st_dev, info.st_ino, info.st_size, std::int64_t(info.st_mtim.tv_sec),
                      info.st_mtim.tv_nsec, kind};
    {
        std::lock_guard lock(CacheMutex());
        if (auto shared = Cached(key)) return shared;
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
    store->Publish(!more);
    if (more) {
        try {
            store->thread_ = std::thread(&Store::Run, store.get(), std::move(decoder));
        } catch (const std::system_error&) {
            store->Publish(true);  // no thread to be had: the stream is what was decoded
        }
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
    decoder.reset();  // closes the file before readers hear that decoding is over
    Publish(true);
}

bool Store::Append(const std::int16_t* interleaved, std::size_t frames)
{
    while (frames > 0) {
        const std::size_t block = std::size_t(written_ / kBlockFrames);
        const std::size_t offset = std::size_t(written_ % kBlockFrames);
        if (block >= kMaxBlocks) return false;
        if (!blocks_[block]) {
            blocks_[block].reset(new (std::nothrow) std::int16_t[kBlockFrames * kChannels]);
            if (!blocks_[block]) return false;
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
