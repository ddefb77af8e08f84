/*
 * Replaces the program's read() with one that can fail, shorten or delay reads of a chosen file.
 * The public functions record one fault in a shared, mutex-guarded state, and each new one
 * overwrites the last. While armed, read() consults that state first, then hands the call to
 * __read unless it must fail.
 */
#include "tests/support/ReadFaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

// glibc's own read, under the name it exports beside read().
extern "C" ssize_t __read(int fd, void* buffer, size_t count);

namespace readfaults {
namespace {

enum class Fault { None, Fail, Truncate, Short, Hold };

struct State {
    std::mutex mutex;
    Fault fault = Fault::None;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t offset = 0;
    std::int64_t newSize = 0;  // Hold: the end of the held range
    std::string path;
    std::condition_variable cleared;
    int held = 0;  // reads waiting now
};

// Lets read() skip the mutex and the fstat until a fault is first armed.
std::atomic<bool> armed{false};

State& Faults()
{
    static State state;
    return state;
}

void Arm(const std::string& path, Fault fault, std::int64_t offset, std::int64_t newSize)
{
    struct stat info {};
    // The file must exist already: if stat fails, nothing is armed and an earlier fault stays in
    // force.
    if (::stat(path.c_str(), &info) != 0) return;
    State& s = Faults();
    std::lock_guard lock(s.mutex);
    s.fault = fault;
    s.device = info.st_dev;
    s.inode = info.st_ino;
    s.offset = offset;
    s.newSize = newSize;
    s.path = path;
    armed = true;
}

// Whether this read must fail; cuts the file first, shortens the read, or waits until
// the faults are cleared, when that is the fault.
bool Intercept(int fd, size_t* count)
{
    State& s = Faults();
    std::unique_lock lock(s.mutex);
    if (s.fault == Fault::None) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != s.device || info.st_ino != s.inode) return false;
    // For Short, newSize carries the largest byte count, and the position does not matter.
    if (s.fault == Fault::Short) {
        *count = std::min<size_t>(*count, size_t(s.newSize));
        return false;
    }
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (s.fault == Fault::Hold) {
        if (at < s.offset || at >= s.newSize) return false;
        ++s.held;
        // Waiting releases the mutex, so Clear, HoldingARead and other reads can still get in.
        s.cleared.wait(lock, [&] { return s.fault != Fault::Hold; });
        --s.held;
        return false;
    }
    // With offset 100, a 50-byte read at 50 passes, while one at 51 is caught. A descriptor that
    // cannot seek gives -1 and passes.
    if (at < 0 || std::int64_t(at) + std::int64_t(*count) <= s.offset) return false;
    if (s.fault == Fault::Fail) return true;
    // Cuts by path, since the reader's descriptor may be read-only. A failed cut leaves the fault
    // set for the next such read.
    if (::truncate(s.path.c_str(), off_t(s.newSize)) == 0) s.fault = Fault::None;
    return false;
}

}  // namespace

void FailReadsAfter(const std::string& path, std::int64_t offset) { Arm(path, Fault::Fail, offset, 0); }

void TruncateWhenReadPast(const std::string& path, std::int64_t offset, std::int64_t newSize)
{
    Arm(path, Fault::Truncate, offset, newSize);
}

void ShortReads(const std::string& path, std::size_t maxBytes) { Arm(path, Fault::Short, 0, std::int64_t(maxBytes)); }

void HoldReads(const std::string& path, std::int64_t from, std::int64_t to) { Arm(path, Fault::Hold, from, to); }

bool HoldingARead()
{
    State& s = Faults();
    std::lock_guard lock(s.mutex);
    return s.held > 0;
}

void Clear()
{
    State& s = Faults();
    {
        std::lock_guard lock(s.mutex);
        s.fault = Fault::None;
        armed = false;
    }
    s.cleared.notify_all();
}

}  // namespace readfaults

extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    if (readfaults::armed.load(std::memory_order_acquire) && readfaults::Intercept(fd, &count)) {
        errno = EIO;
        return -1;
    }
    // Calling read() here would recurse; count may have been shortened by Intercept.
    return __read(fd, buffer, count);
}
