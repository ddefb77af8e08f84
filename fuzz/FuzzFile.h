// A fuzz input as a file on disk, since the readers under test take paths. Each input
// gets a name of its own: the audio layer shares one decoding per file (same path,
// size and time), so reusing a name could hand a new input an old decoding.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

class TInputFile {
public:
    // extension: with its dot (".mp3"), so the decoder's probe sees a believable name.
    TInputFile(const std::uint8_t* data, std::size_t size, const char* extension)
    {
        static unsigned long counter = 0;
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/pairsound-fuzz-" + std::to_string(getpid()) + "-" +
                std::to_string(counter++) + extension;
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f) std::abort();  // the fuzzer's own fault, not the input's
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    ~TInputFile() { unlink(path_.c_str()); }
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Reads little pieces off the front of an input to steer a run; zeros once used up.
class TInputReader {
public:
    TInputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return size_ ? (--size_, *data_++) : 0; }
    std::uint32_t Word()
    {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = w << 8 | Byte();
        return w;
    }
    const std::uint8_t* Rest() const { return data_; }
    std::size_t RestSize() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace fuzzing
