// Small numerical pieces the robust search's steps share: interpolation between
// samples, and a line through points that outliers do not move.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace robust::detail {

// x at a fractional index (Catmull-Rom); 0 outside.
inline double CatmullRom(const float* x, std::size_t n, double t)
{
    const double fl = std::floor(t);
    const std::int64_t i = std::int64_t(fl);
    const double u = t - fl;
    auto v = [&](std::int64_t k) { return k >= 0 && k < std::int64_t(n) ? double(x[k]) : 0.0; };
    const double p0 = v(i - 1), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
    return p1 + 0.5 * u * (p2 - p0 + u * (2 * p0 - 5 * p1 + 4 * p2 - p3 + u * (3 * (p1 - p2) + p3 - p0)));
}

// The median (the upper one of an even count); 0 of nothing.
inline double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    auto middle = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), middle, v.end());
    return *middle;
}

// A line position = offset + factor * time through points, robust to outliers
// (Theil and Sen's: the median slope of all pairs, then the median offset).
struct TLine {
    double offset, factor;
};

// points: (time, position). Pairs without a later time give no slope; with no slope
// at all the factor is fallbackFactor.
inline TLine TheilSenLine(const std::vector<std::pair<double, double>>& points, double fallbackFactor)
{
    std::vector<double> slopes;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j)
            if (points[j].first - points[i].first > 0)
                slopes.push_back((points[j].second - points[i].second) / (points[j].first - points[i].first));
    const double factor = slopes.empty() ? fallbackFactor : Median(slopes);
    std::vector<double> offsets;
    for (const auto& [t, q] : points) offsets.push_back(q - factor * t);
    return {Median(offsets), factor};
}

// The distribution of maxima (Gumbel's) fitted to maxima of blocks of lags from
// their median and median absolute deviation, so the true place and its slopes move
// it little; scale 0 of fewer than two values or no spread. Evidence: a score's
// distance above the fitted location in units of the scale.
struct TGumbelFit {
    double location = 0, scale = 0;
};
inline TGumbelFit GumbelFit(const std::vector<double>& maxima)
{
    constexpr double kGumbelMedian = 0.36651292058166435;  // -ln ln 2, of the standard Gumbel distribution
    constexpr double kGumbelMad = 0.7670492513257081;      // its median absolute deviation
    if (maxima.size() < 2) return {};
    const double median = Median(maxima);
    std::vector<double> deviations;
    for (double v : maxima) deviations.push_back(std::fabs(v - median));
    const double scale = Median(std::move(deviations)) / kGumbelMad;
    if (!(scale > 0)) return {};
    return {median - kGumbelMedian * scale, scale};
}

}  // namespace robust::detail
