#include "info/InfoText.h"

#include <QStringDecoder>

QString TagText(const QByteArray& bytes)
{
    const qsizetype nul = bytes.indexOf('\0');
    const QByteArray shown = nul < 0 ? bytes : bytes.left(nul);
    // Made per call: a decoder keeps state between calls. Qt reaches this code page
    // through ICU only (not through QStringConverter::encodingForName).
    QStringDecoder decoder("windows-1251");
    return decoder.decode(shown);
}

QString UpToNul(const QString& text)
{
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

TInfoTexts InfoTexts(const TMp3Tag& tag)
{
    TInfoTexts texts;
    texts.FileName = UpToNul(QStringLiteral("Файл: ") + tag.FileName);
    // A pipe or a folder has no size to give; "-1" would read as a number.
    texts.Size = QStringLiteral("Размер: ") + (tag.NotAFile ? QStringLiteral("не файл") : QString::number(tag.Size));
    texts.Title = QStringLiteral("Название: ") + TagText(tag.Title);
    texts.Album = QStringLiteral("Альбом: ") + TagText(tag.Album);
    texts.Artist = QStringLiteral("Исполинитель: ") + TagText(tag.Artist);
    texts.Comment = QStringLiteral("Комментарий: ") + TagText(tag.Comment);
    return texts;
}
