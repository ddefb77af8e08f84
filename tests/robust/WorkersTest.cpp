// The robust search's parallel loops: every item once, worker numbers within bounds,
// errors reaching the caller, loops from several threads and from inside a loop.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compare/robust/Workers.h"

namespace {

using robust::detail::ParallelFor;
using robust::detail::Workers;

TEST(RobustWorkers, EveryItemOnceOnAWorkerWithinBounds)
{
    for (std::size_t workers : {std::size_t(1), std::size_t(2), Workers()}) {
        for (std::size_t items : {0, 1, 7, 1000, 100000}) {
            std::vector<std::atomic<int>> seen(items);
            std::atomic<bool> outside{false};
            ParallelFor(items, workers, [&](std::size_t item, std::size_t worker) {
                seen[item].fetch_add(1);
                if (worker >= workers) outside = true;
            });
            for (std::size_t i = 0; i < items; ++i) ASSERT_EQ(seen[i].load(), 1) << items << " items, item " << i;
            EXPECT_FALSE(outside);
        }
    }
}

TEST(RobustWorkers, TheFirstErrorReachesTheCallerAfterEveryItem)
{
    std::atomic<int> done{0};
    EXPECT_THROW(ParallelFor(500, Workers(),
                             [&](std::size_t item, std::size_t) {
                                 if (item % 100 == 7) throw std::runtime_error("item failed");
                                 done.fetch_add(1);
                             }),
                 std::runtime_error);
    EXPECT_EQ(done.load(), 495);
    // The pool serves the next loop as usual.
    std::atomic<int> again{0};
    ParallelFor(300, Workers(), [&](std::size_t, std::size_t) { again.fetch_add(1); });
    EXPECT_EQ(again.load(), 300);
}

TEST(RobustWorkers, LoopsFromSeveralThreadsAndInsideALoop)
{
    constexpr int kCallers = 4, kRounds = 50, kItems = 64;
    std::atomic<long> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r)
                ParallelFor(kItems, Workers(), [&](std::size_t, std::size_t) {
                    // A loop inside a loop runs on its own thread and still does all.
                    std::atomic<int> inner{0};
                    ParallelFor(3, Workers(), [&](std::size_t, std::size_t) { inner.fetch_add(1); });
                    total.fetch_add(inner.load());
                });
        });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(total.load(), long(kCallers) * kRounds * kItems * 3);
}

TEST(RobustWorkers, TheLimitHolds)
{
    robust::detail::SetMaxWorkers(2);
    EXPECT_EQ(Workers(), std::min<std::size_t>(2, std::thread::hardware_concurrency()));
    robust::detail::SetMaxWorkers(0);
    EXPECT_EQ(Workers(), std::max(1u, std::thread::hardware_concurrency()));
}

// Under a process limit no thread can start (a user at the limit of processes, a
// container's pids limit): the loops still do every item, on the caller's thread.
// Exits 0 when they did.
[[noreturn]] void LoopWithoutThreads()
{
    // Root is not held to the limit: become the user nobody, who then may start no
    // process or thread at all.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    const rlimit none{1, 1};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(4);
    std::atomic<int> done{0};
    std::atomic<bool> outside{false};
    ParallelFor(1000, Workers(), [&](std::size_t, std::size_t worker) {
        done.fetch_add(1);
        if (worker != 0) outside = true;
    });
    std::_Exit(done.load() == 1000 && !outside ? 0 : 5);
}

TEST(RobustWorkersDeathTest, NoThreadToBeHadRunsEveryItemOnTheCaller)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no pool yet
    EXPECT_EXIT(LoopWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
