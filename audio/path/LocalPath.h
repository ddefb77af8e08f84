// File names between the system and the program's text, without loss. A Linux file
// name is bytes, not necessarily UTF-8 (a Latin-1 name copied from an old disk); Qt's
// own conversions turn every byte that is not UTF-8 into U+FFFD, after which the file
// can no longer be found. Every path that comes from the system (the command line,
// the open dialog, a folder listing) is read with FromBytes, and every path that goes
// to it (open, stat, the decoder, the tag reader) is written with ToBytes; Qt's file
// classes never see such a name.
//
// GUI-free; any thread.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QUrl>

namespace localpath {

// Valid UTF-8 reads as its characters; a byte that is not part of valid UTF-8 reads
// as the lone surrogate U+DC00 + byte (U+DC80 to U+DCFF), which ToBytes turns back
// into that byte. ToBytes(FromBytes(b)) == b for any bytes b.
QString FromBytes(QByteArrayView bytes);
QByteArray ToBytes(const QString& name);

// A name from the command line, made absolute against the current folder and cleaned
// of "." and ".." the way the program shows paths ("a/../b.wav" is "<cwd>/b.wav").
QString AbsoluteFromArgument(const char* argument);

// The path of a file:// URL (a dropped file), from its percent-encoded bytes: Qt's
// toLocalFile() leaves a byte that is not UTF-8 as the text "%E9".
QString FromLocalFileUrl(const QUrl& url);

// A path that a file dialog decoded (every byte that is not UTF-8 became U+FFFD; Qt's
// own dialog does not even list such a name, a desktop's native one hands it over
// decoded): the one file on disk it stands for, found by comparing each component with
// the folder's entries as Qt decodes them. The path itself when it exists or holds no
// U+FFFD, or when no single file matches.
QString RecoverDecodedPath(const QString& path);

}  // namespace localpath
