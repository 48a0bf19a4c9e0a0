// The AVX-512 kernel table: four amplitudes per 512-bit register. Compiled with -mavx512f (and DQ,
// VL, BW) and contraction off, and chosen only when the processor and the operating system support
// them (see gate_application.cpp). Nothing here has external linkage but the table, and no
// standard-library template is instantiated here, so no function built for AVX-512 can replace a
// baseline one.
#include "core/gate_kernels.h"

#if defined(VELMORA_WIDE_KERNELS)
#if !defined(__AVX512F__)
#error "gate_kernels_avx512.cpp must be compiled with -mavx512f"
#endif

#include <immintrin.h>

namespace velmora::core::kernels {
namespace {

struct V {
    static constexpr unsigned W = 4;
    using reg = __m512d;
    using index = __m512i;
    using mask = __mmask8;
    static reg load(const double* p) { return _mm512_loadu_pd(p); }
    static void store(double* p, reg a) { _mm512_storeu_pd(p, a); }
    static reg load_lanes(const double* p) { return _mm512_load_pd(p); }
    static reg splat(double x) { return _mm512_set1_pd(x); }
    static reg alternate(double lo, double hi) { return _mm512_set_pd(hi, lo, hi, lo, hi, lo, hi, lo); }
    static reg mul(reg a, reg b) { return _mm512_mul_pd(a, b); }
    static reg add(reg a, reg b) { return _mm512_add_pd(a, b); }
    static reg zero() { return _mm512_setzero_pd(); }
    static reg swap(reg a) { return _mm512_permute_pd(a, 0x55); }
    static index make_index(const unsigned* lane_source) {
        long long i[8];
        for (unsigned l = 0; l < W; ++l) {
            i[2 * l] = 2 * lane_source[l];
            i[2 * l + 1] = 2 * lane_source[l] + 1;
        }
        return _mm512_loadu_si512(i);
    }
    static reg permute(reg a, index i) { return _mm512_permutexvar_pd(i, a); }
    static mask make_mask(const bool* lane) {
        unsigned bits = 0;
        for (unsigned l = 0; l < W; ++l) {
            if (lane[l]) bits |= 3u << (2 * l);
        }
        return static_cast<mask>(bits);
    }
    static reg blend(mask m, reg a, reg b) { return _mm512_mask_blend_pd(m, a, b); }
};

}  // namespace
}  // namespace velmora::core::kernels

#include "core/gate_kernel_bodies.h"

namespace velmora::core::kernels {

extern const KernelTable kernels_avx512 = {
    "avx512",  V::W,      kMaxWideTargets, &scales<V>,       &swaps<V>,         &phased_swaps<V>,
    &pairs<V>, &dense<V>, &monomial<V>,    &lane_pairs<V>, &lane_moves<V>, &lane_dense<V>, &lane_monomial<V>,
};

}  // namespace velmora::core::kernels

#endif
