// The texts of the info window, made from a tag record: prefixes, sizes, the code page
// of tag bytes and the cut at the first NUL.
#include <gtest/gtest.h>

#include "info/InfoText.h"

namespace {

// Every case hands raw bytes to TagText and compares the decoded text. Two cases carry bytes after
// a NUL, so decoding and cutting are checked together: C0 C1 00 C2 gives two letters, not three.
TEST(TagText, ReadsWindows1251)
{
    const struct {
        // A bare literal ends at its first NUL when it becomes a QByteArray, so the cases with a
        // NUL inside pass their length.
        QByteArray Bytes;
        QString Text;
    } cases[] = {
        {"", ""},
        {"Plain ASCII 123", "Plain ASCII 123"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", QStringLiteral("Привет")},
        {"\xC0\xFF\xB8\xA8", QStringLiteral("АяёЁ")},
        {"\x96\x85\xAB\xBB", QStringLiteral("–…«»")},
        {QByteArray("AB\0CD", 5), "AB"},
        {QByteArray("\0CD", 3), ""},
        {QByteArray("\xC0\xC1\0\xC2", 4), QStringLiteral("АБ")},
    };
    for (const auto& c : cases) {
        // Hex keeps the trace readable for bytes that are not valid UTF-8.
        SCOPED_TRACE(c.Bytes.toHex().toStdString());
        EXPECT_EQ(TagText(c.Bytes), c.Text);
    }
}

TEST(UpToNul, CutsAtTheFirstNul)
{
    EXPECT_EQ(UpToNul(""), "");
    EXPECT_EQ(UpToNul("abc"), "abc");
    // The count of 8 takes in both NULs; without it the conversion would stop at the first one and
    // UpToNul would have nothing to cut.
    EXPECT_EQ(UpToNul(QString::fromUtf16(u"ab\0cd\0ef", 8)), "ab");
    EXPECT_EQ(UpToNul(QString::fromUtf16(u"\0ab", 3)), "");
}

TEST(InfoTexts, PrefixesAndValues)
{
    TMp3Tag tag;
    tag.FileName = QStringLiteral("/music/Песня.mp3");
    tag.Title = "\xCF\xE5\xF1\xED\xFF";  // "Песня"
    tag.Artist = "Band";
    tag.Album = QByteArray("AB\0CD", 5);
    tag.Year = "1999";
    tag.Comment = QByteArray("Note\0\7", 6);
    const struct {
        // 2147483648 is one past the signed 32-bit maximum, and 8589934592 is 2^33, which would
        // become 0 if cut to 32 bits.
        std::int64_t Size;
        QString Shown;
    } sizes[] = {
        {0, QStringLiteral("Размер: 0")},
        {-1, QStringLiteral("Размер: -1")},
        {1234567, QStringLiteral("Размер: 1234567")},
        {2147483648LL, QStringLiteral("Размер: 2147483648")},
        {8589934592LL, QStringLiteral("Размер: 8589934592")},
    };
    for (const auto& s : sizes) {
        tag.Size = s.Size;
        const TInfoTexts texts = InfoTexts(tag);
        EXPECT_EQ(texts.Size, s.Shown);
        EXPECT_EQ(texts.FileName, QStringLiteral("Файл: /music/Песня.mp3"));
        EXPECT_EQ(texts.Title, QStringLiteral("Название: Песня"));
        EXPECT_EQ(texts.Album, QStringLiteral("Альбом: AB"));
        EXPECT_EQ(texts.Artist, QStringLiteral("Исполинитель: Band"));
        EXPECT_EQ(texts.Comment, QStringLiteral("Комментарий: Note"));
    }
}

TEST(InfoTexts, EmptyTagShowsPrefixesOnly)
{
    // Size is not set here, so the expected -1 comes from a fresh record.
    TMp3Tag tag;
    tag.FileName = "/x/missing.mp3";
    const TInfoTexts texts = InfoTexts(tag);
    EXPECT_EQ(texts.Size, QStringLiteral("Размер: -1"));
    EXPECT_EQ(texts.Title, QStringLiteral("Название: "));
    EXPECT_EQ(texts.Album, QStringLiteral("Альбом: "));
    EXPECT_EQ(texts.Artist, QStringLiteral("Исполинитель: "));
    EXPECT_EQ(texts.Comment, QStringLiteral("Комментарий: "));
}

}  // namespace
