// Direct access to the decoded audio behind a stream, for the work that reads a whole
// file at once (the comparison engines) instead of chunk by chunk through Bass.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/Bass.h"

namespace bass {

constexpr int kSampleRate = 44100;        // sample frames per second
constexpr int kChannels = 2;
constexpr int kBytesPerFrame = 4;         // 16-bit stereo

// A byte position's time in seconds: whole sample frames, in double precision, rounded
// once to single precision (what the layer gives for any valid stream).
inline float BytesToSeconds(std::uint64_t bytes) { return static_cast<float>(double(bytes / kBytesPerFrame) / kSampleRate); }

// What tells one version of a file from another: a file replaced by another, or
// rewritten in place (even with the same size), is a different version.
struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t sizeBytes = 0;
    std::int64_t mtimeNanoseconds = 0;  // since the epoch
    bool operator==(const FileVersion&) const = default;
};
// The version of the file at path (bytes as the system takes them), or of an open
// file; nothing when it cannot be read.
std::optional<FileVersion> PathVersion(const std::string& path);
std::optional<FileVersion> OpenFileVersion(int fd);

// The decoded audio of one opened file: interleaved 16-bit stereo, 44,100 Hz,
// written once by the file's decoder thread and shared by all of its streams.
// Any thread may read; reads never see a sample that is still being written.
class DecodedAudio {
public:
    virtual ~DecodedAudio() = default;
    // Blocks until the file is decoded to its end, or decoding stopped early (see
    // Failure).
    virtual void WaitComplete() const = 0;
    // Once WaitComplete has returned: empty when the whole file was decoded (a file
    // cut short before it was opened ends at its last whole packet, and that is its
    // end); otherwise why decoding stopped before the file's end (a read error, the
    // file changing while it was read, no memory left), and the frames are only part
    // of the file. At any time, also once reads have failed: audio let go from memory
    // could not be decoded again as it was (a read error, the file changed on disk);
    // CopyFrames then gives fewer frames than asked, and the audio must not be used.
    virtual std::string Failure() const = 0;
    // The kind of Failure(): None when it is empty. Audio that does not tell is taken
    // to have failed for the moment.
    virtual FailureKind KindOfFailure() const
    {
        return Failure().empty() ? FailureKind::None : FailureKind::Passing;
    }
    // The version of the file that was decoded.
    virtual FileVersion Version() const = 0;
    // Sample frames decoded so far; final once WaitComplete has returned.
    virtual std::uint64_t Frames() const = 0;
    // Copies sample frames [firstFrame, firstFrame + count) as interleaved int16 into
    // out, waiting for them if they are not decoded yet (or decoding them again, when
    // they were let go from memory). Returns how many frames were copied: fewer than
    // count only at the end of the audio, or when reading failed (see Failure).
    virtual std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const = 0;
    // The exact length in sample frames as soon as it is known without waiting: once
    // decoding has ended, or before that where the container states the length exactly
    // (PCM). Nothing until then: wait with WaitComplete for the length.
    virtual std::optional<std::uint64_t> KnownFrames() const { return std::nullopt; }
    // Whether a wait or a read of this reader's ended early because its stop flag was
    // set (see ChannelAudio): the audio it read is not whole, and Failure says so.
    virtual bool Stopped() const { return false; }
};

// How much decoded audio stays in memory, in bytes: per opened file, and for all of
// them together. Beyond it the least recently read blocks are let go, and decoded
// again from the file when they are read (the same samples). By default 64 MB per
// file (six minutes of audio) and twice that together; PAIRSOUND_DECODED_CACHE_MB sets
// the per-file figure at start-up (the total then twice it). Never less than two
// blocks (512 kB) per file. Any thread; applies from the next block decoded.
struct DecodedCacheLimit {
    std::uint64_t perFileBytes;
    std::uint64_t totalBytes;
};
DecodedCacheLimit CurrentDecodedCacheLimit();
// totalBytes 0: twice perFileBytes.
void SetDecodedCacheLimit(std::uint64_t perFileBytes, std::uint64_t totalBytes = 0);

// The decoded audio behind a stream handle (any kind of stream); nullptr when the
// handle is not valid.
std::shared_ptr<const DecodedAudio> ChannelAudio(DWORD handle);
// The same, for a reader that may be stopped (a comparison): its WaitComplete and
// CopyFrames end soon after *stop is set (by any thread; only ever set, never cleared),
// where they would wait for the decoder or decode again, and Stopped and Failure then
// say so; other readers of the file read on. stop null: as above.
std::shared_ptr<const DecodedAudio> ChannelAudio(DWORD handle, const std::atomic<bool>* stop);

}  // namespace bass
