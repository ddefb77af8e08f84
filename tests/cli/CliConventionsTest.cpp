// The conventions every command of pairsound-cli shares: --help for the tool and for
// each command, --version, one form of error (status 2) for an unknown option, and no
// control character of outside text (file names) reaching the terminal raw.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"

namespace {

using TRun = fixtures::TProgramRun;

// Runs the built tool with the test's directory passed to the runner. The arguments are taken by
// value because the program's path has to go in front of them, and a caller's list, such as one
// reused in a loop, must stay as it was.
TRun Cli(const fixtures::TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), PAIRSOUND_CLI);
    return fixtures::RunProgram(dir.Path(), args);
}

// Quotes each argument so that empty ones and ones with spaces stay visible in a failure message;
// an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& args)
{
    std::string shown;
    for (const auto& a : args) shown += "'" + a + "' ";
    return shown;
}

// The commands the tool's --help lists, from its "Commands:" section.
std::vector<std::string> ListedCommands(const std::string& help)
{
    std::vector<std::string> names;
    std::istringstream in(help);
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Commands:") {
            inSection = true;
        } else if (inSection && line.rfind("  ", 0) == 0) {
            // The name runs from the third character to the next space: in "  info  text" that
            // space is at 6, so 4 characters are taken. With no space after the name the count is
            // huge and substr stops at the line's end. A line indented deeper than two spaces
            // would give an empty name.
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (inSection) {
            // The first line without the two-space indent, a blank one included, ends the section,
            // so indented lines of later sections are not taken for commands.
            break;
        }
    }
    return names;
}

// Control bytes that may not reach a terminal from outside text: C0 but the line
// feed, DEL, and the C1 characters in their UTF-8 form (0xC2 0x80 to 0xC2 0x9F).
std::string RawControls(const std::string& text)
{
    std::string found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // count as below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        // Zero stands in after the last byte, so a 0xC2 at the very end is not reported.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        // Tab and carriage return count as controls too. A byte from 0x80 to 0x9F is reported only
        // through the 0xC2 before it, since the same values also occur inside ordinary UTF-8
        // characters.
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next >= 0x80 && next < 0xA0))
            found += "byte " + std::to_string(c) + " at " + std::to_string(i) + "; ";
    }
    return found;
}

TEST(CliConventions, HelpOfTheToolAndOfEveryCommand)
{
    fixtures::TempDir dir;
    const TRun tool = Cli(dir, {"--help"});
    EXPECT_EQ(tool.Status, 0);
    EXPECT_EQ(tool.Err, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(tool.Out.rfind("Usage: pairsound-cli [options] COMMAND", 0), 0u) << tool.Out;
    const std::vector<std::string> commands = ListedCommands(tool.Out);
    for (const char* name : {"compare", "info", "waveform"})
        EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << name << "\n" << tool.Out;
    EXPECT_EQ(Cli(dir, {"-h"}).Out, tool.Out);

    // What each command's help must tell: its usage line, its options with their
    // defaults, its exit statuses. Commands added later are held to the common part.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"compare",
         {"Usage: pairsound-cli compare [options] FILE1 FILE2", "--step <N>", "Default: 64.", "--tolerance <T>",
          "Default: 0.25.", "--no-byte-compare", "--no-robust", "--json", "  1  no occurrence was found"}},
        {"info", {"Usage: pairsound-cli info [options] FILE", "--json", "  0  the file was read"}},
        {"waveform",
         {"Usage: pairsound-cli waveform [options] FILE", "-o, --output <PICTURE>", "png", "Default: 692",
          "Default: 89.", "25000000 pixels", "  2  bad usage"}},
    };
    // The loop runs over what the tool itself lists, so a new command is checked as soon as --help
    // shows it. The three names looked for above keep an empty list from passing unnoticed.
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const TRun help = Cli(dir, {command, "--help"});
        EXPECT_EQ(help.Status, 0);
        EXPECT_EQ(help.Err, "");
        EXPECT_EQ(help.Out.rfind("Usage: pairsound-cli " + command + " ", 0), 0u) << help.Out;
        EXPECT_NE(help.Out.find("-h, --help"), std::string::npos) << help.Out;
        // The leading newline ties the heading to the start of a line, and status 0 has to be the
        // first one explained.
        EXPECT_NE(help.Out.find("\nExit status:\n  0  "), std::string::npos) << help.Out;
        EXPECT_EQ(Cli(dir, {command, "-h"}).Out, help.Out);
        for (const auto& [name, snippets] : expected) {
            if (name != command) continue;
            for (const std::string& s : snippets) EXPECT_NE(help.Out.find(s), std::string::npos) << s << "\n" << help.Out;
        }
    }
}

TEST(CliConventions, Version)
{
    fixtures::TempDir dir;
    const TRun run = Cli(dir, {"--version"});
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out, "pairsound-cli 0.1\n");
    EXPECT_EQ(run.Err, "");
}

TEST(CliConventions, UsageErrorsHaveOneFormAndStatusTwo)
{
    fixtures::TempDir dir;
    const std::string file = dir.File("a.wav");
    fixtures::WriteWav16(file, fixtures::Sine(4410, 440, 8000), 2);
    // The name before the colon is repeated in the hint, so an error within a command points to
    // that command's own help, as in "Try 'pairsound-cli info --help'".
    const auto message = [](const std::string& who, const std::string& text) {
        return who + ": " + text + "\nTry '" + who + " --help' for more information.\n";
    };
    const struct {
        std::vector<std::string> Args;
        std::string Err;
    } cases[] = {
        {{}, message("pairsound-cli", "no command given")},
        {{"nosuch"}, message("pairsound-cli", "unknown command 'nosuch'")},
        {{"--fast"}, message("pairsound-cli", "Unknown option 'fast'.")},
        {{"-x", "info", file}, message("pairsound-cli", "Unknown option 'x'.")},
        {{"compare", file, file, "--fast"}, message("pairsound-cli compare", "Unknown option 'fast'.")},
        {{"compare", "-x", file, file}, message("pairsound-cli compare", "Unknown option 'x'.")},
        {{"info", "--fast", file}, message("pairsound-cli info", "Unknown option 'fast'.")},
        {{"waveform", file, "-o", dir.File("w.png"), "--colour=red"}, message("pairsound-cli waveform", "Unknown option 'colour'.")},
        {{"compare", file, file, "--step"}, message("pairsound-cli compare", "Missing value after '--step'.")},
        {{"info", "--json=yes", file}, message("pairsound-cli info", "Unexpected value after '--json'.")},
    };
    for (const auto& c : cases) {
        const std::string shown = Joined(c.Args);
        const TRun run = Cli(dir, c.Args);
        EXPECT_EQ(run.Status, 2) << shown;
        EXPECT_EQ(run.Out, "") << shown;
        // The whole text is compared, so an extra line on the error stream fails the case as well.
        EXPECT_EQ(run.Err, c.Err) << shown;
    }
}

TEST(CliConventions, ControlCharactersOfFileNamesNeverReachTheTerminal)
{
    fixtures::TempDir dir;
    // An escape sequence (set the window title), a bell and a C1 CSI in one name.
    const std::string hostile = "\x1b]0;owned\x07-\xc2\x9b" "31m";
    // Each control character becomes one question mark, and the two bytes of the C1 character give
    // a single one. The name's literal is split before "31m" because a hex escape would otherwise
    // take in the digits 3 and 1.
    const std::string shown = "?]0;owned?-?31m";
    const std::string missing = dir.File(hostile + ".wav");
    // This file exists but holds no audio, so it fails at a later point than the missing one and
    // reaches other messages.
    const std::string junk = dir.File(hostile + ".mp3");
    fixtures::WriteText(junk, "no sound in here");
    const std::string song = dir.File("song.wav");
    fixtures::WriteWav16(song, fixtures::Music(44100, 3), 2);
    const std::vector<std::vector<std::string>> cases = {
        {"info", missing},
        {"info", "--json", missing},
        {"compare", song, missing},
        {"compare", "--no-byte-compare", song, junk},
        {"compare", "--json", "--no-byte-compare", song, junk},
        {"waveform", missing, "-o", dir.File("w.png")},
        {"waveform", junk, "-o", dir.File("w.png")},
        {"waveform", song, "-o", dir.File(hostile + ".txt")},
        {"info", "--" + hostile, song},
        {hostile},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(Joined(args));
        const TRun run = Cli(dir, args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(RawControls(run.Err), "") << run.Err;
        EXPECT_EQ(RawControls(run.Out), "") << run.Out;
        // Without this check, a message that simply dropped the name would pass the two above.
        EXPECT_NE(run.Err.find(shown), std::string::npos) << "the name is still told\n" << run.Err;
    }
    // In JSON the name stays whole, escaped: a program reading it gets the true name.
    const TRun json = Cli(dir, {"info", "--json", junk});
    // For info --json, a file without sound still gets an answer with status 0, unlike the missing
    // file above.
    EXPECT_EQ(json.Status, 0);
    EXPECT_NE(json.Out.find("\\u001b]0;owned\\u0007-\\u009b31m.mp3"), std::string::npos) << json.Out;
}

TEST(CliConventions, AnAnswerThatCannotBeWrittenIsAFailure)
{
    fixtures::TempDir dir;
    const std::string song = dir.File("song.wav");
    fixtures::WriteWav16(song, fixtures::Music(44100, 3), 2);
    // Standard output on a full disk; the shell only redirects, the names are its
    // positional parameters.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", song}, {"info", "--json", song}, {"compare", song, song}, {"--help"},
          {"compare", "--help"}}) {
        SCOPED_TRACE(Joined(args));
        // The word "sh" fills $0, so "$@" begins with the tool's path, and the shell never parses
        // the file names. Because of exec the tool replaces the shell, and the status seen is its
        // own.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh", PAIRSOUND_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        const TRun run = fixtures::RunProgram(dir.Path(), argv);
        // Writes to /dev/full fail for lack of space. With buffered output the failure may show
        // only at the flush, so the tool has to check that before it chooses its exit status.
        EXPECT_EQ(run.Status, 2);
        // The prefix is the bare tool name even when a command ran, unlike in the usage errors.
        EXPECT_EQ(run.Err, "pairsound-cli: cannot write the standard output\n");
    }
}

}  // namespace
