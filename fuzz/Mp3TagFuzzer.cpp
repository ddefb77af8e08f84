// The ID3v1 reader on arbitrary files: it must not crash, must report the file's true
// size, and must give the texts that the last 128 bytes hold, each checked here
// against a plain reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QByteArray>
#include <QString>

#include "fuzz/FuzzFile.h"
#include "info/InfoText.h"
#include "info/Mp3Tag.h"

namespace {

QByteArray Expected(const std::uint8_t* data, std::size_t size, std::size_t offset, std::size_t length)
{
    if (size < 128 || std::memcmp(data + size - 128, "TAG", 3) != 0) return {};
    const char* field = reinterpret_cast<const char*>(data + size - 128 + offset);
    std::size_t n = length;
    while (n > 0 && (field[n - 1] == '\0' || field[n - 1] == ' ')) --n;
    return QByteArray(field, qsizetype(n));
}

void Check(bool condition)
{
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzzing::TInputFile file(data, size, ".mp3");
    const QString path = QString::fromStdString(file.Path());
    TMp3Tag tag;
    tag.Title = "left over from an earlier file";
    ReadMp3TagFile(path, tag);

    Check(tag.FileName == path);
    Check(tag.Size == std::int64_t(size));
    Check(tag.Title == Expected(data, size, 3, 30));
    Check(tag.Artist == Expected(data, size, 33, 30));
    Check(tag.Album == Expected(data, size, 63, 30));
    Check(tag.Year == Expected(data, size, 93, 4));
    Check(tag.Comment == Expected(data, size, 97, 30));

    // The texts of the info window from whatever bytes the tag held.
    const TInfoTexts texts = InfoTexts(tag);
    Check(!texts.FileName.isEmpty() && !texts.Size.isEmpty());
    for (const QString* t : {&texts.Title, &texts.Album, &texts.Artist, &texts.Comment})
        Check(!t->contains(QChar(0)));

    // StripTrailing on the raw input as well (any length, any bytes).
    QByteArray raw(reinterpret_cast<const char*>(data), qsizetype(size));
    StripTrailing(raw);
    Check(raw.size() <= qsizetype(size));
    Check(raw.isEmpty() || (raw.back() != '\0' && raw.back() != ' '));
    Check(std::memcmp(raw.constData(), data, std::size_t(raw.size())) == 0);
    return 0;
}
