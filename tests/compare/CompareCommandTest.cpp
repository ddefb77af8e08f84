// pairsound-cli compare, run as a program on files generated here: the lines, the
// JSON object, the exit statuses and bad usage.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "audio/Bass.h"
#include "compare/core/ComparisonRunner.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/support/JsonOutput.h"


namespace {

using namespace comparetest;

using TRun = fixtures::TProgramRun;

// Puts the program and its subcommand before the arguments, which are taken by value so that
// callers can reuse theirs. extraEnv carries settings such as the locale for that run alone.
TRun RunCli(const fixtures::TempDir& dir, std::vector<std::string> args, const std::vector<std::string>& extraEnv = {})
{
    args.insert(args.begin(), {PAIRSOUND_CLI, "compare"});
    return fixtures::RunProgram(dir.Path(), args, extraEnv);
}

// The line feed that ends the output leaves one empty item after the split, and just that one is
// dropped: "a\nb\n" gives a and b, while an empty line inside the answer stays. Empty output gives
// an empty list, so callers check the size before they use back().
QStringList OutLines(const TRun& run)
{
    QStringList lines = QString::fromStdString(run.Out).split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

// The lines the results window would show for the same inputs.
QStringList WindowLines(const std::string& a, const std::string& b, bool byteCompare, std::int32_t step = 64)
{
    // Device 0 is BASS's "no sound" device, so the search can decode in this process without audio
    // hardware.
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    // Fields not set here, the tolerance and the robust search among them, keep their defaults.
    // The command line being compared must ask for the same, which is why the caller passes
    // --no-robust.
    compare::TCompareInputs inputs;
    inputs.FileName1 = QString::fromStdString(a);
    inputs.FileName2 = QString::fromStdString(b);
    inputs.ByteCompare = byteCompare;
    inputs.Step = step;
    TRecordingSink sink;
    // A failed comparison throws after it has written some lines. Those lines are what the
    // program's output is compared with, so the exception is dropped, and BASS_Free below is still
    // reached.
    try {
        compare::RunComparison(inputs, sink);
    } catch (const std::exception&) {
    }
    BASS_Free();
    return sink.Lines;
}

// GoogleTest builds a new fixture for each test, so every test gets its own directory and files
// and may add more without disturbing the others.
class CompareCommand : public testing::Test {
protected:
    void SetUp() override
    {
        song_ = Probe(3 * 44100, 71);
        songPath_ = WriteWav(dir_, "song.wav", song_);
        copyPath_ = WriteWav(dir_, "copy.wav", song_);
        // One second from frame 71,680. At 4 bytes a frame that is byte 286,720, a whole number of
        // chunks for both steps used below: 4,480 chunks of 64 bytes or 40,960 of 7. The clip ends
        // at frame 115,780, about 2.625 s into the song.
        clipPath_ = WriteWav(dir_, "clip.wav", Slice(song_, 71680, 44100));
        otherPath_ = WriteWav(dir_, "other.wav", Probe(44100, 72));
        junkPath_ = dir_.File("junk.wav");
        // Readable but not audio: it passes through the byte check and fails only when it is
        // decoded.
        fixtures::WriteText(junkPath_, "not audio");
    }
    fixtures::TempDir dir_;
    Pcm song_;
    std::string songPath_, copyPath_, clipPath_, otherPath_, junkPath_;
};

TEST_F(CompareCommand, PrintsTheResultsWindowsLinesAndExitsByTheAnswer)
{
    // Status 0 means identical or found, 1 not found, 2 a failure. The two clip rows swap the
    // arguments, as the answer must not depend on which file is named first.
    const struct {
        const char* Name;
        std::string A, B;
        bool ByteCompare;
        int Status;
        QString LastLine;
    } cases[] = {
        {"identical", songPath_, copyPath_, true, 0, U("файлы идентичны.")},
        {"identical, byte check off", songPath_, copyPath_, false, 0, U("Конец: 0:02")},  // 8,268 chunks of 64 bytes: 2.9997 s
        {"clip inside", songPath_, clipPath_, true, 0, U("Конец: 0:02")},
        {"clip inside, clip first", clipPath_, songPath_, true, 0, U("Конец: 0:02")},
        {"unrelated", songPath_, otherPath_, true, 1, U("Совпадение не обнаружено.")},
        // The streams' line, then the file that cannot be decoded.
        {"undecodable", songPath_, junkPath_, true, 2, QString::fromStdString(junkPath_) + U(" — не удается декодировать")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = {c.A, c.B, "--no-robust"};
        if (!c.ByteCompare) args.push_back("--no-byte-compare");
        const TRun run = RunCli(dir_, args);
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        const QStringList lines = OutLines(run);
        // The expected lines come from running the comparison in this process with the same files
        // and settings, so the program may not add, drop or reorder a line.
        EXPECT_EQ(lines, WindowLines(c.A, c.B, c.ByteCompare));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.back(), c.LastLine);
        EXPECT_EQ(lines.contains(U("Побитовое сравнение...")), c.ByteCompare);
        // A message on standard error exactly when the status says a failure.
        EXPECT_EQ(run.Err.empty(), c.Status != 2) << run.Err;
    }
}

TEST_F(CompareCommand, UnreadableFileInTheByteCheckEndsWithStatusTwo)
{
    const std::string missing = dir_.File("missing.wav");
    const TRun run = RunCli(dir_, {songPath_, missing});
    EXPECT_EQ(run.Status, 2);
    const QStringList lines = OutLines(run);
    ASSERT_FALSE(lines.isEmpty());
    // The line that announces the check is the last one: the failure ends the comparison before
    // any result line is written.
    EXPECT_EQ(lines.back(), U("Побитовое сравнение..."));
    EXPECT_NE(run.Err.find(missing), std::string::npos) << run.Err;
    // Without the byte check the same file fails at the streams.
    const TRun searched = RunCli(dir_, {songPath_, missing, "--no-byte-compare"});
    EXPECT_EQ(searched.Status, 2);
    const QStringList searchedLines = OutLines(searched);
    ASSERT_GE(searchedLines.size(), 2);
    EXPECT_EQ(searchedLines.mid(searchedLines.size() - 2),
              (QStringList{U("Не удается создать поток(и). Завершение."),
                           QString::fromStdString(missing) + U(" — не удается декодировать")}));
    EXPECT_NE(searched.Err.find(missing), std::string::npos) << searched.Err;
}

QJsonObject Json(const TRun& run) { return fixtures::JsonOutput(run); }

TEST_F(CompareCommand, JsonHoldsTheAnswerWithExactTimes)
{
    // Step 64 holds whole 4-byte frames; step 7 does not, so chunk edges fall inside frames and
    // the conversions to frames below have to round down.
    for (const char* stepText : {"64", "7"}) {
        SCOPED_TRACE(stepText);
        const std::int32_t step = std::stoi(stepText);
        const TRun run = RunCli(dir_, {"--json", songPath_, clipPath_, "--step", stepText, "--no-robust"});
        ASSERT_EQ(run.Status, 0) << run.Err;
        const QJsonObject j = Json(run);
        EXPECT_EQ(j["verdict"].toString(), "found");
        // The default is the opposite of the expected value, so a missing or non-boolean field
        // fails instead of passing as false.
        EXPECT_EQ(j["identical"].toBool(true), false);
        const QJsonObject settings = j["settings"].toObject();
        EXPECT_EQ(settings["step"].toInt(), step);
        // Not given on the command line: this is the program's default.
        EXPECT_EQ(settings["tolerance"].toDouble(), 0.25);
        EXPECT_EQ(settings["byte_compare"].toBool(), true);
        EXPECT_EQ(settings["robust_search"].toBool(), false);
        const QJsonArray files = j["files"].toArray();
        ASSERT_EQ(files.size(), 2);
        EXPECT_EQ(files[0].toObject()["slot"].toInt(), 1);
        EXPECT_EQ(files[0].toObject()["path"].toString(), QString::fromStdString(songPath_));
        EXPECT_EQ(files[0].toObject()["length_frames"].toInteger(), 3 * 44100);
        EXPECT_EQ(files[0].toObject()["length_seconds"].toDouble(), 3.0);
        EXPECT_EQ(files[1].toObject()["slot"].toInt(), 2);
        EXPECT_EQ(files[1].toObject()["length_frames"].toInteger(), 44100);
        const QJsonObject s = j["spectral"].toObject();
        EXPECT_TRUE(s["found"].toBool());
        EXPECT_EQ(s["larger_slot"].toInt(), 1);
        const QJsonObject chunks = s["chunks"].toObject();
        // The division drops a partial last chunk. At step 64 the song's 529,200 bytes give 8,268
        // chunks and the clip's 176,400 give 2,756; at step 7 they give exactly 75,600 and 25,200.
        EXPECT_EQ(chunks["large"].toInt(), 3 * 44100 * 4 / step);
        EXPECT_EQ(chunks["small"].toInt(), 44100 * 4 / step);
        const qint64 start = chunks["start"].toInteger(), end = chunks["end"].toInteger();
        EXPECT_EQ(s["span_chunks"].toInteger(), end - start);
        // The reported start is where the smaller file begins: the anchor's chunk back
        // from where it matched (the anchor of this clip is its first chunk).
        const qint64 startFrame = (start - chunks["reference"].toInteger()) * step / 4;
        // For a start at chunk 4,480 and a reference of 0, step 64 gives 4,480 * 64 / 4 = 71,680
        // frames; at step 7 the same place is chunk 40,960, and 40,960 * 7 / 4 is 71,680 again.
        EXPECT_EQ(s["start_frame"].toInteger(), startFrame);
        // The multiplication must come before the division: 7 / 4 on its own would round to 1 and
        // put the end far too early.
        EXPECT_EQ(s["end_frame"].toInteger(), end * step / 4);
        // Compared exactly, without a tolerance: the same division is done here, so the JSON
        // number must have enough digits to read back as the same double.
        EXPECT_EQ(s["start_seconds"].toDouble(), double(startFrame) / 44100.0);
        EXPECT_EQ(s["end_seconds"].toDouble(), double(end * step / 4) / 44100.0);
        EXPECT_EQ(s["start_text"].toString(), U("0:01"));
        // The same lines as without --json, which print nothing else.
        const TRun text = RunCli(dir_, {songPath_, clipPath_, "--step", stepText, "--no-robust"});
        QStringList lines;
        for (const auto& v : j["lines"].toArray()) lines << v.toString();
        EXPECT_EQ(lines, OutLines(text));
        // The count is the third line from the end. Its total is the span from start to end, not
        // the number of chunks in the smaller file.
        EXPECT_EQ(lines[lines.size() - 3], U("Совпало чанков: ") + QString::number(s["matched_chunks"].toInteger()) +
                                                U(" из ") + QString::number(end - start));
    }
}

TEST_F(CompareCommand, JsonSchemaWithAFixturePerVerdict)
{
    // The same song 6 dB down: one recording for the robust search, none for the spectral one.
    const std::string sameQuieter = WriteWav(dir_, "same-quieter.wav", Gain(song_, 0.5));
    // Both shortened and quieter, and given before the song in its row, so that the larger file is
    // in slot 2.
    const std::string clipQuieter = WriteWav(dir_, "clip-quieter.wav", Gain(Slice(song_, 71680, 44100), 0.5));
    const std::string missing = dir_.File("missing.wav");
    const struct {
        const char* Name;
        std::vector<std::string> Args;
        int Status;
        const char* Verdict;
        QJsonValue Identical;  // of the byte check
        bool Spectral, SpectralFound, Robust, RobustFound;
        int LargerSlot;        // in both searches; 0 where none is known
        // An empty QJsonValue is null: these rows end at the byte check, before either file is
        // decoded. Where one file fails to decode, the other still reports its own result.
        QJsonValue Decoded1, Decoded2;
    } cases[] = {
        {"identical", {songPath_, copyPath_}, 0, "identical", true, false, false, false, false, 0, {}, {}},
        {"same recording", {songPath_, sameQuieter}, 0, "same_recording", false, true, false, true, true, 1, true, true},
        {"found by the robust search", {clipQuieter, songPath_}, 0, "found", false, true, false, true, true, 2, true, true},
        {"found by the spectral search", {songPath_, clipPath_, "--no-robust"}, 0, "found", false, true, true, false,
         false, 1, true, true},
        {"not found", {songPath_, otherPath_}, 1, "not_found", false, true, false, true, false, 1, true, true},
        {"not decoded", {junkPath_, songPath_}, 2, "error", false, true, false, false, false, 0, false, true},
        {"not readable", {songPath_, missing}, 2, "error", {}, false, false, false, false, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args = c.Args;
        args.push_back("--json");
        const TRun run = RunCli(dir_, args);
        EXPECT_EQ(run.Status, c.Status) << run.Err;
        const QJsonObject j = Json(run);
        // Every field is always there, null where it does not apply.
        EXPECT_EQ(j.keys(), QStringList({"error", "files", "identical", "lines", "robust", "settings", "spectral",
                                         "verdict"}));
        EXPECT_EQ(j["verdict"].toString(), c.Verdict);
        // A key that is absent reads as undefined, which is not equal to null, so this also fails
        // when the field is left out.
        EXPECT_EQ(j["identical"], c.Identical);
        EXPECT_EQ(j["error"].isNull(), c.Status != 2) << run.Out;
        if (c.Status == 2) {
            // The message names the file, in the JSON and on standard error alike.
            const std::string culprit = c.Args[0] == junkPath_ ? junkPath_ : missing;
            EXPECT_TRUE(j["error"].toString().contains(QString::fromStdString(culprit))) << run.Out;
            EXPECT_NE(run.Err.find(culprit), std::string::npos) << run.Err;
        }
        const QJsonArray files = j["files"].toArray();
        ASSERT_EQ(files.size(), 2);
        EXPECT_EQ(files[0].toObject()["decoded"], c.Decoded1);
        EXPECT_EQ(files[1].toObject()["decoded"], c.Decoded2);

        ASSERT_EQ(j["spectral"].isObject(), c.Spectral) << run.Out;
        if (c.Spectral) {
            const QJsonObject s = j["spectral"].toObject();
            EXPECT_EQ(s["found"].toBool(), c.SpectralFound);
            EXPECT_EQ(s["larger_slot"], c.LargerSlot ? QJsonValue(c.LargerSlot) : QJsonValue());
            // These fields describe a match, so they are null together when there is none, rather
            // than holding zeros that could be read as a position.
            for (const char* field : {"start_frame", "end_frame", "start_seconds", "end_seconds", "matched_chunks"})
                EXPECT_EQ(s[field].isNull(), !c.SpectralFound) << field;
        }
        ASSERT_EQ(j["robust"].isObject(), c.Robust) << run.Out;
        // isObject() above is false for an absent key as well as for null; this check tells the
        // two apart.
        EXPECT_TRUE(j.contains("robust"));
        if (c.Robust) {
            const QJsonObject r = j["robust"].toObject();
            EXPECT_EQ(r["found"].toBool(), c.RobustFound);
            EXPECT_EQ(r["same_recording"].toBool(), QString(c.Verdict) == "same_recording");
            EXPECT_EQ(r["larger_slot"].toInt(), c.LargerSlot);
            EXPECT_EQ(r["occurrences"].toArray().isEmpty(), !c.RobustFound);
            // Checked for the "not found" row too: candidates are listed even when none of them is
            // accepted.
            EXPECT_FALSE(r["candidates"].toArray().isEmpty()) << "what the decision was made on";
            EXPECT_GT(r["threshold"].toDouble(), 0.5);
        }
    }
}

TEST_F(CompareCommand, OptionsDoNotDependOnTheLocale)
{
    // A decimal comma locale for the C library: the point still works, the comma does not.
    const std::vector<std::string> env = {"LC_ALL=ru_RU.UTF-8", "LANG=ru_RU.UTF-8"};
    const TRun point = RunCli(dir_, {songPath_, clipPath_, "--tolerance=0.5", "--json"}, env);
    EXPECT_EQ(point.Status, 0) << point.Err;
    // A parser that followed the Russian locale would stop at the point and read 0, so the value
    // itself is checked as well as the status.
    EXPECT_EQ(Json(point)["settings"].toObject()["tolerance"].toDouble(), 0.5) << point.Out;
    EXPECT_EQ(RunCli(dir_, {songPath_, clipPath_, "--tolerance=0,5"}, env).Status, 2);
}

TEST_F(CompareCommand, BadUsageGivesStatusTwoAndNothingOnStandardOutput)
{
    // The paths are real files, so only the usage can be at fault. 99999999999 is beyond a 32-bit
    // step, "--step=" gives an empty value where "--step" gives none, and nan and inf are refused
    // although C's number parsing accepts them.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {songPath_},
        {songPath_, clipPath_, otherPath_},
        {songPath_, clipPath_, "--step", "0"},
        {songPath_, clipPath_, "--step", "-64"},
        {songPath_, clipPath_, "--step", "abc"},
        {songPath_, clipPath_, "--step", "1.5"},
        {songPath_, clipPath_, "--step", "64x"},
        {songPath_, clipPath_, "--step", "99999999999"},
        {songPath_, clipPath_, "--step="},
        {songPath_, clipPath_, "--step"},
        {songPath_, clipPath_, "--tolerance", "nan"},
        {songPath_, clipPath_, "--tolerance", "inf"},
        {songPath_, clipPath_, "--tolerance", "0,25"},
        {songPath_, clipPath_, "--tolerance", ""},
        {songPath_, clipPath_, "--tolerance"},
        {songPath_, clipPath_, "--fast"},
        {songPath_, clipPath_, "--json", "-x"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // The quotes keep an empty argument visible in a failure message.
        for (const auto& a : args) shown += "'" + a + "' ";
        const TRun run = RunCli(dir_, args);
        EXPECT_EQ(run.Status, 2) << shown;
        // The arguments are judged before the comparison writes its header, so a script reading
        // the output never gets part of an answer.
        EXPECT_TRUE(run.Out.empty()) << shown << run.Out;
        EXPECT_FALSE(run.Err.empty()) << shown;
    }
}

TEST_F(CompareCommand, FilesAfterTheEndOfOptionsMayStartWithADash)
{
    const std::string dashed = dir_.File("-clip.wav");
    fixtures::WriteWav16(dashed, Slice(song_, 71680, 44100), 2);
    // A relative name starting with '-': only "--" tells it from an option.
    const std::filesystem::path before = std::filesystem::current_path();
    // The current directory belongs to the whole process. It is put back before the checks,
    // because a failed ASSERT returns from the test at once and would leave later tests in this
    // directory.
    std::filesystem::current_path(dir_.Path());
    const TRun run = RunCli(dir_, {"--no-byte-compare", "--", "song.wav", "-clip.wav"});
    const TRun withoutEnd = RunCli(dir_, {"song.wav", "-clip.wav"});
    std::filesystem::current_path(before);
    EXPECT_EQ(run.Status, 0) << run.Err;
    ASSERT_GE(OutLines(run).size(), 3);
    // The third line of the answer is the second file's name as it was typed, dash included.
    EXPECT_EQ(OutLines(run)[2], U("-clip.wav"));
    // Without "--" the name is taken for an unknown option, which is bad usage.
    EXPECT_EQ(withoutEnd.Status, 2);
}

TEST_F(CompareCommand, RobustSearchLinesJsonAndStatus)
{
    // The clip 6 dB down: the spectral search misses it, the robust search finds it at
    // 71,680 frames (1.625 s) and decides the exit status.
    const std::string quieter = WriteWav(dir_, "quieter.wav", Gain(Slice(song_, 71680, 44100), 0.5));
    const TRun run = RunCli(dir_, {songPath_, quieter}, {"LC_ALL=C"});
    EXPECT_EQ(run.Status, 0) << run.Err;
    const QStringList lines = OutLines(run);
    ASSERT_GE(lines.size(), 7);
    // The spectral answer stays in the output, followed by an empty line and the robust search's
    // own lines. Times are shown to the millisecond: 71,680 / 44,100 is 1.6254 s, and one second
    // later is 2.6254 s.
    EXPECT_EQ(lines.mid(lines.size() - 7),
              QStringList({U("Совпадение не обнаружено."), QString(), U("Устойчивый поиск..."),
                           U("Найдено вхождение меньшего файла в больший."), U("Начало: 0:01.625"),
                           U("Конец: 0:02.625"), U("Сходство: 1.00")}));
    // The user locale's decimal separator.
    const TRun russian = RunCli(dir_, {songPath_, quieter}, {"LC_ALL=ru_RU.UTF-8", "LANG=ru_RU.UTF-8"});
    EXPECT_EQ(OutLines(russian).back(), U("Сходство: 1,00"));

    const TRun json = RunCli(dir_, {songPath_, quieter, "--json"});
    const QJsonObject j = Json(json);
    EXPECT_EQ(j["verdict"].toString(), "found");
    EXPECT_FALSE(j["spectral"].toObject()["found"].toBool(true));
    const QJsonObject r = j["robust"].toObject();
    EXPECT_TRUE(r["found"].toBool());
    EXPECT_FALSE(r["same_recording"].toBool());
    const QJsonArray occurrences = r["occurrences"].toArray();
    ASSERT_EQ(occurrences.size(), 1);
    EXPECT_EQ(occurrences[0].toObject()["start_frame"].toInteger(), 71680);
    // The end is the frame after the last one, so end minus start is the clip's whole length.
    EXPECT_EQ(occurrences[0].toObject()["end_frame"].toInteger(), 71680 + 44100);
    EXPECT_EQ(occurrences[0].toObject()["start_seconds"].toDouble(), 71680.0 / 44100.0);
    EXPECT_GT(occurrences[0].toObject()["similarity"].toDouble(), 0.99);

    // Without it, the spectral answer alone: not found.
    const TRun without = RunCli(dir_, {songPath_, quieter, "--no-robust", "--json"});
    // The exit status follows the searches that were run: the same two files gave 0 above and give
    // 1 with the spectral answer alone.
    EXPECT_EQ(without.Status, 1);
    EXPECT_EQ(Json(without)["verdict"].toString(), "not_found");
    EXPECT_TRUE(Json(without)["robust"].isNull());
    EXPECT_FALSE(OutLines(RunCli(dir_, {songPath_, quieter, "--no-robust"})).contains(U("Устойчивый поиск...")));
}

TEST_F(CompareCommand, OptionValuesAreUsed)
{
    // Step and tolerance reach the search: the chunk counts follow the step, and a
    // negative tolerance finds nothing in two copies.
    const TRun step = RunCli(dir_, {songPath_, copyPath_, "--no-byte-compare", "--step=4096", "--json"});
    EXPECT_EQ(Json(step)["spectral"].toObject()["chunks"].toObject()["large"].toInt(), 3 * 44100 * 4 / 4096);
    // "-1" is a separate argument that starts with a dash, yet it must be taken as the option's
    // value. Status 1, not 2, shows that it was accepted and that the search ran.
    const TRun negative = RunCli(dir_, {songPath_, copyPath_, "--no-byte-compare", "--no-robust", "--tolerance", "-1"});
    EXPECT_EQ(negative.Status, 1);
    EXPECT_EQ(OutLines(negative).back(), U("Совпадение не обнаружено."));
}

}  // namespace
