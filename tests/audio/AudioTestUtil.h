// Helpers of the audio layer's tests: whole-stream reads through the decoded audio,
// and a handle that is freed when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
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

// Waits (a bounded while) until the condition holds.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The decoded cache's limit for one test, put back when it goes.
struct TCacheLimit {
    explicit TCacheLimit(std::uint64_t perFileBytes, std::uint64_t totalBytes = 0)
        : before(bass::CurrentDecodedCacheLimit())
    {
        bass::SetDecodedCacheLimit(perFileBytes, totalBytes);
    }
    ~TCacheLimit() { bass::SetDecodedCacheLimit(before.perFileBytes, before.totalBytes); }
    TCacheLimit(const TCacheLimit&) = delete;
    TCacheLimit& operator=(const TCacheLimit&) = delete;
    bass::DecodedCacheLimit before;
};

// Sets an environment variable for a scope (value null: unsets it), then puts back
// what was there.
struct TScopedEnv {
    TScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) before_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~TScopedEnv()
    {
        if (before_) setenv(name_.c_str(), before_->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> before_;
};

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
