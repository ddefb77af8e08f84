// The robust search's memo lines, time text and JSON, on results built by hand.
#include <gtest/gtest.h>

#include "compare/robust/RobustSearch.h"

namespace {

using robust::TRobustOccurrence;
using robust::TRobustResult;

// Frames and seconds are derived from the same start and length so they cannot disagree: At(44100,
// 441000, s) runs from frame 44100 to 485100, or 1 s to 11 s, the end being exclusive. Evidence,
// speed, tempo, channel and pieces keep their defaults, which add no lines to the report.
TRobustOccurrence At(std::uint64_t start, std::uint64_t length, double similarity)
{
    TRobustOccurrence o;
    o.StartFrame = start;
    o.EndFrame = start + length;
    o.StartSeconds = double(start) / 44100;
    o.EndSeconds = double(start + length) / 44100;
    o.Similarity = similarity;
    return o;
}

TEST(RobustTimeText, MinutesSecondsAndRoundedMilliseconds)
{
    // The cases sit on either side of each rounding and carry. One millisecond is 44.1 frames, so
    // the step from 0 to 1 ms falls between 22 and 23 frames. Minutes do not turn into hours:
    // 12,000 s is written 200:00.000.
    const struct {
        std::uint64_t frames;
        const char* text;
    } cases[] = {
        {0, "0:00.000"},
        {22, "0:00.000"},          // 0.499 ms
        {23, "0:00.001"},          // 0.522 ms
        {44100, "0:01.000"},
        {44099, "0:01.000"},       // 999.98 ms rounds up into the next second
        {441 * 1234, "0:12.340"},
        {2645912, "0:59.998"},
        {2645990, "1:00.000"},     // 59.99977 s: the carry reaches the minutes
        {61 * 44100 + 4410, "1:01.100"},
        {(62 * 60 + 5) * 44100ull + 22050, "62:05.500"},
        {(200 * 60) * 44100ull, "200:00.000"},
    };
    for (const auto& c : cases) EXPECT_EQ(robust::RobustTimeText(c.frames), c.text) << c.frames;
}

TEST(RobustReportLines, NotFound)
{
    // A default result has no candidates, so no nearest miss is named and only three lines come
    // out.
    TRobustResult r;
    EXPECT_EQ(robust::RobustReportLines(r, ","),
              (std::vector<std::string>{"", "Устойчивый поиск...", "Вхождение не обнаружено."}));
}

TEST(RobustReportLines, OccurrencesInTheirOrderWithTheLocaleSeparator)
{
    TRobustResult r;
    r.Found = true;
    r.LargeFrames = 60 * 44100;
    r.SmallFrames = 441000;
    // The first start is one frame past 12.340 s, too little to change the printed milliseconds.
    // The similarities show rounding both ways from two decimals: 0.9731 to 0,97 and 0.8149 to
    // 0,81.
    r.Occurrences = {At(441 * 1234 + 1, 441000, 0.9731), At(44100 * 40, 441000, 0.8149)};
    const std::vector<std::string> expected = {
        "",
        "Устойчивый поиск...",
        "Найдено вхождение меньшего файла в больший.",
        "Начало: 0:12.340",
        "Конец: 0:22.340",
        "Сходство: 0,97",
        "Начало: 0:40.000",
        "Конец: 0:50.000",
        "Сходство: 0,81",
    };
    // The separator applies to the similarity only; times keep their point in any locale.
    EXPECT_EQ(robust::RobustReportLines(r, ","), expected);

    // A point locale, and a separator of more than one byte in UTF-8.
    EXPECT_EQ(robust::RobustReportLines(r, ".")[5], "Сходство: 0.97");
    // Three opening lines are followed by three per occurrence, so the similarities stand at
    // indexes 5 and 8.
    EXPECT_EQ(robust::RobustReportLines(r, "٫")[8], "Сходство: 0٫81");
}

TEST(RobustReportLines, SameRecordingReplacesTheFoundLine)
{
    TRobustResult r;
    r.Found = r.SameRecording = true;
    r.LargeFrames = r.SmallFrames = 44100 * 3;
    // A similarity just below 1 still prints as 1,00. The start, end and similarity lines stay as
    // for any occurrence; only the third line of the report changes.
    r.Occurrences = {At(0, 44100 * 3, 0.99951)};
    EXPECT_EQ(robust::RobustReportLines(r, ","),
              (std::vector<std::string>{"", "Устойчивый поиск...",
                                        "Записи совпадают: одна и та же запись в разных файлах.",
                                        "Начало: 0:00.000", "Конец: 0:03.000", "Сходство: 1,00"}));
}

TEST(RobustReportLines, SimilarityRoundsToTwoDecimals)
{
    // Pairs such as 0.804 and 0.806, or 0.9949 and 0.9951, lie on either side of a half. The exact
    // half is left out, because a value like 0.805 has no exact binary form.
    const struct {
        double similarity;
        const char* text;
    } cases[] = {{0.0, "0,00"}, {0.8, "0,80"}, {0.804, "0,80"}, {0.806, "0,81"}, {0.9949, "0,99"},
                 {0.9951, "1,00"}, {1.0, "1,00"}};
    for (const auto& c : cases) {
        TRobustResult r;
        r.Found = true;
        r.Occurrences = {At(0, 10, c.similarity)};
        // The similarity is the last line only because these occurrences carry no further figures.
        EXPECT_EQ(robust::RobustReportLines(r, ",").back(), std::string("Сходство: ") + c.text) << c.similarity;
    }
}

// A changed copy adds its figures after its similarity; a plain one keeps today's three
// lines (found on its similarity, from the mixes, in its polarity).
TEST(RobustReportLines, FiguresOfChangedCopies)
{
    // The evidence line is not printed merely because evidence is set: the plain row has 54.25 and
    // adds nothing. It appears where the similarity alone is too low, or where the copy is
    // inverted or changed in speed. The left-side row has evidence 0 and names only its channel.
    // Where several lines are added, evidence comes first, then polarity, then channel.
    const struct {
        const char* name;
        double similarity, evidence;
        bool inverted;
        robust::TChannel channel;
        std::vector<std::string> added;
    } cases[] = {
        {"plain, with its evidence", 0.97, 54.25, false, robust::TChannel::Mix, {}},
        {"found by evidence", 0.42, 31.04, false, robust::TChannel::Mix, {"Отрыв от случайного: 31,0 (порог 18,6)"}},
        {"inverted", 0.99, 60.0, true, robust::TChannel::Mix, {"Отрыв от случайного: 60,0 (порог 18,6)", "Полярность: обратная"}},
        {"left side", 1.0, 0, false, robust::TChannel::Left, {"Канал: левый"}},
        {"faster", 0.99, 3.5, false, robust::TChannel::Mix, {"Отрыв от случайного: 3,5 (порог 18,6)", "Скорость: 1,005"}},
        {"right side inverted", 0.6, 22.5, true, robust::TChannel::Right,
         {"Отрыв от случайного: 22,5 (порог 18,6)", "Полярность: обратная", "Канал: правый"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRobustResult r;
        r.Found = true;
        r.SmallFrames = 441000;
        // Printed with one decimal, which gives the 18,6 in the expected lines.
        r.EvidenceThreshold = 18.55;
        TRobustOccurrence o = At(44100, 441000, c.similarity);
        o.Evidence = c.evidence;
        o.Inverted = c.inverted;
        o.Channel = c.channel;
        // The table has no speed column, so this row is recognised by its name; renaming it would
        // leave the speed at its default and fail the case. Three decimals turn 1.00497 into
        // 1,005.
        if (std::string(c.name) == "faster") o.Speed = 1.00497;
        r.Occurrences = {o};
        const auto lines = robust::RobustReportLines(r, ",");
        // Six lines precede the added ones: three that open the report and three for the
        // occurrence. The assertion stops the test before the indexing below could run past the
        // end.
        ASSERT_EQ(lines.size(), 6 + c.added.size());
        EXPECT_EQ(lines[3], "Начало: 0:01.000");
        EXPECT_EQ(lines[5].rfind("Сходство: ", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), c.added);
    }
}

// A tempo, a pitch shift (cents in the Russian plural) and the pieces of an edited
// copy each add their line after the similarity.
TEST(RobustReportLines, TempoPitchAndPieces)
{
    // A tempo of 1 and a shift of 0 cents are neutral and add no line. The shift is rounded and
    // always signed, and its noun follows the magnitude: 1 and 21 share a form, 3 takes another,
    // and 12 takes the form of 100 although it ends in 2.
    const struct {
        const char* name;
        double tempo, cents;
        // A piece lists its start and end in the smaller file, then in the larger, then its
        // similarity, which is not printed. Pieces keep the smaller file's order, even where the
        // second lies earlier in the larger file. At tempo 1.03 the first piece's 88,200 frames
        // cover 90,846 in the larger file, so it ends at 531,846, or 12.060 s.
        std::vector<robust::TRobustPiece> pieces;
        std::vector<std::string> added;
    } cases[] = {
        {"slower tempo", 0.97004, 0, {}, {"Темп: 0,970"}},
        {"a semitone up", 1, 100.3, {}, {"Высота тона: +100 центов"}},
        {"one cent down", 1, -1, {}, {"Высота тона: -1 цент"}},
        {"three cents", 1, 3, {}, {"Высота тона: +3 цента"}},
        {"eleven to fourteen", 1, 12, {}, {"Высота тона: +12 центов"}},
        {"twenty-one", 1, -21, {}, {"Высота тона: -21 цент"}},
        {"two pieces", 1, 0, {{0, 88200, 441000, 529200, 0.99}, {88200, 220500, 44100, 176400, 0.97}},
         {"Часть 1: в меньшем 0:00.000–0:02.000, в большем 0:10.000–0:12.000",
          "Часть 2: в меньшем 0:02.000–0:05.000, в большем 0:01.000–0:04.000"}},
        {"pieces at another tempo", 1.03, 0, {{0, 88200, 441000, 531846, 0.99}, {110250, 220500, 44100, 157658, 0.97}},
         {"Темп: 1,030", "Часть 1: в меньшем 0:00.000–0:02.000, в большем 0:10.000–0:12.060",
          "Часть 2: в меньшем 0:02.500–0:05.000, в большем 0:01.000–0:03.575"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TRobustResult r;
        r.Found = true;
        r.SmallFrames = 441000;
        TRobustOccurrence o = At(44100, 441000, 0.95);
        o.Tempo = c.tempo;
        o.PitchCents = c.cents;
        o.Pieces = c.pieces;
        r.Occurrences = {o};
        const auto lines = robust::RobustReportLines(r, ",");
        // A minimum is enough here: it guards the iterator below, and the comparison of the
        // vectors checks the number of added lines.
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), c.added);
    }
}

// Nothing found: the best candidate is named when it came within half the needed
// similarity, with the locale's separator.
TEST(RobustReportLines, NearestMiss)
{
    // The limit is inclusive: for a 10-second file half of 0.8 is 0.4, so 0.4 is named and 0.39 is
    // not. For 11,025 frames (0.25 s) half of 0.95 is 0.475, which falls between 0.48 and 0.47.
    const struct {
        std::uint64_t smallFrames;
        double similarity;
        bool named;
        const char* text;
    } cases[] = {{441000, 0.42, true, "0,42"}, {441000, 0.4, true, "0,40"}, {441000, 0.39, false, ""},
                 // Below 0.5 s the needed similarity is 0.95.
                 {11025, 0.48, true, "0,48"}, {11025, 0.47, false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.similarity);
        TRobustResult r;
        r.SmallFrames = c.smallFrames;
        // The best candidate stands first and its start gives the 0:20.000 in the message. The
        // second, at 0.1, is below either limit.
        r.Candidates = {At(44100 * 20, c.smallFrames, c.similarity), At(0, c.smallFrames, 0.1)};
        const auto lines = robust::RobustReportLines(r, ",");
        EXPECT_EQ(lines[2], "Вхождение не обнаружено.");
        // The function and the printed report are checked together, so that one cannot name a miss
        // the other leaves out.
        EXPECT_EQ(robust::NearestMiss(r) != nullptr, c.named);
        if (c.named) {
            ASSERT_EQ(lines.size(), 4u);
            EXPECT_EQ(lines[3], "Ближайшее совпадение: 0:20.000, сходство " + std::string(c.text) + " — ниже порога");
        } else {
            EXPECT_EQ(lines.size(), 3u);
        }
    }
    // Once something is found there is no nearest miss, even though a candidate of 0.9 is present.
    TRobustResult found;
    found.Found = true;
    found.Candidates = found.Occurrences = {At(0, 10, 0.9)};
    EXPECT_EQ(robust::NearestMiss(found), nullptr);
}

}  // namespace
