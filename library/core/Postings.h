// The index's postings packed for storage: one row per (hash bucket, batch of files)
// holding every posting of those files whose hash falls in the bucket, as bytes.
//
// Why: a row per posting costs a database far more than the posting (PostgreSQL: a
// tuple header, a line pointer and a B-tree entry, about 110 bytes for 12 of data).
// Packed, a posting takes about 4 bytes and a row's overhead is shared by the tens of
// postings a batch puts into each bucket; a lookup reads the rows of the buckets its
// hashes fall in, so a bucket is kept small (2^kLowBits hashes of the 2^22).
//
// A row's bytes: per posting, sorted by (low hash bits, file, time): one byte of the
// hash's low bits, then the file's id less the row's batch (every file of a row has an
// id at or above it) and the time, each as a LEB128 varint.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "library/core/Storage.h"

namespace library {

// 16 hashes a bucket: a lookup reads about 16 times the postings of the hashes it
// wants. (Schema version 2 had 256, so a query read whole kilobytes for each hash of
// a large library; version 3 splits its rows.)
constexpr int kLowBits = 4;
constexpr int kLowBitsOfVersion2 = 8;
constexpr std::uint32_t kBuckets = std::uint32_t(1) << (22 - kLowBits);

constexpr std::uint32_t BucketOf(std::uint32_t hash, int lowBits = kLowBits) { return hash >> lowBits; }

struct TPosting {
    std::uint32_t Hash = 0;
    std::int64_t FileId = 0;
    std::uint32_t Time = 0;
    friend bool operator==(const TPosting&, const TPosting&) = default;
};

struct TPackedRow {
    std::uint32_t Bucket = 0;
    std::int64_t Batch = 0;
    std::string Data;
};

// postings of files whose ids are all >= batch; sorted here. One row per bucket used.
std::vector<TPackedRow> Pack(std::vector<TPosting>& postings, std::int64_t batch, int lowBits = kLowBits);

// Calls sink for each posting of a row. Throws TStorageError on bytes that do not
// decode (a damaged row).
void Unpack(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data,
            const std::function<void(const TPosting&)>& sink, int lowBits = kLowBits);
// A row of schema version 2 (256 hashes a bucket) as the rows of its postings now.
std::vector<TPackedRow> SplitVersion2Row(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data);

// The buckets of these hashes (sorted), sorted and unique.
std::vector<std::uint32_t> BucketsOf(std::span<const std::uint32_t> hashes);
// The postings of a row whose hash is one of hashes (sorted).
void UnpackMatching(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data,
                    std::span<const std::uint32_t> hashes, const TPostingSink& sink);
// The row without the postings of files that are not live; nothing when it keeps all.
std::optional<std::string> WithoutDeadFiles(std::uint32_t bucket, std::int64_t batch,
                                            std::span<const unsigned char> data,
                                            const std::function<bool(std::int64_t)>& live);
// The rows of the files a batch has written: (file id, its landmarks) each.
std::vector<TPackedRow> PackFiles(std::span<const std::pair<std::int64_t, const std::vector<TLandmark>*>> files,
                                  int lowBits = kLowBits);

// Postings gathered from one bucket's rows, delivered in hash order; clears them.
void EmitInHashOrder(std::vector<TPosting>& bucket, const TPostingSink& sink);

// Compaction. Every batch adds a row to each bucket it touches, so many small batches
// (a slow machine writing every few seconds, runs of a few files) leave many small
// rows: each costs a row's overhead in size and a row read in every lookup of its
// bucket. Rows of one bucket merge into one, keyed by the smallest of their batches
// (every file id of the merged row is at or above it; a batch written later has new
// ids, so its key never meets a merged row's).
struct TRowSize {
    std::uint32_t Bucket = 0;
    std::int64_t Batch = 0;
    std::int64_t Bytes = 0;
};
struct TMerge {
    std::uint32_t Bucket = 0;
    std::vector<std::int64_t> Batches;  // the rows to merge, at least two, ascending
};
// rows: ordered by (bucket, batch). Size-tiered: of each bucket, the newest rows are
// merged as long as the next older row is less than kTierFactor times what they hold
// together, so a bucket keeps a few rows of growing size (their count grows with the
// logarithm of its postings, and each posting is rewritten as often). all: every
// bucket of more than one row becomes one row.
constexpr std::int64_t kTierFactor = 4;
std::vector<TMerge> PlanMerges(std::span<const TRowSize> rows, bool all);
// The rows of one bucket (batch, data) merged into one.
TPackedRow MergeRows(std::uint32_t bucket, std::span<const std::pair<std::int64_t, std::string>> rows);
// Two rows of one bucket under one batch key, every file of newer above every file of
// older (a batch's files added later), merged into the row Pack of all their postings
// gives: postings of one low-bits value keep older's first, so the bytes are spliced
// without decoding the varints or sorting again. Throws TStorageError where a row ends
// inside a posting.
std::string MergeNewer(std::span<const unsigned char> older, std::span<const unsigned char> newer);
// Buckets a compaction takes in one transaction: other writers wait no longer than
// that part of the index takes.
constexpr std::size_t kCompactBuckets = kBuckets / 32;
// Called after each part a compaction has committed. For the tests of a compaction
// killed between its parts: with PAIRSOUND_TEST_KILL_AFTER_COMPACTION_PARTS=N in the
// environment the process kills itself once N parts are in.
void AfterCompactionPart(std::size_t partsDone);

// Packs landmarks read in file order (next gives them, false at the end) a few dozen
// files a batch of rows, handing each batch's rows to put: a migration's work.
void PackByFile(const std::function<bool(std::int64_t& fileId, TLandmark& landmark)>& next,
                const std::function<void(const std::vector<TPackedRow>&)>& put, int lowBits = kLowBits);

}  // namespace library
