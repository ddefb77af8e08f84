// The tag reader on small files generated here: sizes, tag detection, trimming, and
// files that are not plain readable files.
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QFile>

#include "info/Mp3Tag.h"
#include "tests/support/Fixtures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A field of a tag: its bytes, then padding up to its width.
struct TField {
    // A std::string can hold NULs, but only if built with a length. Text longer than the field's
    // width is cut by TagBlock.
    std::string Text;
    // The default lets {"Song"} mean a NUL-padded field and {} a field of nothing but NULs.
    char Pad = '\0';
};

// The 128-byte trailing tag with the given fields; genre 12.
Bytes TagBlock(const TField& title, const TField& artist = {}, const TField& album = {}, const TField& year = {},
               const TField& comment = {}, const char* magic = "TAG")
{
    // Three bytes of magic, without the literal's terminator, start the block. With the fields and
    // the genre that makes 3 + 30 + 30 + 30 + 4 + 30 + 1 = 128.
    Bytes block(magic, magic + 3);
    auto put = [&block](const TField& f, std::size_t width) {
        // Exactly width bytes are written whatever the text's length, which keeps the later fields
        // at their offsets: "Song" in 30 bytes is 4 characters and 26 pads.
        for (std::size_t i = 0; i < width; ++i) block.push_back(std::uint8_t(i < f.Text.size() ? f.Text[i] : f.Pad));
    };
    // The order of these calls is the layout: title at offset 3, artist at 33, album at 63, year
    // at 93, comment at 97, genre at 127.
    put(title, 30);
    put(artist, 30);
    put(album, 30);
    put(year, 4);
    put(comment, 30);
    block.push_back(12);
    return block;
}

Bytes Audio(std::size_t count)
{
    Bytes bytes(count);
    // Neighbouring bytes differ by 7 modulo 256, while 'T' to 'A' is a step of -19, so this filler
    // cannot spell the magic by chance.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = std::uint8_t(i * 7 + 3);
    return bytes;
}

Bytes Prefix(Bytes bytes, std::size_t count)
{
    // The block is taken by value, so the caller's copy keeps its length. Cutting a tag to 127
    // bytes drops just the genre.
    bytes.resize(count);
    return bytes;
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The explicit size carries NULs inside the text over; a conversion from a plain C string would
// end at the first one.
QByteArray B(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }

struct TExpect {
    std::int64_t Size;
    QByteArray Title, Artist, Album, Year, Comment;
};

// These are EXPECT checks, so one wrong field does not hide the others. The path must come back
// exactly as it was passed in.
void ExpectTag(const TMp3Tag& tag, const QString& path, const TExpect& want)
{
    EXPECT_EQ(tag.FileName, path);
    EXPECT_EQ(tag.Size, want.Size);
    EXPECT_EQ(tag.Title, want.Title);
    EXPECT_EQ(tag.Artist, want.Artist);
    EXPECT_EQ(tag.Album, want.Album);
    EXPECT_EQ(tag.Year, want.Year);
    EXPECT_EQ(tag.Comment, want.Comment);
}

struct TFileCase {
    const char* Name;
    Bytes Content;
    TExpect Want;
};

TEST(Mp3TagReader, FilesOfKnownContent)
{
    // It fills the field with no padding left, so a reader that looked for a terminator would run
    // on into the artist.
    const std::string thirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // a title of exactly 30 characters
    // The comment of the tag's 1.1 form: 28 characters, a NUL, a track number of 7.
    const std::string trackComment = std::string("Twenty-eight characters here") + '\0' + '\7';
    // "Привет" in Windows-1251.
    const std::string cyrillic = "\xCF\xF0\xE8\xE2\xE5\xF2";
    // The wanted size is that of the whole file, tag included: 5000 + 128 = 5128. In the case with
    // 10 bytes after the tag, the last 128 bytes begin at offset 10, past the magic, so no tag is
    // expected.
    const std::vector<TFileCase> cases = {
        {"empty file", {}, {0, "", "", "", "", ""}},
        {"127 bytes of a tag, too short for one", Prefix(TagBlock({"Cut"}, {"Short"}), 127), {127, "", "", "", "", ""}},
        {"exactly 128 bytes that are a tag", TagBlock({"Only"}, {"Me"}, {"Here"}, {"1999"}, {"c"}),
         {128, "Only", "Me", "Here", "1999", "c"}},
        {"tag after audio", Join(Audio(5000), TagBlock({"Song"}, {"Band"}, {"Disc"}, {"2001"}, {"Fine"})),
         {5128, "Song", "Band", "Disc", "2001", "Fine"}},
        {"lower-case magic is no tag", Join(Audio(300), TagBlock({"Song"}, {"Band"}, {}, {}, {}, "tag")),
         {428, "", "", "", "", ""}},
        {"tag not at the very end", Join(TagBlock({"Early"}), Audio(10)), {138, "", "", "", "", ""}},
        {"30-character title without padding", Join(Audio(64), TagBlock({thirty}, {"x"})),
         {192, B(thirty), "x", "", "", ""}},
        {"blank padding", TagBlock({"Title", ' '}, {"Artist", ' '}, {"Album", ' '}, {"98", ' '}, {"Note", ' '}),
         {128, "Title", "Artist", "Album", "98", "Note"}},
        {"NUL padding", TagBlock({"Title", '\0'}, {"Artist", '\0'}, {"Album", '\0'}, {"98", '\0'}, {"Note", '\0'}),
         {128, "Title", "Artist", "Album", "98", "Note"}},
        {"mixed padding, leading blanks kept", TagBlock({"  Lead \0 \0", ' '}, {"a\tb\t", '\0'}),
         {128, "  Lead", "a\tb\t", "", "", ""}},
        {"NUL inside a text stays", TagBlock({std::string("AB\0CD", 5)}), {128, B(std::string("AB\0CD", 5)), "", "", "", ""}},
        {"year of four blanks", TagBlock({"T"}, {}, {}, {"    "}), {128, "T", "", "", "", ""}},
        {"track number in the comment", TagBlock({"T"}, {}, {}, {}, {trackComment}),
         {128, "T", "", "", "", B(trackComment)}},
        {"Cyrillic title in Windows-1251", Join(Audio(1), TagBlock({cyrillic})), {129, B(cyrillic), "", "", "", ""}},
        {"magic only, all fields empty", TagBlock({}), {128, "", "", "", "", ""}},
    };
    fixtures::TempDir dir;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        // The index gives each case its own file within the shared folder.
        const std::string path = dir.File("case" + std::to_string(i) + ".mp3");
        fixtures::WriteBytes(path, cases[i].Content);
        TMp3Tag tag;
        ReadMp3TagFile(QString::fromStdString(path), tag);
        ExpectTag(tag, QString::fromStdString(path), cases[i].Want);
    }
}

// A record already filled by an earlier file keeps nothing of it.
TEST(Mp3TagReader, RecordIsEmptiedBeforeEachRead)
{
    fixtures::TempDir dir;
    const std::string tagged = dir.File("tagged.mp3"), plain = dir.File("plain.wav");
    fixtures::WriteBytes(tagged, Join(Audio(200), TagBlock({"Song"}, {"Band"}, {"Disc"}, {"2001"}, {"Fine"})));
    fixtures::WriteBytes(plain, Audio(300));
    TMp3Tag tag;
    ReadMp3TagFile(QString::fromStdString(tagged), tag);
    // If the first read had found nothing, the checks below for an emptied record would pass
    // without proving anything.
    ASSERT_EQ(tag.Title, "Song");
    ReadMp3TagFile(QString::fromStdString(plain), tag);
    ExpectTag(tag, QString::fromStdString(plain), {300, "", "", "", "", ""});
    // The record is filled again because the read of the plain file left it empty; the missing
    // file must clear real values too.
    ReadMp3TagFile(QString::fromStdString(tagged), tag);
    ReadMp3TagFile(QString::fromStdString(dir.File("missing.mp3")), tag);
    ExpectTag(tag, QString::fromStdString(dir.File("missing.mp3")), {-1, "", "", "", "", ""});
}

struct TSpecialCase {
    const char* Name;
    // Makes the file (or what stands at the path) and returns the path to read.
    std::function<std::string(const fixtures::TempDir&)> Make;
    TExpect Want;
};

TEST(Mp3TagReader, PathsThatAreNotPlainFiles)
{
    // The lambdas below capture this by reference and run inside the loop, while it is still
    // alive. Its size is 1000 + 128 = 1128.
    const Bytes tagged = Join(Audio(1000), TagBlock({"Kept"}, {"Open"}));
    const std::vector<TSpecialCase> cases = {
        {"missing file", [](const fixtures::TempDir& d) { return d.File("gone.mp3"); }, {-1, "", "", "", "", ""}},
        {"empty path", [](const fixtures::TempDir&) { return std::string(); }, {-1, "", "", "", "", ""}},
        {"read-only file",
         [&](const fixtures::TempDir& d) {
             const std::string p = d.File("ro.mp3");
             fixtures::WriteBytes(p, tagged);
             // The mode changes after the content is written, since a file already read-only could
             // refuse the write.
             chmod(p.c_str(), 0444);
             return p;
         },
         {1128, "Kept", "Open", "", "", ""}},
        {"directory",
         [](const fixtures::TempDir& d) {
             const std::string p = d.File("folder.mp3");
             mkdir(p.c_str(), 0755);
             return p;
         },
         {-1, "", "", "", "", ""}},
        // Nobody writes to the pipe: an open that waited for a writer would hang here.
        {"named pipe",
         [](const fixtures::TempDir& d) {
             const std::string p = d.File("pipe.mp3");
             mkfifo(p.c_str(), 0644);
             return p;
         },
         {-1, "", "", "", "", ""}},
        {"path through a file", [&](const fixtures::TempDir& d) {
             // A plain file stands where the path needs a folder, so the open fails although part
             // of the path exists.
             fixtures::WriteBytes(d.File("plain"), tagged);
             return d.File("plain/inside.mp3");
         },
         {-1, "", "", "", "", ""}},
    };
    for (const TSpecialCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new folder for each case keeps their files apart, and it has to live until the read
        // below is done.
        fixtures::TempDir dir;
        const QString path = QString::fromStdString(c.Make(dir));
        TMp3Tag tag;
        // A leftover value shows that the record is cleared even when nothing can be opened.
        tag.Title = "stale";
        ReadMp3TagFile(path, tag);
        ExpectTag(tag, path, c.Want);
    }
}

// The audio layer holds the file open (and a writer may too) while the tag is read.
TEST(Mp3TagReader, ReadsWhileOthersHoldTheFileOpen)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("busy.mp3");
    fixtures::WriteBytes(path, Join(Audio(500), TagBlock({"Busy"})));
    const int reader = open(path.c_str(), O_RDONLY);
    // Without O_TRUNC, opening for writing leaves the content in place. Both descriptors stay open
    // across the read and are closed before the results are checked.
    const int writer = open(path.c_str(), O_WRONLY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    TMp3Tag tag;
    ReadMp3TagFile(QString::fromStdString(path), tag);
    close(reader);
    close(writer);
    ExpectTag(tag, QString::fromStdString(path), {628, "Busy", "", "", "", ""});
}

// Sizes past 2 GiB are the true size, and the tag is found at that 64-bit offset. The
// file is sparse: only the tag is written.
TEST(Mp3TagReader, SparseFileOverTwoGigabytes)
{
    fixtures::TempDir dir;
    const std::string path = dir.File("huge.mp3");
    const Bytes block = TagBlock({"Far"}, {"Away"});
    // The first size puts the tag exactly at 2^31, one past the signed 32-bit maximum. Cut to 32
    // bits, the second would read as 1000 and the third as 0, so a narrowed size or offset shows
    // up.
    const std::vector<std::int64_t> sizes = {(std::int64_t(1) << 31) + 128, (std::int64_t(1) << 32) + 1000,
                                             (std::int64_t(1) << 33)};
    for (std::int64_t size : sizes) {
        SCOPED_TRACE(size);
        // All sizes share one path; O_TRUNC removes the previous round's tag before the file grows
        // again.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending the file this way leaves a hole that reads as zeros, so the gigabytes are not
        // written out.
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
        // The tag takes the last 128 bytes, and comparing the count catches a short write.
        ASSERT_EQ(pwrite(fd, block.data(), block.size(), off_t(size - 128)), ssize_t(block.size()));
        close(fd);
        TMp3Tag tag;
        ReadMp3TagFile(QString::fromStdString(path), tag);
        ExpectTag(tag, QString::fromStdString(path), {size, "Far", "Away", "", "", ""});
    }
}

// Paths are handed over as they are, characters outside ASCII included.
TEST(Mp3TagReader, NonAsciiPath)
{
    fixtures::TempDir dir;
    const QString path = QString::fromStdString(dir.Path()) + QStringLiteral("/Песня – «тест».mp3");
    // encodeName gives the bytes Qt uses for this name on disk, so the file is created under the
    // name that Qt would open.
    fixtures::WriteBytes(QFile::encodeName(path).toStdString(), Join(Audio(10), TagBlock({"Name"})));
    TMp3Tag tag;
    ReadMp3TagFile(path, tag);
    ExpectTag(tag, path, {138, "Name", "", "", "", ""});
}

TEST(StripTrailing, RemovesOnlyTrailingNulsAndBlanks)
{
    const struct {
        // Both sides are std::string so that cases can give a length and keep their NULs. In
        // "AB\0CD\0 " the last two bytes go, while the NUL between the letters stays.
        std::string In, Out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {std::string("\0\0\0", 3), ""},
        {std::string(" \0 \0", 4), ""},
        {"abc", "abc"},
        {"abc   ", "abc"},
        {std::string("abc\0\0", 5), "abc"},
        {std::string("abc \0 ", 6), "abc"},
        {"  abc", "  abc"},
        {std::string("AB\0CD", 5), std::string("AB\0CD", 5)},
        {std::string("AB\0CD\0 ", 7), std::string("AB\0CD", 5)},
        {"tab\t", "tab\t"},
        {"line\n", "line\n"},
        {"\xA0\xA0", "\xA0\xA0"},  // a non-breaking space of Windows-1251 is not a blank
    };
    for (const auto& c : cases) {
        // PrintToString escapes NULs and other unprintable bytes, which would garble a plain
        // trace.
        SCOPED_TRACE(::testing::PrintToString(c.In));
        QByteArray text = B(c.In);
        // The text is changed in place, so each case works on its own copy.
        StripTrailing(text);
        // QByteArray comparison includes the length, so a NUL left at the end would fail here.
        EXPECT_EQ(text, B(c.Out));
    }
}

}  // namespace
