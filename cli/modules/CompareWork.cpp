// The work of pairsound-cli compare: the comparison of the program's compare command,
// its lines on standard output (or one JSON object) and a progress line on standard
// error when that is a terminal.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include <QString>
#include <QStringList>

#include "audio/Bass.h"
#include "cli/Commands.h"
#include "cli/modules/Work.h"
#include "compare/core/CompareJson.h"
#include "compare/core/ComparisonRunner.h"

namespace cliwork {
namespace {

const QString kName = QStringLiteral("compare");

class TCliSink : public compare::TComparisonSink {
public:
    explicit TCliSink(bool json) : json_(json) {}

    QStringList Lines;

    void AppendLine(const QString& line) override
    {
        Lines << line;
        if (json_) return;
        EndBar();
        PrintLine(stdout, line);
        std::fflush(stdout);
    }
    void SetCaption(const QString&) override { EndBar(); }
    void Progress(std::int64_t chunk, std::int64_t chunks) override
    {
        if (!status_.Shown()) return;
        constexpr int kWidth = 40;
        const int filled = chunks > 0 ? int(double(chunk) / double(chunks) * kWidth) : kWidth;
        char text[128];
        std::snprintf(text, sizeof text, "%s %lld / %lld", TStatusLine::Bar(std::size_t(std::max(filled, 0)), kWidth).c_str(),
                      static_cast<long long>(chunk), static_cast<long long>(chunks));
        status_.Show(text);
    }
    void EndBar() { status_.End(); }

private:
    const bool json_;
    TStatusLine status_;
};

// The files the search could not decode, named.
QString DecodeError(const compare::TCompareInputs& in, const compare::TSpectralReport& s)
{
    QStringList names;
    if (!s.StreamCreated1) names << u'\'' + in.FileName1 + u'\'';
    if (!s.StreamCreated2) names << u'\'' + in.FileName2 + u'\'';
    return QStringLiteral("cannot decode ") + names.join(QStringLiteral(" and "));
}

}  // namespace

int Compare(const TCompareJob& job)
{
    compare::TCompareInputs inputs;
    inputs.FileName1 = job.File1;
    inputs.FileName2 = job.File2;
    inputs.ByteCompare = job.ByteCompare;
    inputs.Step = job.Step;
    inputs.Tolerance = job.Tolerance;
    inputs.RobustSearch = job.Robust;
    const bool json = job.Json;

    BASS_Init(0, 44100, 0, nullptr, nullptr);
    TCliSink sink(json);
    compare::TComparisonOutcome outcome;
    QString error;
    try {
        outcome = compare::RunComparison(inputs, sink);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    sink.EndBar();
    if (error.isEmpty() && outcome.Spectral && !outcome.Spectral->StreamsCreated)
        error = DecodeError(inputs, *outcome.Spectral);
    BASS_Free();

    const compare::TVerdict verdict = compare::VerdictOf(outcome, error);
    if (json) PrintJson(compare::ComparisonJson(inputs, outcome, sink.Lines, error));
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
