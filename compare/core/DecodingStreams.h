// Decoding streams of a comparison's two files, opened at once.
//
// Threads: any; the streams are the audio layer's, freed by whoever holds them.
#pragma once

#include <array>
#include <atomic>

#include <QString>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"

namespace compare {

// A decoding stream of the file (0 where it cannot be opened: an error raised while
// opening counts as a failed open).
HSTREAM OpenDecodingStream(const QString& fileName);

// Both files' decoding streams, in order. They are opened side by side: opening a file
// probes its first data for codecs in disguise (FFmpeg reads a PCM file's first
// 128 kB for them), which costs about as much as the decoding of a short file.
std::array<HSTREAM, 2> OpenDecodingStreams(const QString& fileName1, const QString& fileName2);

// Whether FFmpeg decodes the two files to exactly audio1 and audio2 (bass::DecodesTo:
// the same version of each file, as many sample frames and the same samples), both
// at once in segments on up to `threads` threads, the calling one among them
// (bass::AllDecodeTo). False soon after *stop is set.
bool DecodesToTheSame(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                      const bass::DecodedAudio& audio2, const std::atomic<bool>* stop, unsigned threads = 1);

}  // namespace compare
