// The library: indexing against decoding alone, queries against growing indexes, the
// index's size per hour of audio, SQLite and PostgreSQL side by side.
//
// Indexing: 24 generated recordings of 2 minutes (48 minutes of audio) as WAV and as
// MP3, decoded by the audio layer alone and then indexed (decoded and fingerprinted,
// and written into an SQLite file), in parallel over files on every core, and on one;
// and the fingerprint alone, from memory, on one core. Each of these also reports cpu_s:
// the CPU seconds of every thread of the process per iteration, which a loaded machine
// distorts far less than the wall time.
//
// Queries: indexes of 10, 30 and 100 hours of generated audio that never repeats
// (files of 4 minutes, each a different seed). To build them in minutes rather than
// hours, the recordings are fingerprinted in memory and written into the index
// directly, without files; the clip is 10 seconds of one of them. "Checked" adds the
// robust search on the candidates' audio, which the benchmark hands over in memory;
// "any_speed" tries the clip at the other speed factors too (find's default):
// the decoding a real check does is measured beside it (a 4-minute WAV and MP3).
// The SQLite indexes are kept in PAIRSOUND_BENCH_DIR (default
// /tmp/pairsound-bench-library) and reused by later runs. A 10-hour index written two
// files a transaction shows what compaction saves.
#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "audio/Bass.h"
#include "audio/bass/Pcm.h"
#include "compare/robust/Workers.h"
#include "library/core/DecodeFile.h"
#include "library/core/Indexer.h"
#include "library/core/Search.h"
#include "tests/library/LibraryFixtures.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRate = 44100;
constexpr int kIndexFiles = 24;
constexpr double kIndexFileSeconds = 120;
constexpr double kQueryFileSeconds = 240;
constexpr int kHours[] = {10, 30, 100};
constexpr std::uint32_t kQuerySeed = 5000;   // seeds of the query indexes' files: kQuerySeed + i
constexpr int kClipFile = 7;                 // the clip's source, in every index
constexpr std::size_t kClipStart = 100 * kRate + 12345;
constexpr std::size_t kClipFrames = 10 * kRate;

// PAIRSOUND_BENCH_HOURS=N: only the query indexes of at most N hours (a quicker run).
bool WithinHours(int hours)
{
    const char* most = std::getenv("PAIRSOUND_BENCH_HOURS");
    return !most || hours <= std::atoi(most);
}

std::string BenchDir()
{
    const char* dir = std::getenv("PAIRSOUND_BENCH_DIR");
    return dir ? dir : "/tmp/pairsound-bench-library";
}

struct TIndexFiles {
    fixtures::TempDir dir;
    TIndexFiles()
    {
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        robust::detail::ParallelFor(kIndexFiles, robust::detail::Workers(), [&](std::size_t i, std::size_t) {
            const auto pcm = libraryfx::Recording(kIndexFileSeconds, std::uint32_t(100 + i));
            libraryfx::WriteAs(dir, "wav/" + std::to_string(i) + ".wav", pcm);
            libraryfx::WriteAs(dir, "mp3/" + std::to_string(i) + ".mp3", pcm, {"-c:a", "libmp3lame", "-b:a", "192k"});
        });
    }
};

TIndexFiles& IndexFiles()
{
    static TIndexFiles files;
    return files;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().string());
    return out;
}

// CPU seconds of the whole process so far, every thread's: beside the wall time, what a
// loaded machine does not distort.
double ProcessCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Adds the CPU seconds of what runs during its life to Total.
struct TCpuCount {
    double& Total;
    const double Start = ProcessCpuSeconds();
    ~TCpuCount() { Total += ProcessCpuSeconds() - Start; }
};

// The cpu_s counter: CPU seconds per iteration.
void ReportCpu(benchmark::State& state, double total)
{
    state.counters["cpu_s"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
}

std::size_t Threads(const benchmark::State& state) { return state.range(1) ? robust::detail::Workers() : 1; }

void Decode(benchmark::State& state, const char* kind)
{
    const auto files = FilesIn(IndexFiles().dir.File(kind));
    double cpu = 0;
    for (auto _ : state) {
        const TCpuCount counting{cpu};
        std::atomic<std::uint64_t> frames{0};
        robust::detail::ParallelFor(files.size(), Threads(state), [&](std::size_t i, std::size_t) {
            library::TOpenedFile f(files[i]);
            // Read through as the fingerprint reads, so both pay for the same copies.
            frames += library::ReadThrough(*f.Audio(), [](std::span<const std::int16_t> piece) {
                benchmark::DoNotOptimize(piece.data());
            });
        });
        benchmark::DoNotOptimize(frames.load());
    }
    ReportCpu(state, cpu);
    state.counters["audio_h"] = kIndexFiles * kIndexFileSeconds / 3600;
}

void Index(benchmark::State& state, const char* kind)
{
    const std::string db = IndexFiles().dir.File(std::string("index-") + kind + ".db");
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
        auto storage = library::OpenSqliteStorage(db);
        state.ResumeTiming();
        const TCpuCount counting{cpu};
        library::TIndexOptions options;
        options.Folders = {IndexFiles().dir.File(kind)};
        options.Threads = Threads(state);
        const auto report = library::IndexFolders(*storage, options);
        if (report.Indexed != std::size_t(kIndexFiles)) state.SkipWithError("not every file was indexed");
    }
    ReportCpu(state, cpu);
}

// The fingerprint's own cost: the same 48 minutes fingerprinted from memory on one core
// (each file decoded beforehand, outside the timing).
void BM_Fingerprint(benchmark::State& state)
{
    const auto files = FilesIn(IndexFiles().dir.File("wav"));
    double cpu = 0;
    for (auto _ : state) {
        for (const std::string& file : files) {
            state.PauseTiming();
            const auto pcm = library::DecodeWhole(file, nullptr);
            state.ResumeTiming();
            const TCpuCount counting{cpu};
            benchmark::DoNotOptimize(library::Fingerprint(pcm));
        }
    }
    ReportCpu(state, cpu);
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Decode(benchmark::State& state) { Decode(state, state.range(0) ? "mp3" : "wav"); }
void BM_Index(benchmark::State& state) { Index(state, state.range(0) ? "mp3" : "wav"); }
// range(0): 0 WAV, 1 MP3; range(1): 0 one core, 1 every core.
BENCHMARK(BM_Decode)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"mp3", "all_cores"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Index)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"mp3", "all_cores"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- PostgreSQL's dead space ---------------------------------------------------------

// The index's tables (heap, keys, TOAST) and the postings heap alone, in bytes.
std::pair<double, double> PostgresTableBytes(const std::string& uri)
{
    const auto r = fixtures::RunProgram(
        BenchDir(), {"/usr/bin/psql", uri, "-tA", "-F", " ", "-c",
                     "SELECT sum(pg_total_relation_size(c.oid)), sum(pg_relation_size(c.oid) * (c.relname = 'postings')::int)"
                     " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                     " WHERE n.nspname = 'public' AND c.relkind = 'r'"});
    double tables = 0, postings = 0;
    std::istringstream(r.Out) >> tables >> postings;
    return {tables, postings};
}

// Runs that follow each other on one database, each re-indexing a quarter of the files
// (changed since the last run) and pruning an eighth (put back by the next run), as a
// collection being worked on does; then a fresh index of the same files beside it.
// Counters: the tables' size after the last run and the fresh one's, and their ratio.
void BM_PostgresChurn(benchmark::State& state)
{
    constexpr int kRuns = 12;
    libraryfx::TPostgres server;
    if (!server.Available()) {
        state.SkipWithError(("no PostgreSQL: " + server.Why()).c_str());
        return;
    }
    const std::string source = IndexFiles().dir.File("wav");
    for (auto _ : state) {
        state.PauseTiming();
        fixtures::TempDir dir;
        const std::string folder = dir.File("wav");
        fs::copy(source, folder);
        const std::string uri = server.NewDatabase("churn");
        auto storage = library::OpenStorage(uri);
        library::TIndexOptions options;
        options.Folders = {folder};
        options.Prune = true;
        library::IndexFolders(*storage, options);
        const double first = PostgresTableBytes(uri).first;
        std::vector<std::string> aside;
        for (int run = 1; run <= kRuns; ++run) {
            for (const std::string& name : aside) fs::rename(dir.File(name), folder + "/" + name);
            aside.clear();
            for (int i = 0; i < kIndexFiles; ++i) {
                const std::string name = std::to_string(i) + ".wav";
                if ((i + run) % 4 == 0)
                    fs::last_write_time(folder + "/" + name, fs::file_time_type::clock::now() + std::chrono::seconds(run));
                else if ((i + run) % 8 == 1) {
                    fs::rename(folder + "/" + name, dir.File(name));
                    aside.push_back(name);
                }
            }
            state.ResumeTiming();
            library::IndexFolders(*storage, options);
            state.PauseTiming();
            const auto [tables, postings] = PostgresTableBytes(uri);
            std::fprintf(stderr, "churn run %2d: tables %.2f MB, postings heap %.2f MB\n", run, tables / 1e6, postings / 1e6);
            state.counters["tables_MB"] = tables / 1e6;
        }
        for (const std::string& name : aside) fs::rename(dir.File(name), folder + "/" + name);
        library::IndexFolders(*storage, options);
        const double churned = PostgresTableBytes(uri).first;
        const std::string freshUri = server.NewDatabase("fresh");
        library::IndexFolders(*library::OpenStorage(freshUri), options);
        const double fresh = PostgresTableBytes(freshUri).first;
        state.counters["first_MB"] = first / 1e6;
        state.counters["churned_MB"] = churned / 1e6;
        state.counters["fresh_MB"] = fresh / 1e6;
        state.counters["churned_per_fresh"] = churned / fresh;
        storage.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PostgresChurn)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// ---- Queries ------------------------------------------------------------------------

int FilesFor(int hours) { return int(hours * 3600 / kQueryFileSeconds); }

libraryfx::TPcm QueryRecording(int file) { return libraryfx::Recording(kQueryFileSeconds, kQuerySeed + std::uint32_t(file)); }

// Adds files [from, to) of the query collection to storage, fingerprinted in memory,
// kBatch files a transaction, and compacts as the end of an indexing run does.
void Fill(library::TStorage& storage, int from, int to, int kBatch = 60, bool compact = true)
{
    for (int first = from; first < to; first += kBatch) {
        const int n = std::min(kBatch, to - first);
        std::vector<library::TFileEntry> batch(static_cast<std::size_t>(n));
        robust::detail::ParallelFor(std::size_t(n), robust::detail::Workers(), [&](std::size_t i, std::size_t) {
            const int file = first + int(i);
            const auto pcm = QueryRecording(file);
            library::TFileEntry& e = batch[i];
            e.File.Path = "/generated/" + std::to_string(file) + ".wav";
            e.File.Size = std::int64_t(pcm.size() * 2);
            e.File.Frames = pcm.size() / 2;
            e.Landmarks = library::Fingerprint(pcm);
            e.File.Landmarks = std::int64_t(e.Landmarks.size());
        });
        storage.PutFiles(batch);
    }
    if (compact) storage.Compact(false);
}

struct TQueryIndexes {
    std::map<std::string, std::unique_ptr<library::TStorage>> byName;  // "sqlite-10", "postgres-30", ...
    std::map<std::string, double> bytesPerHour;
    std::map<std::string, library::TStorage::TRowsStats> rows;  // of postings
    std::unique_ptr<libraryfx::TPostgres> server;
    libraryfx::TPcm source = QueryRecording(kClipFile);
    libraryfx::TPcm clip = robustfx::Slice(source, kClipStart, kClipFrames);

    TQueryIndexes()
    {
        fs::create_directories(BenchDir());
        // A kept index of another schema is emptied when opened (a changed fingerprint):
        // it is made again rather than measured empty.
        auto keptWhole = [](const std::string& db, int hours) {
            if (!fs::exists(db)) return false;
            if (library::OpenSqliteStorage(db)->Files().size() == std::size_t(FilesFor(hours))) return true;
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
            return false;
        };
        // SQLite: each index grows from the one before, so the 100 hours are made once.
        int have = 0;
        for (const int hours : kHours) {
            if (!WithinHours(hours)) break;
            const std::string db = BenchDir() + "/sqlite-" + std::to_string(hours) + "h.db";
            if (!keptWhole(db, hours)) {
                const std::string previous = have ? BenchDir() + "/sqlite-" + std::to_string(have) + "h.db" : "";
                if (!previous.empty()) fs::copy_file(previous, db);
                auto s = library::OpenSqliteStorage(db);
                std::fprintf(stderr, "building the %d-hour SQLite index...\n", hours);
                Fill(*s, have ? FilesFor(have) : 0, FilesFor(hours));
            }
            have = hours;
            auto s = library::OpenSqliteStorage(db);
            s.reset();  // checkpointed into the file on close
            bytesPerHour["sqlite-" + std::to_string(hours)] = double(fs::file_size(db)) / hours;
            byName["sqlite-" + std::to_string(hours)] = library::OpenSqliteStorage(db);
        }
        // Many small batches (2 files a transaction, as a slow machine writing every few
        // seconds makes), before and after the compaction at the end of a run.
        const std::string small = BenchDir() + "/sqlite-10h-small.db", merged = BenchDir() + "/sqlite-10h-small-compacted.db";
        if (!keptWhole(small, 10)) {
            for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(merged + suffix);
            std::fprintf(stderr, "building the 10-hour SQLite index in small batches...\n");
            Fill(*library::OpenSqliteStorage(small), 0, FilesFor(10), 2, false);
        }
        if (!keptWhole(merged, 10)) {
            fs::copy_file(small, merged);
            library::OpenSqliteStorage(merged)->Compact(false);
        }
        for (const auto& [name, db] : {std::pair{"sqlite-small-10", small}, std::pair{"sqlite-compacted-10", merged}}) {
            library::OpenSqliteStorage(db).reset();
            bytesPerHour[name] = double(fs::file_size(db)) / 10;
            byName[name] = library::OpenSqliteStorage(db);
        }
        for (const auto& [name, storage] : byName) rows[name] = storage->PostingsStats();

        // PostgreSQL: a server of the benchmark's own, made afresh each run (a quarter of
        // an hour at 100 hours; PAIRSOUND_BENCH_SQLITE_ONLY leaves it out).
        if (std::getenv("PAIRSOUND_BENCH_SQLITE_ONLY")) return;
        // PAIRSOUND_BENCH_POSTGRES=<uri>: a database of one's own instead, kept between
        // runs; one that holds the whole collection already is queried as it is.
        std::string uri;
        if (const char* kept = std::getenv("PAIRSOUND_BENCH_POSTGRES")) {
            uri = kept;
        } else {
            server = std::make_unique<libraryfx::TPostgres>();
            if (!server->Available()) {
                std::fprintf(stderr, "no PostgreSQL: %s\n", server->Why().c_str());
                return;
            }
            uri = server->NewDatabase("bench");
        }
        auto pg = library::OpenStorage(uri);
        int pgHave = 0;
        for (const int hours : kHours) {
            if (!WithinHours(hours)) break;
            if (int(pg->Files().size()) >= FilesFor(hours)) {
                pgHave = hours;
                continue;
            }
            std::fprintf(stderr, "building the %d-hour PostgreSQL index...\n", hours);
            Fill(*pg, FilesFor(pgHave), FilesFor(hours));
            pgHave = hours;
            // Only the 100-hour one is kept for queries beside SQLite's, on one database;
            // the smaller ones are measured as the database grows through them.
            // VACUUM may not share a transaction with the query: two -c, the size last.
            // The database counts its catalogs too (about 7.5 MB, whatever it holds); the
            // index is its tables with their indexes and TOAST, listed one by one.
            const auto size = fixtures::RunProgram(
                BenchDir(),
                {"/usr/bin/psql", uri, "-tA", "-F", " ", "-c", "VACUUM ANALYZE", "-c",
                 "SELECT 'database', pg_database_size(current_database()) UNION ALL"
                 " SELECT 'tables', sum(pg_total_relation_size(c.oid)) FROM pg_class c"
                 "  JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.relkind = 'r'"
                 " UNION ALL SELECT c.relname, pg_relation_size(c.oid) FROM pg_class c"
                 "  JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public'"
                 "  AND c.relkind IN ('r', 'i')"
                 " UNION ALL SELECT c.relname || ' toast', pg_total_relation_size(c.reltoastrelid) FROM pg_class c"
                 "  JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND c.reltoastrelid <> 0"});
            std::istringstream lines(size.Out);
            for (std::string line; std::getline(lines, line);) {
                const auto space = line.rfind(' ');
                if (space == std::string::npos) continue;
                const std::string what = line.substr(0, space);
                const double bytes = std::atof(line.c_str() + space + 1);
                const std::string name = "postgres-" + std::to_string(hours);
                if (what == "database") bytesPerHour[name] = bytes / hours;
                else pgRelations[name][what] = bytes / hours;
            }
            Measure("postgres-" + std::to_string(hours), *pg);
        }
        rows["postgres-" + std::to_string(pgHave)] = pg->PostingsStats();
        byName["postgres-" + std::to_string(pgHave)] = std::move(pg);
    }

    // Bytes per hour of each table and index ("tables": all of them, with TOAST).
    std::map<std::string, std::map<std::string, double>> pgRelations;
    // The PostgreSQL figures at 10 and 30 hours, taken while the database grows.
    std::map<std::string, std::pair<double, double>> pgTimes;  // seconds: candidates, checked
    void Measure(const std::string& name, library::TStorage& storage);
};

library::TAudioSource InMemory(const libraryfx::TPcm& source)
{
    const std::string path = "/generated/" + std::to_string(kClipFile) + ".wav";
    return [&source, path](const library::TFileRecord& f, std::uint64_t first, std::uint64_t frames) {
        return robustfx::Slice(f.Path == path ? source : QueryRecording(std::stoi(f.Path.substr(11))), first, frames);
    };
}

TQueryIndexes* built = nullptr;  // once a query benchmark has run

TQueryIndexes& Indexes()
{
    static TQueryIndexes indexes;
    built = &indexes;
    return indexes;
}

void TQueryIndexes::Measure(const std::string& name, library::TStorage& storage)
{
    constexpr int kRuns = 5;
    auto time = [&](const library::TAudioSource& src, bool anySpeed) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRuns; ++i) benchmark::DoNotOptimize(library::FindClip(storage, clip, src, anySpeed));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRuns;
    };
    pgTimes[name] = {time(library::TAudioSource(), false), time(InMemory(source), false)};
    pgTimes[name + "-any-speed"] = {time(library::TAudioSource(), true), time(InMemory(source), true)};
}

// anySpeed: the query also at the 20 other speed factors (the default of find).
void Query(benchmark::State& state, const std::string& name, bool checked, bool anySpeed)
{
    auto& indexes = Indexes();
    const auto it = indexes.byName.find(name);
    if (it == indexes.byName.end()) {
        state.SkipWithError("index not available");
        return;
    }
    const library::TAudioSource source = checked ? InMemory(indexes.source) : library::TAudioSource();
    library::TFindResult r;
    for (auto _ : state) r = library::FindClip(*it->second, indexes.clip, source, anySpeed);
    state.counters["candidates"] = double(r.Candidates.size());
    state.counters["found"] = double(r.Found.size());
    if (checked && (r.Found.empty() || r.Found[0].StartFrame != kClipStart)) state.SkipWithError("the clip was not found at its place");
    if (!checked && (r.Candidates.empty() || r.Candidates[0].FileId != kClipFile + 1))
        state.SkipWithError("the clip's file is not the best candidate");
}

void BM_DecodeForCheck(benchmark::State& state)
{
    // What a real check pays before the search: its candidate decoded from the disk.
    static fixtures::TempDir dir;
    static const libraryfx::TPcm source = QueryRecording(kClipFile);
    static const std::string wav = libraryfx::WriteAs(dir, "check.wav", source);
    static const std::string mp3 = libraryfx::WriteAs(dir, "check.mp3", source, {"-c:a", "libmp3lame", "-b:a", "192k"});
    for (auto _ : state) benchmark::DoNotOptimize(library::DecodeWhole(state.range(0) ? mp3 : wav, nullptr));
}
BENCHMARK(BM_DecodeForCheck)->Arg(0)->Arg(1)->ArgName("mp3")->Unit(benchmark::kMillisecond)->UseRealTime();

void RegisterQueries()
{
    std::vector<std::string> names;
    for (const int hours : kHours) names.push_back("sqlite-" + std::to_string(hours));
    names.push_back("postgres-100");
    names.push_back("sqlite-small-10");
    names.push_back("sqlite-compacted-10");
    for (const std::string& name : names)
        for (const bool anySpeed : {false, true})
            for (const bool checked : {false, true})
                benchmark::RegisterBenchmark(("BM_Query/" + name + "h/" + (checked ? "checked" : "candidates") +
                                              (anySpeed ? "/any_speed" : ""))
                                                 .c_str(),
                                             [name, checked, anySpeed](benchmark::State& s) { Query(s, name, checked, anySpeed); })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
}

// The query indexes are made by the first query benchmark that runs (before its timed
// loop), so a run filtered to the indexing benchmarks does not wait for them.
void Prepare()
{
    IndexFiles();
    RegisterQueries();
}

}  // namespace

int main(int argc, char** argv)
{
    const int status = bench::RunWithRatios(
        argc, argv,
        {{"BM_Index/mp3:0/all_cores:1/iterations:3/real_time", "BM_Decode/mp3:0/all_cores:1/iterations:3/real_time"},
         {"BM_Index/mp3:1/all_cores:1/iterations:3/real_time", "BM_Decode/mp3:1/all_cores:1/iterations:3/real_time"},
         {"BM_Index/mp3:0/all_cores:0/iterations:3/real_time", "BM_Decode/mp3:0/all_cores:0/iterations:3/real_time"},
         {"BM_Index/mp3:1/all_cores:0/iterations:3/real_time", "BM_Decode/mp3:1/all_cores:0/iterations:3/real_time"},
         {"BM_Fingerprint/iterations:3/real_time", "BM_Decode/mp3:0/all_cores:0/iterations:3/real_time"},
         {"BM_Decode/mp3:1/all_cores:0/iterations:3/real_time", "BM_Decode/mp3:1/all_cores:1/iterations:3/real_time"},
         {"BM_Index/mp3:1/all_cores:0/iterations:3/real_time", "BM_Index/mp3:1/all_cores:1/iterations:3/real_time"},
         {"BM_Query/sqlite-30h/candidates/real_time", "BM_Query/sqlite-10h/candidates/real_time"},
         {"BM_Query/sqlite-100h/candidates/real_time", "BM_Query/sqlite-10h/candidates/real_time"},
         {"BM_Query/sqlite-100h/checked/real_time", "BM_Query/sqlite-100h/candidates/real_time"},
         {"BM_Query/postgres-100h/candidates/real_time", "BM_Query/sqlite-100h/candidates/real_time"},
         {"BM_Query/sqlite-100h/candidates/any_speed/real_time", "BM_Query/sqlite-100h/candidates/real_time"},
         {"BM_Query/postgres-100h/candidates/any_speed/real_time", "BM_Query/postgres-100h/candidates/real_time"},
         {"BM_Query/sqlite-small-10h/candidates/any_speed/real_time", "BM_Query/sqlite-compacted-10h/candidates/any_speed/real_time"},
         {"BM_Query/sqlite-small-10h/candidates/real_time", "BM_Query/sqlite-compacted-10h/candidates/real_time"}},
        Prepare);
    if (!built) return status;
    std::printf("\nindex size (bytes per hour of audio):\n");
    // A file's size counts the pages a compaction or a migration freed (reused by later
    // writes); the packed postings are what the index holds.
    for (const auto& [name, bytes] : Indexes().bytesPerHour) {
        const auto r = Indexes().rows.count(name) ? Indexes().rows.at(name) : library::TStorage::TRowsStats{};
        const double hours = std::atof(name.substr(name.rfind('-') + 1).c_str());
        std::printf("  %-22s %6.2f MB/h on disk, %6.2f MB/h packed postings, %8lld rows\n", name.c_str(), bytes / 1e6,
                    hours > 0 ? double(r.Bytes) / hours / 1e6 : 0.0, (long long)r.Rows);
    }
    std::printf("\nPostgreSQL by relation (MB per hour of audio, after VACUUM ANALYZE):\n");
    for (const auto& [name, relations] : Indexes().pgRelations)
        for (const auto& [relation, bytes] : relations)
            std::printf("  %-14s %-24s %6.2f\n", name.c_str(), relation.c_str(), bytes / 1e6);
    std::printf("\nPostgreSQL queries while its database grows (seconds, mean of 5):\n");
    for (const auto& [name, t] : Indexes().pgTimes)
        std::printf("  %-14s candidates %.4f  checked %.4f\n", name.c_str(), t.first, t.second);
    return status;
}
