// The slot commands of TMainForm: opening a file into a slot, play, pause, stop, and
// the time text of a stream position.
#include <QMetaObject>
#include <QToolButton>

#include "audio/FileProbe.h"
#include "audio/SlotCommands.h"
#include "audio/SlotWindow.h"
#include "audio/TimeText.h"
#include "info/UInfo.h"
#include "shell/Look.h"
#include "shell/Main.h"
#include "shell/Messages.h"
#include "shell/OpenDialog.h"
#include "audio/path/LocalPath.h"

namespace {

HSTREAM& PlayStream(std::uint8_t slot) { return slot == 0 ? PlayStream1 : PlayStream2; }

const QString kUndecodable = QStringLiteral(" — не удается декодировать");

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
    stream = 0;
    TPendingOpen& pending = slot == 0 ? PendingOpen1 : PendingOpen2;
    if (pending.Probe) SupersededProbes.push_back(std::move(pending.Probe));

    TMp3Tag tag;
    ReadMp3Tag(path, tag);
    ShowFileInfo(tag, slot);

    (slot == 0 ? Loaded1 : Loaded2) = true;
    (slot == 0 ? FileName1 : FileName2) = path;

    // The scan starts once the file is open; the old file's scan need not run on.
    pending.Scans = slot == 0 ? ShowWaveform1 : ShowWaveform2;
    if (pending.Scans) StopLevelScan(slot);

    // A WAV has no tag to show: its tab shows the file group alone.
    if (FInfo) FInfo->ShowTagGroup(slot, !MatchesWavRule(path));

    ShowStatBtn->setEnabled(false);

    // Probing may take seconds on a file that only looks like audio: off this thread.
    const std::uint64_t generation = ++OpenGeneration;
    pending.Generation = generation;
    // The end comes back as a queued call by name: its arguments are copied by Qt's
    // event queue, which is what orders them for the window thread.
    pending.Probe = std::make_unique<TFileProbe>(localpath::ToBytes(path).toStdString(), [this, slot, generation] {
        QMetaObject::invokeMethod(this, "FileOpenEnded", Qt::QueuedConnection, Q_ARG(int, slot),
                                  Q_ARG(qulonglong, generation));
    });
}

void TMainForm::FileOpenEnded(int slot, qulonglong generation)
{
    RunHandler([&] { FinishFileOpen(std::uint8_t(slot), generation); });
}

void TMainForm::FinishFileOpen(std::uint8_t slot, std::uint64_t generation)
{
    std::erase_if(SupersededProbes, [](const std::unique_ptr<TFileProbe>& probe) { return probe->Done(); });
    if (slot > 1) return;
    TPendingOpen& pending = slot == 0 ? PendingOpen1 : PendingOpen2;
    if (!pending.Probe || pending.Generation != generation) return;
    const TProbeResult result = pending.Probe->Take();
    pending.Probe.reset();

    PlayStream(slot) = result.PlayStream;
    if (result.Kind == TDecodable::No)
        SlotWindow(slot)->setWindowTitle((slot == 0 ? FileName1 : FileName2) + kUndecodable);
    // The level scan opens its streams on the decoding the probe holds open.
    if (pending.Scans) StartLevelScan(slot);
    if (result.Module) BASS_StreamFree(result.Module);
}

void TMainForm::WaitFileOpen(std::uint8_t slot)
{
    if (slot > 1) return;
    const TPendingOpen& pending = slot == 0 ? PendingOpen1 : PendingOpen2;
    if (pending.Probe) FinishFileOpen(slot, pending.Generation);
}

void TMainForm::EndFileProbes()
{
    PendingOpen1.Probe.reset();
    PendingOpen2.Probe.reset();
    SupersededProbes.clear();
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
