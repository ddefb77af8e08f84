#include "compare/core/DirectComparison.h"

#include <exception>
#include <future>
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

// PrepareFrames on a thread of its own that nobody waits for unless the search needs
// it: where the files turn out not to be read directly, the plan is only made earlier
// (it is a static of this module, which is never unloaded).
class TFramesPlanned {
public:
    TFramesPlanned()
    {
        std::promise<void> made;
        ready_ = made.get_future();
        try {
            std::thread([made = std::move(made)]() mutable {
                try {
                    PrepareFrames();
                } catch (...) {
                    // out of memory: the first frame makes the plan, or fails there
                }
                made.set_value();
            }).detach();
        } catch (const std::system_error&) {
            ready_ = {};  // no thread: the first frame makes the plan
        }
    }
    void Wait()
    {
        if (ready_.valid()) ready_.get();
    }

private:
    std::future<void> ready_;
};

std::optional<TDirectFiles> OpenDirectFiles(const TCompareInputs& inputs)
{
    if (inputs.RobustSearch) return std::nullopt;
    auto planned = std::make_shared<TFramesPlanned>();
    TDirectFiles files{bass::OpenPcmWav(localpath::ToBytes(inputs.FileName1).toStdString()), nullptr, planned};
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
    std::optional<TComparisonOutcome> outcome;
    try {
        TComparisonStages stages;
        stages.FilesIdentical = FilesHaveSameBytes;
        stages.CompareSpectra = [&] {
            sink.AppendLine(QString::fromUtf8(text::kCreatingStreams));
            if (files.Planned) files.Planned->Wait();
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
