// The spectral occurrence search on the decoded audio of two files: the anchor frame of
// the smaller file, the first chunk of the larger file that agrees with it, and the
// lock-step walk from there to the end of the smaller file.
//
// The results are exactly those of reading chunk by chunk through the audio library
// (set the position to chunk * step bytes, request the FFT frame), including that a
// read at or past the end of a file's data delivers nothing and leaves the frame as it
// was; the work runs in parallel on all cores and allocates nothing per chunk.
//
// Threads: call from any one thread; the progress callback runs on that thread. The
// stop flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "compare/core/MonoWindow.h"

namespace bass {
class DecodedAudio;
}

namespace compare {

struct TOccurrence {
    std::int64_t LargeChunks = 0;  // larger file's decoded bytes div step
    std::int64_t SmallChunks = 0;  // smaller file's decoded bytes div step
    // 1: the anchor's bins 3, 30 and 200 are above 0.001; 2: no chunk had that, and
    // they are above 0 (the second pass); 0: neither, the anchor is all zeros.
    int AnchorPass = 0;
    std::int64_t ReferenceChunk = 0;  // chunk of the smaller file the anchor comes from
    bool Started = false;
    std::int64_t StartChunk = 0;    // chunk of the larger file where the occurrence starts
    std::int64_t EndChunk = 0;      // where it ends; 0 when no end was found
    std::int64_t MatchedChunks = 0; // pairs after the start agreeing in more than 50 values
    std::int64_t LastChunk = 0;     // chunk shown by the last progress caption
    bool Cancelled = false;         // stopped early: nothing above is a result

    bool Found() const { return EndChunk != 0; }
    std::int64_t Span() const { return EndChunk - StartChunk; }
    // Chunk of the larger file where the smaller file's first chunk lies: the start
    // less the anchor's own chunk, never before the larger file's beginning. The
    // start itself is where the anchor matched, late by the smaller file's quiet
    // opening.
    std::int64_t BeginChunk() const { return StartChunk > ReferenceChunk ? StartChunk - ReferenceChunk : 0; }
};

// How the search divides its work between threads and reads; the results never depend
// on it, only the speed (the tests vary it).
struct TSearchShape {
    std::size_t WindowFrames = TMonoWindow::kDefaultWindowFrames;  // sample frames a thread mixes at a time
    // A block of work holds the chunks of BlockBytes of audio (8,192 sample frames),
    // but at most MaxBlockChunks (a few milliseconds of FFTs, so that a stop and the
    // progress follow soon). The threads together then read each file near one place,
    // a few MB apart, in order; each stretch once, but for the 1,024 sample frames a
    // block's last frame reaches into the next block. Once the start is found the walk
    // waits for the blocks before it still in hand: with blocks of 32,768 frames the
    // 4-minute command took 2-3 % longer at the default step, and no less CPU at 60
    // minutes.
    std::int64_t BlockBytes = 32768;
    std::int64_t MaxBlockChunks = 2048;
};

// Called with the chunk of the larger file below which every chunk is done (blocks
// finish in any order), at most once per block of chunks, never going back; it
// throttles its own drawing.
using TSearchProgress = std::function<void(std::int64_t chunk)>;

// Makes now what every frame of a search shares (FFTW's plan, the window), which the
// first frame would otherwise wait for: a comparison does it while its files open.
void PrepareFrames();

// Throws std::invalid_argument (a clear UTF-8 text) for a step below 1, which would
// divide by zero or search nothing.
void CheckStep(std::int32_t step);

// large, small: the decoded audio of the larger and the smaller file, whose decoding
// is waited for. step: bytes of decoded audio between chunks, at least 1
// (std::invalid_argument otherwise). tolerance: relative tolerance of a bin
// comparison, used as it is. stop: when set (by any thread), the search takes no
// further block of chunks and returns with Cancelled.
TOccurrence SearchOccurrence(const bass::DecodedAudio& large, const bass::DecodedAudio& small, std::int32_t step,
                             float tolerance, const TSearchProgress& progress = {},
                             const std::atomic<bool>* stop = nullptr);

// The same on the first largeFrames and smallFrames sample frames of each, the files'
// exact lengths, which the caller may know before their decoding has ended: the
// search then reads each file as it is decoded (waiting where it is ahead), and never
// waits for the end. A decoding that ends short reads as silence past its end: the
// caller must check the decoded length afterwards before it takes the result.
TOccurrence SearchOccurrence(const bass::DecodedAudio& large, std::uint64_t largeFrames,
                             const bass::DecodedAudio& small, std::uint64_t smallFrames, std::int32_t step,
                             float tolerance, const TSearchProgress& progress = {},
                             const std::atomic<bool>* stop = nullptr, const TSearchShape& shape = {});

}  // namespace compare
