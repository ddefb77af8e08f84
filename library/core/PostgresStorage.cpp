// The index in a PostgreSQL database, for a collection that several machines index and
// query at once. The same schema and the same answers as the SQLite file; the
// statements are prepared once per connection and run with bound values, the landmarks
// of a file as two bound arrays in one statement.
//
// Concurrent runs: a file's row is inserted with ON CONFLICT DO NOTHING, so a second
// run that indexed the same version at the same moment waits for the first one's
// transaction and then adds nothing. Two batches that touch the same paths in a
// different order can deadlock; the server aborts one, which is then run again.
#include <libpq-fe.h>

#include <array>
#include <charconv>
#include <memory>
#include <string>

#include "library/core/Storage.h"

namespace library {
namespace {

constexpr int kAttempts = 8;           // of a batch that lost a deadlock
constexpr int kFetchRows = 100000;     // per round trip of the whole-table scan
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
    explicit TPostgresStorage(const std::string& uri)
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
        Prepare("marks",
                "INSERT INTO landmarks (hash, file_id, time) SELECT h, $1::bigint, t"
                " FROM unnest($2::int[], $3::int[]) AS u(h, t)");
        Prepare("remove", "DELETE FROM files WHERE path = $1");
        Prepare("lookup", "SELECT hash, file_id, time FROM landmarks WHERE hash = ANY($1::int[])");
    }

    std::string Where() const override { return where_; }

    int SchemaVersion() override
    {
        TResult r = Run("SELECT version FROM schema_version");
        return PQntuples(r.get()) ? Number<int>(PQgetvalue(r.get(), 0, 0)) : 0;
    }

    std::vector<TFileRecord> Files() override
    {
        TResult r = Run("SELECT id, path, size, mtime_ns, frames, landmarks, error FROM files ORDER BY path");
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
            for (const TFileEntry& e : batch) {
                const TFileRecord& f = e.File;
                const std::string size = std::to_string(f.Size), mtime = std::to_string(f.MtimeNs);
                const std::string frames = std::to_string(f.Frames), marks = std::to_string(e.Landmarks.size());
                RunPrepared("drop", {f.Path.c_str(), size.c_str(), mtime.c_str()});
                TResult added = RunPrepared("add", {f.Path.c_str(), size.c_str(), mtime.c_str(), frames.c_str(),
                                                    marks.c_str(), f.Error.empty() ? nullptr : f.Error.c_str()});
                if (PQntuples(added.get()) == 0) continue;  // this version is there already
                const std::string id = PQgetvalue(added.get(), 0, 0);
                const std::string hashes = ArrayText(e.Landmarks, [](const TLandmark& l) { return l.Hash; });
                const std::string times = ArrayText(e.Landmarks, [](const TLandmark& l) { return l.Time; });
                RunPrepared("marks", {id.c_str(), hashes.c_str(), times.c_str()});
                ++written;
            }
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
        InTransaction([&] {
            Run("DELETE FROM landmarks l WHERE NOT EXISTS (SELECT 1 FROM files f WHERE f.id = l.file_id)");
        });
    }

    void Lookup(std::span<const std::uint32_t> hashes, const TPostingSink& sink) override
    {
        if (hashes.empty()) return;
        const std::string list = ArrayText(hashes, [](std::uint32_t h) { return h; });
        TResult r = RunPrepared("lookup", {list.c_str()});
        Deliver(r.get(), sink);
    }

    void ScanAll(const TPostingSink& sink) override
    {
        InTransaction([&] {
            Run("DECLARE scan NO SCROLL CURSOR FOR SELECT hash, file_id, time FROM landmarks ORDER BY hash");
            const std::string fetch = "FETCH " + std::to_string(kFetchRows) + " FROM scan";
            for (;;) {
                TResult r = Run(fetch.c_str());
                if (PQntuples(r.get()) == 0) break;
                Deliver(r.get(), sink);
            }
            Run("CLOSE scan");
        });
    }

private:
    static void Deliver(PGresult* r, const TPostingSink& sink)
    {
        for (int i = 0; i < PQntuples(r); ++i)
            sink(Number<std::uint32_t>(PQgetvalue(r, i, 0)), Number<std::int64_t>(PQgetvalue(r, i, 1)),
                 Number<std::uint32_t>(PQgetvalue(r, i, 2)));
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
    void InTransaction(F&& body)
    {
        for (int attempt = 1;; ++attempt) {
            Run("BEGIN");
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
            for (int v = version; v < int(steps.size()); ++v) Run(steps[std::size_t(v)].Postgres);
            const std::string target = std::to_string(steps.size());
            Check(PQexecParams(conn_.get(), "UPDATE schema_version SET version = $1::int", 1, nullptr,
                               std::array<const char*, 1>{target.c_str()}.data(), nullptr, nullptr, 0),
                  "schema version");
        });
    }

    std::unique_ptr<PGconn, TConnFinish> conn_;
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
