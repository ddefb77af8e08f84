// pairsound-cli info, run as a program on files generated here.
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"

extern char** environ;

namespace {

struct TRun {
    int Status = -1;
    std::string Out, Err;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TRun RunCli(const fixtures::TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {PAIRSOUND_CLI, "info"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    TRun run;
    const int spawned = posix_spawn(&pid, PAIRSOUND_CLI, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Out = ReadAll(out);
    run.Err = ReadAll(err);
    return run;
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
