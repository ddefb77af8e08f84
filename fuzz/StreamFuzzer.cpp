// Decoding streams on arbitrary bytes, through the audio layer's own operations, so
// FFmpeg runs under the layer's restrictions (local file only, audio demuxers only).
// Every open must give 0 or a stream that reads, seeks and ends cleanly: lengths and
// positions in whole sample frames, levels within 0..32768, FFT magnitudes finite and
// not negative, nothing written past the 512 values of a frame.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "audio/Bass.h"
#include "fuzz/FuzzFile.h"

namespace {

// Enough reading to reach every path of the decoder without decoding minutes of audio
// that a tiny compressed file can expand to.
constexpr int kMaxLevelReads = 600;   // 12 s of 20 ms readings
constexpr int kMaxFftReads = 64;

const char* const kExtensions[] = {".wav", ".mp3", ".flac", ".ogg", ".mod", ".bin"};

void Check(bool condition)
{
    if (!condition) std::abort();
}

void CheckFrame(DWORD handle)
{
    float frame[513];
    frame[512] = 1234.5f;  // the value past the 512 the request may fill
    const DWORD got = BASS_ChannelGetData(handle, frame, BASS_DATA_FFT1024);
    Check(got == 2048u || got == 0xFFFFFFFFu);
    Check(frame[512] == 1234.5f);
    if (got != 2048u) return;
    for (int k = 0; k < 512; ++k) Check(std::isfinite(frame[k]) && frame[k] >= 0.0f);
}

void Exercise(DWORD handle, fuzzing::TInputReader& steer)
{
    const QWORD length = BASS_ChannelGetLength(handle);
    Check(length != ~QWORD(0));
    Check(length % 4 == 0);
    const int levels = steer.Byte() % kMaxLevelReads;
    for (int i = 0; i < levels; ++i) {
        const DWORD level = BASS_ChannelGetLevel(handle);
        if (level == 0xFFFFFFFFu) break;
        Check((level & 0xFFFF) <= 32768 && (level >> 16) <= 32768);
    }
    QWORD position = BASS_ChannelGetPosition(handle);
    Check(position % 4 == 0);
    Check(position <= BASS_ChannelGetLength(handle));

    const int frames = steer.Byte() % kMaxFftReads;
    for (int i = 0; i < frames; ++i) CheckFrame(handle);

    // Seeks: anywhere in the declared length, past it, and back to the start.
    const QWORD targets[] = {length ? QWORD(steer.Word()) % length : 0, length, length + 4 * QWORD(steer.Byte()),
                             QWORD(steer.Word()), 0};
    for (const QWORD target : targets) {
        BASS_ChannelSetPosition(handle, target);
        position = BASS_ChannelGetPosition(handle);
        Check(position % 4 == 0);
        CheckFrame(handle);
        const DWORD level = BASS_ChannelGetLevel(handle);
        Check(level == 0xFFFFFFFFu || ((level & 0xFFFF) <= 32768 && (level >> 16) <= 32768));
    }
    const float seconds = BASS_ChannelBytes2Seconds(handle, BASS_ChannelGetLength(handle));
    Check(std::isfinite(seconds) && seconds >= 0.0f);
    const DWORD active = BASS_ChannelIsActive(handle);
    Check(active == BASS_ACTIVE_STOPPED || active == BASS_ACTIVE_PLAYING);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    BASS_Init(0, 44100, 0, nullptr, nullptr);  // the silent output: no sound card needed
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The first byte picks the file's extension and which streams to make; the file
    // holds the rest, so a seed file is seen whole.
    fuzzing::TInputReader head(data, size);
    const std::uint8_t choice = head.Byte();
    const fuzzing::TInputFile file(head.Rest(), head.RestSize(), kExtensions[choice % 6]);
    // The steering values come from the end of the input, where they disturb the
    // container least.
    fuzzing::TInputReader steer(size > 12 ? data + size - 12 : data, size > 12 ? 12 : size);

    const HSTREAM decode = BASS_StreamCreateFile(0, file.Path().c_str(), 0, 0, BASS_STREAM_DECODE);
    if (decode) {
        Exercise(decode, steer);
        Check(BASS_StreamFree(decode));
    } else if (choice & 0x40) {
        // The program tries module music when a decoding stream cannot be made.
        const HMUSIC music = BASS_MusicLoad(0, file.Path().c_str(), 0, 0, BASS_STREAM_DECODE, 0);
        if (music) {
            Exercise(music, steer);
            BASS_StreamFree(music);
        }
    }
    if (choice & 0x80) {
        // A playable stream on the same file, released without being played: it shares
        // the decoding with a stream that may still be reading.
        const HSTREAM play = BASS_StreamCreateFile(0, file.Path().c_str(), 0, 0, 0);
        Check((play == 0) == (decode == 0));
        if (play) {
            CheckFrame(play);
            Check(BASS_StreamFree(play));
        }
    }
    return 0;
}
