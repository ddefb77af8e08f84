// pairsound-cli waveform: the picture of a complete scan, and its failures, run as the
// user runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <QImageReader>
#include <QString>

#include "audio/Bass.h"
#include "tests/support/Fixtures.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

// Its standard output and error go to a folder of their own, so that the pictures'
// folders hold only what the command writes.
fixtures::TProgramRun Waveform(std::vector<std::string> args)
{
    static const fixtures::TempDir logs;
    args.insert(args.begin(), {PAIRSOUND_CLI, "waveform"});
    return fixtures::RunProgram(logs.Path(), args);
}

int RunCli(const std::vector<std::string>& args)
{
    const fixtures::TProgramRun run = Waveform(args);
    if (run.Status != 0) std::fprintf(stderr, "%s", run.Err.c_str());
    return run.Status;
}

// What the wave box would show: the same scan and drawing, in this process.
QImage Expected(const std::string& path, int width, int height)
{
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    HSTREAM measuring = 0, scan = 0;
    const std::uint32_t bytesPerColumn = waveform::PrepareLevelScan(path.c_str(), width, measuring, scan);
    TLevelArray left, right;
    left.SetLength(std::size_t(width));
    right.SetLength(std::size_t(width));
    waveform::ScanLevelColumns(scan, bytesPerColumn, left, right);
    BASS_Free();
    QImage image(width, height, QImage::Format_RGB32);
    waveform::DrawLevels(image, left, right);
    return image;
}

// A 20-second piece whose left level rises and right level falls, so that every
// column differs from its neighbours.
std::string Ramp(const fixtures::TempDir& dir)
{
    const std::size_t frames = 44100 * 20;
    std::vector<std::int16_t> pcm(frames * 2);
    for (std::size_t n = 0; n < frames; ++n) {
        const double t = double(n) / frames;
        const double carrier = (n % 100) < 50 ? 1.0 : -1.0;
        pcm[2 * n] = std::int16_t(carrier * 30000 * t);
        pcm[2 * n + 1] = std::int16_t(carrier * 30000 * (1 - t));
    }
    const std::string path = dir.File("ramp-20s.wav");
    fixtures::WriteWav16(path, pcm, 2);
    return path;
}

TEST(WaveformCommand, WritesTheBoxPictureOfACompleteScan)
{
    fixtures::TempDir dir;
    const std::string input = Ramp(dir);
    struct Case {
        std::vector<std::string> Size;
        int Width, Height;
    } cases[] = {{{}, 692, 89}, {{"--width", "300", "--height", "40"}, 300, 40}, {{"--width=1000"}, 1000, 89}};
    for (const auto& c : cases) {
        const std::string output = dir.File("picture-" + std::to_string(c.Width) + ".png");
        std::vector<std::string> args = {input, "-o", output};
        args.insert(args.end(), c.Size.begin(), c.Size.end());
        ASSERT_EQ(RunCli(args), 0);
        QImage picture(QString::fromStdString(output));
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.width(), c.Width);
        EXPECT_EQ(picture.height(), c.Height);
        const QImage expected = Expected(input, c.Width, c.Height);
        EXPECT_EQ(picture.convertToFormat(QImage::Format_RGB32), expected) << c.Width << "x" << c.Height;
        // Not a blank picture: the right channel is loud at the start, the left at the end.
        const int centre = c.Height / 2;
        EXPECT_EQ(picture.pixel(2, centre + 3), waveform::kWavePen);
        EXPECT_EQ(picture.pixel(c.Width - 3, centre - 2), waveform::kWavePen);
        EXPECT_EQ(picture.pixel(c.Width / 2, centre + 1), waveform::kWaveBackground);
    }
}

TEST(WaveformCommand, NamesThatAreNotUtf8AreReadAndWrittenAsTheirBytes)
{
    fixtures::TempDir dir;
    const std::string input = dir.File("ramp-caf\xE9.wav");
    std::filesystem::rename(Ramp(dir), input);
    const std::string output = dir.File("picture-caf\xE9.png");
    ASSERT_EQ(RunCli({input, "-o", output}), 0);
    struct stat written {};
    ASSERT_EQ(::stat(output.c_str(), &written), 0) << "the picture under its own bytes";
    EXPECT_GT(written.st_size, 0);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    EXPECT_EQ(entries, 2u) << "no second picture under a mangled name";
}

TEST(WaveformCommand, FailuresExitWithTwoAndWriteNothing)
{
    fixtures::TempDir dir;
    const std::string input = Ramp(dir);
    const std::string garbage = dir.File("garbage.mp3");
    fixtures::WriteText(garbage, "no sound in here");
    const std::string output = dir.File("never.png");
    const std::vector<std::vector<std::string>> cases = {
        {},                                                 // nothing at all
        {input},                                            // no picture named
        {"-o", output},                                     // no input
        {dir.File("missing.wav"), "-o", output},            // cannot be read
        {garbage, "-o", output},                            // not audio
        {dir.Path(), "-o", output},                         // a folder
        {input, "-o", output, "--width", "0"},
        {input, "-o", output, "--width", "-5"},
        {input, "-o", output, "--height", "abc"},
        {input, "-o", output, "--height", "12px"},
        {input, "-o", output, "--width", "100001"},
        {input, "-o", output, "--width"},                   // value missing
        {input, "-o"},
        {input, "-o", output, "--colour", "red"},           // unknown option
        {input, input, "-o", output},                       // two inputs
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(RunCli(args), 2) << joined;
        EXPECT_FALSE(std::filesystem::exists(output)) << joined;
    }
    // A picture that cannot be written is a failure too.
    EXPECT_EQ(RunCli({input, "-o", dir.File("no-such-folder/picture.png")}), 2);
}

TEST(WaveformCommand, RefusesPicturesItCannotOrMayNotWrite)
{
    fixtures::TempDir dir;
    const std::string input = Ramp(dir);
    // A name without an extension would be written as PNG: only its identity guards it.
    const std::string bare = dir.File("recording");
    std::filesystem::copy_file(input, bare);
    const std::string link = dir.File("hard-link");
    ASSERT_EQ(::link(bare.c_str(), link.c_str()), 0);
    const std::string relative = dir.Path() + "/./recording";
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        const char* ErrorHas;
        std::string Untouched;  // a file that must keep its bytes ("" for none)
    } cases[] = {
        {"a text file", {input, "-o", dir.File("w.txt")}, "no '.txt' pictures", ""},
        // GIF is a format Qt reads but does not write.
        {"a format only read", {input, "-o", dir.File("w.gif")}, "only", ""},
        {"the input itself", {bare, "-o", bare}, "would overwrite the input", bare},
        {"the input by another path", {bare, "-o", relative}, "would overwrite the input", bare},
        {"the input by a hard link", {bare, "-o", link}, "would overwrite the input", bare},
        {"an area over the cap", {input, "-o", dir.File("big.png"), "--width", "100000", "--height", "251"},
         "more than the 25000000", ""},
        {"a full disk", {input, "-o", "/dev/full"}, "cannot write '/dev/full'", ""},
    };
    const auto before = std::filesystem::file_size(input);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const fixtures::TProgramRun run = Waveform(c.Args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_NE(run.Err.find(c.ErrorHas), std::string::npos) << run.Err;
        EXPECT_EQ(run.Out, "");
        if (!c.Untouched.empty()) {
            EXPECT_EQ(std::filesystem::file_size(c.Untouched), before);
        }
    }
    // Only the inputs are left: nothing refused was written, not even in part.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"hard-link", "ramp-20s.wav", "recording"}));
    // The area at the cap itself is drawn (a 1-pixel-high strip keeps it quick to write).
    EXPECT_EQ(RunCli({input, "-o", dir.File("strip.bmp"), "--width", "100000", "--height", "1"}), 0);
}

TEST(WaveformCommand, FormatFollowsTheExtensionAndDashedNamesFollowTheEndOfOptions)
{
    fixtures::TempDir dir;
    const std::string input = Ramp(dir);
    const std::string dashed = dir.File("-ramp.wav");
    std::filesystem::copy_file(input, dashed);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    // A relative name starting with '-' is a file only after "--".
    const fixtures::TProgramRun asOption = Waveform({"-ramp.wav", "-o", "a.png"});
    const fixtures::TProgramRun asFile = Waveform({"-o", "a.BMP", "--", "-ramp.wav"});
    const fixtures::TProgramRun noExtension = Waveform({"-o", "picture", "--", "-ramp.wav"});
    std::filesystem::current_path(before);
    EXPECT_EQ(asOption.Status, 2);
    EXPECT_NE(asOption.Err.find("Unknown option"), std::string::npos) << asOption.Err;
    ASSERT_EQ(asFile.Status, 0) << asFile.Err;
    ASSERT_EQ(noExtension.Status, 0) << noExtension.Err;
    // The picture's format comes from its extension, whatever its case; PNG without one.
    for (const auto& [name, format] : {std::pair<std::string, const char*>{"a.BMP", "bmp"}, {"picture", "png"}}) {
        QImageReader reader(QString::fromStdString(dir.File(name)));
        EXPECT_EQ(reader.format(), QByteArray(format)) << name;
        const QImage picture = reader.read();
        EXPECT_EQ(picture.convertToFormat(QImage::Format_RGB32), Expected(input, 692, 89)) << name;
    }
}

}  // namespace
