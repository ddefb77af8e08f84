/*
 * Runs one comparison on a std::thread: Start launches Run, which keeps the outcome or the
 * exception and then emits Finished, and either may be read once Wait has joined.
 */
#include "compare/CompareThread.h"

#include "shell/Main.h"

TCompareThread::TCompareThread(compare::TCompareInputs inputs, compare::TCompareSteps steps)
    : inputs_(std::move(inputs)), steps_(std::move(steps))
{
    // This is the address of a member, which stays valid because the destructor joins the worker
    // before the members go.
    inputs_.Stop = &stop_;
}

TCompareThread::~TCompareThread()
{
    RequestStop();
    Wait();
}

void TCompareThread::Start() { thread_ = std::thread([this] { Run(); }); }

void TCompareThread::RequestStop() { stop_.store(true, std::memory_order_relaxed); }

void TCompareThread::Wait()
{
    if (thread_.joinable()) thread_.join();
}

void TCompareThread::Run()
{
    try {
        outcome_ = compare::RunComparison(inputs_, sink_, steps_);
    } catch (...) {
        // An exception leaving a std::thread's function would end the whole program.
        error_ = std::current_exception();
    }
    emit Finished();
}

compare::TCompareInputs CompareInputsOf(const TMainForm& form)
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
