// A file's decoded audio as the frame function's mono input, read a window at a time:
// each searching thread keeps one per file, so a frame can start at any sample frame
// without reading a stream and without a mono copy of the whole file.
//
// Threads: one object per thread; the decoded audio it reads may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bass {
class DecodedAudio;
}

namespace compare {

class TMonoWindow {
public:
    // frames: the file's sample frames (its decoding complete). windowFrames: how many
    // sample frames one load mixes, beyond the frame function's length.
    TMonoWindow(const bass::DecodedAudio& audio, std::uint64_t frames, std::size_t windowFrames = kDefaultWindowFrames);

    // The bass::kFftSize mono values (L + R) / 65536 from sample frame `frame` on,
    // frames past the end as 0, exactly as the FFT request mixes them. Valid until
    // the next call. Loads a new window when the frame is not inside the current one:
    // from `frame` on, as far as the window holds, but not past readEnd, the sample
    // frame after the last one the caller will read from there (so a caller reading a
    // short stretch, or only a frame here and there, mixes no more than it needs).
    const float* At(std::uint64_t frame, std::uint64_t readEnd = ~std::uint64_t(0));

    // Sample frames copied from the decoded audio so far.
    std::uint64_t FramesRead() const { return framesRead_; }

    static constexpr std::size_t kDefaultWindowFrames = 32768;

private:
    void Load(std::uint64_t first, std::uint64_t readEnd);

    const bass::DecodedAudio& audio_;
    const std::uint64_t frames_;
    const std::size_t capacity_;  // windowFrames + kFftSize
    // Left unset until a load writes them (every value read lies below held_): zeroing
    // them at construction touched all their pages on every thread as the search began,
    // the smaller file's too, which the scan never reads.
    std::unique_ptr<std::int16_t[]> pcm_;
    std::unique_ptr<float[]> mono_;
    std::uint64_t first_ = 0;
    std::size_t held_ = 0;  // mono values loaded from first_ on
    std::uint64_t framesRead_ = 0;
};

}  // namespace compare
