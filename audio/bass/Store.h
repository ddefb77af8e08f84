// The decode-once store: the decoded audio of one opened file, shared by every stream
// opened on it. A background thread decodes the file into fixed blocks that never
// move, so readers copy without a lock; a reader that asks for frames not decoded yet
// waits for them. The store (and its thread) goes with the last stream that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "audio/bass/Decoder.h"
#include "audio/bass/Pcm.h"

namespace bass::detail {

class Store final : public DecodedAudio {
public:
    // The store of path: the one already open on the same version of the file (device,
    // inode, size and modification time to the nanosecond) or a new one; a store whose
    // decode failed is not shared again. nullptr when path is not a regular file, or
    // not audio of this kind, or holds no sample at all. Any thread.
    static std::shared_ptr<Store> Open(const std::string& path, FileKind kind);

    ~Store() override;

    void WaitComplete() const override;
    std::uint64_t Frames() const override;
    std::optional<std::uint64_t> KnownFrames() const override;
    std::string Failure() const override;
    FileVersion Version() const override { return version_; }
    std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const override;

    // Like CopyFrames, but never waits: copies only what is decoded now. For the
    // output callback.
    std::size_t CopyAvailable(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const;
    bool Complete() const { return complete_.load(std::memory_order_acquire); }
    // Whether sample frame `frame` exists, waiting until that is known.
    bool HasFrame(std::uint64_t frame) const;
    // Length in sample frames: exact once decoded; until then what the container
    // declares (never less than what is decoded), or, when it declares nothing, the
    // exact length after waiting for the decoder.
    std::uint64_t LengthFrames() const;

    // Sample frames a store can hold: 2^32, over 27 hours.
    static constexpr std::size_t kBlockFrames = std::size_t(1) << 16;
    static constexpr std::size_t kMaxBlocks = std::size_t(1) << 16;

    static constexpr std::uint64_t kPublishFrames = 4096;

    struct Private;
    explicit Store(const Private&);

private:
    // Waits until at least `frames` frames are decoded or decoding has ended; returns
    // the frames decoded then.
    std::uint64_t WaitFor(std::uint64_t frames) const;
    void CopyRange(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const;
    // Appends decoded frames (decoder thread only); false, with failure_ set, when the
    // store is full, past the decode limit or out of memory.
    bool Append(const std::int16_t* interleaved, std::size_t frames);
    void Publish(bool complete);
    void Run(std::unique_ptr<FileDecoder> decoder);

    std::unique_ptr<std::unique_ptr<std::int16_t[]>[]> blocks_;
    std::uint64_t written_ = 0;  // decoder thread only: frames in the blocks
    std::atomic<std::uint64_t> frames_{0};  // frames readers may read
    std::atomic<bool> complete_{false};
    std::atomic<bool> abort_{false};
    std::uint64_t declared_ = 0;
    std::uint64_t limitFrames_ = 0;
    const char* limitWhy_ = "";
    FileVersion version_;
    // Why decoding stopped early (written before complete_ is set, read after).
    std::string failure_;
    mutable std::mutex mutex_;
    mutable std::condition_variable decoded_;
    std::thread thread_;
};

}  // namespace bass::detail
