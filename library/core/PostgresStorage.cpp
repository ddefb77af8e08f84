// The index in a PostgreSQL database, for a collection that several machines index and
// query at once. The same schema and the same answers as the SQLite file; the
// statements are prepared once per connection and run with bound values; a batch's
// packed rows go in by COPY, and rows come back in binary (no bytes as hex text).
//
// Concurrent runs: a file's row is inserted with ON CONFLICT DO NOTHING, so a second
// run that indexed the same version at the same moment waits for the first one's
// transaction and then adds nothing. Two batches that touch the same paths in a
// different order can deadlock; the server aborts one, which is then run again.
#include <libpq-fe.h>

#include <array>
#include <endian.h>
#include <exception>
#include <charconv>
#include <memory>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "library/core/Postings.h"
#include "library/core/Storage.h"

namespace library {
namespace {

constexpr int kAttempts = 8;           // of a batch that lost a deadlock
constexpr int kFetchRows = 20000;      // rows per round trip of a whole-table scan
// A lookup of many buckets is split over this many connections, run at once: the
// server's time goes into an index descent per bucket and a heap page per row (a
// bucket's rows lie apart), on one process per connection.
// Parts of fewer buckets than kBucketsPerPart are not worth a round trip of their own.
constexpr std::size_t kLookupConnections = 8;
constexpr std::size_t kBucketsPerPart = 256;
// Parts of the buckets that dropping the orphans rewrites one at a time.
constexpr std::uint32_t kOrphanParts = 4;
// Serialises the migrations of several programs opening one new database.
constexpr char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7021996310475931)";

struct TConnFinish {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct TResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using TResult = std::unique_ptr<PGresult, TResultClear>;

// A transaction that lost to another one and may simply run again.
class TRetry : public TStorageError {
public:
    using TStorageError::TStorageError;
};

template <class T>
T Number(const char* text)
{
    T value{};
    std::from_chars(text, text + std::char_traits<char>::length(text), value);
    return value;
}

template <class Container, class Get>
std::string ArrayText(const Container& items, Get get)
{
    std::string out = "{";
    char buffer[24];
    for (const auto& item : items) {
        if (out.size() > 1) out += ',';
        const auto r = std::to_chars(buffer, buffer + sizeof buffer, get(item));
        out.append(buffer, r.ptr);
    }
    return out + "}";
}

class TPostgresStorage final : public TStorage {
public:
    explicit TPostgresStorage(const std::string& uri) : uri_(uri)
    {
        conn_.reset(PQconnectdb(uri.c_str()));
        if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK)
            throw TStorageError(std::string("cannot connect to the library database: ") +
                                (conn_ ? PQerrorMessage(conn_.get()) : "out of memory"));
        where_ = std::string("postgresql database '") + PQdb(conn_.get()) + "' on " + PQhost(conn_.get()) + ":" +
                 PQport(conn_.get());
        PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);  // "already exists" and the like
        Migrate();
        Prepare("drop", "DELETE FROM files WHERE path = $1 AND (size <> $2::bigint OR mtime_ns <> $3::bigint)");
        Prepare("add",
                "INSERT INTO files (path, size, mtime_ns, frames, landmarks, error) VALUES ($1, $2, $3, $4, $5, $6)"
                " ON CONFLICT (path) DO NOTHING RETURNING id");
        Prepare("remove", "DELETE FROM files WHERE path = $1");
        Prepare("lookup", kLookupSql);
        Prepare("files with ids", "SELECT id, path, size, mtime_ns, frames, landmarks, error FROM files"
                                  " WHERE id = ANY($1::bigint[]) ORDER BY path");
        Prepare("update", "UPDATE postings SET data = $3::bytea WHERE bucket = $1::int AND batch = $2::int");
        Prepare("delete", "DELETE FROM postings WHERE bucket = $1::int AND batch = $2::int");
        // Locked in key order, so two compactions at once never deadlock; a row another
        // one merged away meanwhile is passed over, one it rewrote is read anew.
        Prepare("sizes", "SELECT bucket, batch, octet_length(data) FROM postings WHERE bucket = ANY($1::int[])"
                         " ORDER BY bucket, batch FOR UPDATE");
        Prepare("rows", "SELECT bucket, batch, data FROM postings WHERE bucket = $1::int AND batch = ANY($2::int[])");
    }

    std::string Where() const override { return where_; }

    int SchemaVersion() override
    {
        TResult r = Run("SELECT version FROM schema_version");
        return PQntuples(r.get()) ? Number<int>(PQgetvalue(r.get(), 0, 0)) : 0;
    }

    std::vector<TFileRecord> Files() override
    {
        return FileRows(Run("SELECT id, path, size, mtime_ns, frames, landmarks, error FROM files ORDER BY path"));
    }

    std::vector<TFileRecord> FilesWithIds(std::span<const std::int64_t> ids) override
    {
        const std::string list = ArrayText(ids, [](std::int64_t id) { return id; });
        return FileRows(RunPrepared("files with ids", {list.c_str()}));
    }

    // Rows of (id, path, size, mtime_ns, frames, landmarks, error) in text.
    static std::vector<TFileRecord> FileRows(const TResult& r)
    {
        std::vector<TFileRecord> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            TFileRecord f;
            f.Id = Number<std::int64_t>(PQgetvalue(r.get(), i, 0));
            f.Path = PQgetvalue(r.get(), i, 1);
            f.Size = Number<std::int64_t>(PQgetvalue(r.get(), i, 2));
            f.MtimeNs = Number<std::int64_t>(PQgetvalue(r.get(), i, 3));
            f.Frames = Number<std::uint64_t>(PQgetvalue(r.get(), i, 4));
            f.Landmarks = Number<std::int64_t>(PQgetvalue(r.get(), i, 5));
            if (!PQgetisnull(r.get(), i, 6)) f.Error = PQgetvalue(r.get(), i, 6);
            out.push_back(std::move(f));
        }
        return out;
    }

    std::size_t PutFiles(std::span<const TFileEntry> batch) override
    {
        std::size_t written = 0;
        InTransaction([&] {
            written = 0;
            std::vector<std::pair<std::int64_t, const std::vector<TLandmark>*>> added;
            for (const TFileEntry& e : batch) {
                const TFileRecord& f = e.File;
                const std::string size = std::to_string(f.Size), mtime = std::to_string(f.MtimeNs);
                const std::string frames = std::to_string(f.Frames), marks = std::to_string(e.Landmarks.size());
                RunPrepared("drop", {f.Path.c_str(), size.c_str(), mtime.c_str()});
                TResult row = RunPrepared("add", {f.Path.c_str(), size.c_str(), mtime.c_str(), frames.c_str(),
                                                    marks.c_str(), f.Error.empty() ? nullptr : f.Error.c_str()});
                if (PQntuples(row.get()) == 0) continue;  // this version is there already
                added.push_back({Number<std::int64_t>(PQgetvalue(row.get(), 0, 0)), &e.Landmarks});
                ++written;
            }
            CopyRows(PackFiles(added));
        });
        return written;
    }

    std::size_t RemoveFiles(std::span<const std::string> paths) override
    {
        std::size_t removed = 0;
        InTransaction([&] {
            removed = 0;
            for (const std::string& p : paths) {
                TResult r = RunPrepared("remove", {p.c_str()});
                removed += Number<std::size_t>(PQcmdTuples(r.get()));
            }
        });
        return removed;
    }

    void DropOrphans() override
    {
        // A part of the buckets a transaction, each followed by a VACUUM: the rows it
        // rewrites leave their old versions behind, and without the VACUUM between the
        // parts the next part could not write into their space (the table would grow
        // by the whole of the rows rewritten, most of an index, at every run).
        // Each part reads the files and its rows in one snapshot: a batch another run
        // commits in between is either seen whole or not at all, never taken for
        // postings of files that are gone. A row changed by another run meanwhile fails
        // the part's transaction, which then runs again.
        for (std::uint32_t part = 0; part < kOrphanParts; ++part) {
            const std::string first = std::to_string(kBuckets / kOrphanParts * part);
            const std::string last = std::to_string(kBuckets / kOrphanParts * (part + 1) - 1);
            InTransaction([&] {
                std::unordered_set<std::int64_t> live;
                TResult ids = Run("SELECT id FROM files");
                for (int i = 0; i < PQntuples(ids.get()); ++i) live.insert(Number<std::int64_t>(PQgetvalue(ids.get(), i, 0)));
                std::vector<TPackedRow> changed;
                Scan("SELECT bucket, batch, data FROM postings WHERE bucket BETWEEN " + first + " AND " + last,
                     [&](std::uint32_t bucket, std::int64_t batch, auto data) {
                         auto kept = WithoutDeadFiles(bucket, batch, data, [&](std::int64_t id) { return live.count(id) > 0; });
                         if (kept) changed.push_back({bucket, batch, std::move(*kept)});
                     });
                for (const TPackedRow& r : changed) {
                    const std::string bucket = std::to_string(r.Bucket), batch = std::to_string(r.Batch);
                    if (r.Data.empty())
                        RunPrepared("delete", {bucket.c_str(), batch.c_str()});
                    else
                        RunPrepared("update", {bucket.c_str(), batch.c_str(), HexBytea(r.Data).c_str()});
                }
            }, "BEGIN ISOLATION LEVEL REPEATABLE READ");
            ReuseDeadRows();
        }
    }

    using TStorage::Compact;
    std::size_t Compact(bool all, std::span<const std::uint32_t> buckets) override
    {
        std::size_t merged = 0;
        for (std::size_t first = 0; first < buckets.size(); first += kCompactBuckets) {
            std::size_t part = 0;
            const std::string list = ArrayText(buckets.subspan(first, std::min<std::size_t>(kCompactBuckets, buckets.size() - first)),
                                               [](std::uint32_t b) { return b; });
            InTransaction([&] {
                part = 0;
                TResult r = RunPrepared("sizes", {list.c_str()});
                std::vector<TRowSize> rows;
                for (int i = 0; i < PQntuples(r.get()); ++i)
                    rows.push_back({Number<std::uint32_t>(PQgetvalue(r.get(), i, 0)),
                                    Number<std::int64_t>(PQgetvalue(r.get(), i, 1)),
                                    Number<std::int64_t>(PQgetvalue(r.get(), i, 2))});
                for (const TMerge& m : PlanMerges(rows, all)) {
                    // The rows locked above: nobody else changes them before this commits.
                    const std::string bucket = std::to_string(m.Bucket);
                    const std::string batches = ArrayText(m.Batches, [](std::int64_t b) { return b; });
                    const char* values[] = {bucket.c_str(), batches.c_str()};
                    TResult got = Check(PQexecPrepared(conn_.get(), "rows", 2, values, nullptr, nullptr, 1), "rows");
                    std::vector<std::pair<std::int64_t, std::string>> data;
                    EachRow(got.get(), [&](std::uint32_t, std::int64_t batch, auto bytes) {
                        data.push_back({batch, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
                    });
                    if (data.size() != m.Batches.size()) throw TStorageError("library database: a row of the index went missing");
                    const TPackedRow row = MergeRows(m.Bucket, data);
                    for (const std::int64_t batch : m.Batches) {
                        const std::string key = std::to_string(batch);
                        if (batch == row.Batch)
                            RunPrepared("update", {bucket.c_str(), key.c_str(), HexBytea(row.Data).c_str()});
                        else
                            RunPrepared("delete", {bucket.c_str(), key.c_str()});
                    }
                    part += m.Batches.size() - 1;
                }
            });
            merged += part;
            AfterCompactionPart(first / kCompactBuckets + 1);
        }
        if (!buckets.empty()) ReuseDeadRows(true);
        return merged;
    }

    TRowsStats PostingsStats() override
    {
        TResult r = Run("SELECT count(*), coalesce(sum(octet_length(data)), 0) FROM postings");
        return {Number<std::int64_t>(PQgetvalue(r.get(), 0, 0)), Number<std::int64_t>(PQgetvalue(r.get(), 0, 1))};
    }

    void Lookup(std::span<const std::uint32_t> hashes, const TPostingSink& sink) override
    {
        if (hashes.empty()) return;
        const std::vector<std::uint32_t> buckets = BucketsOf(hashes);
        const auto rows = [&](PGresult* r) {
            EachRow(r, [&](std::uint32_t bucket, std::int64_t batch, auto data) {
                UnpackMatching(bucket, batch, data, hashes, sink);
            });
        };
        std::size_t parts = std::min(kLookupConnections, (buckets.size() + kBucketsPerPart - 1) / kBucketsPerPart);
        if (parts > 1 && lookupConns_.empty()) OpenLookupConnections();
        parts = std::min(parts, lookupConns_.size() + 1);
        if (parts <= 1) {
            const std::string list = ArrayText(buckets, [](std::uint32_t b) { return b; });
            const char* values[] = {list.c_str()};
            TResult r = Check(PQexecPrepared(conn_.get(), "lookup", 1, values, nullptr, nullptr, 1), "lookup");
            rows(r.get());
            return;
        }
        // Every part sent before any is read; every connection read to its end before a
        // failure is reported, so each is left ready for the next query.
        std::vector<PGconn*> conns = {conn_.get()};
        for (std::size_t i = 0; i + 1 < parts; ++i) conns.push_back(lookupConns_[i].get());
        std::vector<bool> sent(parts);
        for (std::size_t i = 0; i < parts; ++i) {
            const std::size_t first = buckets.size() * i / parts, end = buckets.size() * (i + 1) / parts;
            const std::string list = ArrayText(std::span(buckets).subspan(first, end - first), [](std::uint32_t b) { return b; });
            const char* values[] = {list.c_str()};
            sent[i] = PQsendQueryPrepared(conns[i], "lookup", 1, values, nullptr, nullptr, 1) == 1;
        }
        // A part's rows are unpacked as soon as it has come, while the server still
        // works on the later ones.
        std::string failed;
        std::exception_ptr damaged;
        for (std::size_t i = 0; i < parts; ++i) {
            if (!sent[i]) {
                failed = PQerrorMessage(conns[i]);
                continue;
            }
            TResult result;
            while (PGresult* r = PQgetResult(conns[i])) {
                if (PQresultStatus(r) != PGRES_TUPLES_OK && failed.empty()) failed = PQerrorMessage(conns[i]);
                if (!result) result.reset(r); else PQclear(r);
            }
            if (!failed.empty() || damaged) continue;
            try {
                rows(result.get());
            } catch (...) {
                damaged = std::current_exception();
            }
        }
        if (!failed.empty()) throw TStorageError("library database: lookup: " + failed);
        if (damaged) std::rethrow_exception(damaged);
    }

    void ScanAll(const TPostingSink& sink) override
    {
        InTransaction([&] {
            std::vector<TPosting> bucket;
            std::uint32_t current = 0;
            Scan("SELECT bucket, batch, data FROM postings ORDER BY bucket", [&](std::uint32_t b, std::int64_t batch, auto data) {
                if (b != current) EmitInHashOrder(bucket, sink);
                current = b;
                Unpack(b, batch, data, [&](const TPosting& p) { bucket.push_back(p); });
            });
            EmitInHashOrder(bucket, sink);
        });
    }

private:
    using TRowSink = std::function<void(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data)>;

    // Rows of (bucket int, batch, data bytea) in binary: big-endian integers. The batch
    // is an int since schema version 4, a bigint before (postings_v2 of a migration).
    static void EachRow(PGresult* r, const TRowSink& sink)
    {
        for (int i = 0; i < PQntuples(r); ++i) {
            std::uint32_t bucket = 0;
            std::int64_t batch = 0;
            const int batchBytes = PQgetlength(r, i, 1);
            if (PQgetlength(r, i, 0) != 4 || (batchBytes != 4 && batchBytes != 8))
                throw TStorageError("a damaged row of the index");
            std::memcpy(&bucket, PQgetvalue(r, i, 0), 4);
            if (batchBytes == 4) {
                std::uint32_t b = 0;
                std::memcpy(&b, PQgetvalue(r, i, 1), 4);
                batch = std::int32_t(be32toh(b));
            } else {
                std::uint64_t b = 0;
                std::memcpy(&b, PQgetvalue(r, i, 1), 8);
                batch = std::int64_t(be64toh(b));
            }
            const auto* data = reinterpret_cast<const unsigned char*>(PQgetvalue(r, i, 2));
            sink(be32toh(bucket), batch, {data, std::size_t(PQgetlength(r, i, 2))});
        }
    }

    // A whole-table read through a binary cursor, some rows a round trip, inside the
    // caller's transaction.
    void Scan(const std::string& select, const TRowSink& sink)
    {
        Run(("DECLARE scan BINARY NO SCROLL CURSOR FOR " + select).c_str());
        const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM scan";
        for (;;) {
            TResult r = Run(fetch.c_str());
            if (PQntuples(r.get()) == 0) break;
            EachRow(r.get(), sink);
        }
        Run("CLOSE scan");
    }

    // Every merge, orphan dropped and replaced file leaves dead rows behind; left to the
    // server's own vacuuming they were not reused before the next run wrote, and the
    // tables grew by about half a fresh index's size at each run. VACUUM (not FULL: it
    // locks no writer or reader out, another run's VACUUM waits) marks their space free
    // for the next writes and gives back the empty pages at the end of the file. Space
    // only: a failure (a user that does not own the tables) leaves them as they are.
    // analyze: the planner's statistics too, once a run has changed the tables.
    void ReuseDeadRows(bool analyze = false)
    {
        PQclear(PQexec(conn_.get(), analyze ? "VACUUM (ANALYZE) postings, files" : "VACUUM postings"));
    }

    static std::string HexBytea(const std::string& data)
    {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out = "\\x";
        out.reserve(3 + 2 * data.size());
        for (const char c : data) {
            out += kHex[(unsigned char)c >> 4];
            out += kHex[(unsigned char)c & 15];
        }
        return out;
    }

    // A batch's rows by COPY: one statement, however many rows.
    void CopyRows(const std::vector<TPackedRow>& rows)
    {
        if (rows.empty()) return;
        TResult start(PQexec(conn_.get(), "COPY postings (bucket, batch, data) FROM STDIN"));
        if (PQresultStatus(start.get()) != PGRES_COPY_IN) Check(start.release(), "COPY postings");
        std::string text;
        for (const TPackedRow& r : rows) {
            // COPY's text form: a backslash is written twice, so bytea's \x prefix is \\x.
            text += std::to_string(r.Bucket) + '\t' + std::to_string(r.Batch) + "\t\\" + HexBytea(r.Data) + '\n';
            if (text.size() >= (1u << 20)) {
                if (PQputCopyData(conn_.get(), text.data(), int(text.size())) != 1) break;
                text.clear();
            }
        }
        if (!text.empty()) PQputCopyData(conn_.get(), text.data(), int(text.size()));
        PQputCopyEnd(conn_.get(), nullptr);
        Check(PQgetResult(conn_.get()), "COPY postings");
        while (PGresult* rest = PQgetResult(conn_.get())) PQclear(rest);
    }

    TResult Check(PGresult* raw, const char* what)
    {
        TResult r(raw);
        const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return r;
        const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
        const std::string message = std::string("library database: ") + what + ": " + PQerrorMessage(conn_.get());
        // 40P01 deadlock detected, 40001 serialization failure.
        if (state && (std::string(state) == "40P01" || std::string(state) == "40001")) throw TRetry(message);
        throw TStorageError(message);
    }

    TResult Run(const char* sql) { return Check(PQexec(conn_.get(), sql), sql); }

    void Prepare(const char* name, const char* sql) { Check(PQprepare(conn_.get(), name, sql, 0, nullptr), sql); }

    TResult RunPrepared(const char* name, std::initializer_list<const char*> values)
    {
        return Check(PQexecPrepared(conn_.get(), name, int(values.size()), values.begin(), nullptr, nullptr, 0), name);
    }

    template <class F>
    void InTransaction(F&& body, const char* begin = "BEGIN")
    {
        for (int attempt = 1;; ++attempt) {
            Run(begin);
            try {
                body();
                Run("COMMIT");
                return;
            } catch (const TRetry&) {
                PQclear(PQexec(conn_.get(), "ROLLBACK"));
                if (attempt == kAttempts) throw;
            } catch (...) {
                PQclear(PQexec(conn_.get(), "ROLLBACK"));
                throw;
            }
        }
    }

    void Migrate()
    {
        {
            TResult probe(PQexec(conn_.get(), "SELECT version FROM schema_version"));
            if (PQresultStatus(probe.get()) == PGRES_TUPLES_OK && PQntuples(probe.get()) == 1 &&
                Number<int>(PQgetvalue(probe.get(), 0, 0)) == int(Migrations().size()))
                return;
        }
        InTransaction([&] {
            Run(kMigrationLock);
            Run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
            TResult r = Run("SELECT version FROM schema_version");
            int version = 0;
            if (PQntuples(r.get()))
                version = Number<int>(PQgetvalue(r.get(), 0, 0));
            else
                Run("INSERT INTO schema_version (version) VALUES (0)");
            const auto steps = Migrations();
            if (version > int(steps.size()))
                throw TStorageError("the library database has schema version " + std::to_string(version) +
                                    ", newer than this program knows (" + std::to_string(steps.size()) + ")");
            for (int v = version; v < int(steps.size()); ++v) {
                Run(steps[std::size_t(v)].Postgres);
                if (steps[std::size_t(v)].PacksLandmarks) PackLandmarks();
                if (steps[std::size_t(v)].SplitsBuckets) SplitBuckets();
            }
            const std::string target = std::to_string(steps.size());
            Check(PQexecParams(conn_.get(), "UPDATE schema_version SET version = $1::int", 1, nullptr,
                               std::array<const char*, 1>{target.c_str()}.data(), nullptr, nullptr, 0),
                  "schema version");
        });
    }

    // The first schema's landmarks packed into postings (those of files no longer
    // there are left behind), read through a cursor.
    void PackLandmarks()
    {
        Run("DECLARE old NO SCROLL CURSOR FOR SELECT l.file_id, l.hash, l.time FROM landmarks l"
            " JOIN files f ON f.id = l.file_id ORDER BY l.file_id");
        const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM old";
        TResult page;
        int row = 0;
        PackByFile(
            [&](std::int64_t& id, TLandmark& l) {
                if (!page || row == PQntuples(page.get())) {
                    page = Run(fetch.c_str());
                    row = 0;
                    if (PQntuples(page.get()) == 0) return false;
                }
                id = Number<std::int64_t>(PQgetvalue(page.get(), row, 0));
                l = {Number<std::uint32_t>(PQgetvalue(page.get(), row, 1)), Number<std::uint32_t>(PQgetvalue(page.get(), row, 2))};
                ++row;
                return true;
            },
            [&](const std::vector<TPackedRow>& rows) { CopyRows(rows); }, kLowBitsOfVersion2);
        Run("CLOSE old");
        Run("DROP TABLE landmarks");
    }

    void SplitBuckets()
    {
        std::vector<TPackedRow> pending;
        Scan("SELECT bucket, batch, data FROM postings_v2", [&](std::uint32_t bucket, std::int64_t batch, auto data) {
            for (TPackedRow& r : SplitVersion2Row(bucket, batch, data)) pending.push_back(std::move(r));
            if (pending.size() >= std::size_t(kFetchRows)) {
                CopyRows(pending);
                pending.clear();
            }
        });
        CopyRows(pending);
        Run("DROP TABLE postings_v2");
    }

    // The lookup's other connections, made at its first large lookup, all at once (each
    // costs a round trip or more and a server process's start). Where the server
    // refuses some, lookups go on over the ones it took.
    void OpenLookupConnections()
    {
        std::vector<std::unique_ptr<PGconn, TConnFinish>> made(kLookupConnections - 1);
        const auto open = [this](std::unique_ptr<PGconn, TConnFinish>& c) {
            c.reset(PQconnectdb(uri_.c_str()));
            if (!c || PQstatus(c.get()) != CONNECTION_OK) {
                c.reset();
                return;
            }
            TResult r(PQprepare(c.get(), "lookup", kLookupSql, 0, nullptr));
            if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) c.reset();
        };
        std::vector<std::thread> threads;
        for (auto& c : made) {
            try {
                threads.emplace_back(open, std::ref(c));
            } catch (const std::system_error&) {
                open(c);  // no thread to be had: made here, one after another
            }
        }
        for (std::thread& t : threads) t.join();
        for (auto& c : made)
            if (c) lookupConns_.push_back(std::move(c));
    }

    static constexpr char kLookupSql[] = "SELECT bucket, batch, data FROM postings WHERE bucket = ANY($1::int[])";
    std::string uri_;
    std::unique_ptr<PGconn, TConnFinish> conn_;
    std::vector<std::unique_ptr<PGconn, TConnFinish>> lookupConns_;
    std::string where_;
};

}  // namespace

std::unique_ptr<TStorage> OpenPostgresStorage(const std::string& uri)
{
    // A password written into the connection string ends up in the shell's history and
    // in every process listing: refused. libpq reads it from PGPASSFILE, ~/.pgpass or
    // PGPASSWORD instead.
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (!options) {
        const std::string message = error ? error : "out of memory";
        PQfreemem(error);
        throw TStorageError("bad library database address: " + message);
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string(o->keyword) == "password" && o->val && *o->val) password = true;
    PQconninfoFree(options);
    if (password)
        throw TStorageError("a password in the database address is refused: put it in ~/.pgpass (or the file "
                            "PGPASSFILE names), or in PGPASSWORD");
    return std::make_unique<TPostgresStorage>(uri);
}

}  // namespace library
