// A comparison never answers about files it could not read whole or that changed
// under it: a decode that stopped early, or a file replaced or rewritten between the
// byte check and the searches, is an error naming the file, never "not found".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/ComparisonRunner.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/support/Fixtures.h"
#include "tests/support/ReadFaults.h"

namespace {

using comparetest::TRecordingSink;

// The error the comparison raised, or "" when it answered.
std::string ErrorOf(const compare::TCompareInputs& inputs, const compare::TCompareSteps& steps = {})
{
    TRecordingSink sink;
    try {
        compare::RunComparison(inputs, sink, steps);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Gives each test a fresh directory with a six-second song and a two-second unrelated file, so the
// song is the larger one and a comparison that runs through raises no error.
class ComparisonFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Six seconds of 16-bit stereo are 1'058'400 bytes of samples, so the faults set at 300000
        // bytes fall well inside the data.
        song = comparetest::WriteWav(dir, "song.wav", fixtures::Music(44100 * 6, 1));
        other = comparetest::WriteWav(dir, "other.wav", fixtures::Music(44100 * 2, 2));
        inputs.FileName1 = QString::fromStdString(song);
        inputs.FileName2 = QString::fromStdString(other);
        inputs.Step = 4096;
    }
    fixtures::TempDir dir;
    std::string song, other;
    compare::TCompareInputs inputs;
};

TEST_F(ComparisonFaults, ADecodeThatStoppedEarlyIsAnErrorNamingTheFile)
{
    struct Case {
        const char* name;
        // Takes the path as an argument because the table is built without capturing the fixture.
        std::function<void(const std::string& song)> arm;
        const char* reason;
    };
    const Case cases[] = {
        {"read error", [](const std::string& p) { readfaults::FailReadsAfter(p, 300000); }, "read error"},
        // Whichever search meets the change first says so.
        {"shrinks while read", [](const std::string& p) { readfaults::TruncateWhenReadPast(p, 300000, 500000); },
         "changed"},
    };
    for (const Case& c : cases) {
        // The robust search reads the files too, so each fault is tried with it off and on; either
        // way the error must name the file.
        for (const bool robust : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (robust ? ", robust search on" : ""));
            comparetest::WriteWav(dir, "song.wav", fixtures::Music(44100 * 6, 1));  // whole again
            inputs.ByteCompare = false;  // the decoder meets the fault, not the byte check
            inputs.RobustSearch = robust;
            // Made before the fault is armed and alive to the end of the round, so it spans the
            // whole comparison.
            const readfaults::TScope faults;
            c.arm(song);
            const std::string error = ErrorOf(inputs);
            EXPECT_NE(error.find(song), std::string::npos) << "error: '" << error << "'";
            EXPECT_NE(error.find(c.reason), std::string::npos) << "error: '" << error << "'";
        }
    }
}

TEST_F(ComparisonFaults, AFileReplacedOrRewrittenAfterTheByteCheckStopsTheComparison)
{
    // Renaming moves this file away, so it exists for one round only and is written again at the
    // start of each.
    const std::string replacement = comparetest::WriteWav(dir, "replacement.wav", fixtures::Music(44100 * 2, 3));
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"replaced by another file", [&] { ASSERT_EQ(std::rename(replacement.c_str(), other.c_str()), 0); }},
        {"rewritten in place, same size, same second",
         [&] {
             // The old times are kept to be put back after the rewrite, so that neither the size
             // nor the second of the modification time gives the change away.
             struct stat before {};
             ASSERT_EQ(::stat(other.c_str(), &before), 0);
             // Another seed but the same length, so the samples differ while the file's size does
             // not.
             fixtures::WriteWav16(other, fixtures::Music(44100 * 2, 4), 2);
             timespec times[2] = {before.st_atim, before.st_mtim};
             // Moves the time by one nanosecond within the same second. The remainder keeps the
             // field in its valid range: 999'999'999 becomes 0 and does not carry into the
             // seconds.
             times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
             ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        for (const bool robust : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (robust ? ", robust search on" : ""));
            // Both files are restored each round, since the round before has replaced or rewritten
            // one and may have used up the other.
            comparetest::WriteWav(dir, "other.wav", fixtures::Music(44100 * 2, 2));
            comparetest::WriteWav(dir, "replacement.wav", fixtures::Music(44100 * 2, 3));
            // The change is made from within the byte check's step, so that step has to be on.
            inputs.ByteCompare = true;
            inputs.RobustSearch = robust;
            compare::TCompareSteps steps;
            steps.FilesIdentical = [&](const QString& a, const QString& b) {
                // The order matters: the real check first answers for the old contents, then the
                // file changes, which places the change between the check and the searches.
                const bool same = compare::FilesHaveSameBytes(a, b);
                c.change();
                return same;
            };
            const std::string error = ErrorOf(inputs, steps);
            EXPECT_NE(error.find(other), std::string::npos) << "error: '" << error << "'";
            EXPECT_NE(error.find("changed during the comparison"), std::string::npos) << "error: '" << error << "'";
        }
    }
}

// The counterpart of the tests above: it fails if the change detection is so strict that it raises
// an error on files nobody touched.
TEST_F(ComparisonFaults, UnchangedWholeFilesAreCompared)
{
    // The checks do not stop a comparison of files that stay as they are.
    for (const bool byteCompare : {false, true}) {
        inputs.ByteCompare = byteCompare;
        inputs.RobustSearch = true;
        EXPECT_EQ(ErrorOf(inputs), "");
    }
}

}  // namespace
