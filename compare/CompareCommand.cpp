// The compare command of the main form: the check that both slots hold a file, the
// results window made ready, the comparison started on its worker, and its end.
#include <QToolButton>

#include "compare/CompareThread.h"
#include "compare/UStatistic.h"
#include "compare/core/ByteCompare.h"
#include "compare/core/CompareConstants.h"
#include "compare/core/ComparisonRunner.h"
#include "shell/Main.h"
#include "shell/Messages.h"

void TMainForm::CompareBtnClick()
{
    if (ComparisonRunning()) return;
    if (!Loaded1 || !Loaded2) {
        ShowMessage(QString::fromUtf8(compare::text::kNotLoaded));
        return;
    }
    FStatistic->Clear();
    FStatistic->ShowCaption(QString::fromUtf8(compare::text::kResults));
    FStatistic->show();
    FStatistic->raise();
    // In front and active, so that Escape reaches it at once.
    FStatistic->activateWindow();
    // No input but "Стоп" until the comparison has ended.
    FStatistic->SetComparing(true);
    CompareBtn->setEnabled(false);

    compare::TCompareSteps steps;
    steps.FilesIdentical = [this](const QString& a, const QString& b) { return FilesIdentical(a, b); };
    steps.CompareSpectra = [this] { return CompareSpectra(); };
    CompareThread = std::make_unique<TCompareThread>(CompareInputsOf(*this), std::move(steps));
    TCompareThread* thread = CompareThread.get();
    // Queued: the worker's signals reach the windows on this thread, in order.
    connect(thread, &TCompareThread::LineAppended, FStatistic, &TFStatistic::AppendLine, Qt::QueuedConnection);
    connect(thread, &TCompareThread::CaptionChanged, FStatistic, &TFStatistic::ShowCaption, Qt::QueuedConnection);
    connect(
        thread, &TCompareThread::StreamsChanged, this,
        [this, thread](HSTREAM large, HSTREAM small) {
            if (CompareThread.get() != thread) return;  // stopped by closing: released already
            LargeStream = large;
            SmallStream = small;
        },
        Qt::QueuedConnection);
    connect(thread, &TCompareThread::Finished, this, [this, thread] { EndComparison(thread); }, Qt::QueuedConnection);
    connect(FStatistic, &TFStatistic::StopRequested, thread, [this] { CancelComparison(); });
    thread->Start();
}

bool TMainForm::FilesIdentical(const QString& fileName1, const QString& fileName2)
{
    return compare::FilesHaveSameBytes(fileName1, fileName2);
}

void TMainForm::FinishComparison()
{
    ShowStatBtn->setEnabled(true);
    FStatistic->SetComparing(false);
}

bool TMainForm::ComparisonRunning() const { return CompareThread != nullptr; }

void TMainForm::CancelComparison()
{
    if (CompareThread) CompareThread->RequestStop();
}

void TMainForm::StopComparison()
{
    if (!CompareThread) return;
    CompareThread->RequestStop();
    CompareThread->Wait();
    CompareThread.reset();
    LargeStream = SmallStream = 0;  // released by the worker on its way out
}

void TMainForm::EndComparison(TCompareThread* thread)
{
    // A comparison stopped by closing has already been taken away.
    if (CompareThread.get() != thread) return;
    thread->Wait();
    const std::unique_ptr<TCompareThread> ended = std::move(CompareThread);
    CompareBtn->setEnabled(true);
    if (const std::exception_ptr error = ended->Error()) {
        // The error report as for any command; the results button keeps its state,
        // and the window takes input again.
        FStatistic->SetComparing(false);
        RunHandler([error] { std::rethrow_exception(error); });
    } else {
        FinishComparison();
        // The header and the report at once, rather than the record's end.
        if (ended->Outcome().Found()) FStatistic->ScrollToTop();
    }
    emit ComparisonEnded();
}
