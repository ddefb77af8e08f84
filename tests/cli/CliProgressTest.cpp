// The progress of long work on a terminal: compare's stages (the decoding, each
// search) and index's files, drawn on standard error only when it is a terminal, and
// erased, so that what reaches standard output is the same on a terminal as in a pipe.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"

namespace {

using fixtures::TProgramRun;

// Runs the tool with standard error on a pseudo-terminal (what the terminal received
// is Err) and standard output into a file, as a user's "pairsound-cli ... > answer"
// runs it.
TProgramRun OnTerminal(const fixtures::TempDir& dir, std::vector<std::string> args)
{
    TProgramRun run;
    args.insert(args.begin(), PAIRSOUND_CLI);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir.Path() + "/terminal-stdout.txt";
    int terminal = -1, device = -1;
    if (openpty(&terminal, &device, nullptr, nullptr, nullptr) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || file < 0 || dup2(in, 0) < 0 || dup2(file, 1) < 0 || dup2(device, 2) < 0) _exit(127);
        close(terminal);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(device);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n > 0) run.Err.append(buffer, std::size_t(n));
        else if (n < 0 && errno == EINTR) continue;
        else break;  // EIO once the program has closed its side
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    run.Finished = true;
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out, std::ios::binary);
    run.Out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

TProgramRun InPipes(const fixtures::TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), PAIRSOUND_CLI);
    return fixtures::RunProgram(dir.Path(), args);
}

constexpr char kErase[] = "\r\033[K";

// Every status line drawn was erased again: the terminal is left as it was.
void ExpectErasedAtTheEnd(const std::string& err)
{
    ASSERT_GE(err.size(), sizeof kErase - 1);
    EXPECT_EQ(err.substr(err.size() - (sizeof kErase - 1)), kErase) << err;
}

TEST(CliProgress, CompareDrawsEachStageOnATerminalOnlyAndLeavesTheAnswerAsItIs)
{
    fixtures::TempDir dir;
    const std::size_t rate = 44100;
    const auto song = fixtures::Music(40 * rate, 7);
    const std::vector<std::int16_t> clip(song.begin() + 2 * 12 * rate, song.begin() + 2 * 15 * rate);
    fixtures::WriteWav16(dir.Path() + "/song.wav", song, 2, 44100);
    fixtures::WriteWav16(dir.Path() + "/clip.wav", clip, 2, 44100);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"compare", dir.Path() + "/song.wav", dir.Path() + "/clip.wav"},
          {"compare", "--json", dir.Path() + "/song.wav", dir.Path() + "/clip.wav"}}) {
        SCOPED_TRACE(args[1]);
        const TProgramRun piped = InPipes(dir, args);
        const TProgramRun shown = OnTerminal(dir, args);
        ASSERT_TRUE(piped.Finished);
        EXPECT_EQ(piped.Status, 0) << piped.Err;
        EXPECT_EQ(shown.Status, piped.Status) << shown.Err;
        EXPECT_EQ(piped.Err, "");
        EXPECT_EQ(shown.Out, piped.Out);
        // Each stage is drawn as it begins, however quickly it ends.
        const char* const stages[] = {"decoding 2 files: ",
                                      // the spectral search's pass over the larger file, drawn as it begins
                                      "] spectral search: 0:00:00 of 0:00:40 of audio",
                                      // the robust search's pass over the larger file, to its end
                                      "] robust search: 0:00:00 of 0:00:40 of audio",
                                      "] robust search: 0:00:40 of 0:00:40 of audio, 0:00:00 left",
                                      "robust search, changed copies: "};
        std::size_t at = 0;
        for (const char* stage : stages) {
            const std::size_t found = shown.Err.find(stage, at);
            EXPECT_NE(found, std::string::npos) << stage << " in order in " << shown.Err;
            if (found != std::string::npos) at = found;
        }
        ExpectErasedAtTheEnd(shown.Err);
        // Nothing but status lines: no line feed, so no line of the answer, on standard error.
        EXPECT_EQ(shown.Err.find('\n'), std::string::npos) << shown.Err;
    }
}

TEST(CliProgress, IndexCountsFilesOnATerminalOnly)
{
    fixtures::TempDir dir;
    const std::string music = dir.Path() + "/music";
    std::filesystem::create_directory(music);
    for (int i = 0; i < 3; ++i)
        fixtures::WriteWav16(music + "/piece" + std::to_string(i) + ".wav", fixtures::Music(4 * 44100, 11 + i), 2, 44100);
    const std::string db = dir.Path() + "/library.db";
    const std::vector<std::string> args = {"index", "--db", db, music};

    const TProgramRun piped = InPipes(dir, args);
    std::filesystem::remove(db);
    const TProgramRun shown = OnTerminal(dir, args);
    EXPECT_EQ(piped.Status, 0) << piped.Err;
    EXPECT_EQ(shown.Status, 0) << shown.Err;
    EXPECT_EQ(piped.Err, "");
    EXPECT_EQ(shown.Out, piped.Out);
    // Before the first file is done: the time so far, as no time left is known yet.
    EXPECT_NE(shown.Err.find(" 0/3 files, 0:00:00 of audio, 0:00:00 so far"), std::string::npos) << shown.Err;
    EXPECT_NE(shown.Err.find("] 3/3 files, 0:00:12 of audio, 0:00:00 left"), std::string::npos) << shown.Err;
    ExpectErasedAtTheEnd(shown.Err);
}

}  // namespace
