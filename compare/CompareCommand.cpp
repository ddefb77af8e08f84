// The compare command of the main form: the check that both slots hold a file, the
// results window made ready, the lines of the comparison, and its finish.
#include <QToolButton>

#include "compare/StatisticSink.h"
#include "compare/UStatistic.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/ComparisonRunner.h"
#include "shell/Main.h"
#include "shell/Messages.h"

void TMainForm::CompareBtnClick()
{
    if (!Loaded1 || !Loaded2) {
        ShowMessage(QString::fromUtf8(compare::text::kNotLoaded));
        return;
    }
    FStatistic->Clear();
    FStatistic->ShowCaption(QString::fromUtf8(compare::text::kResults));
    FStatistic->show();
    FStatistic->raise();
    // No input until the comparison has finished.
    FStatistic->setEnabled(false);

    TStatisticSink sink;
    compare::TCompareSteps steps;
    steps.FilesIdentical = [this](const QString& a, const QString& b) { return FilesIdentical(a, b); };
    steps.CompareSpectra = [this] { CompareSpectra(); };
    // With RobustSearch set, the robust search follows the spectral one.
    // An error (a file that cannot be read, a step below 1) escapes to the handler's
    // error report, and the comparison is not finished.
    compare::RunComparison(CompareInputsOf(*this), sink, steps);
    FinishComparison();
}

bool TMainForm::FilesIdentical(const QString& fileName1, const QString& fileName2)
{
    return compare::FilesHaveSameBytes(fileName1, fileName2);
}

void TMainForm::FinishComparison()
{
    ShowStatBtn->setEnabled(true);
    FStatistic->setEnabled(true);
}
