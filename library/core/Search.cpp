#include "library/core/Search.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>

#include "compare/robust/RobustSearch.h"
#include "library/core/DecodeFile.h"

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

std::map<std::int64_t, TFileRecord> LiveFiles(TStorage& storage)
{
    std::map<std::int64_t, TFileRecord> files;
    for (TFileRecord& f : storage.Files())
        if (f.Error.empty()) files.emplace(f.Id, std::move(f));
    return files;
}

}  // namespace

std::vector<TCandidate> Candidates(TStorage& storage, std::span<const TLandmark> query, std::size_t limit,
                                   std::int64_t separationHops)
{
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> timesOf;  // hash -> query times
    for (const TLandmark& l : query) timesOf[l.Hash].push_back(l.Time);
    std::vector<std::uint32_t> hashes;
    hashes.reserve(timesOf.size());
    for (const auto& [h, t] : timesOf) hashes.push_back(h);
    std::sort(hashes.begin(), hashes.end());

    std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, int>> votes;  // file -> offset -> votes
    storage.Lookup(hashes, [&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        auto& perFile = votes[file];
        for (const std::uint32_t q : timesOf[hash]) ++perFile[std::int64_t(time) - std::int64_t(q)];
    });

    std::vector<TCandidate> out;
    for (const auto& entry : votes) {
        const std::int64_t file = entry.first;  // a variable: clang 14 cannot capture a structured binding
        std::vector<std::pair<std::int64_t, int>> list(entry.second.begin(), entry.second.end());
        BestOffsets(list, std::max<std::int64_t>(separationHops, 1),
                    [&](std::int64_t offset, int score) { out.push_back({file, offset, score}); });
    }
    std::sort(out.begin(), out.end(), [](const TCandidate& a, const TCandidate& b) {
        if (a.Votes != b.Votes) return a.Votes > b.Votes;
        return a.FileId != b.FileId ? a.FileId < b.FileId : a.OffsetHops < b.OffsetHops;
    });
    if (out.size() > limit) out.resize(limit);
    return out;
}

TAudioSource AudioFromDisk()
{
    return [](const TFileRecord& f) { return DecodeWhole(f.Path, nullptr); };
}

TFindResult FindClip(TStorage& storage, std::span<const std::int16_t> clip, const TAudioSource& source)
{
    TFindResult result;
    result.ClipFrames = clip.size() / 2;
    const std::vector<TLandmark> query = Fingerprint(clip);
    result.Landmarks = query.size();
    const std::int64_t clipHops = std::int64_t(result.ClipFrames / kHopFrames);
    const std::map<std::int64_t, TFileRecord> files = LiveFiles(storage);
    for (const TCandidate& c : Candidates(storage, query, 4 * kMaxChecked, clipHops + 1))
        if (files.count(c.FileId)) result.Candidates.push_back(c);
    if (result.Candidates.size() > kMaxChecked) result.Candidates.resize(kMaxChecked);
    if (!source) return result;

    std::int64_t decodedId = -1;
    std::vector<std::int16_t> audio;
    for (const TCandidate& c : result.Candidates) {
        const TFileRecord& file = files.at(c.FileId);
        if (decodedId != c.FileId) {
            audio = source(file);
            decodedId = c.FileId;
        }
        const std::uint64_t frames = audio.size() / 2;
        if (frames == 0) continue;
        // The check runs on the stretch of the file around the proposed place: its cost
        // depends on the clip's length, not the file's.
        const std::int64_t proposed = c.OffsetHops * kHopFrames;
        const std::uint64_t first =
            std::uint64_t(std::clamp<std::int64_t>(proposed - std::int64_t(kWindowMarginFrames), 0, std::int64_t(frames)));
        const std::uint64_t last = std::min<std::uint64_t>(
            frames, std::uint64_t(std::max<std::int64_t>(proposed, 0)) + result.ClipFrames + kWindowMarginFrames);
        if (last <= first) continue;
        const std::span<const std::int16_t> window(audio.data() + 2 * first, 2 * (last - first));
        const robust::TRobustResult r = robust::RobustSearch(clip, window);
        if (!r.Found) continue;
        const bool whole = first == 0 && last == frames;
        for (const robust::TRobustOccurrence& o : r.Occurrences) {
            TFound found;
            found.File = file;
            found.Votes = c.Votes;
            found.Similarity = o.Similarity;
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
    for (const auto& [id, f] : files) {
        dense.emplace(id, std::uint32_t(byIndex.size()));
        byIndex.push_back(&f);
    }

    // The self-join of the index: every two postings of one hash in two files vote for
    // that pair at their time offset, packed as (a, b, offset) into one word and counted
    // by sorting.
    std::vector<std::uint64_t> pairVotes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> group;  // file index, time
    std::uint32_t groupHash = 0;
    auto flush = [&] {
        if (group.size() <= kMaxPostingsPerHash)
            for (std::size_t i = 0; i < group.size(); ++i)
                for (std::size_t j = i + 1; j < group.size(); ++j) {
                    auto a = group[i], b = group[j];
                    if (a.first == b.first) continue;
                    if (a.first > b.first) std::swap(a, b);
                    const std::int64_t offset = std::int64_t(b.second) - std::int64_t(a.second) + kOffsetBias;
                    if (offset < 0 || offset >= 2 * kOffsetBias) continue;
                    pairVotes.push_back((std::uint64_t(a.first) << 44) | (std::uint64_t(b.first) << 24) |
                                        std::uint64_t(offset));
                }
        group.clear();
    };
    storage.ScanAll([&](std::uint32_t hash, std::int64_t file, std::uint32_t time) {
        const auto d = dense.find(file);
        if (d == dense.end()) return;  // a file's old version
        if (hash != groupHash) flush();
        groupHash = hash;
        group.push_back({d->second, time});
    });
    flush();
    std::sort(pairVotes.begin(), pairVotes.end());

    struct TPair {
        std::uint32_t A, B;
        int Votes;
    };
    std::vector<TPair> pairs;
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
        if (best >= kMinPairVotes && best >= kMinPairShare * shorter) pairs.push_back({a, b, best});
    }
    pairVotes = {};
    result.PairsProposed = pairs.size();

    std::vector<std::uint32_t> parent(byIndex.size());
    std::iota(parent.begin(), parent.end(), 0u);
    auto root = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    std::vector<double> groupSimilarity(byIndex.size(), 1.0);

    // Pairs come ordered by their first file, so its audio is decoded once.
    std::uint32_t decodedA = UINT32_MAX;
    std::vector<std::int16_t> audioA;
    std::size_t done = 0;
    for (const TPair& p : pairs) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        if (progress) progress(done, pairs.size());
        ++done;
        if (root(p.A) == root(p.B)) continue;  // already one recording
        if (decodedA != p.A) {
            audioA = DecodeWhole(byIndex[p.A]->Path, nullptr);
            decodedA = p.A;
        }
        const std::vector<std::int16_t> audioB = DecodeWhole(byIndex[p.B]->Path, nullptr);
        if (audioA.empty() || audioB.empty()) continue;
        const robust::TRobustResult r = robust::RobustSearch(audioA, audioB);
        ++result.PairsChecked;
        if (!r.Found) continue;
        if (r.SameRecording) {
            const std::uint32_t ra = root(p.A), rb = root(p.B);
            parent[rb] = ra;
            groupSimilarity[ra] = std::min({groupSimilarity[ra], groupSimilarity[rb], r.Occurrences[0].Similarity});
            continue;
        }
        const TFileRecord& whole = *byIndex[r.LargerIsFirst ? p.A : p.B];
        const TFileRecord& part = *byIndex[r.LargerIsFirst ? p.B : p.A];
        for (const robust::TRobustOccurrence& o : r.Occurrences)
            result.Contained.push_back({part, whole, o.StartFrame, o.EndFrame, o.Similarity});
    }
    if (progress) progress(pairs.size(), pairs.size());

    std::map<std::uint32_t, TDuplicateGroup> groups;
    for (std::uint32_t i = 0; i < byIndex.size(); ++i) groups[root(i)].Files.push_back(*byIndex[i]);
    for (auto& [r, g] : groups) {
        if (g.Files.size() < 2) continue;
        g.Similarity = groupSimilarity[r];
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
