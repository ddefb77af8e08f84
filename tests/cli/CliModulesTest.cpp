// pairsound-cli without its modules: what needs none still works, and a command whose
// module is missing or is not one says which file it could not load, from the one
// place beside the program it looks (never a path the environment names).
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"

namespace {

namespace fs = std::filesystem;

struct TLoneTool {
    fixtures::TempDir dir;
    std::string program = dir.File("bin/pairsound-cli");
    // Where this copy looks for its modules.
    std::string modules = fs::weakly_canonical(fs::path(dir.File("bin")) / PAIRSOUND_CLI_MODULE_DIR).string();
    TLoneTool()
    {
        fs::create_directories(dir.File("bin"));
        fs::copy_file(PAIRSOUND_CLI, program);
        fixtures::WriteWav16(dir.File("tone.wav"), fixtures::Sine(4410, 440, 8000), 2);
    }
    fixtures::TProgramRun Run(std::vector<std::string> args, const std::vector<std::string>& env = {}) const
    {
        args.insert(args.begin(), program);
        return fixtures::RunProgram(dir.Path(), args, env);
    }
};

TEST(CliModules, WithoutThemTheToolStillAnswersWhatNeedsNone)
{
    const TLoneTool tool;
    EXPECT_EQ(tool.Run({"--version"}).Status, 0);
    EXPECT_EQ(tool.Run({"--help"}).Status, 0);
    for (const char* command : {"compare", "info", "waveform", "index", "find", "duplicates"}) {
        SCOPED_TRACE(command);
        const fixtures::TProgramRun help = tool.Run({command, "--help"});
        EXPECT_EQ(help.Status, 0) << help.Err;
        EXPECT_EQ(help.Out.rfind(std::string("Usage: pairsound-cli ") + command + " [options]", 0), 0u) << help.Out;
        EXPECT_EQ(help.Err, "");
    }
    const fixtures::TProgramRun usage = tool.Run({"compare", "--step", "0", "a.wav", "b.wav"});
    EXPECT_EQ(usage.Status, 2);
    EXPECT_NE(usage.Err.find("bad --step value '0'"), std::string::npos) << usage.Err;
}

TEST(CliModules, AMissingOrBrokenModuleIsNamedAndFailsTheCommand)
{
    const TLoneTool tool;
    // The real modules are on the library path: they may not be taken instead.
    const std::string real = fs::path(PAIRSOUND_CLI).parent_path() / PAIRSOUND_CLI_MODULE_DIR;
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + real};
    struct TCase {
        std::vector<std::string> Args;
        const char* Module;
    };
    for (const bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "a file that is not a module" : "no module");
        if (planted) {
            fs::create_directories(tool.modules);
            for (const char* m : {"audio", "picture", "library", "spectral"})
                fixtures::WriteText(tool.modules + "/pairsound-cli-" + m + ".so", "not a module");
        }
        for (const TCase& c : {TCase{{"info", tool.dir.File("tone.wav")}, "audio"},
                               TCase{{"compare", tool.dir.File("tone.wav"), tool.dir.File("tone.wav")}, "audio"},
                               TCase{{"compare", "--no-robust", tool.dir.File("tone.wav"), tool.dir.File("tone.wav")},
                                     "spectral"},
                               TCase{{"waveform", tool.dir.File("tone.wav"), "-o", tool.dir.File("t.png")}, "picture"},
                               TCase{{"duplicates", "--db", tool.dir.File("none.db")}, "library"}}) {
            SCOPED_TRACE(c.Args[0]);
            const fixtures::TProgramRun run = tool.Run(c.Args, env);
            EXPECT_EQ(run.Status, 2);
            EXPECT_EQ(run.Out, "");
            const std::string told = "pairsound-cli " + c.Args[0] + ": cannot load the module '" + tool.modules +
                                     "/pairsound-cli-" + c.Module + ".so': ";
            EXPECT_EQ(run.Err.rfind(told, 0), 0u) << run.Err;
        }
    }
}

TEST(CliModules, TheSpectralModuleAnswersNothingWithoutTheAudioModule)
{
    // compare --no-robust begins in the spectral module, but its answer stands only on
    // FFmpeg's decoding, which is the audio module's: without that module, no answer.
    const TLoneTool tool;
    fs::create_directories(tool.modules);
    const fs::path real = fs::path(PAIRSOUND_CLI).parent_path() / PAIRSOUND_CLI_MODULE_DIR;
    fs::copy_file(real / "pairsound-cli-spectral.so", tool.modules + "/pairsound-cli-spectral.so");
    fixtures::WriteWav16(tool.dir.File("other.wav"), fixtures::Sine(4410, 1000, 8000), 2);
    for (const char* other : {"tone.wav", "other.wav"}) {
        SCOPED_TRACE(other);
        const fixtures::TProgramRun run =
            tool.Run({"compare", "--no-robust", tool.dir.File("tone.wav"), tool.dir.File(other)});
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        const std::string told =
            "pairsound-cli compare: cannot load the module '" + tool.modules + "/pairsound-cli-audio.so': ";
        EXPECT_EQ(run.Err.rfind(told, 0), 0u) << run.Err;
    }
}

}  // namespace
