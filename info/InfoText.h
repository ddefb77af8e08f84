// The texts the info window shows for one file, made in one place for the window and
// for pairsound-cli. GUI-free; any thread.
#pragma once

#include <QByteArray>
#include <QString>

#include "info/Mp3Tag.h"

// Tag bytes as text: the bytes up to the first NUL, read as Windows-1251 (one
// character per byte, the program's code page).
QString TagText(const QByteArray& bytes);

// A label's text as shown: everything before its first NUL character.
QString UpToNul(const QString& text);

// The six texts of one tab, each as its label shows it (up to the first NUL).
struct TInfoTexts {
    QString FileName;  // "Файл: " and the path
    QString Size;      // "Размер: " and the size in plain decimal digits, -1 when unreadable,
                       // "не файл" for a folder, pipe, socket or terminal
    QString Title;     // "Название: " and the title
    QString Album;     // "Альбом: " and the album
    QString Artist;    // "Исполинитель: " and the artist
    QString Comment;   // "Комментарий: " and the comment
};
TInfoTexts InfoTexts(const TMp3Tag& tag);
