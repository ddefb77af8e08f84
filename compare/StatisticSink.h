// The results window as the comparison's sink: lines go to the memo, the caption to
// the window (pushed to the screen at once), the search's streams to the main form.
//
// User-interface thread only.
#pragma once

#include "compare/UStatistic.h"
#include "compare/core/ComparisonRunner.h"
#include "shell/Main.h"

class TStatisticSink : public compare::TComparisonSink {
public:
    void AppendLine(const QString& line) override { FStatistic->AppendLine(line); }
    void SetCaption(const QString& caption) override { FStatistic->ShowCaption(caption); }
    void StreamsChanged(HSTREAM large, HSTREAM small) override
    {
        MainForm->LargeStream = large;
        MainForm->SmallStream = small;
    }
};

// The comparison's inputs as the main form's state holds them.
inline compare::TCompareInputs CompareInputsOf(const TMainForm& form)
{
    compare::TCompareInputs inputs;
    inputs.FileName1 = form.FileName1;
    inputs.FileName2 = form.FileName2;
    inputs.ByteCompare = form.ByteCompare;
    inputs.Step = form.Step;
    inputs.Tolerance = form.Tolerance;
    inputs.RobustSearch = form.RobustSearch;
    return inputs;
}
