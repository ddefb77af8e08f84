// The two frame tests of the search: the match count with its tolerance and bounds,
// and the anchor's threshold on bins 3, 30 and 200.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "compare/core/CompareConstants.h"
#include "compare/core/MatchCount.h"

namespace {

using compare::kFrameValues;

struct TBinCase {
    float X, Y, Tolerance;
    bool Agrees;
};

// Readable case names in the test list: X, Y and tolerance as given.
void PrintTo(const TBinCase& c, std::ostream* os)
{
    *os << "x=" << c.X << " y=" << c.Y << " tolerance=" << c.Tolerance << (c.Agrees ? " agrees" : " differs");
}

class BinAgreement : public testing::TestWithParam<TBinCase> {};

// One value under test in frames otherwise 0 (zero against zero agrees at any
// tolerance): the count is 513 or 512.
TEST_P(BinAgreement, ToleranceIsRelativeToTheLargerFilesValueAndNotStrict)
{
    const TBinCase c = GetParam();
    std::vector<float> x(kFrameValues, 0.0f), y(kFrameValues, 0.0f);
    x[100] = c.X;
    y[100] = c.Y;
    EXPECT_EQ(compare::CountMatches(x.data(), y.data(), c.Tolerance), c.Agrees ? kFrameValues : kFrameValues - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BinAgreement,
    testing::Values(TBinCase{1.0f, 0.75f, 0.25f, true},    // |d| equals tolerance * x
                    TBinCase{1.0f, 1.25f, 0.25f, true},    // from above as well
                    TBinCase{1.0f, 0.74f, 0.25f, false},
                    TBinCase{1.0f, 1.26f, 0.25f, false},
                    // Relative to x, not y: 0.75 against 1.0 is 0.25 off, a third of 0.75.
                    TBinCase{0.75f, 1.0f, 0.25f, false},
                    TBinCase{0.0f, 0.0f, 0.0f, true},       // zero against zero always agrees
                    TBinCase{0.0f, 1e-30f, 10.0f, false},   // nothing agrees with a zero x but zero
                    TBinCase{0.3f, 0.3f, 0.0f, true},
                    TBinCase{0.3f, 0.3f, -0.5f, false},     // a negative tolerance: only zeros agree
                    TBinCase{0.0f, 0.0f, -0.5f, true},
                    TBinCase{1.0f, 0.0f, 1.0f, true},       // a tolerance of 1 lets an all-zero anchor agree
                    TBinCase{1.0f, 2.0f, 1.0f, true},
                    TBinCase{1.0f, 2.0001f, 1.0f, false}));

TEST(MatchCount, DifferenceAndProductAreNotRoundedToSinglePrecision)
{
    // Look for a pair that agrees when |x - y| and tolerance * x are each rounded to
    // single precision, and does not in exact (double) arithmetic.
    bool found = false;
    float x = 0, y = 0, t = 0;
    for (int a = 1; a < 200 && !found; ++a) {
        x = 0.0137f * float(a);
        t = 0.3f;
        float cand = x - t * x;
        for (int k = 0; k < 40 && !found; ++k, cand = std::nextafter(cand, 0.0f)) {
            const float d = std::fabs(x - cand);
            const float p = t * x;
            const bool inFloat = d <= p;
            const bool inDouble = std::fabs(double(x) - double(cand)) <= double(t) * double(x);
            if (inFloat && !inDouble) {
                y = cand;
                found = true;
            }
        }
    }
    ASSERT_TRUE(found);
    std::vector<float> a(kFrameValues, 0.0f), b(kFrameValues, 0.0f);
    a[7] = x;
    b[7] = y;
    EXPECT_EQ(compare::CountMatches(a.data(), b.data(), t), kFrameValues - 1);
}

TEST(MatchCount, ThresholdsOfStartAndMatchedPairAreStrict)
{
    struct {
        int Agreeing;
        bool Starts, Matched;
    } const cases[] = {{450, false, true}, {451, true, true}, {50, false, false}, {51, false, true},
                       {513, true, true}, {0, false, false}};
    for (const auto& c : cases) {
        // The agreeing values first, then last: the early answers must not depend on where.
        for (bool agreeingFirst : {true, false}) {
            std::vector<float> x(kFrameValues), y(kFrameValues);
            for (int b = 0; b < kFrameValues; ++b) {
                x[b] = 0.01f * float(b + 1);
                const bool agrees = agreeingFirst ? b < c.Agreeing : b >= kFrameValues - c.Agreeing;
                y[b] = agrees ? x[b] : x[b] * 3;
            }
            ASSERT_EQ(compare::CountMatches(x.data(), y.data(), 0.25f), c.Agreeing);
            EXPECT_EQ(compare::MatchesExceed(x.data(), y.data(), 0.25f, compare::kStartMatches), c.Starts) << c.Agreeing;
            EXPECT_EQ(compare::MatchesExceed(x.data(), y.data(), 0.25f, compare::kChunkMatches), c.Matched) << c.Agreeing;
        }
    }
}

TEST(MatchCount, EarlyAnswerEqualsTheFullCount)
{
    // Frames with agreeing values scattered at random, every threshold.
    std::uint32_t seed = 1;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<float> x(kFrameValues), y(kFrameValues);
        const std::uint32_t agreeShare = next() % 101;
        for (int b = 0; b < kFrameValues; ++b) {
            x[b] = float(next() % 1000) / 1000.0f;
            y[b] = next() % 100 < agreeShare ? x[b] * 1.1f : x[b] * 2.0f + 0.01f;
        }
        const int n = compare::CountMatches(x.data(), y.data(), 0.25f);
        for (int threshold = -1; threshold <= kFrameValues; ++threshold)
            ASSERT_EQ(compare::MatchesExceed(x.data(), y.data(), 0.25f, threshold), n > threshold)
                << trial << " " << threshold << " " << n;
    }
}

TEST(MatchCount, FourAtATimeCountsAsOneAtATime)
{
    // Every range of every block the early answer reads, on frames with the edge values
    // of the count: zeros, equal values, the bound itself, NaN, infinities, negative
    // tolerances; the comparisons four at a time must count exactly what the plain loop
    // counts.
    if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "no AVX on this processor";
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {0.0f, -0.0f, 1.0f, 0.75f, 1.25f, 0.74999994f, 1e-30f, inf, nan, 3.0f};
    std::uint32_t seed = 7;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<float> x(kFrameValues), y(kFrameValues);
        for (int b = 0; b < kFrameValues; ++b) {
            const float special = specials[next() % std::size(specials)];
            x[b] = next() % 3 ? float(next() % 1000) / 1000.0f : special;
            y[b] = next() % 2 ? x[b] * (0.5f + float(next() % 100) / 100.0f) : specials[next() % std::size(specials)];
        }
        for (const double tol : {0.25, 0.0, -0.5, 1.0})
            for (int first = 0; first < kFrameValues; first += 16)
                for (int last = first; last <= std::min(first + 16, kFrameValues); ++last)
                    ASSERT_EQ(compare::detail::AgreeingAvx(x.data(), y.data(), tol, first, last),
                              compare::detail::AgreeingPlain(x.data(), y.data(), tol, first, last))
                        << trial << " " << tol << " [" << first << ", " << last << ")";
    }
}

TEST(MatchCount, ValueBeyondTheMagnitudesTakesPart)
{
    // Element 512 is never written by a read and stays 0 in every frame: always one
    // agreeing value, however different the magnitudes.
    std::vector<float> x(kFrameValues, 1.0f), y(kFrameValues, 9.0f);
    x[512] = y[512] = 0.0f;
    EXPECT_EQ(compare::CountMatches(x.data(), y.data(), 0.25f), 1);
}

TEST(AnchorThreshold, NearestFloatToTheLevelIsAboveItAndTheNextBelowIsNot)
{
    const float nearest = 0.001f;
    ASSERT_GT(double(nearest), 0.001);
    const float below = std::nextafter(nearest, 0.0f);
    ASSERT_LT(double(below), 0.001);
    struct {
        int Bin;
        float Value;
        bool Above;
    } const cases[] = {{3, nearest, true}, {3, below, false}, {30, below, false}, {200, below, false},
                       {4, below, true} /* not an anchor bin */};
    for (const auto& c : cases) {
        std::vector<float> frame(kFrameValues, 0.5f);
        frame[c.Bin] = c.Value;
        EXPECT_EQ(compare::AnchorBinsAbove(frame.data(), compare::kAnchorLevel), c.Above) << c.Bin << " " << c.Value;
    }
}

TEST(AnchorThreshold, SecondPassAcceptsAnythingAboveZeroOnAllThreeBins)
{
    std::vector<float> frame(kFrameValues, 0.0f);
    frame[3] = frame[30] = frame[200] = 1e-38f;
    EXPECT_TRUE(compare::AnchorBinsAbove(frame.data(), 0.0));
    EXPECT_FALSE(compare::AnchorBinsAbove(frame.data(), compare::kAnchorLevel));
    frame[30] = 0.0f;
    EXPECT_FALSE(compare::AnchorBinsAbove(frame.data(), 0.0));
}

}  // namespace
