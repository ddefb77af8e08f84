// A comparison's outcome as one JSON object, for pairsound-cli and whatever else
// reports comparisons to programs. GUI-free; any thread. Independent of the locale.
//
// Schema (snake_case). Slots are numbered 1 and 2 in every field: slot 1 is the first
// file (the program's slot 0, FILE1 of the command line), slot 2 the second. Times are
// seconds (exact: sample frames / 44,100) beside the exact sample frames of the decoded
// audio (16-bit stereo at 44,100 Hz, whatever the file holds).
//
//   verdict      "identical" (the bytes are equal), "same_recording" (the robust search
//                found the smaller file covering the larger whole), "found" (an
//                occurrence, by either search), "not_found", "error"
//   files        [{slot, path, decoded (null: not tried), length_frames, length_seconds
//                (null: not decoded)}], slot 1 then slot 2
//   settings     {step (bytes), tolerance, byte_compare, robust_search}
//   identical    true/false from the byte check; null when it did not run
//   spectral     null when the spectral search did not run, else {searched, found,
//                larger_slot, matched_chunks, span_chunks, start_frame, end_frame,
//                start_seconds, end_seconds, start_text, end_text (null when not
//                found), chunks: {large, small, reference, anchor_pass, start, end}}
//   robust       null when the robust search did not run, else {found,
//                same_recording, larger_slot, large_frames, small_frames,
//                threshold, occurrences: [occurrence], candidates: [occurrence]}
//                occurrence: {start_frame, end_frame (of the larger file), start_seconds,
//                end_seconds, similarity}
//   lines        the results window's lines
//   error        null, or what went wrong (then verdict is "error")
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include "compare/core/ComparisonRunner.h"
#include "compare/robust/RobustSearch.h"

namespace compare {

enum class TVerdict { Identical, SameRecording, Found, NotFound, Error };

// error: empty when the comparison ran to its end.
TVerdict VerdictOf(const TComparisonOutcome& outcome, const QString& error);
// "identical", "same_recording", "found", "not_found", "error".
QString VerdictName(TVerdict verdict);

// The whole object above.
QJsonObject ComparisonJson(const TCompareInputs& inputs, const TComparisonOutcome& outcome, const QStringList& lines,
                           const QString& error);
// The robust block alone (null without a result); larger_slot counts the first input as 1.
QJsonValue RobustJson(const robust::TRobustResult* result);
// One occurrence or candidate of the robust search.
QJsonObject RobustOccurrenceJson(const robust::TRobustOccurrence& occurrence);

}  // namespace compare
