// The two tests the search makes on frames. They run once or twice per chunk on every
// core: inline, and the values compared four at a time where the processor can.
#pragma once

#include <cmath>

#include "compare/core/CompareConstants.h"

namespace compare {

namespace detail {
// How many of values [first, last) of y agree with those of x, each told as
// CountMatches below tells it. Plain: one value at a time; Avx: four at a time in double
// precision, the same difference, product and comparison of each value, so the same
// count. ChooseAgreeing() gives the one for this processor.
inline int AgreeingPlain(const float* x, const float* y, double tol, int first, int last)
{
    int n = 0;
    for (int b = first; b < last; ++b) {
        const double xb = x[b];
        n += std::fabs(xb - double(y[b])) <= tol * xb ? 1 : 0;
    }
    return n;
}
int AgreeingAvx(const float* x, const float* y, double tol, int first, int last);
using TAgreeingFn = int (*)(const float*, const float*, double, int, int);
TAgreeingFn ChooseAgreeing();
}  // namespace detail

// How many of the kFrameValues values of y agree with those of x, the frame of the
// larger file: |x - y| <= tolerance * x, not strict, evaluated in double precision
// (the product of two floats is exact there).
inline int CountMatches(const float* x, const float* y, float tolerance)
{
    return detail::AgreeingPlain(x, y, tolerance, 0, kFrameValues);
}

// CountMatches(x, y, tolerance) > threshold, stopping as soon as the answer is known
// (in blocks of values). The search asks it with kStartMatches of the anchor and
// kChunkMatches of each pair after the start, for every chunk on every core.
// prepare(end) is called before each block with the end of the values it reads, so
// frames whose values are worked out as needed can supply them then.
template <class Prepare>
inline bool MatchesExceed(const float* x, const float* y, float tolerance, int threshold, Prepare&& prepare)
{
    // 16: a pair that cannot reach the threshold is mostly told after 70 to 90 values;
    // the frames work out their values only as far as this reads them.
    constexpr int kBlock = 16;
    static const detail::TAgreeingFn agreeing = detail::ChooseAgreeing();
    const double tol = tolerance;
    const int allowedMisses = kFrameValues - threshold - 1;
    int matches = 0;
    for (int first = 0; first < kFrameValues; first += kBlock) {
        const int last = first + kBlock < kFrameValues ? first + kBlock : kFrameValues;
        prepare(last);
        matches += agreeing(x, y, tol, first, last);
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
