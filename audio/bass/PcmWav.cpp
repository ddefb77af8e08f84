/*
 * Turns a plain WAV file into DecodedAudio by finding where its samples lie and reading them from
 * there on demand. OpenPcmWav opens the file, FindData walks the chunks and has CanonicalFormat
 * vet the format, and the resulting offset and size go into a TPcmWavAudio together with the
 * descriptor. From then on CopyFrames turns frame numbers into file offsets and reads through
 * ReadAt. Whatever the header checks don't accept ends in nullptr, while a read that fails later
 * is kept as the text Failure returns.
 */
#include "audio/bass/PcmWav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bass {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM as it lies in the file.
constexpr std::array<unsigned char, 16> kPcmSubformat = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint32_t kFrontChannels = 0x3;  // front left and right
// A header's chunks before the data: more is no file a recorder writes.
constexpr int kMaxChunks = 256;

// Built from single bytes, so alignment and the machine's byte order don't matter: 44 AC in the
// file gives 0xAC44, which is 44100.
std::uint16_t U16(const unsigned char* p) { return std::uint16_t(p[0] | p[1] << 8); }
// The upper half is widened before the shift; as a plain int, a value of 0x8000 or more would
// overflow.
std::uint32_t U32(const unsigned char* p) { return std::uint32_t(U16(p)) | std::uint32_t(U16(p + 2)) << 16; }
std::uint64_t U64(const unsigned char* p) { return std::uint64_t(U32(p)) | std::uint64_t(U32(p + 4)) << 32; }

// Owns one file descriptor and closes it on every early return. Copying is deleted because two
// owners would close the same number twice.
class TFd {
public:
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    // Leaves -1 behind, which the destructor skips, so the caller becomes the sole owner.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads count bytes at offset whole; false on an error or the file's end first.
bool ReadAt(int fd, std::uint64_t offset, void* out, std::size_t count, int* error = nullptr)
{
    auto* to = static_cast<unsigned char*>(out);
    while (count > 0) {
        // pread may deliver fewer bytes than asked, so the loop goes on from where it stopped. It
        // also leaves the descriptor's file position alone, so threads can share one descriptor.
        const ssize_t n = ::pread(fd, to, count, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // 0 stands for the file's end, as opposed to an errno value; CopyFrames words its
            // failure by this.
            if (error) *error = n < 0 ? errno : 0;
            return false;
        }
        to += n;
        offset += std::uint64_t(n);
        count -= std::size_t(n);
    }
    return true;
}

// Fields are read only after size has proved they are there: 16 bytes for the plain layout, 40 for
// the extensible one (16, a 2-byte extension length and 22 bytes of extension).
bool CanonicalFormat(const unsigned char* fmt, std::uint32_t size)
{
    if (size < 16) return false;
    const std::uint16_t tag = U16(fmt);
    // The derived fields must agree too: 44100 frames of 4 bytes make 176400 bytes per second.
    if (U16(fmt + 2) != kChannels || U32(fmt + 4) != std::uint32_t(kSampleRate) ||
        U32(fmt + 8) != std::uint32_t(kSampleRate * kBytesPerFrame) || U16(fmt + 12) != kBytesPerFrame ||
        U16(fmt + 14) != 16)
        return false;
    if (tag == kFormatPcm) return true;
    if (tag != kFormatExtensible || size < 40 || U16(fmt + 16) < 22) return false;
    const std::uint32_t mask = U32(fmt + 20);
    return U16(fmt + 18) == 16 && (mask == 0 || mask == kFrontChannels) &&
           std::memcmp(fmt + 24, kPcmSubformat.data(), kPcmSubformat.size()) == 0;
}

// Where the data chunk's samples lie: its offset and size in bytes.
struct TData {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
};

std::optional<TData> FindData(int fd, std::uint64_t fileBytes)
{
    unsigned char head[12];
    // The RIFF size in bytes 4 to 7 is not consulted; bounds are checked against the real file
    // size instead.
    if (!ReadAt(fd, 0, head, sizeof head) || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    if (!rf64 && std::memcmp(head, "RIFF", 4) != 0) return std::nullopt;
    std::optional<std::uint64_t> ds64Data;
    bool format = false;
    std::uint64_t at = 12;
    for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
        unsigned char header[8];
        if (!ReadAt(fd, at, header, sizeof header)) return std::nullopt;
        const std::uint32_t size = U32(header + 4);
        const std::uint64_t body = at + 8;
        if (rf64 && chunk == 0) {
            // RF64 begins with its 64-bit sizes; the data chunk's own size is then a dummy.
            unsigned char ds64[24];
            if (std::memcmp(header, "ds64", 4) != 0 || size < sizeof ds64 || !ReadAt(fd, body, ds64, sizeof ds64))
                return std::nullopt;
            // The first 8 bytes of ds64 are the RIFF size, the next 8 the data size.
            ds64Data = U64(ds64 + 8);
        } else if (std::memcmp(header, "fmt ", 4) == 0) {
            // The cap keeps a header from dictating a large allocation, and a second format chunk
            // would leave the layout ambiguous.
            if (format || size > 256) return std::nullopt;
            std::vector<unsigned char> fmt(size);
            if (!ReadAt(fd, body, fmt.data(), size) || !CanonicalFormat(fmt.data(), size)) return std::nullopt;
            format = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!format) return std::nullopt;
            // In RF64 only the 0xFFFFFFFF marker defers to ds64; another size becomes 0 and is
            // refused below.
            const std::uint64_t bytes = rf64 ? (size == 0xFFFFFFFFu && ds64Data ? *ds64Data : 0) : size;
            // No size (a stream's header, or one never finished), a part frame, or data
            // past the file's end: read by FFmpeg's rules, not a header's.
            if (bytes == 0 || (!rf64 && bytes == 0xFFFFFFFFu) || bytes % kBytesPerFrame != 0 ||
                bytes > fileBytes || body > fileBytes - bytes)
                return std::nullopt;
            return TData{body, bytes};
        }
        // Chunks are padded to an even length: a body at 20 with size 5 puts the next header at
        // 26. The sum is 64-bit, so a size near 4 GB can't wrap it round.
        at = body + size + (size & 1);
        if (at >= fileBytes) return std::nullopt;
    }
    return std::nullopt;
}

// Everything but failure_ is fixed at construction, so concurrent reads need no lock; the mutex
// guards the failure text alone.
class TPcmWavAudio final : public DecodedAudio {
public:
    TPcmWavAudio(int fd, FileVersion version, TData data)
        : fd_(fd), version_(version), data_(data), frames_(data.bytes / kBytesPerFrame)
    {
    }

    void WaitComplete() const override {}
    std::string Failure() const override
    {
        const std::lock_guard guard(mutex_);
        return failure_;
    }
    FileVersion Version() const override { return version_; }
    std::uint64_t Frames() const override { return frames_; }
    std::optional<std::uint64_t> KnownFrames() const override { return frames_; }
    std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const override
    {
        // Must come before the subtraction below, which would wrap for a start past the end. With
        // 100 frames, asking for 20 from frame 90 gives 10.
        if (firstFrame >= frames_) return 0;
        const std::size_t frames = std::size_t(std::min<std::uint64_t>(count, frames_ - firstFrame));
        int error = 0;
        if (ReadAt(fd_.Get(), data_.offset + firstFrame * kBytesPerFrame, out, frames * kBytesPerFrame, &error))
            return frames;
        // The first failure is kept and later ones don't replace it. The call reports 0 frames
        // even if part of out was already filled.
        const std::lock_guard guard(mutex_);
        if (failure_.empty())
            failure_ = error ? std::string("cannot read the file: ") + std::strerror(error)
                             : std::string("the file is shorter than its header states");
        return 0;
    }

private:
    TFd fd_;
    const FileVersion version_;
    const TData data_;
    const std::uint64_t frames_;
    mutable std::mutex mutex_;
    mutable std::string failure_;
};

}  // namespace

std::shared_ptr<const DecodedAudio> OpenPcmWav(const std::string& path)
{
    // The samples are copied as they lie: little-endian 16-bit is the store's own only
    // on a little-endian machine.
    if constexpr (std::endian::native != std::endian::little) return nullptr;
    // Not blocking: a FIFO named like a WAV must not hang the open.
    TFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.Get() < 0) return nullptr;
    struct stat info {};
    // Checked on the open descriptor rather than the path, so the answer holds for the very file
    // that is read afterwards.
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const std::optional<TData> data = FindData(fd.Get(), std::uint64_t(info.st_size));
    // An RF64 size can exceed 32 bits, hence a limit of its own: 2^32 frames, or 16 GiB of
    // samples.
    if (!data || data->bytes / kBytesPerFrame > (std::uint64_t(1) << 32)) return nullptr;
    const std::optional<FileVersion> version = OpenFileVersion(fd.Get());
    if (!version) return nullptr;
    // Release keeps the local fd from closing the descriptor that the reader now owns.
    return std::make_shared<TPcmWavAudio>(fd.Release(), *version, *data);
}

}  // namespace bass
