// Where the library's index lives: one small interface, SQLite (one file, the default)
// and PostgreSQL (one database that many machines index and query) behind it, with
// the same schema:
//
//   schema_version(version)                       one row: the migrations applied
//   files(id, path UNIQUE, size, mtime_ns, frames, landmarks, error)
//   postings(bucket, batch, data)                 primary key (bucket, batch), both int
//
// postings holds the landmarks packed (see Postings.h): one row per hash bucket and
// batch of files written together. A file is one row per path, at one version (its
// size and modification time). A changed file gets a new row under a new id (ids are
// never reused), so the postings of its old version point to no file: lookups ignore
// them and DropOrphans removes them, once per indexing run, instead of rewriting rows
// for each file.
//
// Every statement is prepared and its values bound; writes go in one transaction per
// batch of files, so an interrupted run leaves whole files only, and several runs at
// once neither lose nor duplicate a file (the unique path decides which run's copy
// stays).
//
// Threads: one object is used by one thread at a time. Errors throw TStorageError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/core/Fingerprint.h"

namespace library {

class TStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TFileRecord {
    std::int64_t Id = 0;
    std::string Path;          // absolute, UTF-8
    std::int64_t Size = 0;     // bytes on disk
    std::int64_t MtimeNs = 0;  // modification time, nanoseconds since the epoch
    std::uint64_t Frames = 0;  // decoded length in sample frames
    std::int64_t Landmarks = 0;
    std::string Error;         // why it could not be decoded; empty when indexed
};

struct TFileEntry {
    TFileRecord File;  // Id is not used
    std::vector<TLandmark> Landmarks;
};

// A batch of files written as they come and committed as one: each Add writes its
// files' rows into the batch's transaction and their postings there or by WriteSome,
// so little is left to write when the last file arrives; Commit makes them all
// visible at once, and a batch dropped (or killed) before it leaves nothing. The rows
// are those PutFiles writes for all the batch's files at once. A storage that cannot
// add to an open batch keeps the files until Commit.
class TBatch {
public:
    virtual ~TBatch() = default;
    virtual void Add(std::span<const TFileEntry> files) = 0;
    // Writes up to `rows` rows of postings that Add has left unwritten, and returns
    // whether some still are. A storage may keep a batch's postings from Add until the
    // writer has nothing else to do: those of files added meanwhile then go into the
    // same write of a row instead of one more each. One that writes them in Add (or
    // at Commit) has none left.
    virtual bool WriteSome(std::size_t rows) { return (void)rows, false; }
    // How many entries were written (as PutFiles).
    virtual std::size_t Commit() = 0;
    // Whether the index held no postings but this batch's when it began: then none of
    // its rows has another in its bucket to merge with. False where not known.
    virtual bool Alone() const { return false; }
};

// One posting of a hash: the file and the anchor's time in hops.
using TPostingSink = std::function<void(std::uint32_t hash, std::int64_t fileId, std::uint32_t time)>;

class TStorage {
public:
    virtual ~TStorage() = default;

    // Where it is, for messages: a file path, or the connection without its password.
    virtual std::string Where() const = 0;
    virtual int SchemaVersion() = 0;

    virtual std::vector<TFileRecord> Files() = 0;
    // The rows of these ids that exist, ordered by path: a query reads its candidates'
    // files alone, not the whole list.
    virtual std::vector<TFileRecord> FilesWithIds(std::span<const std::int64_t> ids) = 0;
    // One transaction: each entry replaces its path's row unless that row already holds
    // this version (same size and modification time; another run has just added it).
    // Returns how many entries were written.
    virtual std::size_t PutFiles(std::span<const TFileEntry> batch) = 0;
    // A batch that PutFiles all its files at Commit; a storage may write them earlier.
    // The object is used on the storage's thread and ends before it.
    virtual std::unique_ptr<TBatch> BeginBatch();
    virtual std::size_t RemoveFiles(std::span<const std::string> paths) = 0;
    // Removes landmarks whose file row is gone.
    virtual void DropOrphans() = 0;

    // Merges the rows of postings of these buckets (sorted, unique) into fewer
    // (Postings.h: PlanMerges); all: each of them into one row. A part of the buckets a
    // transaction, so other runs writing (or compacting) meanwhile neither wait long nor
    // lose or double a posting; a compaction killed midway leaves the parts done. The
    // postings stay the same. Returns how many rows it merged away.
    virtual std::size_t Compact(bool all, std::span<const std::uint32_t> buckets) = 0;
    // Every bucket.
    std::size_t Compact(bool all);
    struct TRowsStats {
        std::int64_t Rows = 0;
        std::int64_t Bytes = 0;  // of packed postings
    };
    virtual TRowsStats PostingsStats() = 0;

    // The postings of these hashes (sorted, unique), in no particular order.
    virtual void Lookup(std::span<const std::uint32_t> hashes, const TPostingSink& sink) = 0;
    // Every posting, ordered by hash.
    virtual void ScanAll(const TPostingSink& sink) = 0;
};

// where: "postgresql://…" or "postgres://…" (a libpq connection URI), else the path of
// an SQLite file, created when missing. Applies the migrations the database lacks.
std::unique_ptr<TStorage> OpenStorage(const std::string& where);
std::unique_ptr<TStorage> OpenSqliteStorage(const std::string& path);
std::unique_ptr<TStorage> OpenPostgresStorage(const std::string& uri);
bool IsPostgresUri(const std::string& where);

// The schema's migrations, in order: step i brings version i to i + 1. One list for
// both databases; where their dialects differ a step says it twice. A step that packs
// the rows of the first schema's landmarks table into postings has the storage do
// that after its SQL, and then drops the table; one that splits the buckets has it
// rewrite every row.
struct TMigration {
    const char* Sqlite;
    const char* Postgres;
    bool PacksLandmarks = false;
    // Rows of postings_v2 (256 hashes a bucket) split into postings (16), then
    // postings_v2 dropped.
    bool SplitsBuckets = false;
};
std::span<const TMigration> Migrations();

}  // namespace library
