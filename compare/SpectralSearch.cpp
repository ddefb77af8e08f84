// The spectral occurrence search of the main form, on the running comparison's worker.
#include "compare/CompareThread.h"
#include "compare/core/ComparisonRunner.h"
#include "shell/Main.h"

compare::TSpectralReport TMainForm::CompareSpectra()
{
    // The inputs as they were at the click, the lines through the comparison's signals.
    return compare::SearchSpectra(CompareThread->Inputs(), CompareThread->Sink());
}
