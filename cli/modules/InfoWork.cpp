// The work of pairsound-cli info: the file's size and ID3v1 texts as the info window
// shows them, then what the audio holds.
#include <cmath>
#include <cstdint>
#include <optional>

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "audio/bass/Probe.h"
#include "audio/path/LocalPath.h"
#include "cli/Commands.h"
#include "cli/modules/Work.h"
#include "info/InfoText.h"
#include "info/Mp3Tag.h"

namespace cliwork {
namespace {

const QString kName = QStringLiteral("info");

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// "M:SS.mmm", rounded to the millisecond; the C locale's point, as every number of the tool.
QString DurationText(double seconds)
{
    // The duration becomes a whole number of milliseconds before it is split, so a rounding carry
    // reaches the seconds and minutes: 59.9996 s gives 60000 ms and "1:00.000", never "0:60.000".
    const auto ms = static_cast<long long>(std::llround(seconds * 1000));
    // Minutes are not folded into hours: 3725.5 s prints as "62:05.500". A negative duration must
    // not get here; AudioLines, the caller, filters it out as unknown.
    return QString::asprintf("%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
}

QStringList AudioLines(const std::optional<bass::StreamParameters>& audio)
{
    if (!audio) return {Text("Звук: не декодируется")};
    const QString format = QString::fromStdString(audio->FormatLongName.empty() ? audio->Format : audio->FormatLongName);
    return {
        Text("Формат: ") + format,
        Text("Кодек: ") + QString::fromStdString(audio->Codec),
        Text("Частота: ") + QString::number(audio->SampleRate) + Text(" Гц"),
        Text("Каналы: ") + QString::number(audio->Channels),
        Text("Длительность: ") + (audio->DurationSeconds < 0 ? Text("неизвестна") : DurationText(audio->DurationSeconds)),
    };
}

QJsonValue AudioJson(const std::optional<bass::StreamParameters>& audio)
{
    // A default QJsonValue is JSON null, so the "audio" key stays in the object even when nothing
    // could be probed.
    if (!audio) return QJsonValue();
    return QJsonObject{
        {"format", QString::fromStdString(audio->Format)},
        {"format_name", QString::fromStdString(audio->FormatLongName)},
        {"codec", QString::fromStdString(audio->Codec)},
        {"sample_rate", audio->SampleRate},
        {"channels", audio->Channels},
        {"duration_seconds", audio->DurationSeconds < 0 ? QJsonValue() : QJsonValue(audio->DurationSeconds)},
    };
}

// The object has the same keys for a readable and an unreadable file. Without readable, size and
// tag are null and error holds the text; otherwise error is null.
QJsonObject InfoJson(const TMp3Tag& tag, const std::optional<bass::StreamParameters>& audio, bool readable)
{
    QJsonValue tagJson;
    if (readable) {
        tagJson = QJsonObject{
            {"title", TagText(tag.Title)},     {"artist", TagText(tag.Artist)},   {"album", TagText(tag.Album)},
            {"year", TagText(tag.Year)},       {"comment", TagText(tag.Comment)},
        };
    }
    return QJsonObject{
        {"file", tag.FileName},
        {"size", readable ? QJsonValue(qint64(tag.Size)) : QJsonValue()},
        {"tag", tagJson},
        {"audio", AudioJson(audio)},
        {"error", readable ? QJsonValue() : QJsonValue(QStringLiteral("cannot read '%1'").arg(tag.FileName))},
    };
}

}  // namespace

int Info(const QString& file, bool json)
{
    TMp3Tag tag;
    ReadMp3TagFile(file, tag);
    // A negative Size is the sign of a file that could not be read; an empty file, with size 0,
    // still counts as readable.
    const bool readable = tag.Size >= 0;
    std::optional<bass::StreamParameters> audio;
    // The probe is skipped for an unreadable file, so audio is empty both there and for a file
    // that does not decode. Only readable tells the two apart.
    if (readable) audio = bass::ProbeFile(localpath::ToBytes(file).toStdString());

    if (json) {
        PrintJson(InfoJson(tag, audio, readable));
    } else if (readable) {
        const TInfoTexts texts = InfoTexts(tag);
        for (const QString* line : {&texts.FileName, &texts.Size, &texts.Title, &texts.Album, &texts.Artist,
                                    &texts.Comment})
            PrintLine(stdout, *line);
        for (const QString& line : AudioLines(audio)) PrintLine(stdout, line);
    }
    // With json the object has already been printed by now, so an unreadable file gives both the
    // object and the failure. A readable file whose audio cannot be decoded still ends with 0.
    if (!readable) return Failure(kName, QStringLiteral("cannot read '%1'").arg(file));
    return 0;
}


}  // namespace cliwork
