// A benchmark main that prints, after Google Benchmark's usual table, the ratios of
// pairs of runs measured side by side in that one run: of their real times, and of
// their CPU seconds where both report a cpu_s counter. With --benchmark_repetitions
// the ratios are of the repetitions' medians (one slow repetition moves a median
// little, where the last repetition alone could be any of them), followed by each
// repetition's own ratio in order.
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
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            TFigures& f = figures_[r.run_name.str()];
            const auto cpu = r.counters.find("cpu_s");
            const double cpuS = cpu == r.counters.end() ? -1 : double(cpu->second);
            if (r.run_type == Run::RT_Iteration) {
                f.times.push_back(r.GetAdjustedRealTime());
                f.cpus.push_back(cpuS);
            } else if (r.aggregate_name == "median") {
                f.medianTime = r.GetAdjustedRealTime();
                f.medianCpu = cpuS;
            }
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const char* of = "";
        for (const auto& [name, f] : figures_)
            if (f.times.size() > 1) of = ", of the repetitions' medians";
        std::printf("\nratios (same run, %u hardware threads%s):\n", std::thread::hardware_concurrency(), of);
        PrintRatios(&TFigures::times, &TFigures::medianTime);
        std::printf("\nthe same ratios of CPU seconds (all threads):\n");
        PrintRatios(&TFigures::cpus, &TFigures::medianCpu);
    }

private:
    // One run's figures: each repetition's, and their median where there are several.
    struct TFigures {
        std::vector<double> times, cpus;  // a CPU figure below 0: none reported
        double medianTime = -1, medianCpu = -1;
    };
    using TSeries = std::vector<double> TFigures::*;
    using TMedian = double TFigures::*;

    static double Figure(const TFigures& f, TSeries series, TMedian median)
    {
        if ((f.*series).size() > 1) return f.*median;
        return (f.*series).empty() ? -1 : (f.*series).back();
    }

    void PrintRatios(TSeries series, TMedian median) const
    {
        for (const auto& [a, b] : ratios_) {
            const auto x = figures_.find(a), y = figures_.find(b);
            if (x == figures_.end() || y == figures_.end()) continue;
            const double num = Figure(x->second, series, median), den = Figure(y->second, series, median);
            if (num < 0 || den <= 0) continue;
            std::printf("%-56s %8.3f", (std::string(a) + " / " + b).c_str(), num / den);
            const std::vector<double>& xs = x->second.*series;
            const std::vector<double>& ys = y->second.*series;
            if (xs.size() > 1 && xs.size() == ys.size()) {
                std::printf("   each:");
                for (std::size_t i = 0; i < xs.size(); ++i)
                    if (xs[i] >= 0 && ys[i] > 0) std::printf(" %.3f", xs[i] / ys[i]);
            }
            std::printf("\n");
        }
    }

    TRatios ratios_;
    std::map<std::string, TFigures> figures_;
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
