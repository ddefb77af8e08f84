// A WAV file read straight from its data chunk, without FFmpeg: only where its samples
// are already what the store would hold (16-bit little-endian stereo PCM at 44,100 Hz),
// so that work can start on them before FFmpeg's libraries are even loaded.
//
// The file is read as its header describes it, so what FFmpeg makes of it may still
// differ (data FFmpeg's probe takes for another codec, a layout it reads otherwise):
// whatever is taken from this reader must be checked against FFmpeg's decode of the
// same version of the file before it is believed (DecodesTo).
//
// Threads: any; reads go to the file as they are asked for (pread), nothing is held.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/bass/Pcm.h"

namespace bass {

// The data chunk of path as decoded audio: nullptr unless path is a regular file,
// RIFF or RF64 WAVE, whose format is PCM (the plain tag, or WAVE_FORMAT_EXTENSIBLE with
// the PCM subformat and at most the two front channels), 2 channels, 44,100 Hz, 16
// bits, and whose data chunk holds a whole number of sample frames (at least one, at
// most what a store holds) that lie wholly inside the file. Its Version is that of the
// file it opened; Failure names a read error or a read that found the file shorter.
std::shared_ptr<const DecodedAudio> OpenPcmWav(const std::string& path);

// Whether FFmpeg's decoding of path (as the store would decode it, on the calling
// thread) gives exactly expected: the same version of the file, as many sample frames
// and the same samples, compared as they are decoded (nothing is held). False too when
// the decoding fails, or soon after *stop is set. In audio/bass/DecodeCheck.cpp, apart
// from the reader, which links no FFmpeg.
bool DecodesTo(const std::string& path, const DecodedAudio& expected, const std::atomic<bool>* stop);

struct ExpectedDecode {
    std::string Path;
    const DecodedAudio* Audio = nullptr;  // not null
};

// Whether DecodesTo holds for every file, answered on up to `threads` threads (the
// calling one among them): each file is cut into segments, and each segment decoded
// from an exact seek to its start and held against the same frames of its expected
// audio, which is sample for sample what one decode from the start would be held
// against. A file whose format cannot seek exactly, or whose output after a seek does
// not follow on from one packet to the next, is checked by one decode from its start,
// as is every file on one thread.
// False as soon as any segment differs, and soon after *stop is set.
bool AllDecodeTo(const std::vector<ExpectedDecode>& files, const std::atomic<bool>* stop, unsigned threads);

}  // namespace bass
