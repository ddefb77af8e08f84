// The work of pairsound-cli compare --no-robust in the spectral module, which links no
// FFmpeg: loading FFmpeg's libraries takes longer than a short search, so on two PCM
// WAV files the search begins at once on their data read directly while the audio
// module is loaded beside it, and the answer is printed only once that module's
// decoding has confirmed exactly those samples (compare/core/DirectComparison.h).
// Anything else is compared by the audio module as if this one were not there.
#include <atomic>
#include <future>
#include <optional>
#include <system_error>

#include "cli/modules/CompareOutput.h"
#include "cli/modules/Work.h"
#include "compare/core/DirectComparison.h"

namespace cliwork {

int CompareDirectly(const TCompareJob& job, const TAudioModule* (*audio)())
{
    // Whatever follows needs the audio module: its loading begins now, beside everything.
    std::future<const TAudioModule*> loading;
    try {
        loading = std::async(std::launch::async, audio);
    } catch (const std::system_error&) {
        loading = std::async(std::launch::deferred, audio);
    }
    const TAudioModule* module = nullptr;
    if (const std::optional<compare::TDirectFiles> files = compare::OpenDirectFiles(job.Inputs)) {
        TCliSink sink(job.Json, job.Inputs.Step, true);
        const std::optional<compare::TComparisonOutcome> outcome = compare::CompareDirectFiles(
            job.Inputs, *files, sink, [&](const compare::TDirectFiles& f, const std::atomic<bool>* stop) {
                module = loading.get();
                return module && module->DecodesToTheSame(job.Inputs.FileName1, *f.Audio1, job.Inputs.FileName2,
                                                          *f.Audio2, stop);
            });
        sink.EndBar();
        // Without the audio module the command fails, as it would have without this one
        // (its message is out already).
        if (!module) return 2;
        if (outcome) return FinishCompare(job, sink, *outcome, {});
    } else {
        module = loading.get();
    }
    return module ? module->Compare(job) : 2;
}

}  // namespace cliwork
