#include "compare/core/MatchCount.h"

#include <immintrin.h>

namespace compare::detail {

// AVX alone, not FMA, so that the product is rounded on its own as in the plain loop.
// The comparison is ordered: a NaN agrees with nothing, as there.
__attribute__((target("avx"))) int AgreeingAvx(const float* x, const float* y, double tol, int first, int last)
{
    static constexpr unsigned char kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    const __m256d t = _mm256_set1_pd(tol);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    int n = 0;
    int b = first;
    for (; b + 4 <= last; b += 4) {
        const __m256d xb = _mm256_cvtps_pd(_mm_loadu_ps(x + b));
        const __m256d yb = _mm256_cvtps_pd(_mm_loadu_ps(y + b));
        const __m256d diff = _mm256_and_pd(_mm256_sub_pd(xb, yb), magnitude);
        n += kBits[_mm256_movemask_pd(_mm256_cmp_pd(diff, _mm256_mul_pd(t, xb), _CMP_LE_OQ))];
    }
    return n + AgreeingPlain(x, y, tol, b, last);
}

TAgreeingFn ChooseAgreeing() { return __builtin_cpu_supports("avx") ? AgreeingAvx : AgreeingPlain; }

}  // namespace compare::detail
