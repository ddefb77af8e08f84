#include "library/core/Search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "compare/robust/RobustSearch.h"
#include "library/core/DecodeFile.h"
#include "library/core/Postings.h"

namespace library {
namespace {

constexpr std::size_t kMaxChecked = 16;              // candidates a find checks
constexpr std::uint64_t kWindowMarginFrames = 3 * kSampleRate;  // around a candidate
// A hash that this many postings share says little (silence, a steady tone) and would
// cost a quadratic number of pair votes: left out of the duplicates' join.
constexpr std::size_t kMaxPostingsPerHash = 64;
// A pair of files is checked when its best offset gathers at least this many votes
// and this share of the shorter file's landmarks. Unrelated files stay below a handful.
constexpr int kMinPairVotes = 12;
constexpr double kMinPairShare = 0.02;
constexpr std::size_t kMaxFilesForJoin = std::size_t(1) << 20;
constexpr std::int64_t kOffsetBias = std::int64_t(1) << 23;  // offsets of ±54 hours in 24 bits

// Votes per offset of one file, and the best local maxima, each summed over its
// neighbours (a landmark's time may move by a hop between copies).
template <class Emit>
void BestOffsets(std::vector<std::pair<std::int64_t, int>>& votes, std::int64_t separation, Emit emit)
{
    std::sort(votes.begin(), votes.end());
    std::vector<std::pair<int, std::int64_t>> scored;  // score, offset
    for (std::size_t i = 0; i < votes.size(); ++i) {
        int score = votes[i].second;
        if (i > 0 && votes[i - 1].first == votes[i].first - 1) score += votes[i - 1].second;
        if (i + 1 < votes.size() && votes[i + 1].first == votes[i].first + 1) score += votes[i + 1].second;
        if (score >= kMinVotes) scored.push_back({score, votes[i].first});
    }
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::int64_t> taken;
    for (const auto& [score, offset] : scored) {
        bool near = false;
        for (const std::int64_t t : taken) near = near || std::abs(t - offset) < separation;
        if (near) continue;
        taken.push_back(offset);
        emit(offset, score);
    }
}

struct TJoinPosting {
    std::uint32_t Hash;
    std::uint32_t File;  // dense index
    std::uint32_t Time;
};

struct TPair {
    std::uint32_t A, B;
    int Votes;
};

// The join of two posting lists (each in hash order) on the hash: every two postings
// of one hash in two files vote for that pair at their time offset, packed as
// (a, b, offset) into one word. same: one list joined with itself, each pair once with
// a < b; else a is the left posting's file, b the right's.
void JoinVotes(const std::vector<TJoinPosting>& left, const std::vector<TJoinPosting>& right, bool same,
               std::vector<std::uint64_t>& pairVotes)
{
    pairVotes.clear();
    auto vote = [&](const TJoinPosting& a, const TJoinPosting& b) {
        const std::int64_t offset = std::int64_t(b.Time) - std::int64_t(a.Time) + kOffsetBias;
        if (offset < 0 || offset >= 2 * kOffsetBias) return;
        pairVotes.push_back((std::uint64_t(a.File) << 44) | (std::uint64_t(b.File) << 24) | std::uint64_t(offset));
    };
    for (std::size_t i = 0, j = 0; i < left.size();) {
        const std::uint32_t hash = left[i].Hash;
        std::size_t iEnd = i;
        while (iEnd < left.size() && left[iEnd].Hash == hash) ++iEnd;
        while (j < right.size() && right[j].Hash < hash) ++j;
        std::size_t jEnd = j;
        while (jEnd < right.size() && right[jEnd].Hash == hash) ++jEnd;
        if (iEnd - i <= kMaxPostingsPerHash && jEnd - j <= kMaxPostingsPerHash) {
            for (std::size_t x = i; x < iEnd; ++x)
                for (std::size_t y = same ? x + 1 : j; y < jEnd; ++y) {
                    TJoinPosting a = left[x], b = right[y];
                    if (a.File == b.File) continue;
                    if (same && a.File > b.File) std::swap(a, b);
                    vote(a, b);
                }
        }
        i = iEnd;
        j = jEnd;
    }
}

// The pairs whose best offset gathers enough votes, counted by sorting the votes.
template <class Emit>
void ProposePairs(std::vector<std::uint64_t>& pairVotes, const std::vector<const TFileRecord*>& byIndex, Emit emit)
{
    std::sort(pairVotes.begin(), pairVotes.end());
    for (std::size_t i = 0; i < pairVotes.size();) {
        const std::uint64_t key = pairVotes[i] >> 24;
        std::vector<std::pair<std::int64_t, int>> offsets;
        for (; i < pairVotes.size() && (pairVotes[i] >> 24) == key;) {
            const std::uint64_t v = pairVotes[i];
            std::size_t j = i;
            while (j < pairVotes.size() && pairVotes[j] == v) ++j;
            offsets.push_back({std::int64_t(v & 0xFFFFFF), int(j - i)});
            i = j;
        }
        const auto a = std::uint32_t(key >> 20), b = std::uint32_t(key & 0xFFFFF);
        const double shorter = double(std::min(byIndex[a]->Landmarks, byIndex[b]->Landmarks));
        int best = 0;
        BestOffsets(offsets, 1, [&](std::int64_t, int score) { best = std::max(best, score); });
        if (best >= kMinPairVotes && best >= kMinPairShare * shorter) emit(a, b, best);
    }
    pairVotes.clear();
}

std::map<std::int64_t, TFileRecord> LiveFiles(TStorage& storage)
{
    std::map<std::int64_t, TFileRecord> files;
    for (TFileRecord& f : storage.Files())
        if (f.Error.empty()) files.emplace(f.Id, std::move(f));
    return files;
}

// The change of the smaller file against the larger, as an occurrence of the robust
// search gives it; of the larger against the smaller where inverse.
TCopyChange ChangeOf(const robust::TRobustOccurrence& o, bool inverse)
{
    TCopyChange c;
    c.Speed = inverse ? 1 / o.Speed : o.Speed;
    c.Tempo = inverse ? 1 / o.Tempo : o.Tempo;
    c.PitchCents = inverse ? -o.PitchCents : o.PitchCents;
    c.Pieces = o.Pieces.size();
    return c;
}

}  // namespace

std::vector<TCandidate> Candidates(TStorage& storage, std::span<const TLandmark> query, std::size_t limit,
                                   std::int64_t separationHops, bool anySpeed)
{
    // The query as it is, and as the file's audio would hold it at each other speed:
    // (hash, variant, query time) for every landmark of every variant.
    struct TQueryPosting {
        std::uint32_t Hash;
        std::uint32_t Variant;
        std::uint32_t Time;
    };
    std::vector<double> speeds{1};
    std::vector<TQueryPosting> wanted;
    for (const TLandmark& l : query) wanted.push_back({l.Hash, 0, l.Time});
    if (anySpeed) {
        // The other speeds look at a sample of the buckets only: each lookup reads whole
        // buckets, and twenty factors would read most of the index. A true place keeps
        // enough votes (a sample of 1 in `every` of at least ~128 landmarks).
        const std::uint32_t every = std::uint32_t(std::clamp<std::size_t>(std::bit_floor(query.size() / 128 + 1), 1, 8));
        for (const double speed : SpeedFactors()) {
            const auto variant = std::uint32_t(speeds.size());
            speeds.push_back(speed);
            for (const TLandmark& l : AtSpeed(query, 1 / speed))
                if (BucketOf(l.Hash) % every == 0) wanted.push_back({l.Hash, variant, l.Time});
        }
    }
    std::sort(wanted.begin(), wanted.end(), [](const TQueryPosting& a, const TQueryPosting& b) {
        return a.Hash != b.Hash ? a.Hash < b.Hash : a.Variant != b.Variant ? a.Variant < b.Variant : a.Time < b.Time;
    });
    // hashes[i]'s query postings are wanted[from[i], from[i + 1]).
    std::vector<std::uint32_t> hashes;
    std::vector<std::uint32_t> from;
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (hashes.empty() || hashes.back() != wanted[i].Hash) {
            hashes.push_back(wanted[i].Hash);
            from.push_back(std::uint32_t(i));
        }
    from.push_back(std::uint32_t(wanted.size()));

    // A vote per (file, variant, offset), packed into one word and counted by sorting:
    // far cheaper than a map per file for the many chance hits of a large index.
    const std::uint64_t kinds = speeds.size();
    std::vector<std::uint64_t> votes;
    storage.Lookup(hashes, [&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        const auto at = std::lower_bound(hashes.begin(), hashes.end(), hash);
        if (at == hashes.end() || *at != hash || file < 0) return;
        const std::size_t i = std::size_t(at - hashes.begin());
        for (std::uint32_t k = from[i]; k < from[i + 1]; ++k) {
            const std::int64_t offset = std::int64_t(time) - std::int64_t(wanted[k].Time) + kOffsetBias;
            if (offset < 0 || offset >= 2 * kOffsetBias) continue;
            votes.push_back(((std::uint64_t(file) * kinds + wanted[k].Variant) << 24) | std::uint64_t(offset));
        }
    });
    std::sort(votes.begin(), votes.end());

    const std::int64_t separation = std::max<std::int64_t>(separationHops, 1);
    std::vector<TCandidate> all;
    std::vector<std::pair<std::int64_t, int>> list;
    for (std::size_t i = 0; i < votes.size();) {
        const std::uint64_t key = votes[i] >> 24;
        list.clear();
        for (; i < votes.size() && (votes[i] >> 24) == key;) {
            std::size_t j = i;
            while (j < votes.size() && votes[j] == votes[i]) ++j;
            list.push_back({std::int64_t(votes[i] & 0xFFFFFF) - kOffsetBias, int(j - i)});
            i = j;
        }
        const auto file = std::int64_t(key / kinds);
        const double speed = speeds[std::size_t(key % kinds)];
        // Twenty more tries make twenty times the chance hits: a place at another speed
        // needs twice the votes.
        const int atLeast = speed == 1 ? kMinVotes : 2 * kMinVotes;
        BestOffsets(list, separation, [&](std::int64_t offset, int score) {
            if (score >= atLeast) all.push_back({file, offset, score, speed});
        });
    }
    std::sort(all.begin(), all.end(), [](const TCandidate& a, const TCandidate& b) {
        if (a.Votes != b.Votes) return a.Votes > b.Votes;
        if (a.FileId != b.FileId) return a.FileId < b.FileId;
        return a.OffsetHops != b.OffsetHops ? a.OffsetHops < b.OffsetHops : a.Speed < b.Speed;
    });
    // One place found at neighbouring speeds is one candidate: its best.
    std::vector<TCandidate> out;
    for (const TCandidate& c : all) {
        if (out.size() == limit) break;
        bool near = false;
        for (const TCandidate& o : out) near = near || (o.FileId == c.FileId && std::abs(o.OffsetHops - c.OffsetHops) < separation);
        if (!near) out.push_back(c);
    }
    return out;
}

TAudioSource AudioFromDisk()
{
    return [](const TFileRecord& f, std::uint64_t first, std::uint64_t frames) {
        return DecodeStretch(f.Path, first, frames);
    };
}

TFindResult FindClip(TStorage& storage, std::span<const std::int16_t> clip, const TAudioSource& source, bool anySpeed)
{
    TFindResult result;
    result.ClipFrames = clip.size() / 2;
    const std::vector<TLandmark> query = Fingerprint(clip);
    result.Landmarks = query.size();
    const std::int64_t clipHops = std::int64_t(result.ClipFrames / kHopFrames);
    const std::vector<TCandidate> proposed = Candidates(storage, query, 4 * kMaxChecked, clipHops + 1, anySpeed);
    std::vector<std::int64_t> ids;
    for (const TCandidate& c : proposed) ids.push_back(c.FileId);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // Only the candidates' own rows: a query's cost does not grow with the file count.
    std::map<std::int64_t, TFileRecord> files;
    for (TFileRecord& f : storage.FilesWithIds(ids))
        if (f.Error.empty()) files.emplace(f.Id, std::move(f));
    for (const TCandidate& c : proposed)
        if (files.count(c.FileId)) result.Candidates.push_back(c);
    if (result.Candidates.size() > kMaxChecked) result.Candidates.resize(kMaxChecked);
    if (!source) return result;

    for (const TCandidate& c : result.Candidates) {
        const TFileRecord& file = files.at(c.FileId);
        const std::uint64_t frames = file.Frames;
        // The check runs on the stretch of the file around the proposed place, read
        // alone: its cost depends on the clip's length, not the file's.
        const std::int64_t proposed = c.OffsetHops * kHopFrames;
        const std::uint64_t first =
            std::uint64_t(std::clamp<std::int64_t>(proposed - std::int64_t(kWindowMarginFrames), 0, std::int64_t(frames)));
        // A clip played faster covers more of the file.
        const auto covered = std::uint64_t(std::ceil(double(result.ClipFrames) * c.Speed));
        const std::uint64_t last = std::min<std::uint64_t>(
            frames, std::uint64_t(std::max<std::int64_t>(proposed, 0)) + covered + kWindowMarginFrames);
        if (last <= first) continue;
        const std::vector<std::int16_t> window = source(file, first, last - first);
        if (window.empty()) continue;
        const robust::TRobustResult r = robust::RobustSearch(clip, window);
        if (!r.Found) continue;
        const bool whole = first == 0 && last == frames && window.size() / 2 == frames;
        for (const robust::TRobustOccurrence& o : r.Occurrences) {
            TFound found;
            found.File = file;
            found.Votes = c.Votes;
            found.Similarity = o.Similarity;
            // The clip against the file: the other way round where the clip is the larger.
            found.Change = ChangeOf(o, r.LargerIsFirst);
            if (!r.LargerIsFirst) {
                found.StartFrame = first + o.StartFrame;
                found.EndFrame = first + o.EndFrame;
                found.SameRecording = whole && r.SameRecording;
            } else if (whole && r.SameRecording) {
                // The file is no shorter than the clip only when they are one recording.
                found.StartFrame = 0;
                found.EndFrame = frames;
                found.SameRecording = true;
            } else {
                continue;  // the file is a piece of the clip, not a place of it
            }
            bool seen = false;
            for (const TFound& f : result.Found)
                seen = seen || (f.File.Id == found.File.Id && f.StartFrame < found.EndFrame &&
                                found.StartFrame < f.EndFrame);
            if (!seen) result.Found.push_back(std::move(found));
        }
    }
    std::stable_sort(result.Found.begin(), result.Found.end(), [](const TFound& a, const TFound& b) {
        if (a.Similarity != b.Similarity) return a.Similarity > b.Similarity;
        return a.File.Path != b.File.Path ? a.File.Path < b.File.Path : a.StartFrame < b.StartFrame;
    });
    return result;
}

TDuplicatesResult FindDuplicates(TStorage& storage, const std::function<void(std::size_t, std::size_t)>& progress,
                                 const std::atomic<bool>* stop)
{
    TDuplicatesResult result;
    const std::map<std::int64_t, TFileRecord> files = LiveFiles(storage);
    if (files.size() > kMaxFilesForJoin) throw std::length_error("too many files for the duplicates' search");
    std::unordered_map<std::int64_t, std::uint32_t> dense;
    std::vector<const TFileRecord*> byIndex;
    // Dense indices in path order: which pairs are checked first, and so how a group
    // is joined and what it reports, follows the files' names, not the order in which
    // the indexer happened to write them (their ids).
    for (const auto& [id, f] : files) byIndex.push_back(&f);
    std::sort(byIndex.begin(), byIndex.end(), [](const TFileRecord* a, const TFileRecord* b) { return a->Path < b->Path; });
    for (const TFileRecord* f : byIndex) dense.emplace(f->Id, std::uint32_t(dense.size()));

    // Every posting of a live file, in hash order: files by their dense index.
    std::vector<TJoinPosting> postings;
    storage.ScanAll([&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        const auto d = dense.find(file);
        if (d != dense.end()) postings.push_back({hash, d->second, time});  // else a file's old version
    });

    // Pairs at the same speed, then pairs in which the second file is the first played
    // faster, at each factor (slower is the same pair the other way round): the first
    // file's landmarks moved to that speed, joined with everyone's as they are.
    std::vector<TPair> pairs;
    std::set<std::pair<std::uint32_t, std::uint32_t>> proposed;
    auto propose = [&](std::vector<std::uint64_t>& pairVotes) {
        ProposePairs(pairVotes, byIndex, [&](std::uint32_t a, std::uint32_t b, int votes) {
            if (proposed.insert({std::min(a, b), std::max(a, b)}).second) pairs.push_back({std::min(a, b), std::max(a, b), votes});
        });
    };
    std::vector<std::uint64_t> pairVotes;
    JoinVotes(postings, postings, true, pairVotes);
    propose(pairVotes);
    std::vector<TJoinPosting> moved;
    for (const double speed : SpeedFactors()) {
        if (speed <= 1) continue;
        moved.clear();
        TLandmark m;
        for (const TJoinPosting& p : postings)
            if (AtSpeed(TLandmark{p.Hash, p.Time}, speed, m)) moved.push_back({m.Hash, p.File, m.Time});
        std::sort(moved.begin(), moved.end(), [](const TJoinPosting& x, const TJoinPosting& y) { return x.Hash < y.Hash; });
        JoinVotes(moved, postings, false, pairVotes);
        propose(pairVotes);
    }
    moved = {};
    postings = {};
    // Ordered by their first file, so its audio is decoded once.
    std::sort(pairs.begin(), pairs.end(), [](const TPair& x, const TPair& y) { return x.A != y.A ? x.A < y.A : x.B < y.B; });
    result.PairsProposed = pairs.size();

    std::vector<std::uint32_t> parent(byIndex.size());
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    std::vector<double> groupSimilarity(byIndex.size(), 1.0);
    std::vector<TChangedMember> changed;

    // Through the decoded audio, not copies of it: the audio layer holds what it must.
    std::uint32_t decodedA = UINT32_MAX;
    std::unique_ptr<TOpenedFile> audioA;
    std::size_t done = 0;
    for (const TPair& p : pairs) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        if (progress) progress(done, pairs.size());
        ++done;
        if (root(p.A) == root(p.B)) continue;  // already one recording
        if (decodedA != p.A) {
            audioA = std::make_unique<TOpenedFile>(byIndex[p.A]->Path);
            decodedA = p.A;
        }
        const TOpenedFile audioB(byIndex[p.B]->Path);
        if (!audioA->Audio() || !audioB.Audio()) continue;
        const robust::TRobustResult r = robust::RobustSearch(*audioA->Audio(), *audioB.Audio());
        ++result.PairsChecked;
        if (!r.Found) continue;
        if (r.SameRecording) {
            const std::uint32_t ra = root(p.A), rb = root(p.B);
            parent[rb] = ra;
            groupSimilarity[ra] = std::min({groupSimilarity[ra], groupSimilarity[rb], r.Occurrences[0].Similarity});
            const TCopyChange change = ChangeOf(r.Occurrences[0], false);
            if (!change.Unchanged())
                changed.push_back({*byIndex[r.LargerIsFirst ? p.B : p.A], *byIndex[r.LargerIsFirst ? p.A : p.B], change});
            continue;
        }
        const TFileRecord& whole = *byIndex[r.LargerIsFirst ? p.A : p.B];
        const TFileRecord& part = *byIndex[r.LargerIsFirst ? p.B : p.A];
        for (const robust::TRobustOccurrence& o : r.Occurrences)
            result.Contained.push_back({part, whole, o.StartFrame, o.EndFrame, o.Similarity, ChangeOf(o, false)});
    }
    if (progress) progress(pairs.size(), pairs.size());

    std::map<std::uint32_t, TDuplicateGroup> groups;
    for (std::uint32_t i = 0; i < byIndex.size(); ++i) groups[root(i)].Files.push_back(*byIndex[i]);
    for (auto& [r, g] : groups) {
        if (g.Files.size() < 2) continue;
        g.Similarity = groupSimilarity[r];
        for (const TChangedMember& m : changed)
            if (root(dense.at(m.Copy.Id)) == r) g.Changed.push_back(m);
        std::sort(g.Changed.begin(), g.Changed.end(),
                  [](const TChangedMember& a, const TChangedMember& b) { return a.Copy.Path < b.Copy.Path; });
        result.Groups.push_back(std::move(g));
    }
    std::stable_sort(result.Groups.begin(), result.Groups.end(),
                     [](const TDuplicateGroup& a, const TDuplicateGroup& b) { return a.Files.size() > b.Files.size(); });
    std::sort(result.Contained.begin(), result.Contained.end(), [](const TContainment& a, const TContainment& b) {
        if (a.Whole.Path != b.Whole.Path) return a.Whole.Path < b.Whole.Path;
        return a.StartFrame != b.StartFrame ? a.StartFrame < b.StartFrame : a.Part.Path < b.Part.Path;
    });
    return result;
}

}  // namespace library
