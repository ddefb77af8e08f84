// pairsound-cli info FILE: the file's size and ID3v1 texts as the info window shows
// them, then what the audio holds (container, coding, rate, channels, duration), in
// UTF-8; or with --json one JSON object.
#include <QString>

#include "cli/Commands.h"
#include "cli/Modules.h"

namespace {

const QString kName = QStringLiteral("info");

const QCommandLineOption kJson(QStringList{"json"},
                               "Print one JSON object (the README lists its fields) instead of the lines.");

void Define(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Shows FILE's size and ID3v1 tag as the info window does, and what its audio holds:\n"
        "container, coding, sample rate, channels and the duration the file declares. A file\n"
        "that is not audio the program decodes gets \"Звук: не декодируется\" in their place."));
    parser.addOption(kJson);
    parser.addPositionalArgument("FILE", "The file to describe.");
}

int Run(const QCommandLineParser& parser)
{
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1) return UsageError(kName, QStringLiteral("one file is needed"));
    const auto* module = CliModule<TAudioModule>("audio", kName);
    return module ? module->Info(files[0], parser.isSet(kJson)) : 2;
}

[[maybe_unused]] const bool kRegistered = RegisterCliCommand({
    "info",
    "Show a file's size, ID3v1 tag and audio parameters.",
    "  0  the file was read (also when it is not audio)\n"
    "  2  bad usage, or a file that cannot be read",
    Define,
    Run,
});

}  // namespace
