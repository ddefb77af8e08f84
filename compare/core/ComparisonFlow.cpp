/*
 * Carries a comparison through its steps and writes each line to the sink, with the byte check and
 * the searches handed in as functions. RunComparisonStages records both files' versions first,
 * ends early on equal bytes, and otherwise runs the spectral stage, checks the versions again and
 * passes on to the After stage. SearchOpenedFiles is the spectral search on audio already opened:
 * it fixes both lengths, picks the larger file, scans, and reports a result only once both
 * decodings have ended whole at those lengths. A stop comes back as Cancelled; a file that changed
 * or decoded badly leaves as std::runtime_error.
 */
#include "compare/core/ComparisonFlow.h"

#include <chrono>
#include <stdexcept>

#include "audio/TimeText.h"
#include "audio/path/LocalPath.h"
#include "compare/core/CompareConstants.h"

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

// The integer division drops a partial frame (4 bytes: 16-bit stereo) before the conversion to
// double: 88,203 bytes give 22,050 frames, so 0.5 s.
double ExactSeconds(std::uint64_t bytes) { return double(bytes / 4) / double(bass::kSampleRate); }

std::optional<bass::FileVersion> VersionOnDisk(const QString& name)
{
    return bass::PathVersion(localpath::ToBytes(name).toStdString());
}

}  // namespace

TFileVersions::TFileVersions(const TCompareInputs& inputs)
    : names_{inputs.FileName1, inputs.FileName2}, versions_{VersionOnDisk(inputs.FileName1), VersionOnDisk(inputs.FileName2)}
{
}

void TFileVersions::CheckOnDisk() const
{
    // Whole optionals are compared: a version that was empty at first and is empty now counts as
    // unchanged, while one that appears or vanishes counts as a change.
    for (int i = 0; i < 2; ++i)
        if (VersionOnDisk(names_[i]) != versions_[i]) Changed(i);
}

void TFileVersions::CheckDecoded(int slot, const bass::DecodedAudio& audio) const
{
    if (versions_[slot] != audio.Version()) Changed(slot);
}

void TFileVersions::Changed(int slot) const
{
    throw std::runtime_error(
        QStringLiteral("The file \"%1\" changed during the comparison").arg(names_[slot]).toStdString());
}

// While the decoding still runs, an empty failure proves nothing about the rest of the file;
// callers that need the whole of it wait for the end first.
void CheckDecodedWhole(const bass::DecodedAudio& audio, const QString& fileName)
{
    const std::string failure = audio.Failure();
    if (failure.empty()) return;
    // Tested before the error is built, so that a stop requested by the user ends as a
    // cancellation and not as a file that cannot be decoded.
    if (audio.Stopped()) throw TReadStopped();
    throw std::runtime_error(QStringLiteral("Cannot decode \"%1\" to its end: %2")
                                 .arg(fileName, QString::fromStdString(failure))
                                 .toStdString());
}

std::uint64_t ExactFrames(const bass::DecodedAudio& audio, const QString& fileName)
{
    if (const std::optional<std::uint64_t> known = audio.KnownFrames()) {
        // A decoding already ended short is an error now, as when waited for (the
        // store tells no failure before its end).
        CheckDecodedWhole(audio, fileName);
        return *known;
    }
    // The frame count is taken only after the wait and the check, so the length of a decoding that
    // broke off is never returned as the file's length.
    audio.WaitComplete();
    CheckDecodedWhole(audio, fileName);
    return audio.Frames();
}

void CheckDecodedAt(const bass::DecodedAudio& audio, std::uint64_t frames, const QString& fileName)
{
    audio.WaitComplete();
    CheckDecodedWhole(audio, fileName);
    // Catches a decoding that ended without failure but at another length: a header stating 1,000
    // frames over audio of 990 passes the check above and throws here. A length that ExactFrames
    // took by waiting has already been measured this way.
    if (audio.Frames() != frames)
        throw std::runtime_error(QStringLiteral("\"%1\" decoded to %2 sample frames, not the %3 its header states")
                                     .arg(fileName)
                                     .arg(audio.Frames())
                                     .arg(frames)
                                     .toStdString());
}

namespace {

TSpectralReport SearchUnlessStopped(const TCompareInputs& inputs, TComparisonSink& sink, const TDecodingFile& file1,
                                    const TDecodingFile& file2,
                                    const std::function<void(std::uint8_t largerSlot)>& announce)
{
    TSpectralReport report;
    report.Step = inputs.Step;
    const std::shared_ptr<const bass::DecodedAudio>& audio1 = file1.Audio;
    const std::shared_ptr<const bass::DecodedAudio>& audio2 = file2.Audio;
    report.StreamCreated1 = audio1 != nullptr;
    report.StreamCreated2 = audio2 != nullptr;
    // A file that could not be opened is an ordinary result, not an exception: the report goes
    // back with Searched and Cancelled both false, and RunComparisonStages carries on with its
    // later steps.
    if (!audio1 || !audio2) {
        sink.AppendLine(Text(text::kStreamsFailed));
        // The line above does not say which file: one line per file that fails.
        if (!audio1) sink.AppendLine(inputs.FileName1 + Text(text::kUndecodableSuffix));
        if (!audio2) sink.AppendLine(inputs.FileName2 + Text(text::kUndecodableSuffix));
        return report;
    }
    report.StreamsCreated = true;
    sink.DecodingFiles(file1, file2);

    // The chunk counts and the larger file need both exact decoded lengths: where both
    // are known before the decoding ends (a PCM file's), the search starts at once and
    // reads as the decoding goes on; otherwise it waits for the decoding of the file
    // whose length is not known (an MP3's declared length is only an estimate).
    const std::uint64_t frames1 = ExactFrames(*audio1, inputs.FileName1);
    const std::uint64_t frames2 = ExactFrames(*audio2, inputs.FileName2);
    report.LengthBytes1 = frames1 * bass::kBytesPerFrame;
    report.LengthBytes2 = frames2 * bass::kBytesPerFrame;
    report.LargerSlot = report.LengthBytes1 >= report.LengthBytes2 ? 0 : 1;
    if (announce) announce(report.LargerSlot);
    sink.SpectralSearchBegins(report.LargerSlot == 0 ? report.LengthBytes1 : report.LengthBytes2);

    sink.AppendLine(Text(text::kAnalysing));
    // Must come before the chunk count below, which divides by the step: a step of 0 would
    // otherwise be a division by zero.
    CheckStep(inputs.Step);

    const bass::DecodedAudio& large = report.LargerSlot == 0 ? *audio1 : *audio2;
    const bass::DecodedAudio& small = report.LargerSlot == 0 ? *audio2 : *audio1;
    const std::uint64_t largeFrames = report.LargerSlot == 0 ? frames1 : frames2;
    const std::uint64_t smallFrames = report.LargerSlot == 0 ? frames2 : frames1;
    // Only full chunks count: 44,100 frames are 176,400 bytes, which at a step of 64 make 2,756
    // chunks with the rest dropped. The value serves the running progress; the final caption takes
    // its total from the search's result.
    const std::int64_t largeChunks = std::int64_t(largeFrames * 4) / inputs.Step;
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastCaption{};
    const auto progress = [&](std::int64_t chunk) {
        const Clock::time_point now = Clock::now();
        // A call that comes too early is dropped, not queued. The last chunks may therefore never
        // be shown by this path, which is why the final caption is set separately after the
        // search.
        if (now - lastCaption < std::chrono::milliseconds(kCaptionIntervalMs)) return;
        lastCaption = now;
        sink.Progress(chunk, largeChunks);
    };
    report.Occurrence =
        SearchOccurrence(large, largeFrames, small, smallFrames, inputs.Step, inputs.Tolerance, progress, inputs.Stop);
    const TOccurrence& r = report.Occurrence;
    // Returns before the checks below, since those wait for both decodings to end and would hold
    // up a comparison that was stopped.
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
        // Both factors are widened to 64 bits before they are multiplied, so that offsets in long
        // files do not overflow. At a step of 64, chunk 11,025 begins at byte 705,600, which is
        // frame 176,400 or 4 s.
        const QWORD startBytes = QWORD(r.BeginChunk()) * QWORD(inputs.Step);
        const QWORD endBytes = QWORD(r.EndChunk) * QWORD(inputs.Step);
        report.StartText = QString::fromStdString(TimeText(bass::BytesToSeconds(startBytes)));
        report.EndText = QString::fromStdString(TimeText(bass::BytesToSeconds(endBytes)));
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

TSpectralReport SearchOpenedFiles(const TCompareInputs& inputs, TComparisonSink& sink, const TDecodingFile& file1,
                                  const TDecodingFile& file2,
                                  const std::function<void(std::uint8_t largerSlot)>& announce)
{
    try {
        return SearchUnlessStopped(inputs, sink, file1, file2, announce);
    } catch (const TReadStopped&) {
        // A wait for a decoding, or a read, ended on the stop: only files that were
        // opened are read.
        TSpectralReport report;
        // The report under construction was lost with the exception, so a new one is filled in.
        // Its lengths and LargerSlot keep their defaults and say nothing about the files.
        report.Step = inputs.Step;
        report.StreamCreated1 = report.StreamCreated2 = report.StreamsCreated = true;
        report.Cancelled = true;
        return report;
    }
}

TComparisonOutcome RunComparisonStages(const TCompareInputs& inputs, TComparisonSink& sink,
                                       const TComparisonStages& stages)
{
    TComparisonOutcome outcome;
    // Relaxed order is enough because the flag only carries the request to stop; no other data is
    // read on the strength of it.
    const auto stopped = [&] { return inputs.Stop && inputs.Stop->load(std::memory_order_relaxed); };
    // Returns the outcome as filled so far: a finished byte check, or a spectral report, is still
    // there beside Cancelled.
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

    // Built before the first step that reads the files, because the constructor takes the versions
    // from disk and each later check compares against them.
    const TFileVersions versions(inputs);
    if (inputs.ByteCompare) {
        if (stopped()) return cancel();
        sink.AppendLine(Text(text::kByteCheck));
        outcome.ByteChecked = true;
        outcome.Identical = stages.FilesIdentical(inputs.FileName1, inputs.FileName2);
        // Comes before the result is reported, so that a file replaced during the reading throws
        // instead of yielding a verdict on mixed contents.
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
    if (stages.Before) stages.Before();
    outcome.Spectral = stages.CompareSpectra();
    // Tested before the versions, so that a stopped search ends as cancelled even if a file has
    // changed meanwhile.
    if (outcome.Spectral->Cancelled) return cancel();
    // The spectral search opened the files by name again: still the same versions?
    versions.CheckOnDisk();
    if (stages.After && !stages.After(outcome, versions)) return cancel();
    return outcome;
}

}  // namespace compare
