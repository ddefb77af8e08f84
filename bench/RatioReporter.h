// A benchmark main that prints, after Google Benchmark's usual table, the ratios of
// pairs of runs measured side by side in that one run.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

using TRatios = std::vector<std::pair<const char*, const char*>>;  // numerator, denominator run names

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    explicit TRatioReporter(TRatios ratios) : ratios_(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratios (same run, %u hardware threads):\n", std::thread::hardware_concurrency());
        for (const auto& [a, b] : ratios_)
            if (times_.count(a) && times_.count(b) && times_[b] > 0)
                std::printf("%-56s %8.3f\n", (std::string(a) + " / " + b).c_str(), times_[a] / times_[b]);
    }

private:
    TRatios ratios_;
    std::map<std::string, double> times_;
};

// The whole main: runs the benchmarks the command line selects, then the ratios.
// prepare runs before any timing (making fixtures, say).
inline int RunWithRatios(int argc, char** argv, TRatios ratios, void (*prepare)() = nullptr)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (prepare) prepare();
    TRatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
