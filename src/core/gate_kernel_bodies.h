// The bodies of the gate kernels, written once over a register type V and compiled once per
// instruction set: each kernel source (gate_kernels.cpp, gate_kernels_avx2.cpp,
// gate_kernels_avx512.cpp) defines V and includes this header. Everything here has internal
// linkage, so that every source keeps its own copy built for its own instruction set.
// Conventions: core/statevector.h and core/gate_kernels.h.
//
// V provides, for a register of V::W consecutive amplitudes (2 * W doubles, re then im):
//   reg, load, store, splat(x), alternate(lo, hi) (lo, hi, lo, hi, ...), load_lanes (64-byte
//   aligned), mul, add, zero, swap (re <-> im in every lane);
//   index, make_index(lane_source), permute(a, index): output lane l takes lane lane_source[l];
//   mask, make_mask(lane), blend(mask, a, b): b in the lanes where lane[l], a elsewhere.
//
// Every lane does what the single-amplitude code did: each product and each sum rounded once, the
// products of an output in column order, no fused multiply-add (these sources are compiled with
// contraction off).
#pragma once

#include "core/gate_kernels.h"
#include "core/parallel.h"

namespace velmora::core::kernels {
namespace {

template <class V>
struct Factor {
    typename V::reg re;  // (m.re, m.re) per lane
    typename V::reg im;  // (-m.im, m.im) per lane
};

template <class V>
[[gnu::always_inline]] inline Factor<V> factor_of(Entry m) {
    return {V::splat(m.re), V::alternate(-m.im, m.im)};
}

template <class V>
[[gnu::always_inline]] inline Factor<V> factor_of(const Lanes& m) {
    return {V::load_lanes(m.re), V::load_lanes(m.im)};
}

// The product of a factor and an amplitude in the given form (see Form).
template <class V, Form F>
[[gnu::always_inline]] inline typename V::reg product(const Factor<V>& m, typename V::reg a) {
    if constexpr (F == Form::real) {
        return V::mul(m.re, a);
    } else if constexpr (F == Form::imaginary) {
        return V::mul(m.im, V::swap(a));
    } else {
        return V::add(V::mul(m.re, a), V::mul(m.im, V::swap(a)));
    }
}

// ---------------------------------------------------------------------------------------------
// The walk: segment g's first index, the next segment's, and the segments shared out in pieces.

[[gnu::always_inline]] inline u64 segment_start(const Walk& w, u64 g) {
    u64 x = g * w.seg_len;
    for (unsigned t = 0; t < w.kh; ++t) {
        const unsigned p = w.pos[t];
        x = ((x >> p) << (p + 1)) | (x & ((u64{1} << p) - 1));
    }
    return x;
}

// Calls body(s) with the first index s of every segment. The next segment's first index is the
// next number above s with the target bits 0: set them and the bits below the segment length,
// add one, clear the target bits. Each piece works on its own copy of the body, whose captures
// the compiler can then keep in registers (the kernels' stores may alias any memory).
template <class Body>
[[gnu::always_inline]] inline void walk_segments(const Walk& w, const Body& body) {
    const Walk* walk = &w;
    const Body* b = &body;
    parallel_pieces(w.seg_count, w.cost, [walk, b](u64 first, u64 last) {
        const Body local = *b;
        const u64 mask = walk->mask, low = walk->seg_len - 1;
        u64 s = segment_start(*walk, first);
        for (u64 g = first; g < last; ++g) {
            local(s);
            s = ((s | mask | low) + 1) & ~mask;
        }
    });
}

// The runs a kernel reads in each segment: their offsets from the segment's first index,
// distinct and ascending.
struct Runs {
    u64 offset[16];
    unsigned count = 0;
    bool overflow = false;
    void add(u64 o) {
        unsigned i = 0;
        while (i < count && offset[i] < o) ++i;
        if (i < count && offset[i] == o) return;
        if (count == 16) {
            overflow = true;
            return;
        }
        for (unsigned j = count; j > i; --j) offset[j] = offset[j - 1];
        offset[i] = o;
        ++count;
    }
};

// Prefetches the lines of a segment further on, in address order, a few at every step of the
// work on the current one.
struct Ahead {
    const char* base;     // that segment's first byte
    const u64* run;       // byte offsets of the runs
    unsigned shift;       // log2 of the lines of a run
    u64 lines, per, next;  // lines to prefetch, per step, done
    [[gnu::always_inline]] void step() {
        if (next >= lines) return;
        const u64 in_run = (u64{1} << shift) - 1;
        for (u64 k = 0; k < per && next < lines; ++k, ++next) {
            __builtin_prefetch(base + run[next >> shift] + ((next & in_run) << 6), 1);
        }
    }
};

// In place of Ahead where nothing is prefetched.
struct NoAhead {
    [[gnu::always_inline]] void step() {}
};

// Distance of the prefetches: the segment whose lines start about this many bytes further on.
inline constexpr u64 kAheadBytes = 8192;

// As walk_segments, for kernels that read `runs` of each segment in `steps` steps: body(s, ahead)
// calls ahead.step() at each step (ahead an Ahead, or a NoAhead when nothing is prefetched).
template <class Body>
[[gnu::always_inline]] inline void walk_streams(const double* state, const Walk& w, const Runs& runs, u64 steps,
                                                const Body& body) {
    struct Plan {
        const Walk* walk;
        const char* base;
        u64 run[16];
        unsigned shift;
        u64 lines, per, segments_ahead;
    } plan;
    plan.walk = &w;
    plan.base = reinterpret_cast<const char*>(state);
    plan.lines = 0;
    plan.per = 0;
    plan.shift = 0;
    plan.segments_ahead = 0;
    if (w.prefetch && !runs.overflow && runs.count > 0) {
        for (unsigned r = 0; r < runs.count; ++r) plan.run[r] = 16 * runs.offset[r];
        u64 run_lines = w.seg_len / 4;  // 64-byte lines of 4 amplitudes
        while (run_lines > (u64{1} << plan.shift)) ++plan.shift;
        plan.lines = u64{runs.count} << plan.shift;
        plan.per = (plan.lines + steps - 1) / steps;
        plan.segments_ahead = (kAheadBytes + 64 * plan.lines - 1) / (64 * plan.lines);
    }
    const Plan* c = &plan;
    const Body* b = &body;
    parallel_pieces(w.seg_count, w.cost, [c, b](u64 first, u64 last) {
        const Body local = *b;
        const Walk& walk = *c->walk;
        const u64 mask = walk.mask, low = walk.seg_len - 1;
        u64 s = segment_start(walk, first);
        const u64 m = c->segments_ahead;
        if (m == 0 || first + m >= last) {
            for (u64 g = first; g < last; ++g) {
                NoAhead none;
                local(s, none);
                s = ((s | mask | low) + 1) & ~mask;
            }
            return;
        }
        u64 a = segment_start(walk, first + m);
        for (u64 g = first; g < last; ++g) {
            Ahead ahead{c->base + 16 * a, c->run, c->shift, g + m < last ? c->lines : 0, c->per, 0};
            local(s, ahead);
            s = ((s | mask | low) + 1) & ~mask;
            a = ((a | mask | low) + 1) & ~mask;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Runs over the amplitudes of one segment: `doubles` is twice the segment length. The arguments
// are values, so that stores through the state cannot force them to be read again.

// A run length known when the kernel is compiled: runs of one, two or four registers, whose loop
// the compiler unrolls away (a loop of a round or two a segment costs more than its work, the
// processor mispredicting its end).
template <u64 D>
struct FixedDoubles {
    constexpr operator u64() const { return D; }
};

// Calls body(doubles), as a FixedDoubles for the short runs.
template <class V, class Body>
[[gnu::always_inline]] inline void with_run_length(u64 doubles, const Body& body) {
    switch (doubles / (2 * V::W)) {
        case 1: return body(FixedDoubles<2 * V::W>{});
        case 2: return body(FixedDoubles<4 * V::W>{});
        case 4: return body(FixedDoubles<8 * V::W>{});
        default: return body(doubles);
    }
}

template <class V, Form F, class Len>
[[gnu::always_inline]] inline void scale_run(double* p, Len doubles, Factor<V> f) {
    for (u64 i = 0; i < doubles; i += 2 * V::W) V::store(p + i, product<V, F>(f, V::load(p + i)));
}

template <class V, class Len, class A>
[[gnu::always_inline]] inline void swap_run(double* p0, double* p1, Len doubles, A& ahead) {
    for (u64 i = 0; i < doubles; i += 2 * V::W) {
        ahead.step();
        const typename V::reg a0 = V::load(p0 + i), a1 = V::load(p1 + i);
        V::store(p0 + i, a1);
        V::store(p1 + i, a0);
    }
}

template <class V, Form F, class Len, class A>
[[gnu::always_inline]] inline void phased_swap_run(double* p0, double* p1, Len doubles, Factor<V> to0,
                                                   Factor<V> to1, A& ahead) {
    for (u64 i = 0; i < doubles; i += 2 * V::W) {
        ahead.step();
        const typename V::reg a0 = V::load(p0 + i), a1 = V::load(p1 + i);
        V::store(p0 + i, product<V, F>(to0, a1));
        V::store(p1 + i, product<V, F>(to1, a0));
    }
}

// The forms of a pair's diagonal and off-diagonal entries.
constexpr Form diagonal_form(Form f) { return f == Form::rotation ? Form::real : f; }
constexpr Form off_diagonal_form(Form f) { return f == Form::rotation ? Form::imaginary : f; }

template <class V, Form F, class Len, class A>
[[gnu::always_inline]] inline void pair_run(double* p0, double* p1, Len doubles, Factor<V> m00, Factor<V> m01,
                                            Factor<V> m10, Factor<V> m11, A& ahead) {
    constexpr Form D = diagonal_form(F), O = off_diagonal_form(F);
    for (u64 i = 0; i < doubles; i += 2 * V::W) {
        ahead.step();
        const typename V::reg a0 = V::load(p0 + i), a1 = V::load(p1 + i);
        V::store(p0 + i, V::add(product<V, D>(m00, a0), product<V, O>(m01, a1)));
        V::store(p1 + i, V::add(product<V, O>(m10, a0), product<V, D>(m11, a1)));
    }
}

// ---------------------------------------------------------------------------------------------
// Kernels over lists of operations on whole registers (targets outside the registers, except for
// scales, whose factors may differ per lane).

// A few operations with their factors and offsets held by value (in registers), so that a walk of
// short segments does not read them again for every segment.
template <class V, Form F, unsigned N>
void scales_fixed(double* state, const Walk& w, const ScaleOp* ops) {
    struct Held {
        Factor<V> f[N];
        u64 offset[N];
    } held;
    for (unsigned o = 0; o < N; ++o) {
        held.f[o] = factor_of<V>(ops[o].factor);
        held.offset[o] = 2 * ops[o].offset;
    }
    with_run_length<V>(2 * w.seg_len, [&](auto doubles) {
        walk_segments(w, [=](u64 s) {
            double* p = state + 2 * s;
            for (unsigned o = 0; o < N; ++o) scale_run<V, F>(p + held.offset[o], doubles, held.f[o]);
        });
    });
}

template <class V, Form F>
void scales_form(double* state, const Walk& w, const ScaleOp* ops, unsigned count) {
    switch (count) {
        case 1: return scales_fixed<V, F, 1>(state, w, ops);
        case 2: return scales_fixed<V, F, 2>(state, w, ops);
        case 3: return scales_fixed<V, F, 3>(state, w, ops);
        case 4: return scales_fixed<V, F, 4>(state, w, ops);
        default: break;
    }
    const u64 doubles = 2 * w.seg_len;
    walk_segments(w, [=](u64 s) {
        for (unsigned o = 0; o < count; ++o) {
            scale_run<V, F>(state + 2 * (s + ops[o].offset), doubles, factor_of<V>(ops[o].factor));
        }
    });
}

template <class V>
void scales(double* state, const Walk& w, const ScaleOp* ops, unsigned count, Form form) {
    switch (form) {
        case Form::real: return scales_form<V, Form::real>(state, w, ops, count);
        case Form::imaginary: return scales_form<V, Form::imaginary>(state, w, ops, count);
        default: return scales_form<V, Form::complex>(state, w, ops, count);
    }
}

template <class V>
void swaps(double* state, const Walk& w, const SwapOp* ops, unsigned count) {
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned o = 0; o < count; ++o) {
        runs.add(ops[o].first);
        runs.add(ops[o].second);
    }
    const u64 steps = count * (w.seg_len / V::W);
    if (count == 1) {
        const u64 o0 = 2 * ops[0].first, o1 = 2 * ops[0].second;
        with_run_length<V>(doubles, [&](auto len) {
            walk_streams(state, w, runs, steps, [=](u64 s, auto& ahead) {
                double* p = state + 2 * s;
                swap_run<V>(p + o0, p + o1, len, ahead);
            });
        });
        return;
    }
    walk_streams(state, w, runs, steps, [=](u64 s, auto& ahead) {
        double* p = state + 2 * s;
        for (unsigned o = 0; o < count; ++o) swap_run<V>(p + 2 * ops[o].first, p + 2 * ops[o].second, doubles, ahead);
    });
}

template <class V, Form F>
void phased_swaps_form(double* state, const Walk& w, const PhasedSwapOp* ops, unsigned count) {
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned o = 0; o < count; ++o) {
        runs.add(ops[o].first);
        runs.add(ops[o].second);
    }
    with_run_length<V>(doubles, [&](auto len) {
        walk_streams(state, w, runs, count * (w.seg_len / V::W), [=](u64 s, auto& ahead) {
            double* p = state + 2 * s;
            for (unsigned o = 0; o < count; ++o) {
                const PhasedSwapOp& op = ops[o];
                phased_swap_run<V, F>(p + 2 * op.first, p + 2 * op.second, len, factor_of<V>(op.to_first),
                                      factor_of<V>(op.to_second), ahead);
            }
        });
    });
}

template <class V>
void phased_swaps(double* state, const Walk& w, const PhasedSwapOp* ops, unsigned count, Form form) {
    switch (form) {
        case Form::real: return phased_swaps_form<V, Form::real>(state, w, ops, count);
        case Form::imaginary: return phased_swaps_form<V, Form::imaginary>(state, w, ops, count);
        default: return phased_swaps_form<V, Form::complex>(state, w, ops, count);
    }
}

template <class V, Form F, unsigned N>
void pairs_fixed(double* state, const Walk& w, const PairOp* ops, const Runs& runs) {
    struct Held {
        Factor<V> m[N][4];
        u64 first[N], second[N];
    } held;
    for (unsigned o = 0; o < N; ++o) {
        for (unsigned e = 0; e < 4; ++e) held.m[o][e] = factor_of<V>(ops[o].m[e]);
        held.first[o] = 2 * ops[o].first;
        held.second[o] = 2 * ops[o].second;
    }
    with_run_length<V>(2 * w.seg_len, [&](auto doubles) {
        walk_streams(state, w, runs, N * (w.seg_len / V::W), [=](u64 s, auto& ahead) {
            double* p = state + 2 * s;
            for (unsigned o = 0; o < N; ++o) {
                pair_run<V, F>(p + held.first[o], p + held.second[o], doubles, held.m[o][0], held.m[o][1],
                               held.m[o][2], held.m[o][3], ahead);
            }
        });
    });
}

template <class V, Form F>
void pairs_form(double* state, const Walk& w, const PairOp* ops, unsigned count) {
    Runs runs;
    for (unsigned o = 0; o < count; ++o) {
        runs.add(ops[o].first);
        runs.add(ops[o].second);
    }
    if (count == 1) return pairs_fixed<V, F, 1>(state, w, ops, runs);
    if (count == 2) return pairs_fixed<V, F, 2>(state, w, ops, runs);
    const u64 doubles = 2 * w.seg_len;
    walk_streams(state, w, runs, count * (w.seg_len / V::W), [=](u64 s, auto& ahead) {
        double* p = state + 2 * s;
        for (unsigned o = 0; o < count; ++o) {
            const PairOp& op = ops[o];
            pair_run<V, F>(p + 2 * op.first, p + 2 * op.second, doubles, factor_of<V>(op.m[0]),
                           factor_of<V>(op.m[1]), factor_of<V>(op.m[2]), factor_of<V>(op.m[3]), ahead);
        }
    });
}

template <class V>
void pairs(double* state, const Walk& w, const PairOp* ops, unsigned count, Form form) {
    switch (form) {
        case Form::real: return pairs_form<V, Form::real>(state, w, ops, count);
        case Form::rotation: return pairs_form<V, Form::rotation>(state, w, ops, count);
        default: return pairs_form<V, Form::complex>(state, w, ops, count);
    }
}

// ---------------------------------------------------------------------------------------------
// Dense matrices on targets outside the registers: every output the sum of all its row's
// products, in column order. K known at compile time for two and three targets.

template <class V, unsigned K, Form F>
void dense_fixed(double* state, const Walk& w, const DensePlan& plan) {
    using reg = typename V::reg;
    constexpr unsigned N = 1u << K;
    struct Setup {
        Factor<V> f[N * N];
        u64 offset[N];
    } setup;
    for (unsigned i = 0; i < N * N; ++i) setup.f[i] = factor_of<V>(Entry{plan.m[2 * i], plan.m[2 * i + 1]});
    for (unsigned j = 0; j < N; ++j) setup.offset[j] = 2 * plan.offset[j];
    const Setup* c = &setup;
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned j = 0; j < N; ++j) runs.add(plan.offset[j]);
    walk_streams(state, w, runs, w.seg_len / V::W, [=](u64 s, auto& ahead) {
        double* base = state + 2 * s;
        u64 offset[N];
        for (unsigned j = 0; j < N; ++j) offset[j] = c->offset[j];
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            double* p = base + i;
            reg a[N];
            for (unsigned j = 0; j < N; ++j) a[j] = V::load(p + offset[j]);
            reg out[N];
            for (unsigned r = 0; r < N; ++r) {
                const Factor<V>* row = c->f + r * N;
                reg acc = product<V, F>(row[0], a[0]);
                for (unsigned j = 1; j < N; ++j) acc = V::add(acc, product<V, F>(row[j], a[j]));
                out[r] = acc;
            }
            for (unsigned j = 0; j < N; ++j) V::store(p + offset[j], out[j]);
        }
    });
}

// One step of a dense matrix of `size` rows at `p`: the amplitudes at the offsets (in amplitudes)
// gathered into `a`, each row's complex products summed in column order and stored in its place.
template <class V>
[[gnu::always_inline]] inline void dense_rows(double* p, const u64* offset, const double* m, unsigned size,
                                              typename V::reg* a) {
    using reg = typename V::reg;
    for (unsigned j = 0; j < size; ++j) a[j] = V::load(p + 2 * offset[j]);
    for (unsigned r = 0; r < size; ++r) {
        const double* row = m + 2 * r * size;
        reg acc = product<V, Form::complex>(factor_of<V>(Entry{row[0], row[1]}), a[0]);
        for (unsigned j = 1; j < size; ++j) {
            acc = V::add(acc, product<V, Form::complex>(factor_of<V>(Entry{row[2 * j], row[2 * j + 1]}), a[j]));
        }
        V::store(p + 2 * offset[r], acc);
    }
}

// Any k up to kMaxWideTargets, sizes known at run time; complex products.
template <class V>
void dense_any(double* state, const Walk& w, const DensePlan& plan) {
    using reg = typename V::reg;
    const unsigned size = 1u << plan.k;
    const u64* offset = plan.offset;
    const double* m = plan.m;
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned j = 0; j < size; ++j) runs.add(offset[j]);
    walk_streams(state, w, runs, w.seg_len / V::W, [=](u64 s, auto& ahead) {
        double* base = state + 2 * s;
        reg a[1u << kMaxWideTargets];
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            double* p = base + i;
            dense_rows<V>(p, offset, m, size, a);
        }
    });
}

template <class V>
void dense(double* state, const Walk& w, const DensePlan& plan, Form form) {
    const bool real = form == Form::real;
    switch (plan.k) {
        case 2: return real ? dense_fixed<V, 2, Form::real>(state, w, plan) : dense_fixed<V, 2, Form::complex>(state, w, plan);
        case 3: return real ? dense_fixed<V, 3, Form::real>(state, w, plan) : dense_fixed<V, 3, Form::complex>(state, w, plan);
        default: return dense_any<V>(state, w, plan);
    }
}

// A monomial matrix on targets outside the registers: gather the rows' sources, then write.
template <class V>
void monomial(double* state, const Walk& w, const MonomialRow* rows, unsigned count) {
    using reg = typename V::reg;
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned r = 0; r < count; ++r) runs.add(rows[r].source);
    walk_streams(state, w, runs, w.seg_len / V::W, [=](u64 s, auto& ahead) {
        double* base = state + 2 * s;
        reg a[1u << kMaxWideTargets];
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            double* p = base + i;
            for (unsigned r = 0; r < count; ++r) a[r] = V::load(p + 2 * rows[r].source);
            for (unsigned r = 0; r < count; ++r) {
                const reg out = rows[r].phased ? product<V, Form::complex>(factor_of<V>(rows[r].factor), a[r]) : a[r];
                V::store(p + 2 * rows[r].dest, out);
            }
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Matrices on targets some of which lie inside a register.

// 2x2 blocks within a register or between two: see LanePairOp.
// Walks the segments of `w` for `count` operations on pairs of registers (ops[o].first and .second,
// in amplitudes from a segment's start), calling run(segment, doubles, setup[o], ahead) for each.
// One operation is copied into the walk's closure, so that its factors stay in registers.
template <class V, class Op, class Setup, class Run>
[[gnu::always_inline]] inline void walk_register_pairs(double* state, const Walk& w, const Op* ops,
                                                       const Setup* setup, unsigned count, Run run) {
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned o = 0; o < count; ++o) {
        runs.add(ops[o].first);
        runs.add(ops[o].second);
    }
    const u64 steps = count * (w.seg_len / V::W);
    if (count == 1) {
        const Setup op = setup[0];
        walk_streams(state, w, runs, steps, [=](u64 s, auto& ahead) { run(state + 2 * s, doubles, op, ahead); });
        return;
    }
    walk_streams(state, w, runs, steps, [=](u64 s, auto& ahead) {
        for (unsigned o = 0; o < count; ++o) run(state + 2 * s, doubles, setup[o], ahead);
    });
}

template <class V>
struct LanePairSetup {
    typename V::index partner[2];
    Factor<V> diagonal[2], off[2];
    u64 first, second;  // in doubles
};

template <class V, Form F, class A>
[[gnu::always_inline]] inline void lane_pair_run(double* base, u64 doubles, const LanePairSetup<V>& op,
                                                 A& ahead) {
    constexpr Form D = diagonal_form(F), O = off_diagonal_form(F);
    double* p0 = base + op.first;
    double* p1 = base + op.second;
    if (op.first == op.second) {
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            const typename V::reg a = V::load(p0 + i);
            const typename V::reg x = V::permute(a, op.partner[0]);
            V::store(p0 + i, V::add(product<V, D>(op.diagonal[0], a), product<V, O>(op.off[0], x)));
        }
        return;
    }
    for (u64 i = 0; i < doubles; i += 2 * V::W) {
        ahead.step();
        const typename V::reg a0 = V::load(p0 + i), a1 = V::load(p1 + i);
        const typename V::reg x0 = V::permute(a1, op.partner[0]), x1 = V::permute(a0, op.partner[1]);
        V::store(p0 + i, V::add(product<V, D>(op.diagonal[0], a0), product<V, O>(op.off[0], x0)));
        V::store(p1 + i, V::add(product<V, D>(op.diagonal[1], a1), product<V, O>(op.off[1], x1)));
    }
}

template <class V, Form F>
void lane_pairs_form(double* state, const Walk& w, const LanePairOp* ops, unsigned count) {
    constexpr unsigned M = 1u << kMaxLaneTargets;
    LanePairSetup<V> setup[M];
    for (unsigned o = 0; o < count; ++o) {
        for (unsigned h = 0; h < 2; ++h) {
            setup[o].partner[h] = V::make_index(ops[o].partner[h]);
            setup[o].diagonal[h] = factor_of<V>(ops[o].diagonal[h]);
            setup[o].off[h] = factor_of<V>(ops[o].off[h]);
        }
        setup[o].first = 2 * ops[o].first;
        setup[o].second = 2 * ops[o].second;
    }
    walk_register_pairs<V>(state, w, ops, setup, count, [](double* base, u64 doubles, const auto& op, auto& ahead) {
        lane_pair_run<V, F>(base, doubles, op, ahead);
    });
}

template <class V>
void lane_pairs(double* state, const Walk& w, const LanePairOp* ops, unsigned count, Form form) {
    switch (form) {
        case Form::real: return lane_pairs_form<V, Form::real>(state, w, ops, count);
        case Form::rotation: return lane_pairs_form<V, Form::rotation>(state, w, ops, count);
        default: return lane_pairs_form<V, Form::complex>(state, w, ops, count);
    }
}

// Monomial matrices over one or two registers: see LaneMoveOp.
template <class V>
struct LaneMoveSetup {
    typename V::index own[2], other[2];
    typename V::mask from_other[2];
    Factor<V> phase[2];
    bool phased[2];
    u64 first, second;  // in doubles
};

template <class V, Form F>
[[gnu::always_inline]] inline typename V::reg phase_of(const LaneMoveSetup<V>& op, unsigned h, typename V::reg a) {
    return op.phased[h] ? product<V, F>(op.phase[h], a) : a;
}

template <class V, Form F, class A>
[[gnu::always_inline]] inline void lane_move_run(double* base, u64 doubles, const LaneMoveSetup<V>& op,
                                                 A& ahead) {
    double* p0 = base + op.first;
    double* p1 = base + op.second;
    if (op.first == op.second) {
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            V::store(p0 + i, phase_of<V, F>(op, 0, V::permute(V::load(p0 + i), op.own[0])));
        }
        return;
    }
    for (u64 i = 0; i < doubles; i += 2 * V::W) {
        ahead.step();
        const typename V::reg a0 = V::load(p0 + i), a1 = V::load(p1 + i);
        const typename V::reg b0 = V::blend(op.from_other[0], V::permute(a0, op.own[0]), V::permute(a1, op.other[0]));
        const typename V::reg b1 = V::blend(op.from_other[1], V::permute(a1, op.own[1]), V::permute(a0, op.other[1]));
        V::store(p0 + i, phase_of<V, F>(op, 0, b0));
        V::store(p1 + i, phase_of<V, F>(op, 1, b1));
    }
}

template <class V, Form F>
void lane_moves_form(double* state, const Walk& w, const LaneMoveOp* ops, unsigned count) {
    constexpr unsigned M = 1u << kMaxLaneTargets;
    LaneMoveSetup<V> setup[M];
    for (unsigned o = 0; o < count; ++o) {
        for (unsigned h = 0; h < 2; ++h) {
            setup[o].own[h] = V::make_index(ops[o].own[h]);
            setup[o].other[h] = V::make_index(ops[o].other[h]);
            setup[o].from_other[h] = V::make_mask(ops[o].from_other[h]);
            setup[o].phase[h] = factor_of<V>(ops[o].phase[h]);
            setup[o].phased[h] = ops[o].phased[h];
        }
        setup[o].first = 2 * ops[o].first;
        setup[o].second = 2 * ops[o].second;
    }
    walk_register_pairs<V>(state, w, ops, setup, count, [](double* base, u64 doubles, const auto& op, auto& ahead) {
        lane_move_run<V, F>(base, doubles, op, ahead);
    });
}

template <class V>
void lane_moves(double* state, const Walk& w, const LaneMoveOp* ops, unsigned count, Form form) {
    switch (form) {
        case Form::real: return lane_moves_form<V, Form::real>(state, w, ops, count);
        case Form::imaginary: return lane_moves_form<V, Form::imaginary>(state, w, ops, count);
        default: return lane_moves_form<V, Form::complex>(state, w, ops, count);
    }
}

// Any matrix with lane targets, sizes known at compile time: K targets, KH outside a register.
template <class V, unsigned K, unsigned KH, Form F>
void lane_dense_fixed(double* state, const Walk& w, const LanePlan& plan) {
    using reg = typename V::reg;
    constexpr unsigned R = 1u << KH, C = 1u << K;
    struct Setup {
        typename V::index index[C];
        Factor<V> f[R * C];
        u64 offset[R];
        unsigned source[C];
        bool written[R];
    } setup;
    for (unsigned c = 0; c < C; ++c) {
        setup.index[c] = V::make_index(plan.lane_source[c]);
        setup.source[c] = plan.source[c];
    }
    for (unsigned i = 0; i < R * C; ++i) setup.f[i] = factor_of<V>(plan.factor[i]);
    for (unsigned r = 0; r < R; ++r) {
        setup.offset[r] = 2 * plan.offset[r];
        setup.written[r] = plan.written[r];
    }
    const Setup* c = &setup;
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned r = 0; r < R; ++r) runs.add(plan.offset[r]);
    walk_streams(state, w, runs, w.seg_len / V::W, [=](u64 s, auto& ahead) {
        double* base = state + 2 * s;
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            double* p = base + i;
            reg in[R], x[C];
            for (unsigned r = 0; r < R; ++r) in[r] = V::load(p + c->offset[r]);
            for (unsigned col = 0; col < C; ++col) x[col] = V::permute(in[c->source[col]], c->index[col]);
            for (unsigned r = 0; r < R; ++r) {
                if (!c->written[r]) continue;
                const Factor<V>* row = c->f + r * C;
                reg acc = product<V, F>(row[0], x[0]);
                for (unsigned col = 1; col < C; ++col) acc = V::add(acc, product<V, F>(row[col], x[col]));
                V::store(p + c->offset[r], acc);
            }
        }
    });
}

template <class V, Form F>
void lane_dense_form(double* state, const Walk& w, const LanePlan& plan) {
    switch (plan.k * 8 + plan.kh) {
        case 1 * 8 + 0: return lane_dense_fixed<V, 1, 0, F>(state, w, plan);
        case 2 * 8 + 0: return lane_dense_fixed<V, 2, 0, F>(state, w, plan);
        case 2 * 8 + 1: return lane_dense_fixed<V, 2, 1, F>(state, w, plan);
        case 3 * 8 + 1: return lane_dense_fixed<V, 3, 1, F>(state, w, plan);
        case 3 * 8 + 2: return lane_dense_fixed<V, 3, 2, F>(state, w, plan);
        case 4 * 8 + 2: return lane_dense_fixed<V, 4, 2, F>(state, w, plan);
        default: return lane_dense_fixed<V, 4, 3, F>(state, w, plan);
    }
}

template <class V>
void lane_dense(double* state, const Walk& w, const LanePlan& plan) {
    if (plan.form == Form::real) return lane_dense_form<V, Form::real>(state, w, plan);
    lane_dense_form<V, Form::complex>(state, w, plan);
}

template <class V>
void lane_monomial(double* state, const Walk& w, const LaneMonomialPlan& plan) {
    using reg = typename V::reg;
    constexpr unsigned M = 1u << kMaxLaneTargets;
    struct Setup {
        typename V::index index[M * M];
        typename V::mask mask[M * M];
        u64 offset[M];
    } setup;
    for (unsigned q = 0; q < plan.first_move[plan.registers]; ++q) {
        setup.index[q] = V::make_index(plan.moves[q].lane_source);
        setup.mask[q] = V::make_mask(plan.moves[q].lane);
    }
    for (unsigned r = 0; r < plan.registers; ++r) setup.offset[r] = 2 * plan.offset[r];
    const Setup* c = &setup;
    const LaneMonomialPlan* lp = &plan;
    const u64 doubles = 2 * w.seg_len;
    Runs runs;
    for (unsigned r = 0; r < plan.registers; ++r) runs.add(plan.offset[r]);
    walk_streams(state, w, runs, w.seg_len / V::W, [=](u64 s, auto& ahead) {
        const unsigned registers = lp->registers;
        double* base = state + 2 * s;
        for (u64 i = 0; i < doubles; i += 2 * V::W) {
            ahead.step();
            double* p = base + i;
            reg in[M];
            for (unsigned r = 0; r < registers; ++r) in[r] = V::load(p + c->offset[r]);
            for (unsigned r = 0; r < registers; ++r) {
                if (!lp->written[r]) continue;
                const unsigned first = lp->first_move[r], last = lp->first_move[r + 1];
                reg acc = V::permute(in[lp->moves[first].source], c->index[first]);
                for (unsigned q = first + 1; q < last; ++q) {
                    acc = V::blend(c->mask[q], acc, V::permute(in[lp->moves[q].source], c->index[q]));
                }
                if (lp->phased[r]) acc = product<V, Form::complex>(factor_of<V>(lp->phase[r]), acc);
                V::store(p + c->offset[r], acc);
            }
        }
    });
}

}  // namespace
}  // namespace velmora::core::kernels
