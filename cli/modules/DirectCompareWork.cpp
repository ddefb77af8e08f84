// The work of pairsound-cli compare --no-robust in the spectral module, which links no
// FFmpeg: loading FFmpeg's libraries takes longer than a short search, so on two PCM
// WAV files the search begins at once on their data read directly while another
// process loads the audio module and decodes them (cli/modules/DecodeCheckChild.h), and
// the answer is printed only once that decoding has confirmed exactly those samples
// (compare/core/DirectComparison.h). Anything else is compared by the audio module as
// if this one were not there.
#include <atomic>
#include <optional>

#include "cli/modules/CompareOutput.h"
#include "cli/modules/DecodeCheckChild.h"
#include "cli/modules/Work.h"
#include "compare/core/DirectComparison.h"

namespace cliwork {

int CompareDirectly(const TCompareJob& job, const TAudioModule* (*audio)())
{
    if (const std::optional<compare::TDirectFiles> files = compare::OpenDirectFiles(job.Inputs)) {
        TConfirming confirming(job.Inputs.FileName1, job.Inputs.FileName2);
        TCliSink sink(job.Json, job.Inputs.Step, true);
        const std::optional<compare::TComparisonOutcome> outcome = compare::CompareDirectFiles(
            job.Inputs, *files, sink, [&confirming](const compare::TDirectFiles& f, const std::atomic<bool>* stop) {
                return confirming.Answer(*f.Audio1, *f.Audio2, stop);
            });
        sink.EndBar();
        if (outcome) {
            // Without the audio module the command fails, as it would have without this
            // one (its message is out already); a confirmed answer had it loaded.
            const bool confirmed = outcome->Spectral && !outcome->Spectral->Cancelled;
            if (!confirmed && !audio()) return 2;
            return FinishCompare(job, sink, *outcome, {});
        }
    }
    const TAudioModule* module = audio();
    return module ? module->Compare(job) : 2;
}

}  // namespace cliwork
