// What find and duplicates say of a copy at another speed: its speed beside its place,
// in the text and in the JSON, while the lines of copies at the same speed stay as they
// always were; and find --same-speed, which looks only at the clip's own speed.
#include <cmath>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <QJsonArray>

#include <gtest/gtest.h>

#include "tests/library/LibraryFixtures.h"

namespace {

using libraryfx::TPcm;

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The line that begins with prefix; empty when there is none.
std::string LineOf(const std::string& text, const std::string& prefix)
{
    for (const std::string& line : LinesOf(text))
        if (line.starts_with(prefix)) return line;
    return {};
}

TEST(LibraryChangedCopies, FindAndDuplicatesTellTheSpeedOfEachCopyAtAnother)
{
    fixtures::TempDir dir;
    const TPcm a = libraryfx::Recording(30, 121);
    auto add = [&](const std::string& name, const TPcm& pcm) {
        return std::filesystem::weakly_canonical(libraryfx::WriteAs(dir, name, pcm)).string();
    };
    constexpr std::size_t kStart = 9 * 44100 + 321, kFrames = 8 * 44100;
    const TPcm slice = robustfx::Slice(a, kStart, kFrames);
    const std::string song = add("music/a.wav", a);
    const std::string fast = add("music/a-2-percent-fast.wav", libraryfx::AtSpeed(dir, a, 1.02));
    const std::string clipFast = add("music/clips/a-part-3-percent-fast.wav", libraryfx::AtSpeed(dir, slice, 1.03));
    add("music/b.wav", libraryfx::Recording(25, 122));
    const std::string clip = add("outside/a-part.wav", slice);  // not in the library
    const std::string db = dir.File("library.db");
    ASSERT_EQ(libraryfx::Cli(dir, {"index", "--db", db, dir.File("music")}).Status, 0);
    // Each file's speed against a.wav: the copy's speed against a file is their ratio.
    const std::map<std::string, double> speed = {{song, 1.0}, {fast, 1.02}, {clipFast, 1.03}};

    // The clip as it is: a.wav's line exactly as at the same speed ever; the fast copy's
    // with its speed (the clip plays slower than it).
    const auto text = libraryfx::Cli(dir, {"find", clip, "--db", db});
    ASSERT_EQ(text.Status, 0) << text.Err;
    EXPECT_TRUE(std::regex_match(LineOf(text.Out, song + "\t"),
                                 std::regex(R"([^\t]+\t0:09\.\d{3} - 0:17\.\d{3}\tsimilarity [01]\.\d{3})")))
        << text.Out;
    EXPECT_TRUE(std::regex_match(LineOf(text.Out, fast + "\t"),
                                 std::regex(R"([^\t]+\t0:0\d\.\d{3} - 0:1\d\.\d{3}\tsimilarity [01]\.\d{3}\tspeed 0\.98\d)")))
        << text.Out;

    for (const std::string& query : {clip, clipFast}) {
        SCOPED_TRACE(query);
        const double querySpeed = query == clip ? 1.0 : 1.03;
        const auto found = libraryfx::Cli(dir, {"find", query, "--db", db, "--json"});
        ASSERT_EQ(found.Status, 0) << found.Err;
        std::set<std::string> in;
        for (const auto& value : libraryfx::JsonOf(found)["found"].toArray()) {
            const QJsonObject o = value.toObject();
            const std::string file = o["file"].toString().toStdString();
            in.insert(file);
            if (file == query) continue;  // the clip itself, indexed
            ASSERT_TRUE(speed.count(file)) << file;
            EXPECT_NEAR(o["speed"].toDouble(), querySpeed / speed.at(file), 0.002) << file;
            EXPECT_EQ(o["tempo"].toDouble(), 1.0);
            EXPECT_EQ(o["pitch_cents"].toDouble(), 0.0);
            EXPECT_EQ(o["pieces"].toInt(), 0);
        }
        EXPECT_TRUE(in.count(song) && in.count(fast)) << found.Out;

        // One speed only: the copies at another speed are not proposed.
        const auto same = libraryfx::Cli(dir, {"find", query, "--db", db, "--same-speed", "--json"});
        std::set<std::string> sameIn;
        for (const auto& value : libraryfx::JsonOf(same)["found"].toArray())
            sameIn.insert(value.toObject()["file"].toString().toStdString());
        if (query == clip) {
            EXPECT_EQ(same.Status, 0) << same.Err;
            EXPECT_EQ(sameIn, std::set<std::string>{song}) << same.Out;
        } else {
            // Itself, and not a.wav, 3 % away (the copy 1 % away may still match at one speed).
            EXPECT_TRUE(sameIn.count(clipFast)) << same.Out;
            EXPECT_FALSE(sameIn.count(song)) << same.Out;
        }
    }

    // The group of a.wav and its fast copy says which is changed, against which; the
    // fast clip is contained in both, each place with its speed.
    const auto json = libraryfx::Cli(dir, {"duplicates", "--db", db, "--json"});
    ASSERT_EQ(json.Status, 0) << json.Err;
    const QJsonObject d = libraryfx::JsonOf(json);
    const QJsonArray groups = d["groups"].toArray();
    ASSERT_EQ(groups.size(), 1) << json.Out;
    const QJsonArray changed = groups[0].toObject()["changed"].toArray();
    ASSERT_EQ(changed.size(), 1) << json.Out;
    EXPECT_EQ(changed[0].toObject()["file"].toString().toStdString(), fast);
    EXPECT_EQ(changed[0].toObject()["of"].toString().toStdString(), song);
    EXPECT_NEAR(changed[0].toObject()["speed"].toDouble(), 1.02, 0.002);
    std::set<std::string> wholes;
    for (const auto& value : d["contained"].toArray()) {
        const QJsonObject o = value.toObject();
        EXPECT_EQ(o["part"].toString().toStdString(), clipFast);
        const std::string whole = o["whole"].toString().toStdString();
        wholes.insert(whole);
        ASSERT_TRUE(speed.count(whole)) << whole;
        EXPECT_NEAR(o["speed"].toDouble(), 1.03 / speed.at(whole), 0.002) << whole;
    }
    EXPECT_EQ(wholes, (std::set<std::string>{song, fast}));

    const auto lines = libraryfx::Cli(dir, {"duplicates", "--db", db});
    ASSERT_EQ(lines.Status, 0) << lines.Err;
    EXPECT_EQ(LineOf(lines.Out, "  " + song), "  " + song) << lines.Out;
    EXPECT_TRUE(std::regex_match(LineOf(lines.Out, "  " + fast), std::regex(R"(  [^\t]+\tspeed 1\.02\d\tof .*/a\.wav)")))
        << lines.Out;
    EXPECT_TRUE(std::regex_match(LineOf(lines.Out, "  " + clipFast + "\tin " + song),
                                 std::regex(R"(  [^\t]+\tin [^\t]+\t0:\d\d\.\d{3} - 0:\d\d\.\d{3}\tsimilarity [01]\.\d{3}\tspeed 1\.03\d)")))
        << lines.Out;
}

}  // namespace
