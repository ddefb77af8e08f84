// pairsound-cli info, run as a program on files generated here.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "tests/support/Fixtures.h"
#include "tests/support/JsonOutput.h"


namespace {

using TRun = fixtures::TProgramRun;

// Takes args by value, so the insertion changes this function's own copy and a case table can be
// reused. A call with {"--json", path} runs the program as: PAIRSOUND_CLI info --json path.
TRun RunCli(const fixtures::TempDir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), {PAIRSOUND_CLI, "info"});
    return fixtures::RunProgram(dir.Path(), args);
}

// Builds an undecodable file that ends in an ID3v1 tag. The tag takes 3 + 30 + 30 + 30 + 4 + 30 +
// 1 = 128 bytes, so with the 1000 bytes before it every result is 1128 bytes long, the size the
// cases expect.
std::vector<std::uint8_t> TaggedFile(const std::string& title, const std::string& artist, const std::string& album,
                                     const std::string& comment)
{
    // A run of 0x11 holds no MPEG frame sync, which starts with 0xFF, so the body gives a decoder
    // nothing to play.
    std::vector<std::uint8_t> bytes(1000, 0x11);
    for (char c : {'T', 'A', 'G'}) bytes.push_back(std::uint8_t(c));
    // Each field has a fixed width: longer text is cut and shorter text padded with spaces, since
    // one byte more or less would shift the fields after it. An empty comment becomes 30 spaces,
    // which the program must print as nothing.
    for (const auto& [text, width] : std::vector<std::pair<std::string, std::size_t>>{
             {title, 30}, {artist, 30}, {album, 30}, {"1987", 4}, {comment, 30}})
        for (std::size_t i = 0; i < width; ++i) bytes.push_back(std::uint8_t(i < text.size() ? text[i] : ' '));
    bytes.push_back(17);
    return bytes;
}

// Sound that can't be decoded is no error here: the status stays 0 and the error output stays
// empty, even for an empty file.
TEST(InfoCommand, PrintsWhatTheWindowShows)
{
    fixtures::TempDir dir;
    // The album "AB\0CD" is built with its length, 5, so that the zero byte gets into the tag; the
    // expected "AB" shows that a field ends at its first zero. In the last case each control byte
    // turns into one "?", so the text keeps its length.
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Content;
        std::string Expected;  // after the "Файл: " line
    } cases[] = {
        {"tagged, Cyrillic in Windows-1251",
         TaggedFile("\xCF\xE5\xF1\xED\xFF", "Band", std::string("AB\0CD", 5), "Note"),
         "Размер: 1128\nНазвание: Песня\nАльбом: AB\nИсполинитель: Band\nКомментарий: Note\nЗвук: не декодируется\n"},
        {"untagged", std::vector<std::uint8_t>(300, 7),
         "Размер: 300\nНазвание: \nАльбом: \nИсполинитель: \nКомментарий: \nЗвук: не декодируется\n"},
        {"empty", {}, "Размер: 0\nНазвание: \nАльбом: \nИсполинитель: \nКомментарий: \nЗвук: не декодируется\n"},
        // Control bytes of a tag (an escape sequence here) never reach the terminal.
        {"control characters in a tag", TaggedFile("\x1b]0;x\x07Title", "tab\there", "", ""),
         "Размер: 1128\nНазвание: ?]0;x?Title\nАльбом: \nИсполинитель: tab?here\nКомментарий: \n"
         "Звук: не декодируется\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File(std::string(c.Name) + ".mp3");
        fixtures::WriteBytes(path, c.Content);
        const TRun run = RunCli(dir, {path});
        EXPECT_EQ(run.Status, 0) << run.Err;
        // The whole output is compared, so an added, missing or reordered line fails. The tag's
        // year, 1987, is not among the lines expected.
        EXPECT_EQ(run.Out, "Файл: " + path + "\n" + c.Expected);
        EXPECT_EQ(run.Err, "");
    }
}

TEST(InfoCommand, FilesThatCannotBeReadExitWith2)
{
    fixtures::TempDir dir;
    mkdir(dir.File("folder").c_str(), 0755);
    // The files "a" and "b" are not created, yet the error expected is about their number: the
    // arguments are counted before a file is opened.
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        const char* ErrorHas;
    } cases[] = {
        {"missing file", {dir.File("gone.mp3")}, "cannot read"},
        {"directory", {dir.File("folder")}, "cannot read"},
        {"no file named", {}, "one file is needed"},
        {"two files named", {dir.File("a"), dir.File("b")}, "one file is needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRun run = RunCli(dir, c.Args);
        EXPECT_EQ(run.Status, 2);
        EXPECT_EQ(run.Out, "");
        EXPECT_NE(run.Err.find(c.ErrorHas), std::string::npos) << run.Err;
    }
}

QJsonObject Json(const TRun& run) { return fixtures::JsonOutput(run); }

// Runs each file through both output forms, so that the JSON fields and the text lines are held to
// the same expected values.
TEST(InfoCommand, AudioParametersInLinesAndJson)
{
    fixtures::TempDir dir;
    const std::string stereo = dir.File("sine-44100-stereo-16.wav");
    fixtures::WriteWav16(stereo, fixtures::Sine(3 * 44100, 440, 8000), 2);
    const std::string mono = dir.File("sine-44100-mono-16.wav");
    fixtures::WriteWav16(mono, fixtures::Sine(44100, 440, 8000, 1), 1);
    const std::string rate48 = dir.File("sine-48000-stereo-16.wav");
    // The rate goes both to the generator and to the header: 96000 frames at 48000 make 2.0 s,
    // while a header stating 44100 would make about 2.18 s.
    fixtures::WriteWav16(rate48, fixtures::Sine(96000, 440, 8000, 2, 48000), 2, 48000);
    const std::string mp3 = dir.File("sine-44100-stereo.mp3");
    // Encodes the stereo WAV written above, so that file must exist by now.
    fixtures::Encode(stereo, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const std::string notAudio = dir.File("text.wav");
    // The name and the first four bytes suggest a WAV file, but the rest doesn't, so neither may
    // be enough to report audio.
    fixtures::WriteText(notAudio, "RIFF but not really a wave file");
    // A null Format marks a file without audio; the other audio columns of that row are not read.
    // The MP3's tolerance is 2 * 1152 / 44100, about 0.052 s, and its duration line stops at the
    // point because the fraction may vary.
    const struct {
        std::string Path;
        const char* Format;
        const char* Codec;
        int Rate, Channels;
        double Seconds, SecondsTolerance;
        const char* DurationLine;
    } cases[] = {
        {stereo, "wav", "pcm_s16le", 44100, 2, 3.0, 0, "Длительность: 0:03.000"},
        {mono, "wav", "pcm_s16le", 44100, 1, 1.0, 0, "Длительность: 0:01.000"},
        {rate48, "wav", "pcm_s16le", 48000, 2, 2.0, 0, "Длительность: 0:02.000"},
        // What the MP3 declares holds the encoder's delay and padding (two frames at most).
        {mp3, "mp3", "mp3", 44100, 2, 3.0, 2 * 1152 / 44100.0, "Длительность: 0:03."},
        {notAudio, nullptr, nullptr, 0, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        const auto size = std::int64_t(std::filesystem::file_size(c.Path));
        const TRun json = RunCli(dir, {"--json", c.Path});
        EXPECT_EQ(json.Status, 0) << json.Err;
        const QJsonObject j = Json(json);
        EXPECT_EQ(j["file"].toString(), QString::fromStdString(c.Path));
        // A missing or non-integer size reads as -1, which no real size equals.
        EXPECT_EQ(j["size"].toInteger(-1), size);
        // A missing key would be undefined rather than null, so this also requires the key to be
        // present.
        EXPECT_TRUE(j["error"].isNull());
        // QJsonObject returns its keys sorted, so this list is alphabetical whatever order the
        // program writes. All five keys are expected even for a WAV file written without a tag.
        EXPECT_EQ(j["tag"].toObject().keys(), QStringList({"album", "artist", "comment", "title", "year"}));
        const TRun text = RunCli(dir, {c.Path});
        EXPECT_EQ(text.Status, 0) << text.Err;
        EXPECT_NE(text.Out.find("Размер: " + std::to_string(size) + "\n"), std::string::npos) << text.Out;
        // Leaves before the checks below, which would build a std::string from the null Codec.
        if (!c.Format) {
            EXPECT_TRUE(j["audio"].isNull()) << json.Out;
            EXPECT_NE(text.Out.find("\nЗвук: не декодируется\n"), std::string::npos) << text.Out;
            continue;
        }
        const QJsonObject audio = j["audio"].toObject();
        EXPECT_EQ(audio["format"].toString(), c.Format);
        EXPECT_FALSE(audio["format_name"].toString().isEmpty());
        EXPECT_EQ(audio["codec"].toString(), c.Codec);
        EXPECT_EQ(audio["sample_rate"].toInt(), c.Rate);
        EXPECT_EQ(audio["channels"].toInt(), c.Channels);
        // The added 1e-9 leaves room for floating-point rounding where the tolerance is 0.
        EXPECT_NEAR(audio["duration_seconds"].toDouble(-1), c.Seconds, c.SecondsTolerance + 1e-9);
        // The leading newline ties each text to the start of a line; its end stays open so that
        // "0:03." matches any fraction.
        for (const std::string& line :
             {"Кодек: " + std::string(c.Codec), "Частота: " + std::to_string(c.Rate) + " Гц",
              "Каналы: " + std::to_string(c.Channels), std::string(c.DurationLine)})
            EXPECT_NE(text.Out.find("\n" + line), std::string::npos) << line << "\n" << text.Out;
        EXPECT_EQ(text.Out.find("Звук: не декодируется"), std::string::npos);
    }
}

// With --json a failed read still prints an object to standard output, unlike the text form, and
// the message goes to the error output as well. The fields that couldn't be filled are present as
// null.
TEST(InfoCommand, JsonOfAFileThatCannotBeRead)
{
    fixtures::TempDir dir;
    const std::string missing = dir.File("gone.mp3");
    const TRun run = RunCli(dir, {"--json", missing});
    EXPECT_EQ(run.Status, 2);
    const QJsonObject j = Json(run);
    EXPECT_EQ(j["file"].toString(), QString::fromStdString(missing));
    for (const char* field : {"size", "tag", "audio"}) EXPECT_TRUE(j[field].isNull()) << field;
    EXPECT_TRUE(j["error"].toString().contains("cannot read")) << run.Out;
    EXPECT_NE(run.Err.find("cannot read"), std::string::npos);
}

}  // namespace
