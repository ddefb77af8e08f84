// FFmpeg's decoding of a file held against audio read otherwise (PcmWav.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/bass/Decoder.h"
#include "audio/bass/PcmWav.h"

namespace bass {

bool DecodesTo(const std::string& path, const DecodedAudio& expected, const std::atomic<bool>* stop)
{
    // One thread: this runs beside the work that waits for its answer.
    const std::unique_ptr<detail::FileDecoder> decoder =
        detail::FileDecoder::Open(path, detail::FileKind::Stream, stop, 1);
    if (!decoder || !(decoder->Version() == expected.Version())) return false;
    const std::uint64_t total = expected.Frames();
    std::vector<std::int16_t> read;
    std::uint64_t at = 0;
    const std::int16_t* decoded = nullptr;
    std::size_t frames = 0;
    for (bool more = true; more;) {
        more = decoder->Next(&decoded, &frames);
        if (frames == 0) continue;
        if (frames > total - at) return false;
        read.resize(std::max(read.size(), frames * kChannels));
        if (expected.CopyFrames(at, frames, read.data()) != frames ||
            std::memcmp(read.data(), decoded, frames * kBytesPerFrame) != 0)
            return false;
        at += frames;
    }
    return at == total && decoder->Failure().empty() && expected.Failure().empty() &&
           !(stop && stop->load(std::memory_order_relaxed));
}

}  // namespace bass
