// The spectral search on generated recordings: the edge cases of the search as one
// table, each checked for its own meaning and against the plain chunk-by-chunk
// version; longer recordings at several steps against the same; the lines, captions
// and streams of the search.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/Bass.h"
#include "audio/bass/Frame.h"
#include "audio/bass/Pcm.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/core/MonoWindow.h"
#include "tests/compare/CompareTestUtil.h"
#include "tests/compare/SequentialOracle.h"

namespace {

using namespace comparetest;
using fixtures::Silence;

class BassEnvironment : public testing::Environment {
public:
    void SetUp() override { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    void TearDown() override { BASS_Free(); }
};
const auto* const kBass = testing::AddGlobalTestEnvironment(new BassEnvironment);

constexpr std::size_t kSecond = 44100;

struct TCase {
    const char* Name;
    // Writes the two files into dir, returns {slot 0's path, slot 1's path}.
    std::function<std::pair<std::string, std::string>(const fixtures::TempDir&)> Make;
    std::int32_t Step;
    float Tolerance;
    // The case's own meaning, on the search's report and lines.
    std::function<void(const compare::TSpectralReport&, const QStringList& lines)> Expect;
};

std::pair<std::string, std::string> Wavs(const fixtures::TempDir& dir, const Pcm& a, const Pcm& b)
{
    return {WriteWav(dir, "slot0.wav", a), WriteWav(dir, "slot1.wav", b)};
}

QStringList SearchLines(const QStringList& all)
{
    // The report: what follows "    Анализ...".
    const int at = all.indexOf(U("    Анализ..."));
    return at < 0 ? QStringList() : all.mid(at + 1);
}

void ExpectFound(const QStringList& lines, std::int64_t matched, std::int64_t span, const char* start)
{
    const QStringList report = SearchLines(lines);
    ASSERT_EQ(report.size(), 4) << report.join('|').toStdString();
    EXPECT_EQ(report[0], U("Найдено предполагаемое вхождение меньшего файла в больший."));
    EXPECT_EQ(report[1], U("Совпало чанков: ") + QString::number(matched) + U(" из ") + QString::number(span));
    EXPECT_EQ(report[2], U("Начало: ") + U(start));
}

void ExpectNotFound(const QStringList& lines)
{
    EXPECT_EQ(SearchLines(lines), QStringList{U("Совпадение не обнаружено.")});
}

std::vector<TCase> EdgeCases()
{
    std::vector<TCase> cases;

    // Equal lengths: slot 0's file is the larger. X sits at 2 s in slot 0's file and at
    // 4 s in slot 1's, so the occurrence fits only when slot 0's is searched.
    const Pcm x = Probe(2 * kSecond, 11);
    // Offsets on the 16-frame grid of step 64, so the anchor's frame recurs exactly.
    const Pcm early = Concat({Silence(88192), x, Silence(88192)});
    const Pcm late = Concat({Silence(2 * 88192), x});
    cases.push_back({"equal lengths, slot 0 larger", [=](auto& d) { return Wavs(d, early, late); }, 64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.LargerSlot, 0);
                         EXPECT_EQ(r.LengthBytes1, r.LengthBytes2);
                         ASSERT_TRUE(r.Occurrence.Found());
                         // The anchor matched just before 2 s, but slot 1's file would begin
                         // 4 s before that: before the beginning, so at 0.
                         EXPECT_NEAR(double(r.Occurrence.StartChunk), 88192 / 16, 64);
                         EXPECT_EQ(r.StartText, U("0:00"));
                     }});
    cases.push_back({"equal lengths, swapped", [=](auto& d) { return Wavs(d, late, early); }, 64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.LargerSlot, 0);
                         EXPECT_TRUE(r.Occurrence.Started);  // found at 4 s, runs past the end
                         ExpectNotFound(lines);
                     }});

    // Two copies with sound from the first chunk: start 0:00, the end at the last
    // chunk, every pair after the start matched.
    const Pcm copy = Probe(kSecond, 12);
    for (float tolerance : {0.25f, 0.0f}) {
        cases.push_back({"two copies", [=](auto& d) { return Wavs(d, copy, copy); }, 64, tolerance,
                         [](const compare::TSpectralReport& r, const QStringList& lines) {
                             const std::int64_t n = r.Occurrence.SmallChunks;
                             EXPECT_EQ(n, 176400 / 64);
                             EXPECT_EQ(r.Occurrence.ReferenceChunk, 0);
                             EXPECT_EQ(r.Occurrence.StartChunk, 0);
                             EXPECT_EQ(r.Occurrence.EndChunk, r.Occurrence.LargeChunks);
                             ExpectFound(lines, n - 1, n, "0:00");
                         }});
    }

    // The anchor is the smaller file's last chunk (step 4096: chunks do not overlap):
    // the end follows one chunk after the start, 0 of 1. Once as the last whole chunk,
    // once as the chunk at the very end that the inclusive bound reaches.
    const Pcm before = Gain(fixtures::Music(128 * 1024, 13), 0.5);
    const Pcm after = Gain(fixtures::Music(40 * 1024, 14), 0.5);
    const Pcm lastWhole = Concat({Silence(5 * 1024), AnchorTones(1024, 2000)});
    cases.push_back({"anchor at the last chunk", [=](auto& d) { return Wavs(d, Concat({before, lastWhole, after}), lastWhole); },
                     4096, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.Occurrence.SmallChunks, 6);
                         EXPECT_EQ(r.Occurrence.ReferenceChunk, 5);
                         EXPECT_EQ(r.Occurrence.StartChunk, 133);
                         EXPECT_EQ(r.Occurrence.EndChunk, 134);
                         EXPECT_EQ(r.Occurrence.LastChunk, 133);
                         // The smaller file begins five chunks before its anchor: 2.97 s.
                         ExpectFound(lines, 0, 1, "0:02");
                     }});
    const Pcm lastHalf = Concat({Silence(5 * 1024), AnchorTones(512, 2000)});
    cases.push_back({"anchor at the inclusive last chunk",
                     [=](auto& d) { return Wavs(d, Concat({before, lastHalf, Silence(4096)}), lastHalf); }, 4096, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.Occurrence.SmallChunks, 5);
                         EXPECT_EQ(r.Occurrence.ReferenceChunk, 5);
                         EXPECT_EQ(r.Occurrence.EndChunk - r.Occurrence.StartChunk, 1);
                         ExpectFound(lines, 0, 1, "0:02");
                     }});

    // The smaller file near the end of the larger: a start, but the end would lie past
    // the larger file's last chunk.
    const Pcm tail = Probe(2 * kSecond, 15);
    cases.push_back({"smaller near the end of the larger",
                     [=](auto& d) { return Wavs(d, Concat({Gain(fixtures::Music(88192, 16), 0.5), Slice(tail, 0, kSecond)}), tail); },
                     64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.LargerSlot, 0);
                         EXPECT_TRUE(r.Occurrence.Started);
                         // Frames overlapping by 98 %: a chunk or so before the exact one may agree.
                         EXPECT_NEAR(double(r.Occurrence.StartChunk), 88192 / 16, 64);
                         EXPECT_EQ(r.Occurrence.LastChunk, r.Occurrence.LargeChunks);
                         ExpectNotFound(lines);
                     }});

    // Sound at the three bins, but never above 0.001: the second pass anchors it.
    const Pcm quiet = AnchorTones(kSecond / 2, 30);
    cases.push_back({"quiet anchor, second pass",
                     [=](auto& d) { return Wavs(d, quiet, Concat({Gain(fixtures::Music(88192, 17), 0.5), quiet, Gain(fixtures::Music(kSecond / 2, 18), 0.5)})); },
                     64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.LargerSlot, 1);
                         EXPECT_EQ(r.Occurrence.AnchorPass, 2);
                         EXPECT_EQ(r.Occurrence.ReferenceChunk, 0);
                         EXPECT_NEAR(double(r.Occurrence.StartChunk), 88192 / 16, 64);
                         ASSERT_TRUE(r.Occurrence.Found());
                         EXPECT_EQ(r.StartText, U("0:01"));
                     }});

    // A clip whose opening is quiet (0.9 s of silence, then sound): the anchor lies
    // 0.9 s into it, and the start is where the clip begins, 2.3 s into the larger
    // file, not where its anchor matched (3.2 s). Sizes on the 16-frame grid.
    const std::size_t lead = 101424, hush9 = 39696;  // 2.3 s, 0.9 s
    const Pcm sound = Probe(2 * kSecond, 24);
    const Pcm withQuietClip = Concat({Gain(fixtures::Music(lead, 25), 0.5), Silence(hush9), sound});
    const Pcm quietClip = Slice(withQuietClip, lead, hush9 + kSecond);
    cases.push_back({"clip with a quiet opening", [=](auto& d) { return Wavs(d, withQuietClip, quietClip); }, 64, 0.25f,
                     [=](const compare::TSpectralReport& r, const QStringList& lines) {
                         const compare::TOccurrence& o = r.Occurrence;
                         ASSERT_TRUE(o.Found());
                         EXPECT_NEAR(double(o.ReferenceChunk), hush9 * 4 / 64, 64);
                         EXPECT_EQ(o.BeginChunk(), o.StartChunk - o.ReferenceChunk);
                         // Within one frame's length of the clip's true place.
                         EXPECT_NEAR(r.StartSeconds, double(lead) / kSecond, 1024.0 / kSecond);
                         EXPECT_EQ(r.StartText, U("0:02"));
                         EXPECT_EQ(SearchLines(lines)[2], U("Начало: 0:02"));
                         EXPECT_NEAR(r.EndSeconds, double(lead + hush9 + kSecond) / kSecond, 1024.0 / kSecond);
                         // The count line is as before: the span from the anchor's match on.
                         EXPECT_EQ(o.Span(), o.SmallChunks - o.ReferenceChunk);
                     }});
    // The larger file begins inside the clip's quiet opening (0.3 s of it): the start
    // would lie before the larger file's beginning, and is its beginning instead.
    const std::size_t hush3 = 13232;  // 0.3 s
    const Pcm lateStart = Concat({Silence(hush3), sound});
    const Pcm earlyClip = Concat({Silence(hush9), Slice(sound, 0, kSecond)});
    cases.push_back({"start before the larger file's beginning", [=](auto& d) { return Wavs(d, earlyClip, lateStart); },
                     64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         const compare::TOccurrence& o = r.Occurrence;
                         EXPECT_EQ(r.LargerSlot, 1);
                         ASSERT_TRUE(o.Found());
                         EXPECT_LT(o.StartChunk, o.ReferenceChunk);
                         EXPECT_EQ(o.BeginChunk(), 0);
                         EXPECT_EQ(r.StartSeconds, 0.0);
                         EXPECT_EQ(SearchLines(lines)[2], U("Начало: 0:00"));
                     }});

    // A digitally silent smaller file: the all-zero anchor, which agrees only with
    // frames of exact zeros (a silent stretch of the larger file).
    const Pcm hush = Silence(kSecond / 2);
    const Pcm withGap = Concat({Gain(fixtures::Music(44096, 19), 0.5), Silence(kSecond), Gain(fixtures::Music(kSecond, 20), 0.5)});
    cases.push_back({"silent smaller, silent stretch", [=](auto& d) { return Wavs(d, withGap, hush); }, 64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.Occurrence.AnchorPass, 0);
                         EXPECT_EQ(r.Occurrence.StartChunk, 44096 / 16);
                         const std::int64_t n = r.Occurrence.SmallChunks;
                         ExpectFound(lines, n - 1, n, "0:00");
                     }});
    // The larger file's length is a whole number of steps: its last chunk lies at the
    // end, delivers nothing, and must keep the previous frame rather than silence.
    cases.push_back({"silent smaller, no silent stretch",
                     [=](auto& d) { return Wavs(d, Gain(fixtures::Music(88192, 21), 0.5), hush); }, 64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.Occurrence.AnchorPass, 0);
                         EXPECT_FALSE(r.Occurrence.Started);
                         EXPECT_EQ(r.Occurrence.LastChunk, r.Occurrence.LargeChunks);
                         ExpectNotFound(lines);
                     }});
    // With a tolerance of 1 every value agrees with an all-zero anchor: a start at 0.
    cases.push_back({"silent smaller, tolerance 1",
                     [=](auto& d) { return Wavs(d, Gain(fixtures::Music(2 * kSecond, 21), 0.5), hush); }, 64, 1.0f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.Occurrence.StartChunk, 0);
                         EXPECT_TRUE(r.Occurrence.Found());
                     }});

    // Unrelated recordings, a negative tolerance.
    cases.push_back({"unrelated",
                     [=](auto& d) { return Wavs(d, Probe(2 * kSecond, 22), Probe(kSecond, 23)); }, 64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) { ExpectNotFound(lines); }});
    cases.push_back({"negative tolerance", [=](auto& d) { return Wavs(d, copy, copy); }, 64, -0.5f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_FALSE(r.Occurrence.Started);
                         ExpectNotFound(lines);
                     }});

    // A file that holds a header and no audio: no read delivers; and a step larger
    // than both files (one pass over chunk 0 only).
    cases.push_back({"no audio in the smaller",
                     [=](auto& d) { return Wavs(d, copy, Pcm{}); }, 64, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         if (!r.StreamsCreated) return;  // a layer may refuse an empty stream
                         EXPECT_EQ(r.Occurrence.SmallChunks, 0);
                         EXPECT_EQ(r.Occurrence.AnchorPass, 0);
                     }});
    cases.push_back({"step beyond both files", [=](auto& d) { return Wavs(d, copy, copy); }, 1 << 30, 0.25f,
                     [](const compare::TSpectralReport& r, const QStringList& lines) {
                         EXPECT_EQ(r.Occurrence.LargeChunks, 0);
                         EXPECT_EQ(r.Occurrence.LastChunk, 0);
                         ExpectNotFound(lines);
                     }});

    // Files that cannot be decoded, in either slot.
    for (int bad = 0; bad < 2; ++bad) {
        cases.push_back({bad == 0 ? "undecodable in slot 0" : "undecodable in slot 1",
                         [=](const fixtures::TempDir& d) {
                             const std::string good = WriteWav(d, "good.wav", copy);
                             const std::string junk = d.File("junk.wav");
                             fixtures::WriteText(junk, "this is not audio at all, just some text");
                             return bad == 0 ? std::make_pair(junk, good) : std::make_pair(good, junk);
                         },
                         64, 0.25f,
                         [=](const compare::TSpectralReport& r, const QStringList& lines) {
                             EXPECT_FALSE(r.StreamsCreated);
                             EXPECT_EQ(r.StreamCreated1, bad != 0);
                             ASSERT_EQ(lines.size(), 3);
                             EXPECT_EQ(lines.mid(0, 2), (QStringList{U("    Создание потоков..."),
                                                                     U("Не удается создать поток(и). Завершение.")}));
                             // The file is named: the junk, not the good one.
                             EXPECT_TRUE(lines[2].endsWith(U("/junk.wav — не удается декодировать"))) << lines[2].toStdString();
                         }});
    }
    // Both undecodable: both named, slot 0's first.
    cases.push_back({"undecodable in both slots",
                     [=](const fixtures::TempDir& d) {
                         const std::string a = d.File("a.wav"), b = d.File("b.wav");
                         fixtures::WriteText(a, "not audio");
                         fixtures::WriteText(b, "not audio either");
                         return std::make_pair(a, b);
                     },
                     64, 0.25f,
                     [](const compare::TSpectralReport&, const QStringList& lines) {
                         ASSERT_EQ(lines.size(), 4);
                         EXPECT_TRUE(lines[2].endsWith(U("/a.wav — не удается декодировать"))) << lines[2].toStdString();
                         EXPECT_TRUE(lines[3].endsWith(U("/b.wav — не удается декодировать"))) << lines[3].toStdString();
                     }});
    return cases;
}

// The search through the runner, checked against the chunk-by-chunk version: every
// count, every line and the final caption.
void RunAgainstOracle(const TCase& c)
{
    SCOPED_TRACE(c.Name);
    fixtures::TempDir dir;
    const auto [file1, file2] = c.Make(dir);
    compare::TCompareInputs inputs;
    inputs.FileName1 = QString::fromStdString(file1);
    inputs.FileName2 = QString::fromStdString(file2);
    inputs.Step = c.Step;
    inputs.Tolerance = c.Tolerance;
    TRecordingSink sink;
    const compare::TSpectralReport report = compare::SearchSpectra(inputs, sink);
    const TOracleResult oracle = SequentialSearch(file1, file2, c.Step, c.Tolerance);

    EXPECT_EQ(sink.Lines, oracle.Lines);
    ASSERT_EQ(report.StreamsCreated, oracle.StreamsCreated);
    if (oracle.StreamsCreated) {
        const compare::TOccurrence& r = report.Occurrence;
        EXPECT_EQ(report.LargerSlot, oracle.LargerSlot);
        ExpectSameCounts(r, oracle);
        ASSERT_FALSE(sink.Captions.isEmpty());
        EXPECT_EQ(sink.Captions.back(), oracle.Caption);
        // Progress captions: "i / LargeChunks", never going back.
        const std::regex shape("([0-9]+) / ([0-9]+)");
        long previous = -1;
        for (const QString& caption : sink.Captions) {
            std::smatch m;
            const std::string text = caption.toStdString();
            ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
            EXPECT_EQ(std::stol(m[2]), r.LargeChunks);
            EXPECT_GE(std::stol(m[1]), previous);
            previous = std::stol(m[1]);
        }
    } else {
        EXPECT_TRUE(sink.Captions.isEmpty());
        EXPECT_EQ(oracle.Caption, QString());
    }
    // The search's streams are released when it ends.
    if (!sink.Streams.empty()) {
        EXPECT_EQ(sink.Streams.back(), std::make_pair(HSTREAM(0), HSTREAM(0)));
    }
    c.Expect(report, sink.Lines);
}

TEST(SpectralSearch, EdgeCasesAgreeWithTheSequentialSearch)
{
    for (const TCase& c : EdgeCases()) RunAgainstOracle(c);
}

// A clip that opens with 39 to 45 ms of silence, one chunk (16 frames) longer at a
// time: its anchor moves one chunk at a time across the first chunks, which the search
// looks at on one thread before it divides the rest between its threads.
TEST(SpectralSearch, AnchorsOneChunkApartAgreeWithTheSequentialSearch)
{
    const Pcm sound = Probe(kSecond, 31);
    const Pcm lead = Gain(fixtures::Music(kSecond, 32), 0.5);
    std::vector<std::int64_t> anchors;
    for (std::size_t hush = 16 * 108; hush <= 16 * 124; hush += 16) {
        const Pcm larger = Concat({lead, Silence(hush), sound});
        const Pcm clip = Slice(larger, lead.size() / 2, hush + kSecond / 2);
        const std::string name = "silence of " + std::to_string(hush) + " frames";
        RunAgainstOracle({name.c_str(), [=](auto& d) { return Wavs(d, larger, clip); }, 64, 0.25f,
                          [&](const compare::TSpectralReport& r, const QStringList&) {
                              EXPECT_TRUE(r.Occurrence.Found());
                              anchors.push_back(r.Occurrence.ReferenceChunk);
                          }});
    }
    // The sweep did cross the first chunks' end, one chunk at a time.
    ASSERT_EQ(anchors.size(), 17u);
    for (std::size_t i = 1; i < anchors.size(); ++i) EXPECT_EQ(anchors[i], anchors[i - 1] + 1);
    EXPECT_LT(anchors.front(), 64);
    EXPECT_GT(anchors.back(), 64);
}

// Longer recordings: a clip of the larger file at an offset on every step's grid and
// off it, with a gain change, and an unrelated clip; steps 1, 7, 64 and 4096.
TEST(SpectralSearch, LongerRecordingsAgreeWithTheSequentialSearchAtSeveralSteps)
{
    // Step 1 gives four chunks per sample frame: a shorter recording keeps the plain
    // search's run short.
    const struct {
        std::int32_t Step;
        std::size_t SongFrames, OnGrid, ClipFrames;
        const char* StartText;
    } configs[] = {
        // Offsets in multiples of 7,168 sample frames (28,672 bytes: a multiple of 7, 64 and 4096).
        {1, 70560, 5 * 7168, kSecond / 2, "0:00"},
        {7, 3 * kSecond, 10 * 7168, kSecond, "0:01"},
        {64, 3 * kSecond, 10 * 7168, kSecond, "0:01"},
        {4096, 3 * kSecond, 10 * 7168, kSecond, "0:01"},
    };
    for (const auto& k : configs) {
        const std::int32_t step = k.Step;
        const Pcm song = Probe(k.SongFrames, 31);
        const Pcm clipOn = Slice(song, k.OnGrid, k.ClipFrames);
        const Pcm clipOff = Slice(song, k.OnGrid + 3, k.ClipFrames);
        const Pcm quieter = Gain(clipOn, 0.8);
        const Pcm other = Probe(k.ClipFrames, 32);
        const std::int64_t exact = std::int64_t(k.OnGrid) * 4 / step;
        const QString startText = U(k.StartText);
        std::vector<TCase> cases = {
            {"clip on the grid", [=](auto& d) { return Wavs(d, song, clipOn); }, step, 0.25f,
             [=](const compare::TSpectralReport& r, const QStringList&) {
                 EXPECT_TRUE(r.Occurrence.Found());
                 // At most one frame's length before the exact chunk (frames overlap).
                 EXPECT_LE(r.Occurrence.StartChunk, exact);
                 EXPECT_GE(r.Occurrence.StartChunk, exact - 4096 / step);
                 EXPECT_EQ(r.StartText, startText);
             }},
            {"clip off the grid", [=](auto& d) { return Wavs(d, clipOff, song); }, step, 0.25f,
             [](const compare::TSpectralReport& r, const QStringList&) { EXPECT_EQ(r.LargerSlot, 1); }},
            {"clip with a gain change", [=](auto& d) { return Wavs(d, song, quieter); }, step, 0.25f,
             // 0.8 of each magnitude is within a tolerance of 0.25.
             [](const compare::TSpectralReport& r, const QStringList&) { EXPECT_TRUE(r.Occurrence.Found()); }},
            {"unrelated clip", [=](auto& d) { return Wavs(d, song, other); }, step, 0.25f,
             [](const compare::TSpectralReport& r, const QStringList& lines) { ExpectNotFound(lines); }},
        };
        for (const TCase& c : cases) {
            SCOPED_TRACE("step " + std::to_string(step));
            RunAgainstOracle(c);
        }
    }
}

// The larger file and the chunk counts come from the decoded lengths: an MP3 that is
// smaller on disk than a WAV clip but longer in sound is the larger, over its whole
// length.
TEST(SpectralSearch, DecodedLengthsDecideNotSizesOnDisk)
{
    fixtures::TempDir dir;
    const Pcm song = Probe(6 * kSecond, 41);
    const std::string wavSong = WriteWav(dir, "song.wav", song);
    const std::string mp3 = dir.File("song.mp3");
    fixtures::Encode(wavSong, mp3, {"-c:a", "libmp3lame", "-b:a", "128k"});
    const std::string clip = WriteWav(dir, "clip.wav", Slice(song, kSecond, 2 * kSecond));
    ASSERT_LT(std::filesystem::file_size(mp3), std::filesystem::file_size(clip));

    for (bool mp3First : {true, false}) {
        TCase c{"mp3 against a wav clip", [=](auto&) { return mp3First ? std::make_pair(mp3, clip) : std::make_pair(clip, mp3); },
                64, 0.25f,
                [=](const compare::TSpectralReport& r, const QStringList&) {
                    EXPECT_EQ(r.LargerSlot, mp3First ? 0 : 1);
                    const std::uint64_t mp3Bytes = mp3First ? r.LengthBytes1 : r.LengthBytes2;
                    EXPECT_EQ(mp3Bytes, 6 * kSecond * 4);  // the encoder's delay and padding removed
                    EXPECT_EQ(r.Occurrence.LargeChunks, std::int64_t(mp3Bytes / 64));
                }};
        RunAgainstOracle(c);
    }
}

TEST(SpectralSearch, StepBelowOneIsRefusedAfterTheAnalysisLine)
{
    fixtures::TempDir dir;
    const auto [a, b] = Wavs(dir, Probe(kSecond, 51), Probe(kSecond / 2, 52));
    for (std::int32_t step : {0, -64}) {
        compare::TCompareInputs inputs;
        inputs.FileName1 = QString::fromStdString(a);
        inputs.FileName2 = QString::fromStdString(b);
        inputs.Step = step;
        TRecordingSink sink;
        EXPECT_THROW(compare::SearchSpectra(inputs, sink), std::invalid_argument) << step;
        EXPECT_EQ(sink.Lines, (QStringList{U("    Создание потоков..."), U("    Анализ...")}));
        EXPECT_TRUE(sink.Captions.isEmpty());
        // Both streams were made, then released on the way out.
        ASSERT_EQ(sink.Streams.size(), 2u);
        EXPECT_NE(sink.Streams[0].first, 0u);
        EXPECT_EQ(sink.Streams[1], std::make_pair(HSTREAM(0), HSTREAM(0)));
        EXPECT_EQ(BASS_ChannelGetLength(sink.Streams[0].first), ~QWORD(0));
    }
}

// The engine's frames are the audio layer's FFT request, bit for bit, at any sample
// frame including the last ones, where the request pads with silence; through windows
// small enough to be reloaded between the positions, forwards and backwards.
TEST(MonoWindow, FramesEqualTheFftRequestBitForBit)
{
    fixtures::TempDir dir;
    constexpr std::uint64_t kFrames = 20000;
    const std::string path = WriteWav(dir, "song.wav", Probe(kFrames, 61));
    const HSTREAM h = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(h, 0u);
    const auto audio = bass::ChannelAudio(h);
    audio->WaitComplete();
    ASSERT_EQ(audio->Frames(), kFrames);
    bass::FftFrame fft;
    for (std::size_t window : {std::size_t(0), std::size_t(100), std::size_t(5000), compare::TMonoWindow::kDefaultWindowFrames}) {
        compare::TMonoWindow mono(*audio, kFrames, window);
        for (std::uint64_t f : {0u, 1u, 7u, 12345u, 12346u, 12000u, 20000u - 1024u, 20000u - 1000u, 20000u - 1u, 3u}) {
            float fromLayer[513], fromWindow[513];
            std::fill(fromLayer, fromLayer + 513, -1.0f);
            std::fill(fromWindow, fromWindow + 513, -1.0f);
            BASS_ChannelSetPosition(h, f * 4);
            ASSERT_EQ(BASS_ChannelGetData(h, fromLayer, BASS_DATA_FFT1024), 2048u);
            fft.Compute(mono.At(f), fromWindow);
            EXPECT_EQ(std::memcmp(fromLayer, fromWindow, sizeof fromLayer), 0) << window << " " << f;
            EXPECT_EQ(fromWindow[512], -1.0f);  // nothing written past the magnitudes
        }
    }
    BASS_StreamFree(h);
}

}  // namespace
