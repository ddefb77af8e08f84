// The index in one SQLite file: the write-ahead journal (readers never wait for the
// writer, a killed writer loses only its open transaction), a busy timeout so several
// processes on one file take turns, and write transactions begun IMMEDIATE so two
// writers never both hold a read lock they cannot upgrade.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <string>

#include "library/core/Postings.h"
#include "library/core/Storage.h"

namespace library {
namespace {

constexpr int kBusyTimeoutMs = 120000;  // another process's batch or migration
// Compaction scans a part's whole range of buckets when it is at most this many times
// the buckets it wants (a scanned row costs about an eighth of a looked-up bucket).
constexpr std::size_t kScanDensity = 8;
// An older file (without incremental vacuuming) is rebuilt once more than 1/4 of it is
// free pages.
constexpr std::int64_t kRebuildShare = 4;
struct TDbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct TStmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using TStmt = std::unique_ptr<sqlite3_stmt, TStmtFinalize>;

class TSqliteStorage final : public TStorage {
public:
    explicit TSqliteStorage(const std::string& path) : path_(path)
    {
        sqlite3* db = nullptr;
        // One thread at a time uses a storage (Storage.h): the connection need not lock
        // itself in every call (an index run's writer makes a few hundred thousand).
        const int rc =
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        db_.reset(db);
        if (rc != SQLITE_OK)
            throw TStorageError("cannot open the library '" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        TurnOnWal();
        Exec("PRAGMA synchronous=NORMAL");
        // Lookups read a few per cent of the file at random: mapped, its pages are read
        // in place rather than copied through a read call each (SQLite caps the size at
        // what it was built for).
        Exec("PRAGMA mmap_size=1099511627776");
        // A new file gives the pages compaction and pruning free back to the system
        // (GiveBackFreePages); this takes effect only before its first table.
        Exec("PRAGMA auto_vacuum=INCREMENTAL");
        if (Migrate()) GiveBackFreePages();
    }

    std::string Where() const override { return path_; }

    int SchemaVersion() override
    {
        TStmt s = Prepare("SELECT version FROM schema_version");
        return Step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : 0;
    }

    std::vector<TFileRecord> Files() override
    {
        TStmt s = Prepare("SELECT id, path, size, mtime_ns, frames, landmarks, error FROM files ORDER BY path");
        std::vector<TFileRecord> out;
        while (Step(s.get()) == SQLITE_ROW) out.push_back(FileRow(s.get()));
        return out;
    }

    std::vector<TFileRecord> FilesWithIds(std::span<const std::int64_t> ids) override
    {
        TStmt s = Prepare("SELECT id, path, size, mtime_ns, frames, landmarks, error FROM files WHERE id = ?1");
        std::vector<TFileRecord> out;
        for (const std::int64_t id : ids) {
            Reset(s.get());
            sqlite3_bind_int64(s.get(), 1, id);
            if (Step(s.get()) == SQLITE_ROW) out.push_back(FileRow(s.get()));
        }
        Reset(s.get());
        std::sort(out.begin(), out.end(), [](const TFileRecord& a, const TFileRecord& b) { return a.Path < b.Path; });
        return out;
    }

    static TFileRecord FileRow(sqlite3_stmt* s)
    {
        TFileRecord r;
        r.Id = sqlite3_column_int64(s, 0);
        r.Path = Text(s, 1);
        r.Size = sqlite3_column_int64(s, 2);
        r.MtimeNs = sqlite3_column_int64(s, 3);
        r.Frames = std::uint64_t(sqlite3_column_int64(s, 4));
        r.Landmarks = sqlite3_column_int64(s, 5);
        r.Error = Text(s, 6);
        return r;
    }

    std::size_t PutFiles(std::span<const TFileEntry> batch) override
    {
        TSqliteBatch b(*this);
        b.Add(batch);
        return b.Commit();
    }

    std::unique_ptr<TBatch> BeginBatch() override { return std::make_unique<TSqliteBatch>(*this); }

    std::size_t RemoveFiles(std::span<const std::string> paths) override
    {
        std::size_t removed = 0;
        InTransaction([&] {
            TStmt drop = Prepare("DELETE FROM files WHERE path = ?1");
            for (const std::string& p : paths) {
                Reset(drop.get());
                sqlite3_bind_text(drop.get(), 1, p.c_str(), int(p.size()), SQLITE_TRANSIENT);
                Done(drop.get());
                removed += std::size_t(sqlite3_changes(db_.get()));
            }
        });
        return removed;
    }

    void DropOrphans() override
    {
        InTransaction([&] {
            std::unordered_set<std::int64_t> live;
            {
                TStmt ids = Prepare("SELECT id FROM files");
                while (Step(ids.get()) == SQLITE_ROW) live.insert(sqlite3_column_int64(ids.get(), 0));
            }
            // Changes gathered first: a table is not written while a statement reads it.
            std::vector<TPackedRow> changed;
            {
                TStmt scan = Prepare("SELECT bucket, batch, data FROM postings");
                while (Step(scan.get()) == SQLITE_ROW) {
                    const auto bucket = std::uint32_t(sqlite3_column_int64(scan.get(), 0));
                    const std::int64_t batch = sqlite3_column_int64(scan.get(), 1);
                    auto kept = WithoutDeadFiles(bucket, batch, Blob(scan.get(), 2),
                                                 [&](std::int64_t id) { return live.count(id) > 0; });
                    if (kept) changed.push_back({bucket, batch, std::move(*kept)});
                }
            }
            TStmt update = Prepare("UPDATE postings SET data = ?3 WHERE bucket = ?1 AND batch = ?2");
            TStmt remove = Prepare("DELETE FROM postings WHERE bucket = ?1 AND batch = ?2");
            for (const TPackedRow& r : changed) {
                sqlite3_stmt* s = r.Data.empty() ? remove.get() : update.get();
                Reset(s);
                sqlite3_bind_int64(s, 1, r.Bucket);
                sqlite3_bind_int64(s, 2, r.Batch);
                if (!r.Data.empty()) sqlite3_bind_blob(s, 3, r.Data.data(), int(r.Data.size()), SQLITE_STATIC);
                Done(s);
            }
        });
    }

    using TStorage::Compact;
    std::size_t Compact(bool all, std::span<const std::uint32_t> buckets) override
    {
        std::size_t merged = 0;
        TStmt sizes = Prepare("SELECT batch, length(data) FROM postings WHERE bucket = ?1 ORDER BY batch");
        TStmt shared = Prepare(
            "SELECT bucket FROM postings WHERE bucket BETWEEN ?1 AND ?2 GROUP BY bucket HAVING count(*) > 1 ORDER BY bucket");
        TStmt read = Prepare("SELECT data FROM postings WHERE bucket = ?1 AND batch = ?2");
        TStmt update = Prepare("UPDATE postings SET data = ?3 WHERE bucket = ?1 AND batch = ?2");
        TStmt remove = Prepare("DELETE FROM postings WHERE bucket = ?1 AND batch = ?2");
        for (std::size_t first = 0; first < buckets.size(); first += kCompactBuckets) {
            InTransaction([&] {
                std::vector<TRowSize> rows;
                const auto part = buckets.subspan(first, std::min<std::size_t>(kCompactBuckets, buckets.size() - first));
                auto sizesOf = [&](std::uint32_t bucket) {
                    Reset(sizes.get());
                    sqlite3_bind_int64(sizes.get(), 1, bucket);
                    while (Step(sizes.get()) == SQLITE_ROW)
                        rows.push_back({bucket, sqlite3_column_int64(sizes.get(), 0), sqlite3_column_int64(sizes.get(), 1)});
                };
                // A row passed over in a scan costs a small part of a statement's run per
                // bucket: where the part's buckets lie close together (a large run's), one
                // scan of their range finds those of more than one row (most of a large
                // run's have one; SQLite counts them in the scan) and only their sizes
                // are read; otherwise each bucket's own.
                if (std::size_t(part.back() - part.front()) < kScanDensity * part.size()) {
                    Reset(shared.get());
                    sqlite3_bind_int64(shared.get(), 1, part.front());
                    sqlite3_bind_int64(shared.get(), 2, part.back());
                    auto wanted = part.begin();
                    while (Step(shared.get()) == SQLITE_ROW) {
                        const auto bucket = std::uint32_t(sqlite3_column_int64(shared.get(), 0));
                        while (*wanted < bucket) ++wanted;  // the range ends at the last one
                        if (*wanted == bucket) sizesOf(bucket);
                    }
                } else {
                    for (const std::uint32_t bucket : part) sizesOf(bucket);
                }
                for (const TMerge& m : PlanMerges(rows, all)) {
                    std::vector<std::pair<std::int64_t, std::string>> data;
                    for (const std::int64_t batch : m.Batches) {
                        Reset(read.get());
                        sqlite3_bind_int64(read.get(), 1, m.Bucket);
                        sqlite3_bind_int64(read.get(), 2, batch);
                        if (Step(read.get()) != SQLITE_ROW) Fail("a row of the index went missing");
                        const auto bytes = Blob(read.get(), 0);
                        data.push_back({batch, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
                    }
                    Reset(read.get());
                    const TPackedRow row = MergeRows(m.Bucket, data);
                    for (const std::int64_t batch : m.Batches) {
                        sqlite3_stmt* s = batch == row.Batch ? update.get() : remove.get();
                        Reset(s);
                        sqlite3_bind_int64(s, 1, m.Bucket);
                        sqlite3_bind_int64(s, 2, batch);
                        if (s == update.get()) sqlite3_bind_blob(s, 3, row.Data.data(), int(row.Data.size()), SQLITE_STATIC);
                        Done(s);
                    }
                    merged += m.Batches.size() - 1;
                }
            });
            AfterCompactionPart(first / kCompactBuckets + 1);
        }
        GiveBackFreePages();
        return merged;
    }

    TRowsStats PostingsStats() override
    {
        TStmt s = Prepare("SELECT count(*), coalesce(sum(length(data)), 0) FROM postings");
        Step(s.get());
        return {sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1)};
    }

    void Lookup(std::span<const std::uint32_t> hashes, const TPostingSink& sink) override
    {
        sqlite3_stmt* s = Cached(lookup_, "SELECT batch, data FROM postings WHERE bucket = ?1");
        // One read transaction for all the buckets: one snapshot, one lock.
        Exec("BEGIN");
        try {
            for (const std::uint32_t bucket : BucketsOf(hashes)) {
                Reset(s);
                sqlite3_bind_int64(s, 1, bucket);
                while (Step(s) == SQLITE_ROW)
                    UnpackMatching(bucket, sqlite3_column_int64(s, 0), Blob(s, 1), hashes, sink);
            }
            sqlite3_reset(s);
            Exec("COMMIT");
        } catch (...) {
            sqlite3_reset(s);
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void ScanAll(const TPostingSink& sink) override
    {
        TStmt s = Prepare("SELECT bucket, batch, data FROM postings ORDER BY bucket, batch");
        std::vector<TPosting> bucket;
        std::uint32_t current = 0;
        while (Step(s.get()) == SQLITE_ROW) {
            const auto b = std::uint32_t(sqlite3_column_int64(s.get(), 0));
            if (b != current) EmitInHashOrder(bucket, sink);
            current = b;
            Unpack(b, sqlite3_column_int64(s.get(), 1), Blob(s.get(), 2),
                   [&](const TPosting& p) { bucket.push_back(p); });
        }
        EmitInHashOrder(bucket, sink);
    }

private:
    // Writes as files are added, in one transaction (begun IMMEDIATE at the first Add:
    // another run's write waits for the commit, readers do not). Its rows are keyed by
    // its first file's id, the smallest of its files' (ids only grow), and kept here as
    // well: a later file's postings in a bucket already there are merged into that
    // row, so the batch ends as one row per bucket, what PutFiles of all its files at
    // once gives. No other connection can touch them before the commit.
    //
    // Add writes the files' rows (their ids key the postings) and merges their
    // postings here; the rows they changed are written by WriteSome, while no file is
    // waiting, or at the commit. A writer that falls behind thus writes a bucket that
    // several files touched meanwhile once, not once for each file: a row written costs
    // the database as much as a few hundred postings merged here.
    class TSqliteBatch final : public TBatch {
    public:
        explicit TSqliteBatch(TSqliteStorage& storage) : s_(storage) {}
        ~TSqliteBatch() override
        {
            if (open_) sqlite3_exec(s_.db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        }

        void Add(std::span<const TFileEntry> files) override
        {
            if (!open_) {
                s_.Exec("BEGIN IMMEDIATE");
                open_ = true;
            }
            Guarded([&] {
                if (!checked_) {
                    TStmt any = s_.Prepare("SELECT 1 FROM postings LIMIT 1");
                    alone_ = s_.Step(any.get()) != SQLITE_ROW;
                    checked_ = true;
                }
                AddInTransaction(files);
            });
        }

        bool WriteSome(std::size_t rows) override
        {
            if (!open_) return false;
            Guarded([&] { WritePending(rows); });
            return !pending_.empty();
        }

        std::size_t Commit() override
        {
            if (failed_) throw TStorageError("library '" + s_.path_ + "': a batch that failed was committed");
            if (open_) {
                Guarded([&] { WritePending(pending_.size()); });
                s_.Exec("COMMIT");
                open_ = false;
            }
            return written_;
        }

        bool Alone() const override { return checked_ && alone_; }

    private:
        // Rows of postings a statement writes at once: a statement's own cost, a good
        // part of a row's alone, shared by these.
        static constexpr std::size_t kRowsAStatement = 32;
        // Where a row of this batch lies in bytes_, and whether it changed since it was
        // written.
        struct TSpan {
            std::uint32_t At = 0;
            std::uint32_t Size = 0;
            bool Pending = false;
        };

        template <class F>
        void Guarded(F&& body)
        {
            try {
                body();
            } catch (...) {
                sqlite3_exec(s_.db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                open_ = false;
                failed_ = true;
                throw;
            }
        }

        void AddInTransaction(std::span<const TFileEntry> files)
        {
            sqlite3_stmt* drop = s_.Cached(s_.drop_, "DELETE FROM files WHERE path = ?1 AND (size <> ?2 OR mtime_ns <> ?3)");
            sqlite3_stmt* add = s_.Cached(s_.add_,
                "INSERT INTO files (path, size, mtime_ns, frames, landmarks, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                " ON CONFLICT (path) DO NOTHING RETURNING id");
            std::vector<TPosting> postings;
            for (const TFileEntry& e : files) {
                const TFileRecord& f = e.File;
                Reset(drop);
                sqlite3_bind_text(drop, 1, f.Path.c_str(), int(f.Path.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(drop, 2, f.Size);
                sqlite3_bind_int64(drop, 3, f.MtimeNs);
                s_.Done(drop);
                Reset(add);
                sqlite3_bind_text(add, 1, f.Path.c_str(), int(f.Path.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(add, 2, f.Size);
                sqlite3_bind_int64(add, 3, f.MtimeNs);
                sqlite3_bind_int64(add, 4, std::int64_t(f.Frames));
                sqlite3_bind_int64(add, 5, std::int64_t(e.Landmarks.size()));
                if (f.Error.empty())
                    sqlite3_bind_null(add, 6);
                else
                    sqlite3_bind_text(add, 6, f.Error.c_str(), int(f.Error.size()), SQLITE_TRANSIENT);
                if (s_.Step(add) != SQLITE_ROW) continue;  // this version is there already
                const std::int64_t id = sqlite3_column_int64(add, 0);
                s_.Done(add);
                ++written_;
                if (!key_) key_ = id;
                for (const TLandmark& l : e.Landmarks) postings.push_back({l.Hash, id, l.Time});
            }
            // Every file here has a higher id than every file already in a row (ids only
            // grow), so the new postings of a bucket go after its old ones of each hash.
            if (postings.empty()) return;
            if (spans_.empty()) spans_.resize(kBuckets);
            const std::size_t queued = pending_.size();
            for (TPackedRow& r : Pack(postings, key_)) {
                TSpan& span = spans_[r.Bucket];
                std::string row = span.Size ? MergeNewer(RowOf(span), AsBytes(r.Data)) : std::move(r.Data);
                live_ += row.size() - span.Size;
                span.At = std::uint32_t(bytes_.size());
                span.Size = std::uint32_t(row.size());
                bytes_ += row;
                if (!std::exchange(span.Pending, true)) pending_.push_back(r.Bucket);
            }
            // Queued highest bucket first, so that they are written (from the back) in the
            // order of the table's key: each insert then lands beside the one before it in
            // the B-tree instead of anywhere in it.
            const auto added = pending_.begin() + std::ptrdiff_t(queued);
            std::sort(added, pending_.end(), std::greater<>());
            std::inplace_merge(pending_.begin(), added, pending_.end(), std::greater<>());
            // The copies merged rows left behind, dropped once they outweigh the rows.
            if (bytes_.size() > 2 * live_ + (std::size_t(1) << 14)) {
                std::string kept;
                kept.reserve(live_);
                for (TSpan& span : spans_) {
                    if (!span.Size) continue;
                    const auto row = RowOf(span);
                    span.At = std::uint32_t(kept.size());
                    kept.append(reinterpret_cast<const char*>(row.data()), row.size());
                }
                bytes_ = std::move(kept);
            }
        }

        std::span<const unsigned char> RowOf(const TSpan& span) const
        {
            return AsBytes(bytes_).subspan(span.At, span.Size);
        }

        static std::span<const unsigned char> AsBytes(const std::string& s)
        {
            return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
        }

        // Writes up to `most` pending rows, a row written before replaced by its new
        // bytes (no other batch has rows under this key: it is a file id of its own).
        void WritePending(std::size_t most)
        {
            most = std::min(most, pending_.size());
            while (most > 0) {
                const std::size_t n = most >= kRowsAStatement ? kRowsAStatement : 1;
                sqlite3_stmt* put = n == 1 ? s_.Cached(s_.upsert_, UpsertSql(1).c_str())
                                           : s_.Cached(s_.upsertMany_, UpsertSql(kRowsAStatement).c_str());
                sqlite3_reset(put);  // every value is bound again
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t bucket = pending_[pending_.size() - 1 - i];
                    const int first = int(3 * i);
                    sqlite3_bind_int64(put, first + 1, bucket);
                    sqlite3_bind_int64(put, first + 2, key_);
                    const auto row = RowOf(spans_[bucket]);
                    sqlite3_bind_blob(put, first + 3, row.data(), int(row.size()), SQLITE_STATIC);
                }
                s_.Done(put);
                for (std::size_t i = 0; i < n; ++i) {
                    spans_[pending_.back()].Pending = false;
                    pending_.pop_back();
                }
                most -= n;
            }
        }

        static std::string UpsertSql(std::size_t rows)
        {
            std::string sql = "INSERT INTO postings (bucket, batch, data) VALUES ";
            for (std::size_t i = 0; i < rows; ++i) {
                const std::string at = std::to_string(3 * i + 1);
                sql += (i ? ", (?" : "(?") + at + ", ?" + std::to_string(3 * i + 2) + ", ?" + std::to_string(3 * i + 3) + ")";
            }
            return sql + " ON CONFLICT (bucket, batch) DO UPDATE SET data = excluded.data";
        }

        TSqliteStorage& s_;
        bool open_ = false;
        bool failed_ = false;
        bool checked_ = false;  // alone_ is known: the first Add's transaction looked
        bool alone_ = false;
        std::int64_t key_ = 0;  // ids count from 1
        std::size_t written_ = 0;
        // By bucket, from the first Add with postings (Size 0 where the batch has no
        // row). A row merged again is put at the end of bytes_: one block for all of
        // them, not an allocation (or a 32-byte string) for each of a quarter of a
        // million buckets.
        std::vector<TSpan> spans_;
        std::string bytes_;
        std::size_t live_ = 0;  // bytes of the rows themselves
        std::vector<std::uint32_t> pending_;  // the buckets of those, highest first
    };

    [[noreturn]] void Fail(const std::string& what) const
    {
        throw TStorageError("library '" + path_ + "': " + what + ": " + sqlite3_errmsg(db_.get()));
    }

    // Turning WAL on takes the file's exclusive lock, and where another connection is
    // in the middle of a write SQLite answers "locked" at once rather than through the
    // busy handler (waiting there could deadlock): a second run opening the file just
    // then waits here instead, as long as the busy timeout.
    void TurnOnWal()
    {
        static constexpr const char* kSql = "PRAGMA journal_mode=WAL";
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        for (;;) {
            const int rc = sqlite3_exec(db_.get(), kSql, nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) Fail(kSql);
            if (std::chrono::steady_clock::now() >= giveUp) Fail(kSql);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void Exec(const char* sql)
    {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
    }

    TStmt Prepare(const char* sql)
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &s, nullptr) != SQLITE_OK) Fail(sql);
        return TStmt(s);
    }

    int Step(sqlite3_stmt* s)
    {
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail(sqlite3_sql(s));
        return rc;
    }
    void Done(sqlite3_stmt* s)
    {
        while (Step(s) == SQLITE_ROW) {
        }
    }
    static void Reset(sqlite3_stmt* s)
    {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    // Prepared once per connection, for the statements every batch or query runs.
    sqlite3_stmt* Cached(TStmt& slot, const char* sql)
    {
        if (!slot) slot = Prepare(sql);
        return slot.get();
    }

    void PutRows(std::span<const TPackedRow> rows)
    {
        sqlite3_stmt* put = Cached(put_, "INSERT INTO postings (bucket, batch, data) VALUES (?1, ?2, ?3)");
        for (const TPackedRow& r : rows) {
            Reset(put);
            sqlite3_bind_int64(put, 1, r.Bucket);
            sqlite3_bind_int64(put, 2, r.Batch);
            sqlite3_bind_blob(put, 3, r.Data.data(), int(r.Data.size()), SQLITE_STATIC);
            Done(put);
        }
    }

    static std::span<const unsigned char> Blob(sqlite3_stmt* s, int column)
    {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(s, column));
        return {data, data ? std::size_t(sqlite3_column_bytes(s, column)) : 0};
    }

    static std::string Text(sqlite3_stmt* s, int column)
    {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        return t ? std::string(t, std::size_t(sqlite3_column_bytes(s, column))) : std::string();
    }

    template <class F>
    void InTransaction(F&& body)
    {
        Exec("BEGIN IMMEDIATE");
        try {
            body();
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Whether it changed the schema.
    bool Migrate()
    {
        // Most opens find the schema up to date: a read, so that opening never waits for
        // another program's write.
        sqlite3_stmt* probe = nullptr;
        if (sqlite3_prepare_v2(db_.get(), "SELECT version FROM schema_version", -1, &probe, nullptr) == SQLITE_OK) {
            TStmt owned(probe);
            if (Step(probe) == SQLITE_ROW && sqlite3_column_int(probe, 0) == int(Migrations().size())) return false;
        }
        InTransaction([&] {
            Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            int version = 0;
            {
                TStmt s = Prepare("SELECT version FROM schema_version");
                if (Step(s.get()) == SQLITE_ROW) {
                    version = sqlite3_column_int(s.get(), 0);
                } else {
                    TStmt add = Prepare("INSERT INTO schema_version (version) VALUES (0)");
                    Done(add.get());
                }
            }
            const auto steps = Migrations();
            if (version > int(steps.size()))
                throw TStorageError("library '" + path_ + "' has schema version " + std::to_string(version) +
                                    ", newer than this program knows (" + std::to_string(steps.size()) + ")");
            for (int v = version; v < int(steps.size()); ++v) {
                Exec(steps[std::size_t(v)].Sqlite);
                if (steps[std::size_t(v)].PacksLandmarks) PackLandmarks();
                if (steps[std::size_t(v)].SplitsBuckets) SplitBuckets();
            }
            TStmt set = Prepare("UPDATE schema_version SET version = ?1");
            sqlite3_bind_int(set.get(), 1, int(steps.size()));
            Done(set.get());
        });
        return true;
    }

    std::int64_t Pragma(const char* name)
    {
        TStmt s = Prepare((std::string("PRAGMA ") + name).c_str());
        return Step(s.get()) == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : 0;
    }

    // SQLite keeps freed pages for later writes; a compaction or a migration can free a
    // good part of the file. A file made with incremental vacuuming gives them back at
    // once; an older one is rebuilt (VACUUM, which also switches it to incremental) once
    // they are more than kRebuildShare of it. Space only: a failure (another program
    // holding the file) leaves it to the next run.
    void GiveBackFreePages()
    {
        const std::int64_t free = Pragma("freelist_count");
        if (free == 0) return;
        if (Pragma("auto_vacuum") == 2) {
            sqlite3_exec(db_.get(), "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
        } else if (free * kRebuildShare > Pragma("page_count")) {
            sqlite3_exec(db_.get(), "VACUUM", nullptr, nullptr, nullptr);
        }
    }

    // The first schema's landmarks packed into postings (those of files no longer
    // there are left behind).
    void PackLandmarks()
    {
        {
            TStmt s = Prepare("SELECT l.file_id, l.hash, l.time FROM landmarks l JOIN files f ON f.id = l.file_id"
                              " ORDER BY l.file_id");
            PackByFile(
                [&](std::int64_t& id, TLandmark& l) {
                    if (Step(s.get()) != SQLITE_ROW) return false;
                    id = sqlite3_column_int64(s.get(), 0);
                    l = {std::uint32_t(sqlite3_column_int64(s.get(), 1)), std::uint32_t(sqlite3_column_int64(s.get(), 2))};
                    return true;
                },
                [&](const std::vector<TPackedRow>& rows) { PutRows(rows); }, kLowBitsOfVersion2);
        }
        Exec("DROP TABLE landmarks");
    }

    void SplitBuckets()
    {
        {
            TStmt s = Prepare("SELECT bucket, batch, data FROM postings_v2");
            while (Step(s.get()) == SQLITE_ROW)
                PutRows(SplitVersion2Row(std::uint32_t(sqlite3_column_int64(s.get(), 0)), sqlite3_column_int64(s.get(), 1),
                                         Blob(s.get(), 2)));
        }
        Exec("DROP TABLE postings_v2");
    }

    std::string path_;
    std::unique_ptr<sqlite3, TDbClose> db_;
    TStmt drop_, add_, put_, upsert_, upsertMany_, lookup_;  // finalized before the connection closes (declared after it)
};

}  // namespace

std::unique_ptr<TStorage> OpenSqliteStorage(const std::string& path) { return std::make_unique<TSqliteStorage>(path); }

}  // namespace library
