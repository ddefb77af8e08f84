#include "compare/core/ComparisonRunner.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "audio/TimeText.h"
#include "audio/bass/Pcm.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/DecodingStreams.h"
#include "compare/core/RobustStep.h"
#include "audio/path/LocalPath.h"

namespace compare {

void TComparisonSink::Progress(std::int64_t chunk, std::int64_t chunks)
{
    SetCaption(ProgressCaption(chunk, chunks));
}

QString ProgressCaption(std::int64_t chunk, std::int64_t chunks)
{
    return QString::number(chunk) + QStringLiteral(" / ") + QString::number(chunks);
}

namespace {

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// A decoding stream of the search, released when the search ends however it ends.
class TSearchStream {
public:
    explicit TSearchStream(HSTREAM handle) : handle_(handle) {}
    ~TSearchStream()
    {
        if (handle_) BASS_StreamFree(handle_);
    }
    TSearchStream(const TSearchStream&) = delete;
    TSearchStream& operator=(const TSearchStream&) = delete;
    HSTREAM Handle() const { return handle_; }

private:
    HSTREAM handle_ = 0;
};

// Tells the sink the streams are gone once they are (declared before the streams, so
// it runs after they are released).
class TStreamsNotice {
public:
    explicit TStreamsNotice(TComparisonSink& sink) : sink_(sink) {}
    ~TStreamsNotice()
    {
        if (announced_) sink_.StreamsChanged(0, 0);
    }
    void Announce(HSTREAM large, HSTREAM small)
    {
        announced_ = true;
        sink_.StreamsChanged(large, small);
    }

private:
    TComparisonSink& sink_;
    bool announced_ = false;
};

// A decode that stopped before the file's end gives only part of the file: comparing
// that part would give an answer about another recording.
void CheckDecodedWhole(const bass::DecodedAudio& audio, const QString& fileName)
{
    const std::string failure = audio.Failure();
    if (failure.empty()) return;
    if (audio.Stopped()) throw TReadStopped();
    throw std::runtime_error(QStringLiteral("Cannot decode \"%1\" to its end: %2")
                                 .arg(fileName, QString::fromStdString(failure))
                                 .toStdString());
}

// The version of each file the comparison holds to: the one it saw first. A file
// replaced or rewritten meanwhile would make the byte check and the searches answer
// about different files.
class TFileVersions {
public:
    explicit TFileVersions(const TCompareInputs& inputs)
        : names_{inputs.FileName1, inputs.FileName2},
          versions_{bass::PathVersion(localpath::ToBytes(inputs.FileName1).toStdString()),
                    bass::PathVersion(localpath::ToBytes(inputs.FileName2).toStdString())}
    {
    }
    // Throws when either file on disk is no longer the version first seen.
    void CheckOnDisk() const
    {
        for (int i = 0; i < 2; ++i)
            if (bass::PathVersion(localpath::ToBytes(names_[i]).toStdString()) != versions_[i]) Changed(i);
    }
    // Throws when decoded audio is not of the version first seen.
    void CheckDecoded(int slot, const bass::DecodedAudio& audio) const
    {
        if (versions_[slot] != audio.Version()) Changed(slot);
    }

private:
    [[noreturn]] void Changed(int slot) const
    {
        throw std::runtime_error(
            QStringLiteral("The file \"%1\" changed during the comparison").arg(names_[slot]).toStdString());
    }
    QString names_[2];
    std::optional<bass::FileVersion> versions_[2];
};

double ExactSeconds(std::uint64_t bytes) { return double(bytes / 4) / double(bass::kSampleRate); }

}  // namespace

std::uint64_t ExactFrames(const bass::DecodedAudio& audio, const QString& fileName)
{
    if (const std::optional<std::uint64_t> known = audio.KnownFrames()) {
        // A decoding already ended short is an error now, as when waited for (the
        // store tells no failure before its end).
        CheckDecodedWhole(audio, fileName);
        return *known;
    }
    audio.WaitComplete();
    CheckDecodedWhole(audio, fileName);
    return audio.Frames();
}

void CheckDecodedAt(const bass::DecodedAudio& audio, std::uint64_t frames, const QString& fileName)
{
    audio.WaitComplete();
    CheckDecodedWhole(audio, fileName);
    if (audio.Frames() != frames)
        throw std::runtime_error(QStringLiteral("\"%1\" decoded to %2 sample frames, not the %3 its header states")
                                     .arg(fileName)
                                     .arg(audio.Frames())
                                     .arg(frames)
                                     .toStdString());
}

namespace {

// SearchSpectra until a read of the audio stops on inputs.Stop (TReadStopped).
TSpectralReport SearchUnlessStopped(const TCompareInputs& inputs, TComparisonSink& sink)
{
    TSpectralReport report;
    report.Step = inputs.Step;
    sink.AppendLine(Text(text::kCreatingStreams));

    TStreamsNotice notice(sink);
    std::thread planner;
    try {
        planner = std::thread(PrepareFrames);
    } catch (const std::system_error&) {
        // The first frame makes the plan.
    }
    const std::array<HSTREAM, 2> opened = OpenDecodingStreams(inputs.FileName1, inputs.FileName2);
    if (planner.joinable()) planner.join();
    const TSearchStream stream1(opened[0]);
    const TSearchStream stream2(opened[1]);
    std::shared_ptr<const bass::DecodedAudio> audio1, audio2;
    if (stream1.Handle()) audio1 = bass::ChannelAudio(stream1.Handle(), inputs.Stop);
    if (stream2.Handle()) audio2 = bass::ChannelAudio(stream2.Handle(), inputs.Stop);
    report.StreamCreated1 = audio1 != nullptr;
    report.StreamCreated2 = audio2 != nullptr;
    if (!audio1 || !audio2) {
        sink.AppendLine(Text(text::kStreamsFailed));
        // The line above does not say which file: one line per file that fails.
        if (!audio1) sink.AppendLine(inputs.FileName1 + Text(text::kUndecodableSuffix));
        if (!audio2) sink.AppendLine(inputs.FileName2 + Text(text::kUndecodableSuffix));
        return report;
    }
    report.StreamsCreated = true;
    sink.Decoding(stream1.Handle(), stream2.Handle());

    // The chunk counts and the larger file need both exact decoded lengths: where both
    // are known before the decoding ends (a PCM file's), the search starts at once and
    // reads as the decoding goes on; otherwise it waits for the decoding of the file
    // whose length is not known (an MP3's declared length is only an estimate).
    const std::uint64_t frames1 = ExactFrames(*audio1, inputs.FileName1);
    const std::uint64_t frames2 = ExactFrames(*audio2, inputs.FileName2);
    report.LengthBytes1 = frames1 * bass::kBytesPerFrame;
    report.LengthBytes2 = frames2 * bass::kBytesPerFrame;
    report.LargerSlot = report.LengthBytes1 >= report.LengthBytes2 ? 0 : 1;
    const HSTREAM largeStream = report.LargerSlot == 0 ? stream1.Handle() : stream2.Handle();
    const HSTREAM smallStream = report.LargerSlot == 0 ? stream2.Handle() : stream1.Handle();
    notice.Announce(largeStream, smallStream);

    sink.AppendLine(Text(text::kAnalysing));
    CheckStep(inputs.Step);

    const bass::DecodedAudio& large = report.LargerSlot == 0 ? *audio1 : *audio2;
    const bass::DecodedAudio& small = report.LargerSlot == 0 ? *audio2 : *audio1;
    const std::uint64_t largeFrames = report.LargerSlot == 0 ? frames1 : frames2;
    const std::uint64_t smallFrames = report.LargerSlot == 0 ? frames2 : frames1;
    const std::int64_t largeChunks = std::int64_t(largeFrames * 4) / inputs.Step;
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastCaption{};
    const auto progress = [&](std::int64_t chunk) {
        const Clock::time_point now = Clock::now();
        if (now - lastCaption < std::chrono::milliseconds(kCaptionIntervalMs)) return;
        lastCaption = now;
        sink.Progress(chunk, largeChunks);
    };
    report.Occurrence =
        SearchOccurrence(large, largeFrames, small, smallFrames, inputs.Step, inputs.Tolerance, progress, inputs.Stop);
    const TOccurrence& r = report.Occurrence;
    if (r.Cancelled) {
        report.Cancelled = true;
        return report;
    }
    // A search that began before the decoding ended has read audio that must turn out
    // to be the whole file at the length it took; anything else is no answer.
    CheckDecodedAt(*audio1, frames1, inputs.FileName1);
    CheckDecodedAt(*audio2, frames2, inputs.FileName2);
    report.Searched = true;
    sink.SetCaption(ProgressCaption(r.LastChunk, r.LargeChunks));

    if (r.Found()) {
        const QWORD startBytes = QWORD(r.BeginChunk()) * QWORD(inputs.Step);
        const QWORD endBytes = QWORD(r.EndChunk) * QWORD(inputs.Step);
        report.StartText = QString::fromStdString(TimeText(largeStream, startBytes));
        report.EndText = QString::fromStdString(TimeText(largeStream, endBytes));
        report.StartSeconds = ExactSeconds(startBytes);
        report.EndSeconds = ExactSeconds(endBytes);
        sink.AppendLine(Text(text::kFound));
        sink.AppendLine(Text(text::kMatchedPrefix) + QString::number(r.MatchedChunks) + Text(text::kMatchedOf) +
                        QString::number(r.Span()));
        sink.AppendLine(Text(text::kStartPrefix) + report.StartText);
        sink.AppendLine(Text(text::kEndPrefix) + report.EndText);
    } else {
        sink.AppendLine(Text(text::kNotFound));
    }
    return report;
}

}  // namespace

TSpectralReport SearchSpectra(const TCompareInputs& inputs, TComparisonSink& sink)
{
    try {
        return SearchUnlessStopped(inputs, sink);
    } catch (const TReadStopped&) {
        // A wait for a decoding, or a read, ended on the stop: only streams that were
        // made are read.
        TSpectralReport report;
        report.Step = inputs.Step;
        report.StreamCreated1 = report.StreamCreated2 = report.StreamsCreated = true;
        report.Cancelled = true;
        return report;
    }
}

TComparisonOutcome RunComparison(const TCompareInputs& inputs, TComparisonSink& sink, const TCompareSteps& steps)
{
    TComparisonOutcome outcome;
    const auto stopped = [&] { return inputs.Stop && inputs.Stop->load(std::memory_order_relaxed); };
    const auto cancel = [&] {
        outcome.Cancelled = true;
        sink.AppendLine(Text(text::kCancelled));
        return outcome;
    };
    sink.AppendLine(Text(text::kFilesHeader));
    sink.AppendLine(inputs.FileName1);
    sink.AppendLine(inputs.FileName2);
    sink.AppendLine(Text(text::kRule));
    sink.AppendLine(QString());

    const TFileVersions versions(inputs);
    if (inputs.ByteCompare) {
        if (stopped()) return cancel();
        sink.AppendLine(Text(text::kByteCheck));
        outcome.ByteChecked = true;
        outcome.Identical = steps.FilesIdentical ? steps.FilesIdentical(inputs.FileName1, inputs.FileName2)
                                                 : FilesHaveSameBytes(inputs.FileName1, inputs.FileName2);
        versions.CheckOnDisk();
        if (outcome.Identical) {
            sink.AppendLine(Text(text::kIdentical));
            return outcome;
        }
        sink.AppendLine(Text(text::kByteCheckNegative));
        sink.AppendLine(QString());
    }

    if (stopped()) return cancel();
    sink.AppendLine(Text(text::kSpectrumCheck));
    std::optional<TRobustAudio> robustAudio;
    if (inputs.RobustSearch) robustAudio.emplace(inputs);
    outcome.Spectral = steps.CompareSpectra ? steps.CompareSpectra() : SearchSpectra(inputs, sink);
    if (outcome.Spectral->Cancelled) return cancel();
    // The spectral search opened the files by name again: still the same versions?
    versions.CheckOnDisk();
    // Where the spectral search could not make its streams there is nothing to search.
    if (robustAudio && robustAudio->Ready()) {
        if (stopped()) return cancel();
        // Of the version first seen, the robust search's audio is the copy the spectral
        // search has waited for, so these waits end at once.
        versions.CheckDecoded(0, robustAudio->First());
        versions.CheckDecoded(1, robustAudio->Second());
        try {
            robustAudio->First().WaitComplete();
            robustAudio->Second().WaitComplete();
            CheckDecodedWhole(robustAudio->First(), inputs.FileName1);
            CheckDecodedWhole(robustAudio->Second(), inputs.FileName2);
            sink.RobustSearchBegins();
            outcome.Robust = RunRobustSearch(*robustAudio, sink, inputs.Stop, [&] {
                CheckDecodedWhole(robustAudio->First(), inputs.FileName1);
                CheckDecodedWhole(robustAudio->Second(), inputs.FileName2);
            });
        } catch (const TReadStopped&) {
            return cancel();
        }
        if (outcome.Robust->Cancelled) {
            outcome.Robust.reset();
            return cancel();
        }
    }
    return outcome;
}

}  // namespace compare
