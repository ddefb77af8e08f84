// The work of pairsound-cli waveform: the picture a slot's wave box shows after a
// complete level scan of the file, without the cursor, drawn by the same code as the
// window, written in the format its name asks for.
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
#include "cli/modules/Work.h"
#include "waveform/LevelArray.h"
#include "waveform/core/LevelScanLoop.h"
#include "waveform/core/WaveformDrawing.h"

namespace cliwork {
namespace {

const QString kName = QStringLiteral("waveform");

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

// The picture formats written here, by extension, lower case.
QByteArrayList WrittenFormats() { return QImageWriter::supportedImageFormats(); }

}  // namespace

int Waveform(const TWaveformJob& job)
{
    const QString& input = job.Input;
    const QString& output = job.Output;
    const int width = job.Width, height = job.Height;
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

}  // namespace cliwork
