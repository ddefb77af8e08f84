/*
 * Each allocating entry point below raises a per-thread counter, then passes the request to
 * glibc's own __libc_ function, a separate name that keeps the wrapper from calling itself.
 * AllocationsWhile takes the difference of two readings. With the wrappers compiled out the
 * counter stays at zero, which CountsAllocations lets a caller tell from a real zero.
 */
#include "tests/support/AllocationCount.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PAIRSOUND_COUNT_MALLOC 0  // the sanitizers own malloc
#else
#define PAIRSOUND_COUNT_MALLOC 1
#endif

namespace {
// Constant-initialised and in the executable itself, so touching it never allocates.
thread_local long tAllocations = 0;
}  // namespace

#if PAIRSOUND_COUNT_MALLOC
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size)
{
    ++tAllocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size)
{
    ++tAllocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size)
{
    ++tAllocations;
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
// Not counted, so a block taken and released inside the measured work still adds one.
void free(void* p) { __libc_free(p); }
}
#endif

namespace fixtures {

bool CountsAllocations() { return PAIRSOUND_COUNT_MALLOC; }

long ThreadAllocations() { return tAllocations; }

long AllocationsWhile(const std::function<void()>& work)
{
    // The caller's std::function is already built by now, so its own storage stays out of the
    // difference.
    const long before = tAllocations;
    work();
    return tAllocations - before;
}

}  // namespace fixtures
