#include "library/core/Indexer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <utility>

#include "audio/bass/Pcm.h"
#include "compare/robust/Workers.h"
#include "library/core/DecodeFile.h"
#include "library/core/Postings.h"

namespace library {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// A batch is written at the latest this long after its first file is ready, so a slow
// collection still makes progress that lasts.
constexpr auto kBatchSeconds = std::chrono::milliseconds(5000);
constexpr std::size_t kBatchLandmarks = 2000000;
// Rows of postings the writer writes between two looks for files done: well under a
// millisecond, so a file that arrives meanwhile is merged before its buckets are written.
constexpr std::size_t kRowsBetweenLooks = 256;

// PAIRSOUND_INDEX_TRACE set: each phase of a run (a file done, a batch's write, the
// compaction) printed on stderr with its time since the run began, to see where the
// time after the last file goes. Read once; unset, a test of a flag.
class TTrace {
public:
    explicit TTrace(TClock::time_point start) : start_(start) {}
    template <class... A>
    void operator()(const char* what, A... values) const
    {
        if (!kOn) return;
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "index %8.1f ms %s", std::chrono::duration<double, std::milli>(TClock::now() - start_).count(), what);
        ((std::fprintf(stderr, " %lld", static_cast<long long>(values))), ...);
        std::fputc('\n', stderr);
    }

private:
    static inline const bool kOn = std::getenv("PAIRSOUND_INDEX_TRACE") != nullptr;
    TClock::time_point start_;
    mutable std::mutex mutex_;
};

// CPU time of the calling thread: what the writer spends, apart from waiting for a core.
std::int64_t ThreadCpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

struct TCandidateFile {
    std::string Path;
    std::int64_t Size = 0;
    std::int64_t MtimeNs = 0;
};

bool Stat(const std::string& path, std::int64_t& size, std::int64_t& mtimeNs)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::vector<TCandidateFile> FindAudioFiles(const std::vector<std::string>& folders)
{
    std::set<std::string> seen;
    std::vector<TCandidateFile> out;
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) throw std::invalid_argument("not a folder: " + folder);
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (!IsAudioFileName(it->path().filename().string())) continue;
            std::error_code e;
            const fs::path canonical = fs::canonical(it->path(), e);
            if (e) continue;
            TCandidateFile f;
            f.Path = canonical.string();
            if (!seen.insert(f.Path).second || !Stat(f.Path, f.Size, f.MtimeNs)) continue;
            out.push_back(std::move(f));
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
    return out;
}

// A file's indexing: its entry, and whether a failure in it is the moment's (the
// machine short of memory or threads, the file being written or unreadable just now)
// rather than the file's own. Such a failure is reported but never recorded: a recorded
// failure is the file's verdict, kept until the file changes, so a passing one would
// leave a good file out of every later run.
struct TIndexed {
    TFileEntry Entry;
    bool Passing = false;
};

// PAIRSOUND_TEST_DECODE_FAILURE, for the tests: "file:<reason>" or "passing:<reason>";
// every decode reports that failure, of that kind, after its audio, as the audio layer
// does when it stops early.
std::optional<std::pair<std::string, bass::FailureKind>> TestDecodeFailure()
{
    const char* text = std::getenv("PAIRSOUND_TEST_DECODE_FAILURE");
    if (!text) return std::nullopt;
    const std::string failure = text;
    for (const auto& [prefix, kind] : {std::pair{std::string("file:"), bass::FailureKind::File},
                                       std::pair{std::string("passing:"), bass::FailureKind::Passing}})
        if (failure.rfind(prefix, 0) == 0 && failure.size() > prefix.size())
            return std::pair{failure.substr(prefix.size()), kind};
    return std::nullopt;
}

TIndexed IndexOne(const TCandidateFile& file)
{
    TIndexed out;
    TFileEntry& e = out.Entry;
    e.File.Path = file.Path;
    e.File.Size = file.Size;
    e.File.MtimeNs = file.MtimeNs;
    auto fail = [&](std::string why, bool passing) {
        e.File.Error = std::move(why);
        e.File.Frames = 0;
        e.Landmarks.clear();
        out.Passing = passing;
        return out;
    };
    TOpenedFile opened(file.Path);
    if (!opened.Audio()) return fail(opened.Error(), opened.ErrorPassing());
    try {
        e.Landmarks = Fingerprint(*opened.Audio());
    } catch (const std::bad_alloc&) {
        return fail("out of memory", true);
    }
    const bass::DecodedAudio& audio = *opened.Audio();
    audio.WaitComplete();
    // A decode that stopped early gives part of the file: its landmarks would be
    // recorded as the whole file's.
    // Only the file's own failures are recorded (skipped until the file changes); the
    // moment's (memory, threads, reads, the file changing) are tried again next run.
    const auto injected = TestDecodeFailure();
    const std::string failure = injected ? injected->first : audio.Failure();
    const bass::FailureKind kind = injected ? injected->second : audio.KindOfFailure();
    if (!failure.empty()) return fail(failure, kind != bass::FailureKind::File);
    // Written to while it was read: what was decoded is neither the version recorded nor
    // the one that will be there.
    std::int64_t size = 0, mtimeNs = 0;
    if (!Stat(file.Path, size, mtimeNs) || size != file.Size || mtimeNs != file.MtimeNs)
        return fail("the file changed while it was read", true);
    e.File.Frames = audio.Frames();
    if (e.File.Frames == 0) return fail("no audio in it", false);
    e.File.Landmarks = std::int64_t(e.Landmarks.size());
    return out;
}

}  // namespace

double TIndexProgress::SecondsLeft() const
{
    if (BytesDone <= 0 || ElapsedSeconds <= 0) return -1;
    return ElapsedSeconds * double(BytesTotal - BytesDone) / double(BytesDone);
}

std::optional<std::string> DatabaseBeside(const std::vector<std::string>& folders)
{
    std::optional<fs::path> common;
    for (const std::string& f : folders) {
        std::error_code ec;
        const fs::path p = fs::weakly_canonical(fs::absolute(f), ec);
        if (ec) return std::nullopt;
        if (!common) {
            common = p;
            continue;
        }
        fs::path shared;
        for (auto a = common->begin(), b = p.begin(); a != common->end() && b != p.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = shared;
    }
    if (!common || *common == common->root_path() || common->empty()) return std::nullopt;
    return (*common / "pairsound.db").string();
}

bool IsAudioFileName(const std::string& name)
{
    static const std::set<std::string> kExtensions = {
        "wav", "wave", "mp3", "mp2", "flac", "ogg", "oga", "opus", "m4a", "aac", "wma", "aif", "aiff", "aifc",
        "ape", "wv", "mka", "ac3", "amr", "au", "caf", "mpc", "tta", "w64", "mod", "xm", "it", "s3m"};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return kExtensions.count(ext) > 0;
}

TIndexReport IndexFolders(TStorage& storage, const TIndexOptions& options,
                          const std::function<void(const TIndexProgress&)>& progress, const std::atomic<bool>* stop)
{
    const auto started = TClock::now();
    const TTrace trace(started);
    const std::int64_t writerCpuMs = ThreadCpuMs();
    TIndexReport report;
    const std::vector<TCandidateFile> found = FindAudioFiles(options.Folders);
    report.Found = found.size();

    std::map<std::string, TFileRecord> known;
    for (TFileRecord& f : storage.Files()) known.emplace(f.Path, std::move(f));

    std::vector<TCandidateFile> todo;
    TIndexProgress state;
    for (const TCandidateFile& f : found) {
        const auto k = known.find(f.Path);
        if (k != known.end() && k->second.Size == f.Size && k->second.MtimeNs == f.MtimeNs) {
            ++report.Unchanged;
            continue;
        }
        todo.push_back(f);
        state.BytesTotal += f.Size;
    }
    state.FilesTotal = todo.size();
    bool replaced = false;
    for (const TCandidateFile& f : todo) replaced = replaced || known.count(f.Path);

    if (options.Prune) {
        std::vector<std::string> gone;
        for (const auto& [path, record] : known) {
            std::int64_t size = 0, mtime = 0;
            if (!Stat(path, size, mtime)) gone.push_back(path);
        }
        if (!gone.empty()) report.Removed = storage.RemoveFiles(gone);
    }
    if (progress) progress(state);

    // Workers fingerprint; this thread writes, so the storage stays on one thread.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<TIndexed> results;
    bool workersDone = false;
    std::atomic<bool> abort{false};  // the writer failed: the rest is not worth decoding
    std::exception_ptr workerError;
    const std::size_t workers =
        options.Threads ? std::min(options.Threads, robust::detail::Workers()) : robust::detail::Workers();
    // Largest files first: the workers end together instead of one long file running
    // on alone at the end while the other cores wait.
    std::vector<std::size_t> order(todo.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return todo[a].Size > todo[b].Size; });
    std::thread pool([&] {
        try {
            robust::detail::ParallelFor(todo.size(), workers, [&](std::size_t item, std::size_t) {
                if (abort.load(std::memory_order_relaxed) || (stop && stop->load(std::memory_order_relaxed))) return;
                TIndexed e = IndexOne(todo[order[item]]);
                trace("file done, landmarks", e.Entry.Landmarks.size());
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(std::move(e));
                ready.notify_one();
            });
        } catch (...) {
            workerError = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        workersDone = true;
        ready.notify_one();
    });

    // The open batch: its files are added as they arrive, while the workers go on, so
    // at the last file's end only its own postings are left to write.
    std::unique_ptr<TBatch> open;
    std::vector<TFileRecord> batch;  // its files, reported once it commits
    std::size_t batchLandmarks = 0;
    std::vector<bool> touched(kBuckets);  // buckets this run has written rows into
    TClock::time_point batchStarted{};
    std::size_t batches = 0;  // committed by this run
    bool alone = false;       // the last one's rows were the index's only ones
    auto add = [&](std::span<const TFileEntry> entries) {
        if (entries.empty()) return;
        trace("batch adds, files", entries.size());
        if (!open) open = storage.BeginBatch();
        open->Add(entries);
        for (const TFileEntry& e : entries)
            for (const TLandmark& l : e.Landmarks) touched[BucketOf(l.Hash)] = true;
    };
    auto commit = [&] {
        if (!open) return;
        trace("batch commits, files", batch.size());
        open->WriteSome(SIZE_MAX);
        trace("batch's rows written");
        open->Commit();
        ++batches;
        alone = open->Alone();
        open.reset();
        for (const TFileRecord& f : batch) {
            if (!f.Error.empty()) {
                report.Failures.push_back({f.Path, f.Error});
            } else {
                ++report.Indexed;
                report.AudioSeconds += double(f.Frames) / kSampleRate;
            }
        }
        trace("batch committed");
        batch.clear();
        batchLandmarks = 0;
    };
    std::exception_ptr writeError;
    bool unwritten = false;  // the open batch has rows of postings left to write
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex);
        // With rows left to write, only a look: the files done meanwhile are merged
        // before their buckets are written.
        if (!unwritten) ready.wait_for(lock, kBatchSeconds, [&] { return !results.empty() || workersDone; });
        const bool last = workersDone && results.empty();
        std::vector<TIndexed> arrived(std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
        results.clear();
        lock.unlock();
        std::vector<TFileEntry> entries;
        for (TIndexed& indexed : arrived) {
            TFileEntry& e = indexed.Entry;
            ++state.FilesDone;
            state.BytesDone += e.File.Size;
            state.AudioSecondsDone += double(e.File.Frames) / kSampleRate;
            if (indexed.Passing) {
                // Its old row, if any, stays with its old size and time: tried again next run.
                report.Failures.push_back({e.File.Path, e.File.Error});
                continue;
            }
            if (batch.empty() && entries.empty()) batchStarted = TClock::now();
            batchLandmarks += e.Landmarks.size();
            entries.push_back(std::move(e));
        }
        if (!writeError) {
            try {
                add(entries);
                for (TFileEntry& e : entries) batch.push_back(std::move(e.File));
                const bool due = !batch.empty() && (batch.size() >= options.BatchFiles || batchLandmarks >= kBatchLandmarks ||
                                                    TClock::now() - batchStarted >= kBatchSeconds);
                if (due || last) commit();
                unwritten = open && open->WriteSome(kRowsBetweenLooks);
            } catch (...) {
                unwritten = false;
                writeError = std::current_exception();
                abort = true;
                open.reset();
            }
        }
        state.ElapsedSeconds = std::chrono::duration<double>(TClock::now() - started).count();
        if (progress && !arrived.empty()) progress(state);
        if (last) break;
    }
    pool.join();
    if (writeError) std::rethrow_exception(writeError);
    if (workerError) std::rethrow_exception(workerError);

    trace("workers joined; the writer's CPU ms so far", ThreadCpuMs() - writerCpuMs);
    if (replaced || report.Removed) storage.DropOrphans();
    report.Stopped = stop && stop->load() && state.FilesDone < state.FilesTotal;
    // A stopped run leaves it to the next; a killed one has committed what it merged.
    const bool wrote = report.Indexed || !report.Failures.empty() || report.Removed;
    // Only the buckets this run wrote have new rows to merge: a run of a few files does
    // not read the whole index.
    if (!report.Stopped && options.CompactAll) {
        report.RowsMerged = storage.Compact(true);
    } else if (!report.Stopped && wrote && !(batches == 1 && alone)) {
        // (A run of one batch into an index without postings has nothing to merge; a
        // run writing after it merges its rows with these.)
        std::vector<std::uint32_t> buckets;
        for (std::uint32_t b = 0; b < kBuckets; ++b)
            if (touched[b]) buckets.push_back(b);
        report.RowsMerged = storage.Compact(false, buckets);
    }
    trace("compaction ends, rows merged", report.RowsMerged);
    std::sort(report.Failures.begin(), report.Failures.end(),
              [](const auto& a, const auto& b) { return a.Path < b.Path; });
    return report;
}

}  // namespace library
