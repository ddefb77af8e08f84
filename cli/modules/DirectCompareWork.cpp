// The work of pairsound-cli compare --no-robust in the spectral module, which links no
// FFmpeg: loading FFmpeg's libraries takes longer than a short search, so on two PCM
// WAV files the search begins at once on their data read directly while another
// process loads the audio module and decodes them (cli/modules/DecodeCheckChild.h), and
// the answer is printed only once that decoding has confirmed exactly those samples
// (compare/core/DirectComparison.h). Anything else is compared by the audio module as
// if this one were not there.
#include <malloc.h>

#include <atomic>
#include <optional>

#include "cli/modules/CompareOutput.h"
#include "cli/modules/DecodeCheckChild.h"
#include "cli/modules/Work.h"
#include "compare/core/DirectComparison.h"

namespace cliwork {
namespace {

// The search's threads (one per core) all make their scratch in the same millisecond.
// With glibc's defaults each thread's first allocation maps an arena of its own (an
// mmap and munmaps) and each window buffer over 128 kB is an mmap of its own: each a
// writer of the process's memory map, which stops every other thread's page faults
// (their reads into fresh buffers) until it is done. Traced, the threads slept there
// 25-70 ms each at the search's start under load, against 2-15 ms with this. One arena,
// grown in large steps, needs a few such calls; the threads allocate nothing once
// searching, so they do not contend for it. Set only once the files are read directly:
// this process then has only this search to do (should the confirmation fail, the
// audio module's comparison after it allocates from the same arena: slower, the same).
void AllocateForOneSearch()
{
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TOP_PAD, 16 << 20);
}

}  // namespace

int CompareDirectly(const TCompareJob& job, const TAudioModule* (*audio)())
{
    if (const std::optional<compare::TDirectFiles> files = compare::OpenDirectFiles(job.Inputs)) {
        AllocateForOneSearch();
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
