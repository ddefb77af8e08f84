/*
 * Converts file names between raw system bytes and QString so that no byte is lost, and finds on
 * disk the file behind a path that was already decoded with loss. FromBytes and ToBytes are the
 * inverse pair the rest is built on: the argument and URL readers feed their bytes through
 * FromBytes, and the disk lookups go out through ToBytes. Recovery walks a path component by
 * component, listing a folder only where a component holds U+FFFD and is not found as written. No
 * state is kept between calls.
 */
#include "audio/path/LocalPath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include <QDir>
#include <QStringList>

namespace localpath {
namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // + the byte, for bytes 0x80 to 0xFF

// The length of the valid UTF-8 sequence at bytes[i] (1 to 4), 0 when it is not one:
// no overlong forms, no encoded surrogates, nothing above U+10FFFF.
int ValidSequence(QByteArrayView bytes, qsizetype i, char32_t* code)
{
    const auto at = [&](qsizetype k) { return std::uint8_t(bytes[k]); };
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
        *code = lead;
        return 1;
    }
    int length = 0;
    char32_t value = 0, least = 0;
    // 0xC0, 0xC1 and 0xF5 upwards never begin valid UTF-8. least is the smallest code that needs
    // this length: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which is above 0x80 and accepted.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07, least = 0x10000;
    else return 0;
    if (i + length > bytes.size()) return 0;
    for (int k = 1; k < length; ++k) {
        const std::uint8_t next = at(i + k);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // E0 80 AF adds up to 0x2F, below 0x800, so it is refused as overlong. Refusing encoded
    // surrogates keeps U+DC80 to U+DCFF free to mean escaped bytes only.
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *code = value;
    return length;
}

void AppendUtf8(QByteArray& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

bool Exists(const QString& path)
{
    struct stat info {};
    // lstat does not follow links, so a dangling symlink counts as existing; any failure counts as
    // absent.
    return ::lstat(ToBytes(path).constData(), &info) == 0;
}

// The entries of a folder whose names Qt's decoding makes equal to `decoded`.
QStringList EntriesDecodedAs(const QString& folder, const QString& decoded)
{
    QStringList found;
    // An empty folder is the part before a path's leading slash, hence the root.
    const QByteArray where = folder.isEmpty() ? QByteArray("/") : ToBytes(folder);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(where.constData()), ::closedir);
    if (!dir) return found;
    while (const dirent* entry = ::readdir(dir.get())) {
        const QByteArray name(entry->d_name);
        if (QString::fromUtf8(name) == decoded) found << FromBytes(name);
    }
    return found;
}

}  // namespace

QString FromBytes(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        char32_t code = 0;
        const int length = ValidSequence(bytes, i, &code);
        if (length == 0) {
            // Only this one byte is escaped and reading resumes at the next, so E9 74 becomes
            // U+DCE9 followed by "t".
            text += QChar(char16_t(kEscapeBase + std::uint8_t(bytes[i])));
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            text += QChar(QChar::highSurrogate(code));
            text += QChar(QChar::lowSurrogate(code));
        } else {
            text += QChar(char16_t(code));
        }
        i += length;
    }
    return text;
}

QByteArray ToBytes(const QString& name)
{
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        // Pairs must be tested before escapes: U+1F480 is D83D DC80, and its second half alone
        // would be taken for byte 0x80.
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && QChar::isLowSurrogate(name[i + 1].unicode())) {
            AppendUtf8(out, QChar::surrogateToUcs4(c, name[i + 1].unicode()));
            ++i;
        } else if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
            out += char(c - kEscapeBase);
        } else if (QChar::isSurrogate(c)) {
            AppendUtf8(out, 0xFFFD);  // a lone surrogate that stands for no byte
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

QString AbsoluteFromArgument(const char* argument)
{
    QString path = FromBytes(argument);
    if (!path.startsWith(u'/')) {
        std::vector<char> cwd(4096);
        while (!::getcwd(cwd.data(), cwd.size())) {
            // Only a buffer too small is worth retrying; on other errors the path stays relative.
            if (errno != ERANGE) return QDir::cleanPath(path);
            cwd.resize(cwd.size() * 2);
        }
        path = FromBytes(cwd.data()) + u'/' + path;
    }
    // cleanPath works on the characters alone, so the escapes pass through unchanged.
    return QDir::cleanPath(path);
}

QString FromLocalFileUrl(const QUrl& url)
{
    if (!url.isLocalFile()) return QString();
    // The fully encoded path is plain ASCII, so toLatin1 loses nothing, and %E9 then becomes the
    // single byte E9.
    return FromBytes(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
}

QString RecoverDecodedPath(const QString& path)
{
    if (!path.contains(QChar(QChar::ReplacementCharacter)) || Exists(path)) return path;
    const QStringList parts = path.split(u'/');
    QString recovered;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts[i];
        // Taken before the slash is added: for the last part of "/music/x" it is "/music".
        const QString folder = recovered;
        if (i > 0) recovered += u'/';
        if (part.contains(QChar(QChar::ReplacementCharacter)) && !Exists(recovered + part)) {
            const QStringList matches = EntriesDecodedAs(folder, part);
            // With no match or several, guessing could open the wrong file, so the path goes back
            // untouched.
            if (matches.size() != 1) return path;
            recovered += matches[0];
        } else {
            recovered += part;
        }
    }
    return recovered;
}

}  // namespace localpath
