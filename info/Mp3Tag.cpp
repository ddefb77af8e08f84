#include "info/Mp3Tag.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/path/LocalPath.h"

namespace {

// The trailing tag: 128 bytes, "TAG" then the fixed-width fields.
constexpr qsizetype kTagBytes = 128;
struct TTagField {
    qsizetype Offset;
    qsizetype Length;
    QByteArray TMp3Tag::*Member;
};
constexpr TTagField kTagFields[] = {
    {3, 30, &TMp3Tag::Title},  {33, 30, &TMp3Tag::Artist}, {63, 30, &TMp3Tag::Album},
    {93, 4, &TMp3Tag::Year},   {97, 30, &TMp3Tag::Comment},
};

// The length of what fd refers to, or -1. Only files and block devices have one; a
// directory, pipe, socket or terminal has none that a tag could end (*notAFile).
std::int64_t LengthOf(int fd, bool* notAFile)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
    if (S_ISBLK(st.st_mode)) {
        const off_t end = lseek(fd, 0, SEEK_END);
        return end < 0 ? -1 : static_cast<std::int64_t>(end);
    }
    *notAFile = true;
    return -1;
}

// Reads exactly count bytes at offset; false when fewer arrive.
bool ReadAt(int fd, char* buffer, qsizetype count, std::int64_t offset)
{
    qsizetype done = 0;
    while (done < count) {
        const ssize_t got = pread(fd, buffer + done, static_cast<size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += got;
    }
    return true;
}

}  // namespace

void ReadMp3TagFile(const QString& path, TMp3Tag& tag)
{
    tag.FileName = path;
    tag.Title.clear();
    tag.Artist.clear();
    tag.Album.clear();
    tag.Year.clear();
    tag.Comment.clear();
    tag.Size = -1;
    tag.NotAFile = false;

    // Read-only and without any lock, so the audio layer may hold the file open at the
    // same time. O_NONBLOCK keeps the open of a named pipe from waiting for a writer.
    const QByteArray localPath = localpath::ToBytes(path);
    if (localPath.isEmpty()) return;
    int fd;
    do {
        fd = open(localPath.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;

    tag.Size = LengthOf(fd, &tag.NotAFile);
    char block[kTagBytes];
    const bool haveBlock = tag.Size >= kTagBytes && ReadAt(fd, block, kTagBytes, tag.Size - kTagBytes);
    // A failed close may mean the read cannot be trusted (a network file system); the
    // size stays, the texts do not.
    const bool closed = close(fd) == 0;
    if (!haveBlock || !closed) return;

    const QByteArray bytes(block, kTagBytes);
    if (!bytes.startsWith("TAG")) return;
    for (const TTagField& field : kTagFields) {
        QByteArray& text = tag.*field.Member;
        text = bytes.mid(field.Offset, field.Length);
        StripTrailing(text);
    }
}

void StripTrailing(QByteArray& text)
{
    qsizetype end = text.size();
    while (end > 0 && (text[end - 1] == '\0' || text[end - 1] == ' ')) --end;
    text.truncate(end);
}
