// Counting heap allocations, for the tests and benchmarks that prove a per-frame or
// per-reading path allocates nothing. Linking this file replaces the C library's
// malloc family (and so operator new, which calls it) with counting wrappers.
#pragma once

#include <functional>

namespace fixtures {

// False in a sanitizer build, whose runtime owns malloc: nothing is counted there.
bool CountsAllocations();
// Allocations made by the calling thread since it started (other threads' are not
// counted: decoders and pools allocate their own blocks).
long ThreadAllocations();
// Allocations made by the calling thread while work runs.
long AllocationsWhile(const std::function<void()>& work);

}  // namespace fixtures
