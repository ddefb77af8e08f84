// The robust search's parallel loops: one pool of threads per process, created on
// first use, waiting passively between loops. A loop is done when its last item is,
// so it never waits for a pool thread that woke too late to take an item (on a busy
// machine, waiting for every thread of a team to arrive, or spinning for it, costs
// more than the work).
//
// Threads: ParallelFor may be called from any thread. Pool threads serve one loop at a
// time; a loop started while they are busy runs on its caller's thread alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace robust::detail {

// Threads a loop may use, the caller's included: every core, or fewer after
// SetMaxWorkers. At least 1.
std::size_t Workers();
void SetMaxWorkers(std::size_t workers);  // 0: every core

// Runs body(item, worker) once for every item in [0, items), items taken one at a time
// by whichever of at most `workers` threads is free; worker (below `workers`)
// identifies the thread within this loop, for per-thread scratch. Returns when every
// item is done. The first exception a body throws is rethrown here once the loop has
// ended. Under a TStopScope whose flag is set, items not yet begun are skipped and
// TStopped is thrown once the loop has ended.
void ParallelFor(std::size_t items, std::size_t workers,
                 const std::function<void(std::size_t item, std::size_t worker)>& body);

// Thrown by ParallelFor when the calling thread's stop flag was set.
struct TStopped {};

// Sets the stop flag that ParallelFor on this thread checks, for the scope's life
// (the previous one after). Null: no flag.
class TStopScope {
public:
    explicit TStopScope(const std::atomic<bool>* stop);
    ~TStopScope();
    TStopScope(const TStopScope&) = delete;
    TStopScope& operator=(const TStopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

}  // namespace robust::detail
