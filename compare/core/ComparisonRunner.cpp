/*
 * Runs a comparison on files opened as BASS decoding streams, by filling in the stages that
 * RunComparisonStages calls. SearchSpectra opens both streams, passes their audio to
 * SearchOpenedFiles and frees them however it is left, after which the sink learns that they are
 * gone. RunComparison takes the caller's byte check and spectral search where given and its own
 * otherwise. With the robust search on, it also prepares that search's audio before the spectral
 * search and uses it afterwards.
 */
#include "compare/core/ComparisonRunner.h"

#include <array>
#include <optional>
#include <system_error>
#include <thread>

#include "audio/bass/Pcm.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/ComparisonFlow.h"
#include "compare/core/DecodingStreams.h"
#include "compare/core/RobustStep.h"

namespace compare {
namespace {

// A decoding stream of the search, released when the search ends however it ends.
class TSearchStream {
public:
    explicit TSearchStream(HSTREAM handle) : handle_(handle) {}
    ~TSearchStream()
    {
        if (handle_) BASS_StreamFree(handle_);
    }
    // Not copyable, because two owners of one handle would free it twice.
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
        // Silent when nothing was announced, as when a file could not be opened: the sink hears of
        // a release only after it was given the streams.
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

TDecodingFile FileOf(const TSearchStream& stream, const TCompareInputs& inputs)
{
    TDecodingFile file;
    // A failed stream leaves Audio null, which SearchOpenedFiles turns into the line for a file
    // that cannot be decoded.
    if (!stream.Handle()) return file;
    file.Audio = bass::ChannelAudio(stream.Handle(), inputs.Stop);
    file.DeclaredBytes = BASS_ChannelGetLength(stream.Handle());
    return file;
}

}  // namespace

TSpectralReport SearchSpectra(const TCompareInputs& inputs, TComparisonSink& sink)
{
    sink.AppendLine(QString::fromUtf8(text::kCreatingStreams));

    TStreamsNotice notice(sink);
    std::thread planner;
    try {
        // The preparation runs beside the opening of the files to save time. Failing to start a
        // thread is harmless, as the work is then done on first use.
        planner = std::thread(PrepareFrames);
    } catch (const std::system_error&) {
        // The first frame makes the plan.
    }
    const std::array<HSTREAM, 2> opened = OpenDecodingStreams(inputs.FileName1, inputs.FileName2);
    // A thread that never started is not joinable, and joining it would throw; one that did start
    // must be joined before its object is destroyed, or the program terminates.
    if (planner.joinable()) planner.join();
    const TSearchStream stream1(opened[0]);
    const TSearchStream stream2(opened[1]);
    const TDecodingFile file1 = FileOf(stream1, inputs);
    const TDecodingFile file2 = FileOf(stream2, inputs);
    if (file1.Audio && file2.Audio) sink.Decoding(stream1.Handle(), stream2.Handle());
    // The callback puts the streams in the order large, small, whichever slot is larger. It
    // captures locals by reference, so it must not outlive this call.
    return SearchOpenedFiles(inputs, sink, file1, file2, [&](std::uint8_t largerSlot) {
        if (largerSlot == 0)
            notice.Announce(stream1.Handle(), stream2.Handle());
        else
            notice.Announce(stream2.Handle(), stream1.Handle());
    });
}

TComparisonOutcome RunComparison(const TCompareInputs& inputs, TComparisonSink& sink, const TCompareSteps& steps)
{
    // Shared by the two stages below, which capture it by reference: Before fills it and After
    // reads it. After does not test whether it is filled, since RunComparisonStages reaches After
    // only by way of Before.
    std::optional<TRobustAudio> robustAudio;
    TComparisonStages stages;
    stages.FilesIdentical = steps.FilesIdentical ? steps.FilesIdentical : FilesHaveSameBytes;
    stages.CompareSpectra = steps.CompareSpectra ? steps.CompareSpectra : [&] { return SearchSpectra(inputs, sink); };
    if (inputs.RobustSearch) {
        stages.Before = [&] { robustAudio.emplace(inputs); };
        stages.After = [&](TComparisonOutcome& outcome, const TFileVersions& versions) {
            // Where the spectral search could not make its streams there is nothing to search.
            if (!robustAudio->Ready()) return true;
            // Returning false makes RunComparisonStages write the cancellation line and set
            // Cancelled; returning true ends the comparison normally.
            if (inputs.Stop && inputs.Stop->load(std::memory_order_relaxed)) return false;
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
                return false;
            }
            if (outcome.Robust->Cancelled) {
                // A partial result is discarded, so that Found() cannot count it and a filled
                // Robust means a search that was not cancelled.
                outcome.Robust.reset();
                return false;
            }
            return true;
        };
    }
    return RunComparisonStages(inputs, sink, stages);
}

}  // namespace compare
