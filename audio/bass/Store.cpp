#include "audio/bass/Store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <tuple>
#include <vector>

namespace bass::detail {
namespace {

constexpr std::size_t kBlockFrames = Store::kBlockFrames;
constexpr std::uint64_t kBlockBytes = kBlockFrames * kBytesPerFrame;
constexpr std::size_t kNoBlock = std::numeric_limits<std::size_t>::max();

// The default budget keeps two long files and the program well under 300 MB: 64 MB
// (over six minutes of audio) per file, twice that for all files together.
constexpr std::uint64_t kDefaultPerFileBytes = std::uint64_t(64) << 20;
// Never less than this many blocks per store: the one the first pass fills and one
// that a reader copies from.
constexpr std::uint64_t kMinBlocks = 2;
// A reader this many blocks or more beyond the first pass decodes the block it needs
// itself, where the decoder seeks exactly (a seek far into a long file), instead of
// waiting for the first pass to get there.
constexpr std::size_t kAheadBlocks = 8;
// Blocks decoded ahead of the play position, beyond the one being played (3 s).
constexpr std::size_t kReadAheadBlocks = 2;
// Blocks decoded near the play position for listening only, where the format cannot
// seek exactly: the read-ahead's and the one being played.
constexpr std::size_t kNearBlocks = kReadAheadBlocks + 2;
// Requests the read-ahead thread keeps; older ones are dropped (the play position moved on).
constexpr std::size_t kMaxRequests = 8;
// Decoders of a store kept open between re-reads, for readers that go on reading in order.
constexpr std::size_t kIdleRereaders = 4;
// How often a reader that may be stopped looks at its stop flag while it waits: the
// flag is set by anyone (a cancel button, a signal handler), with no notification.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

bool StopSet(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Waits on `cv` until ready(); false when *stop was set first (stop null: never).
template <typename Ready>
bool WaitUnless(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const std::atomic<bool>* stop,
                Ready ready)
{
    if (!stop) {
        cv.wait(lock, ready);
        return true;
    }
    while (!ready()) {
        if (StopSet(stop)) return false;
        cv.wait_for(lock, kStopPoll);
    }
    return true;
}

using Samples = std::shared_ptr<std::int16_t[]>;

// Blocks are mapped pages of their own, given back to the system when let go (a few
// kept for the next blocks, so that their pages are not faulted in again): memory
// held from the heap by the threads that freed blocks would otherwise stay resident
// long after the cache let the blocks go.
constexpr std::size_t kPooledBlocks = 16;

struct BlockPool {
    std::mutex mutex;
    std::vector<std::int16_t*> free;
};

BlockPool& Pool()
{
    static BlockPool pool;
    return pool;
}

struct ReturnBlock {
    void operator()(std::int16_t* samples) const
    {
        {
            BlockPool& pool = Pool();
            std::lock_guard lock(pool.mutex);
            if (pool.free.size() < kPooledBlocks) {
                pool.free.push_back(samples);
                return;
            }
        }
        ::munmap(samples, kBlockBytes);
    }
};

// Every block read again churns a packet of its size through the heap of the thread
// that reads it (FFmpeg's demuxer allocates one per read), and the freed packets are
// not all reused: over a robust search's pass of a day's file the heaps' free memory
// grew by about 2 MB a second, to 180 MB, while what was in use stayed at 50 MB. Every
// so many blocks read again the heaps' free pages go back to the system.
constexpr std::uint64_t kTrimEveryBlocks = 256;  // 64 MB of audio read again

void BlockReadAgain()
{
#ifdef __GLIBC__
    static std::atomic<std::uint64_t> blocks{0};
    if (blocks.fetch_add(1, std::memory_order_relaxed) % kTrimEveryBlocks == kTrimEveryBlocks - 1) malloc_trim(0);
#endif
}

// A block's memory; nullptr when there is none left.
Samples NewBlock()
{
    std::int16_t* samples = nullptr;
    {
        BlockPool& pool = Pool();
        std::lock_guard lock(pool.mutex);
        if (!pool.free.empty()) {
            samples = pool.free.back();
            pool.free.pop_back();
        }
    }
    if (!samples) {
        void* mapped = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        samples = static_cast<std::int16_t*>(mapped);
    }
    try {
        return Samples(samples, ReturnBlock{});
    } catch (const std::bad_alloc&) {
        ReturnBlock{}(samples);
        return nullptr;
    }
}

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

std::mutex& StoresMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<FileKey, std::weak_ptr<Store>>& Stores()
{
    static std::map<FileKey, std::weak_ptr<Store>> stores;
    return stores;
}

std::shared_ptr<Store> Shared(const FileKey& key)
{
    auto& stores = Stores();
    for (auto it = stores.begin(); it != stores.end();) {
        if (it->second.expired()) it = stores.erase(it);
        else ++it;
    }
    auto found = stores.find(key);
    std::shared_ptr<Store> store = found == stores.end() ? nullptr : found->second.lock();
    // A decode that failed (a read error, no memory) is tried again on the next open.
    if (store && !store->Failure().empty()) return nullptr;
    return store;
}

std::uint64_t PerFileFromEnvironment()
{
    if (const char* text = std::getenv("PAIRSOUND_DECODED_CACHE_MB")) {
        std::uint64_t mb = 0;
        const char* end = text + std::strlen(text);
        const auto [at, error] = std::from_chars(text, end, mb);
        if (error == std::errc() && at == end && mb > 0 && mb < (std::uint64_t(1) << 30)) return mb << 20;
    }
    return kDefaultPerFileBytes;
}

// One decoded block of the store's index.
struct Slot {
    Samples samples;           // in memory, else nullptr
    std::uint32_t frames = 0;  // of samples, readers may read this many
    std::uint64_t lastUse = 0;
    bool loading = false;      // a reader is decoding it again
    bool spilled = false;      // the first pass kept it in the store's Spill
};

// A decoder that reads the file again, and where it is: its next output begins at
// sample frame `next` (what it has decoded but not handed over is `pending`, valid
// until its next call).
struct Rereader {
    std::unique_ptr<FileDecoder> decoder;
    std::uint64_t next = 0;
    const std::int16_t* pending = nullptr;
    std::size_t pendingFrames = 0;
    bool ended = false;  // the decoder has given its last output (pending may hold some of it)

    bool Spent() const { return ended && pendingFrames == 0; }
    // The decoder has just been moved so that its next output begins at `frame`.
    void MovedTo(std::uint64_t frame)
    {
        next = frame;
        pending = nullptr;
        pendingFrames = 0;
        ended = false;
    }

    // Makes pending hold something; false at the decoder's end.
    bool Fill()
    {
        while (pendingFrames == 0 && !ended) {
            const bool more = decoder->Next(&pending, &pendingFrames);
            if (!more) ended = true;
        }
        return pendingFrames > 0;
    }
    void Consume(std::size_t frames)
    {
        pending += frames * kChannels;
        pendingFrames -= frames;
        next += frames;
    }
    // Drops output until `frame`; false when the decode ends first, or *stop is set.
    bool SkipTo(std::uint64_t frame, const std::atomic<bool>* stop = nullptr)
    {
        while (next < frame) {
            if (StopSet(stop) || !Fill()) return false;
            Consume(std::size_t(std::min<std::uint64_t>(pendingFrames, frame - next)));
        }
        return true;
    }
    // Copies up to `frames` frames of output; returns how many (fewer at the end).
    std::size_t Read(std::int16_t* out, std::size_t frames)
    {
        std::size_t done = 0;
        while (done < frames && Fill()) {
            const std::size_t n = std::min(frames - done, pendingFrames);
            std::memcpy(out + done * kChannels, pending, n * kBytesPerFrame);
            Consume(n);
            done += n;
        }
        return done;
    }
};

// Where the format cannot seek exactly, every block the cache lets go would be decoded
// again from the file's start, over and over as the searches revisit it: time that
// grows with the square of the file's length. Such a store keeps each block the first
// pass decodes in a temporary file of the process's own instead (no name, or one
// unlinked at once, so no other program can open it and it goes with the process),
// in the store's own sample format, and reads it back from there. Its disk use is
// bounded: no more than half the space free when it is made. A block it does not hold
// (beyond that bound, after a write error, or when no such file could be made) is
// decoded again as before; a block read back is checked against the first pass's
// fingerprint like any other block read again.
class Spill {
public:
    // nullptr when no such file can be made in the folder TMPDIR names, or /tmp.
    static std::unique_ptr<Spill> Make()
    {
        const char* dir = std::getenv("TMPDIR");
        const std::string folder = dir && *dir ? dir : "/tmp";
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != ENOENT && errno != EACCES && errno != ENOTDIR && errno != EROFS) {
            // No unnamed files on this file system: a random name, gone at once.
            std::string path = folder + "/pairsound-spill-XXXXXX";
            fd = ::mkostemp(path.data(), O_CLOEXEC);
            if (fd >= 0 && ::unlink(path.c_str()) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        if (fd < 0) return nullptr;
        struct statvfs disk{};
        const std::uint64_t room =
            ::fstatvfs(fd, &disk) == 0 ? std::uint64_t(disk.f_bavail) * disk.f_frsize / 2 : 0;
        if (room < kBlockBytes) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<Spill>(new Spill(fd, room));
    }
    ~Spill() { ::close(fd_); }
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    // Keeps `frames` frames as block `block`; false when it cannot (the bound, a full
    // disk, a write error), and from then on it keeps no more. First pass only.
    bool Write(std::size_t block, const std::int16_t* samples, std::size_t frames)
    {
        if (failed_) return false;
        const auto* bytes = reinterpret_cast<const char*>(samples);
        const std::uint64_t at = std::uint64_t(block) * kBlockBytes;
        const std::size_t size = frames * kBytesPerFrame;
        failed_ = at + size > room_ ||
                  !Whole(size, at, [&](std::size_t done, std::size_t n, off_t where) {
                      return ::pwrite(fd_, bytes + done, n, where);
                  });
        return !failed_;
    }
    // Reads block `block` back; false on a read error. Any thread.
    bool Read(std::size_t block, std::int16_t* out, std::size_t frames) const
    {
        auto* bytes = reinterpret_cast<char*>(out);
        return Whole(frames * kBytesPerFrame, std::uint64_t(block) * kBlockBytes,
                     [&](std::size_t done, std::size_t n, off_t where) { return ::pread(fd_, bytes + done, n, where); });
    }

private:
    Spill(int fd, std::uint64_t room) : fd_(fd), room_(room) {}
    // Moves `size` bytes at offset `at` by io(done, n, where), which may move fewer than
    // asked; false on an error or an end of file.
    template <typename Io>
    static bool Whole(std::size_t size, std::uint64_t at, Io io)
    {
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = io(done, size - done, off_t(at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }

    const int fd_;
    const std::uint64_t room_;
    bool failed_ = false;
};

}  // namespace

// The cache's side of a store. Everything here is guarded by the cache's one lock
// (Cache().mutex), which covers every store, so that a store can take memory back
// from another.
struct Store::State {
    explicit State(DecoderSource s) : source(std::move(s)) {}
    DecoderSource source;
    // Set before the first pass starts, where the format cannot seek exactly and the
    // file could be made; nullptr otherwise.
    std::unique_ptr<Spill> spill;
    std::vector<Slot> slots;
    std::vector<std::uint64_t> hashes;  // BlockHash of each block the first pass has written
    std::vector<std::size_t> resident;  // blocks with samples
    std::size_t filling = kNoBlock;     // the block the first pass is writing
    std::size_t passed = 0;             // blocks the first pass has written whole
    bool done = false;                  // the first pass has ended, with `final` frames
    std::uint64_t final = 0;
    enum class Seek { Unknown, Exact, Never } seek = Seek::Unknown;
    std::vector<std::unique_ptr<Rereader>> idle;
    // Where the format cannot seek exactly, one decoder reads again for every reader,
    // in turn, from where it is (or from the start): readers that go forward together,
    // as the searches' threads do, then cost one decode between them, not one each.
    // A reader has its turn while inTurn is its (set and cleared under the cache's
    // lock, not a lock of its own, so that a reader that is stopped stops waiting).
    bool inTurn = false;
    std::condition_variable turnFree;
    std::unique_ptr<Rereader> cursor;  // the reader's whose turn it is
    Fault broken;                       // why reading has failed for good
    std::vector<std::size_t> requests;  // blocks playback wants decoded
    // Where the format cannot seek exactly: blocks decoded near the play position by
    // an inexact seek (Decoder.h, SeekNear), for playback only; never in the cache,
    // never read by CopyFrames. Oldest first. nearReader is the read-ahead thread's.
    struct NearBlock {
        std::size_t block;
        Samples samples;
        std::uint32_t frames;
    };
    std::vector<NearBlock> near;
    std::unique_ptr<Rereader> nearReader;
    bool nearFailed = false;  // the decoder cannot even seek near: playback waits
    bool readerStarted = false;
    std::condition_variable loaded;     // a block finished loading
    std::condition_variable requested;  // the read-ahead has work
    std::thread reader;
};

namespace {

struct CacheState {
    std::mutex mutex;
    std::uint64_t perFileBytes = PerFileFromEnvironment();
    std::uint64_t totalBytes = 2 * perFileBytes;
    std::uint64_t residentBytes = 0;
    std::uint64_t tick = 0;
    std::vector<Store::State*> stores;
};

CacheState& Cache()
{
    static CacheState cache;
    return cache;
}

std::uint64_t Blocks(std::uint64_t bytes) { return std::max(kMinBlocks, bytes / kBlockBytes); }

// Lock held. The block of s used least recently that may go (not the one the first
// pass is writing); kNoBlock when none.
std::size_t Oldest(const Store::State& s, std::size_t* at)
{
    std::size_t best = kNoBlock;
    for (std::size_t i = 0; i < s.resident.size(); ++i) {
        const std::size_t b = s.resident[i];
        if (b == s.filling) continue;
        if (best == kNoBlock || s.slots[b].lastUse < s.slots[best].lastUse) {
            best = b;
            *at = i;
        }
    }
    return best;
}

void Evict(CacheState& c, Store::State& s, std::size_t block, std::size_t at)
{
    s.slots[block].samples.reset();  // readers still copying from it hold their own reference
    s.slots[block].frames = 0;
    s.resident[at] = s.resident.back();
    s.resident.pop_back();
    c.residentBytes -= kBlockBytes;
}

// Lock held: evicts blocks until s and all stores together are within the budget.
void EvictOver(CacheState& c, Store::State& s)
{
    const std::uint64_t perFile = Blocks(c.perFileBytes);
    while (s.resident.size() > perFile) {
        std::size_t at = 0;
        const std::size_t b = Oldest(s, &at);
        if (b == kNoBlock) break;
        Evict(c, s, b, at);
    }
    const std::uint64_t total = std::max(Blocks(c.totalBytes), kMinBlocks * c.stores.size()) * kBlockBytes;
    while (c.residentBytes > total) {
        Store::State* victim = nullptr;
        std::size_t block = kNoBlock, at = 0;
        for (Store::State* other : c.stores) {
            std::size_t otherAt = 0;
            const std::size_t b = Oldest(*other, &otherAt);
            if (b == kNoBlock || other->resident.size() <= kMinBlocks) continue;
            if (!victim || other->slots[b].lastUse < victim->slots[block].lastUse) {
                victim = other;
                block = b;
                at = otherAt;
            }
        }
        if (!victim) break;
        Evict(c, *victim, block, at);
    }
}

// Lock held: makes `samples` block `block` of s, in memory.
void Install(CacheState& c, Store::State& s, std::size_t block, Samples samples, std::uint32_t frames)
{
    Slot& slot = s.slots[block];
    if (!slot.samples) {
        s.resident.push_back(block);
        c.residentBytes += kBlockBytes;
    }
    slot.samples = std::move(samples);
    slot.frames = frames;
    slot.lastUse = ++c.tick;
    EvictOver(c, s);
}

// Lock held: the frames block `block` holds, once the first pass has written it whole.
std::uint32_t ExpectedFrames(const Store::State& s, std::size_t block)
{
    if (!s.done) return kBlockFrames;
    return std::uint32_t(std::min<std::uint64_t>(kBlockFrames, s.final - std::uint64_t(block) * kBlockFrames));
}

// Lock held: whether a reader may decode `block` itself: one the first pass has
// written (and that may have been evicted since), or one far ahead of it where the
// decoder seeks exactly.
bool Decodable(const Store::State& s, std::size_t block)
{
    if (block < s.passed) return true;
    return !s.done && block >= s.passed + kAheadBlocks && s.seek != Store::State::Seek::Never;
}

// A decoder of the file again, at its start, of the version first decoded; nullptr
// with *failure set when there is none.
std::unique_ptr<Rereader> OpenRereader(Store::State& s, const FileVersion& version, const std::atomic<bool>* abort,
                                       Fault* failure)
{
    auto reader = std::make_unique<Rereader>();
    FailureKind ignored = FailureKind::None;  // a file that opened once and not now has changed, or the moment failed it
    reader->decoder = s.source.Open(abort, true, &ignored);
    if (!reader->decoder) {
        failure->Set("it cannot be opened again", FailureKind::Passing);
        return nullptr;
    }
    if (reader->decoder->Version() != version) {
        failure->Set("the file has changed on disk since it was opened", FailureKind::Passing);
        return nullptr;
    }
    return reader;
}

// Lock held: whether `block` can be read back exactly from the store's Spill.
bool Spilled(const Store::State& s, std::size_t block) { return block < s.slots.size() && s.slots[block].spilled; }

// Lock held: whether playback wants `block` decoded near where it is, for listening
// only: the format cannot seek exactly, and the block is behind the first pass (read
// again in turn, it could take as long as decoding the file up to it) or far ahead.
bool NearWanted(const Store::State& s, std::size_t block)
{
    if (s.seek != Store::State::Seek::Never || s.nearFailed || Spilled(s, block)) return false;
    for (const auto& n : s.near)
        if (n.block == block) return false;
    return block < s.passed || (!s.done && block >= s.passed + kAheadBlocks);
}

// What one attempt to decode a block again gave.
struct Reread {
    Samples samples;       // the block, when it was decoded
    Fault failure;         // why not, when it could not be had as it was
    bool sought = false;   // through an exact seek
    bool stopped = false;  // the reader was stopped first: no failure of the store's
};

// A fingerprint of a block's samples, taken by the first pass and checked on every
// block decoded again: whatever the decoder (a damaged packet shifts what follows it,
// which no seek can know; a file changed in place), a reader never gets other samples
// than the first decode's. Four independent lanes keep it near the speed of memory.
std::uint64_t BlockHash(const std::int16_t* samples, std::size_t frames)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
    const std::size_t n = frames * kBytesPerFrame;
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t lane[4] = {1, 2, 3, 4};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, bytes + i, sizeof w);
        for (int j = 0; j < 4; ++j) lane[j] = (lane[j] ^ w[j]) * k;
    }
    for (; i + 4 <= n; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, bytes + i, sizeof w);
        lane[0] = (lane[0] ^ w) * k;
    }
    std::uint64_t h = n;
    for (int j = 0; j < 4; ++j) {
        h = (h ^ lane[j]) * k;
        h ^= h >> 29;
    }
    return h;
}

// Block `block` as the spill holds it, when that is what the first pass decoded;
// nullptr otherwise.
Samples ReadSpilled(const Spill& spill, std::size_t block, std::uint32_t frames, std::uint64_t hash)
{
    Samples samples = NewBlock();
    if (!samples || !spill.Read(block, samples.get(), frames) || BlockHash(samples.get(), frames) != hash)
        return nullptr;
    return samples;
}

}  // namespace

struct Store::Private {};

Store::Store(const Private&, DecoderSource source) : state_(std::make_unique<State>(std::move(source)))
{
    CacheState& c = Cache();
    std::lock_guard lock(c.mutex);
    c.stores.push_back(state_.get());
}

Store::~Store()
{
    abort_.store(true, std::memory_order_relaxed);
    CacheState& c = Cache();
    {
        std::lock_guard lock(c.mutex);
        state_->requested.notify_all();
    }
    if (state_->reader.joinable()) state_->reader.join();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(c.mutex);
    c.residentBytes -= state_->resident.size() * kBlockBytes;
    c.stores.erase(std::remove(c.stores.begin(), c.stores.end(), state_.get()), c.stores.end());
}

std::shared_ptr<Store> Store::Open(const std::string& path, FileKind kind, FailureKind* failure)
{
    FailureKind ignored = FailureKind::None;
    if (!failure) failure = &ignored;
    // Only regular files: a directory gives nothing to decode, and reading a named pipe
    // or a device could wait forever.
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        *failure = path.empty() ? FailureKind::File : FailureKind::Passing;
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        *failure = FailureKind::File;
        return nullptr;
    }
    {
        std::lock_guard lock(StoresMutex());
        if (auto shared = Shared(FileKey{VersionOf(info), kind})) return shared;
    }
    // A block read again is decoded on the reader's thread alone: segment workers on
    // every core would cost more than the block.
    DecoderSource source{[path, kind](const std::atomic<bool>* abort, bool reread, FailureKind* why) {
                             return FileDecoder::Open(path, kind, abort, reread ? 1 : 0, why);
                         },
                         [path] { return PathVersion(path); }};
    std::optional<FileVersion> opened;
    std::shared_ptr<Store> store = Start(std::move(source), &opened, failure);
    if (!store) return nullptr;
    // The file that was opened, which may be a newer version than the one looked up.
    const FileKey key{*opened, kind};
    std::lock_guard lock(StoresMutex());
    // Another thread may have opened the same file meanwhile; one copy is enough.
    if (auto shared = Shared(key)) return shared;
    Stores()[key] = store;
    return store;
}

std::shared_ptr<Store> Store::OpenFrom(DecoderSource source)
{
    std::optional<FileVersion> opened;
    FailureKind failure = FailureKind::None;
    return Start(std::move(source), &opened, &failure);
}

std::shared_ptr<Store> Store::Start(DecoderSource source, std::optional<FileVersion>* opened,
                                    FailureKind* failure)
{
    std::shared_ptr<Store> store;
    try {
        store = std::make_shared<Store>(Private{}, std::move(source));
    } catch (const std::bad_alloc&) {
        *failure = FailureKind::Passing;
        return nullptr;
    }
    *failure = FailureKind::Passing;  // unless the decoder says otherwise
    std::unique_ptr<FileDecoder> decoder = store->state_->source.Open(&store->abort_, false, failure);
    if (!decoder) return nullptr;
    if (!decoder->MaySeekExactly()) store->state_->spill = Spill::Make();
    store->declared_ = decoder->DeclaredFrames();
    store->declaredExact_ = decoder->DeclaredExact() && store->declared_ > 0 && store->declared_ <= kMaxFrames;
    store->version_ = decoder->Version();
    *opened = store->version_;
    if (store->declared_ > 0) {
        CacheState& c = Cache();
        std::lock_guard lock(c.mutex);
        try {
            store->state_->slots.reserve(std::size_t(std::min(store->declared_, kMaxFrames) / kBlockFrames + 1));
        } catch (const std::bad_alloc&) {
        }
    }

    // The first output is decoded here, so a file that decodes to nothing gives no
    // stream, and a stream starts with something to read.
    bool more = true;
    while (more && store->written_ == 0) {
        const std::int16_t* data = nullptr;
        std::size_t frames = 0;
        more = decoder->Next(&data, &frames);
        if (frames > 0 && !store->Append(data, frames)) more = false;
    }
    if (store->written_ == 0) {
        // Nothing at all: a file that holds no sample is the file's doing, a decode
        // that failed before its first sample is as its failure says.
        *failure = !store->failure_.empty()          ? store->failure_.kind
                   : !decoder->Failure().empty() ? decoder->KindOfFailure()
                                                 : FailureKind::File;
        return nullptr;
    }
    *failure = FailureKind::None;
    if (!more) store->failure_.Set(decoder->Failure(), decoder->KindOfFailure());
    if (more) {
        try {
            store->Publish(false);
            store->thread_ = std::thread(&Store::Run, store.get(), std::move(decoder));
        } catch (const std::system_error&) {
            store->failure_.Set("no thread could be started to decode it", FailureKind::Passing);
            store->Publish(true);
        }
    } else {
        store->Publish(true);
    }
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
        // Readers hear of new frames in batches: waking them for every packet would
        // cost more than the copying.
        if (more && written_ - frames_.load(std::memory_order_relaxed) >= kPublishFrames) Publish(false);
    }
    // An abort is the store going away: nobody is left to hear of a failure.
    failure_.Set(decoder->Failure(), decoder->KindOfFailure());
    // Searches may have started on the declared length: a decode that gives another
    // is a failure, not a silently different file.
    if (declaredExact_ && written_ != declared_)
        failure_.Set("it decodes to " + std::to_string(written_) + " sample frames, not the " +
                         std::to_string(declared_) + " its header declares",
                     FailureKind::File);
    decoder.reset();  // closes the file before readers hear that decoding is over
    Publish(true);
}

bool Store::Append(const std::int16_t* interleaved, std::size_t frames)
{
    if (written_ + frames > kMaxFrames) {
        failure_.Set("it holds more than 27 hours of audio, the most a file may hold", FailureKind::File);
        return false;
    }
    while (frames > 0) {
        const std::size_t block = std::size_t(written_ / kBlockFrames);
        const std::size_t offset = std::size_t(written_ % kBlockFrames);
        if (offset == 0 && !StartBlock(block)) return false;
        const std::size_t n = std::min(frames, kBlockFrames - offset);
        std::memcpy(current_.get() + offset * kChannels, interleaved, n * kBytesPerFrame);
        written_ += n;
        interleaved += n * kChannels;
        frames -= n;
        if (offset + n == kBlockFrames) FinishBlock(block);
    }
    return true;
}

bool Store::StartBlock(std::size_t block)
{
    current_ = NewBlock();
    if (!current_) {
        failure_.Set("out of memory", FailureKind::Passing);
        return false;
    }
    CacheState& c = Cache();
    std::lock_guard lock(c.mutex);
    State& s = *state_;
    try {
        if (s.slots.size() <= block) s.slots.resize(block + 1);
    } catch (const std::bad_alloc&) {
        failure_.Set("out of memory", FailureKind::Passing);
        return false;
    }
    // A reader may have decoded this block ahead already: the first pass's own copy
    // replaces it, and the two are compared once whole.
    Slot& slot = s.slots[block];
    if (slot.samples && slot.frames == kBlockFrames) aheadCopy_ = slot.samples;
    s.filling = block;
    Install(c, s, block, current_, 0);
    return true;
}

void Store::FinishBlock(std::size_t block)
{
    CacheState& c = Cache();
    const bool differs = aheadCopy_ && std::memcmp(aheadCopy_.get(), current_.get(), kBlockBytes) != 0;
    const std::uint64_t hash = BlockHash(current_.get(), kBlockFrames);
    const bool spilled = state_->spill && state_->spill->Write(block, current_.get(), kBlockFrames);
    std::lock_guard lock(c.mutex);
    State& s = *state_;
    RecordHash(block, hash);
    Slot& slot = s.slots[block];
    slot.frames = kBlockFrames;
    slot.spilled = spilled;
    slot.lastUse = ++c.tick;
    s.filling = kNoBlock;
    s.passed = block + 1;
    if (differs && s.broken.empty()) {
        s.broken.Set("decoding it again from the middle gave other samples than decoding it from the start", FailureKind::File);
        broken_.store(true, std::memory_order_release);
    }
    aheadCopy_.reset();
    EvictOver(c, s);
}

void Store::Publish(bool complete)
{
    // The last block, where it ends part way: its fingerprint over what it holds.
    const std::size_t tail = std::size_t(written_ % kBlockFrames);
    const std::uint64_t tailHash = complete && tail > 0 && current_ ? BlockHash(current_.get(), tail) : 0;
    const bool tailSpilled = complete && tail > 0 && current_ && state_->spill &&
                             state_->spill->Write(std::size_t(written_ / kBlockFrames), current_.get(), tail);
    {
        CacheState& c = Cache();
        std::lock_guard lock(c.mutex);
        State& s = *state_;
        if (s.filling != kNoBlock) s.slots[s.filling].frames = std::uint32_t(written_ % kBlockFrames);
        if (complete && tail > 0 && current_) {
            RecordHash(std::size_t(written_ / kBlockFrames), tailHash);
            s.slots[std::size_t(written_ / kBlockFrames)].spilled = tailSpilled;
        }
        if (complete) {
            s.done = true;
            s.final = written_;
            s.passed = std::size_t((written_ + kBlockFrames - 1) / kBlockFrames);
            s.filling = kNoBlock;
            // Blocks a reader decoded ahead, past where the file turned out to end.
            for (std::size_t i = 0; i < s.resident.size();) {
                const std::size_t b = s.resident[i];
                if (b < s.passed) {
                    ++i;
                    continue;
                }
                if (s.broken.empty() && failure_.empty()) {
                    s.broken.Set("decoding it again from the middle gave samples past its end", FailureKind::File);
                    broken_.store(true, std::memory_order_release);
                }
                Evict(c, s, b, i);
            }
            s.loaded.notify_all();
        }
    }
    frames_.store(written_, std::memory_order_release);
    if (complete) complete_.store(true, std::memory_order_release);
    // Taking the lock between the store and the notification means a reader that has
    // just found too few frames is already waiting when it is woken.
    { std::lock_guard lock(mutex_); }
    decoded_.notify_all();
}

std::uint64_t Store::WaitFor(std::uint64_t frames, const std::atomic<bool>* stop) const
{
    const auto ready = [&] { return frames_.load(std::memory_order_acquire) >= frames || Complete(); };
    if (!ready()) {
        std::unique_lock lock(mutex_);
        WaitUnless(decoded_, lock, stop, ready);
    }
    return frames_.load(std::memory_order_acquire);
}

void Store::WaitComplete() const { WaitCompleteUnless(nullptr); }

bool Store::WaitCompleteUnless(const std::atomic<bool>* stop) const
{
    if (Complete()) return true;
    std::unique_lock lock(mutex_);
    return WaitUnless(decoded_, lock, stop, [&] { return Complete(); });
}

std::uint64_t Store::Frames() const { return frames_.load(std::memory_order_acquire); }

std::optional<std::uint64_t> Store::KnownFrames() const
{
    if (Complete()) return Frames();
    if (declaredExact_) return declared_;
    return std::nullopt;
}

std::string Store::Failure() const
{
    if (Broken()) {
        std::lock_guard lock(Cache().mutex);
        return state_->broken.why;
    }
    return Complete() ? failure_.why : std::string();
}

FailureKind Store::KindOfFailure() const
{
    if (Broken()) {
        std::lock_guard lock(Cache().mutex);
        return state_->broken.kind;
    }
    return Complete() ? failure_.kind : FailureKind::None;
}

std::optional<bool> Store::HasFrameNow(std::uint64_t frame) const
{
    const bool complete = Complete();  // before the frames: they are final once it is set
    if (frame < Frames()) return true;
    if (complete) return false;
    if (declaredExact_) return frame < declared_;
    const std::size_t block = std::size_t(std::min<std::uint64_t>(frame / kBlockFrames, kMaxFrames));
    std::lock_guard lock(Cache().mutex);
    const State& s = *state_;
    if (block < s.slots.size() && s.slots[block].samples && frame % kBlockFrames < s.slots[block].frames) return true;
    return std::nullopt;
}

bool Store::NearDecoded(std::uint64_t frame) const
{
    return Complete() || frame < Frames() + kAheadBlocks * kBlockFrames;
}

bool Store::HasFrame(std::uint64_t frame) const
{
    if (const std::optional<bool> now = HasFrameNow(frame)) return *now;
    return frame < UINT64_MAX && WaitFor(frame + 1) > frame;
}

std::uint64_t Store::LengthFrames() const
{
    if (Complete()) return Frames();
    if (declaredExact_) return declared_;
    if (declared_ == 0) {
        WaitComplete();
        return Frames();
    }
    return std::max(declared_, Frames());
}

// ---------------------------------------------------------------- reading blocks

namespace {

// Decodes block `block` of the file again (no lock held): `expected` frames where the
// first pass has been, a whole block when ahead of it (only where the decoder seeks
// exactly). Decoders that seek come from and go back to s.idle; otherwise s.cursor.
class Rereading {
public:
    // stop: the reader's own, which ends its waits and its decoding (null: never).
    Rereading(Store::State& s, const FileVersion& version, const std::atomic<bool>* abort,
              const std::atomic<bool>* stop)
        : s_(s), version_(version), abort_(abort), stop_(stop)
    {
    }

    Reread Block(std::size_t block, std::uint32_t expected, bool ahead)
    {
        Reread result;
        // The file on disk must still be the version decoded: a decoder that is
        // already open reads what is there now.
        if (s_.source.VersionNow && s_.source.VersionNow() != version_) {
            result.failure.Set("the file has changed on disk since it was opened", FailureKind::Passing);
            return result;
        }
        if (std::unique_ptr<Rereader> reader = TakeSeeking(block, ahead, &result.failure)) {
            result = Read(*reader, block, expected);
            result.sought = true;
            Give(std::move(reader));
            return result;
        }
        if (ahead || !result.failure.empty()) return result;
        return InTurn(block, expected);
    }

private:
    // Reads the block from where reader is (at or before its start).
    static Reread Read(Rereader& reader, std::size_t block, std::uint32_t expected)
    {
        Reread result;
        Samples samples = NewBlock();
        if (!samples) {
            result.failure.Set("out of memory", FailureKind::Passing);
            return result;
        }
        std::size_t got = 0;
        if (reader.SkipTo(std::uint64_t(block) * kBlockFrames)) got = reader.Read(samples.get(), expected);
        if (got == expected) {
            result.samples = std::move(samples);
        } else {
            const std::string& why = reader.decoder->Failure();
            if (why.empty())
                result.failure.Set("its decode stopped early when it was read again", FailureKind::Passing);
            else
                result.failure.Set("reading it again failed: " + why, reader.decoder->KindOfFailure());
        }
        return result;
    }

    // The shared decoder, where the format cannot seek exactly or a seek costs more
    // than a block. On its way to the block it keeps the whole blocks it passes that
    // are not in memory, up to half the budget: readers going forward together want
    // them next.
    Reread InTurn(std::size_t block, std::uint32_t expected)
    {
        Reread cut;
        cut.stopped = true;
        if (!TakeTurn()) return cut;
        const Turn turn(s_);
        CacheState& c = Cache();
        {
            std::lock_guard lock(c.mutex);
            const Slot& slot = s_.slots[block];
            // Brought meanwhile by another reader's turn.
            if (slot.samples && slot.frames == expected) return {slot.samples, {}};
        }
        const std::uint64_t first = std::uint64_t(block) * kBlockFrames;
        Fault failure;
        if (s_.cursor && !s_.cursor->Spent() && s_.cursor->next != first &&
            (s_.cursor->next > first || first - s_.cursor->next > s_.cursor->decoder->SeekCost())) {
            // Where the format seeks exactly (at a dear pre-roll), a seek is cheaper than
            // reading on to the block or from the start up to it.
            bool exact = false;
            {
                std::lock_guard lock(c.mutex);
                exact = s_.seek != Store::State::Seek::Never;
            }
            // Otherwise it reads on from where it is, or starts again below.
            if (exact && s_.cursor->decoder->SeekExact(first)) {
                s_.cursor->MovedTo(first);
            } else if (exact) {
                s_.cursor.reset();  // where a failed seek left it is not known
                std::lock_guard lock(c.mutex);
                s_.seek = Store::State::Seek::Never;
            }
        }
        if (!s_.cursor || s_.cursor->Spent() || s_.cursor->next > first) {
            s_.cursor = Open(&failure);
            if (!s_.cursor) return {nullptr, failure};
        }
        Rereader& cursor = *s_.cursor;
        std::size_t keepFrom = 0;
        {
            std::lock_guard lock(c.mutex);
            const std::size_t keep = std::size_t(Blocks(c.perFileBytes) / 2);
            keepFrom = block > keep ? block - keep : 0;
        }
        while (cursor.next < first) {
            if (StopSet(stop_)) return cut;
            const std::size_t passing = std::size_t(cursor.next / kBlockFrames);
            const bool atStart = cursor.next % kBlockFrames == 0;
            bool wanted = false;
            // Blocks that other readers wait to load in their turn are wanted most.
            if (atStart && passing >= keepFrom) {
                std::lock_guard lock(c.mutex);
                wanted = !s_.slots[passing].samples;
            }
            if (!wanted) {
                if (!cursor.SkipTo(std::min(first, (std::uint64_t(passing) + 1) * kBlockFrames), stop_)) {
                    if (StopSet(stop_)) return cut;
                    break;
                }
                continue;
            }
            Reread passed = Read(cursor, passing, kBlockFrames);
            if (!passed.samples) return passed;
            const std::uint64_t hash = BlockHash(passed.samples.get(), kBlockFrames);
            std::lock_guard lock(c.mutex);
            // Only what is as the first pass decoded it; the block asked for is checked
            // by the caller.
            if (!s_.slots[passing].samples && passing != s_.filling && passing < s_.hashes.size() &&
                s_.hashes[passing] == hash)
                Install(c, s_, passing, std::move(passed.samples), kBlockFrames);
        }
        Reread result = Read(cursor, block, expected);
        if (cursor.Spent()) s_.cursor.reset();
        return result;
    }

    // A decoder whose next output is the block's first frame: one left there by an
    // earlier read, or one that seeks there exactly. nullptr where the format cannot
    // seek exactly (this store then reads in turn from now on), or with failure set.
    // Also nullptr, unless `ahead`, where a seek costs more than a block (PCM at a tiny
    // rate): then readers that go forward together share one decoder that reads on
    // (InTurn), as where no seek is exact, and it seeks only where it would go back.
    std::unique_ptr<Rereader> TakeSeeking(std::size_t block, bool ahead, Fault* failure)
    {
        const std::uint64_t first = std::uint64_t(block) * kBlockFrames;
        std::unique_ptr<Rereader> reader;
        {
            std::lock_guard lock(Cache().mutex);
            if (s_.seek == Store::State::Seek::Never) return nullptr;
            // The reader nearest before the block, if reading on from it costs less
            // than a seek (where a seek's pre-roll is long: PCM at a tiny rate);
            // otherwise any.
            auto& idle = s_.idle;
            auto at = idle.end();
            for (auto r = idle.begin(); r != idle.end(); ++r)
                if ((*r)->next <= first && first - (*r)->next <= (*r)->decoder->SeekCost() &&
                    (at == idle.end() || (*r)->next > (*at)->next))
                    at = r;
            if (at == idle.end() && !idle.empty()) at = idle.end() - 1;
            if (at != idle.end()) {
                reader = std::move(*at);
                idle.erase(at);
                if (reader->next == first) return reader;
            }
        }
        if (!reader) {
            reader = Open(failure);
            if (!reader) return nullptr;
        }
        if (reader->next < first && first - reader->next <= reader->decoder->SeekCost() &&
            reader->SkipTo(first, stop_))
            return reader;
        if (!ahead && reader->next != first && reader->decoder->SeekCost() > kBlockFrames) {
            Give(std::move(reader));
            return nullptr;
        }
        if (StopSet(stop_)) return nullptr;
        if (reader->decoder->SeekExact(first)) {
            reader->MovedTo(first);
            std::lock_guard lock(Cache().mutex);
            s_.seek = Store::State::Seek::Exact;
            return reader;
        }
        // Where a decoder has been after a seek it could not make is not known: it
        // goes, and this store reads in turn from the start from now on.
        std::lock_guard lock(Cache().mutex);
        s_.seek = Store::State::Seek::Never;
        return nullptr;
    }

    std::unique_ptr<Rereader> Open(Fault* failure) { return OpenRereader(s_, version_, abort_, failure); }

    void Give(std::unique_ptr<Rereader> reader)
    {
        if (reader->Spent()) return;
        std::lock_guard lock(Cache().mutex);
        if (s_.idle.size() < kIdleRereaders) s_.idle.push_back(std::move(reader));
        // else closed here, outside the lock
    }

    // Takes the shared decoder's turn; false when the reader was stopped first.
    bool TakeTurn()
    {
        std::unique_lock lock(Cache().mutex);
        if (!WaitUnless(s_.turnFree, lock, stop_, [&] { return !s_.inTurn; })) return false;
        s_.inTurn = true;
        return true;
    }
    // Gives the turn back when it goes.
    struct Turn {
        explicit Turn(Store::State& s) : s_(s) {}
        ~Turn()
        {
            {
                std::lock_guard lock(Cache().mutex);
                s_.inTurn = false;
            }
            s_.turnFree.notify_all();
        }
        Store::State& s_;
    };

    Store::State& s_;
    const FileVersion& version_;
    const std::atomic<bool>* abort_;
    const std::atomic<bool>* stop_;
};

}  // namespace

// Lock held (through lock). The samples of block `block` from sample frame `offset` on,
// where the block holds that frame: in memory, or decoded again here (or, with wait
// false, asked of the read-ahead thread). nullptr past the end of the audio, when
// reading has failed, or (wait false) when the block is not in memory now; *frames is
// then how many frames of the block may be read.
Samples Store::Pin(std::unique_lock<std::mutex>& lock, std::size_t block, std::size_t offset, bool wait,
                   const std::atomic<bool>* stop, std::uint32_t* frames) const
{
    CacheState& c = Cache();
    State& s = *state_;
    bool triedAhead = false;
    for (;;) {
        if (!s.broken.empty() || abort_.load(std::memory_order_relaxed) || StopSet(stop)) return nullptr;
        if (block < s.slots.size()) {
            Slot& slot = s.slots[block];
            if (slot.samples) {
                if (offset < slot.frames) {
                    slot.lastUse = ++c.tick;
                    *frames = slot.frames;
                    return slot.samples;
                }
                // A whole block that ends before the frame: the end of the audio.
                if (block != s.filling) return nullptr;
            } else if (slot.loading) {
                if (!wait) return nullptr;
                if (stop) s.loaded.wait_for(lock, kStopPoll);
                else s.loaded.wait(lock);
                continue;
            }
        }
        const bool behind = block < s.passed;
        if (!behind && s.done) return nullptr;  // past the end
        if (behind && offset >= ExpectedFrames(s, block)) return nullptr;
        // Playback, where only a long decode in order would bring the block: what an
        // inexact seek gave, if the read-ahead has it.
        if (!wait) {
            for (const auto& n : s.near) {
                const std::uint32_t inFile = behind ? std::min(n.frames, ExpectedFrames(s, block)) : n.frames;
                if (n.block == block && offset < inFile) {
                    *frames = inFile;
                    return n.samples;
                }
            }
        }
        if (Decodable(s, block) && (behind || !triedAhead)) {
            if (!wait) {
                Request(block);
                return nullptr;
            }
            Samples got = Load(lock, block, !behind, stop, frames);
            if (got && offset < *frames) return got;
            if (behind || !s.broken.empty() || StopSet(stop)) return nullptr;
            triedAhead = true;  // could not be had ahead: the first pass will bring it
            continue;
        }
        if (!wait) return nullptr;
        lock.unlock();
        WaitFor(std::uint64_t(block) * kBlockFrames + offset + 1, stop);
        lock.lock();
    }
}

// Lock held (through lock), released while decoding. Decodes block `block` again and
// keeps it in the cache; its samples, or nullptr (with the store broken where the
// block was one the first pass had written).
Samples Store::Load(std::unique_lock<std::mutex>& lock, std::size_t block, bool ahead,
                    const std::atomic<bool>* stop, std::uint32_t* frames) const
{
    CacheState& c = Cache();
    State& s = *state_;
    try {
        if (s.slots.size() <= block) s.slots.resize(block + 1);
    } catch (const std::bad_alloc&) {
        if (!ahead) Break({"out of memory", FailureKind::Passing});
        return nullptr;
    }
    const std::uint32_t expected = ahead ? std::uint32_t(kBlockFrames) : ExpectedFrames(s, block);
    const bool checked = !ahead && block < s.hashes.size();
    const std::uint64_t hash = checked ? s.hashes[block] : 0;
    const bool spilled = checked && Spilled(s, block);
    s.slots[block].loading = true;
    lock.unlock();
    Reread result;
    if (spilled) result.samples = ReadSpilled(*s.spill, block, expected, hash);
    // Where the spill does not give it as it was (a read error), it is decoded again.
    const bool fromSpill = bool(result.samples);
    if (!fromSpill) {
        result = Rereading(s, version_, &abort_, stop).Block(block, expected, ahead);
        BlockReadAgain();
    }
    if (result.samples && !fromSpill && checked && BlockHash(result.samples.get(), expected) != hash) {
        result.samples.reset();
        result.failure = {"decoding it again gave other samples than decoding it from the start", FailureKind::File};
        if (result.sought) {
            // Exact seeks do not hold for this file (a damaged packet before the block):
            // read it again in turn from the start, as for a format that cannot seek.
            {
                std::lock_guard relock(Cache().mutex);
                s.seek = State::Seek::Never;
            }
            result = Rereading(s, version_, &abort_, stop).Block(block, expected, ahead);
            if (result.samples && BlockHash(result.samples.get(), expected) != hash) {
                result.samples.reset();
                result.failure = {"decoding it again gave other samples than decoding it from the start", FailureKind::File};
            }
        }
    }
    lock.lock();
    Slot& slot = s.slots[block];
    slot.loading = false;
    s.loaded.notify_all();
    if (!result.samples) {
        if (!ahead && !result.stopped) Break({"cannot read it again: " + result.failure.why, result.failure.kind});
        return nullptr;
    }
    // Where the first pass has come to this block meanwhile, its own copy stays.
    if (!slot.samples && block != s.filling) Install(c, s, block, result.samples, expected);
    *frames = expected;
    return result.samples;
}

// Lock held (through lock), released while decoding; the read-ahead thread only.
// Decodes block `block` near where it lies, for playback (State::near), by the
// read-ahead's own decoder: on from where it is, or after an inexact seek.
void Store::LoadNear(std::unique_lock<std::mutex>& lock, std::size_t block) const
{
    State& s = *state_;
    std::unique_ptr<Rereader> reader = std::move(s.nearReader);
    const std::uint64_t first = std::uint64_t(block) * kBlockFrames;
    lock.unlock();
    Samples samples = NewBlock();
    bool failed = !samples;
    if (!failed && (!reader || reader->next != first)) {
        Fault why;
        if (!reader) reader = OpenRereader(s, version_, &abort_, &why);
        failed = !reader || !reader->decoder->SeekNear(first);
        if (!failed) reader->MovedTo(first);
    }
    const std::size_t got = failed ? 0 : reader->Read(samples.get(), kBlockFrames);
    if (failed) reader.reset();  // closed outside the lock
    lock.lock();
    // Where even that cannot be had, playback waits for the first pass, as it did.
    if (failed) s.nearFailed = true;
    if (got > 0) {
        if (s.near.size() >= kNearBlocks) s.near.erase(s.near.begin());
        s.near.push_back({block, std::move(samples), std::uint32_t(got)});
    }
    if (reader && !reader->Spent()) s.nearReader = std::move(reader);
}

// Lock held (first pass).
void Store::RecordHash(std::size_t block, std::uint64_t hash)
{
    State& s = *state_;
    try {
        if (s.hashes.size() <= block) s.hashes.resize(block + 1);
        s.hashes[block] = hash;
    } catch (const std::bad_alloc&) {
        // Without it the block cannot be checked when read again: nothing may be read again.
        s.broken.Set("out of memory", FailureKind::Passing);
        broken_.store(true, std::memory_order_release);
    }
}

// Lock held.
void Store::Break(const Fault& why) const
{
    State& s = *state_;
    s.broken.Set(why.why, why.kind);
    broken_.store(true, std::memory_order_release);
    s.loaded.notify_all();
}

// Lock held: asks the read-ahead thread for `block` (when it runs).
void Store::Request(std::size_t block) const
{
    State& s = *state_;
    if (!s.readerStarted) return;
    if (std::find(s.requests.begin(), s.requests.end(), block) != s.requests.end()) return;
    if (s.requests.size() >= kMaxRequests) s.requests.erase(s.requests.begin());
    s.requests.push_back(block);
    s.requested.notify_one();
}

// Lock held: asks for the blocks from `block` on that playback will want soon and
// that are not in memory.
void Store::RequestAhead(std::size_t block) const
{
    const State& s = *state_;
    const std::uint64_t budget = Blocks(Cache().perFileBytes);
    // Never so many that reading ahead evicts what is being played.
    const std::size_t ahead = std::size_t(std::min<std::uint64_t>(kReadAheadBlocks, budget > 2 ? budget - 2 : 0));
    for (std::size_t b = block; b <= block + ahead; ++b) {
        if (s.done && b >= s.passed) break;
        const bool inMemory = b < s.slots.size() && (s.slots[b].samples || s.slots[b].loading);
        if (!inMemory && (Decodable(s, b) || NearWanted(s, b))) Request(b);
    }
}

void Store::ReadAheadLoop() const
{
    CacheState& c = Cache();
    State& s = *state_;
    std::unique_lock lock(c.mutex);
    for (;;) {
        s.requested.wait(lock, [&] { return abort_.load(std::memory_order_relaxed) || !s.requests.empty(); });
        if (abort_.load(std::memory_order_relaxed)) return;
        const std::size_t block = s.requests.front();
        s.requests.erase(s.requests.begin());
        if (!s.broken.empty()) continue;
        if (block < s.slots.size() && (s.slots[block].samples || s.slots[block].loading)) continue;
        // Anything else is for the first pass to bring.
        std::uint32_t frames = 0;
        if (NearWanted(s, block)) LoadNear(lock, block);
        // Where inexact seeks serve playback, the exact block is left to the searches
        // and the first pass: reading it in turn could take as long as the decode so far.
        if (s.seek == State::Seek::Never && !s.nearFailed && !Spilled(s, block)) continue;
        if (!s.broken.empty() || (block < s.slots.size() && (s.slots[block].samples || s.slots[block].loading)))
            continue;
        if (Decodable(s, block)) Load(lock, block, block >= s.passed, nullptr, &frames);
    }
}

std::size_t Store::Copy(std::uint64_t firstFrame, std::size_t count, std::int16_t* out, bool wait,
                        const std::atomic<bool>* stop) const
{
    std::size_t copied = 0;
    std::unique_lock lock(Cache().mutex, std::defer_lock);
    while (copied < count) {
        const std::uint64_t frame = firstFrame + copied;
        if (frame >= kMaxFrames) break;
        const std::size_t block = std::size_t(frame / kBlockFrames);
        const std::size_t offset = std::size_t(frame % kBlockFrames);
        std::uint32_t frames = 0;
        lock.lock();
        Samples samples = Pin(lock, block, offset, wait, stop, &frames);
        if (!wait) RequestAhead(samples ? block + 1 : block);
        lock.unlock();
        if (!samples) break;
        const std::size_t n = std::min(count - copied, std::size_t(frames) - offset);
        std::memcpy(out + copied * kChannels, samples.get() + offset * kChannels, n * kBytesPerFrame);
        copied += n;
    }
    return copied;
}

std::size_t Store::CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const
{
    return Copy(firstFrame, count, out, true, nullptr);
}

std::size_t Store::CopyFramesUnless(const std::atomic<bool>* stop, std::uint64_t firstFrame, std::size_t count,
                                    std::int16_t* out) const
{
    return Copy(firstFrame, count, out, true, stop);
}

std::size_t Store::CopyAvailable(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const
{
    return Copy(firstFrame, count, out, false, nullptr);
}

namespace {

// The store's audio as one reader that may be stopped sees it (Store.h).
class StoppableAudio final : public DecodedAudio {
public:
    StoppableAudio(std::shared_ptr<const Store> store, const std::atomic<bool>* stop)
        : store_(std::move(store)), stop_(stop)
    {
    }
    void WaitComplete() const override
    {
        if (!store_->WaitCompleteUnless(stop_)) stopped_.store(true, std::memory_order_relaxed);
    }
    std::uint64_t Frames() const override { return store_->Frames(); }
    std::optional<std::uint64_t> KnownFrames() const override { return store_->KnownFrames(); }
    std::string Failure() const override
    {
        return Stopped() ? "reading it was stopped before it was done" : store_->Failure();
    }
    FailureKind KindOfFailure() const override
    {
        return Stopped() ? FailureKind::Passing : store_->KindOfFailure();
    }
    FileVersion Version() const override { return store_->Version(); }
    std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const override
    {
        const std::size_t copied = store_->CopyFramesUnless(stop_, firstFrame, count, out);
        // The flag is only ever set, never cleared: a read it cut short finds it set.
        if (copied < count && StopSet(stop_)) stopped_.store(true, std::memory_order_relaxed);
        return copied;
    }
    bool Stopped() const override { return stopped_.load(std::memory_order_relaxed); }

private:
    const std::shared_ptr<const Store> store_;
    const std::atomic<bool>* const stop_;
    mutable std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<const DecodedAudio> StoppableView(std::shared_ptr<const Store> store, const std::atomic<bool>* stop)
{
    if (!store || !stop) return store;
    return std::make_shared<StoppableAudio>(std::move(store), stop);
}

void Store::PlayFrom(std::uint64_t frame) const
{
    std::lock_guard lock(Cache().mutex);
    State& s = *state_;
    if (!s.readerStarted) {
        try {
            s.reader = std::thread(&Store::ReadAheadLoop, this);
            s.readerStarted = true;
        } catch (const std::system_error&) {
            // No read-ahead: playback hears what the first pass and other readers bring.
            return;
        }
    }
    RequestAhead(std::size_t(std::min<std::uint64_t>(frame, kMaxFrames) / kBlockFrames));
}

std::uint64_t CachedBytes()
{
    CacheState& c = Cache();
    std::lock_guard lock(c.mutex);
    return c.residentBytes;
}

}  // namespace bass::detail

namespace bass {

DecodedCacheLimit CurrentDecodedCacheLimit()
{
    auto& c = detail::Cache();
    std::lock_guard lock(c.mutex);
    return {c.perFileBytes, c.totalBytes};
}

void SetDecodedCacheLimit(std::uint64_t perFileBytes, std::uint64_t totalBytes)
{
    auto& c = detail::Cache();
    std::lock_guard lock(c.mutex);
    c.perFileBytes = perFileBytes;
    c.totalBytes = totalBytes ? totalBytes : 2 * perFileBytes;
}

}  // namespace bass
