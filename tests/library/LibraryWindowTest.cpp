// The library window in the started program: the toolbar button opens it, a folder is
// indexed on its worker while the event loop runs, the groups and clips are listed, and
// a double click loads the pair into the two slots; several folders go into one library,
// an SQLite file named in the window or a PostgreSQL database.
#include <filesystem>
#include <functional>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QPushButton>

#include "library/ULibrary.h"
#include "shell/Main.h"
#include "tests/library/LibraryFixtures.h"
#include "tests/shell/ShellFixture.h"

namespace {

class LibraryWindow : public StartedProgram {};

TEST_F(LibraryWindow, IndexesAFolderListsItsPairsAndLoadsOneIntoTheSlots)
{
    fixtures::TempDir dir;
    const libraryfx::TPcm song = libraryfx::Recording(20, 41);
    const std::string wav = libraryfx::WriteAs(dir, "songs/song.wav", song);
    const std::string mp3 = libraryfx::WriteAs(dir, "songs/song.mp3", song, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const std::string part = libraryfx::WriteAs(dir, "songs/part.wav", robustfx::Slice(song, 3 * 44100, 5 * 44100));
    libraryfx::WriteAs(dir, "songs/other.wav", libraryfx::Recording(12, 42));

    ASSERT_NE(MainForm->LibraryBtn, nullptr);
    EXPECT_EQ(MainForm->LibraryBtn->toolTip(), QStringLiteral("Медиатека"));
    EXPECT_GT(MainForm->LibraryBtn->x(), MainForm->ShowStatBtn->x());
    MainForm->LibraryBtn->click();
    ASSERT_NE(FLibrary, nullptr);
    EXPECT_TRUE(FLibrary->isVisible());
    EXPECT_EQ(FLibrary->windowTitle(), QStringLiteral("Медиатека"));

    QSignalSpy finished(FLibrary, &TFLibrary::Finished);
    ASSERT_TRUE(FLibrary->IndexFolder(QString::fromStdString(dir.File("songs"))));
    EXPECT_FALSE(FLibrary->IndexBtn->isEnabled());
    EXPECT_FALSE(FLibrary->IndexFolder(QString::fromStdString(dir.File("songs"))));  // one run at a time
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_TRUE(FLibrary->IndexBtn->isEnabled());

    // One group (the WAV and the MP3) and the part inside each of them.
    QTreeWidget* tree = FLibrary->Results;
    ASSERT_GE(tree->topLevelItemCount(), 2);
    QTreeWidgetItem* group = tree->topLevelItem(0);
    ASSERT_EQ(group->childCount(), 1);
    const QStringList pair = {group->child(0)->text(0), group->child(0)->text(1)};
    EXPECT_TRUE(pair.contains(QString::fromStdString(wav)) && pair.contains(QString::fromStdString(mp3))) << pair.join(" ").toStdString();
    QTreeWidgetItem* parts = tree->topLevelItem(1);
    ASSERT_EQ(parts->childCount(), 2);
    EXPECT_EQ(parts->child(0)->text(1), QString::fromStdString(part));
    EXPECT_TRUE(parts->child(0)->text(2).startsWith(QStringLiteral("0:03.000 – 0:08.000"))) << parts->child(0)->text(2).toStdString();

    // A double click on the part's row: the whole file into slot 0, the part into slot 1.
    QTreeWidgetItem* row = parts->child(0);
    tree->scrollToItem(row);
    QCoreApplication::processEvents();  // the tree lays its new rows out
    const QRect rect = tree->visualItemRect(row);
    ASSERT_FALSE(rect.isEmpty());
    QSignalSpy chosen(FLibrary, &TFLibrary::PairChosen);
    // As a user's double click arrives: a click, then the second press as a double click.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(MainForm->FileName1, row->text(0));
    EXPECT_EQ(MainForm->FileName2, QString::fromStdString(part));
    EXPECT_TRUE(MainForm->Loaded1);
    EXPECT_TRUE(MainForm->Loaded2);
    EXPECT_TRUE(messages.empty());
}

TEST_F(LibraryWindow, IndexesSeveralFoldersIntoTheNamedLibrary)
{
    fixtures::TempDir dir;
    const libraryfx::TPcm song = libraryfx::Recording(15, 43);
    const std::string wav = libraryfx::WriteAs(dir, "one/song.wav", song);
    const std::string mp3 = libraryfx::WriteAs(dir, "two/song.mp3", song, {"-c:a", "libmp3lame", "-b:a", "128k"});
    libraryfx::WriteAs(dir, "two/other.wav", libraryfx::Recording(10, 44));
    libraryfx::TPostgres server;
    std::vector<std::string> databases = {dir.File("elsewhere.db")};
    if (server.Available())
        databases.push_back(server.NewDatabase("window"));
    else
        std::printf("PostgreSQL not tried: %s\n", server.Why().c_str());

    MainForm->LibraryBtn->click();
    for (const std::string& db : databases) {
        SCOPED_TRACE(db);
        FLibrary->Folders->clear();
        for (const char* folder : {"one", "two"}) FLibrary->Folders->addItem(QString::fromStdString(dir.File(folder)));
        FLibrary->Database->setText(QString::fromStdString(db));
        QSignalSpy finished(FLibrary, &TFLibrary::Finished);
        ASSERT_TRUE(FLibrary->IndexFolders());
        EXPECT_FALSE(FLibrary->Database->isEnabled());
        ASSERT_TRUE(finished.wait(120000));
        EXPECT_TRUE(FLibrary->StatusLabel->text().startsWith(QStringLiteral("Новых файлов: 3,")))
            << FLibrary->StatusLabel->text().toStdString();
        ASSERT_GE(FLibrary->Results->topLevelItemCount(), 1);
        QTreeWidgetItem* group = FLibrary->Results->topLevelItem(0);
        ASSERT_EQ(group->childCount(), 1);
        const QStringList pair = {group->child(0)->text(0), group->child(0)->text(1)};
        EXPECT_TRUE(pair.contains(QString::fromStdString(wav)) && pair.contains(QString::fromStdString(mp3)))
            << pair.join(" ").toStdString();
        EXPECT_EQ(library::OpenStorage(db)->Files().size(), 3u);
    }
    // Nothing was written beside the folders.
    EXPECT_FALSE(std::filesystem::exists(dir.File("pairsound.db")));
}

// A user who comes back finds the window as they left it (its folders, its library,
// whether it drops files gone), finds a recording in the library, and drops a file
// gone from the disk; a copy at another speed is listed with its speed.
TEST_F(LibraryWindow, KeepsItsLibraryBetweenRunsFindsARecordingAndDropsFilesGone)
{
    fixtures::TempDir dir;
    const libraryfx::TPcm song = libraryfx::Recording(15, 45);
    const std::string wav = libraryfx::WriteAs(dir, "one/song.wav", song);
    const std::string mp3 = libraryfx::WriteAs(dir, "two/song.mp3", song, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const std::string fast = libraryfx::WriteAs(dir, "two/song-fast.wav", song,
                                                { "-af", "asetrate=45423,aresample=44100", "-c:a", "pcm_s16le"});  // 3 % fast
    libraryfx::WriteAs(dir, "two/other.wav", libraryfx::Recording(10, 46));
    const std::string clip = libraryfx::WriteAs(dir, "clip.wav", robustfx::Slice(song, 2 * 44100, 8 * 44100));
    const QString db = QString::fromStdString(dir.File("kept.db"));
    const QStringList folders = {QString::fromStdString(dir.File("one")), QString::fromStdString(dir.File("two"))};

    // Starts a run of the window and waits for its end.
    auto run = [](const std::function<bool()>& start) {
        QSignalSpy finished(FLibrary, &TFLibrary::Finished);
        ASSERT_TRUE(start());
        ASSERT_TRUE(finished.wait(120000));
    };
    MainForm->LibraryBtn->click();
    FLibrary->Folders->clear();
    // No library there yet: nothing is made for a question.
    FLibrary->Database->setText(db);
    for (const QString& folder : folders) FLibrary->Folders->addItem(folder);
    EXPECT_FALSE(FLibrary->FindClip(QString::fromStdString(clip)));
    EXPECT_EQ(FLibrary->StatusLabel->text(), QStringLiteral("Медиатеки ещё нет: нажмите «Индексировать»."));
    EXPECT_FALSE(std::filesystem::exists(db.toStdString()));
    FLibrary->PruneBox->setChecked(true);
    run([] { return FLibrary->IndexFolders(); });
    // The group of three: the fast copy's row says it plays 3 % faster than its partner.
    ASSERT_GE(FLibrary->Results->topLevelItemCount(), 1);
    QTreeWidgetItem* group = FLibrary->Results->topLevelItem(0);
    ASSERT_EQ(group->childCount(), 2);
    QStringList rows;
    for (int i = 0; i < group->childCount(); ++i)
        rows << group->child(i)->text(1) + u'|' + group->child(i)->text(2).left(QStringLiteral("вся запись, скорость 1.03").size());
    rows.sort();
    EXPECT_EQ(rows, (QStringList{QString::fromStdString(fast) + QStringLiteral("|вся запись, скорость 1.03"),
                                 QString::fromStdString(mp3) + QStringLiteral("|вся запись")}))
        << rows.join("\n").toStdString();

    // The program closed and started again: a new window reads what was kept.
    MainForm->LibraryClose();
    MainForm->LibraryBtn->click();
    ASSERT_NE(FLibrary, nullptr);
    QStringList shown;
    for (int i = 0; i < FLibrary->Folders->count(); ++i) shown << FLibrary->Folders->item(i)->text();
    EXPECT_EQ(shown, folders);
    EXPECT_EQ(FLibrary->Database->text(), db);
    EXPECT_TRUE(FLibrary->PruneBox->isChecked());

    run([&] {
        const bool started = FLibrary->FindClip(QString::fromStdString(clip));
        EXPECT_FALSE(FLibrary->FindBtn->isEnabled());
        return started;
    });
    EXPECT_EQ(FLibrary->StatusLabel->text(), QStringLiteral("«clip.wav» найдена в файлах: 3"));
    ASSERT_EQ(FLibrary->Results->topLevelItemCount(), 1);
    QTreeWidgetItem* places = FLibrary->Results->topLevelItem(0);
    ASSERT_EQ(places->childCount(), 3);
    QStringList holders;
    for (int i = 0; i < places->childCount(); ++i) {
        const QString file = places->child(i)->text(0), where = places->child(i)->text(2);
        holders << file;
        EXPECT_EQ(places->child(i)->text(1), QString::fromStdString(clip));
        // In the fast copy the clip plays slower, and starts and ends earlier.
        if (file == QString::fromStdString(fast))
            EXPECT_TRUE(where.startsWith(QStringLiteral("0:01.9")) && where.contains(QStringLiteral(", скорость 0.97")))
                << where.toStdString();
        else
            EXPECT_TRUE(where.startsWith(QStringLiteral("0:02.000 – 0:10.000, сходство "))) << where.toStdString();
    }
    holders.sort();
    EXPECT_EQ(holders, (QStringList{QString::fromStdString(wav), QString::fromStdString(fast), QString::fromStdString(mp3)}));

    std::filesystem::remove(mp3);
    run([] { return FLibrary->IndexFolders(); });
    EXPECT_EQ(FLibrary->StatusLabel->text(),
              QStringLiteral("Новых файлов: 0, без изменений: 3, не декодируются: 0, убрано пропавших: 1"));
    EXPECT_EQ(library::OpenStorage(db.toStdString())->Files().size(), 3u);
    EXPECT_TRUE(messages.empty());
}

TEST_F(LibraryWindow, ClosingTheProgramStopsARunningIndex)
{
    fixtures::TempDir dir;
    for (int i = 0; i < 30; ++i)
        libraryfx::WriteAs(dir, "many/" + std::to_string(i) + ".wav", libraryfx::Recording(2, 60 + i));
    MainForm->LibraryBtn->click();
    ASSERT_TRUE(FLibrary->IndexFolder(QString::fromStdString(dir.File("many"))));
    // TearDown closes the program at once: the worker stops and is joined before the
    // audio layer is freed; the sanitizers and a clean exit tell.
}

}  // namespace
