// pairsound-cli waveform FILE -o PICTURE.png [--width 692] [--height 89]: the picture
// a slot's wave box shows after a complete level scan of FILE, without the cursor,
// drawn by the same code as the window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QString>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "audio/path/LocalPath.h"
#include "cli/Commands.h"
#include "waveform/LevelArray.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

namespace {

const QString kName = QStringLiteral("waveform");

constexpr int kDefaultWidth = 692;  // the wave box of a slot window at its stored size
constexpr int kDefaultHeight = 89;
constexpr int kMaxSide = 100000;    // pixels
// 25 megapixels, 100 MB as the 32-bit picture is held in memory: far beyond any
// screen, and a size the machine can draw and write.
constexpr long long kMaxPixels = 25'000'000;

const QCommandLineOption kOutput(QStringList{"o", "output"},
                                 "The picture to write (required). Its extension names the format (written here: "
                                 "%1); a name without one is written as PNG. It may not be FILE itself.",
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

// The formats QImageWriter writes here, by extension, lower case.
QByteArrayList WrittenFormats() { return QImageWriter::supportedImageFormats(); }

void Define(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Draws FILE's waveform as a slot window's wave box shows it after a complete level\n"
        "scan (without the play cursor) and writes it as a picture. A FILE whose name\n"
        "starts with '-' follows '--'."));
    QCommandLineOption output = kOutput;
    output.setDescription(kOutput.description().arg(QString::fromLatin1(WrittenFormats().join(", "))));
    parser.addOptions({output, kWidth, kHeight});
    parser.addPositionalArgument("FILE", "The recording to draw.");
}

bool SameFile(const QString& a, const QString& b)
{
    struct stat first{}, second{};
    return ::stat(localpath::ToBytes(a).constData(), &first) == 0 &&
           ::stat(localpath::ToBytes(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Writes picture to path in format, checking every write and the close: a picture cut
// short (a full disk) is a failure, and a regular file left cut short is removed.
bool WritePicture(const QImage& picture, const QString& path, const QByteArray& format, QString& why)
{
    // Opened by its bytes: Qt's own open would lose a byte of the name that is not UTF-8.
    const QByteArray local = localpath::ToBytes(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile file;
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        why = file.errorString();
        return false;
    }
    QImageWriter writer(&file, format);
    bool written = writer.write(picture);
    if (!written) why = writer.errorString();
    if (!file.flush() && written) {
        why = file.errorString();
        written = false;
    }
    file.close();
    if (file.error() != QFileDevice::NoError && written) {
        why = file.errorString();
        written = false;
    }
    struct stat left{};
    if (!written && ::lstat(local.constData(), &left) == 0 && S_ISREG(left.st_mode)) ::unlink(local.constData());
    return written;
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
    const QString suffix = QFileInfo(output).suffix().toLower();
    const QByteArray format = suffix.isEmpty() ? QByteArray("png") : suffix.toLatin1();
    if (!WrittenFormats().contains(format))
        return UsageError(kName, QStringLiteral("cannot write '%1': no '.%2' pictures are written here, only %3")
                                     .arg(output, suffix, QString::fromLatin1(WrittenFormats().join(", "))));

    QImage picture(int(width), int(height), QImage::Format_RGB32);
    if (picture.isNull()) return Failure(kName, QStringLiteral("not enough memory for a picture of that size"));
    picture.fill(waveform::kWaveBackground);

    BASS_Init(0, 44100, 0, nullptr, nullptr);
    HSTREAM measuring = 0;
    HSTREAM scanStream = 0;
    const QByteArray path = localpath::ToBytes(input);
    const std::uint32_t bytesPerColumn = waveform::PrepareLevelScan(path.constData(), width, measuring, scanStream);
    if (scanStream == 0) {
        BASS_Free();
        return Failure(kName, QStringLiteral("cannot read or decode '%1'").arg(input));
    }
    TLevelArray left, right;
    left.SetLength(std::size_t(width));
    right.SetLength(std::size_t(width));
    // A decode that stopped early would draw part of the file as if it were all of it.
    const auto audio = bass::ChannelAudio(scanStream);  // the scan releases its stream
    waveform::ScanLevelColumns(scanStream, bytesPerColumn, left, right);
    if (audio) audio->WaitComplete();
    const std::string failure = audio ? audio->Failure() : std::string();
    BASS_Free();
    if (!failure.empty())
        return Failure(kName, QStringLiteral("cannot decode all of '%1': %2").arg(input, QString::fromStdString(failure)));

    // A stream without a length has no columns: the box shows its plain background.
    if (bytesPerColumn != 0) waveform::DrawLevels(picture, left, right);
    QString why;
    if (!WritePicture(picture, output, format, why))
        return Failure(kName, QStringLiteral("cannot write '%1': %2").arg(output, why));
    return 0;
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
