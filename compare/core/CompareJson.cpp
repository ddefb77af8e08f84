/*
 * Turns the result of a comparison into one JSON object. ComparisonJson is the root: it takes the
 * verdict from VerdictOf and hands the spectral and robust reports to their own builders as
 * pointers, null when there is no report. A value that was not determined is written as null,
 * mostly through OrNull, which keeps it apart from a real false or 0. The functions share no state
 * and only read what they are given.
 */
#include "compare/core/CompareJson.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <QJsonArray>

#include "audio/bass/Pcm.h"

namespace compare {
namespace {

// 64-bit counts as JSON numbers: exact up to 2^53 frames, far beyond any recording.
QJsonValue Count(std::uint64_t value) { return QJsonValue(qint64(value)); }

// Divides as doubles, so part seconds survive: 66,150 frames at 44,100 a second give 1.5.
double Seconds(std::uint64_t frames) { return double(frames) / double(bass::kSampleRate); }

// The report keeps its times as exact seconds (frames / 44,100); the frame comes back
// exactly from them, so the JSON follows whatever start the report gives.
std::uint64_t FrameOf(double seconds) { return std::uint64_t(std::llround(seconds * bass::kSampleRate)); }

// The float the search uses, as the shortest decimal that reads back as it (0.1, not
// 0.10000000149011612).
double AsDecimal(float value)
{
    // The shortest form of any float fits in 32 characters, so the conversion cannot run out of
    // room. No terminating zero is written, which is why the parse ends at written.ptr.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    double decimal = 0;
    std::from_chars(text, written.ptr, decimal);
    return decimal;
}

// A default QJsonValue is null. The value argument is evaluated even when present is false, so a
// caller must not dereference an absent report in it.
QJsonValue OrNull(bool present, const QJsonValue& value) { return present ? value : QJsonValue(); }

// The slot is 1 or 2, and any other number would read as 2. Without a report, decoded is null,
// meaning not tried; false means the stream could not be created.
QJsonObject FileJson(int slot, const QString& path, const TSpectralReport* s)
{
    const bool tried = s != nullptr;
    const bool decoded = tried && (slot == 1 ? s->StreamCreated1 : s->StreamCreated2);
    // Lengths are read once both streams exist (the search waits for both decodes).
    const bool measured = tried && s->StreamsCreated;
    // Four bytes make a frame, so 176,400 bytes give 44,100 frames, or one second. The 0 used when
    // nothing was measured never reaches the output, because OrNull replaces it.
    const std::uint64_t frames = measured ? (slot == 1 ? s->LengthBytes1 : s->LengthBytes2) / 4 : 0;
    return QJsonObject{
        {"slot", slot},
        {"path", path},
        {"decoded", OrNull(tried, decoded)},
        {"length_frames", OrNull(measured, Count(frames))},
        {"length_seconds", OrNull(measured, Seconds(frames))},
    };
}

// There are three levels of detail: no report gives null, a report without a search gives an
// object whose results are null, and a search without a find still gives the larger slot and the
// chunk counts.
QJsonValue SpectralJson(const TSpectralReport* s)
{
    if (!s) return QJsonValue();
    const TOccurrence& r = s->Occurrence;
    const bool searched = s->Searched;
    const bool found = searched && r.Found();
    QJsonValue chunks;
    // The start is tied to Started and the end to found, so an occurrence that began but did not
    // count as found shows a start and a null end.
    if (searched) {
        chunks = QJsonObject{
            {"large", qint64(r.LargeChunks)},
            {"small", qint64(r.SmallChunks)},
            {"reference", qint64(r.ReferenceChunk)},
            {"anchor_pass", r.AnchorPass},
            {"start", OrNull(r.Started, qint64(r.StartChunk))},
            {"end", OrNull(found, qint64(r.EndChunk))},
        };
    }
    // Slots are numbered from 1 in the JSON, so a LargerSlot of 0 becomes 1. The frames are
    // rounded back from the seconds: 1.5 gives 66,150.
    return QJsonObject{
        {"searched", searched},
        {"found", found},
        {"larger_slot", OrNull(searched, int(s->LargerSlot) + 1)},
        {"matched_chunks", OrNull(found, qint64(r.MatchedChunks))},
        {"span_chunks", OrNull(found, qint64(r.Span()))},
        {"start_frame", OrNull(found, Count(FrameOf(s->StartSeconds)))},
        {"end_frame", OrNull(found, Count(FrameOf(s->EndSeconds)))},
        {"start_seconds", OrNull(found, s->StartSeconds)},
        {"end_seconds", OrNull(found, s->EndSeconds)},
        {"start_text", OrNull(found, s->StartText)},
        {"end_text", OrNull(found, s->EndText)},
        {"chunks", chunks},
    };
}

// An empty list gives an empty array, not null.
QJsonArray OccurrencesJson(const std::vector<robust::TRobustOccurrence>& occurrences)
{
    QJsonArray array;
    for (const robust::TRobustOccurrence& o : occurrences) array.append(RobustOccurrenceJson(o));
    return array;
}

}  // namespace

// The order of the tests is the ranking: an error outweighs any result, then come identical bytes,
// the same recording, and a find by either search. A search that left no report counts as no
// match, not as an error.
TVerdict VerdictOf(const TComparisonOutcome& outcome, const QString& error)
{
    if (!error.isEmpty()) return TVerdict::Error;
    if (outcome.Identical) return TVerdict::Identical;
    if (outcome.Robust && outcome.Robust->SameRecording) return TVerdict::SameRecording;
    if (outcome.Robust && outcome.Robust->Found) return TVerdict::Found;
    if (outcome.Spectral && outcome.Spectral->Occurrence.Found()) return TVerdict::Found;
    return TVerdict::NotFound;
}

QString VerdictName(TVerdict verdict)
{
    // Having no default label lets a compiler warn when a new verdict is not handled here. Error
    // leaves the switch for the final return, which also covers a value outside the enumeration.
    switch (verdict) {
    case TVerdict::Identical: return QStringLiteral("identical");
    case TVerdict::SameRecording: return QStringLiteral("same_recording");
    case TVerdict::Found: return QStringLiteral("found");
    case TVerdict::NotFound: return QStringLiteral("not_found");
    case TVerdict::Error: break;
    }
    return QStringLiteral("error");
}

QJsonObject RobustPieceJson(const robust::TRobustPiece& p)
{
    return QJsonObject{
        {"small_start_frame", Count(p.SmallStartFrame)},
        {"small_end_frame", Count(p.SmallEndFrame)},
        {"large_start_frame", Count(p.LargeStartFrame)},
        {"large_end_frame", Count(p.LargeEndFrame)},
        {"similarity", p.Similarity},
    };
}

QJsonObject RobustOccurrenceJson(const robust::TRobustOccurrence& o)
{
    QJsonArray pieces;
    for (const robust::TRobustPiece& p : o.Pieces) pieces.append(RobustPieceJson(p));
    // Whatever is neither Left nor Right is written as mix, so a new channel value would need its
    // own case here.
    const char* channel = o.Channel == robust::TChannel::Left ? "left" : o.Channel == robust::TChannel::Right ? "right" : "mix";
    // Evidence of 0 or less is written as null.
    return QJsonObject{
        {"start_frame", Count(o.StartFrame)},
        {"end_frame", Count(o.EndFrame)},
        {"start_seconds", o.StartSeconds},
        {"end_seconds", o.EndSeconds},
        {"similarity", o.Similarity},
        {"evidence", OrNull(o.Evidence > 0, o.Evidence)},
        {"speed", o.Speed},
        {"inverted", o.Inverted},
        {"channel", QString::fromLatin1(channel)},
        {"tempo", o.Tempo},
        {"pitch_cents", o.PitchCents},
        {"pieces", pieces},
    };
}

QJsonValue RobustJson(const robust::TRobustResult* result)
{
    if (!result) return QJsonValue();
    const robust::TRobustResult& r = *result;
    // The threshold is computed here from the smaller file's length, not read from the result. The
    // nearest miss uses a conditional instead of OrNull, because OrNull's argument would be
    // dereferenced even when there is no miss.
    return QJsonObject{
        {"found", r.Found},
        {"same_recording", r.SameRecording},
        {"larger_slot", r.LargerIsFirst ? 1 : 2},
        {"large_frames", Count(r.LargeFrames)},
        {"small_frames", Count(r.SmallFrames)},
        {"threshold", robust::FoundSimilarity(r.SmallFrames)},
        {"evidence_threshold", OrNull(r.EvidenceThreshold > 0, r.EvidenceThreshold)},
        {"occurrences", OccurrencesJson(r.Occurrences)},
        {"candidates", OccurrencesJson(r.Candidates)},
        {"nearest_miss", robust::NearestMiss(r) ? QJsonValue(RobustOccurrenceJson(*robust::NearestMiss(r))) : QJsonValue()},
    };
}

QJsonObject ComparisonJson(const TCompareInputs& inputs, const TComparisonOutcome& outcome, const QStringList& lines,
                           const QString& error)
{
    // Points into outcome, so it is good only while the caller's object lives; the JSON built from
    // it holds its own values.
    const TSpectralReport* spectral = outcome.Spectral ? &*outcome.Spectral : nullptr;
    // QJsonObject keeps its keys sorted, so the order written here does not set the order of the
    // output. A null under identical means the bytes were not compared, while false means they
    // were and differed.
    return QJsonObject{
        {"verdict", VerdictName(VerdictOf(outcome, error))},
        {"files", QJsonArray{FileJson(1, inputs.FileName1, spectral), FileJson(2, inputs.FileName2, spectral)}},
        {"settings",
         QJsonObject{
             {"step", inputs.Step},
             {"tolerance", AsDecimal(inputs.Tolerance)},
             {"byte_compare", inputs.ByteCompare},
             {"robust_search", inputs.RobustSearch},
         }},
        {"identical", OrNull(outcome.ByteChecked, outcome.Identical)},
        {"spectral", SpectralJson(spectral)},
        {"robust", RobustJson(outcome.Robust ? &*outcome.Robust : nullptr)},
        {"lines", QJsonArray::fromStringList(lines)},
        {"error", error.isEmpty() ? QJsonValue() : QJsonValue(error)},
    };
}

}  // namespace compare
