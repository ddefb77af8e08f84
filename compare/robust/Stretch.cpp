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
// The mean similarity of the blocks at their places that makes an occurrence: chance
// blocks of unrelated audio, each at its best of 41 ms of lags, stay far below.
constexpr double kTempoSimilarity = 0.8;

struct TPoint {
    double small, large, score;
};

// Each block's best place within radius of the line.
std::vector<TPoint> PlaceAlong(const TReader& large, const float* small, const std::vector<std::uint64_t>& starts,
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
        correlator.Scores(small + starts[b], kTempoBlockFrames, scores);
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

}  // namespace

// The line through the placed blocks, robust to the blocks off it (Theil and Sen's:
// the median slope of all pairs, then the median offset); false with too few.
bool LineThrough(const std::vector<TBlockPlace>& placed, double& start, double& factor)
{
    std::vector<const TBlockPlace*> good;
    for (const TBlockPlace& p : placed)
        if (p.score >= kBlockPlaced) good.push_back(&p);
    if (good.size() < 4) return false;
    std::vector<double> values;
    for (std::size_t i = 0; i < good.size(); ++i)
        for (std::size_t j = i + 1; j < good.size(); ++j)
            values.push_back(double(good[j]->largeStart - good[i]->largeStart) /
                             (double(good[j]->smallStart) - double(good[i]->smallStart)));
    auto median = [&] {
        auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    };
    factor = median();
    values.clear();
    for (const TBlockPlace* p : good) values.push_back(double(p->largeStart) - factor * double(p->smallStart));
    start = median();
    return true;
}

std::optional<TTempoFind> SearchTempo(const TReader& large, const float* small, std::uint64_t ns,
                                      const std::vector<TBlockPlace>& placed)
{
    double start = 0, factor = 1;
    if (!LineThrough(placed, start, factor)) return std::nullopt;
    if (!(std::fabs(factor - 1) >= kMinTempoChange && std::fabs(factor - 1) <= kMaxTempoChange) ||
        ns < 4 * kTempoBlockFrames)
        return std::nullopt;
    // Blocks spread over the smaller file, the quiet ones left out.
    const std::size_t count = std::min<std::size_t>(kMaxTempoBlocks, std::size_t(ns / (2 * kTempoBlockFrames)));
    std::vector<std::uint64_t> starts;
    std::vector<double> energy;
    double total = 0;
    for (std::size_t b = 0; b < count; ++b) {
        const std::uint64_t s = (ns - kTempoBlockFrames) * b / std::max<std::size_t>(count - 1, 1);
        double e = 0;
        for (std::size_t i = 0; i < kTempoBlockFrames; ++i) e += double(small[s + i]) * small[s + i];
        starts.push_back(s);
        energy.push_back(e);
        total += e;
    }
    for (std::size_t b = count; b-- > 0;)
        if (!(energy[b] > kSoundingShare * total / double(count))) starts.erase(starts.begin() + std::ptrdiff_t(b));

    double lineStart = start, lineFactor = factor;
    if (!FitLine(PlaceAlong(large, small, starts, lineStart, lineFactor, kGuessRadiusFrames), lineStart, lineFactor,
                 double(kGuessRadiusFrames)))
        return std::nullopt;
    if (!(std::fabs(lineFactor - 1) >= kMinTempoChange && std::fabs(lineFactor - 1) <= kMaxTempoChange)) return std::nullopt;
    const std::vector<TPoint> points = PlaceAlong(large, small, starts, lineStart, lineFactor, kLineRadiusFrames);
    double sum = 0;
    for (const TPoint& p : points) sum += p.score;
    const double similarity = points.empty() ? 0 : sum / double(points.size());
    if (similarity < kTempoSimilarity) return std::nullopt;
    return TTempoFind{std::int64_t(std::llround(lineStart)), lineFactor, similarity};
}

}  // namespace robust::changed
