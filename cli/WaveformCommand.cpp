// pairsound-cli waveform FILE -o PICTURE.png [--width 692] [--height 89]: the picture
// a slot's wave box shows after a complete level scan of FILE, without the cursor,
// drawn by the same code as the window.
#include <sys/stat.h>

#include <QString>

#include "audio/path/LocalPath.h"
#include "cli/Commands.h"
#include "cli/Modules.h"

namespace {

const QString kName = QStringLiteral("waveform");

constexpr int kDefaultWidth = 692;  // the wave box of a slot window at its stored size
constexpr int kDefaultHeight = 89;
constexpr int kMaxSide = 100000;    // pixels
// 25 megapixels, 100 MB as the 32-bit picture is held in memory: far beyond any
// screen, and a size the machine can draw and write.
constexpr long long kMaxPixels = 25'000'000;

const QCommandLineOption kOutput(QStringList{"o", "output"},
                                 "The picture to write (required). Its extension names the format: png, jpg, bmp "
                                 "or another that Qt's image writers know on this machine (one they do not know is "
                                 "refused with their list); a name without one is written as PNG. It may not be FILE "
                                 "itself.",
                                 "PICTURE");
const QCommandLineOption kWidth(QStringList{"width"},
                                QStringLiteral("Width in pixels, 1 to %1. Default: %2 (the slot window's wave box).")
                                    .arg(kMaxSide)
                                    .arg(kDefaultWidth),
                                "N", QString::number(kDefaultWidth));
const QCommandLineOption kHeight(QStringList{"height"},
                                 QStringLiteral("Height in pixels, 1 to %1; width x height at most %2 pixels. "
                                                "Default: %3.")
                                     .arg(kMaxSide)
                                     .arg(kMaxPixels)
                                     .arg(kDefaultHeight),
                                 "N", QString::number(kDefaultHeight));

// The formats are named by example: only the picture module (QtGui) knows them all,
// and --help loads no module.
void Define(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Draws FILE's waveform as a slot window's wave box shows it after a complete level\n"
        "scan (without the play cursor) and writes it as a picture. A FILE whose name\n"
        "starts with '-' follows '--'."));
    parser.addOptions({kOutput, kWidth, kHeight});
    parser.addPositionalArgument("FILE", "The recording to draw.");
}

bool SameFile(const QString& a, const QString& b)
{
    struct stat first{}, second{};
    return ::stat(localpath::ToBytes(a).constData(), &first) == 0 &&
           ::stat(localpath::ToBytes(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

int Run(const QCommandLineParser& parser)
{
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        return UsageError(kName, files.isEmpty() ? QStringLiteral("no input file")
                                                 : QStringLiteral("more than one input file: '%1'").arg(files[1]));
    const QString input = files[0];
    if (!parser.isSet(kOutput)) return UsageError(kName, QStringLiteral("no output picture (-o PICTURE.png)"));
    const QString output = parser.value(kOutput);
    if (output.isEmpty()) return UsageError(kName, QStringLiteral("-o needs a file name"));
    long long width = 0, height = 0;
    if (!ParseWholeNumber(parser.value(kWidth), 1, kMaxSide, width))
        return UsageError(kName, QStringLiteral("--width needs a whole number of pixels from 1 to %1").arg(kMaxSide));
    if (!ParseWholeNumber(parser.value(kHeight), 1, kMaxSide, height))
        return UsageError(kName, QStringLiteral("--height needs a whole number of pixels from 1 to %1").arg(kMaxSide));
    if (width * height > kMaxPixels)
        return UsageError(kName, QStringLiteral("%1 x %2 pixels is more than the %3 a picture may have")
                                     .arg(width)
                                     .arg(height)
                                     .arg(kMaxPixels));
    if (SameFile(input, output))
        return UsageError(kName, QStringLiteral("the picture '%1' would overwrite the input '%2'").arg(output, input));
    const auto* module = CliModule<TPictureModule>("picture", kName);
    return module ? module->Waveform({input, output, int(width), int(height)}) : 2;
}

[[maybe_unused]] const bool kRegistered = RegisterCliCommand({
    "waveform",
    "Draw a file's waveform as a picture.",
    "  0  the picture was written\n"
    "  2  bad usage, a file that cannot be read or decoded, or a picture that cannot be written",
    Define,
    Run,
});

}  // namespace
