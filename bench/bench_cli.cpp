// pairsound-cli's start-up: the processor time (user and system, as the kernel counts
// it for the child) of one run of the tool, and its ratio to the floor, a program
// linked against QtCore only that does what --version does. The floor runs in turn
// with the tool in every iteration, so both see the same machine and the ratio holds
// under load. "Time" is the tool's processor time per run; "ratio" is tool / floor.
// Each command runs on the smallest input that makes it do its work, so its figure is
// the price of loading its module plus a few milliseconds of work; "ratio_ffmpeg"
// holds it against a second floor, the same program with FFmpeg's libraries loaded
// too, the part of it that is FFmpeg's and its dependencies'.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Fixtures.h"

namespace {

// Processor seconds of one run of argv; negative when it could not run or failed
// (expectFailure: a usage error exits 2, which is what it should do).
double ProcessorSeconds(const std::vector<std::string>& args, bool expectFailure = false)
{
    static const fixtures::TempDir outputs;
    const fixtures::TProgramRun run = fixtures::RunProgram(outputs.Path(), args);
    if (!run.Finished || (run.Status == 2) != expectFailure) return -1;
    return run.ProcessorSeconds;
}

struct Inputs {
    fixtures::TempDir dir;
    std::string tone = dir.File("music/tone.wav");
    std::string clip = dir.File("clip.wav");
    std::string picture = dir.File("tone.png");
    std::string db = dir.File("library.db");
    Inputs()
    {
        std::filesystem::create_directory(dir.File("music"));
        const auto song = fixtures::Music(44100, 5);  // one second
        fixtures::WriteWav16(tone, song, 2);
        fixtures::WriteWav16(clip, std::vector<std::int16_t>(song.begin(), song.begin() + 2 * 22050), 2);
        ProcessorSeconds({PAIRSOUND_CLI, "index", "--db", db, dir.File("music")});
    }
};

Inputs& TheInputs()
{
    static Inputs inputs;
    return inputs;
}

// withFfmpeg: also against the floor with FFmpeg loaded.
void Startup(benchmark::State& state, std::vector<std::string> args, bool withFfmpeg, bool expectFailure = false)
{
    args.insert(args.begin(), PAIRSOUND_CLI);
    double tool = 0, floor = 0, ffmpegFloor = 0;
    for (auto _ : state) {
        const double t = ProcessorSeconds(args, expectFailure);
        const double f = ProcessorSeconds({STARTUP_FLOOR, "--version"});
        const double g = withFfmpeg ? ProcessorSeconds({STARTUP_FLOOR_FFMPEG, "--version"}) : 0;
        if (t < 0 || f < 0 || g < 0) {
            state.SkipWithError("the program did not run as expected");
            break;
        }
        tool += t;
        floor += f;
        ffmpegFloor += g;
        state.SetIterationTime(t);
    }
    state.counters["floor_ms"] = benchmark::Counter(floor * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = floor > 0 ? tool / floor : 0;
    if (withFfmpeg) {
        state.counters["ffmpeg_floor_ms"] = benchmark::Counter(ffmpegFloor * 1e3, benchmark::Counter::kAvgIterations);
        state.counters["ratio_ffmpeg"] = ffmpegFloor > 0 ? tool / ffmpegFloor : 0;
    }
}

void BM_Version(benchmark::State& state) { Startup(state, {"--version"}, false); }
void BM_Help(benchmark::State& state) { Startup(state, {"--help"}, false); }
void BM_CommandHelp(benchmark::State& state) { Startup(state, {"compare", "--help"}, false); }
void BM_UsageError(benchmark::State& state) { Startup(state, {"compare", "--step", "0", "a.wav", "b.wav"}, false, true); }
void BM_Info(benchmark::State& state) { Startup(state, {"info", TheInputs().tone}, true); }
void BM_Compare(benchmark::State& state) { Startup(state, {"compare", "--no-robust", TheInputs().tone, TheInputs().clip}, true); }
void BM_CompareRobust(benchmark::State& state) { Startup(state, {"compare", TheInputs().tone, TheInputs().clip}, true); }
void BM_Waveform(benchmark::State& state) { Startup(state, {"waveform", TheInputs().tone, "-o", TheInputs().picture}, true); }
void BM_WaveformHelp(benchmark::State& state) { Startup(state, {"waveform", "--help"}, false); }
void BM_Index(benchmark::State& state)
{
    Startup(state, {"index", "--db", TheInputs().db, TheInputs().dir.File("music")}, true);
}
void BM_Find(benchmark::State& state) { Startup(state, {"find", "--db", TheInputs().db, TheInputs().clip}, true); }
void BM_FindSameSpeed(benchmark::State& state)
{
    Startup(state, {"find", "--same-speed", "--db", TheInputs().db, TheInputs().clip}, true);
}

#define PS_STARTUP(name) BENCHMARK(name)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60)
PS_STARTUP(BM_Version);
PS_STARTUP(BM_Help);
PS_STARTUP(BM_CommandHelp);
PS_STARTUP(BM_UsageError);
PS_STARTUP(BM_Info);
PS_STARTUP(BM_Compare);
PS_STARTUP(BM_CompareRobust);
PS_STARTUP(BM_Waveform);
PS_STARTUP(BM_WaveformHelp);
PS_STARTUP(BM_Index);
PS_STARTUP(BM_Find);
PS_STARTUP(BM_FindSameSpeed);

}  // namespace

BENCHMARK_MAIN();
