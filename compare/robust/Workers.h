// The robust search's parallel loops: one pool of threads per process, created on
// first use, waiting passively between loops. A loop is done when its last item is,
// so it never waits for a pool thread that woke too late to take an item (on a busy
// machine, waiting for every thread of a team to arrive, or spinning for it, costs
// more than the work).
//
// Threads: ParallelFor may be called from any thread. Pool threads serve one loop at a
// time; a loop started while they are busy runs on its caller's thread alone.
#pragma once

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
// ended.
void ParallelFor(std::size_t items, std::size_t workers,
                 const std::function<void(std::size_t item, std::size_t worker)>& body);

}  // namespace robust::detail
