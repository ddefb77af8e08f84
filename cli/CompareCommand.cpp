// pairsound-cli compare FILE1 FILE2: the compare command without windows. FILE1 is
// slot 0's file, FILE2 slot 1's; the settings' defaults unless options say otherwise.
// Prints the results window's lines (UTF-8), or with --json one JSON object.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include <QString>
#include <QStringList>

#include "audio/Bass.h"
#include "cli/Commands.h"
#include "compare/core/CompareJson.h"
#include "compare/core/ComparisonRunner.h"

namespace {

const QString kName = QStringLiteral("compare");

const QCommandLineOption kStep(QStringList{"step"},
                               "Bytes of decoded audio between two chunks of the spectral search: a whole number of "
                               "at least 1 (64 bytes are 16 sample frames, 0.36 ms). Default: 64.",
                               "N", "64");
const QCommandLineOption kTolerance(QStringList{"tolerance"},
                                    "Relative tolerance of one frequency bin of the spectral search: a bin matches "
                                    "when |larger - smaller| <= T * larger. A number with a point (0.25), whatever "
                                    "the locale. Default: 0.25.",
                                    "T", "0.25");
const QCommandLineOption kNoByteCompare(QStringList{"no-byte-compare"},
                                        "Skip the byte-for-byte check that comes first by default.");
const QCommandLineOption kNoRobust(QStringList{"no-robust"},
                                   "Skip the robust search that follows the spectral one by default.");
const QCommandLineOption kJson(QStringList{"json"},
                               "Print one JSON object (the README lists its fields) instead of the lines.");

void Define(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Compares FILE1 (slot 1) with FILE2 (slot 2) as the program's compare command does:\n"
        "the byte check, the spectral occurrence search and the robust search, and prints\n"
        "the results window's lines. A progress bar goes to standard error when it is a\n"
        "terminal."));
    parser.addOptions({kStep, kTolerance, kNoByteCompare, kNoRobust, kJson});
    parser.addPositionalArgument("FILE1", "The first recording (slot 1).");
    parser.addPositionalArgument("FILE2", "The second recording (slot 2).");
}

// Numbers of the command line do not depend on the locale.
std::optional<float> ParseTolerance(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    const char* end = bytes.constData() + bytes.size();
    float value = 0;
    const auto [stop, error] = std::from_chars(bytes.constData(), end, value);
    if (bytes.isEmpty() || error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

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

int Run(const QCommandLineParser& parser)
{
    compare::TCompareInputs inputs;
    inputs.RobustSearch = !parser.isSet(kNoRobust);
    inputs.ByteCompare = !parser.isSet(kNoByteCompare);
    long long step = 0;
    if (!ParseWholeNumber(parser.value(kStep), 1, INT32_MAX, step))
        return UsageError(kName, QStringLiteral("bad --step value '%1': a whole number of at least 1")
                                     .arg(parser.value(kStep)));
    inputs.Step = std::int32_t(step);
    const std::optional<float> tolerance = ParseTolerance(parser.value(kTolerance));
    if (!tolerance)
        return UsageError(kName, QStringLiteral("bad --tolerance value '%1': a number such as 0.25")
                                     .arg(parser.value(kTolerance)));
    inputs.Tolerance = *tolerance;
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2) return UsageError(kName, QStringLiteral("two files are needed"));
    inputs.FileName1 = files[0];
    inputs.FileName2 = files[1];
    const bool json = parser.isSet(kJson);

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

[[maybe_unused]] const bool kRegistered = RegisterCliCommand({
    "compare",
    "Tell whether FILE1 and FILE2 are one recording, or where the shorter occurs in the longer.",
    "  0  the files are identical, the same recording, or the shorter occurs in the longer\n"
    "  1  no occurrence was found\n"
    "  2  bad usage, or a file that cannot be read or decoded",
    Define,
    Run,
});

}  // namespace
