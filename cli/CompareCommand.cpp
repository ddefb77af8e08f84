// pairsound-cli compare FILE1 FILE2: the compare command without windows. FILE1 is
// slot 0's file, FILE2 slot 1's; the settings' defaults unless options say otherwise.
// Prints the results window's lines (UTF-8), or with --json one JSON object.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <QString>
#include <QStringList>

#include "cli/Commands.h"
#include "cli/Modules.h"

namespace {

const QString kName = QStringLiteral("compare");

// The default is text, so without the option parser.value gives "64" and Run parses it like a
// typed value. The figures come from 4 bytes per 16-bit stereo frame: 64 / 4 = 16 frames, and 16 /
// 44100 s is about 0.36 ms.
const QCommandLineOption kStep(QStringList{"step"},
                               "Bytes of decoded audio between two chunks of the spectral search: a whole number of "
                               "at least 1 (64 bytes are 16 sample frames, 0.36 ms). Default: 64.",
                               "N", "64");
const QCommandLineOption kTolerance(QStringList{"tolerance"},
                                    "Relative tolerance of one frequency bin of the spectral search: a bin matches "
                                    "when |larger - smaller| <= T * larger. A number with a point (0.25), whatever "
                                    "the locale. Default: 0.25.",
                                    "T", "0.25");
// A switch without a value, as is --no-robust: Run reads it with isSet and inverts it, so leaving
// it out keeps the check on.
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
        "the results window's lines. When standard error is a terminal, a status line there\n"
        "follows the decoding and each search, with the audio done and the time left."));
    parser.addOptions({kStep, kTolerance, kNoByteCompare, kNoRobust, kJson});
    parser.addPositionalArgument("FILE1", "The first recording (slot 1).");
    parser.addPositionalArgument("FILE2", "The second recording (slot 2).");
}

const TAudioModule* AudioModule() { return CliModule<TAudioModule>("audio", kName); }

// Numbers of the command line do not depend on the locale.
std::optional<float> ParseTolerance(const QString& text)
{
    // The bytes stay in a local because end and stop point into them until the checks below are
    // done.
    const QByteArray bytes = text.toUtf8();
    const char* end = bytes.constData() + bytes.size();
    float value = 0;
    const auto [stop, error] = std::from_chars(bytes.constData(), end, value);
    // The whole text must be the number: "0.25" passes, while "0,25" stops at the comma and
    // "0.25x" at the x, so stop differs from end. from_chars also reads "inf" and "nan", which
    // isfinite turns away; a number too large for a float comes back as an error code.
    if (bytes.isEmpty() || error != std::errc() || stop != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The checks run in the order step, tolerance, files, and the first that fails decides the
// message. Each usage error returns before CliModule is called, so a wrong command line asks for
// no module.
int Run(const QCommandLineParser& parser)
{
    TCompareJob job;
    job.Inputs.RobustSearch = !parser.isSet(kNoRobust);
    job.Inputs.ByteCompare = !parser.isSet(kNoByteCompare);
    long long step = 0;
    // The upper bound makes the cast to int32_t below lossless: 2147483647 is taken, 2147483648 is
    // refused here instead of becoming a negative step.
    if (!ParseWholeNumber(parser.value(kStep), 1, INT32_MAX, step))
        return UsageError(kName, QStringLiteral("bad --step value '%1': a whole number of at least 1")
                                     .arg(parser.value(kStep)));
    job.Inputs.Step = std::int32_t(step);
    const std::optional<float> tolerance = ParseTolerance(parser.value(kTolerance));
    if (!tolerance)
        return UsageError(kName, QStringLiteral("bad --tolerance value '%1': a number such as 0.25")
                                     .arg(parser.value(kTolerance)));
    job.Inputs.Tolerance = *tolerance;
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2) return UsageError(kName, QStringLiteral("two files are needed"));
    job.Inputs.FileName1 = files[0];
    job.Inputs.FileName2 = files[1];
    job.Json = parser.isSet(kJson);

    // Without the robust search, which reads through FFmpeg, the spectral module may
    // begin before FFmpeg is loaded.
    if (!job.Inputs.RobustSearch) {
        // AudioModule goes along as a function, not as its result, so this branch does not ask for
        // the audio module itself. A null spectral module gives status 2, the one for errors.
        const auto* spectral = CliModule<TSpectralModule>("spectral", kName);
        return spectral ? spectral->Compare(job, AudioModule) : 2;
    }
    const auto* module = AudioModule();
    return module ? module->Compare(job) : 2;
}

// The initialiser does the registering while the program's static objects are built; nothing here
// reads the resulting bool, hence maybe_unused. The TCliCommand is a temporary, but the literals
// and functions it points to last as long as the program.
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
