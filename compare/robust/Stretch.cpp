// Copies with their tempo changed and their pitch kept (broadcast time compression).
// Such a copy is spliced from short segments of the original, each the original's
// own waveform, laid along a line of the new tempo: so no stretch of its waveform
// matches the original over seconds (the whole-file search misses it, and so does the
// speed search's waveform step), while the speed search's envelope step places the
// line. Blocks shorter than a segment are then placed one by one near that line, and
// the line through their places gives the factor and the start.
#include <algorithm>
#include <cmath>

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
constexpr double kMaxTempoChange = 0.06;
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

// Blocks spread over x (n values), count of them at most, the quiet ones left out.
std::vector<std::uint64_t> BlockStarts(const float* x, std::size_t n, std::size_t count)
{
    count = std::min(count, n / (2 * kTempoBlockFrames));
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

// The log energy of 10-ms frames, its mean removed: a pitch shift keeps it.
std::vector<float> Envelope(const TReader& file, const float* mix, std::uint64_t frames)
{
    const std::size_t count = std::size_t(frames / kEnvelopeFrames);
    std::vector<double> energy(count, 0.0);
    constexpr std::size_t kChunkValues = 1024;
    detail::ParallelFor((count + kChunkValues - 1) / kChunkValues, detail::Workers(), [&](std::size_t c, std::size_t) {
        const std::size_t first = c * kChunkValues, n = std::min(kChunkValues, count - first);
        std::vector<float> read;
        const float* x = mix ? mix + first * kEnvelopeFrames : nullptr;
        if (!x) {
            read = ReadMix(file, std::int64_t(first * kEnvelopeFrames), n * kEnvelopeFrames);
            x = read.data();
        }
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t i = k * kEnvelopeFrames; i < (k + 1) * kEnvelopeFrames; ++i) energy[first + k] += double(x[i]) * x[i];
    });
    double total = 0;
    for (double e : energy) total += e;
    // A floor 40 dB under the mean, so near silence is flat rather than noise.
    const double floor = 1e-4 * total / double(std::max<std::size_t>(count, 1)) + 1e-9;
    std::vector<float> out(count);
    double mean = 0;
    for (std::size_t k = 0; k < count; ++k) mean += out[k] = float(std::log(energy[k] + floor));
    mean /= double(std::max<std::size_t>(count, 1));
    for (float& v : out) v -= float(mean);
    return out;
}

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

// A copy with its pitch shifted and its tempo kept is spliced, as a tempo change is,
// from short segments, each the original's waveform played faster or slower. Its
// energy envelope is the original's: that places it. Resampled back by the right
// shift, it is a copy at another tempo (1 / shift), which the blocks follow as above;
// the shift is the one whose blocks match best.
std::optional<TPitchFind> SearchPitch(const TReader& large, const float* small, std::uint64_t ns, double& reached)
{
    if (ns < 8 * kTempoBlockFrames) return std::nullopt;
    const std::uint64_t used = std::min(ns, kMaxPitchFrames);
    const std::vector<float> smallEnvelope = Envelope(large, small, used);
    const std::vector<float> largeEnvelope = Envelope(large, nullptr, large.Frames);
    if (largeEnvelope.size() < smallEnvelope.size()) return std::nullopt;
    const TCorrelator correlator(largeEnvelope.data(), largeEnvelope.size(), smallEnvelope.size());
    std::vector<float> scores;
    correlator.Scores(smallEnvelope.data(), smallEnvelope.size(), scores);
    // The best places, each at least half the smaller file from the others: each the
    // first of the best scores not near one taken (no sorted copy of every lag).
    std::vector<std::size_t> places;
    while (places.size() < kPitchPlaces) {
        std::size_t at = scores.size();
        for (std::size_t i = 0; i < scores.size(); ++i)
            if ((at == scores.size() || scores[i] > scores[at]) && std::none_of(places.begin(), places.end(), [&](std::size_t p) {
                    return (p > i ? p - i : i - p) < smallEnvelope.size() / 2;
                }))
                at = i;
        if (at == scores.size()) break;
        places.push_back(at);
    }

    // The blocks' mean similarity at a shift, the line kept at the envelope's place.
    const auto matchAt = [&](double cents, double lag, std::size_t blocks, double* start, double* factor) {
        const double shift = std::exp2(cents / 1200);
        // The blocks chosen on the smaller file as it is, where they lie once resampled.
        std::vector<std::uint64_t> starts = BlockStarts(small, std::size_t(used), blocks);
        for (std::uint64_t& start : starts) start = std::uint64_t(std::llround(double(start) * shift));
        const std::vector<float> back = ResampledBlocks(small, std::size_t(used), shift, starts);
        double s = lag, f = 1 / shift, similarity = 0;
        const bool followed = FollowLine(large, {back.data(), true}, starts, s, f, similarity);
        reached = std::max(reached, similarity);
        if (!followed) return 0.0;
        if (start) *start = s;
        if (factor) *factor = f;
        return similarity;
    };
    std::optional<TPitchFind> best;
    for (std::size_t place : places) {
        const double lag = double(place * kEnvelopeFrames);
        double screenBest = 0;
        for (double c = -kMaxPitchCents; c <= kMaxPitchCents; c += kPitchGridCents)
            if (std::fabs(c) >= kMinPitchCents) screenBest = std::max(screenBest, matchAt(c, lag, kPitchScreenBlocks, nullptr, nullptr));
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
