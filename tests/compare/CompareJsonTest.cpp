// The comparison's JSON object built from outcomes made here: the verdict's order of
// precedence and the robust block's numbers, exact and independent of the locale.
#include <clocale>

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "compare/core/CompareJson.h"

namespace {

using compare::TComparisonOutcome;
using compare::TVerdict;

// Checks the verdict functions and the JSON builders against outcomes filled in by hand, so no
// audio is decoded or searched. One test runs a table of outcomes through VerdictOf, VerdictName
// and ComparisonJson and expects the same answer from all three; the other two hand robust results
// to RobustJson and read the object back. At makes their occurrences: it derives the end frame and
// both times from a start and a length at 44100 frames a second, and leaves the other fields at
// their defaults, which the first robust test then expects in the JSON.
robust::TRobustOccurrence At(std::uint64_t start, std::uint64_t frames, double similarity)
{
    return {start, start + frames, double(start) / 44100, double(start + frames) / 44100, similarity};
}

TEST(CompareJson, VerdictPrecedence)
{
    TComparisonOutcome spectralFound;
    spectralFound.Spectral.emplace();
    // The end chunk is what sets this outcome apart from `nothing` below, whose spectral block is
    // present but left at its defaults and must give not_found.
    spectralFound.Spectral->Occurrence.EndChunk = 10;
    TComparisonOutcome robustFound;
    robustFound.Robust.emplace();
    robustFound.Robust->Found = true;
    // The copy keeps Found set, so both verdicts could apply and the case shows that SameRecording
    // outranks Found.
    TComparisonOutcome same = robustFound;
    same.Robust->SameRecording = true;
    TComparisonOutcome identical;
    // Neither search has a block here: the byte check alone must decide the verdict.
    identical.ByteChecked = identical.Identical = true;
    TComparisonOutcome nothing;
    // Both blocks are present but unfilled: a block that exists does not count as a find.
    nothing.Spectral.emplace();
    nothing.Robust.emplace();
    const struct {
        const char* Name;
        // Bound to the outcomes above without a copy, so these must outlive the table and stay
        // unchanged while it is used.
        const TComparisonOutcome& Outcome;
        // Set in the last row only, on an outcome that would otherwise be same_recording, so the
        // error has to be looked at first.
        QString Error;
        TVerdict Verdict;
        const char* Text;
    } cases[] = {
        {"identical", identical, {}, TVerdict::Identical, "identical"},
        {"same recording", same, {}, TVerdict::SameRecording, "same_recording"},
        {"robust search only", robustFound, {}, TVerdict::Found, "found"},
        {"spectral search only", spectralFound, {}, TVerdict::Found, "found"},
        {"neither", nothing, {}, TVerdict::NotFound, "not_found"},
        {"an error wins", same, "cannot decode 'x'", TVerdict::Error, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(compare::VerdictOf(c.Outcome, c.Error), c.Verdict);
        EXPECT_EQ(compare::VerdictName(c.Verdict), c.Text);
        // The object gets the outcome and the error, not the verdict, so its text could drift from
        // VerdictOf's order; this holds the two together.
        const QJsonObject j = compare::ComparisonJson({}, c.Outcome, {}, c.Error);
        EXPECT_EQ(j["verdict"].toString(), c.Text);
    }
}

TEST(CompareJson, RobustBlockKeepsExactFramesAndFullPrecision)
{
    EXPECT_TRUE(compare::RobustJson(nullptr).isNull());
    // A comma locale for the C library: JSON numbers keep their point.
    std::setlocale(LC_ALL, "ru_RU.UTF-8");
    robust::TRobustResult r;
    r.Found = true;
    r.LargerIsFirst = false;
    r.LargeFrames = 9'000'000'000;  // past 32 bits
    r.SmallFrames = 441000;
    // The first runs from 66150 / 44100 = 1.5 s to 507150 / 44100 = 11.5 s, values a double holds
    // exactly. The second ends at frame 8'999'441'000, which a 32-bit count would wrap.
    r.Occurrences = {At(66150, 441000, 0.97314), At(8'999'000'000, 441000, 0.8)};
    r.Candidates = {r.Occurrences[0], r.Occurrences[1], At(5, 441000, 0.31)};
    const QJsonObject j = compare::RobustJson(&r).toObject();
    // Put back before the first ASSERT, which leaves the test when it fails and would let the
    // comma locale reach later tests.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(j["larger_slot"].toInt(), 2);
    // toInteger reads 64 bits; toInt would fall back to its default for a number this large.
    EXPECT_EQ(j["large_frames"].toInteger(), 9'000'000'000);
    EXPECT_EQ(j["threshold"].toDouble(), robust::kFoundSimilarity);
    const QJsonArray occurrences = j["occurrences"].toArray();
    ASSERT_EQ(occurrences.size(), 2);
    // Comparing the whole object also catches a key that is added, dropped or renamed. The
    // evidence was never set and must appear as null, not be left out or written as 0.
    EXPECT_EQ(occurrences[0].toObject(), (QJsonObject{{"start_frame", 66150},
                                                      {"end_frame", 507150},
                                                      {"start_seconds", 1.5},
                                                      {"end_seconds", 11.5},
                                                      {"similarity", 0.97314},
                                                      {"evidence", QJsonValue()},
                                                      {"speed", 1.0},
                                                      {"inverted", false},
                                                      {"channel", "mix"},
                                                      {"tempo", 1.0},
                                                      {"pitch_cents", 0.0},
                                                      {"pieces", QJsonArray()}}));
    EXPECT_TRUE(j["evidence_threshold"].isNull());
    EXPECT_TRUE(j["nearest_miss"].isNull());
    EXPECT_EQ(occurrences[1].toObject()["end_frame"].toInteger(), 8'999'441'000);
    EXPECT_EQ(j["candidates"].toArray().size(), 3);
    // Written and read back as text, the numbers survive unchanged.
    const QJsonObject back = QJsonDocument::fromJson(QJsonDocument(j).toJson()).object();
    EXPECT_EQ(back, j);
    // Compared for equality, with no tolerance: the quotient has no short decimal form, so the
    // text must carry enough digits to give back the same double.
    EXPECT_EQ(back["occurrences"][1]["start_seconds"].toDouble(), 8'999'000'000 / 44100.0);
}

// The figures of a changed copy, and the nearest miss of a search that found nothing.
TEST(CompareJson, RobustFiguresOfChangedCopiesAndTheNearestMiss)
{
    robust::TRobustResult r;
    r.Found = true;
    r.SmallFrames = 441000;
    r.EvidenceThreshold = 18.55;
    // A similarity of 0.5 with evidence of 31.04 against a threshold of 18.55: the evidence must
    // be reported beside a low similarity, not in place of it.
    robust::TRobustOccurrence o = At(66150, 441000, 0.5);
    o.Evidence = 31.04;
    o.Speed = 0.97;
    o.Inverted = true;
    o.Channel = robust::TChannel::Right;
    o.Tempo = 1.04;
    o.PitchCents = -100;
    // Each piece is the small file's start and end, the large file's start and end, then the
    // similarity. Both sides of a piece are equally long here: the second covers 441000 - 88200 =
    // 352800 frames, hence the large end of 9'000'352'800.
    o.Pieces = {{0, 88200, 66150, 154350, 0.99}, {88200, 441000, 9'000'000'000, 9'000'352'800, 0.98}};
    r.Occurrences = r.Candidates = {o};
    const QJsonObject j = compare::RobustJson(&r).toObject();
    EXPECT_EQ(j["evidence_threshold"].toDouble(), 18.55);
    const QJsonObject found = j["occurrences"][0].toObject();
    EXPECT_EQ(found["evidence"].toDouble(), 31.04);
    EXPECT_EQ(found["speed"].toDouble(), 0.97);
    EXPECT_TRUE(found["inverted"].toBool());
    EXPECT_EQ(found["channel"].toString(), "right");
    EXPECT_EQ(found["tempo"].toDouble(), 1.04);
    EXPECT_EQ(found["pitch_cents"].toDouble(), -100);
    ASSERT_EQ(found["pieces"].toArray().size(), 2);
    EXPECT_EQ(found["pieces"][0].toObject(), (QJsonObject{{"small_start_frame", 0},
                                                          {"small_end_frame", 88200},
                                                          {"large_start_frame", 66150},
                                                          {"large_end_frame", 154350},
                                                          {"similarity", 0.99}}));
    EXPECT_EQ(found["pieces"][1]["large_end_frame"].toInteger(), 9'000'352'800);
    EXPECT_TRUE(j["nearest_miss"].isNull());

    robust::TRobustResult miss;
    miss.SmallFrames = 441000;
    // Found stays unset, so the better candidate may be named: 0.45 is above half of 0.8, which is
    // 0.4.
    miss.Candidates = {At(88200, 441000, 0.45), At(0, 441000, 0.1)};
    const QJsonObject m = compare::RobustJson(&miss).toObject();
    EXPECT_EQ(m["nearest_miss"]["start_frame"].toInteger(), 88200);
    EXPECT_EQ(m["nearest_miss"]["similarity"].toDouble(), 0.45);
    miss.Candidates[0].Similarity = 0.39;  // below half the needed 0.8: chance, not named
    EXPECT_TRUE(compare::RobustJson(&miss).toObject()["nearest_miss"].isNull());
}

}  // namespace
