// pairsound-cli waveform: the picture of a complete scan, and its failures, run as the
// user runs it.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <QString>

#include "audio/Bass.h"
#include "tests/support/Fixtures.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

extern char** environ;

namespace {

int RunCli(std::vector<std::string> args)
{
    args.insert(args.begin(), {PAIRSOUND_CLI, "waveform"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its messages go to the test's own standard error, where a failure shows them.
    pid_t pid = 0;
    if (posix_spawn(&pid, PAIRSOUND_CLI, nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

}  // namespace
