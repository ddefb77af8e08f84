// The ID3v1 tag reader: a file's size and the five texts of its trailing 128-byte tag.
// GUI-free; any thread.
#pragma once

#include <cstdint>
#include <QByteArray>
#include <QString>

// Tag texts are kept as the file's bytes (Windows-1251 by the program's convention),
// with only trailing NULs and blanks removed.
struct TMp3Tag {
    QString FileName;     // the path exactly as handed to the reader
    QByteArray Title;     // at most 30 bytes
    QByteArray Artist;    // at most 30 bytes
    QByteArray Album;     // at most 30 bytes
    QByteArray Year;      // at most 4 bytes
    QByteArray Comment;   // at most 30 bytes
    std::int64_t Size = -1;  // file length in bytes; -1 when it cannot be opened or measured
    bool NotAFile = false;   // it opened, but is a folder, pipe, socket or terminal: no length at all
};

// Fills tag from the file at path: one read-only open that excludes no other reader
// or writer, one positioned read of the last 128 bytes. Never fails: what cannot be
// read stays empty.
void ReadMp3TagFile(const QString& path, TMp3Tag& tag);

// Removes trailing NUL (0) and blank (32) characters in place.
void StripTrailing(QByteArray& text);
