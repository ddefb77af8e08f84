// The audio library's operations, as the program calls them.
//
// Every stream delivers interleaved signed 16-bit stereo at 44,100 Hz, whatever the
// file holds, so a byte position means the same time in any two streams (4 bytes per
// sample frame, 176,400 bytes per second). Lengths and positions are exact counts of
// decoded bytes. Handles are 32-bit, 0 meaning none or failure.
//
// Threads: every operation may be called from several threads at once, each on its
// own handles. BASS_Free must not race with calls on live handles.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;
using QWORD = std::uint64_t;
using BOOL = int;
using HSTREAM = DWORD;
using HMUSIC = DWORD;
using HCHANNEL = DWORD;

// Stream flag: a decoding stream, read by the program and never played.
constexpr DWORD BASS_STREAM_DECODE = 0x200000;
// BASS_ChannelGetData request: 512 magnitudes of a 1024-sample FFT.
constexpr DWORD BASS_DATA_FFT1024 = 0x80000001;

// BASS_ChannelIsActive results.
constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;
constexpr DWORD BASS_ACTIVE_PAUSED = 3;

// device -1: the default output, falling back to a silent output (a clock that
// consumes sound at the real rate) when none opens; device 0: the silent output.
// freq must be 44100; flags, win and clsid are accepted and not used. 0 when already
// initialised. Decoding streams need no output; playing does.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
// Stops output and releases every handle.
BOOL BASS_Free();

// file: a local path, UTF-8. offset and length (bytes of the file) must be 0: the
// whole file. flags 0: a playable stream; BASS_STREAM_DECODE: a decoding stream.
HSTREAM BASS_StreamCreateFile(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags);
// Module music (MOD, XM, IT, S3M) as a decoding stream; 0 when the file is not
// module music or the installed decoder cannot read it.
HMUSIC BASS_MusicLoad(BOOL mem, const void* file, DWORD offset, DWORD length, DWORD flags, DWORD freq);
BOOL BASS_StreamFree(HSTREAM handle);

// restart 0: start or resume at the stream's position (a stream that has played to
// its end starts again from 0). 0 for a decoding stream or without BASS_Init.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);  // holds the position
BOOL BASS_ChannelStop(DWORD handle);   // stops and keeps the position
// Decoding stream: 1 while its position is before its end, else 0. Playback stream:
// 1 playing, 3 paused, 0 stopped or played to its end (or not a valid handle).
DWORD BASS_ChannelIsActive(DWORD handle);

// Length in bytes of the decoded data; exact once the file has been decoded, until
// then the length its container declares. All bits set on failure.
QWORD BASS_ChannelGetLength(DWORD handle);
// Position in bytes; of a playing stream, the sample frame being heard now. All bits
// set on failure.
QWORD BASS_ChannelGetPosition(DWORD handle);
// Moves the next read or playback to position bytes (rounded down to a whole frame).
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD position);

// (position div 4) / 44100 seconds, rounded once to single precision; -1 for an
// invalid handle.
float BASS_ChannelBytes2Seconds(DWORD handle, QWORD position);
// round-to-nearest(seconds * 44100) * 4 bytes; all bits set for an invalid handle.
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, float seconds);

// Decoding stream: the peaks of the next 882 sample frames (20 ms), which it
// consumes; left | (right << 16), each 0 to 32768. 0xFFFFFFFF when no frame remains
// or the handle is not valid. Playable stream: the peaks of the last 20 ms heard,
// consuming nothing; 0 while it is not playing.
DWORD BASS_ChannelGetLevel(DWORD handle);
// length must be BASS_DATA_FFT1024: fills buffer[0..511] (floats) with the FFT
// magnitudes at the stream's position and returns 2048; a decoding stream moves on
// by 1024 frames, a playing stream reports what is heard now and consumes nothing.
// At or past the end: returns 0xFFFFFFFF and leaves the buffer untouched.
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);

namespace bass {

// Whose a failure is, set where the layer makes it: the file's own data (another try
// gives the same), or the moment's (no memory, no thread, a read error, the file
// changing while it is read: another try may go well). None while nothing failed.
enum class FailureKind { None, File, Passing };

// Why the last BASS_StreamCreateFile or BASS_MusicLoad of the calling thread gave no
// stream: File where the file is not audio of that kind (or not a regular file),
// Passing where the system failed it (it could not be opened now, no memory); None
// after one that gave a stream.
FailureKind LastOpenFailure();

}  // namespace bass
