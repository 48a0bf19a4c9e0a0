// The AVX2 kernel table: two amplitudes per 256-bit register. Compiled with -mavx2 and contraction
// off, and chosen only when the processor and the operating system support AVX2 (see
// gate_application.cpp). Nothing here has external linkage but the table, and no standard-library
// template is instantiated here, so no function built for AVX2 can replace a baseline one.
#include "core/gate_kernels.h"

#if defined(VELMORA_WIDE_KERNELS)
#if !defined(__AVX2__)
#error "gate_kernels_avx2.cpp must be compiled with -mavx2"
#endif

#include <immintrin.h>

namespace velmora::core::kernels {
namespace {

struct V {
    static constexpr unsigned W = 2;
    using reg = __m256d;
    using index = __m256i;
    using mask = __m256d;
    static reg load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, reg a) { _mm256_storeu_pd(p, a); }
    static reg load_lanes(const double* p) { return _mm256_load_pd(p); }
    static reg splat(double x) { return _mm256_set1_pd(x); }
    static reg alternate(double lo, double hi) { return _mm256_setr_pd(lo, hi, lo, hi); }
    static reg mul(reg a, reg b) { return _mm256_mul_pd(a, b); }
    static reg add(reg a, reg b) { return _mm256_add_pd(a, b); }
    static reg zero() { return _mm256_setzero_pd(); }
    static reg swap(reg a) { return _mm256_permute_pd(a, 0b0101); }
    // Lanes of two doubles moved as four 32-bit pieces.
    static index make_index(const unsigned* lane_source) {
        return _mm256_setr_epi32(static_cast<int>(4 * lane_source[0]), static_cast<int>(4 * lane_source[0] + 1),
                                 static_cast<int>(4 * lane_source[0] + 2), static_cast<int>(4 * lane_source[0] + 3),
                                 static_cast<int>(4 * lane_source[1]), static_cast<int>(4 * lane_source[1] + 1),
                                 static_cast<int>(4 * lane_source[1] + 2), static_cast<int>(4 * lane_source[1] + 3));
    }
    static reg permute(reg a, index i) {
        return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(a), i));
    }
    static mask make_mask(const bool* lane) {
        const long long l0 = lane[0] ? -1 : 0, l1 = lane[1] ? -1 : 0;
        return _mm256_castsi256_pd(_mm256_setr_epi64x(l0, l0, l1, l1));
    }
    static reg blend(mask m, reg a, reg b) { return _mm256_blendv_pd(a, b, m); }
};

}  // namespace
}  // namespace velmora::core::kernels

#include "core/gate_kernel_bodies.h"

namespace velmora::core::kernels {

extern const KernelTable kernels_avx2 = {
    "avx2",    V::W,      kMaxWideTargets, &scales<V>,       &swaps<V>,         &phased_swaps<V>,
    &pairs<V>, &dense<V>, &monomial<V>,    &lane_pairs<V>, &lane_moves<V>, &lane_dense<V>, &lane_monomial<V>,
};

}  // namespace velmora::core::kernels

#endif
