// The index in one SQLite file: the write-ahead journal (readers never wait for the
// writer, a killed writer loses only its open transaction), a busy timeout so several
// processes on one file take turns, and write transactions begun IMMEDIATE so two
// writers never both hold a read lock they cannot upgrade.
#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>

#include "library/core/Storage.h"

namespace library {
namespace {

constexpr int kBusyTimeoutMs = 120000;  // another process's batch or migration
constexpr std::size_t kRowsPerInsert = 64;  // 192 bound values, under SQLite's limit of 999

// "INSERT … VALUES (?, ?, ?), (?, ?, ?), …" with kRowsPerInsert rows of placeholders.
std::string ManyRows()
{
    std::string sql = "INSERT INTO landmarks (hash, file_id, time) VALUES ";
    for (std::size_t k = 0; k < kRowsPerInsert; ++k) sql += k ? ", (?, ?, ?)" : "(?, ?, ?)";
    return sql;
}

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
        const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        db_.reset(db);
        if (rc != SQLITE_OK)
            throw TStorageError("cannot open the library '" + path + "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        Exec("PRAGMA journal_mode=WAL");
        Exec("PRAGMA synchronous=NORMAL");
        Migrate();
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
        while (Step(s.get()) == SQLITE_ROW) {
            TFileRecord r;
            r.Id = sqlite3_column_int64(s.get(), 0);
            r.Path = Text(s.get(), 1);
            r.Size = sqlite3_column_int64(s.get(), 2);
            r.MtimeNs = sqlite3_column_int64(s.get(), 3);
            r.Frames = std::uint64_t(sqlite3_column_int64(s.get(), 4));
            r.Landmarks = sqlite3_column_int64(s.get(), 5);
            r.Error = Text(s.get(), 6);
            out.push_back(std::move(r));
        }
        return out;
    }

    std::size_t PutFiles(std::span<const TFileEntry> batch) override
    {
        std::size_t written = 0;
        struct TRow {
            std::uint32_t Hash;
            std::int64_t FileId;
            std::uint32_t Time;
            bool operator<(const TRow& o) const
            {
                return Hash != o.Hash ? Hash < o.Hash : FileId != o.FileId ? FileId < o.FileId : Time < o.Time;
            }
        };
        std::vector<TRow> rows;
        InTransaction([&] {
            written = 0;
            rows.clear();
            TStmt drop = Prepare("DELETE FROM files WHERE path = ?1 AND (size <> ?2 OR mtime_ns <> ?3)");
            TStmt add = Prepare(
                "INSERT INTO files (path, size, mtime_ns, frames, landmarks, error) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
                " ON CONFLICT (path) DO NOTHING RETURNING id");
            TStmt mark = Prepare("INSERT INTO landmarks (hash, file_id, time) VALUES (?1, ?2, ?3)");
            TStmt marks = Prepare(ManyRows().c_str());
            for (const TFileEntry& e : batch) {
                const TFileRecord& f = e.File;
                Reset(drop.get());
                sqlite3_bind_text(drop.get(), 1, f.Path.c_str(), int(f.Path.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(drop.get(), 2, f.Size);
                sqlite3_bind_int64(drop.get(), 3, f.MtimeNs);
                Done(drop.get());
                Reset(add.get());
                sqlite3_bind_text(add.get(), 1, f.Path.c_str(), int(f.Path.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(add.get(), 2, f.Size);
                sqlite3_bind_int64(add.get(), 3, f.MtimeNs);
                sqlite3_bind_int64(add.get(), 4, std::int64_t(f.Frames));
                sqlite3_bind_int64(add.get(), 5, std::int64_t(e.Landmarks.size()));
                if (f.Error.empty())
                    sqlite3_bind_null(add.get(), 6);
                else
                    sqlite3_bind_text(add.get(), 6, f.Error.c_str(), int(f.Error.size()), SQLITE_TRANSIENT);
                if (Step(add.get()) != SQLITE_ROW) continue;  // this version is there already
                const std::int64_t id = sqlite3_column_int64(add.get(), 0);
                Done(add.get());
                for (const TLandmark& l : e.Landmarks) rows.push_back({l.Hash, id, l.Time});
                ++written;
            }
            // In the primary key's order: the B-tree is then written page after page
            // instead of at random places.
            std::sort(rows.begin(), rows.end());
            // Many rows a statement: most of a single row's cost is the statement's own.
            std::size_t i = 0;
            for (; i + kRowsPerInsert <= rows.size(); i += kRowsPerInsert) {
                sqlite3_reset(marks.get());
                for (std::size_t k = 0; k < kRowsPerInsert; ++k) {
                    const TRow& r = rows[i + k];
                    sqlite3_bind_int64(marks.get(), int(3 * k + 1), r.Hash);
                    sqlite3_bind_int64(marks.get(), int(3 * k + 2), r.FileId);
                    sqlite3_bind_int64(marks.get(), int(3 * k + 3), r.Time);
                }
                Done(marks.get());
            }
            for (; i < rows.size(); ++i) {
                Reset(mark.get());
                sqlite3_bind_int64(mark.get(), 1, rows[i].Hash);
                sqlite3_bind_int64(mark.get(), 2, rows[i].FileId);
                sqlite3_bind_int64(mark.get(), 3, rows[i].Time);
                Done(mark.get());
            }
        });
        return written;
    }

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
            TStmt s = Prepare("DELETE FROM landmarks WHERE file_id NOT IN (SELECT id FROM files)");
            Done(s.get());
        });
    }

    void Lookup(std::span<const std::uint32_t> hashes, const TPostingSink& sink) override
    {
        TStmt s = Prepare("SELECT file_id, time FROM landmarks WHERE hash = ?1");
        for (const std::uint32_t h : hashes) {
            Reset(s.get());
            sqlite3_bind_int64(s.get(), 1, h);
            while (Step(s.get()) == SQLITE_ROW)
                sink(h, sqlite3_column_int64(s.get(), 0), std::uint32_t(sqlite3_column_int64(s.get(), 1)));
        }
    }

    void ScanAll(const TPostingSink& sink) override
    {
        TStmt s = Prepare("SELECT hash, file_id, time FROM landmarks ORDER BY hash");
        while (Step(s.get()) == SQLITE_ROW)
            sink(std::uint32_t(sqlite3_column_int64(s.get(), 0)), sqlite3_column_int64(s.get(), 1),
                 std::uint32_t(sqlite3_column_int64(s.get(), 2)));
    }

private:
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw TStorageError("library '" + path_ + "': " + what + ": " + sqlite3_errmsg(db_.get()));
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

    void Migrate()
    {
        // Most opens find the schema up to date: a read, so that opening never waits for
        // another program's write.
        sqlite3_stmt* probe = nullptr;
        if (sqlite3_prepare_v2(db_.get(), "SELECT version FROM schema_version", -1, &probe, nullptr) == SQLITE_OK) {
            TStmt owned(probe);
            if (Step(probe) == SQLITE_ROW && sqlite3_column_int(probe, 0) == int(Migrations().size())) return;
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
            for (int v = version; v < int(steps.size()); ++v) Exec(steps[std::size_t(v)].Sqlite);
            TStmt set = Prepare("UPDATE schema_version SET version = ?1");
            sqlite3_bind_int(set.get(), 1, int(steps.size()));
            Done(set.get());
        });
    }

    std::string path_;
    std::unique_ptr<sqlite3, TDbClose> db_;
};

}  // namespace

std::unique_ptr<TStorage> OpenSqliteStorage(const std::string& path) { return std::make_unique<TSqliteStorage>(path); }

}  // namespace library
