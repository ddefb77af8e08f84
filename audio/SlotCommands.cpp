// The slot commands of TMainForm: opening a file into a slot, play, pause, stop, and
// the time text of a stream position.
#include <QToolButton>

#include "audio/SlotCommands.h"
#include "audio/SlotWindow.h"
#include "audio/TimeText.h"
#include "info/UInfo.h"
#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/OpenDialog.h"
#include "audio/path/LocalPath.h"

namespace {

HSTREAM& PlayStream(std::uint8_t slot) { return slot == 0 ? PlayStream1 : PlayStream2; }

}  // namespace

bool MatchesWavRule(const QString& path)
{
    // Only the ASCII letters change case.
    QString upper = path;
    for (QChar& c : upper)
        if (c >= u'a' && c <= u'z') c = QChar(c.unicode() - u'a' + u'A');
    return upper.contains(QStringLiteral(".WAV"));
}

void TMainForm::OpenFile(std::uint8_t slot)
{
    // A running comparison reads the slots' files: no new file until it has ended.
    if (slot > 1 || ComparisonRunning()) return;
    if (!OpenDialog->Execute()) return;
    OpenFileAt(slot, OpenDialog->FileName);
}

void TMainForm::OpenFileAt(std::uint8_t slot, const QString& path)
{
    if (slot > 1 || ComparisonRunning()) return;

    // The previous file of the slot stops: left playing, it could never be stopped.
    HSTREAM& stream = PlayStream(slot);
    if (stream) {
        BASS_ChannelStop(stream);
        BASS_StreamFree(stream);
    }
    const QByteArray file = localpath::ToBytes(path);
    stream = BASS_StreamCreateFile(0, file.constData(), 0, 0, 0);

    TMp3Tag tag;
    ReadMp3Tag(path, tag);
    ShowFileInfo(tag, slot);

    (slot == 0 ? Loaded1 : Loaded2) = true;
    (slot == 0 ? FileName1 : FileName2) = path;

    if (slot == 0 ? ShowWaveform1 : ShowWaveform2) StartLevelScan(slot);

    // A WAV has no tag to show: its tab shows the file group alone.
    if (FInfo) FInfo->ShowTagGroup(slot, !MatchesWavRule(path));

    ShowStatBtn->setEnabled(false);
}

void TMainForm::PlaySlot(std::uint8_t slot)
{
    if (slot > 1) return;
    BASS_ChannelStop(PlayStream(1 - slot));
    BASS_ChannelPlay(PlayStream(slot), 0);
}

void TMainForm::PauseSlot(std::uint8_t slot)
{
    if (slot > 1) return;
    BASS_ChannelPause(PlayStream(slot));
}

void TMainForm::StopSlot(std::uint8_t slot)
{
    if (slot > 1) return;
    BASS_ChannelStop(PlayStream(slot));
}

QString TMainForm::FormatTime(HSTREAM stream, QWORD position)
{
    return QString::fromStdString(TimeText(stream, position));
}
