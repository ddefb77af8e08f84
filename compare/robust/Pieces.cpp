// Copies edited from pieces of the larger file: a stretch cut out, other audio
// inserted, pieces reordered. The whole-file search places the largest piece (its
// best lag) and misses the rest. So the smaller file is followed window by window at
// that lag; where a good part of it matches and another does not, blocks of it are
// placed anywhere near (an FFT correlation over the neighbourhood), each block's lag
// is a candidate, and every 10-ms window goes to the lag that matches it best. Runs
// of one lag are the pieces.
#include <algorithm>
#include <cmath>

#include "compare/robust/Changed.h"
#include "compare/robust/Workers.h"

namespace robust::changed {
namespace {

constexpr std::size_t kWindowFrames = 441;              // 10 ms: the pieces' edges are this exact
constexpr double kWindowMatched = 0.7;                  // a window's similarity where it matches
constexpr std::size_t kMergeGapWindows = 5;             // runs of one lag this close are one piece
constexpr std::size_t kBlockFrames = 16384;             // 0.37 s, placed by FFT
constexpr std::size_t kMaxBlocks = 160;
constexpr double kBlockPlaced = 0.6;                    // a block's similarity that names a lag
constexpr std::int64_t kNeighbourhoodFrames = 20 * 44100;  // each side of the place, beyond its length
constexpr double kSoundingShare = 1e-3;  // windows below this share of the mean energy are quiet (30 dB)

// Per window of the smaller file: its similarity at lag (magnitude), or -1 where the
// window is quiet and says nothing.
std::vector<float> Profile(const std::vector<float>& region, std::int64_t regionFirst, const float* small,
                           std::uint64_t ns, std::int64_t lag, const std::vector<bool>& sounding)
{
    const std::size_t windows = std::size_t(ns / kWindowFrames);
    std::vector<float> profile(windows, -1.0f);
    for (std::size_t w = 0; w < windows; ++w) {
        if (!sounding[w]) continue;
        const std::int64_t at = lag - regionFirst + std::int64_t(w * kWindowFrames);
        profile[w] = at >= 0 && at + std::int64_t(kWindowFrames) <= std::int64_t(region.size())
                         ? float(std::fabs(Correlation(small + w * kWindowFrames, region.data() + at, kWindowFrames)))
                         : 0.0f;
    }
    return profile;
}

// Profile's values at lag, read from the larger file in pieces side by side (the
// frames of the place only): where the place explains nearly all the sound, or hardly
// any, that is the answer, and the neighbourhood is never read.
std::vector<float> PlaceProfile(const TReader& large, const float* small, std::uint64_t ns, std::int64_t lag,
                                const std::vector<bool>& sounding)
{
    constexpr std::size_t kPieceWindows = 64;
    const std::size_t windows = std::size_t(ns / kWindowFrames);
    std::vector<float> profile(windows, -1.0f);
    detail::ParallelFor((windows + kPieceWindows - 1) / kPieceWindows, detail::Workers(), [&](std::size_t c, std::size_t) {
        const std::size_t first = c * kPieceWindows, end = std::min(windows, first + kPieceWindows);
        const std::vector<float> x = ReadMix(large, lag + std::int64_t(first * kWindowFrames), (end - first) * kWindowFrames);
        for (std::size_t w = first; w < end; ++w)
            if (sounding[w])
                profile[w] = float(std::fabs(Correlation(small + w * kWindowFrames, x.data() + (w - first) * kWindowFrames,
                                                         kWindowFrames)));
    });
    return profile;
}

}  // namespace

std::vector<TRun> OwnerRuns(const std::vector<int>& owner, std::size_t mergeGap, const std::function<bool(const TRun&)>& keep)
{
    std::vector<TRun> runs;
    for (std::size_t w = 0; w < owner.size();) {
        std::size_t e = w;
        while (e < owner.size() && owner[e] == owner[w]) ++e;
        if (owner[w] >= 0) {
            if (!runs.empty() && runs.back().owner == owner[w] && w - runs.back().end <= mergeGap)
                runs.back().end = e;
            else
                runs.push_back({w, e, owner[w]});
        }
        w = e;
    }
    std::erase_if(runs, [&](const TRun& r) { return !keep(r); });
    // Pieces of one place with only unmatched audio between them are one damaged piece.
    for (std::size_t i = 1; i < runs.size();)
        if (runs[i].owner == runs[i - 1].owner) {
            runs[i - 1].end = runs[i].end;
            runs.erase(runs.begin() + std::ptrdiff_t(i));
        } else {
            ++i;
        }
    return runs;
}

std::optional<TEditFind> SearchEdits(const TReader& large, const float* small, std::uint64_t ns, std::int64_t lag,
                                     bool standsOut, std::vector<TBlockPlace>& placed, double* matchedShare)
{
    if (ns > kMaxEditFrames || ns < 2 * kMinPieceFrames) return std::nullopt;
    const std::size_t windows = std::size_t(ns / kWindowFrames);
    std::vector<double> energy(windows);
    double total = 0;
    for (std::size_t w = 0; w < windows; ++w) {
        for (std::size_t i = w * kWindowFrames; i < (w + 1) * kWindowFrames; ++i) energy[w] += double(small[i]) * small[i];
        total += energy[w];
    }
    std::vector<bool> sounding(windows);
    for (std::size_t w = 0; w < windows; ++w) sounding[w] = energy[w] > kSoundingShare * total / double(windows);

    const std::int64_t regionFirst = lag - kNeighbourhoodFrames;
    const std::size_t regionFrames = std::size_t(ns + 2 * kNeighbourhoodFrames);

    // One piece, or nothing: the place explains (nearly) all the sound, or hardly any
    // (unless the neighbourhood holds the whole larger file: the pieces of a short
    // one may lie where no unbroken copy could start; or the place stood out).
    const bool whole = regionFirst <= 0 && regionFirst + std::int64_t(regionFrames) >= std::int64_t(large.Frames);
    {
        const std::vector<float> at = PlaceProfile(large, small, ns, lag, sounding);
        std::size_t matched = 0, unmatched = 0;
        for (float s : at)
            if (s >= 0) ++(s >= kWindowMatched ? matched : unmatched);
        if (matchedShare && matched + unmatched > 0)
            *matchedShare = std::max(*matchedShare, double(matched) / double(matched + unmatched));
        const std::size_t minWindows = kMinPieceFrames / kWindowFrames;
        if ((matched < minWindows && !whole && !standsOut) || unmatched < minWindows) return std::nullopt;
    }
    const std::vector<float> region = ReadMix(large, regionFirst, regionFrames);

    // Where each block lies best in the neighbourhood.
    const TCorrelator correlator(region.data(), region.size(), kBlockFrames);
    const std::size_t blocks = std::min<std::size_t>(kMaxBlocks, std::size_t(ns / kBlockFrames));
    placed.assign(blocks, {0, 0, 0});
    detail::ParallelFor(blocks, detail::Workers(), [&](std::size_t b, std::size_t) {
        const std::uint64_t start = (ns - kBlockFrames) * b / std::max<std::size_t>(blocks - 1, 1);
        const auto [at, score] = correlator.BestPlace(small + start, kBlockFrames);
        placed[b] = {start, regionFirst + std::int64_t(at), score};
    });
    // Each placed block names its lag, the best blocks first.
    std::vector<TBlockPlace> byScore = placed;
    std::stable_sort(byScore.begin(), byScore.end(), [](const TBlockPlace& a, const TBlockPlace& b) { return a.score > b.score; });
    std::vector<std::int64_t> lags = {lag};
    for (const TBlockPlace& p : byScore) {
        const std::int64_t found = p.largeStart - std::int64_t(p.smallStart);
        if (p.score >= kBlockPlaced && lags.size() < kMaxPieceLines &&
            std::none_of(lags.begin(), lags.end(), [&](std::int64_t l) { return std::llabs(l - found) <= 2; }))
            lags.push_back(found);
    }
    if (lags.size() < 2) return std::nullopt;

    // Each window to the lag that matches it best; quiet windows go with the one before.
    std::vector<std::vector<float>> profiles;
    for (std::int64_t l : lags) profiles.push_back(Profile(region, regionFirst, small, ns, l, sounding));
    std::vector<int> owner(windows, -1);
    for (std::size_t w = 0; w < windows; ++w) {
        if (!sounding[w]) {
            owner[w] = w > 0 ? owner[w - 1] : -2;
            continue;
        }
        float best = kWindowMatched;
        for (std::size_t k = 0; k < lags.size(); ++k)
            if (profiles[k][w] >= best) {
                best = profiles[k][w];
                owner[w] = int(k);
            }
    }
    for (std::size_t w = windows; w-- > 0;)  // quiet windows at the start go with the first sound
        if (owner[w] == -2) owner[w] = w + 1 < windows ? owner[w + 1] : -1;
    std::size_t soundingWindows = 0, ownedWindows = 0;
    for (std::size_t w = 0; w < windows; ++w)
        if (sounding[w]) {
            ++soundingWindows;
            ownedWindows += owner[w] >= 0;
        }
    if (matchedShare && soundingWindows > 0)
        *matchedShare = std::max(*matchedShare, double(ownedWindows) / double(soundingWindows));

    const std::vector<TRun> runs = OwnerRuns(owner, kMergeGapWindows, [](const TRun& r) {
        return (r.end - r.first) * kWindowFrames >= kMinPieceFrames;
    });
    if (runs.size() < 2) return std::nullopt;
    // The pieces explain most of the sound. A copy at another tempo (its pitch kept)
    // with a cut is spliced from segments of the original's own waveform, and a few of
    // them pass as short pieces of their own while most of it matches nowhere: no edit.
    std::size_t covered = 0;
    for (const TRun& r : runs)
        for (std::size_t w = r.first; w < r.end; ++w) covered += sounding[w];
    if (covered < kMinPiecesShare * double(soundingWindows)) return std::nullopt;

    TEditFind find;
    double dot = 0, smallEnergy = 0, largeEnergy = 0;
    for (const TRun& r : runs) {
        TRobustPiece piece;
        piece.SmallStartFrame = r.first * kWindowFrames;
        // The last run reaches the smaller file's end (the part of a window left over).
        piece.SmallEndFrame = r.end == windows ? ns : r.end * kWindowFrames;
        const std::int64_t largeStart = std::int64_t(piece.SmallStartFrame) + lags[std::size_t(r.owner)];
        const std::size_t length = std::size_t(piece.SmallEndFrame - piece.SmallStartFrame);
        // Within the neighbourhood read (the windows matched there; the last run's tail
        // of less than a window may not be) and within the larger file.
        if (largeStart < std::max<std::int64_t>(0, regionFirst) ||
            largeStart + std::int64_t(length) > std::min<std::int64_t>(std::int64_t(large.Frames),
                                                                      regionFirst + std::int64_t(region.size())))
            return std::nullopt;
        piece.LargeStartFrame = std::uint64_t(largeStart);
        piece.LargeEndFrame = piece.LargeStartFrame + length;
        const float* a = small + piece.SmallStartFrame;
        const float* b = region.data() + (largeStart - regionFirst);
        double d = 0, ea = 0, eb = 0;
        for (std::size_t i = 0; i < length; ++i) {
            d += double(a[i]) * b[i];
            ea += double(a[i]) * a[i];
            eb += double(b[i]) * b[i];
        }
        piece.Similarity = ea > 0 && eb > 0 ? std::fabs(d) / std::sqrt(ea * eb) : 0;
        // Each piece must be an occurrence of its own length.
        if (piece.Similarity < FoundSimilarity(length)) return std::nullopt;
        dot += std::fabs(d);
        smallEnergy += ea;
        largeEnergy += eb;
        find.pieces.push_back(piece);
    }
    find.similarity = std::min(1.0, dot / std::sqrt(smallEnergy * largeEnergy));
    return find;
}

}  // namespace robust::changed
