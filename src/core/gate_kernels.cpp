// The baseline kernel table: one amplitude per register, SSE2 on x86-64 (part of its base
// instruction set) and a pair of doubles elsewhere. It takes any number of targets: dense and
// monomial matrices wider than the stack scratch of the shared bodies get a scratch slot per
// thread of the pass, made on the calling thread before the pass.
// Conventions: core/statevector.h and core/gate_kernels.h.
#include "core/gate_kernels.h"

#include "core/gate_application.h"
#include "core/parallel.h"

#include <atomic>
#include <cstddef>
#include <memory>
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

// Scratch for the pieces of a pass, made on the calling thread before the pass so that the pool's
// threads allocate nothing: a slot of `registers` registers for each thread that may run a piece at
// once (each slot on cache lines of its own), and beside them a flag per slot that a piece holds
// while it runs. A piece claims the first free slot; as many slots as threads leave one free for
// every piece that starts.
class ScratchSlots {
  public:
    static constexpr std::size_t kLine = 64;

    // The slots a pass of `work` units needs at the current thread count: one per thread when the
    // pass is shared (parallel_pieces' rule), else one.
    static unsigned slots_for(u64 work) {
        const unsigned threads = pass_threads();
        return threads > 1 && work >= kParallelWork ? threads : 1;
    }
    static std::size_t slot_bytes(unsigned registers) {
        return (std::size_t{registers} * sizeof(reg) + kLine - 1) / kLine * kLine;
    }
    static std::size_t bytes(unsigned slots, unsigned registers) {
        return slots * slot_bytes(registers) + slots * sizeof(std::atomic<bool>);
    }

    // Throws std::bad_alloc when the memory cannot be had.
    ScratchSlots(unsigned slots, unsigned registers)
        : slots_(slots), stride_(slot_bytes(registers)),
          memory_(static_cast<std::byte*>(::operator new(bytes(slots, registers), std::align_val_t{kLine}))) {
        for (unsigned i = 0; i < slots_; ++i) new (&flag(i)) std::atomic<bool>(false);
    }
    ScratchSlots(const ScratchSlots&) = delete;
    ScratchSlots& operator=(const ScratchSlots&) = delete;

    reg* claim() {
        for (;;) {
            for (unsigned i = 0; i < slots_; ++i) {
                bool free = false;
                if (!flag(i).load(std::memory_order_relaxed) &&
                    flag(i).compare_exchange_strong(free, true, std::memory_order_acquire)) {
                    return reinterpret_cast<reg*>(memory_.get() + i * stride_);
                }
            }
        }
    }
    void release(reg* slot) {
        const std::size_t i = static_cast<std::size_t>(reinterpret_cast<std::byte*>(slot) - memory_.get()) / stride_;
        flag(static_cast<unsigned>(i)).store(false, std::memory_order_release);
    }

  private:
    struct Free {
        void operator()(std::byte* p) const { ::operator delete(p, std::align_val_t{kLine}); }
    };
    std::atomic<bool>& flag(unsigned i) {
        return *reinterpret_cast<std::atomic<bool>*>(memory_.get() + slots_ * stride_ + i * sizeof(std::atomic<bool>));
    }

    unsigned slots_;
    std::size_t stride_;
    std::unique_ptr<std::byte, Free> memory_;
};

// Shares the segments of a walk out in pieces, each with a scratch of `size` registers. Throws
// std::bad_alloc, before any piece runs, when the scratch cannot be had.
template <class Body>
void walk_with_scratch(const Walk& w, unsigned size, const Body& body) {
    ScratchSlots slots(ScratchSlots::slots_for(w.seg_count * w.cost), size);
    parallel_pieces(w.seg_count, w.cost, [&](u64 first, u64 last) {
        reg* scratch = slots.claim();
        u64 s = segment_start(w, first);
        for (u64 g = first; g < last; ++g) {
            body(scratch, s);
            s = ((s | w.mask | (w.seg_len - 1)) + 1) & ~w.mask;
        }
        slots.release(scratch);
    });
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

namespace velmora::core {

std::uint64_t gate_scratch_bytes(unsigned n_qubits, unsigned k) {
    using kernels::ScratchSlots;
    if (k <= kernels::kMaxWideTargets || k > n_qubits || k >= 32) return 0;
    return ScratchSlots::bytes(ScratchSlots::slots_for(std::uint64_t{1} << n_qubits), 1u << k);
}

}  // namespace velmora::core
