// The baseline kernel table: one amplitude per register, SSE2 on x86-64 (part of its base
// instruction set) and a pair of doubles elsewhere. It takes any number of targets: dense and
// monomial matrices wider than the stack scratch of the shared bodies get a scratch per piece.
// Conventions: core/statevector.h and core/gate_kernels.h.
#include "core/gate_kernels.h"

#include <atomic>
#include <new>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_SSE2 1
#endif

namespace velmora::core::kernels {
namespace {

#if VELMORA_SSE2
struct V {
    static constexpr unsigned W = 1;
    using reg = __m128d;
    using index = unsigned;
    using mask = bool;
    static reg load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, reg a) { _mm_storeu_pd(p, a); }
    static reg load_lanes(const double* p) { return _mm_load_pd(p); }
    static reg splat(double x) { return _mm_set1_pd(x); }
    static reg alternate(double lo, double hi) { return _mm_setr_pd(lo, hi); }
    static reg mul(reg a, reg b) { return _mm_mul_pd(a, b); }
    static reg add(reg a, reg b) { return _mm_add_pd(a, b); }
    static reg zero() { return _mm_setzero_pd(); }
    static reg swap(reg a) { return _mm_shuffle_pd(a, a, 1); }
    static index make_index(const unsigned*) { return 0; }
    static reg permute(reg a, index) { return a; }
    static mask make_mask(const bool* lane) { return lane[0]; }
    static reg blend(mask m, reg a, reg b) { return m ? b : a; }
};
#else
struct V {
    static constexpr unsigned W = 1;
    struct reg {
        double re, im;
    };
    using index = unsigned;
    using mask = bool;
    static reg load(const double* p) { return {p[0], p[1]}; }
    static void store(double* p, reg a) {
        p[0] = a.re;
        p[1] = a.im;
    }
    static reg load_lanes(const double* p) { return {p[0], p[1]}; }
    static reg splat(double x) { return {x, x}; }
    static reg alternate(double lo, double hi) { return {lo, hi}; }
    static reg mul(reg a, reg b) { return {a.re * b.re, a.im * b.im}; }
    static reg add(reg a, reg b) { return {a.re + b.re, a.im + b.im}; }
    static reg zero() { return {0.0, 0.0}; }
    static reg swap(reg a) { return {a.im, a.re}; }
    static index make_index(const unsigned*) { return 0; }
    static reg permute(reg a, index) { return a; }
    static mask make_mask(const bool* lane) { return lane[0]; }
    static reg blend(mask m, reg a, reg b) { return m ? b : a; }
};
#endif

}  // namespace
}  // namespace velmora::core::kernels

#include "core/gate_kernel_bodies.h"

namespace velmora::core::kernels {
namespace {

using reg = V::reg;

// Shares the segments of a walk out in pieces, each with its own scratch of `size` registers.
// A piece whose scratch cannot be had does nothing; the walk then throws std::bad_alloc.
template <class Body>
void walk_with_scratch(const Walk& w, unsigned size, const Body& body) {
    std::atomic<bool> failed{false};
    constexpr std::align_val_t alignment{alignof(reg)};
    parallel_pieces(w.seg_count, w.cost, [&](u64 first, u64 last) {
        void* memory = ::operator new(size * sizeof(reg), alignment, std::nothrow);
        if (memory == nullptr) {
            failed.store(true, std::memory_order_relaxed);
            return;
        }
        reg* scratch = static_cast<reg*>(memory);
        u64 s = segment_start(w, first);
        for (u64 g = first; g < last; ++g) {
            body(scratch, s);
            s = ((s | w.mask | (w.seg_len - 1)) + 1) & ~w.mask;
        }
        ::operator delete(memory, alignment);
    });
    if (failed.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

void dense_large(double* state, const Walk& w, const DensePlan& plan) {
    const unsigned size = 1u << plan.k;
    const u64* offset = plan.offset;
    const double* m = plan.m;
    const u64 len = w.seg_len;
    walk_with_scratch(w, size, [=](reg* a, u64 s) {
        for (u64 b = s; b < s + len; ++b) dense_rows<V>(state + 2 * b, offset, m, size, a);
    });
}

void monomial_large(double* state, const Walk& w, const MonomialRow* rows, unsigned count) {
    const u64 len = w.seg_len;
    walk_with_scratch(w, count, [=](reg* a, u64 s) {
        for (u64 b = s; b < s + len; ++b) {
            double* p = state + 2 * b;
            for (unsigned r = 0; r < count; ++r) a[r] = V::load(p + 2 * rows[r].source);
            for (unsigned r = 0; r < count; ++r) {
                const reg out = rows[r].phased ? product<V, Form::complex>(factor_of<V>(rows[r].factor), a[r]) : a[r];
                V::store(p + 2 * rows[r].dest, out);
            }
        }
    });
}

void dense_baseline(double* state, const Walk& w, const DensePlan& plan, Form form) {
    if (plan.k > kMaxWideTargets) return dense_large(state, w, plan);
    dense<V>(state, w, plan, form);
}

void monomial_baseline(double* state, const Walk& w, const MonomialRow* rows, unsigned count) {
    if (count > (1u << kMaxWideTargets)) return monomial_large(state, w, rows, count);
    monomial<V>(state, w, rows, count);
}

}  // namespace

extern const KernelTable kernels_baseline = {
    "sse2",        V::W,          64,      &scales<V>, &swaps<V>, &phased_swaps<V>, &pairs<V>,
    &dense_baseline, &monomial_baseline, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace velmora::core::kernels
