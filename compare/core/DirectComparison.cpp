#include "compare/core/DirectComparison.h"

#include <exception>
#include <system_error>
#include <thread>

#include "audio/bass/PcmWav.h"
#include "audio/path/LocalPath.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/ComparisonFlow.h"

namespace compare {
namespace {

TDecodingFile DirectFile(const std::shared_ptr<const bass::DecodedAudio>& audio)
{
    return TDecodingFile{audio, audio->Frames() * bass::kBytesPerFrame};
}

// Runs a task on a thread of its own, or where none can be started, when asked for
// its answer (once). A task that throws answers false.
class TBeside {
public:
    explicit TBeside(std::function<bool()> task) : task_(std::move(task))
    {
        try {
            thread_ = std::thread([this] { answer_ = Run(); });
        } catch (const std::system_error&) {
        }
    }
    ~TBeside()
    {
        if (thread_.joinable()) thread_.join();
    }
    TBeside(const TBeside&) = delete;
    TBeside& operator=(const TBeside&) = delete;
    bool Answer()
    {
        if (!thread_.joinable()) return Run();
        thread_.join();
        return answer_;
    }

private:
    bool Run()
    {
        try {
            return task_();
        } catch (...) {
            return false;
        }
    }

    std::function<bool()> task_;
    bool answer_ = false;
    std::thread thread_;
};

}  // namespace

std::optional<TDirectFiles> OpenDirectFiles(const TCompareInputs& inputs)
{
    if (inputs.RobustSearch) return std::nullopt;
    TDirectFiles files{bass::OpenPcmWav(localpath::ToBytes(inputs.FileName1).toStdString()), nullptr};
    if (!files.Audio1) return std::nullopt;
    files.Audio2 = bass::OpenPcmWav(localpath::ToBytes(inputs.FileName2).toStdString());
    if (!files.Audio2) return std::nullopt;
    return files;
}

std::optional<TComparisonOutcome> CompareDirectFiles(const TCompareInputs& inputs, const TDirectFiles& files,
                                                     TComparisonSink& sink, const TConfirmDirect& confirm)
{
    std::atomic<bool> giveUp{false};
    TBeside confirmed([&] { return confirm(files, &giveUp); });
    // FFTW's plan and the window while the bytes are checked.
    TBeside planned([] {
        PrepareFrames();
        return true;
    });
    std::optional<TComparisonOutcome> outcome;
    try {
        TComparisonStages stages;
        stages.FilesIdentical = FilesHaveSameBytes;
        stages.CompareSpectra = [&] {
            sink.AppendLine(QString::fromUtf8(text::kCreatingStreams));
            planned.Answer();
            return SearchOpenedFiles(inputs, sink, DirectFile(files.Audio1), DirectFile(files.Audio2));
        };
        outcome = RunComparisonStages(inputs, sink, stages);
    } catch (const std::exception&) {
        // FFmpeg's reading of the files says what the error is, if there is one.
    }
    // Identical bytes need no audio; a search that was stopped is no answer.
    if (!outcome || !outcome->Spectral || outcome->Cancelled) giveUp = true;
    const bool same = confirmed.Answer();
    if (!outcome) return std::nullopt;
    if (!outcome->Spectral || outcome->Cancelled || same) return outcome;
    return std::nullopt;
}

}  // namespace compare
