// Helpers of the audio layer's tests: whole-stream reads through the decoded audio,
// and a handle that is freed when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"

namespace audiotest {

inline HSTREAM OpenDecode(const std::string& path)
{
    return BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
}

// Frees its handle on leaving the scope, so a failed assertion leaks nothing.
class Handle {
public:
    explicit Handle(DWORD h = 0) : h_(h) {}
    ~Handle()
    {
        if (h_) BASS_StreamFree(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    DWORD get() const { return h_; }
    operator DWORD() const { return h_; }

private:
    DWORD h_;
};

// Every decoded sample of a stream, interleaved stereo.
inline std::vector<std::int16_t> AllSamples(DWORD handle)
{
    auto audio = bass::ChannelAudio(handle);
    if (!audio) return {};
    audio->WaitComplete();
    std::vector<std::int16_t> out(audio->Frames() * 2);
    const std::size_t got = audio->CopyFrames(0, audio->Frames(), out.data());
    out.resize(got * 2);
    return out;
}

inline std::vector<std::uint8_t> LittleEndian16(const std::vector<std::int16_t>& samples)
{
    std::vector<std::uint8_t> bytes;
    for (std::int16_t s : samples) {
        bytes.push_back(std::uint8_t(std::uint16_t(s) & 0xFF));
        bytes.push_back(std::uint8_t(std::uint16_t(s) >> 8));
    }
    return bytes;
}

}  // namespace audiotest
