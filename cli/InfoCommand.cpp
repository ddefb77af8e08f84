// pairsound-cli info FILE: the file's size and ID3v1 texts, as the info window shows
// them, in UTF-8.
#include <cstdio>

#include <QFile>
#include <QString>

#include "cli/Commands.h"
#include "info/InfoText.h"
#include "info/Mp3Tag.h"

namespace {

// Tag bytes come from the file: a control character (an escape sequence above all)
// must not reach the terminal as it is.
QByteArray Printable(const QString& text)
{
    QString shown = text;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || (c.unicode() >= 0x80 && c.unicode() < 0xA0)) c = u'?';
    return shown.toUtf8();
}

int RunInfo(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pairsound-cli info FILE\n");
        return 2;
    }
    TMp3Tag tag;
    ReadMp3TagFile(QFile::decodeName(argv[1]), tag);
    if (tag.Size < 0) {
        std::fprintf(stderr, "pairsound-cli info: cannot read '%s'\n", argv[1]);
        return 2;
    }
    const TInfoTexts texts = InfoTexts(tag);
    for (const QString* line : {&texts.FileName, &texts.Size, &texts.Title, &texts.Album, &texts.Artist, &texts.Comment})
        std::printf("%s\n", Printable(*line).constData());
    return 0;
}

[[maybe_unused]] const bool kRegistered = RegisterCliCommand({"info", "FILE", RunInfo});

}  // namespace
