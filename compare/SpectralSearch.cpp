// The spectral occurrence search of the main form, written into the results window.
#include "compare/StatisticSink.h"
#include "compare/core/ComparisonRunner.h"
#include "shell/Main.h"

void TMainForm::CompareSpectra()
{
    TStatisticSink sink;
    compare::SearchSpectra(CompareInputsOf(*this), sink);
}
