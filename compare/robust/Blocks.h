// How the robust search cuts the larger file into blocks as it streams through it:
// values of the larger file's coarse signal made at once, the transform size from
// which one block at a time runs, each transform on every core, and how the speed
// search walks the larger file's envelope. Only the time and the memory depend on
// them, and the last bits of the coarse scores on the second (a threaded transform
// rounds differently); never a place found. And the length of a smaller file from
// which its first step runs at an eighth of the coarse rate (the places it decides
// are the same; the evidence is that step's, and only the places it refines are
// candidates). For tests that vary them.
//
// Threads: set between searches, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace robust::detail {

struct TBlockSizes {
    std::size_t GroupValues;      // at least 1
    std::size_t ThreadedFftSize;  // a power of two
    // Lags of the larger file's envelope searched at a time by the speed search (at
    // least 1), and the longest envelope whose frame energies it keeps between its two
    // passes over the larger file (longer ones are made again).
    std::size_t EnvelopeRegionLags = std::size_t(1) << 17;
    std::size_t HeldEnvelopeFrames = std::size_t(1) << 20;
    std::uint64_t LongSmallFrames = std::uint64_t(180) * 44100;  // sample frames (3 minutes)
};

TBlockSizes BlockSizes();
void SetBlockSizes(const TBlockSizes& sizes);
TBlockSizes DefaultBlockSizes();

// The pitch step's walk over the larger file's envelope: values of it correlated at a
// time (at least one transform's segment is), and the longest envelope whose frame
// energies it keeps between its passes over the larger file (longer ones are read
// again). The same places whatever they are.
struct TPitchSizes {
    std::size_t ChunkValues = std::size_t(1) << 19;
    std::size_t HeldValues = std::size_t(1) << 20;
};
TPitchSizes PitchSizes();
void SetPitchSizes(const TPitchSizes& sizes);

}  // namespace robust::detail
