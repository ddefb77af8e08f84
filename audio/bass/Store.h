// The decode-once store: the decoded audio of one opened file, shared by every stream
// opened on it, held as a bounded cache of blocks.
//
// A background thread (the first pass) decodes the whole file once, in order: it
// learns the exact length and feeds readers that wait for frames not decoded yet.
// Of what it decodes, only the blocks within the cache's budget stay in memory (per
// store and for all stores together, least recently used first out); a block read
// after it was evicted is decoded again on the reading thread, by a second decoder on
// the same version of the file that seeks to it exactly. Where the format cannot seek
// exactly, it is read back from the store's temporary file, where the first pass kept
// it (Store.cpp, Spill), or, where that file does not hold it, decoded from the start
// with what comes before dropped. Readers see exactly the samples of one whole decode,
// wherever they read; when a block cannot be decoded again as it was (a read error,
// the file changed on disk, the decode stopping early), reads stop there and Failure
// says why, never an early end.
//
// Playback reads through CopyAvailable, which never waits: blocks near the play
// position are decoded ahead on a thread of the store's own. Where the format cannot
// seek exactly (Vorbis, AAC, Opus), a block playback wants that only
// a long decode in order could bring (far ahead of the first pass, or let go behind it
// and not in the temporary file) is decoded after an inexact seek, for playback alone:
// it may lie some hundred frames off, and no other reader ever sees it.
//
// The store (and its threads) goes with the last stream that holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/bass/Decoder.h"
#include "audio/bass/Pcm.h"

namespace bass::detail {

// Where a store's decoders come from: Open gives a new decoder on the file, at its
// start (nullptr when it cannot be opened): the first pass's (reread false), or one
// that reads a block again on the reader's thread (reread true: it decodes on that
// thread alone, a block at a time). VersionNow is the file's version on disk now
// (nothing when it cannot be read). *failure says why Open gave nullptr. The file's own
// source reads the path; tests give decoders of their own.
struct DecoderSource {
    std::function<std::unique_ptr<FileDecoder>(const std::atomic<bool>* abort, bool reread, FailureKind* failure)>
        Open;
    std::function<std::optional<FileVersion>()> VersionNow;
};

class Store final : public DecodedAudio {
public:
    // The store of path: the one already open on the same version of the file (device,
    // inode, size and modification time to the nanosecond) or a new one; a store whose
    // decode failed is not shared again. nullptr when path is not a regular file, or
    // not audio of this kind, or holds no sample at all; *failure (when given) then says
    // whose that is. Any thread.
    static std::shared_ptr<Store> Open(const std::string& path, FileKind kind, FailureKind* failure = nullptr);
    // A store on decoders from source, shared with nobody. Any thread.
    static std::shared_ptr<Store> OpenFrom(DecoderSource source);

    ~Store() override;

    void WaitComplete() const override;
    // Like WaitComplete and CopyFrames, but waiting (for the first pass, or for another
    // reader's decode) and decoding again on the calling thread end soon after *stop
    // is set, by any thread (null: never); the flag is only ever set, never cleared.
    // WaitCompleteUnless is then false, and CopyFramesUnless gives what it copied before.
    // A stopped read is no failure of the store's: its other readers read on.
    bool WaitCompleteUnless(const std::atomic<bool>* stop) const;
    std::size_t CopyFramesUnless(const std::atomic<bool>* stop, std::uint64_t firstFrame, std::size_t count,
                                 std::int16_t* out) const;
    std::uint64_t Frames() const override;
    std::optional<std::uint64_t> KnownFrames() const override;
    std::string Failure() const override;
    FailureKind KindOfFailure() const override;
    FileVersion Version() const override { return version_; }
    std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const override;

    // Like CopyFrames, but never waits and never decodes on the calling thread: copies
    // only what is in memory now (from firstFrame on, up to the first frame that is
    // not), and asks the store's read-ahead thread for what is missing and for the
    // blocks that follow. For the output callback.
    std::size_t CopyAvailable(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const;
    // Playback is about to start, or has moved, at sample frame `frame`: starts the
    // read-ahead there (and its thread, the first time). Control threads only.
    void PlayFrom(std::uint64_t frame) const;
    bool Complete() const { return complete_.load(std::memory_order_acquire); }
    // Whether reading has failed for good (a block could not be decoded again as it
    // was); Failure says why. Any thread, never waits.
    bool Broken() const { return broken_.load(std::memory_order_acquire); }
    // Whether sample frame `frame` exists, waiting until that is known.
    bool HasFrame(std::uint64_t frame) const;
    // Whether sample frame `frame` exists, as far as is known now without waiting:
    // nothing when only the decoder can tell, later.
    std::optional<bool> HasFrameNow(std::uint64_t frame) const;
    // Whether the first pass will come to sample frame `frame` at once (it is at most
    // a few seconds of audio beyond what is decoded), or has been there: waiting for it
    // is short. Any thread, never waits.
    bool NearDecoded(std::uint64_t frame) const;
    // Length in sample frames: exact once decoded, or from the start where the file
    // declares it exactly (PCM); until then what the container declares (never less
    // than what is decoded), or, when it declares nothing, the exact length after
    // waiting for the decoder.
    std::uint64_t LengthFrames() const;

    // The unit of caching: 65,536 sample frames (256 kB, 1.5 s).
    static constexpr std::size_t kBlockFrames = std::size_t(1) << 16;
    // Sample frames a store can hold: 2^32, over 27 hours.
    static constexpr std::uint64_t kMaxFrames = std::uint64_t(1) << 32;
    // Readers hear of new frames from the first pass in batches of this many (0.37 s).
    static constexpr std::uint64_t kPublishFrames = 16384;

    struct State;  // the block cache's side, in Store.cpp
    struct Private;
    Store(const Private&, DecoderSource source);

private:
    static std::shared_ptr<Store> Start(DecoderSource source, std::optional<FileVersion>* opened,
                                        FailureKind* failure);
    // Waits until at least `frames` frames are decoded or decoding has ended; returns
    // the frames decoded then.
    std::uint64_t WaitFor(std::uint64_t frames, const std::atomic<bool>* stop = nullptr) const;
    // Appends decoded frames (first pass only); false, with failure_ set, when the
    // store is full or out of memory.
    bool Append(const std::int16_t* interleaved, std::size_t frames);
    bool StartBlock(std::size_t block);
    void FinishBlock(std::size_t block);
    void Publish(bool complete);
    void Run(std::unique_ptr<FileDecoder> decoder);
    void ReadAheadLoop() const;
    std::size_t Copy(std::uint64_t firstFrame, std::size_t count, std::int16_t* out, bool wait,
                     const std::atomic<bool>* stop) const;
    // The block cache (Store.cpp says more); each with the cache's lock held.
    std::shared_ptr<std::int16_t[]> Pin(std::unique_lock<std::mutex>& lock, std::size_t block, std::size_t offset,
                                        bool wait, const std::atomic<bool>* stop, std::uint32_t* frames) const;
    std::shared_ptr<std::int16_t[]> Load(std::unique_lock<std::mutex>& lock, std::size_t block, bool ahead,
                                         const std::atomic<bool>* stop, std::uint32_t* frames) const;
    void LoadNear(std::unique_lock<std::mutex>& lock, std::size_t block) const;
    void Break(const Fault& why) const;
    void RecordHash(std::size_t block, std::uint64_t hash);
    void Request(std::size_t block) const;
    void RequestAhead(std::size_t block) const;

    const std::unique_ptr<State> state_;
    // First pass only.
    std::uint64_t written_ = 0;  // frames decoded
    std::shared_ptr<std::int16_t[]> current_;  // the block being filled
    std::shared_ptr<std::int16_t[]> aheadCopy_;  // that block as a reader decoded it ahead
    std::atomic<std::uint64_t> frames_{0};  // frames readers may read
    std::atomic<bool> complete_{false};
    mutable std::atomic<bool> broken_{false};
    std::atomic<bool> abort_{false};
    std::uint64_t declared_ = 0;
    bool declaredExact_ = false;
    FileVersion version_;
    // Why the first pass stopped early (written before complete_ is set, read after).
    Fault failure_;
    mutable std::mutex mutex_;
    mutable std::condition_variable decoded_;
    std::thread thread_;
};

// The store's audio as one reader sees it that may be stopped (a comparison): its
// waits and reads end soon after *stop is set (Store::CopyFramesUnless), and from
// then on Stopped is true and Failure says the reading was stopped, so that a read cut
// short is never taken for the end of the audio. stop null: the store itself.
std::shared_ptr<const DecodedAudio> StoppableView(std::shared_ptr<const Store> store, const std::atomic<bool>* stop);

// Bytes of decoded audio the cache holds now, all stores together (blocks still being
// copied from after they were let go not counted). Any thread; for tests and benches.
std::uint64_t CachedBytes();

}  // namespace bass::detail
