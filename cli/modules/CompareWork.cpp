// The work of pairsound-cli compare in the audio module: the comparison of the
// program's compare command on FFmpeg's decoding (cli/modules/CompareOutput.h prints it).
#include <exception>

#include "audio/Bass.h"
#include "cli/modules/CompareOutput.h"
#include "cli/modules/Work.h"
#include "compare/core/ComparisonRunner.h"
#include "compare/core/DecodingStreams.h"

namespace cliwork {

int Compare(const TCompareJob& job)
{
    const compare::TCompareInputs& inputs = job.Inputs;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    TCliSink sink(job.Json, inputs.Step);
    compare::TComparisonOutcome outcome;
    QString error;
    try {
        outcome = compare::RunComparison(inputs, sink);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    sink.EndBar();
    BASS_Free();
    return FinishCompare(job, sink, outcome, error);
}

bool DecodesToTheSame(const QString& fileName1, const bass::DecodedAudio& audio1, const QString& fileName2,
                      const bass::DecodedAudio& audio2, const std::atomic<bool>* stop, unsigned threads)
{
    try {
        return compare::DecodesToTheSame(fileName1, audio1, fileName2, audio2, stop, threads);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace cliwork
