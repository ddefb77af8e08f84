// The library's commands on a generated collection, as a user runs them: one recording
// in several formats and with the changes the robust search handles is one group, a
// clip of it is found at the robust search's place, unrelated files stay apart, bad
// files are listed and do not stop the run; copies at another speed are grouped too.
#include <filesystem>
#include <set>
#include <map>

#include <QJsonArray>

#include <gtest/gtest.h>

#include "compare/robust/RobustSearch.h"
#include "library/core/DecodeFile.h"
#include "library/core/Indexer.h"
#include "library/core/Search.h"
#include "tests/library/LibraryFixtures.h"

namespace {

using libraryfx::TPcm;

struct TCollection {
    fixtures::TempDir dir;
    std::string folder = dir.File("music");
    std::set<std::string> song;  // the files holding the one recording
    std::string clip;
    std::set<std::string> unrelated;

    TCollection()
    {
        const TPcm a = libraryfx::Recording(30, 101);
        auto add = [&](const std::string& name, const TPcm& pcm, std::vector<std::string> args = {}) {
            return std::filesystem::weakly_canonical(libraryfx::WriteAs(dir, "music/" + name, pcm, args)).string();
        };
        song = {add("a.wav", a),
                add("flac/a.flac", a, {"-c:a", "flac"}),
                add("mp3/a.mp3", a, {"-c:a", "libmp3lame", "-b:a", "128k"}),
                add("a-quieter.wav", robustfx::Scaled(a, -6)),
                add("a-48k.wav", a, {"-ar", "48000", "-c:a", "pcm_s16le"}),
                add("a-mono.wav", a, {"-ac", "1", "-c:a", "pcm_s16le"}),
                add("a-noisy.wav", robustfx::WithNoise(a, 20, 5))};
        clip = add("clips/a-part.mp3", robustfx::Slice(a, 11 * 44100 + 1234, 8 * 44100),
                   {"-c:a", "libmp3lame", "-b:a", "160k"});
        unrelated = {add("b.wav", libraryfx::Recording(25, 102)),
                     add("c.mp3", libraryfx::Recording(20, 103), {"-c:a", "libmp3lame", "-b:a", "128k"})};
        fixtures::WriteBytes(dir.File("music/bad.wav"), fixtures::RandomBytes(5000, 7));
        fixtures::WriteBytes(dir.File("music/empty.mp3"), {});
        fixtures::WriteText(dir.File("music/notes.txt"), "not audio, not looked at\n");
    }
};

TEST(LibraryCommands, GroupsOneRecordingFindsItsClipsAndListsBadFiles)
{
    TCollection c;
    const auto indexed = libraryfx::Cli(c.dir, {"index", c.folder, "--json"});
    ASSERT_EQ(indexed.Status, 0) << indexed.Err;
    const QJsonObject report = libraryfx::JsonOf(indexed);
    EXPECT_EQ(report["indexed"].toInt(), 10);
    const QJsonArray failures = report["failures"].toArray();
    ASSERT_EQ(failures.size(), 2);
    EXPECT_TRUE(failures[0].toObject()["file"].toString().endsWith("bad.wav"));
    EXPECT_EQ(failures[0].toObject()["reason"].toString(), "not audio that can be decoded");
    EXPECT_TRUE(failures[1].toObject()["file"].toString().endsWith("empty.mp3"));
    EXPECT_EQ(failures[1].toObject()["reason"].toString(), "empty file");
    // The database is beside the collection; the duplicates find it from a folder below.
    EXPECT_TRUE(std::filesystem::exists(c.folder + "/pairsound.db"));

    const TPcm clip = robustfx::DecodeFile(c.clip);
    libraryfx::TChild child(c.dir.Path(), "duplicates", {PAIRSOUND_CLI, "duplicates", "--json"}, c.folder + "/mp3");
    fixtures::TProgramRun duplicates;
    duplicates.Status = child.Wait();
    duplicates.Out = child.Out();
    ASSERT_EQ(duplicates.Status, 0) << child.Err();
    const QJsonObject d = libraryfx::JsonOf(duplicates);
    const QJsonArray groups = d["groups"].toArray();
    ASSERT_EQ(groups.size(), 1) << duplicates.Out;
    std::set<std::string> grouped;
    for (const auto& f : groups[0].toObject()["files"].toArray()) grouped.insert(f.toString().toStdString());
    EXPECT_EQ(grouped, c.song);
    // The clip is in every copy, at the place the robust search gives on the two files.
    std::set<std::string> holders;
    for (const auto& value : d["contained"].toArray()) {
        const QJsonObject o = value.toObject();
        EXPECT_EQ(o["part"].toString().toStdString(), c.clip);
        const std::string whole = o["whole"].toString().toStdString();
        holders.insert(whole);
        const robust::TRobustResult r = robust::RobustSearch(clip, robustfx::DecodeFile(whole));
        ASSERT_TRUE(r.Found) << whole;
        EXPECT_EQ(o["start_frame"].toInteger(), qint64(r.Occurrences[0].StartFrame)) << whole;
    }
    EXPECT_EQ(holders, c.song);

    const auto find = libraryfx::Cli(c.dir, {"find", c.clip, "--db", c.folder + "/pairsound.db", "--json"});
    ASSERT_EQ(find.Status, 0) << find.Err;
    std::set<std::string> foundIn;
    for (const auto& value : libraryfx::JsonOf(find)["found"].toArray()) {
        const QJsonObject o = value.toObject();
        const std::string file = o["file"].toString().toStdString();
        foundIn.insert(file);
        if (file == c.clip) {
            EXPECT_TRUE(o["same_recording"].toBool());
            continue;
        }
        const robust::TRobustResult r = robust::RobustSearch(clip, robustfx::DecodeFile(file));
        ASSERT_TRUE(r.Found) << file;
        EXPECT_EQ(o["start_frame"].toInteger(), qint64(r.Occurrences[0].StartFrame)) << file;
        EXPECT_NEAR(o["similarity"].toDouble(), r.Occurrences[0].Similarity, 1e-3) << file;
    }
    std::set<std::string> expected = c.song;
    expected.insert(c.clip);
    EXPECT_EQ(foundIn, expected);

    // Unrelated audio is found nowhere: exit status 1, as compare's "not found".
    const std::string stranger = libraryfx::WriteAs(c.dir, "stranger.wav", libraryfx::Recording(10, 104));
    const auto none = libraryfx::Cli(c.dir, {"find", stranger, "--db", c.folder + "/pairsound.db"});
    EXPECT_EQ(none.Status, 1) << none.Out << none.Err;
}

TEST(LibraryCommands, UsageAndErrorsExitWithTwo)
{
    fixtures::TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"index"},
        {"index", dir.File("missing")},
        {"index", dir.Path(), "--threads", "0"},
        {"index", dir.Path(), "--bogus"},
        {"find"},
        {"find", dir.File("missing.wav"), "--db", dir.File("x.db")},  // no such library: not made empty
        {"find", dir.File("a.wav")},  // no library in the temporary folder or above it
        {"duplicates", "extra"},
        {"duplicates", "--db", "postgresql://someone:secret@localhost/db"},  // a password on the command line
    };
    for (const auto& args : cases) {
        const auto run = fixtures::RunProgram(dir.Path(), [&] {
            std::vector<std::string> argv = {PAIRSOUND_CLI};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }());
        EXPECT_EQ(run.Status, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << run.Err;
        EXPECT_FALSE(run.Err.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.db")));
}

// Copies played 2 % and 4 % fast (pitch and tempo together, as a tape at another speed;
// the second one also through MP3) are proposed by the index and grouped with their
// recording; a clip of the recording is found in each of them at the place the robust
// search gives; unrelated recordings, one of them fast too, stay apart.
TEST(LibraryAtOtherSpeeds, FastCopiesAreGroupedAndClipsFoundInThem)
{
    fixtures::TempDir dir;
    robustfx::InitAudioLayer();
    const TPcm a = libraryfx::Recording(30, 111);
    auto fast = [&](const TPcm& pcm, double speed) { return libraryfx::AtSpeed(dir, pcm, speed); };
    auto add = [&](const std::string& name, const TPcm& pcm, std::vector<std::string> args = {}) {
        return std::filesystem::weakly_canonical(libraryfx::WriteAs(dir, "music/" + name, pcm, args)).string();
    };
    const std::map<std::string, double> song = {
        {add("a.wav", a), 1.0},
        {add("a-2-percent-fast.wav", fast(a, 1.02)), 1.02},
        {add("a-4-percent-fast.mp3", fast(a, 1.04), {"-c:a", "libmp3lame", "-b:a", "128k"}), 1.04}};
    add("b.wav", libraryfx::Recording(25, 112));
    add("c-3-percent-fast.wav", fast(libraryfx::Recording(20, 113), 1.03));

    auto storage = library::OpenSqliteStorage(dir.File("library.db"));
    library::TIndexOptions options;
    options.Folders = {dir.File("music")};
    ASSERT_EQ(library::IndexFolders(*storage, options).Indexed, 5u);

    const auto duplicates = library::FindDuplicates(*storage);
    ASSERT_EQ(duplicates.Groups.size(), 1u);
    std::set<std::string> grouped;
    for (const auto& f : duplicates.Groups[0].Files) grouped.insert(f.Path);
    EXPECT_EQ(grouped, (std::set<std::string>{song.begin()->first, std::next(song.begin())->first, song.rbegin()->first}));
    EXPECT_TRUE(duplicates.Contained.empty());

    constexpr std::size_t kStart = 9 * 44100 + 321;
    const TPcm clip = robustfx::Slice(a, kStart, 8 * 44100);
    const auto found = library::FindClip(*storage, clip);
    ASSERT_EQ(found.Found.size(), song.size());
    for (const auto& f : found.Found) {
        SCOPED_TRACE(f.File.Path);
        ASSERT_TRUE(song.count(f.File.Path));
        const double speed = song.at(f.File.Path);
        // Where the clip's first sound lies in the copy, within the robust search's 20 ms.
        EXPECT_NEAR(double(f.StartFrame), kStart / speed, 882);
        const robust::TRobustResult whole = robust::RobustSearch(clip, library::DecodeWhole(f.File.Path, nullptr));
        ASSERT_TRUE(whole.Found);
        EXPECT_NEAR(double(f.StartFrame), double(whole.Occurrences[0].StartFrame), 882);
    }
}

}  // namespace
