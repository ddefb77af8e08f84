// pairsound-cli info, run as a program on files generated here.
#include <cstdint>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"


namespace {

using TRun = fixtures::TProgramRun;

TRun RunCli(const fixtures::TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {PAIRSOUND_CLI, "info"});
    return fixtures::RunProgram(dir.Path(), args);
}

std::vector<std::uint8_t> TaggedFile(const std::string& title, const std::string& artist, const std::string& album,
                                     const std::string& comment)
{
    std::vector<std::uint8_t> bytes(1000, 0x11);
    for (char c : {'T', 'A', 'G'}) bytes.push_back(std::uint8_t(c));
    for (const auto& [text, width] : std::vector<std::pair<std::string, std::size_t>>{
             {title, 30}, {artist, 30}, {album, 30}, {"1987", 4}, {comment, 30}})
        for (std::size_t i = 0; i < width; ++i) bytes.push_back(std::uint8_t(i < text.size() ? text[i] : ' '));
    bytes.push_back(17);
    return bytes;
}

TEST(InfoCommand, PrintsWhatTheWindowShows)
{
    fixtures::TempDir dir;
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Content;
        std::string Expected;  // after the "Файл: " line
    } cases[] = {
        {"tagged, Cyrillic in Windows-1251",
         TaggedFile("\xCF\xE5\xF1\xED\xFF", "Band", std::string("AB\0CD", 5), "Note"),
         "Размер: 1128\nНазвание: Песня\nАльбом: AB\nИсполинитель: Band\nКомментарий: Note\n"},
        {"untagged", std::vector<std::uint8_t>(300, 7),
         "Размер: 300\nНазвание: \nАльбом: \nИсполинитель: \nКомментарий: \n"},
        {"empty", {}, "Размер: 0\nНазвание: \nАльбом: \nИсполинитель: \nКомментарий: \n"},
        // Control bytes of a tag (an escape sequence here) never reach the terminal.
        {"control characters in a tag", TaggedFile("\x1b]0;x\x07Title", "tab\there", "", ""),
         "Размер: 1128\nНазвание: ?]0;x?Title\nАльбом: \nИсполинитель: tab?here\nКомментарий: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File(std::string(c.Name) + ".mp3");
        fixtures::WriteBytes(path, c.Content);
        const TRun run = RunCli(dir, {path});
        EXPECT_EQ(run.Status, 0) << run.Err;
        EXPECT_EQ(run.Out, "Файл: " + path + "\n" + c.Expected);
        EXPECT_EQ(run.Err, "");
    }
}

TEST(InfoCommand, FilesThatCannotBeReadExitWith2)
{
    fixtures::TempDir dir;
    mkdir(dir.File("folder").c_str(), 0755);
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        const char* ErrorHas;
    } cases[] = {
        {"missing file", {dir.File("gone.mp3")}, "cannot read"},
        {"directory", {dir.File("folder")}, "cannot read"},
        {"no file named", {}, "usage"},
        {"two files named", {dir.File("a"), dir.File("b")}, "usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRun run = RunCli(dir, c.Args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(c.ErrorHas), std::string::npos) << run.Err;
    }
}

}  // namespace
