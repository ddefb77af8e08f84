#include "compare/core/ByteCompare.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <QFile>
#include <QFileInfo>

namespace compare {
namespace {

constexpr qint64 kBlockBytes = 1 << 20;

[[noreturn]] void Fail(const QString& what, const QFile& file)
{
    throw std::runtime_error(
        QStringLiteral("%1 \"%2\": %3").arg(what, file.fileName(), file.errorString()).toStdString());
}

void Open(QFile& file)
{
    // A directory opens on some systems and then fails to read; refuse it plainly.
    if (QFileInfo(file.fileName()).isDir()) {
        throw std::runtime_error(
            QStringLiteral("Cannot open file \"%1\": it is a folder").arg(file.fileName()).toStdString());
    }
    if (!file.open(QIODevice::ReadOnly)) Fail(QStringLiteral("Cannot open file"), file);
}

// Reads count bytes; fewer only when the file ends early (it shrank since its size
// was taken), which the caller treats as a difference.
qint64 ReadBlock(QFile& file, char* buffer, qint64 count)
{
    qint64 got = 0;
    while (got < count) {
        const qint64 n = file.read(buffer + got, count - got);
        if (n < 0) Fail(QStringLiteral("Cannot read file"), file);
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace

bool FilesHaveSameBytes(const QString& fileName1, const QString& fileName2)
{
    QFile file1(fileName1);
    QFile file2(fileName2);
    Open(file1);
    Open(file2);
    const qint64 size = file1.size();
    if (size != file2.size()) return false;

    auto buffer1 = std::make_unique<char[]>(kBlockBytes);
    auto buffer2 = std::make_unique<char[]>(kBlockBytes);
    for (qint64 done = 0; done < size;) {
        const qint64 want = std::min(kBlockBytes, size - done);
        const qint64 got1 = ReadBlock(file1, buffer1.get(), want);
        const qint64 got2 = ReadBlock(file2, buffer2.get(), want);
        // A file that shrank while being read is no longer the same file.
        if (got1 != want || got2 != want) return false;
        if (std::memcmp(buffer1.get(), buffer2.get(), size_t(want)) != 0) return false;
        done += want;
    }
    return true;
}

}  // namespace compare
