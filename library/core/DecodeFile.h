// Opening a collection's file through the audio layer: any format it decodes, module
// music included. The audio layer must be initialised (BASS_Init) first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/Bass.h"

namespace bass {
class DecodedAudio;
}

namespace library {

// A decoding stream on a file and its decoded audio; the stream goes with the object.
class TOpenedFile {
public:
    // Error() says why when the file cannot be decoded.
    explicit TOpenedFile(const std::string& path);
    ~TOpenedFile();
    TOpenedFile(const TOpenedFile&) = delete;
    TOpenedFile& operator=(const TOpenedFile&) = delete;

    const bass::DecodedAudio* Audio() const { return audio_.get(); }
    const std::string& Error() const { return error_; }
    // Whether Error() is the moment's rather than the file's: the system would not open
    // it (too many open files, no memory, no permission now), so another try may work.
    bool ErrorPassing() const { return passing_; }

private:
    DWORD handle_ = 0;
    std::shared_ptr<const bass::DecodedAudio> audio_;
    std::string error_;
    bool passing_ = false;
};

// Reads the decoded audio through from its start as the decoder delivers it (waiting for
// it), handing it to use a piece at a time: pieces small enough to stay in the
// processor's cache while use works on them. The frames read; fewer than the audio's
// when its decode stopped early (Failure says why).
std::uint64_t ReadThrough(const bass::DecodedAudio& audio, const std::function<void(std::span<const std::int16_t>)>& use);

// The whole decoded file: interleaved stereo int16 at 44,100 Hz. Empty with *error set
// when it cannot be decoded.
std::vector<std::int16_t> DecodeWhole(const std::string& path, std::string* error);
// frames sample frames of the file from firstFrame on (fewer where it ends), read
// through the decoded audio, so only the stretch is copied out.
std::vector<std::int16_t> DecodeStretch(const std::string& path, std::uint64_t firstFrame, std::uint64_t frames);

}  // namespace library
