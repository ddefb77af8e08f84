// The version of a file on disk, apart from the decoder so that what reads a file
// without FFmpeg can tell versions too.
#include <sys/stat.h>

#include "audio/bass/Decoder.h"
#include "audio/bass/Pcm.h"

namespace bass {

namespace detail {

FileVersion VersionOf(const struct stat& info)
{
    return FileVersion{std::uint64_t(info.st_dev), std::uint64_t(info.st_ino), std::int64_t(info.st_size),
                       std::int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

}  // namespace detail

std::optional<FileVersion> PathVersion(const std::string& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return detail::VersionOf(info);
}

std::optional<FileVersion> OpenFileVersion(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return detail::VersionOf(info);
}

}  // namespace bass
