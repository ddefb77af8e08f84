// Bad input end to end: every input of the table through pairsound-cli (compare, info,
// waveform) and through opening it in the running program. Nothing crashes or hangs
// (a watchdog ends a hung command; CTest's timeout guards the program), the tool gives
// a clear message and status 2 for what it cannot read or decode, the program shows no
// message on opening, and no input is ever written to.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <QToolButton>
#include <QLabel>
#include <QString>

#include "audio/Bass.h"
#include "audio/SlotWindow.h"
#include "audio/path/LocalPath.h"
#include "audio/bass/Pcm.h"
#include "compare/UStatistic.h"
#include "info/UInfo.h"
#include "shell/Main.h"
#include "tests/reliability/BadInputTable.h"
#include "tests/shell/ShellFixture.h"
#include "tests/support/ComparisonWait.h"
#include "tests/support/Fixtures.h"
#include "waveform/ScanThread.h"


using reliability::BadInputs;
using reliability::DiskState;
using reliability::TBadInput;
using reliability::TInputKind;

namespace {

struct TRun {
    bool finished = false;  // false: the watchdog had to end it
    int status = -1;        // exit status; -1 when it did not exit normally
    std::string out, err;
};

// Runs the tool, as the user nobody when asked, with its output in files. The
// watchdog only turns a hang into a failure; it measures nothing.
TRun RunCli(const std::vector<std::string>& args, bool asNobody, const std::string& scratch)
{
    std::vector<std::string> argv;
    if (asNobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(PAIRSOUND_CLI);
    argv.insert(argv.end(), args.begin(), args.end());
    const fixtures::TProgramRun ran =
        fixtures::RunProgram(scratch, argv, {std::string("PAIRSOUND_DECODED_CACHE_MB=") + reliability::kDecodedCacheMb}, 30);
    TRun run;
    run.finished = ran.Finished;
    run.status = ran.Status;
    run.out = ran.Out;
    run.err = ran.Err;
    return run;
}

std::string Describe(const TRun& r)
{
    return "status " + std::to_string(r.status) + (r.finished ? "" : " (hung, ended by the watchdog)") +
           "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// A picture with at least one pixel of the waveform's colour (anything not white).
bool HasDrawing(const std::string& png)
{
    QImage image;
    if (!image.load(QString::fromStdString(png))) return false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) return true;
    return false;
}

// Inputs, a partner recording for the comparison, and a folder nobody may write the
// tool's picture into.
class Inputs {
public:
    explicit Inputs(const TBadInput& c)
    {
        chmod(dir.Path().c_str(), 0755);  // so that the user nobody can reach the files
        chmod(out.Path().c_str(), 0777);
        partner = dir.File("partner.wav");
        fixtures::WriteWav16(partner, fixtures::Music(44100, 11), 2);
        path = c.make(dir.Path());
        before = DiskState(path);
    }
    fixtures::TempDir dir, out;
    std::string partner, path;
    reliability::TDiskState before;
};

class CliBadInput : public ::testing::TestWithParam<TBadInput> {};

TEST_P(CliBadInput, ClearMessageAndStatus2ForWhatCannotBeReadNothingWritten)
{
    const TBadInput& c = GetParam();
    Inputs in(c);
    ASSERT_TRUE(in.before.exists) << in.path;
    const std::string png = in.out.File("wave.png");
    const std::string name = std::filesystem::path(in.path).filename();

    const TRun info = RunCli({"info", in.path}, c.asNobody, in.out.Path());
    const TRun wave = RunCli({"waveform", in.path, "-o", png}, c.asNobody, in.out.Path());
    const TRun compare1 = RunCli({"compare", in.path, in.partner}, c.asNobody, in.out.Path());
    const TRun compare2 = RunCli({"compare", in.partner, in.path, "--no-byte-compare"}, c.asNobody, in.out.Path());
    // Without the robust search a PCM WAV is searched before FFmpeg has read it: the
    // answer must still be FFmpeg's.
    const TRun compare3 = RunCli({"compare", "--no-robust", in.path, in.partner}, c.asNobody, in.out.Path());
    for (const TRun* r : {&info, &wave, &compare1, &compare2, &compare3}) ASSERT_TRUE(r->finished) << Describe(*r);
    // One row of the table's results, for the record.
    std::printf("[table] %s: info %d, waveform %d, compare %d, compare --no-byte-compare %d, --no-robust %d\n", c.name,
                info.status, wave.status, compare1.status, compare2.status, compare3.status);

    // info reads any file it can open; only what cannot be opened as a file fails.
    if (c.kind == TInputKind::Unreadable) {
        EXPECT_EQ(info.status, 2) << Describe(info);
        EXPECT_NE(info.err.find(name), std::string::npos) << Describe(info);
    } else {
        EXPECT_EQ(info.status, 0) << Describe(info);
        EXPECT_NE(info.out.find("Размер: " + std::to_string(in.before.size) + "\n"), std::string::npos)
            << Describe(info);
    }

    if (c.kind == TInputKind::Audio) {
        EXPECT_EQ(wave.status, 0) << Describe(wave);
        if (c.frames > 0) {
            EXPECT_TRUE(HasDrawing(png)) << "a waveform of " << c.name;
        }
        for (const TRun* r : {&compare1, &compare2, &compare3}) {
            EXPECT_TRUE(r->status == 0 || r->status == 1) << Describe(*r);
            EXPECT_NE(r->out.find("Сравнение спектра..."), std::string::npos) << Describe(*r);
        }
    } else {
        // What cannot be read, does not decode, or decodes only in part is an error
        // naming the file: a picture or an answer from part of a file would be wrong.
        for (const TRun* r : {&wave, &compare1, &compare2, &compare3}) {
            EXPECT_EQ(r->status, 2) << Describe(*r);
            EXPECT_NE(r->err.find(name), std::string::npos) << "the message names the file\n" << Describe(*r);
            if (c.failure) {
                EXPECT_NE(r->err.find(c.failure), std::string::npos) << "the message says why\n" << Describe(*r);
            }
        }
    }
    EXPECT_TRUE(DiskState(in.path) == in.before) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(Table, CliBadInput, ::testing::ValuesIn(BadInputs()),
                         [](const auto& info) { return reliability::TestName(info.param); });

class ProgramBadInput : public StartedProgram, public ::testing::WithParamInterface<TBadInput> {};

void WaitForDecoding(HSTREAM stream)
{
    if (const auto audio = bass::ChannelAudio(stream)) audio->WaitComplete();
}

bool AnyLevel(const TLevelArray& levels)
{
    for (std::size_t i = 0; i < levels.Length(); ++i)
        if (levels.Get(i) != 0) return true;
    return false;
}

TEST_P(ProgramBadInput, OpensWithoutAMessageThenComparesAsTheProgramSays)
{
    const TBadInput& c = GetParam();
    Inputs in(c);
    const QString path = localpath::FromBytes(in.path);
    {
        const fixtures::TAsNobody user(c.asNobody);
        MainForm->OpenFileAt(0, path);
        MainForm->OpenFileAt(1, localpath::FromBytes(in.partner));
        WaitLevelScan(*MainForm, 0);
        WaitLevelScan(*MainForm, 1);
        WaitForDecoding(PlayStream1);
    }
    for (const auto& m : messages) ADD_FAILURE() << "message on opening: " << m.text.toStdString();
    EXPECT_TRUE(MainForm->Loaded1);
    EXPECT_EQ(MainForm->FileName1, path);
    const bool regular = S_ISREG(in.before.mode) && !c.asNobody;
    EXPECT_EQ(MainForm->FileSize1, regular ? in.before.size : -1);
    // What opens but is not a file has no size; a file nobody may read has none known.
    const bool notAFile = S_ISDIR(in.before.mode) || S_ISFIFO(in.before.mode);
    EXPECT_EQ(FInfo->FSizeLbl->text(), QStringLiteral("Размер: ") + (regular    ? QString::number(in.before.size)
                                                                     : notAFile ? QStringLiteral("не файл")
                                                                                : QStringLiteral("-1")));

    // A decode that fails part way still opens: the comparison says it failed.
    const bool decodes = c.kind == TInputKind::Audio || c.kind == TInputKind::DecodeFails;
    if (decodes) {
        ASSERT_NE(PlayStream1, 0u);
        const QWORD length = BASS_ChannelGetLength(PlayStream1);
        if (c.frames >= 0) {
            EXPECT_EQ(length, QWORD(c.frames) * 4);
        }
        if (c.frames == -2) {
            EXPECT_LE(length, QWORD(c.maxFrames) * 4);
        }
        if (c.frames > 0) {
            EXPECT_TRUE(AnyLevel(MainForm->LevelsLeft1)) << "the scan drew no waveform";
        }
    } else {
        EXPECT_EQ(PlayStream1, 0u);
    }
    // The caption says at once whether the file decodes, without a message.
    EXPECT_EQ(SlotWindow(0)->windowTitle(), decodes ? path : path + QStringLiteral(" — не удается декодировать"));

    // The comparison with the byte check on, as at start-up: a file that cannot be read
    // goes to the general error report; one that does not decode gets the line of
    // streams that cannot be made; anything else is searched.
    messages.clear();
    MainForm->ByteCompare = true;
    MainForm->RobustSearch = false;
    {
        const fixtures::TAsNobody user(c.asNobody);
        fixtures::CompareAndWait();  // as the user does: through the general error report
    }
    const QStringList lines = FStatistic->Lines();
    std::printf("[table] %s: stream %s, size %lld, comparison: %s\n", c.name, decodes ? "yes" : "no",
                static_cast<long long>(MainForm->FileSize1),
                messages.empty() ? (lines.isEmpty() ? "" : lines.back().toUtf8().constData())
                                 : ("error report: " + messages[0].text.toStdString()).c_str());
    if (c.kind == TInputKind::Unreadable || c.kind == TInputKind::DecodeFails) {
        ASSERT_EQ(messages.size(), 1u) << lines.join('\n').toStdString();
        EXPECT_EQ(messages[0].kind, TMessageKind::ErrorReport);
        EXPECT_TRUE(messages[0].text.contains(localpath::FromBytes(std::filesystem::path(in.path).filename().string())))
            << messages[0].text.toStdString();
        if (c.failure) {
            EXPECT_TRUE(messages[0].text.contains(QString::fromUtf8(c.failure))) << messages[0].text.toStdString();
        }
        EXPECT_FALSE(lines.contains(QStringLiteral("Совпадение не обнаружено."))) << "no answer after an error";
    } else {
        for (const auto& m : messages) ADD_FAILURE() << "message on comparing: " << m.text.toStdString();
        const bool cannotCreate = lines.contains(QStringLiteral("Не удается создать поток(и). Завершение."));
        EXPECT_EQ(cannotCreate, !decodes) << lines.join('\n').toStdString();
    }
    EXPECT_TRUE(DiskState(in.path) == in.before) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramBadInput, ::testing::ValuesIn(BadInputs()),
                         [](const auto& info) { return reliability::TestName(info.param); });

}  // namespace
