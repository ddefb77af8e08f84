/*
 * Turns lists of (hash, file, time) postings into compact byte rows and back, and reworks stored
 * rows without touching the database. Pack is the common way in: splitting, filtering, merging and
 * bulk packing gather plain postings, then hand them over to be sorted and encoded. MergeNewer is
 * the exception and splices encoded bytes, so it depends on the very order Pack writes. A row's
 * bytes hold neither its bucket nor its batch, so a reader must pass the same bucket, batch and
 * low-bit count the row was written with.
 */
#include "library/core/Postings.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace library {
namespace {

// Seven bits a byte, lowest first, with the high bit set on every byte but the last: 300 becomes
// AC 02, and a value below 128 takes one byte.
void PutVarint(std::string& out, std::uint64_t v)
{
    while (v >= 0x80) {
        out += char((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += char(v);
}

// Leaves at just past the varint, so calls can follow one another through a row. Throws when the
// data ends before a byte with a clear high bit, or when ten bytes pass without one.
std::uint64_t GetVarint(std::span<const unsigned char> data, std::size_t& at)
{
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (at >= data.size()) break;
        const unsigned char byte = data[at++];
        v |= std::uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return v;
    }
    throw TStorageError("a damaged row of the index");
}

}  // namespace

std::vector<TPackedRow> Pack(std::vector<TPosting>& postings, std::int64_t batch, int lowBits)
{
    // The bucket is the top part of the hash, so sorting by the whole hash also brings each
    // bucket's postings together. That is why comparing with the last row alone is enough to start
    // a new one.
    std::sort(postings.begin(), postings.end(), [](const TPosting& a, const TPosting& b) {
        if (a.Hash != b.Hash) return a.Hash < b.Hash;
        return a.FileId != b.FileId ? a.FileId < b.FileId : a.Time < b.Time;
    });
    std::vector<TPackedRow> rows;
    for (const TPosting& p : postings) {
        // The difference is stored unsigned; a file below the batch would wrap round to a huge
        // value.
        if (p.FileId < batch) throw std::logic_error("a posting's file is below its batch");
        const std::uint32_t bucket = BucketOf(p.Hash, lowBits);
        if (rows.empty() || rows.back().Bucket != bucket) rows.push_back({bucket, batch, {}});
        std::string& out = rows.back().Data;
        // With 4 low bits, batch 200 and a posting of hash 0x123, file 205, time 300, the row is
        // bucket 0x12 and the bytes are 03 05 AC 02.
        out += char(p.Hash & ((1u << lowBits) - 1));
        PutVarint(out, std::uint64_t(p.FileId - batch));
        PutVarint(out, p.Time);
    }
    return rows;
}

void Unpack(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data,
            const std::function<void(const TPosting&)>& sink, int lowBits)
{
    for (std::size_t at = 0; at < data.size();) {
        TPosting p;
        // With 4 low bits a byte of 0x10 or more cannot come from Pack, and would spill into the
        // bucket's bits of the hash. With 8 low bits every byte passes.
        if (data[at] >> lowBits) throw TStorageError("a damaged row of the index");
        p.Hash = (bucket << lowBits) | data[at++];
        p.FileId = batch + std::int64_t(GetVarint(data, at));
        const std::uint64_t time = GetVarint(data, at);
        // The varint can carry 64 bits but the field holds 32, so a larger value is refused rather
        // than cut short.
        if (time > UINT32_MAX) throw TStorageError("a damaged row of the index");
        p.Time = std::uint32_t(time);
        sink(p);
    }
}

std::vector<TPackedRow> SplitVersion2Row(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data)
{
    std::vector<TPosting> postings;
    // The bucket is numbered in the old width here. Hash 0x5A3 sits in old bucket 5 with low byte
    // A3, and Pack files it under bucket 0x5A with low bits 3, so one old row gives at most 16 new
    // ones.
    Unpack(bucket, batch, data, [&](const TPosting& p) { postings.push_back(p); }, kLowBitsOfVersion2);
    return Pack(postings, batch);
}

std::vector<std::uint32_t> BucketsOf(std::span<const std::uint32_t> hashes)
{
    std::vector<std::uint32_t> out;
    for (const std::uint32_t h : hashes)
        if (out.empty() || out.back() != BucketOf(h)) out.push_back(BucketOf(h));
    return out;
}

void UnpackMatching(std::uint32_t bucket, std::int64_t batch, std::span<const unsigned char> data,
                    std::span<const std::uint32_t> hashes, const TPostingSink& sink)
{
    // The hashes of this bucket: a short run of the sorted list, as a set of low bits,
    // so a posting of another hash is passed over with a test and two varints skipped.
    const auto first = std::lower_bound(hashes.begin(), hashes.end(), bucket << kLowBits);
    // Bucket 5 covers hashes 80 to 95, so the run ends before the first hash at or above 96.
    const auto last = std::lower_bound(first, hashes.end(), (bucket + 1) << kLowBits);
    if (first == last) return;
    // 256 bits, one for each value a byte can take, so any byte read from the row indexes within
    // the array. Low value 3 is bit 3 of word 0.
    std::uint64_t wanted[4] = {0, 0, 0, 0};
    static_assert(kLowBits <= 8);
    for (auto h = first; h != last; ++h) {
        const std::uint32_t low = *h & ((1u << kLowBits) - 1);
        wanted[low >> 6] |= std::uint64_t(1) << (low & 63);
    }
    for (std::size_t at = 0; at < data.size();) {
        const unsigned char low = data[at++];
        if (!(wanted[low >> 6] & (std::uint64_t(1) << (low & 63)))) {
            // A varint ends at its first byte with a clear high bit, so passing two such bytes
            // skips the file and the time without decoding them.
            for (int varints = 0; varints < 2 && at < data.size(); ++at)
                if (!(data[at] & 0x80)) ++varints;
            continue;
        }
        const std::int64_t file = batch + std::int64_t(GetVarint(data, at));
        const std::uint64_t time = GetVarint(data, at);
        if (time > UINT32_MAX) throw TStorageError("a damaged row of the index");
        sink((bucket << kLowBits) | low, file, std::uint32_t(time));
    }
}

std::optional<std::string> WithoutDeadFiles(std::uint32_t bucket, std::int64_t batch,
                                            std::span<const unsigned char> data,
                                            const std::function<bool(std::int64_t)>& live)
{
    std::vector<TPosting> kept;
    bool dropped = false;
    Unpack(bucket, batch, data, [&](const TPosting& p) {
        if (live(p.FileId))
            kept.push_back(p);
        else
            dropped = true;
    });
    // No value means the stored row can stay as it is; an empty string means that no posting is
    // left in it.
    if (!dropped) return std::nullopt;
    std::vector<TPackedRow> rows = Pack(kept, batch);
    return rows.empty() ? std::string() : std::move(rows.front().Data);
}

std::vector<TPackedRow> PackFiles(std::span<const std::pair<std::int64_t, const std::vector<TLandmark>*>> files,
                                  int lowBits)
{
    if (files.empty()) return {};
    // The files may come in any order, so the smallest id is sought first: Pack refuses a file
    // below its batch.
    std::int64_t batch = files.front().first;
    std::size_t count = 0;
    for (const auto& [id, landmarks] : files) {
        batch = std::min(batch, id);
        count += landmarks->size();
    }
    std::vector<TPosting> postings;
    postings.reserve(count);
    for (const auto& [id, landmarks] : files)
        for (const TLandmark& l : *landmarks) postings.push_back({l.Hash, id, l.Time});
    return Pack(postings, batch, lowBits);
}

void AfterCompactionPart(std::size_t partsDone)
{
    // Read once, at the first call. An unset variable or text that is not a number gives 0, which
    // turns the kill off.
    static const long killAfter = [] {
        const char* n = std::getenv("PAIRSOUND_TEST_KILL_AFTER_COMPACTION_PARTS");
        return n ? std::atol(n) : 0;
    }();
    if (killAfter > 0 && partsDone >= std::size_t(killAfter)) std::raise(SIGKILL);
}

void EmitInHashOrder(std::vector<TPosting>& bucket, const TPostingSink& sink)
{
    // Only the hash is compared, so postings of one hash come out in no particular order among
    // themselves.
    std::sort(bucket.begin(), bucket.end(), [](const TPosting& a, const TPosting& b) { return a.Hash < b.Hash; });
    for (const TPosting& p : bucket) sink(p.Hash, p.FileId, p.Time);
    bucket.clear();
}

std::vector<TMerge> PlanMerges(std::span<const TRowSize> rows, bool all)
{
    std::vector<TMerge> out;
    for (std::size_t first = 0; first < rows.size();) {
        std::size_t end = first;
        while (end < rows.size() && rows[end].Bucket == rows[first].Bucket) ++end;
        // rows[first, end): one bucket, oldest first. Take the newest while the next
        // older is small beside them.
        std::size_t from = end - 1;
        // Sizes 1000, 30, 10, oldest first: 10 is held, 30 is below 40 and joins, 1000 is not
        // below 160 and stays. The last two rows are merged.
        std::int64_t held = rows[from].Bytes;
        while (from > first && (all || rows[from - 1].Bytes < kTierFactor * held)) held += rows[--from].Bytes;
        if (end - from >= 2) {
            TMerge& m = out.emplace_back();
            m.Bucket = rows[first].Bucket;
            for (std::size_t i = from; i < end; ++i) m.Batches.push_back(rows[i].Batch);
        }
        first = end;
    }
    return out;
}

TPackedRow MergeRows(std::uint32_t bucket, std::span<const std::pair<std::int64_t, std::string>> rows)
{
    std::vector<TPosting> postings;
    std::int64_t batch = INT64_MAX;
    for (const auto& [b, data] : rows) {
        // Each row is decoded against its own batch and encoded again against the smallest. File
        // 130 is stored as 2 under batch 128 and as 30 under batch 100.
        batch = std::min(batch, b);
        Unpack(bucket, b, {reinterpret_cast<const unsigned char*>(data.data()), data.size()},
               [&](const TPosting& p) { postings.push_back(p); });
    }
    std::vector<TPackedRow> packed = Pack(postings, batch);
    if (packed.size() > 1) throw std::logic_error("merged rows of more than one bucket");
    return packed.empty() ? TPackedRow{bucket, batch, {}} : std::move(packed.front());
}

namespace {

// The end of the posting that begins at `at`: its low-bits byte and two varints.
std::size_t PostingEnd(std::span<const unsigned char> row, std::size_t at)
{
    // The low-bits byte is stepped over first, since its high bit may be part of the value and
    // says nothing about a varint.
    ++at;
    for (int varints = 0; varints < 2; ++at) {
        if (at >= row.size()) throw TStorageError("a damaged row of the index");
        if (!(row[at] & 0x80)) ++varints;
    }
    return at;
}

}  // namespace

std::string MergeNewer(std::span<const unsigned char> older, std::span<const unsigned char> newer)
{
    std::string out;
    // Both rows share one batch, so the stored file differences stay valid and the result is
    // exactly as long as the two together.
    out.resize(older.size() + newer.size());
    char* to = out.data();
    auto copy = [&](std::span<const unsigned char> row, std::size_t from, std::size_t end) {
        std::copy(row.begin() + std::ptrdiff_t(from), row.begin() + std::ptrdiff_t(end), to);
        to += end - from;
    };
    std::size_t a = 0, b = 0;
    while (a < older.size() && b < newer.size()) {
        // The run of older's postings up to newer's next low bits, then newer's of those.
        const unsigned char low = newer[b];
        // Equal low bits are taken from older first, which matches Pack's order because older's
        // file ids are the lower ones. With low bits 1, 3, 3 in older and 3, 5 in newer, the first
        // pass copies 1, 3, 3 and then newer's 3; the 5 follows as the tail.
        std::size_t end = a;
        while (end < older.size() && older[end] <= low) end = PostingEnd(older, end);
        copy(older, a, end);
        a = end;
        end = b;
        while (end < newer.size() && newer[end] == low) end = PostingEnd(newer, end);
        copy(newer, b, end);
        b = end;
    }
    // At most one of the two rows has anything left here.
    copy(older, a, older.size());
    copy(newer, b, newer.size());
    return out;
}

void PackByFile(const std::function<bool(std::int64_t& fileId, TLandmark& landmark)>& next,
                const std::function<void(const std::vector<TPackedRow>&)>& put, int lowBits)
{
    constexpr std::size_t kFilesPerBatch = 64;
    std::vector<std::pair<std::int64_t, std::vector<TLandmark>>> files;
    auto flush = [&] {
        // The view points into files, so put must be done with before files is cleared.
        std::vector<std::pair<std::int64_t, const std::vector<TLandmark>*>> view;
        for (const auto& [id, landmarks] : files) view.push_back({id, &landmarks});
        put(PackFiles(view, lowBits));
        files.clear();
    };
    std::int64_t id = 0;
    TLandmark l;
    while (next(id, l)) {
        // Only the last file is compared, so next must give all landmarks of a file in one run.
        if (files.empty() || files.back().first != id) {
            // The flush waits for the 65th file to begin, so a file's landmarks are never divided
            // between two batches.
            if (files.size() == kFilesPerBatch) flush();
            files.push_back({id, {}});
        }
        files.back().second.push_back(l);
    }
    // Hands over the last, usually partial batch. When next gave nothing at all, put is still
    // called once, with no rows.
    flush();
}

}  // namespace library
