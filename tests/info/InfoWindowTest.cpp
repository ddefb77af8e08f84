// The info window on real widgets: its layout, and what ShowFileInfo puts on a tab,
// into the state and into the slot window's caption, from files generated here.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <QGroupBox>
#include <QLabel>
#include <QTabWidget>

#include "audio/SlotWindow.h"
#include "info/Mp3Tag.h"
#include "info/UInfo.h"
#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/Startup.h"
#include "tests/support/Fixtures.h"

// Readable failure output for texts.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

using Bytes = std::vector<std::uint8_t>;

// Some bytes that stand for audio, then a tag with these fields (each at most its width).
Bytes TaggedFile(std::size_t audioBytes, const std::string& title, const std::string& artist,
                 const std::string& album, const std::string& comment)
{
    Bytes bytes(audioBytes, 0x55);
    for (char c : {'T', 'A', 'G'}) bytes.push_back(std::uint8_t(c));
    for (const auto& [text, width] : std::vector<std::pair<std::string, std::size_t>>{
             {title, 30}, {artist, 30}, {album, 30}, {"2024", 4}, {comment, 30}})
        for (std::size_t i = 0; i < width; ++i) bytes.push_back(std::uint8_t(i < text.size() ? text[i] : 0));
    bytes.push_back(0);
    return bytes;
}

// The six labels of one tab, top to bottom as the window orders them.
struct TTabLabels {
    QLabel *Name, *Size, *Title, *Album, *Artist, *Comment;
};
TTabLabels Tab(std::uint8_t slot)
{
    if (slot == 0)
        return {FInfo->FNameLbl, FInfo->FSizeLbl, FInfo->TNameLbl, FInfo->AulbomLbl, FInfo->AuthorLbl, FInfo->CommentLbl};
    return {FInfo->FNameLbl1, FInfo->FSizeLbl1, FInfo->TNameLbl1, FInfo->AulbomLbl1, FInfo->AuthorLbl1,
            FInfo->CommentLbl1};
}
std::vector<QString> Texts(std::uint8_t slot)
{
    const TTabLabels t = Tab(slot);
    return {t.Name->text(), t.Size->text(), t.Title->text(), t.Album->text(), t.Artist->text(), t.Comment->text()};
}

class InfoWindow : public testing::Test {
protected:
    void SetUp() override
    {
        SetMessageHook([this](TMessageKind, const QString& text) { messages.push_back(text); });
        CreateAllWindows();
        ASSERT_NE(FInfo, nullptr);
    }
    void TearDown() override
    {
        DestroyAllWindows();
        SetMessageHook(nullptr);
    }
    // What the open command does with the tag of a chosen file.
    void Show(const std::string& path, std::uint8_t slot)
    {
        TMp3Tag tag;
        MainForm->ReadMp3Tag(QString::fromStdString(path), tag);
        MainForm->ShowFileInfo(tag, slot);
    }
    std::vector<QString> messages;
    fixtures::TempDir dir;
};

TEST_F(InfoWindow, LayoutBeforeAnyFile)
{
    EXPECT_EQ(FInfo->windowTitle(), QStringLiteral("Инфо"));
    EXPECT_TRUE(FInfo->windowFlags().testFlag(Qt::Tool));
    EXPECT_EQ(FInfo->size(), QSize(614 - kFrameWidth, 282 - kFrameHeight));
    EXPECT_EQ(FInfo->PageControl1->geometry(), FInfo->rect());
    ASSERT_EQ(FInfo->PageControl1->count(), 2);
    EXPECT_EQ(FInfo->PageControl1->tabText(0), QStringLiteral("Файл1"));
    EXPECT_EQ(FInfo->PageControl1->tabText(1), QStringLiteral("Файл2"));
    EXPECT_EQ(FInfo->PageControl1->widget(0), FInfo->TabSheet1);
    EXPECT_EQ(FInfo->PageControl1->widget(1), FInfo->TabSheet2);
    EXPECT_EQ(FInfo->PageControl1->currentWidget(), FInfo->TabSheet1);
    for (std::uint8_t slot : {0, 1}) {
        SCOPED_TRACE(int(slot));
        QGroupBox* file = slot ? FInfo->GrBox1 : FInfo->GrBox;
        QGroupBox* tags = slot ? FInfo->GroupB2 : FInfo->GroupB1;
        EXPECT_EQ(file->parentWidget(), slot ? FInfo->TabSheet2 : FInfo->TabSheet1);
        EXPECT_EQ(file->title(), "");
        EXPECT_EQ(file->height(), 59);
        EXPECT_EQ(tags->title(), QStringLiteral("Mp3 таг"));
        EXPECT_TRUE(tags->font().bold());
        EXPECT_EQ(tags->font().pixelSize(), 9);
        const TTabLabels t = Tab(slot);
        EXPECT_EQ(Texts(slot), (std::vector<QString>{QStringLiteral("Файл:"), QStringLiteral("Размер:"), "", "", "", ""}));
        for (QLabel* label : {t.Name, t.Size}) {
            EXPECT_EQ(label->parentWidget(), file);
            EXPECT_TRUE(label->font().bold());
            EXPECT_EQ(label->font().pixelSize(), 12);
        }
        EXPECT_EQ(t.Name->pos(), QPoint(13, 13));
        EXPECT_EQ(t.Size->pos(), QPoint(13, 33));
        const int tops[] = {24, 48, 72, 96};
        QLabel* order[] = {t.Title, t.Album, t.Artist, t.Comment};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(order[i]->parentWidget(), tags);
            EXPECT_EQ(order[i]->pos(), QPoint(16, tops[i]));
            EXPECT_EQ(order[i]->font(), tags->font());
        }
    }
    // Shown, the tab lays out: the file group along the top at full width, the tag
    // group below it.
    FInfo->show();
    FInfo->PageControl1->setCurrentIndex(1);
    FInfo->PageControl1->setCurrentIndex(0);
    for (QGroupBox* file : {FInfo->GrBox, FInfo->GrBox1}) {
        EXPECT_EQ(file->height(), 59);
        EXPECT_EQ(file->y(), 0);
        EXPECT_EQ(file->width(), file->parentWidget()->width());
    }
    EXPECT_EQ(FInfo->GroupB1->y(), 59);
    EXPECT_EQ(FInfo->GroupB1->y() + FInfo->GroupB1->height(), FInfo->TabSheet1->height());
}

TEST_F(InfoWindow, TaggedFileFillsItsTab)
{
    const std::string path = dir.File("Song One.mp3");
    fixtures::WriteBytes(path, TaggedFile(123456, "Title 1", "Artist 1", "Album 1", "Comment 1"));
    Show(path, 0);
    const QString qpath = QString::fromStdString(path);
    EXPECT_EQ(Texts(0), (std::vector<QString>{
                            QStringLiteral("Файл: ") + qpath,
                            QStringLiteral("Размер: 123584"),
                            QStringLiteral("Название: Title 1"),
                            QStringLiteral("Альбом: Album 1"),
                            QStringLiteral("Исполинитель: Artist 1"),
                            QStringLiteral("Комментарий: Comment 1"),
                        }));
    EXPECT_EQ(MainForm->FileSize1, 123584);
    EXPECT_EQ(SlotWindow(0)->windowTitle(), qpath);
    // The other tab and the other slot's state are untouched.
    EXPECT_EQ(Texts(1), (std::vector<QString>{QStringLiteral("Файл:"), QStringLiteral("Размер:"), "", "", "", ""}));
    EXPECT_EQ(MainForm->FileSize2, 0);
    EXPECT_EQ(SlotWindow(1)->windowTitle(), QStringLiteral("Ничего не загружено"));
    // Top to bottom: title, album, artist, comment; each label as wide as its text.
    const TTabLabels t = Tab(0);
    EXPECT_LT(t.Title->y(), t.Album->y());
    EXPECT_LT(t.Album->y(), t.Artist->y());
    EXPECT_LT(t.Artist->y(), t.Comment->y());
    for (QLabel* label : {t.Name, t.Size, t.Title, t.Album, t.Artist, t.Comment})
        EXPECT_EQ(label->size(), label->sizeHint()) << label->text().toStdString();
    EXPECT_TRUE(messages.empty());
}

TEST_F(InfoWindow, TextsAsTheyAreShown)
{
    const struct {
        const char* Name;
        std::string Title;
        QString Shown;
    } cases[] = {
        {"NUL inside the title", std::string("AB\0CD", 5), QStringLiteral("Название: AB")},
        {"NUL first", std::string("\0CD", 3), QStringLiteral("Название: ")},
        {"Windows-1251", "\xCF\xE5\xF1\xED\xFF \xB9" "1", QStringLiteral("Название: Песня №1")},
        {"leading blanks stay", "  x", QStringLiteral("Название:   x")},
        {"markup stays text", "<b>X</b>", QStringLiteral("Название: <b>X</b>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File("t.mp3");
        fixtures::WriteBytes(path, TaggedFile(10, c.Title, "", "", ""));
        Show(path, 0);
        EXPECT_EQ(FInfo->TNameLbl->text(), c.Shown);
    }
    // Shown as plain text, a tag cannot turn into markup: the label is as wide as its
    // characters, not as the bold X alone.
    QLabel plain(QStringLiteral("Название: X"));
    plain.setFont(FInfo->TNameLbl->font());
    EXPECT_GT(FInfo->TNameLbl->sizeHint().width(), plain.sizeHint().width() + 20);
}

TEST_F(InfoWindow, SecondFileReplacesEveryText)
{
    const std::string first = dir.File("first.mp3"), second = dir.File("second.mp3");
    fixtures::WriteBytes(first, TaggedFile(1000, "T one", "A one", "B one", "C one"));
    fixtures::WriteBytes(second, Bytes(777, 1));  // no tag
    Show(first, 1);
    Show(dir.File("other-slot.mp3"), 0);
    const std::vector<QString> slot0 = Texts(0);
    Show(second, 1);
    EXPECT_EQ(Texts(1), (std::vector<QString>{
                            QStringLiteral("Файл: ") + QString::fromStdString(second),
                            QStringLiteral("Размер: 777"),
                            QStringLiteral("Название: "),
                            QStringLiteral("Альбом: "),
                            QStringLiteral("Исполинитель: "),
                            QStringLiteral("Комментарий: "),
                        }));
    EXPECT_EQ(MainForm->FileSize2, 777);
    EXPECT_EQ(SlotWindow(1)->windowTitle(), QString::fromStdString(second));
    EXPECT_EQ(Texts(0), slot0);
    EXPECT_EQ(SlotWindow(0)->windowTitle(), QString::fromStdString(dir.File("other-slot.mp3")));
}

TEST_F(InfoWindow, SlotOneFillsTheSecondTabWhicheverTabIsActive)
{
    const std::string path = dir.File("two.mp3");
    fixtures::WriteBytes(path, TaggedFile(50, "Second", "", "", ""));
    for (int active : {0, 1}) {
        SCOPED_TRACE(active);
        FInfo->PageControl1->setCurrentIndex(active);
        MainForm->FileSize2 = 0;
        Show(path, 1);
        EXPECT_EQ(FInfo->TNameLbl1->text(), QStringLiteral("Название: Second"));
        EXPECT_EQ(FInfo->FSizeLbl1->text(), QStringLiteral("Размер: 178"));
        EXPECT_EQ(FInfo->TNameLbl->text(), "");
        EXPECT_EQ(MainForm->FileSize2, 178);
        EXPECT_EQ(MainForm->FileSize1, 0);
        EXPECT_EQ(SlotWindow(1)->windowTitle(), QString::fromStdString(path));
        EXPECT_EQ(FInfo->PageControl1->currentIndex(), active);
    }
}

TEST_F(InfoWindow, MissingFileAndOtherSlots)
{
    const std::string missing = dir.File("deleted.mp3");
    Show(missing, 0);
    EXPECT_EQ(FInfo->FSizeLbl->text(), QStringLiteral("Размер: -1"));
    EXPECT_EQ(FInfo->TNameLbl->text(), QStringLiteral("Название: "));
    EXPECT_EQ(MainForm->FileSize1, -1);
    EXPECT_EQ(SlotWindow(0)->windowTitle(), QString::fromStdString(missing));
    // A slot that does not exist changes nothing.
    const std::vector<QString> before0 = Texts(0), before1 = Texts(1);
    TMp3Tag tag;
    tag.FileName = "/nowhere";
    tag.Size = 5;
    MainForm->ShowFileInfo(tag, 2);
    MainForm->ShowFileInfo(tag, 255);
    EXPECT_EQ(Texts(0), before0);
    EXPECT_EQ(Texts(1), before1);
    EXPECT_EQ(MainForm->FileSize1, -1);
    EXPECT_EQ(MainForm->FileSize2, 0);
}

// What is not a file has no size: a named pipe and a folder say so; a missing file
// keeps -1. The path is shown as it is, markup and all.
TEST_F(InfoWindow, SizeOfWhatIsNotAFile)
{
    const std::string pipe = dir.File("<b>pipe.mp3"), folder = dir.File("folder.mp3");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const struct {
        std::string Path;
        QString Size;
    } cases[] = {
        {pipe, QStringLiteral("Размер: не файл")},
        {folder, QStringLiteral("Размер: не файл")},
        {dir.File("missing.mp3"), QStringLiteral("Размер: -1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        Show(c.Path, 0);
        EXPECT_EQ(FInfo->FSizeLbl->text(), c.Size);
        EXPECT_EQ(MainForm->FileSize1, -1);
        EXPECT_EQ(FInfo->FNameLbl->text(), QStringLiteral("Файл: ") + QString::fromStdString(c.Path));
        EXPECT_EQ(FInfo->FNameLbl->textFormat(), Qt::PlainText);
    }
}

// The open command hides the tag group of a WAV file's slot, and the window's outer
// height fits the tab on show: the file group's height plus 60 on a WAV's tab.
TEST_F(InfoWindow, WavFileShrinksItsTabTo119)
{
    const std::string wav = dir.File("Take.WaV");
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 0.5), 2);
    MainForm->CreateSpectrum(1);
    MainForm->OpenFileAt(1, QString::fromStdString(wav));
    EXPECT_TRUE(FInfo->GroupB2->isHidden());
    EXPECT_FALSE(FInfo->GroupB1->isHidden());
    EXPECT_EQ(FInfo->GrBox1->height(), 59);
    EXPECT_EQ(FInfo->FSizeLbl1->text(), QStringLiteral("Размер: ") + QString::number(44 + 4410 * 4));
    EXPECT_EQ(MainForm->FileSize2, 44 + 4410 * 4);
    FInfo->show();
    FInfo->PageControl1->setCurrentIndex(1);
    EXPECT_EQ(FInfo->height() + kFrameHeight, 119);
    EXPECT_EQ(FInfo->GrBox1->height(), 59);
    FInfo->PageControl1->setCurrentIndex(0);
    EXPECT_EQ(FInfo->height() + kFrameHeight, 282) << "the first tab has its tag group";
    EXPECT_EQ(FInfo->GrBox->height(), 59);
}

// Each tab's tag group shows exactly when that tab's file is not a WAV, whatever the
// other slot or the slot's earlier files were, and on show it is whole: the comment
// label, its lowest, lies inside it.
TEST_F(InfoWindow, EachTabShowsItsTagGroupUnlessItsFileIsAWav)
{
    const std::string wav = dir.File("a.wav"), mp3 = dir.File("b.mp3");
    fixtures::WriteWav16(wav, fixtures::Sine(4410, 440, 0.5), 2);
    fixtures::WriteBytes(mp3, TaggedFile(400, "Title B", "", "", "Comment B"));
    FInfo->show();
    const auto whole = [](QGroupBox* group, QLabel* lowest) {
        return group->isVisible() && group->rect().contains(lowest->geometry());
    };
    MainForm->OpenFileAt(0, QString::fromStdString(wav));
    MainForm->OpenFileAt(1, QString::fromStdString(mp3));
    FInfo->PageControl1->setCurrentIndex(1);
    EXPECT_TRUE(whole(FInfo->GroupB2, FInfo->CommentLbl1)) << "the MP3's tab after a WAV in the other slot";
    EXPECT_EQ(FInfo->CommentLbl1->text(), QStringLiteral("Комментарий: Comment B"));
    FInfo->PageControl1->setCurrentIndex(0);
    EXPECT_FALSE(FInfo->GroupB1->isVisible());
    EXPECT_EQ(FInfo->height() + kFrameHeight, 119);
    // An MP3 after the WAV in the same slot brings the group back, and a WAV after the
    // MP3 in the other slot hides that one.
    MainForm->OpenFileAt(0, QString::fromStdString(mp3));
    EXPECT_TRUE(whole(FInfo->GroupB1, FInfo->CommentLbl));
    MainForm->OpenFileAt(1, QString::fromStdString(wav));
    EXPECT_TRUE(FInfo->GroupB2->isHidden());
    EXPECT_TRUE(whole(FInfo->GroupB1, FInfo->CommentLbl)) << "the tab on show keeps its group";
}

}  // namespace
