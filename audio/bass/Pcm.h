// Direct access to the decoded audio behind a stream, for the work that reads a whole
// file at once (the comparison engines) instead of chunk by chunk through Bass.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/Bass.h"

namespace bass {

constexpr int kSampleRate = 44100;        // sample frames per second
constexpr int kChannels = 2;
constexpr int kBytesPerFrame = 4;         // 16-bit stereo

// The decoded audio of one opened file: interleaved 16-bit stereo, 44,100 Hz,
// written once by the file's decoder thread and shared by all of its streams.
// Any thread may read; reads never see a sample that is still being written.
class DecodedAudio {
public:
    virtual ~DecodedAudio() = default;
    // Blocks until the file is decoded to its end (or decoding failed midway, in
    // which case what was decoded is the whole of it).
    virtual void WaitComplete() const = 0;
    // Sample frames decoded so far; final once WaitComplete has returned.
    virtual std::uint64_t Frames() const = 0;
    // Copies sample frames [firstFrame, firstFrame + count) as interleaved int16 into
    // out, waiting for them if they are not decoded yet. Returns how many frames were
    // copied: fewer than count only at the end of the audio.
    virtual std::size_t CopyFrames(std::uint64_t firstFrame, std::size_t count, std::int16_t* out) const = 0;
};

// The decoded audio behind a stream handle (any kind of stream); nullptr when the
// handle is not valid.
std::shared_ptr<const DecodedAudio> ChannelAudio(DWORD handle);

}  // namespace bass
