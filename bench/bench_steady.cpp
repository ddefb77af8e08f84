// How steady the machine itself is while a benchmark runs: the spectral search's frame
// transform (window and FFT, bass::FftFrame::Transform) on the same input again and
// again, timed in slices of 2,000 frames by each thread's own CPU clock, for a few
// seconds, on one thread and on every core. The instructions are the same in every
// slice, so any spread between slices is the machine's (a virtual CPU whose host runs
// something else beside it), not the program's. On a steady machine p90/p10 stays
// near 1; where it does not, two benchmarks timed minutes apart (the command and its
// FFT bound) are not comparable, and their ratio moves with the machine.
//
// Counters, in ns per frame over all slices of all threads: p10, p50, p90 and max;
// slow_share, the share of slices 25 % or more above p10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/bass/Frame.h"

namespace {

constexpr int kSliceFrames = 2000;
constexpr double kSeconds = 8;

double ThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double MonotonicSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Slices of one thread until the deadline: ns per frame of each.
std::vector<double> Slices(double deadline)
{
    std::vector<float> mono(bass::kFftSize);
    for (int n = 0; n < bass::kFftSize; ++n)
        mono[std::size_t(n)] = float(std::sin(0.37 * n) * 0.4 + std::sin(2.9 * n) * 0.1);
    bass::FftFrame frame;
    std::vector<double> slices;
    while (MonotonicSeconds() < deadline) {
        const double start = ThreadCpuNs();
        for (int i = 0; i < kSliceFrames; ++i) {
            frame.Transform(mono.data());
            benchmark::ClobberMemory();
        }
        slices.push_back((ThreadCpuNs() - start) / kSliceFrames);
    }
    return slices;
}

void BM_FrameSteady(benchmark::State& state)
{
    const unsigned threads =
        state.range(0) ? unsigned(state.range(0)) : std::max(1u, std::thread::hardware_concurrency());
    std::vector<double> all;
    for (auto _ : state) {
        std::mutex lock;
        std::vector<std::thread> pool;
        const double deadline = MonotonicSeconds() + kSeconds;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&lock, &all, deadline] {
                const std::vector<double> mine = Slices(deadline);
                const std::lock_guard guard(lock);
                all.insert(all.end(), mine.begin(), mine.end());
            });
        for (std::thread& t : pool) t.join();
    }
    if (all.empty()) return;
    std::sort(all.begin(), all.end());
    const auto at = [&all](double q) { return all[std::min(all.size() - 1, std::size_t(q * double(all.size())))]; };
    const double p10 = at(0.1);
    state.counters["p10"] = p10;
    state.counters["p50"] = at(0.5);
    state.counters["p90"] = at(0.9);
    state.counters["max"] = all.back();
    state.counters["slow_share"] =
        double(all.end() - std::lower_bound(all.begin(), all.end(), 1.25 * p10)) / double(all.size());
    state.counters["threads"] = threads;
}

// 1: one thread (the machine otherwise idle); 0: every core, as the search and its bound.
BENCHMARK(BM_FrameSteady)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
