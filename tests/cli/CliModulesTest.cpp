// pairsound-cli without its modules: what needs none still works, and a command whose
// module is missing or is not one says which file it could not load, from the one
// place beside the program it looks (never a path the environment names).
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Fixtures.h"

namespace {

namespace fs = std::filesystem;

// The modules' folder of the tool as built.
fs::path RealModules() { return fs::path(PAIRSOUND_CLI).parent_path() / PAIRSOUND_CLI_MODULE_DIR; }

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
    const std::vector<std::string> env = {"LD_LIBRARY_PATH=" + RealModules().string()};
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
    // FFmpeg's decoding, which is the audio module's: without that module, no answer,
    // whether the process that confirms is there (it cannot load the module either) or not.
    const TLoneTool tool;
    fs::create_directories(tool.modules);
    fs::copy_file(RealModules() / "pairsound-cli-spectral.so", tool.modules + "/pairsound-cli-spectral.so");
    fixtures::WriteWav16(tool.dir.File("other.wav"), fixtures::Sine(4410, 1000, 8000), 2);
    for (const bool confirming : {false, true}) {
        SCOPED_TRACE(confirming ? "with pairsound-cli-confirm" : "without pairsound-cli-confirm");
        if (confirming)
            fs::copy_file(RealModules() / "pairsound-cli-confirm", tool.modules + "/pairsound-cli-confirm");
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
}

// The line pairsound-cli-confirm prints for a file it confirmed: the file's version as
// stat tells it, and its sample frames.
std::string VersionLine(const std::string& path, std::uint64_t frames)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    const long long mtime = (long long)info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec;
    return std::to_string(info.st_dev) + ' ' + std::to_string(info.st_ino) + ' ' + std::to_string(info.st_size) +
           ' ' + std::to_string(mtime) + ' ' + std::to_string(frames) + '\n';
}

TEST(CliModules, FfmpegConfirmsTheDirectlyReadAnswerInAProcessOfItsOwn)
{
    // The spectral module's answer on two PCM WAVs is taken only where
    // pairsound-cli-confirm says FFmpeg decodes them to the samples read directly: the
    // command then answers exactly as the audio module's comparison does (a copy of the
    // tool without the confirming process, which always compares there).
    const TLoneTool alone;
    fs::create_directories(alone.modules);
    for (const char* m : {"spectral", "audio"})
        fs::copy_file(RealModules() / (std::string("pairsound-cli-") + m + ".so"),
                      alone.modules + "/pairsound-cli-" + m + ".so");
    const fixtures::TempDir dir;
    const std::vector<std::int16_t> song = fixtures::Music(44100 * 4, 21);
    const std::string songWav = dir.File("song.wav");
    const std::string clipWav = dir.File("clip.wav");
    fixtures::WriteWav16(songWav, song, 2);
    fixtures::WriteWav16(clipWav, std::vector<std::int16_t>(song.begin() + 2 * 44100, song.begin() + 2 * 66150), 2);
    // AC-3 in IEC 61937 bursts in a WAV whose header says 16-bit PCM, and a clip of its
    // bytes as PCM: read as the header says, the clip occurs; FFmpeg decodes AC-3.
    const std::string spdif = dir.File("song.spdif");
    ASSERT_EQ(fixtures::RunFfmpeg({"-i", songWav, "-c:a", "ac3", "-f", "spdif", spdif}), 0);
    std::ifstream in(spdif, std::ios::binary);
    std::vector<std::uint8_t> bursts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bursts.size(), std::size_t(3 * 44100 * 4));
    std::vector<std::int16_t> samples(bursts.size() / 4 * 2);
    std::memcpy(samples.data(), bursts.data(), samples.size() * 2);
    const std::string ac3Wav = dir.File("ac3.wav");
    const std::string burstClipWav = dir.File("burst-clip.wav");
    fixtures::WriteWav16(ac3Wav, samples, 2);
    fixtures::WriteWav16(burstClipWav, std::vector<std::int16_t>(samples.begin() + 2 * 44100, samples.begin() + 2 * 88200), 2);

    const std::string confirm = (RealModules() / "pairsound-cli-confirm").string();
    const fixtures::TProgramRun confirmed = fixtures::RunProgram(dir.Path(), {confirm, songWav, clipWav});
    EXPECT_EQ(confirmed.Status, 0) << confirmed.Err;
    EXPECT_EQ(confirmed.Out, VersionLine(songWav, 44100 * 4) + VersionLine(clipWav, 22050));
    const fixtures::TProgramRun refused = fixtures::RunProgram(dir.Path(), {confirm, ac3Wav, burstClipWav});
    EXPECT_EQ(refused.Status, 1);
    EXPECT_EQ(refused.Out, "");

    struct TCase {
        std::string File1, File2;
        int Status;
    };
    for (const TCase& c : {TCase{songWav, clipWav, 0}, TCase{clipWav, songWav, 0}, TCase{ac3Wav, burstClipWav, 1}}) {
        SCOPED_TRACE(c.File1 + " " + c.File2);
        const fixtures::TProgramRun run =
            fixtures::RunProgram(dir.Path(), {PAIRSOUND_CLI, "compare", "--no-robust", c.File1, c.File2});
        const fixtures::TProgramRun expected = alone.Run({"compare", "--no-robust", c.File1, c.File2});
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        EXPECT_EQ(run.Status, expected.Status);
        EXPECT_EQ(run.Out, expected.Out);
        EXPECT_EQ(run.Err, expected.Err);
    }
}

}  // namespace
