// Indexing as it lasts: incremental runs, a killed run, two runs at once on one SQLite
// file and on one PostgreSQL database (a server the test starts for itself), a library
// of the first schema migrated on open, and a collection of 200 files in which a
// changed clip is found at the robust search's place.
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <sqlite3.h>
#include <sys/stat.h>

#include <QJsonObject>
#include <gtest/gtest.h>

#include "compare/robust/RobustSearch.h"
#include "library/core/Indexer.h"
#include "library/core/Postings.h"
#include "library/core/Search.h"
#include "tests/library/LibraryFixtures.h"

namespace {

using libraryfx::TPcm;

// Files a.wav, b.wav, ... of `seconds` each, every one a different recording.
std::vector<std::string> MakeFolder(const fixtures::TempDir& dir, const std::string& folder, int files,
                                    double seconds, std::uint32_t seed)
{
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i)
        paths.push_back(std::filesystem::weakly_canonical(libraryfx::WriteAs(
            dir, folder + "/" + std::to_string(1000 + i) + ".wav", libraryfx::Recording(seconds, seed + i))).string());
    return paths;
}

library::TIndexReport Index(library::TStorage& storage, const std::string& folder, bool prune = false)
{
    robustfx::InitAudioLayer();
    library::TIndexOptions options;
    options.Folders = {folder};
    options.Prune = prune;
    return library::IndexFolders(storage, options);
}

// Every posting belongs to a file row, and each file has as many as it says.
void ExpectNoOrphans(library::TStorage& storage)
{
    std::int64_t declared = 0;
    for (const auto& f : storage.Files()) declared += f.Landmarks;
    std::int64_t postings = 0;
    storage.ScanAll([&](std::uint32_t, std::int64_t, std::uint32_t) { ++postings; });
    EXPECT_EQ(postings, declared);
}

// A pragma's value read through a connection of its own.
std::int64_t SqlitePragma(const std::string& path, const std::string& name)
{
    sqlite3* raw = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(raw, ("PRAGMA " + name).c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(raw);
    return value;
}

void SetMtime(const std::string& path, std::int64_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::int64_t MtimeNs(const std::string& path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The same steps on either database: skip what is unchanged, index again what changed
// (a new modification time counts, even at the same size), prune what is gone.
void IncrementalRuns(library::TStorage& storage, const fixtures::TempDir& dir)
{
    const auto paths = MakeFolder(dir, "inc", 4, 3, 300);
    for (const auto& p : paths) SetMtime(p, 1700000000);
    auto first = Index(storage, dir.File("inc"));
    EXPECT_EQ(first.Indexed, 4u);
    auto again = Index(storage, dir.File("inc"));
    EXPECT_EQ(again.Indexed, 0u);
    EXPECT_EQ(again.Unchanged, 4u);

    // paths[1]: other audio of the very same size; paths[2]: the same bytes, touched.
    const TPcm other = libraryfx::Recording(3, 399);
    const auto size = std::filesystem::file_size(paths[1]);
    fixtures::WriteWav16(paths[1], other, 2);
    ASSERT_EQ(std::filesystem::file_size(paths[1]), size);
    SetMtime(paths[1], 1700000100);
    SetMtime(paths[2], 1700000200);
    auto changed = Index(storage, dir.File("inc"));
    EXPECT_EQ(changed.Indexed, 2u);
    EXPECT_EQ(changed.Unchanged, 2u);
    bool sawNew = false;
    for (const auto& [path, file] : libraryfx::Content(storage).Files) {
        if (path != paths[1]) continue;
        sawNew = true;
        EXPECT_EQ(file.MtimeNs, MtimeNs(paths[1]));
        std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
        for (const auto& l : library::Fingerprint(other)) expected.push_back({l.Hash, l.Time});
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(file.Landmarks, expected);
    }
    EXPECT_TRUE(sawNew);
    ExpectNoOrphans(storage);

    std::filesystem::remove(paths[3]);
    auto pruned = Index(storage, dir.File("inc"), true);
    EXPECT_EQ(pruned.Removed, 1u);
    EXPECT_EQ(storage.Files().size(), 3u);
    ExpectNoOrphans(storage);

    // A query's files by id: those that exist (an id no file has is passed over), by path.
    const auto files = storage.Files();
    std::vector<std::int64_t> ids = {files[2].Id, files[0].Id, 999999};
    std::sort(ids.begin(), ids.end());
    const auto some = storage.FilesWithIds(ids);
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].Path, files[0].Path);
    EXPECT_EQ(some[1].Path, files[2].Path);
    EXPECT_EQ(some[1].Frames, files[2].Frames);
    EXPECT_EQ(some[1].MtimeNs, files[2].MtimeNs);
    EXPECT_TRUE(storage.FilesWithIds({}).empty());
    EXPECT_EQ(storage.SchemaVersion(), int(library::Migrations().size()));
}

TEST(Indexing, SqliteRunsAreIncremental)
{
    fixtures::TempDir dir;
    auto storage = library::OpenSqliteStorage(dir.File("library.db"));
    IncrementalRuns(*storage, dir);
}

// A decode that stops early for a passing reason is reported and tried again by the
// next run; one that is the file's own is recorded and skipped until the file changes.
// A changed file that fails in passing keeps its old row, so the next run takes it up.
TEST(Indexing, OnlyTheFilesOwnFailuresAreRecorded)
{
    // By the kind the audio layer gives a failure, whatever its text says.
    struct TCase {
        const char* Kind;
        const char* Reason;
        bool Recorded;
    };
    const TCase cases[] = {
        {"passing", "out of memory", false},
        {"passing", "read error: Input/output error", false},
        {"passing", "it decodes to 100 sample frames, not the 200 its header declares", false},
        {"file", "it decodes to 100 sample frames, not the 200 its header declares", true},
        {"file", "a reason worded anew", true},
    };
    auto failing = [](const TCase& c, auto run) {
        ::setenv("PAIRSOUND_TEST_DECODE_FAILURE", (std::string(c.Kind) + ":" + c.Reason).c_str(), 1);
        const auto report = run();
        ::unsetenv("PAIRSOUND_TEST_DECODE_FAILURE");
        return report;
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Kind) + ": " + c.Reason);
        fixtures::TempDir dir;
        const auto paths = MakeFolder(dir, "f", 3, 2, 310);
        auto storage = library::OpenSqliteStorage(dir.File("library.db"));
        const auto first = failing(c, [&] { return Index(*storage, dir.File("f")); });
        EXPECT_EQ(first.Indexed, 0u);
        ASSERT_EQ(first.Failures.size(), 3u);
        EXPECT_EQ(first.Failures[0].Reason, c.Reason);
        EXPECT_EQ(storage->Files().size(), c.Recorded ? 3u : 0u);
        const auto second = Index(*storage, dir.File("f"));
        EXPECT_EQ(second.Unchanged, c.Recorded ? 3u : 0u);
        EXPECT_EQ(second.Indexed, c.Recorded ? 0u : 3u);
        EXPECT_TRUE(second.Failures.empty());
        if (c.Recorded) continue;

        SetMtime(paths[1], 1700000300);
        const auto changed = failing(c, [&] { return Index(*storage, dir.File("f")); });
        EXPECT_EQ(changed.Failures.size(), 1u);
        const auto files = storage->Files();
        ASSERT_EQ(files.size(), 3u);
        EXPECT_NE(files[1].MtimeNs, MtimeNs(paths[1]));
        EXPECT_TRUE(files[1].Error.empty());
        EXPECT_GT(files[1].Landmarks, 0);
        const auto retried = Index(*storage, dir.File("f"));
        EXPECT_EQ(retried.Indexed, 1u);
        EXPECT_EQ(retried.Unchanged, 2u);
        ExpectNoOrphans(*storage);
    }
}

// A library as the first schema wrote it (a row per landmark), holding what `reference`
// holds plus the landmarks of a file that is gone: the SQL that makes it.
std::string FirstSchemaLibrary(library::TStorage& reference, bool postgres)
{
    const library::TMigration& first = library::Migrations()[0];
    std::string sql = std::string(postgres ? first.Postgres : first.Sqlite) +
                      "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);";
    const auto files = reference.Files();
    std::map<std::int64_t, std::int64_t> oldId;  // ids of the first schema: 3, 5, 7, ...
    for (const auto& f : files) {
        oldId[f.Id] = 3 + 2 * std::int64_t(oldId.size());
        sql += std::string("INSERT INTO files (id, path, size, mtime_ns, frames, landmarks, error) ") +
               (postgres ? "OVERRIDING SYSTEM VALUE " : "") + "VALUES (" +
               std::to_string(oldId[f.Id]) + ", '" + f.Path + "', " + std::to_string(f.Size) + ", " +
               std::to_string(f.MtimeNs) + ", " + std::to_string(f.Frames) + ", " + std::to_string(f.Landmarks) +
               ", " + (f.Error.empty() ? "NULL" : "'" + f.Error + "'") + ");";
    }
    std::string rows;
    reference.ScanAll([&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        rows += (rows.empty() ? "" : ",") + ("(" + std::to_string(hash) + "," + std::to_string(oldId.at(file)) + "," +
                                             std::to_string(time) + ")");
    });
    rows += std::string(rows.empty() ? "" : ",") + "(12345, 4, 77), (54321, 4, 78)";  // id 4: a file gone
    sql += "INSERT INTO landmarks (hash, file_id, time) VALUES " + rows + ";";
    if (postgres) sql += "SELECT setval(pg_get_serial_sequence('files', 'id'), 100);";
    return sql;
}

// A library as schema version 2 (buckets of 256 hashes) or 3 (of 16, the landmarks of
// the fingerprint before this one) wrote it, holding what `reference` holds, a batch
// of rows per file: the SQL that makes it.
std::string PackedSchemaLibrary(library::TStorage& reference, bool postgres, int version)
{
    std::string sql;
    for (int step = 0; step < version; ++step)
        sql += postgres ? library::Migrations()[step].Postgres : library::Migrations()[step].Sqlite;
    sql += std::string("DROP TABLE landmarks;") + (version == 3 ? "DROP TABLE postings_v2;" : "") +
           "CREATE TABLE schema_version (version INTEGER NOT NULL);"
           "INSERT INTO schema_version VALUES (" + std::to_string(version) + ");";
    std::map<std::int64_t, std::vector<library::TLandmark>> landmarks;
    reference.ScanAll([&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        landmarks[file].push_back({hash, time});
    });
    for (const auto& f : reference.Files()) {
        sql += std::string("INSERT INTO files (id, path, size, mtime_ns, frames, landmarks, error) ") +
               (postgres ? "OVERRIDING SYSTEM VALUE " : "") + "VALUES (" + std::to_string(f.Id) + ", '" + f.Path +
               "', " + std::to_string(f.Size) + ", " + std::to_string(f.MtimeNs) + ", " + std::to_string(f.Frames) +
               ", " + std::to_string(f.Landmarks) + ", NULL);";
        const std::pair<std::int64_t, const std::vector<library::TLandmark>*> one[] = {{f.Id, &landmarks[f.Id]}};
        for (const library::TPackedRow& r :
             library::PackFiles(one, version == 2 ? library::kLowBitsOfVersion2 : library::kLowBits)) {
            std::string hex;
            for (const char c : r.Data) {
                static constexpr char kHex[] = "0123456789abcdef";
                hex += kHex[(unsigned char)c >> 4];
                hex += kHex[(unsigned char)c & 15];
            }
            sql += "INSERT INTO postings (bucket, batch, data) VALUES (" + std::to_string(r.Bucket) + ", " +
                   std::to_string(r.Batch) + ", " + (postgres ? "'\\x" + hex + "'::bytea" : "X'" + hex + "'") + ");";
        }
    }
    if (postgres) sql += "SELECT setval(pg_get_serial_sequence('files', 'id'), 100);";
    return sql;
}

std::string SecondSchemaLibrary(library::TStorage& reference, bool postgres)
{
    return PackedSchemaLibrary(reference, postgres, 2);
}

std::string ThirdSchemaLibrary(library::TStorage& reference, bool postgres)
{
    return PackedSchemaLibrary(reference, postgres, 3);
}

// Opened, the library is migrated: the landmarks of the fingerprint before are dropped
// with their files (never read as this fingerprint's), the next run indexes every file
// again, to the content of a fresh index, under ids never used before, and a clip is
// found in its file at its place.
void ExpectMigrated(library::TStorage& migrated, library::TStorage& reference, const std::string& folder,
                    std::uint32_t seed)
{
    EXPECT_EQ(migrated.SchemaVersion(), int(library::Migrations().size()));
    EXPECT_TRUE(migrated.Files().empty());
    ExpectNoOrphans(migrated);
    const auto again = Index(migrated, folder);
    EXPECT_EQ(again.Indexed, reference.Files().size());
    EXPECT_EQ(again.Unchanged, 0u);
    EXPECT_TRUE(libraryfx::Content(migrated) == libraryfx::Content(reference));
    ExpectNoOrphans(migrated);
    std::int64_t oldIds = 0;
    for (const auto& f : reference.Files()) oldIds = std::max(oldIds, f.Id);
    for (const auto& f : migrated.Files()) EXPECT_GT(f.Id, oldIds);
    constexpr std::size_t kStart = 44100 + 123;
    const TPcm clip = robustfx::Slice(libraryfx::Recording(4, seed + 2), kStart, 2 * 44100);
    const auto found = library::FindClip(migrated, clip);
    ASSERT_FALSE(found.Found.empty());
    EXPECT_TRUE(found.Found[0].File.Path.ends_with("/1002.wav")) << found.Found[0].File.Path;
    EXPECT_NEAR(double(found.Found[0].StartFrame), double(kStart), 882);
}

// A library of an older schema, written by its own SQL into an SQLite file (uri empty)
// or through psql into a PostgreSQL database, is migrated when opened.
void ExpectOldLibraryMigrated(std::string (*library)(library::TStorage&, bool postgres), std::uint32_t seed,
                              const std::string& uri)
{
    fixtures::TempDir dir;
    MakeFolder(dir, "old", 5, 4, seed);
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    Index(*reference, dir.File("old"));
    const std::string sql = library(*reference, !uri.empty());
    std::string where = uri;
    if (uri.empty()) {
        where = dir.File("old.db");
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(where.c_str(), &raw), SQLITE_OK);
        const int rc = sqlite3_exec(raw, ("BEGIN;" + sql + "COMMIT;").c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        ASSERT_EQ(rc, SQLITE_OK);
    } else {
        std::ofstream(dir.File("old.sql")) << sql;
        const auto made =
            fixtures::RunProgram(dir.Path(), {"/usr/bin/psql", uri, "-q", "-v", "ON_ERROR_STOP=1", "-f", dir.File("old.sql")});
        ASSERT_EQ(made.Status, 0) << made.Err;
    }
    auto migrated = library::OpenStorage(where);
    ExpectMigrated(*migrated, *reference, dir.File("old"), seed);
    if (uri.empty()) {
        // The old tables' pages are given back, and where the migration rewrote the
        // file's rows (more than a quarter of its pages freed) the file now gives back
        // by itself.
        EXPECT_EQ(SqlitePragma(where, "freelist_count"), 0);
        if (library != ThirdSchemaLibrary) {
            EXPECT_EQ(SqlitePragma(where, "auto_vacuum"), 2);
        }
    }
}

TEST(Indexing, SqliteLibrariesOfOlderSchemasAreMigrated)
{
    ExpectOldLibraryMigrated(FirstSchemaLibrary, 1500, "");
    ExpectOldLibraryMigrated(SecondSchemaLibrary, 1600, "");
    ExpectOldLibraryMigrated(ThirdSchemaLibrary, 1700, "");
}

TEST(Indexing, KilledRunLeavesALibraryTheNextRunCompletes)
{
    fixtures::TempDir dir;
    constexpr int kFiles = 400;
    MakeFolder(dir, "many", kFiles, 1, 500);
    const std::string db = dir.File("killed.db");
    library::OpenSqliteStorage(db);  // the schema, so the poll below never creates it
    libraryfx::TChild indexer(dir.Path(), "first", {PAIRSOUND_CLI, "index", dir.File("many"), "--db", db, "--threads", "1"});
    // Killed as soon as its first batch is in: the rest is still being indexed.
    std::size_t before = 0;
    for (;;) {
        before = library::OpenSqliteStorage(db)->Files().size();
        if (before > 0) break;
    }
    indexer.Kill();
    ASSERT_LT(before, std::size_t(kFiles)) << "the run ended before it could be killed";

    auto storage = library::OpenSqliteStorage(db);
    const std::size_t kept = storage->Files().size();
    EXPECT_GE(kept, before);
    std::printf("killed after %zu of %d files were in, %zu kept\n", before, kFiles, kept);
    const auto second = Index(*storage, dir.File("many"));
    EXPECT_EQ(second.Unchanged, kept);
    EXPECT_EQ(second.Indexed + kept, std::size_t(kFiles));
    for (const auto& f : second.Failures) ADD_FAILURE() << "the second run failed on " << f.Path << ": " << f.Reason;

    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    const auto one = Index(*reference, dir.File("many"));
    for (const auto& f : one.Failures) ADD_FAILURE() << "the reference run failed on " << f.Path << ": " << f.Reason;
    const auto got = libraryfx::Content(*storage);
    const auto expected = libraryfx::Content(*reference);
    EXPECT_TRUE(got == expected) << "the resumed library (got) against one run's:\n"
                                 << libraryfx::Differences(got, expected) << "the killed run's error output:\n"
                                 << indexer.Err();
    ExpectNoOrphans(*storage);
}

// The rows of an SQLite library as they stand: files, and postings byte for byte.
std::vector<std::string> SqliteRows(const std::string& path)
{
    std::vector<std::string> rows;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        for (const char* sql : {"SELECT id, path, size, mtime_ns, frames, landmarks, coalesce(error, '-') FROM files ORDER BY id",
                                "SELECT bucket, batch, hex(data) FROM postings ORDER BY bucket, batch"}) {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(raw, sql, -1, &s, nullptr) != SQLITE_OK) break;
            while (sqlite3_step(s) == SQLITE_ROW) {
                std::string row;
                for (int c = 0; c < sqlite3_column_count(s); ++c)
                    row += std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c))) + " ";
                rows.push_back(row);
            }
            sqlite3_finalize(s);
        }
    }
    sqlite3_close(raw);
    return rows;
}

// A file's entry as a worker hands it to the writer, its landmarks still to come.
library::TFileEntry EntryOf(const std::string& path, std::int64_t size, std::int64_t mtimeNs, std::uint64_t frames)
{
    library::TFileEntry e;
    e.File.Path = path;
    e.File.Size = size;
    e.File.MtimeNs = mtimeNs;
    e.File.Frames = frames;
    return e;
}

// A batch whose files are added a few at a time (as the indexer adds them while the
// rest still decode) writes the rows one write of all its files gives: one row per
// bucket, its postings merged in order, under the batch's first id. A file already
// there at this version is not written again, a failed file is recorded without
// postings, and a batch dropped before its commit leaves nothing. Only a batch into an
// index without postings is alone in it.
TEST(Indexing, ABatchAddedFileByFileWritesTheRowsOfOneWrite)
{
    std::vector<library::TFileEntry> files;
    for (int i = 0; i < 6; ++i) {
        library::TFileEntry& e = files.emplace_back(EntryOf("/collection/" + std::to_string(i) + ".wav", 100 + i, 7, 44100));
        if (i == 3) {
            e.File.Error = "not audio";
            e.File.Frames = 0;
            continue;
        }
        // Hashes spread over the whole range, and many in a few buckets every file
        // shares, with low bits in every order: rows written by one file and merged
        // with the next's.
        for (std::uint32_t j = 0; j < 400; ++j) {
            const std::uint32_t hash = j % 3 ? (j * 2654435761u + std::uint32_t(i) * 40503u) % (1u << 22)
                                             : 0x12340 + (j * 7 + std::uint32_t(i) * 5) % 48;
            e.Landmarks.push_back({hash, j * 3 + std::uint32_t(i)});
        }
        e.File.Landmarks = std::int64_t(e.Landmarks.size());
    }
    const std::span<const library::TFileEntry> all(files);
    // The second batch in the order the pieces add it: 1 is there already at this version.
    std::vector<library::TFileEntry> second;
    for (const int i : {2, 1, 3, 4, 5}) second.push_back(files[std::size_t(i)]);

    fixtures::TempDir dir;
    {
        auto once = library::OpenSqliteStorage(dir.File("once.db"));
        EXPECT_EQ(once->PutFiles(all.first(2)), 2u);  // an earlier batch, so the second's key is not 1
        EXPECT_EQ(once->PutFiles(second), 4u);
    }
    {
        auto pieces = library::OpenSqliteStorage(dir.File("pieces.db"));
        {
            auto dropped = pieces->BeginBatch();
            dropped->Add(all);
            EXPECT_TRUE(dropped->Alone());
        }
        EXPECT_TRUE(pieces->Files().empty());
        EXPECT_EQ(pieces->PostingsStats().Rows, 0);
        EXPECT_EQ(pieces->PutFiles(all.first(2)), 2u);
        auto batch = pieces->BeginBatch();
        const std::span<const library::TFileEntry> next(second);
        batch->Add(next.first(1));
        batch->Add(next.subspan(1, 2));
        batch->Add({});
        batch->Add(next.subspan(3));
        EXPECT_EQ(batch->Commit(), 4u);
        EXPECT_FALSE(batch->Alone());
    }
    const auto expected = SqliteRows(dir.File("once.db"));
    EXPECT_GT(expected.size(), 1000u);
    EXPECT_EQ(SqliteRows(dir.File("pieces.db")), expected);
}

// A later file's row spliced after an earlier one's gives the bytes unpacking both and
// packing them again gives: ties of the low bits (older first), runs of one low value
// in either row, varints of several bytes, and either row empty.
TEST(Indexing, NewerPostingsSplicedIntoARowAsPackingAllGives)
{
    using library::TPosting;
    const std::uint32_t bucket = 0x1234;
    const std::int64_t batch = 40;
    auto at = [&](std::uint32_t low, std::int64_t file, std::uint32_t time) {
        return TPosting{(bucket << library::kLowBits) | low, file, time};
    };
    struct TCase {
        const char* Name;
        std::vector<TPosting> Older, Newer;  // every newer file above every older one
    };
    const std::vector<TCase> cases = {
        {"older empty", {}, {at(3, 41, 1), at(9, 42, 2)}},
        {"newer empty", {at(3, 40, 1)}, {}},
        {"ties of every low value", {at(0, 40, 5), at(7, 41, 6), at(15, 40, 7)}, {at(0, 42, 1), at(7, 42, 2), at(15, 43, 3)}},
        {"runs on both sides", {at(2, 40, 1), at(2, 40, 9), at(2, 41, 3), at(5, 40, 1)},
         {at(1, 44, 8), at(2, 42, 0), at(2, 43, 4), at(6, 42, 2), at(6, 42, 3)}},
        {"long varints", {at(4, 40, 70000), at(11, 40 + 300, 4000000000u)}, {at(4, 40 + 20000, 1u << 30), at(12, 40 + 20001, 128)}},
        {"newer all below, then all above", {at(8, 41, 1), at(9, 41, 2)}, {at(1, 50, 1), at(14, 50, 2)}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto pack = [&](std::vector<TPosting> postings) {
            const auto rows = library::Pack(postings, batch);
            return rows.empty() ? std::string() : rows.front().Data;
        };
        const std::string older = pack(c.Older), newer = pack(c.Newer);
        std::vector<TPosting> all = c.Older;
        all.insert(all.end(), c.Newer.begin(), c.Newer.end());
        auto bytes = [](const std::string& s) {
            return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
        };
        EXPECT_EQ(library::MergeNewer(bytes(older), bytes(newer)), pack(all));
    }
    const std::string cut = "\x03\x85";  // a posting that ends inside its first varint
    EXPECT_THROW(library::MergeNewer({reinterpret_cast<const unsigned char*>(cut.data()), cut.size()},
                                     {reinterpret_cast<const unsigned char*>("\x05\x01\x01"), 3}),
                 library::TStorageError);
}

// A batch whose rows are written while its files still arrive (some rows, then all,
// then files that change rows already written, until the merged rows' old copies are
// dropped) ends with the rows one write of all its files gives, in the files' order;
// WriteSome says whether rows are left.
TEST(Indexing, ABatchWritingRowsBetweenItsFilesWritesTheRowsOfOneWrite)
{
    std::vector<library::TFileEntry> files;
    for (int i = 0; i < 12; ++i) {
        library::TFileEntry& e = files.emplace_back(EntryOf("/collection/" + std::to_string(i) + ".flac", 1000 + i, 9, 88200));
        // Every file in the same few buckets (each hash of them in every file) and in
        // buckets of its own, some with times of several bytes.
        for (std::uint32_t j = 0; j < 600; ++j) {
            const std::uint32_t hash = j % 2 ? (j * 2246822519u + std::uint32_t(i) * 97u) % (1u << 22) : 0x2A000 + j % 64;
            e.Landmarks.push_back({hash, j % 5 ? j : j * 40000 + std::uint32_t(i)});
        }
        e.File.Landmarks = std::int64_t(e.Landmarks.size());
    }
    const std::span<const library::TFileEntry> all(files);
    fixtures::TempDir dir;
    {
        auto once = library::OpenSqliteStorage(dir.File("once.db"));
        EXPECT_EQ(once->PutFiles(all), 12u);
    }
    {
        auto pieces = library::OpenSqliteStorage(dir.File("pieces.db"));
        auto batch = pieces->BeginBatch();
        batch->Add(all.first(1));
        EXPECT_TRUE(batch->WriteSome(10));  // a few of its rows
        batch->Add(all.subspan(1, 2));
        EXPECT_FALSE(batch->WriteSome(1000000));
        EXPECT_FALSE(batch->WriteSome(1));  // nothing left
        batch->Add(all.subspan(3, 1));
        EXPECT_TRUE(batch->WriteSome(33));
        // The rest one by one, a few rows written after each: the rows every file
        // shares are merged and written again each time.
        for (std::size_t i = 4; i < all.size(); ++i) {
            batch->Add(all.subspan(i, 1));
            EXPECT_TRUE(batch->WriteSome(50));
        }
        EXPECT_EQ(batch->Commit(), 12u);
    }
    const auto expected = SqliteRows(dir.File("once.db"));
    EXPECT_GT(expected.size(), 1000u);
    EXPECT_EQ(SqliteRows(dir.File("pieces.db")), expected);
}

// Two index commands at once on one library give the index one alone gives.
void TwoAtOnce(const fixtures::TempDir& dir, const std::string& where, library::TStorage& reference)
{
    MakeFolder(dir, "shared", 48, 2, 700);
    {
        libraryfx::TChild a(dir.Path(), "a", {PAIRSOUND_CLI, "index", dir.File("shared"), "--db", where});
        libraryfx::TChild b(dir.Path(), "b", {PAIRSOUND_CLI, "index", dir.File("shared"), "--db", where});
        EXPECT_EQ(a.Wait(), 0) << a.Err();
        EXPECT_EQ(b.Wait(), 0) << b.Err();
    }
    Index(reference, dir.File("shared"));
    auto shared = library::OpenStorage(where);
    EXPECT_EQ(shared->Files().size(), 48u);
    EXPECT_TRUE(libraryfx::Content(*shared) == libraryfx::Content(reference));
    ExpectNoOrphans(*shared);
}

TEST(Indexing, TwoRunsAtOnceOnOneSqliteFile)
{
    fixtures::TempDir dir;
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    TwoAtOnce(dir, dir.File("shared.db"), *reference);
}

// Two runs at once writing a file a transaction (as a slow machine does), each
// compacting at its end while the other may still write, then two full compactions at
// once: the same files and postings as one run, in as few rows as one batch makes, and
// the same answer to a query.
void SmallBatchesCompacted(const fixtures::TempDir& dir, const std::string& where, library::TStorage& reference)
{
    // Every file opens with the same ten seconds (so the files share buckets, as a
    // large collection's do) and goes on with its own.
    const TPcm common = libraryfx::Recording(10, 1899);
    std::vector<TPcm> pcms;
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < 24; ++i) {
        TPcm pcm = common;
        const TPcm own = libraryfx::Recording(10, 1900 + i);
        pcm.insert(pcm.end(), own.begin(), own.end());
        paths.push_back(std::filesystem::weakly_canonical(
            libraryfx::WriteAs(dir, "small/" + std::to_string(1000 + i) + ".wav", pcm)).string());
        pcms.push_back(std::move(pcm));
    }
    robustfx::InitAudioLayer();
    auto run = [&](bool all) {
        auto storage = library::OpenStorage(where);
        library::TIndexOptions options;
        options.Folders = {dir.File("small")};
        options.BatchFiles = 1;
        options.Threads = 2;
        options.CompactAll = all;
        library::IndexFolders(*storage, options);
    };
    auto rowsNow = [&] { return library::OpenStorage(where)->PostingsStats().Rows; };
    {
        std::thread a(run, false), b(run, false);
        a.join();
        b.join();
    }
    library::TIndexOptions one;
    one.Folders = {dir.File("small")};
    library::IndexFolders(reference, one);
    const auto oneBatch = reference.PostingsStats();
    auto shared = library::OpenStorage(where);
    EXPECT_TRUE(libraryfx::Content(*shared) == libraryfx::Content(reference));
    ExpectNoOrphans(*shared);
    const std::int64_t tiered = rowsNow();
    // A file a batch would leave a row per file in each bucket it touches; tiers keep
    // a few per bucket.
    std::int64_t uncompacted = 0;
    for (const TPcm& pcm : pcms) {
        std::set<std::uint32_t> buckets;
        for (const auto& l : library::Fingerprint(pcm)) buckets.insert(library::BucketOf(l.Hash));
        uncompacted += std::int64_t(buckets.size());
    }
    std::printf("rows: %lld in one batch, %lld a file a batch, %lld after the runs' compaction\n",
                (long long)oneBatch.Rows, (long long)uncompacted, (long long)tiered);
    ASSERT_GT(uncompacted, 3 * oneBatch.Rows / 2) << "files too short to share buckets";
    EXPECT_LE(tiered, 5 * oneBatch.Rows / 4);
    {
        std::thread a(run, true), b(run, true);
        a.join();
        b.join();
    }
    EXPECT_EQ(rowsNow(), oneBatch.Rows);
    EXPECT_EQ(shared->PostingsStats().Bytes, oneBatch.Bytes);
    EXPECT_TRUE(libraryfx::Content(*shared) == libraryfx::Content(reference));
    ExpectNoOrphans(*shared);

    const TPcm clip = robustfx::Slice(pcms[5], 13 * 44100 + 99, 5 * 44100);
    const auto a = library::FindClip(*shared, clip), b = library::FindClip(reference, clip);
    ASSERT_EQ(a.Found.size(), 1u);
    ASSERT_EQ(b.Found.size(), 1u);
    EXPECT_EQ(a.Found[0].File.Path, paths[5]);
    EXPECT_EQ(a.Found[0].StartFrame, b.Found[0].StartFrame);
    ASSERT_EQ(a.Candidates.size(), b.Candidates.size());
    for (std::size_t i = 0; i < a.Candidates.size(); ++i) EXPECT_EQ(a.Candidates[i].Votes, b.Candidates[i].Votes);
}

TEST(Indexing, SmallBatchesAtOnceAreCompactedOnSqlite)
{
    fixtures::TempDir dir;
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    SmallBatchesCompacted(dir, dir.File("small.db"), *reference);
}

// `runs` index commands on the library at `where`, each finding one new file in "runs":
// 10 s every file shares (so they share buckets, as a collection's files do), then
// ownSeconds of its own.
void IndexRunsOfOneNewFile(const fixtures::TempDir& dir, const std::string& where, int runs, double ownSeconds,
                           std::uint32_t seed)
{
    const TPcm common = libraryfx::Recording(10, seed);
    for (int i = 0; i < runs; ++i) {
        TPcm pcm = common;
        const TPcm own = libraryfx::Recording(ownSeconds, seed + 1 + std::uint32_t(i));
        pcm.insert(pcm.end(), own.begin(), own.end());
        libraryfx::WriteAs(dir, "runs/" + std::to_string(i) + ".wav", pcm);
        const auto run = libraryfx::Cli(dir, {"index", dir.File("runs"), "--db", where});
        ASSERT_EQ(run.Status, 0) << run.Err;
    }
}

// index --compact from the command line: runs of one new file each leave rows the
// run's own compaction keeps apart (tiers); --compact merges them down to what one run
// makes and says how many it merged, and a second --compact has nothing left to merge.
TEST(Indexing, CompactOptionMergesTheWholeIndex)
{
    fixtures::TempDir dir;
    const std::string db = dir.File("runs.db");
    IndexRunsOfOneNewFile(dir, db, 6, 8, 2899);
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    library::TIndexOptions one;
    one.Folders = {dir.File("runs")};
    library::IndexFolders(*reference, one);
    const std::int64_t before = library::OpenStorage(db)->PostingsStats().Rows;
    ASSERT_GT(before, reference->PostingsStats().Rows) << "the runs left nothing to merge";

    const auto compacted = libraryfx::Cli(dir, {"index", dir.File("runs"), "--db", db, "--compact", "--json"});
    ASSERT_EQ(compacted.Status, 0) << compacted.Err;
    const QJsonObject report = libraryfx::JsonOf(compacted);
    EXPECT_EQ(report["indexed"].toInt(), 0);
    EXPECT_EQ(report["rows_merged"].toInteger(), before - reference->PostingsStats().Rows);
    auto storage = library::OpenStorage(db);
    EXPECT_EQ(storage->PostingsStats().Rows, reference->PostingsStats().Rows);
    EXPECT_TRUE(libraryfx::Content(*storage) == libraryfx::Content(*reference));

    const auto again = libraryfx::Cli(dir, {"index", dir.File("runs"), "--db", db, "--compact", "--json"});
    ASSERT_EQ(again.Status, 0) << again.Err;
    EXPECT_EQ(libraryfx::JsonOf(again)["rows_merged"].toInteger(), 0);
}

// Pruning most of a library frees most of its pages: the run gives them back, so the
// file shrinks (a file keeps freed pages for later writes unless told otherwise).
TEST(Indexing, SqliteFileShrinksWhenTheRunFreesPages)
{
    fixtures::TempDir dir;
    const auto paths = MakeFolder(dir, "lib", 12, 30, 3100);
    const std::string db = dir.File("lib.db");
    Index(*library::OpenSqliteStorage(db), dir.File("lib"));
    const auto full = std::filesystem::file_size(db);  // the last connection closed: all in the file
    for (std::size_t i = 3; i < paths.size(); ++i) std::filesystem::remove(paths[i]);
    {
        auto storage = library::OpenSqliteStorage(db);
        EXPECT_EQ(Index(*storage, dir.File("lib"), true).Removed, paths.size() - 3);
        auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
        Index(*reference, dir.File("lib"));
        const auto got = libraryfx::Content(*storage), expected = libraryfx::Content(*reference);
        EXPECT_TRUE(got == expected) << libraryfx::Differences(got, expected);
    }
    EXPECT_EQ(SqlitePragma(db, "freelist_count"), 0);
    EXPECT_LT(std::filesystem::file_size(db), full / 2);
}

// A compaction killed between its parts (the process kills itself once two parts are
// in) leaves the index it had, partly merged; the next compaction finishes it: the
// rows and content one run makes.
void KilledCompactionIsFinished(const fixtures::TempDir& dir, const std::string& where)
{
    IndexRunsOfOneNewFile(dir, where, 5, 20, 3199);
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    library::TIndexOptions one;
    one.Folders = {dir.File("runs")};
    library::IndexFolders(*reference, one);
    const auto expected = libraryfx::Content(*reference);
    const std::int64_t before = library::OpenStorage(where)->PostingsStats().Rows;
    const std::int64_t merged = reference->PostingsStats().Rows;
    ASSERT_GT(before, merged) << "the runs left nothing to merge";

    const auto killed = libraryfx::Cli(dir, {"index", dir.File("runs"), "--db", where, "--compact"},
                                       {"PAIRSOUND_TEST_KILL_AFTER_COMPACTION_PARTS=2"});
    EXPECT_EQ(killed.Status, -1) << "the compaction was not killed: " << killed.Err;
    {
        auto storage = library::OpenStorage(where);
        const std::int64_t rows = storage->PostingsStats().Rows;
        EXPECT_LT(rows, before) << "the parts committed before the kill are lost";
        EXPECT_GT(rows, merged) << "the kill came after the whole compaction";
        const auto got = libraryfx::Content(*storage);
        EXPECT_TRUE(got == expected) << libraryfx::Differences(got, expected);
        ExpectNoOrphans(*storage);
    }
    const auto again = libraryfx::Cli(dir, {"index", dir.File("runs"), "--db", where, "--compact"});
    ASSERT_EQ(again.Status, 0) << again.Err;
    auto storage = library::OpenStorage(where);
    EXPECT_EQ(storage->PostingsStats().Rows, merged);
    const auto got = libraryfx::Content(*storage);
    EXPECT_TRUE(got == expected) << libraryfx::Differences(got, expected);
}

TEST(Indexing, KilledCompactionIsFinishedByTheNextOnSqlite)
{
    fixtures::TempDir dir;
    KilledCompactionIsFinished(dir, dir.File("runs.db"));
}

// Which rows of a bucket a compaction merges: the newest while the next older one is
// small beside them; every row with `all`.
TEST(Indexing, CompactionMergesTheNewestSmallRows)
{
    struct TCase {
        const char* name;
        std::vector<std::int64_t> bytes;  // one bucket's rows, oldest first
        bool all;
        std::size_t merged;               // newest rows merged, 0 for none
    } cases[] = {
        {"one row", {100}, false, 0},
        {"a large row and a small one", {100, 10}, false, 0},
        {"two small ones after a large", {100, 10, 10}, false, 2},
        {"small rows grow into the large", {100, 30, 10, 10}, false, 4},
        {"equal rows", {50, 50, 50}, false, 3},
        {"all, whatever the sizes", {1000, 1}, true, 2},
        {"all of one row", {7}, true, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<library::TRowSize> rows;
        for (std::size_t i = 0; i < c.bytes.size(); ++i) rows.push_back({3, std::int64_t(10 * i + 1), c.bytes[i]});
        rows.push_back({4, 5, 1});  // another bucket of one row is left alone
        const auto plan = library::PlanMerges(rows, c.all);
        if (c.merged == 0) {
            EXPECT_TRUE(plan.empty());
            continue;
        }
        ASSERT_EQ(plan.size(), 1u);
        EXPECT_EQ(plan[0].Bucket, 3u);
        ASSERT_EQ(plan[0].Batches.size(), c.merged);
        EXPECT_EQ(plan[0].Batches.back(), rows[c.bytes.size() - 1].Batch);
    }
}

class PostgresIndexing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new libraryfx::TPostgres; }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!server->Available()) GTEST_SKIP() << server->Why();
    }
    static inline libraryfx::TPostgres* server = nullptr;
};

TEST_F(PostgresIndexing, RunsAreIncremental)
{
    fixtures::TempDir dir;
    auto storage = library::OpenStorage(server->NewDatabase("incremental"));
    IncrementalRuns(*storage, dir);
}

TEST_F(PostgresIndexing, TwoRunsAtOnceOnOneDatabase)
{
    fixtures::TempDir dir;
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    TwoAtOnce(dir, server->NewDatabase("shared"), *reference);
}


TEST_F(PostgresIndexing, LibrariesOfOlderSchemasAreMigrated)
{
    ExpectOldLibraryMigrated(FirstSchemaLibrary, 1500, server->NewDatabase("first_schema"));
    ExpectOldLibraryMigrated(SecondSchemaLibrary, 1600, server->NewDatabase("second_schema"));
    ExpectOldLibraryMigrated(ThirdSchemaLibrary, 1700, server->NewDatabase("third_schema"));
}

TEST_F(PostgresIndexing, SmallBatchesAtOnceAreCompacted)
{
    fixtures::TempDir dir;
    auto reference = library::OpenSqliteStorage(dir.File("reference.db"));
    SmallBatchesCompacted(dir, server->NewDatabase("small"), *reference);
}

TEST_F(PostgresIndexing, KilledCompactionIsFinishedByTheNext)
{
    fixtures::TempDir dir;
    KilledCompactionIsFinished(dir, server->NewDatabase("killed"));
}

// The postings table's heap in bytes, read through psql.
std::int64_t PostgresPostingsBytes(const fixtures::TempDir& dir, const std::string& uri)
{
    const auto r = fixtures::RunProgram(dir.Path(), {"/usr/bin/psql", uri, "-tA", "-c", "SELECT pg_relation_size('postings')"});
    EXPECT_EQ(r.Status, 0) << r.Err;
    return std::atoll(r.Out.c_str());
}

// Runs that re-index changed files and prune removed ones leave dead rows (replaced
// files' postings, merged and rewritten rows); the next runs write into their space
// instead of growing the table by most of an index each time.
TEST_F(PostgresIndexing, RepeatedRunsReuseTheSpaceTheyFree)
{
    fixtures::TempDir dir;
    const auto paths = MakeFolder(dir, "churn", 8, 20, 3300);
    const std::string uri = server->NewDatabase("churn");
    auto storage = library::OpenStorage(uri);
    Index(*storage, dir.File("churn"));
    std::int64_t afterFirst = 0;
    for (int run = 1; run <= 6; ++run) {
        // A quarter changed, one file away for a run and back in the next.
        for (std::size_t i = 0; i < paths.size(); ++i)
            if ((i + run) % 4 == 0) SetMtime(paths[i], 1700000000 + run);
        const std::string away = dir.File("away.wav");
        std::filesystem::rename(paths[run % paths.size()], away);
        Index(*storage, dir.File("churn"), true);
        std::filesystem::rename(away, paths[run % paths.size()]);
        if (run == 1) afterFirst = PostgresPostingsBytes(dir, uri);
    }
    Index(*storage, dir.File("churn"), true);
    const std::int64_t churned = PostgresPostingsBytes(dir, uri);
    EXPECT_LT(churned, afterFirst * 5 / 4) << "after the first churning run " << afterFirst << " bytes, after seven " << churned;
    ExpectNoOrphans(*storage);
    const std::string freshUri = server->NewDatabase("churn_fresh");
    auto fresh = library::OpenStorage(freshUri);
    Index(*fresh, dir.File("churn"));
    const auto got = libraryfx::Content(*storage), expected = libraryfx::Content(*fresh);
    EXPECT_TRUE(got == expected) << libraryfx::Differences(got, expected);
}

// The same collection in both databases: the same index, the same answers.
TEST_F(PostgresIndexing, AnswersAsSqliteDoes)
{
    fixtures::TempDir dir;
    const TPcm song = libraryfx::Recording(40, 801);
    libraryfx::WriteAs(dir, "both/song.wav", song);
    libraryfx::WriteAs(dir, "both/song.mp3", song, {"-c:a", "libmp3lame", "-b:a", "128k"});
    libraryfx::WriteAs(dir, "both/other.wav", libraryfx::Recording(15, 802));
    auto pg = library::OpenStorage(server->NewDatabase("both"));
    auto lite = library::OpenSqliteStorage(dir.File("both.db"));
    Index(*pg, dir.File("both"));
    Index(*lite, dir.File("both"));
    EXPECT_TRUE(libraryfx::Content(*pg) == libraryfx::Content(*lite));

    // A lookup of this many buckets is split over several connections: the same
    // postings, the first time (connections made) and the next.
    std::vector<std::uint32_t> hashes;
    for (const auto& l : library::Fingerprint(song)) hashes.push_back(l.Hash);
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    ASSERT_GT(library::BucketsOf(hashes).size(), 1024u);
    const auto postings = [&](library::TStorage& storage) {
        std::map<std::int64_t, std::string> pathOf;
        for (const auto& f : storage.Files()) pathOf[f.Id] = f.Path;
        std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> out;
        storage.Lookup(hashes, [&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
            out.emplace_back(pathOf[file], hash, time);
        });
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto expected = postings(*lite);
    EXPECT_GT(expected.size(), hashes.size());  // the WAV holds them all, the MP3 most
    EXPECT_EQ(postings(*pg), expected);
    EXPECT_EQ(postings(*pg), expected);

    const TPcm clip = robustfx::Slice(song, 5 * 44100 + 77, 6 * 44100);
    const auto a = library::FindClip(*pg, clip), b = library::FindClip(*lite, clip);
    ASSERT_EQ(a.Found.size(), 2u);
    ASSERT_EQ(b.Found.size(), a.Found.size());
    for (std::size_t i = 0; i < a.Found.size(); ++i) {
        EXPECT_EQ(a.Found[i].File.Path, b.Found[i].File.Path);
        EXPECT_EQ(a.Found[i].StartFrame, b.Found[i].StartFrame);
        EXPECT_EQ(a.Found[i].StartFrame, 5u * 44100 + 77);
    }
    const auto da = library::FindDuplicates(*pg), db = library::FindDuplicates(*lite);
    ASSERT_EQ(da.Groups.size(), 1u);
    ASSERT_EQ(db.Groups.size(), 1u);
    EXPECT_EQ(da.Groups[0].Files.size(), 2u);
}


// Among 200 files, a clip of one of them, changed as the robust search allows, is found
// in its source at the place the robust search gives on the two files, and nowhere else.
TEST(Indexing, ChangedClipsAmongTwoHundredFiles)
{
    fixtures::TempDir dir;
    MakeFolder(dir, "two-hundred", 199, 2, 900);
    const TPcm source = libraryfx::Recording(40, 1234);
    const std::string sourcePath =
        std::filesystem::weakly_canonical(libraryfx::WriteAs(dir, "two-hundred/source.wav", source)).string();
    auto storage = library::OpenSqliteStorage(dir.File("library.db"));
    ASSERT_EQ(Index(*storage, dir.File("two-hundred")).Indexed, 200u);

    const TPcm clip = robustfx::Slice(source, 23 * 44100 + 4321, 10 * 44100);
    for (const robustfx::TVariant& v : robustfx::Variants()) {
        SCOPED_TRACE(v.Name);
        const TPcm changed = robustfx::Through(dir, clip, v, "clip");
        const auto result = library::FindClip(*storage, changed);
        ASSERT_EQ(result.Found.size(), 1u);
        EXPECT_EQ(result.Found[0].File.Path, sourcePath);
        const robust::TRobustResult r = robust::RobustSearch(changed, source);
        ASSERT_TRUE(r.Found);
        EXPECT_EQ(result.Found[0].StartFrame, r.Occurrences[0].StartFrame);
        EXPECT_NEAR(double(result.Found[0].StartFrame), 23.0 * 44100 + 4321, double(v.ToleranceFrames));
    }
}

}  // namespace
