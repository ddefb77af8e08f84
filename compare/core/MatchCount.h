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

// A larger-file frame agreeing with the anchor in this many values starts the
// occurrence (strictly more than 450).
inline bool StartsOccurrence(int matches) { return matches > kStartMatches; }
// A chunk pair after the start agreeing in this many values is matched (more than 50).
inline bool IsMatchedPair(int matches) { return matches > kChunkMatches; }

// All three anchor bins strictly above level (compared in double precision, so the
// float nearest to 0.001, which lies just above it, passes).
inline bool AnchorBinsAbove(const float* frame, double level)
{
    return double(frame[kAnchorBin1]) > level && double(frame[kAnchorBin2]) > level &&
           double(frame[kAnchorBin3]) > level;
}

}  // namespace compare
