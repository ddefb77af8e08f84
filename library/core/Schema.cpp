#include "library/core/Storage.h"

#include <numeric>
#include <utility>

#include "library/core/Postings.h"

namespace library {

std::span<const TMigration> Migrations()
{
    // Ids are never reused (AUTOINCREMENT, an identity): a replaced file's old
    // landmarks must not attach to a new row.
    static constexpr TMigration kMigrations[] = {
        {"CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE,"
         " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, frames INTEGER NOT NULL,"
         " landmarks INTEGER NOT NULL, error TEXT);"
         "CREATE TABLE landmarks (hash INTEGER NOT NULL, file_id INTEGER NOT NULL, time INTEGER NOT NULL,"
         " PRIMARY KEY (hash, file_id, time)) WITHOUT ROWID;",
         "CREATE TABLE files (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
         " size BIGINT NOT NULL, mtime_ns BIGINT NOT NULL, frames BIGINT NOT NULL,"
         " landmarks BIGINT NOT NULL, error TEXT);"
         "CREATE TABLE landmarks (hash INTEGER NOT NULL, file_id BIGINT NOT NULL, time INTEGER NOT NULL,"
         " PRIMARY KEY (hash, file_id, time));"},
        // The landmarks packed per hash bucket and batch of files: a fifth of the size in
        // SQLite, a tenth in PostgreSQL, and a few rows a batch to write.
        {"CREATE TABLE postings (bucket INTEGER NOT NULL, batch INTEGER NOT NULL, data BLOB NOT NULL,"
         " PRIMARY KEY (bucket, batch)) WITHOUT ROWID;",
         "CREATE TABLE postings (bucket INTEGER NOT NULL, batch BIGINT NOT NULL, data BYTEA NOT NULL,"
         " PRIMARY KEY (bucket, batch));",
         true},
        // Buckets of 16 hashes instead of 256: a lookup reads a sixteenth of the bytes.
        {"ALTER TABLE postings RENAME TO postings_v2;"
         "CREATE TABLE postings (bucket INTEGER NOT NULL, batch INTEGER NOT NULL, data BLOB NOT NULL,"
         " PRIMARY KEY (bucket, batch)) WITHOUT ROWID;",
         "ALTER TABLE postings RENAME TO postings_v2;"
         "ALTER INDEX postings_pkey RENAME TO postings_v2_pkey;"
         "CREATE TABLE postings (bucket INTEGER NOT NULL, batch BIGINT NOT NULL, data BYTEA NOT NULL,"
         " PRIMARY KEY (bucket, batch));",
         false, true},
        // The fingerprint analyses a narrower band at half the rate (Fingerprint.h): the
        // landmarks of the versions before are not this program's, and a lookup would
        // miss what they hold. Every file is indexed again by the next run (ids go on
        // from where they were, so none is reused). PostgreSQL's batch becomes an int
        // as SQLite's holds it: 8 bytes less in each row and in each key of its index
        // (a batch is a file id, far below 2^31 — an id beyond it fails the write).
        {"DELETE FROM postings; DELETE FROM files;",
         "TRUNCATE postings, files; ALTER TABLE postings ALTER COLUMN batch TYPE integer;"},
    };
    return kMigrations;
}

std::size_t TStorage::Compact(bool all)
{
    std::vector<std::uint32_t> every(kBuckets);
    std::iota(every.begin(), every.end(), 0u);
    return Compact(all, every);
}

namespace {

class TGatheredBatch final : public TBatch {
public:
    explicit TGatheredBatch(TStorage& storage) : storage_(storage) {}
    void Add(std::span<const TFileEntry> files) override { files_.insert(files_.end(), files.begin(), files.end()); }
    std::size_t Commit() override { return storage_.PutFiles(std::exchange(files_, {})); }

private:
    TStorage& storage_;
    std::vector<TFileEntry> files_;
};

}  // namespace

std::unique_ptr<TBatch> TStorage::BeginBatch() { return std::make_unique<TGatheredBatch>(*this); }

bool IsPostgresUri(const std::string& where)
{
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::unique_ptr<TStorage> OpenStorage(const std::string& where)
{
    return IsPostgresUri(where) ? OpenPostgresStorage(where) : OpenSqliteStorage(where);
}

}  // namespace library
