// File names between the system's bytes and the program's text: every name comes
// back as the bytes it was, valid UTF-8 reads as its characters, and a path that Qt's
// dialog decoded lossily is found again on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QString>

#include "audio/path/LocalPath.h"
#include "tests/support/Fixtures.h"

namespace {

using localpath::FromBytes;
using localpath::ToBytes;

TEST(LocalPath, EveryNameComesBackAsItsBytes)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        bool utf8;  // valid UTF-8: reads as Qt reads it
    };
    QByteArray everyByte;
    for (int b = 1; b < 256; ++b) everyByte += char(b);
    const Case cases[] = {
        {"ASCII", "/tmp/song 1.wav", true},
        {"Cyrillic", "/tmp/Мои записи/Запись.mp3", true},
        {"four-byte character", "/tmp/\xF0\x9F\x8E\xB5.wav", true},
        {"Latin-1 byte", "/tmp/caf\xE9.wav", false},
        {"overlong slash", "/tmp/a\xC0\xAF" "b.wav", false},
        {"encoded surrogate", "/tmp/\xED\xA0\x80.wav", false},
        {"sequence cut short", "/tmp/\xE2\x82.wav", false},
        {"beyond U+10FFFF", "/tmp/\xF4\x90\x80\x80.wav", false},
        {"lone continuation byte", "\x80", false},
        {"every byte", everyByte, false},
        {"empty", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = FromBytes(c.bytes);
        EXPECT_EQ(ToBytes(text), c.bytes);
        if (c.utf8) {
            EXPECT_EQ(text, QString::fromUtf8(c.bytes));
        } else {
            EXPECT_NE(ToBytes(QString::fromUtf8(c.bytes)), c.bytes) << "Qt's own decoding loses it";
        }
    }
    // A byte that is not UTF-8 reads as U+DC00 + the byte, the rest as characters.
    EXPECT_EQ(FromBytes("caf\xE9"), QStringLiteral("caf") + QChar(char16_t(0xDCE9)));
}

TEST(LocalPath, ArgumentsAreMadeAbsoluteWithoutLoss)
{
    fixtures::TempDir dir;
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(ToBytes(localpath::AbsoluteFromArgument("sub/../caf\xE9.wav")), QByteArray(cwd) + "/caf\xE9.wav");
    EXPECT_EQ(ToBytes(localpath::AbsoluteFromArgument("/x/./y\xFF.mp3")), QByteArray("/x/y\xFF.mp3"));
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(LocalPath, ADroppedFileUrlKeepsItsBytes)
{
    EXPECT_EQ(ToBytes(localpath::FromLocalFileUrl(QUrl::fromEncoded("file:///tmp/caf%E9%201.wav"))),
              QByteArray("/tmp/caf\xE9 1.wav"));
    EXPECT_EQ(localpath::FromLocalFileUrl(QUrl::fromEncoded("file:///tmp/%D0%97%D0%B0.mp3")), QString::fromUtf8("/tmp/За.mp3"));
    EXPECT_EQ(localpath::FromLocalFileUrl(QUrl("http://example.org/a.wav")), QString());
}

TEST(LocalPath, APathTheDialogDecodedLossilyIsFoundAgain)
{
    fixtures::TempDir dir;
    const std::string folder = dir.File("d\xE9mos");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string file = folder + "/caf\xE9.wav";
    fixtures::WriteBytes(file, {1, 2, 3});
    const QString decoded = QString::fromUtf8(file);  // as Qt's dialog hands it over
    ASSERT_TRUE(decoded.contains(QChar(QChar::ReplacementCharacter)));
    EXPECT_EQ(ToBytes(localpath::RecoverDecodedPath(decoded)), QByteArray::fromStdString(file));

    // Two names that Qt decodes alike: nothing is guessed.
    fixtures::WriteBytes(folder + "/caf\xE8.wav", {4});
    EXPECT_EQ(localpath::RecoverDecodedPath(decoded), decoded);
    // A name that exists as it stands is left alone.
    const QString plain = QString::fromStdString(dir.File("plain.wav"));
    EXPECT_EQ(localpath::RecoverDecodedPath(plain), plain);
}

}  // namespace
