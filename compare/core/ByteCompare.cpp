#include "compare/core/ByteCompare.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/bass/Pcm.h"
#include "audio/path/LocalPath.h"

namespace compare {
namespace {

constexpr std::size_t kBlockBytes = 1 << 20;

// One file opened for reading. Only regular files are read: a named pipe would block
// the comparison for ever (its open waits for a writer), and a device or a folder has
// no bytes of a recording to compare.
class TReadFile {
public:
    explicit TReadFile(const QString& name) : name_(name)
    {
        const QByteArray local = localpath::ToBytes(name);
        // Non-blocking only for the open itself, so that a pipe cannot hold it.
        fd_ = ::open(local.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) Fail("Cannot open file", std::strerror(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) Fail("Cannot open file", std::strerror(errno));
        if (S_ISDIR(st.st_mode)) Fail("Cannot open file", "it is a folder");
        if (!S_ISREG(st.st_mode)) Fail("Cannot open file", "not a regular file");
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) Fail("Cannot open file", std::strerror(errno));
        size_ = std::int64_t(st.st_size);
        version_ = bass::OpenFileVersion(fd_);
    }
    ~TReadFile()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    TReadFile(const TReadFile&) = delete;
    TReadFile& operator=(const TReadFile&) = delete;

    std::int64_t Size() const { return size_; }

    // Reads count bytes, going on after short reads; fewer only at the end of the file.
    std::size_t Read(char* buffer, std::size_t count)
    {
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::read(fd_, buffer + got, count - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Fail("Cannot read file", std::strerror(errno));
            if (n == 0) break;
            got += std::size_t(n);
        }
        return got;
    }

    // A file that shrank, grew or was rewritten while it was read gave bytes of no one
    // version of it: that is an error, not an answer.
    void CheckUnchanged()
    {
        if (bass::OpenFileVersion(fd_) != version_) Fail("File changed while it was read", "compare again");
    }

private:
    [[noreturn]] void Fail(const char* what, const char* why)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw std::runtime_error(
            QStringLiteral("%1 \"%2\": %3").arg(QString::fromUtf8(what), name_, QString::fromLocal8Bit(why)).toStdString());
    }

    const QString name_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::optional<bass::FileVersion> version_;
};

}  // namespace

bool FilesHaveSameBytes(const QString& fileName1, const QString& fileName2)
{
    TReadFile file1(fileName1);
    TReadFile file2(fileName2);
    // Pseudo-files (under /proc, /sys) report a size of 0 whatever they hold, so only
    // two sizes that are both known can tell the files apart unread.
    if (file1.Size() != 0 && file2.Size() != 0 && file1.Size() != file2.Size()) return false;

    auto buffer1 = std::make_unique<char[]>(kBlockBytes);
    auto buffer2 = std::make_unique<char[]>(kBlockBytes);
    for (;;) {
        const std::size_t got1 = file1.Read(buffer1.get(), kBlockBytes);
        const std::size_t got2 = file2.Read(buffer2.get(), kBlockBytes);
        if (got1 != got2) {
            // Unequal ends: different files, unless one of them changed under the read.
            file1.CheckUnchanged();
            file2.CheckUnchanged();
            return false;
        }
        if (std::memcmp(buffer1.get(), buffer2.get(), got1) != 0) return false;
        if (got1 < kBlockBytes) break;  // both at their ends
    }
    file1.CheckUnchanged();
    file2.CheckUnchanged();
    return true;
}

}  // namespace compare
