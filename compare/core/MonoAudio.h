// The decoded audio of a whole file as the frame function's mono input, computed once
// so that the search can take a frame at any chunk without reading the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bass {
class DecodedAudio;
}

namespace compare {

struct TMonoAudio {
    // Frames() mono values (L + R) / 65536 through bass::MixToMono, then kFftSize
    // zeros, so that a frame starting at any sample frame before the end reads in
    // bounds and sees silence past the end, as a read of the stream does.
    std::vector<float> Samples;
    std::uint64_t Frames = 0;  // sample frames of the file

    std::uint64_t LengthBytes() const { return Frames * 4; }  // decoded bytes, as the stream counts them
    const float* At(std::uint64_t frame) const { return Samples.data() + frame; }
};

// Waits for the file to be decoded completely, then mixes it; parallel on all cores.
TMonoAudio MonoFromDecoded(const bass::DecodedAudio& audio);
// From interleaved 16-bit stereo sample frames.
TMonoAudio MonoFromInterleaved(const std::int16_t* interleaved, std::size_t frames);

}  // namespace compare
