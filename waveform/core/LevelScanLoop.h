// The level scan without windows: how many stream bytes one waveform column stands
// for, the scan stream, and the loop that turns level readings into column peaks.
// TMainForm's StartLevelScan/ScanLevels and `pairsound-cli waveform` both use it.
//
// Threads: MeasureBytesPerColumn and OpenScanStream on any thread; ScanLevelColumns
// on the worker that owns the scan stream, while other threads read the arrays.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/Bass.h"
#include "waveform/LevelArray.h"

namespace waveform {

constexpr QWORD kBytesPerFrame = 4;          // 16-bit stereo
constexpr float kMinColumnSeconds = 0.02f;  // a column stands for at least 20 ms of sound
constexpr std::uint32_t kPastLastColumn = 0xFFFFFFFF;  // column of a reading after the data ran out

// Stream bytes per column for a decoded length and a box width in pixels, both as
// the library's signed views of them: the length divided by the width (truncated
// toward zero, low 32 bits), raised to minColumnBytes (the byte count of 0.02 s)
// when it is less. A failed length (-1) or a failed conversion (-1) gives 0 on any
// box at least 2 pixels wide. A box of no width has no quotient: it counts as 0.
std::uint32_t BytesPerColumnOf(std::int64_t lengthBytes, std::int64_t widthPixels, std::int64_t minColumnBytes);

// Opens the measuring stream (a playable stream, flags 0) on path (UTF-8), keeps its
// handle in measuringStream while it is used, reads its length and the byte count
// of 0.02 s, releases it and sets measuringStream back to 0. Returns BytesPerColumnOf.
std::uint32_t MeasureBytesPerColumn(const char* path, std::int64_t widthPixels, HSTREAM& measuringStream);

// The decoding stream that a scan reads: a decoding file stream, or when that fails
// a decoding module-music handle; 0 when neither opens.
HSTREAM OpenScanStream(const char* path);

// Both in one, in that order, except that the measuring stream is released only once
// the scan stream is open: streams of one file share one decoding of it while any of
// them is open, so the scan does not decode the file a second time when nothing else
// holds it (the command-line tool). Returns the bytes per column; scanStream gets the
// scan stream (0 when neither kind opens), measuringStream ends at 0.
std::uint32_t PrepareLevelScan(const char* path, std::int64_t widthPixels, HSTREAM& measuringStream,
                               HSTREAM& scanStream);

struct TLevelScanResult {
    std::int32_t LastIndex = 0;      // index of the last store counted (may be past the arrays)
    bool Stopped = false;            // left early because stop was set
};

// Reads levels from scanStream until its data runs out or the column reaches the
// arrays' length W, storing each completed column's peaks at the next index from 1
// (element 0 is never written; indices past W - 1 are counted, not stored), then
// releases scanStream. A peak of 32768 (full scale) is stored as 32767. With
// bytesPerColumn 0 no reading completes a column until the data runs out (nothing
// divides by 0): the whole stream's peak goes to index 1.
//
// stop, when given, is tested before each reading; once set, the loop leaves without
// another reading and the stream is released all the same. The arrays' length must
// not change while this runs; every element store is one relaxed 16-bit store.
TLevelScanResult ScanLevelColumns(HSTREAM scanStream, std::uint32_t bytesPerColumn, TLevelArray& left,
                                  TLevelArray& right, const std::atomic<bool>* stop = nullptr);

// A peak as it is kept in a 16-bit element: its low 16 bits, except that full scale
// (32768) is kept as 32767 so that it does not read as -32768.
constexpr std::int16_t StoredLevel(std::uint32_t peak)
{
    return peak == 32768 ? std::int16_t{32767} : static_cast<std::int16_t>(static_cast<std::uint16_t>(peak));
}

// The first byte position of a whole sample frame at or after position (positions
// are rounded down to whole frames).
constexpr QWORD FirstWholeFrame(QWORD position)
{
    return position > ~QWORD{0} - (kBytesPerFrame - 1) ? position - position % kBytesPerFrame
                                                         : (position + kBytesPerFrame - 1) / kBytesPerFrame * kBytesPerFrame;
}

}  // namespace waveform
