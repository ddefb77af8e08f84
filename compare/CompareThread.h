// TCompareThread: one comparison on a worker thread of its own, so the windows go on
// repainting and taking input while it runs. It runs compare::RunComparison with the
// inputs taken at the click and reports through queued signals: the lines and the
// caption as they are written, the search's streams, and its end.
//
// Threads: construction, Start, RequestStop, Wait and destruction on the
// user-interface thread; Sink and the steps run on the worker; the signals are emitted
// on the worker and connected queued, so their receivers run on the user-interface
// thread, in the order they were emitted. Outcome and Error once Wait has returned.
#pragma once

#include <atomic>
#include <exception>
#include <thread>

#include <QObject>
#include <QString>

#include "audio/Bass.h"
#include "compare/core/ComparisonRunner.h"

class TMainForm;

class TCompareThread final : public QObject {
    Q_OBJECT
public:
    // inputs.Stop is replaced by the thread's own flag.
    TCompareThread(compare::TCompareInputs inputs, compare::TCompareSteps steps);
    // Stops and waits, if still running.
    ~TCompareThread() override;
    TCompareThread(const TCompareThread&) = delete;
    TCompareThread& operator=(const TCompareThread&) = delete;

    void Start();
    // The comparison ends at the next block of either search, or before its next
    // step, with "Сравнение прервано.".
    void RequestStop();
    // Until the worker has made its last library call (Finished may still be queued).
    void Wait();

    const compare::TCompareInputs& Inputs() const { return inputs_; }
    compare::TComparisonSink& Sink() { return sink_; }
    const compare::TComparisonOutcome& Outcome() const { return outcome_; }
    // The error that ended the comparison (a file that cannot be read), or null.
    std::exception_ptr Error() const { return error_; }

signals:
    void LineAppended(const QString& line);
    void CaptionChanged(const QString& caption);
    void StreamsChanged(HSTREAM large, HSTREAM small);
    // The worker is done: the last signal it emits.
    void Finished();

private:
    class TSignalSink final : public compare::TComparisonSink {
    public:
        explicit TSignalSink(TCompareThread& owner) : owner_(owner) {}
        void AppendLine(const QString& line) override { emit owner_.LineAppended(line); }
        void SetCaption(const QString& caption) override { emit owner_.CaptionChanged(caption); }
        void StreamsChanged(HSTREAM large, HSTREAM small) override { emit owner_.StreamsChanged(large, small); }

    private:
        TCompareThread& owner_;
    };

    void Run();

    std::atomic<bool> stop_{false};
    compare::TCompareInputs inputs_;
    const compare::TCompareSteps steps_;
    TSignalSink sink_{*this};
    compare::TComparisonOutcome outcome_;
    std::exception_ptr error_;
    std::thread thread_;
};

// The comparison's inputs as the main form's state holds them now.
compare::TCompareInputs CompareInputsOf(const TMainForm& form);
