// Decoding one file on several threads: the output is cut into segments of
// kSegmentFrames, each decoded by one of a few workers after an exact seek, and handed
// out in order through Next, sample for sample what one decoder from the start gives.
// At most a few segments more than there are workers are held at once. A segment that
// does not follow on from the one before (a damaged packet, a gap in the timestamps)
// sends the rest of the decode to one decoder from the start, which drops what was
// already handed out; a read error or a segment cut short is a Failure.
//
// Threads: one thread uses the decoder, as any FileDecoder; its workers are its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "audio/bass/Decoder.h"

namespace bass::detail {

constexpr std::uint64_t kSegmentFrames = std::uint64_t(1) << 19;  // 11.9 s, 2 MB decoded

using DecoderOpener = std::function<std::unique_ptr<FileDecoder>()>;

// first: a decoder of the file just opened, one that seeks exactly. open: opens
// another decoder of the same file, one thread only (for each further worker, and for
// the decode from the start). threads: at least 2.
std::unique_ptr<FileDecoder> OpenSplit(std::unique_ptr<FileDecoder> first, DecoderOpener open, unsigned threads);

}  // namespace bass::detail
