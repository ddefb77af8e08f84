#include "audio/bass/Probe.h"

#include <sys/stat.h>

#include <cstdint>
#include <new>

namespace bass {

std::optional<StreamParameters> ProbeFile(const std::string& path)
{
    // As when a stream is opened: a named pipe or a device could keep a read waiting
    // for ever, and a folder holds nothing to decode.
    struct stat info{};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    for (const detail::FileKind kind : {detail::FileKind::Stream, detail::FileKind::Module}) {
        try {
            // One thread: a probe decodes no more than the first output.
            std::unique_ptr<detail::FileDecoder> decoder = detail::FileDecoder::Open(path, kind, nullptr, 1);
            if (!decoder) continue;
            // A file that opens but decodes to nothing gives no stream either.
            const std::int16_t* data = nullptr;
            std::size_t frames = 0;
            bool more = true;
            while (more && frames == 0) more = decoder->Next(&data, &frames);
            if (frames > 0) return decoder->Parameters();
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace bass
