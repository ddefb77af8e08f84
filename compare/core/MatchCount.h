// The two tests the search makes on frames. Inline: they run once or twice per chunk
// on every core.
#pragma once

#include <cmath>

#include "compare/core/CompareConstants.h"

namespace compare {

// How many of the kFrameValues values of y agree with those of x, the frame of the
// larger file: |x - y| <= tolerance * x, not strict, evaluated in double precision
// (the product of two floats is exact there).
inline int CountMatches(const float* x, const float* y, float tolerance)
{
    const double tol = tolerance;
    int n = 0;
    for (int b = 0; b < kFrameValues; ++b) {
        const double xb = x[b];
        n += std::fabs(xb - double(y[b])) <= tol * xb ? 1 : 0;
    }
    return n;
}

// CountMatches(x, y, tolerance) > threshold, stopping as soon as the answer is known
// (in blocks of values, so the loop stays simple for the compiler). The search asks
// it with kStartMatches of the anchor and kChunkMatches of each pair after the start.
// prepare(end) is called before each block with the end of the values it reads, so
// frames whose values are worked out as needed can supply them then.
template <class Prepare>
inline bool MatchesExceed(const float* x, const float* y, float tolerance, int threshold, Prepare&& prepare)
{
    // 16: a pair that cannot reach the threshold is mostly told after 70 to 90 values;
    // the frames work out their values only as far as this reads them.
    constexpr int kBlock = 16;
    const double tol = tolerance;
    const int allowedMisses = kFrameValues - threshold - 1;
    int matches = 0;
    for (int first = 0; first < kFrameValues; first += kBlock) {
        const int last = first + kBlock < kFrameValues ? first + kBlock : kFrameValues;
        prepare(last);
        for (int b = first; b < last; ++b) {
            const double xb = x[b];
            matches += std::fabs(xb - double(y[b])) <= tol * xb ? 1 : 0;
        }
        if (matches > threshold) return true;
        if (last - matches > allowedMisses) return false;
    }
    return matches > threshold;
}

inline bool MatchesExceed(const float* x, const float* y, float tolerance, int threshold)
{
    return MatchesExceed(x, y, tolerance, threshold, [](int) {});
}

// All three anchor bins strictly above level (compared in double precision, so the
// float nearest to 0.001, which lies just above it, passes).
inline bool AnchorBinsAbove(const float* frame, double level)
{
    return double(frame[kAnchorBin1]) > level && double(frame[kAnchorBin2]) > level &&
           double(frame[kAnchorBin3]) > level;
}

}  // namespace compare
