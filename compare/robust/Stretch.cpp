// Copies with their tempo changed and their pitch kept (broadcast time compression).
// Such a copy is spliced from short segments of the original, each the original's
// own waveform, laid along a line of the new tempo: so no stretch of its waveform
// matches the original over seconds (the whole-file search misses it, and so does the
// speed search's waveform step), while the speed search's envelope step places the
// line. Blocks shorter than a segment are then placed one by one near that line, and
// the line through their places gives the factor and the start.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "compare/robust/Blocks.h"
#include "compare/robust/Changed.h"
#include "compare/robust/Lines.h"
#include "compare/robust/Workers.h"

namespace robust::changed {
namespace {

constexpr std::size_t kTempoBlockFrames = 2048;        // 46 ms, within one spliced segment
constexpr std::size_t kMaxTempoBlocks = 400;
constexpr std::int64_t kGuessRadiusFrames = 3087;      // 70 ms: the envelope's place and the splices' jitter
constexpr std::int64_t kLineRadiusFrames = 882;        // 20 ms about the fitted line
constexpr double kBlockPlaced = 0.6;                   // blocks below this do not place the line
constexpr double kMinTempoChange = 0.0005;             // closer to 1: the unchanged search's
constexpr double kSoundingShare = 1e-3;                // of the mean block energy
// Pitch: the shifts tried (cents), first on a grid whose step leaves a block's
// waveform alike (a 5-cent error turns 46 ms at 2 kHz by a tenth of a period), then
// finer about the best; the envelope places tried; fewer blocks on the grid.
constexpr double kMaxPitchCents = 120;
constexpr double kPitchGridCents = 10;
constexpr double kPitchFineCents = 2;
constexpr double kPitchFineSpan = 6;          // each side of the grid's best: past half its step
constexpr double kMinPitchCents = 3;          // closer to 0: the unchanged search's
constexpr std::size_t kPitchPlaces = 2;
constexpr std::size_t kPitchGridBlocks = 48;
constexpr double kPitchGridSimilarity = 0.5;  // a grid's best below this: no copy there
// Most searches that reach the pitch search hold no copy at all: a first pass over the
// grid with a third of its blocks rules a place out when even its best stays below
// kPitchGridSimilarity (a true copy's blocks match at 0.9 and more at the right shift,
// so a third of them tells as well), and the full grid runs only where it does not.
constexpr std::size_t kPitchScreenBlocks = 16;
constexpr std::size_t kEnvelopeFrames = 441;  // 10 ms per envelope value
// The first minute of a longer smaller file places it and gives its shift: resampled
// copies of all of it would cost its length many times over.
constexpr std::uint64_t kMaxPitchFrames = 60 * 44100;

struct TPoint {
    double small, large, score;
};

// Each block's best place within radius of the line.
// The blocks of one signal: at their starts in x, or (packed) one after another.
struct TBlocks {
    const float* x;
    bool packed;
    const float* Block(std::size_t b, std::uint64_t start) const { return packed ? x + b * kTempoBlockFrames : x + start; }
};

std::vector<TPoint> PlaceAlong(const TReader& large, const TBlocks& blocks, const std::vector<std::uint64_t>& starts,
                               double start, double factor, std::int64_t radius)
{
    std::vector<TPoint> points(starts.size(), {0, 0, 0});
    detail::ParallelFor(starts.size(), detail::Workers(), [&](std::size_t b, std::size_t) {
        const double predicted = start + factor * double(starts[b]);
        const std::int64_t first = std::int64_t(std::llround(predicted)) - radius;
        const std::size_t count = std::size_t(2 * radius) + kTempoBlockFrames;
        const std::vector<float> region = ReadMix(large, first, count);
        const TCorrelator correlator(region.data(), region.size(), kTempoBlockFrames);
        std::vector<float> scores;
        correlator.Scores(blocks.Block(b, starts[b]), kTempoBlockFrames, scores);
        std::size_t at = 0;
        for (std::size_t p = 1; p < scores.size(); ++p)
            if (std::fabs(scores[p]) > std::fabs(scores[at])) at = p;
        points[b] = {double(starts[b]), double(first + std::int64_t(at)), scores.empty() ? 0.0 : std::fabs(scores[at])};
    });
    return points;
}

// Least squares through the points within band of the line, twice, the band halved:
// a splice can put a block off the line by up to a segment's search range.
bool FitLine(const std::vector<TPoint>& points, double& start, double& factor, double band)
{
    for (int pass = 0; pass < 3; ++pass, band /= 2) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (const TPoint& p : points) {
            if (p.score < kBlockPlaced || std::fabs(p.large - (start + factor * p.small)) > band) continue;
            n += 1;
            sx += p.small;
            sy += p.large;
            sxx += p.small * p.small;
            sxy += p.small * p.large;
        }
        const double d = n * sxx - sx * sx;
        if (n < 8 || !(d > 0)) return false;
        factor = (n * sxy - sx * sy) / d;
        start = (sy - factor * sx) / n;
    }
    return true;
}

// Blocks spread over x (n values), count of them at most, at least spacing apart, the
// quiet ones left out.
std::vector<std::uint64_t> BlockStarts(const float* x, std::size_t n, std::size_t count,
                                       std::size_t spacing = 2 * kTempoBlockFrames)
{
    count = std::min(count, n / spacing);
    std::vector<std::uint64_t> starts;
    std::vector<double> energy;
    double total = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint64_t s = (n - kTempoBlockFrames) * b / std::max<std::size_t>(count - 1, 1);
        double e = 0;
        for (std::size_t i = 0; i < kTempoBlockFrames; ++i) e += double(x[s + i]) * x[s + i];
        starts.push_back(s);
        energy.push_back(e);
        total += e;
    }
    for (std::size_t b = starts.size(); b-- > 0;)
        if (!(energy[b] > kSoundingShare * total / double(starts.size()))) starts.erase(starts.begin() + std::ptrdiff_t(b));
    return starts;
}

double MeanScore(const std::vector<TPoint>& points)
{
    double sum = 0;
    for (const TPoint& p : points) sum += p.score;
    return points.empty() ? 0 : sum / double(points.size());
}

// The line through the blocks of x near a first guess of it, and the mean similarity
// of the blocks close to it; false where too few blocks place it (similarity is then
// theirs at their best near the guess: how close chance came).
bool FollowLine(const TReader& large, const TBlocks& x, const std::vector<std::uint64_t>& starts, double& start,
                double& factor, double& similarity)
{
    const std::vector<TPoint> near = PlaceAlong(large, x, starts, start, factor, kGuessRadiusFrames);
    if (!FitLine(near, start, factor, double(kGuessRadiusFrames))) {
        similarity = MeanScore(near);
        return false;
    }
    similarity = MeanScore(PlaceAlong(large, x, starts, start, factor, kLineRadiusFrames));
    return true;
}

// The line through the placed blocks, robust to the blocks off it (their starts in
// the smaller file rise, so every pair gives a slope); false with too few.
bool LineThrough(const std::vector<TBlockPlace>& placed, double& start, double& factor)
{
    std::vector<std::pair<double, double>> points;
    for (const TBlockPlace& p : placed)
        if (p.score >= kBlockPlaced) points.emplace_back(double(p.smallStart), double(p.largeStart));
    if (points.size() < 4) return false;
    const detail::TLine line = detail::TheilSenLine(points, 1.0);
    start = line.offset;
    factor = line.factor;
    return true;
}

// The log energy of 10-ms frames, its mean removed: a pitch shift keeps it. Made a
// stretch at a time, so the larger file's is never held whole: the floor needs the
// whole file's energy and the values the mean of their logs, so passes over the file
// sum those first; the frames' energies are kept for the later passes up to
// heldValues of them, else read again.
class TPitchEnvelope {
public:
    // mix: the file's mono mix (frames values), or null to read the file.
    TPitchEnvelope(const TReader& file, const float* mix, std::uint64_t frames, std::size_t heldValues)
        : file_(file), mix_(mix), count_(std::size_t(frames / kEnvelopeFrames))
    {
        double total = 0;
        if (count_ <= heldValues) {
            energy_.resize(count_);
            Energies(0, count_, energy_.data());
            for (double e : energy_) total += e;
        } else {
            Passes([&](const double* e, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k) total += e[k];
            });
        }
        // A floor 40 dB under the mean, so near silence is flat rather than noise.
        floor_ = 1e-4 * total / double(std::max<std::size_t>(count_, 1)) + 1e-9;
        double mean = 0;
        const auto addLogs = [&](const double* e, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) mean += float(std::log(e[k] + floor_));
        };
        if (energy_.size() == count_)
            addLogs(energy_.data(), count_);
        else
            Passes(addLogs);
        mean_ = float(mean / double(std::max<std::size_t>(count_, 1)));
    }

    std::size_t Size() const { return count_; }

    // Values [first, first + n).
    void Values(std::size_t first, std::size_t n, float* out) const
    {
        std::vector<double> read;
        const double* e = energy_.data() + first;
        if (energy_.size() != count_) {
            read.resize(n);
            Energies(first, n, read.data());
            e = read.data();
        }
        for (std::size_t k = 0; k < n; ++k) out[k] = float(std::log(e[k] + floor_)) - mean_;
    }

    std::vector<float> All() const
    {
        std::vector<float> out(count_);
        Values(0, count_, out.data());
        return out;
    }

private:
    static constexpr std::size_t kChunkValues = 1024;  // read by one worker at a time
    static constexpr std::size_t kPassValues = 256 * kChunkValues;

    // The energies of frames [first, first + n).
    void Energies(std::size_t first, std::size_t n, double* out) const
    {
        // Each worker's buffers made once (fresh pages for every chunk cost as much as the sums).
        const std::size_t workers = detail::Workers();
        std::vector<std::vector<float>> mixes(workers);
        std::vector<std::vector<std::int16_t>> frames(workers);
        detail::ParallelFor((n + kChunkValues - 1) / kChunkValues, workers, [&](std::size_t c, std::size_t worker) {
            const std::size_t from = c * kChunkValues, m = std::min(kChunkValues, n - from);
            const float* x = mix_ ? mix_ + (first + from) * kEnvelopeFrames : nullptr;
            if (!x) {
                std::vector<float>& read = mixes[worker];
                read.resize(kChunkValues * kEnvelopeFrames);
                ReadMix(file_, std::int64_t((first + from) * kEnvelopeFrames), m * kEnvelopeFrames, read.data(), frames[worker]);
                x = read.data();
            }
            for (std::size_t k = 0; k < m; ++k) {
                double e = 0;
                for (std::size_t i = k * kEnvelopeFrames; i < (k + 1) * kEnvelopeFrames; ++i) e += double(x[i]) * x[i];
                out[from + k] = e;
            }
        });
    }

    // One pass over the whole file's energies, in order.
    void Passes(const std::function<void(const double*, std::size_t)>& each) const
    {
        std::vector<double> e(std::min(count_, kPassValues));
        for (std::size_t first = 0; first < count_; first += kPassValues) {
            const std::size_t n = std::min(kPassValues, count_ - first);
            Energies(first, n, e.data());
            each(e.data(), n);
        }
    }

    const TReader& file_;
    const float* mix_;
    std::size_t count_;
    std::vector<double> energy_;  // every frame's, where held
    double floor_ = 0;
    float mean_ = 0;
};

// The blocks at starts (frames of x resampled to factor times its length: its pitch
// lowered by factor) of that resampled signal, one after another (Catmull-Rom); only
// they are made, not the whole of it.
std::vector<float> ResampledBlocks(const float* x, std::size_t n, double factor, const std::vector<std::uint64_t>& starts)
{
    std::vector<float> out(starts.size() * kTempoBlockFrames);
    for (std::size_t b = 0; b < starts.size(); ++b)
        for (std::size_t j = 0; j < kTempoBlockFrames; ++j) {
            out[b * kTempoBlockFrames + j] = float(detail::CatmullRom(x, n, double(starts[b] + j) / factor));
        }
    return out;
}

}  // namespace

std::optional<TTempoFind> SearchTempo(const TReader& large, const float* small, std::uint64_t ns,
                                      const std::vector<TBlockPlace>& placed)
{
    double start = 0, factor = 1, similarity = 0;
    if (!LineThrough(placed, start, factor)) return std::nullopt;
    if (!(std::fabs(factor - 1) >= kMinTempoChange && std::fabs(factor - 1) <= kMaxTempoChange) ||
        ns < 4 * kTempoBlockFrames)
        return std::nullopt;
    if (!FollowLine(large, {small, false}, BlockStarts(small, std::size_t(ns), kMaxTempoBlocks), start, factor, similarity))
        return std::nullopt;
    if (!(std::fabs(factor - 1) >= kMinTempoChange && std::fabs(factor - 1) <= kMaxTempoChange)) return std::nullopt;
    return TTempoFind{std::int64_t(std::llround(start)), factor, similarity};
}

namespace {

// Offsets of the placed blocks this far apart belong to different pieces; the factor
// of the pieces' lines is the one at which their offsets gather closest, within
// about kGatherFrames (the jitter of a long block's place at another tempo).
constexpr double kPieceGapFrames = 2 * kGuessRadiusFrames;
constexpr double kGatherFrames = kGuessRadiusFrames / 2;
constexpr double kGatherStep = 0.0005;
constexpr std::size_t kMergeGapBlocks = 2;  // unmatched blocks between runs of one line

constexpr std::size_t kMaxPieceBlocks = 1600;
// A piece's edge: the place, on a grid of kEdgeStepFrames within kEdgeSpanFrames of
// its first guess, where the blocks just before and just after it differ most in how
// well they match the piece's line.
constexpr std::size_t kEdgeStepFrames = 110;  // 2.5 ms
constexpr std::size_t kEdgeSpanFrames = kTempoBlockFrames;

// x: n values; at: the first guess, in x's frames; end: the piece ends there (else
// begins).
// A piece that ends before a pause holds the pause (as an edit's quiet windows go
// with the piece before them): quiet: the energy of 10 ms below which x is quiet.
double Edge(const TReader& large, const float* x, std::uint64_t n, double offset, double factor, double at, bool end,
            double quiet)
{
    const double lo = std::max(double(kTempoBlockFrames), at - double(kEdgeSpanFrames));
    const double hi = std::min(double(n - kTempoBlockFrames), at + double(kEdgeSpanFrames));
    if (!(lo <= hi)) return at;
    std::vector<std::uint64_t> starts;
    std::vector<double> places;
    for (double p = lo; p <= hi; p += kEdgeStepFrames) {
        const std::uint64_t q = std::uint64_t(std::llround(p));
        places.push_back(double(q));
        starts.push_back(q - kTempoBlockFrames);  // the block before
        starts.push_back(q);                      // the block after
    }
    const std::vector<TPoint> points = PlaceAlong(large, {x, false}, starts, offset, factor, kLineRadiusFrames);
    std::size_t best = 0;
    double bestDifference = -2;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const double before = points[2 * i].score, after = points[2 * i + 1].score;
        const double difference = end ? before - after : after - before;
        if (difference > bestDifference) {
            bestDifference = difference;
            best = i;
        }
    }
    double edge = places[best];
    if (end)
        for (std::uint64_t p = std::uint64_t(edge); p + kEnvelopeFrames <= n; p += kEnvelopeFrames) {
            double e = 0;
            for (std::uint64_t i = p; i < p + kEnvelopeFrames; ++i) e += double(x[i]) * x[i];
            if (e >= quiet) break;
            edge = double(p + kEnvelopeFrames);
        }
    return edge;
}

// The factor at which the offsets (y - factor * x) of the points gather closest: the
// pairs' closeness summed over a grid of factors.
double GatheringFactor(const std::vector<TPoint>& points, double centre, double span)
{
    double best = centre, bestSum = -1;
    for (double f = centre - span; f <= centre + span + 1e-9; f += kGatherStep) {
        double sum = 0;
        for (std::size_t i = 0; i < points.size(); ++i)
            for (std::size_t j = i + 1; j < points.size(); ++j) {
                const double d = (points[i].large - f * points[i].small - (points[j].large - f * points[j].small)) / kGatherFrames;
                sum += std::exp(-d * d);
            }
        if (sum > bestSum) {
            bestSum = sum;
            best = f;
        }
    }
    return best;
}

// One factor for all lines, each its own offset: least squares through the points of
// each line within band of it, the band halved each pass. False with too few points.
bool FitLines(const std::vector<std::vector<TPoint>>& points, std::vector<double>& offsets, double& factor, double band)
{
    for (int pass = 0; pass < 3; ++pass, band /= 2) {
        double sxy = 0, sxx = 0, total = 0;
        std::vector<double> mx(offsets.size()), my(offsets.size()), n(offsets.size());
        const auto near = [&](std::size_t l, const TPoint& p) {
            return p.score >= kBlockPlaced && std::fabs(p.large - (offsets[l] + factor * p.small)) <= band;
        };
        for (std::size_t l = 0; l < offsets.size(); ++l) {
            for (const TPoint& p : points[l])
                if (near(l, p)) {
                    n[l] += 1;
                    mx[l] += p.small;
                    my[l] += p.large;
                }
            if (n[l] == 0) continue;
            mx[l] /= n[l];
            my[l] /= n[l];
            for (const TPoint& p : points[l])
                if (near(l, p)) {
                    sxy += (p.small - mx[l]) * (p.large - my[l]);
                    sxx += (p.small - mx[l]) * (p.small - mx[l]);
                }
            total += n[l];
        }
        if (total < 8 || !(sxx > 0)) return false;
        factor = sxy / sxx;
        for (std::size_t l = 0; l < offsets.size(); ++l)
            if (n[l] > 0) offsets[l] = my[l] - factor * mx[l];
    }
    return true;
}

}  // namespace

std::optional<TLinePiecesFind> SearchLinePieces(const TReader& large, const float* x, std::uint64_t nx,
                                                const std::vector<TBlockPlace>& placed, double centre, double span)
{
    // Within the factors asked for, and not so near 1 that the unchanged search decides.
    const auto allowed = [&](double f) { return std::fabs(f - 1) >= kMinTempoChange && std::fabs(f - centre) <= span; };
    if (nx < 2 * kMinPieceFrames) return std::nullopt;
    std::vector<TPoint> good;
    for (const TBlockPlace& p : placed)
        if (p.score >= kBlockPlaced) good.push_back({double(p.smallStart), double(p.largeStart), p.score});
    if (good.size() < 3) return std::nullopt;
    double factor = GatheringFactor(good, centre, span);
    // The groups of offsets at that factor, the largest first: a line each.
    std::vector<double> offsets;
    for (const TPoint& p : good) offsets.push_back(p.large - factor * p.small);
    std::sort(offsets.begin(), offsets.end());
    std::vector<std::pair<std::size_t, double>> groups;  // size, median offset
    for (std::size_t i = 0; i < offsets.size();) {
        std::size_t e = i + 1;
        while (e < offsets.size() && offsets[e] - offsets[e - 1] <= kPieceGapFrames) ++e;
        // A block alone names no line: a chance place as often as a piece.
        if (e - i >= 2) groups.emplace_back(e - i, offsets[(i + e) / 2]);
        i = e;
    }
    if (groups.size() < 2) return std::nullopt;
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (groups.size() > kMaxPieceLines) groups.resize(kMaxPieceLines);
    std::vector<double> lines;
    for (const auto& g : groups) lines.push_back(g.second);

    // Each line followed by the short blocks near it, one factor for all; the blocks
    // overlap by half, so the pieces' edges fall between close blocks.
    const std::vector<std::uint64_t> starts = BlockStarts(x, std::size_t(nx), kMaxPieceBlocks, kTempoBlockFrames / 2);
    if (starts.size() < 8) return std::nullopt;
    const auto placeAll = [&](std::int64_t radius) {
        std::vector<std::vector<TPoint>> near;
        for (double offset : lines) near.push_back(PlaceAlong(large, {x, false}, starts, offset, factor, radius));
        return near;
    };
    {
        std::vector<std::vector<TPoint>> near = placeAll(kGuessRadiusFrames);
        // A block counts for the line it matches best only.
        for (std::size_t b = 0; b < starts.size(); ++b) {
            std::size_t best = 0;
            for (std::size_t l = 1; l < lines.size(); ++l)
                if (near[l][b].score > near[best][b].score) best = l;
            for (std::size_t l = 0; l < lines.size(); ++l)
                if (l != best) near[l][b].score = 0;
        }
        if (!FitLines(near, lines, factor, double(kGuessRadiusFrames))) return std::nullopt;
    }
    if (!allowed(factor)) return std::nullopt;
    // Once more through the blocks placed close to the lines, which place them best.
    if (FitLines(placeAll(kLineRadiusFrames), lines, factor, double(kLineRadiusFrames)) && !allowed(factor))
        return std::nullopt;
    const std::vector<std::vector<TPoint>> at = placeAll(kLineRadiusFrames);

    // Each block to the line it matches best; runs of one line are the pieces.
    std::vector<int> owner(starts.size(), -1);
    for (std::size_t b = 0; b < starts.size(); ++b) {
        double best = kBlockPlaced;
        for (std::size_t l = 0; l < lines.size(); ++l)
            if (at[l][b].score >= best) {
                best = at[l][b].score;
                owner[b] = int(l);
            }
    }
    // A piece's edges first halfway between the last block of one run and the next
    // block, then where the matching of its line stops.
    double quiet = 0;
    for (std::uint64_t i = 0; i < nx; ++i) quiet += double(x[i]) * x[i];
    quiet *= kSoundingShare * double(kEnvelopeFrames) / double(nx);
    const auto middle = [&](std::size_t b) { return double(starts[b]) + 0.5 * kTempoBlockFrames; };
    // A run that begins or ends within a short interruption of x's ends reaches them
    // (as interruptions between runs of one line are bridged).
    const auto atStart = [&](const TRun& r) { return r.first <= kMergeGapBlocks; };
    const auto atEnd = [&](const TRun& r) { return r.end + kMergeGapBlocks >= starts.size(); };
    const auto coarseFirst = [&](const TRun& r) { return atStart(r) ? 0.0 : 0.5 * (middle(r.first - 1) + middle(r.first)); };
    const auto coarseEnd = [&](const TRun& r) {
        return atEnd(r) ? double(nx) : 0.5 * (middle(r.end - 1) + middle(r.end));
    };
    const auto firstFrame = [&](const TRun& r) {
        return atStart(r) ? 0.0 : Edge(large, x, nx, lines[std::size_t(r.owner)], factor, coarseFirst(r), false, quiet);
    };
    const auto endFrame = [&](const TRun& r) {
        return atEnd(r) ? double(nx) : Edge(large, x, nx, lines[std::size_t(r.owner)], factor, coarseEnd(r), true, quiet);
    };
    const std::vector<TRun> runs = OwnerRuns(
        owner, kMergeGapBlocks, [&](const TRun& r) { return coarseEnd(r) - coarseFirst(r) >= double(kMinPieceFrames); });
    if (runs.size() < 2) return std::nullopt;
    std::size_t covered = 0;
    for (const TRun& r : runs) covered += r.end - r.first;
    if (double(covered) < kMinPiecesShare * double(starts.size())) return std::nullopt;

    TLinePiecesFind find;
    find.factor = factor;
    double sum = 0;
    for (const TRun& r : runs) {
        TRobustPiece piece;
        const double first = firstFrame(r), end = endFrame(r);
        const double offset = lines[std::size_t(r.owner)];
        const double largeFirst = offset + factor * first, largeEnd = offset + factor * end;
        if (largeFirst < 0 || largeEnd > double(large.Frames)) return std::nullopt;
        piece.SmallStartFrame = std::uint64_t(std::llround(first));
        piece.SmallEndFrame = std::uint64_t(std::llround(end));
        piece.LargeStartFrame = std::uint64_t(std::llround(largeFirst));
        piece.LargeEndFrame = std::uint64_t(std::llround(largeEnd));
        double s = 0;
        for (std::size_t b = r.first; b < r.end; ++b) s += at[std::size_t(r.owner)][b].score;
        piece.Similarity = s / double(r.end - r.first);
        sum += s;
        find.pieces.push_back(piece);
    }
    find.similarity = sum / double(covered);
    return find;
}

// A copy with its pitch shifted and its tempo kept is spliced, as a tempo change is,
// from short segments, each the original's waveform played faster or slower. Its
// energy envelope is the original's: that places it. Resampled back by the right
// shift, it is a copy at another tempo (1 / shift), which the blocks follow as above;
// the shift is the one whose blocks match best.
std::optional<TPitchFind> SearchPitch(const TReader& large, const float* small, std::uint64_t ns, double& reached)
{
    if (ns < 8 * kTempoBlockFrames) return std::nullopt;
    const std::uint64_t used = std::min(ns, kMaxPitchFrames);
    const detail::TPitchSizes sizes = detail::PitchSizes();
    const std::vector<float> smallEnvelope = TPitchEnvelope(large, small, used, used).All();
    const TPitchEnvelope largeEnvelope(large, nullptr, large.Frames, sizes.HeldValues);
    if (largeEnvelope.Size() < smallEnvelope.size()) return std::nullopt;
    // The best places, each at least half the smaller file from the others: each the
    // best score (the first of equals) not near one taken. Since every lag that ranks
    // above a place lies near one taken before it, at most (kPitchPlaces - 1) times the
    // width of a place's neighbourhood do: only that many best lags are kept as the
    // scores stream by, and they hold every place.
    const std::size_t half = smallEnvelope.size() / 2;
    const std::size_t kept = (kPitchPlaces - 1) * (half > 0 ? 2 * half - 1 : 0) + 1;
    using TLag = std::pair<float, std::size_t>;  // score, lag
    const auto better = [](const TLag& a, const TLag& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); };
    std::vector<TLag> bestLags;  // a heap, the worst on top
    // Each half of the smaller file's envelope too, its best lag: an edited copy's
    // envelope may match the whole nowhere better than a regular beat does everywhere,
    // while each half matches at its own piece's place.
    const std::size_t secondHalf = smallEnvelope.size() - half;
    TLag halves[2] = {{-2.0f, 0}, {-2.0f, 0}};
    StreamedScores(
        largeEnvelope.Size(),
        {{smallEnvelope.data(), smallEnvelope.size()}, {smallEnvelope.data(), half}, {smallEnvelope.data() + secondHalf, half}},
        sizes.ChunkValues, [&](std::size_t first, std::size_t n, float* out) { largeEnvelope.Values(first, n, out); },
        [&](std::size_t block, std::size_t first, std::size_t n, const float* scores) {
            for (std::size_t i = 0; i < n; ++i) {
                const TLag lag{scores[i], first + i};
                if (block > 0) {
                    if (better(lag, halves[block - 1])) halves[block - 1] = lag;
                } else if (bestLags.size() < kept) {
                    bestLags.push_back(lag);
                    std::push_heap(bestLags.begin(), bestLags.end(), better);
                } else if (better(lag, bestLags.front())) {
                    std::pop_heap(bestLags.begin(), bestLags.end(), better);
                    bestLags.back() = lag;
                    std::push_heap(bestLags.begin(), bestLags.end(), better);
                }
            }
        });
    std::sort(bestLags.begin(), bestLags.end(), better);
    std::vector<std::size_t> places;
    const auto apart = [&](std::size_t lag) {
        return std::none_of(places.begin(), places.end(), [&](std::size_t p) { return (p > lag ? p - lag : lag - p) < half; });
    };
    for (const TLag& lag : bestLags) {
        if (places.size() == kPitchPlaces) break;
        if (apart(lag.second)) places.push_back(lag.second);
    }
    // The halves' places, as places of the whole smaller file, within its length of
    // each other: a cut or an insertion between its pieces (chance puts them so in a
    // long larger file rarely, so a search that finds nothing seldom pays for a place
    // more). The better half's place, unless near one taken.
    if (halves[1].second >= secondHalf) {
        const std::size_t first = halves[0].second, second = halves[1].second - secondHalf;
        const std::size_t lag = better(halves[1], halves[0]) ? second : first;
        if ((first > second ? first - second : second - first) <= smallEnvelope.size() && apart(lag)) places.push_back(lag);
    }

    // The blocks' mean similarity at a shift, the line kept at the envelope's place. The
    // screen takes the blocks' best near the envelope's line also where too few lie on
    // one line to follow it (an edited copy's piece may hold only a few of them).
    const auto matchAt = [&](double cents, double lag, std::size_t blocks, double* start, double* factor, bool screen = false) {
        const double shift = std::exp2(cents / 1200);
        // The blocks chosen on the smaller file as it is, where they lie once resampled.
        std::vector<std::uint64_t> starts = BlockStarts(small, std::size_t(used), blocks);
        for (std::uint64_t& start : starts) start = std::uint64_t(std::llround(double(start) * shift));
        const std::vector<float> back = ResampledBlocks(small, std::size_t(used), shift, starts);
        double s = lag, f = 1 / shift, similarity = 0;
        const bool followed = FollowLine(large, {back.data(), true}, starts, s, f, similarity);
        reached = std::max(reached, similarity);
        if (!followed) return screen ? similarity : 0.0;
        if (start) *start = s;
        if (factor) *factor = f;
        return similarity;
    };
    std::optional<TPitchFind> best;
    for (std::size_t place : places) {
        const double lag = double(place * kEnvelopeFrames);
        double screenBest = 0;
        for (double c = -kMaxPitchCents; c <= kMaxPitchCents; c += kPitchGridCents)
            if (std::fabs(c) >= kMinPitchCents) screenBest = std::max(screenBest, matchAt(c, lag, kPitchScreenBlocks, nullptr, nullptr, true));
        if (screenBest < kPitchGridSimilarity) continue;
        double gridBest = 0, gridCents = 0;
        for (double c = -kMaxPitchCents; c <= kMaxPitchCents; c += kPitchGridCents) {
            if (std::fabs(c) < kMinPitchCents) continue;
            const double m = matchAt(c, lag, kPitchGridBlocks, nullptr, nullptr);
            if (m > gridBest) {
                gridBest = m;
                gridCents = c;
            }
        }
        if (gridBest < kPitchGridSimilarity) continue;
        // Finer about the grid's best, then the peak between steps from the parabola
        // through the best and its neighbours.
        std::vector<std::pair<double, double>> fine;
        for (double c = gridCents - kPitchFineSpan; c <= gridCents + kPitchFineSpan + 1e-9; c += kPitchFineCents)
            fine.push_back({c, matchAt(c, lag, kMaxTempoBlocks, nullptr, nullptr)});
        std::size_t at = 0;
        for (std::size_t i = 1; i < fine.size(); ++i)
            if (fine[i].second > fine[at].second) at = i;
        double cents = fine[at].first;
        if (at > 0 && at + 1 < fine.size()) {
            const double a = fine[at - 1].second, b = fine[at].second, c = fine[at + 1].second;
            if (a - 2 * b + c < 0) cents += 0.5 * (a - c) / (a - 2 * b + c) * kPitchFineCents;
        }
        if (std::fabs(cents) < kMinPitchCents) continue;
        double start = 0, factor = 1;
        const double similarity = matchAt(cents, lag, kMaxTempoBlocks, &start, &factor);
        if (best && best->similarity >= similarity) continue;
        best = TPitchFind{std::int64_t(std::llround(start)), cents, similarity};
    }
    return best;
}

}  // namespace robust::changed

namespace robust::detail {
namespace {
std::atomic<std::size_t> pitchChunkValues{TPitchSizes{}.ChunkValues}, pitchHeldValues{TPitchSizes{}.HeldValues};
}  // namespace

TPitchSizes PitchSizes() { return {pitchChunkValues.load(), pitchHeldValues.load()}; }
void SetPitchSizes(const TPitchSizes& sizes)
{
    pitchChunkValues.store(sizes.ChunkValues);
    pitchHeldValues.store(sizes.HeldValues);
}

}  // namespace robust::detail
