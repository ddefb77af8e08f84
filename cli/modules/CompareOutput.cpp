/*
 * Ends a comparison by turning its outcome into the last output and the exit status: held lines
 * come out first, then the verdict selects 0 for a match, 1 for none, or a message and 2.
 */
#include "cli/modules/CompareOutput.h"

#include "compare/core/CompareJson.h"

namespace cliwork {
namespace {

const QString kName = QStringLiteral("compare");

// The files the search could not decode, named.
QString DecodeError(const compare::TCompareInputs& in, const compare::TSpectralReport& s)
{
    QStringList names;
    if (!s.StreamCreated1) names << u'\'' + in.FileName1 + u'\'';
    if (!s.StreamCreated2) names << u'\'' + in.FileName2 + u'\'';
    return QStringLiteral("cannot decode ") + names.join(QStringLiteral(" and "));
}

}  // namespace

int FinishCompare(const TCompareJob& job, TCliSink& sink, const compare::TComparisonOutcome& outcome, QString error)
{
    const compare::TCompareInputs& inputs = job.Inputs;
    sink.Release();
    // An error handed in takes precedence; otherwise a failed decode is put into words here,
    // before the verdict and the JSON are made, since both take the error text.
    if (error.isEmpty() && outcome.Spectral && !outcome.Spectral->StreamsCreated)
        error = DecodeError(inputs, *outcome.Spectral);
    const compare::TVerdict verdict = compare::VerdictOf(outcome, error);
    if (job.Json) PrintJson(compare::ComparisonJson(inputs, outcome, sink.Lines, error));
    switch (verdict) {
    case compare::TVerdict::Identical:
    case compare::TVerdict::SameRecording:
    case compare::TVerdict::Found: return 0;
    case compare::TVerdict::NotFound: return 1;
    case compare::TVerdict::Error: break;
    }
    return Failure(kName, error);
}

}  // namespace cliwork
