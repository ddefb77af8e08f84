// The text of a comparison, produced in one place for the results window and for the
// command-line tool: the header, the byte check, the spectral search with its report
// and progress caption. GUI-free; the caller supplies a sink for lines and caption.
//
// Threads: call from any one thread; the sink is called on that thread only. The stop
// flag of the inputs may be set from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "audio/Bass.h"
#include "compare/core/SpectralEngine.h"
#include "compare/robust/RobustSearch.h"

namespace compare {

// What a comparison reads from the program's state (or the command line).
struct TCompareInputs {
    QString FileName1;  // slot 0's file
    QString FileName2;  // slot 1's file
    bool ByteCompare = true;
    std::int32_t Step = 64;      // bytes of decoded audio between chunks
    float Tolerance = 0.25f;     // relative tolerance of a bin comparison
    bool RobustSearch = false;   // the robust search after the spectral one
    // When set (by any thread), the comparison ends at the next block of either search,
    // or before its next step, with the line "Сравнение прервано.". Null: never.
    const std::atomic<bool>* Stop = nullptr;
};

// A file of the search as opened: its decoded audio (null: it could not be opened) and
// the length its file declares in bytes until the decoding ends (~0: none declared).
struct TDecodingFile {
    std::shared_ptr<const bass::DecodedAudio> Audio;
    QWORD DeclaredBytes = ~QWORD(0);
};

class TComparisonSink {
public:
    virtual ~TComparisonSink() = default;
    // One line at the end of the record (UTF-8 text of the program).
    virtual void AppendLine(const QString& line) = 0;
    // The results window's caption: the progress text, and always the final one.
    virtual void SetCaption(const QString& caption) = 0;
    // Progress of the scan, at most about every 30 ms: chunk of chunks of the larger
    // file. By default the caption "chunk / chunks".
    virtual void Progress(std::int64_t chunk, std::int64_t chunks);
    // The search's two decoding streams once both exist, and (0, 0) once released.
    virtual void StreamsChanged(HSTREAM large, HSTREAM small) {}
    // Progress of the stages that report none of their own: the decoding streams of
    // slot 0's and slot 1's file as soon as both are made, before the search waits for
    // their decoding (valid until StreamsChanged(0, 0)); and the robust search's start.
    virtual void Decoding(HSTREAM stream1, HSTREAM stream2) {}
    // The same for any search, its files read through streams or not: slot 0's and slot
    // 1's audio once both are opened (the audio, and until its decoding ends the length
    // its file declares, in bytes, ~0 where it declares none), and the spectral search's
    // start with the larger file's exact length in bytes.
    virtual void DecodingFiles(const TDecodingFile& file1, const TDecodingFile& file2) {}
    virtual void SpectralSearchBegins(std::uint64_t largeBytes) {}
    virtual void RobustSearchBegins() {}
    // The robust search's progress, on the comparison's thread (see TRobustOptions).
    virtual void RobustSearchProgress(const robust::TRobustProgress&) {}
};

// "i / LargeChunks", the progress caption.
QString ProgressCaption(std::int64_t chunk, std::int64_t chunks);

// Everything the spectral search found out, beyond its lines.
struct TSpectralReport {
    bool StreamCreated1 = false;    // a decoding stream on slot 0's file could be made
    bool StreamCreated2 = false;
    bool StreamsCreated = false;
    bool Searched = false;          // the scan ran (streams made and decoded)
    std::uint8_t LargerSlot = 0;    // slot whose file has the longer decoded audio
    std::uint64_t LengthBytes1 = 0; // decoded length of slot 0's file
    std::uint64_t LengthBytes2 = 0;
    std::int32_t Step = 0;
    TOccurrence Occurrence;
    // Time texts of the report lines and the same places exactly (sample frames /
    // 44,100): where the smaller file begins in the larger (Occurrence.BeginChunk) and
    // where it ends.
    QString StartText, EndText;
    double StartSeconds = 0, EndSeconds = 0;
    bool Cancelled = false;         // stopped before its report
};

// Thrown where the audio a comparison reads was stopped through its inputs' Stop
// before it was read whole (a wait for the decoding, or a read, cut short): the
// comparison is cancelled, not failed.
struct TReadStopped {};

// The exact length of a file's decoded audio in sample frames: at once where it is
// known before the decoding ends (a PCM file's), otherwise once the decoding has
// ended. Throws std::runtime_error naming fileName when the decoding is known to have
// stopped before the file's end, TReadStopped where the wait was stopped.
std::uint64_t ExactFrames(const bass::DecodedAudio& audio, const QString& fileName);
// Waits for the decoding to end; throws std::runtime_error naming fileName unless it
// ended whole and at `frames`, the length a search took before it ended.
void CheckDecodedAt(const bass::DecodedAudio& audio, std::uint64_t frames, const QString& fileName);

// The search of the lines after "Сравнение спектра...": creates a decoding stream on
// each file, takes both exact lengths (ExactFrames: waiting for a decoding only where
// its length is not known before its end), takes the larger by decoded length (slot
// 0 on equal lengths), searches as the decoding goes on, checks both decodings ended
// whole at those lengths (CheckDecodedAt), writes the report lines and the final caption, and
// releases both streams. A stream that cannot be created gives the line
// "Не удается создать поток(и). Завершение." and, for each file that cannot be
// decoded, a line with its path and " — не удается декодировать". Stopped through
// inputs.Stop, it writes no report and returns with Cancelled. Throws
// std::invalid_argument for a step below 1, after "    Анализ...".
TSpectralReport SearchSpectra(const TCompareInputs& inputs, TComparisonSink& sink);

// The steps of a comparison that the caller may supply as its own operations (the
// main window passes its FilesIdentical and CompareSpectra); empty ones use the core's.
struct TCompareSteps {
    std::function<bool(const QString&, const QString&)> FilesIdentical;
    std::function<TSpectralReport()> CompareSpectra;
};

struct TComparisonOutcome {
    bool ByteChecked = false;
    bool Identical = false;
    std::optional<TSpectralReport> Spectral;  // filled when the spectral search ran
    std::optional<robust::TRobustResult> Robust;  // filled when the robust search ran
    bool Cancelled = false;  // stopped: "Сравнение прервано." is the last line

    // Either search found the smaller file in the larger.
    bool Found() const
    {
        return (Spectral && Spectral->Occurrence.Found()) || (Robust && Robust->Found);
    }
};

// The lines from the header on: the two paths, the byte check when switched on, and
// unless the files are identical "Сравнение спектра..." and the search, then the
// robust search when switched on and both files decode. Stopped through inputs.Stop,
// it ends with "Сравнение прервано." (the lines of the steps already done stay) and
// Cancelled. An error of the byte check (a file that cannot be read) or of the
// search escapes to the caller; the lines written so far stay.
TComparisonOutcome RunComparison(const TCompareInputs& inputs, TComparisonSink& sink,
                                 const TCompareSteps& steps = {});

}  // namespace compare
