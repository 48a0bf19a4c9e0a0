// The gate kernels: complex arithmetic one amplitude per register, the walks over the state
// indices a gate reads, and one kernel per matrix kind. Conventions: core/statevector.h.
#include "core/gate_kernels.h"

#include "core/interrupt.h"

#include <algorithm>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_SSE2 1
#endif

namespace velmora::core::kernels {
namespace {

// ---------------------------------------------------------------------------------------------
// One amplitude per 128-bit register on x86-64, where SSE2 is part of the base instruction set; a
// pair of doubles elsewhere. A product is (m.re*a.re + (-m.im)*a.im, m.re*a.im + m.im*a.re): two
// rounded products and one rounded sum per part, the arithmetic apply_matrix_reference spells out.
// Kernels whose entries are all real use (m.re*a.re, m.re*a.im): for finite amplitudes the dropped
// terms are signed zeros, so the values are the same.

#if VELMORA_SSE2
struct cvec {
    __m128d v;
};
struct factor {
    __m128d re;  // (m.re, m.re)
    __m128d im;  // (-m.im, m.im)
};
inline cvec cload(const amplitude* p) { return {_mm_loadu_pd(reinterpret_cast<const double*>(p))}; }
inline void cstore(amplitude* p, cvec a) { _mm_storeu_pd(reinterpret_cast<double*>(p), a.v); }
inline factor factor_of(amplitude m) {
    return {_mm_set1_pd(m.real()), _mm_setr_pd(-m.imag(), m.imag())};
}
template <bool Real>
inline cvec mul(const factor& m, cvec a) {
    if constexpr (Real) {
        return {_mm_mul_pd(m.re, a.v)};
    } else {
        const __m128d swapped = _mm_shuffle_pd(a.v, a.v, 1);
        return {_mm_add_pd(_mm_mul_pd(m.re, a.v), _mm_mul_pd(m.im, swapped))};
    }
}
inline cvec add(cvec a, cvec b) { return {_mm_add_pd(a.v, b.v)}; }
#else
struct cvec {
    double re, im;
};
struct factor {
    double re, im;
};
inline cvec cload(const amplitude* p) { return {p->real(), p->imag()}; }
inline void cstore(amplitude* p, cvec a) { *p = amplitude(a.re, a.im); }
inline factor factor_of(amplitude m) { return {m.real(), m.imag()}; }
template <bool Real>
inline cvec mul(const factor& m, cvec a) {
    if constexpr (Real) {
        return {m.re * a.re, m.re * a.im};
    } else {
        return {m.re * a.re + (-m.im) * a.im, m.re * a.im + m.im * a.re};
    }
}
inline cvec add(cvec a, cvec b) { return {a.re + b.re, a.im + b.im}; }
#endif

// Calls f(i) for i in [start(r), start(r) + length), for every run r in [0, runs) in order, and
// counts `unit` work per index. Runs are grouped into pieces of about kPollWork units; a run longer
// than that is itself cut into pieces.
template <class Start, class F>
inline void for_each_run(u64 runs, u64 length, u64 unit, Start&& start, F&& f) {
    if (length * unit <= kPollWork) {
        in_pieces(runs, length * unit, [length, &start, &f](u64 first, u64 last) {
            for (u64 r = first; r < last; ++r) {
                const u64 s = start(r);
                for (u64 i = s; i < s + length; ++i) f(i);
            }
        });
        return;
    }
    for (u64 r = 0; r < runs; ++r) {
        const u64 s = start(r);
        in_pieces(length, unit, [&](u64 first, u64 last) {
            for (u64 i = s + first; i < s + last; ++i) f(i);
        });
    }
}

// Calls f(base) for every state index whose target bits are all 0, in ascending order: plain
// nested loops for one and two targets, zero bits inserted into a counter for more.
template <class F>
inline void for_each_base_in_one_go(u64 dim, const TargetLayout& layout, F&& f) {
    const unsigned* p = layout.sorted_positions;
    switch (layout.k) {
        case 0:
            for (u64 i = 0; i < dim; ++i) f(i);
            return;
        case 1: {
            const u64 s = u64{1} << p[0];
            for (u64 block = 0; block < dim; block += 2 * s) {
                for (u64 i = block; i < block + s; ++i) f(i);
            }
            return;
        }
        case 2: {
            const u64 lo = u64{1} << p[0], hi = u64{1} << p[1];
            for (u64 outer = 0; outer < dim; outer += 2 * hi) {
                for (u64 block = outer; block < outer + hi; block += 2 * lo) {
                    for (u64 i = block; i < block + lo; ++i) f(i);
                }
            }
            return;
        }
        default: {
            const unsigned low = p[0];
            const u64 run = u64{1} << low;
            const u64 runs = dim >> (layout.k + low);
            for (u64 j = 0; j < runs; ++j) {
                u64 start = j << low;
                for (unsigned t = 0; t < layout.k; ++t) {
                    start = ((start >> p[t]) << (p[t] + 1)) | (start & ((u64{1} << p[t]) - 1));
                }
                for (u64 i = start; i < start + run; ++i) f(i);
            }
        }
    }
}

// The same walk, counting the amplitudes as work: a state of at most kPollWork amplitudes in one
// go, a larger one in pieces of about kPollWork amplitudes.
template <class F>
inline void for_each_base(u64 dim, const TargetLayout& layout, F&& f) {
    if (dim <= kPollWork) {
        for_each_base_in_one_go(dim, layout, f);
        return count_work(dim);
    }
    const unsigned* p = layout.sorted_positions;
    const u64 unit = u64{1} << layout.k;
    switch (layout.k) {
        case 0:
            return for_each_run(1, dim, unit, [](u64) { return u64{0}; }, f);
        case 1: {
            const u64 s = u64{1} << p[0];
            return for_each_run(dim / (2 * s), s, unit, [s](u64 r) { return r * 2 * s; }, f);
        }
        case 2: {
            const u64 lo = u64{1} << p[0], hi = u64{1} << p[1];
            if (hi * unit <= kPollWork) {
                // Pieces of whole outer blocks, written out: inside a closure the bounds of these
                // loops are reloaded for every base (the kernels' stores may alias memory).
                const u64 step = 2 * hi * std::max<u64>(1, kPollWork / (hi * unit));
                for (u64 first = 0; first < dim; first += step) {
                    const u64 last = std::min(dim, first + step);
                    for (u64 outer = first; outer < last; outer += 2 * hi) {
                        for (u64 block = outer; block < outer + hi; block += 2 * lo) {
                            for (u64 i = block; i < block + lo; ++i) f(i);
                        }
                    }
                    count_work(last - first);
                }
                return;
            }
            for (u64 outer = 0; outer < dim; outer += 2 * hi) {
                for_each_run(hi / lo / 2, lo, unit, [outer, lo](u64 r) { return outer + r * 2 * lo; }, f);
            }
            return;
        }
        default: {
            const unsigned low = p[0];
            const unsigned k = layout.k;
            auto start = [p, low, k](u64 j) {
                u64 start = j << low;
                for (unsigned t = 0; t < k; ++t) {
                    start = ((start >> p[t]) << (p[t] + 1)) | (start & ((u64{1} << p[t]) - 1));
                }
                return start;
            };
            return for_each_run(dim >> (k + low), u64{1} << low, unit, start, f);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kernels. Each reads and writes every amplitude it changes once, in one pass over the state.
//
// Each kernel is flattened: the walk, the poll and the per-base closure are inlined into it
// whatever else this file holds. Left to the inliner's per-file budget, a closure can stay a
// call whose captured offsets are reloaded after every store (the stores may alias them), which
// made the CX swap three times slower when unrelated functions were removed from this file.

template <bool Real>
[[gnu::flatten]] void dense_1q(amplitude* state, u64 dim, unsigned position, const amplitude* m) {
    const factor m00 = factor_of(m[0]), m01 = factor_of(m[1]);
    const factor m10 = factor_of(m[2]), m11 = factor_of(m[3]);
    auto pair = [&](amplitude* lo, amplitude* hi) {
        const cvec a0 = cload(lo), a1 = cload(hi);
        cstore(lo, add(mul<Real>(m00, a0), mul<Real>(m01, a1)));
        cstore(hi, add(mul<Real>(m10, a0), mul<Real>(m11, a1)));
    };
    const u64 stride = u64{1} << position;
    if (dim <= kPollWork) {
        if (stride == 1) {
            for (u64 i = 0; i < dim; i += 2) pair(state + i, state + i + 1);
        } else {
            for (u64 block = 0; block < dim; block += 2 * stride) {
                amplitude* lo = state + block;
                amplitude* hi = lo + stride;
                for (u64 i = 0; i < stride; ++i) pair(lo + i, hi + i);
            }
        }
        return count_work(dim);
    }
    if (stride == 1) {
        in_pieces(dim / 2, 2, [&](u64 first, u64 last) {
            for (u64 i = 2 * first; i < 2 * last; i += 2) pair(state + i, state + i + 1);
        });
        return;
    }
    for_each_run(dim / (2 * stride), stride, 2, [stride](u64 r) { return r * 2 * stride; },
                 [&](u64 i) { pair(state + i, state + i + stride); });
}

template <bool Real>
[[gnu::flatten]] void dense_2q(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m) {
    factor f[16];
    for (int i = 0; i < 16; ++i) f[i] = factor_of(m[i]);
    const u64 o1 = layout.offset[1], o2 = layout.offset[2], o3 = layout.offset[3];
    for_each_base(dim, layout, [&](u64 b) {
        amplitude* p = state + b;
        const cvec a0 = cload(p), a1 = cload(p + o1), a2 = cload(p + o2), a3 = cload(p + o3);
        cvec r[4];
        for (int row = 0; row < 4; ++row) {
            const factor* g = f + 4 * row;
            r[row] = add(add(add(mul<Real>(g[0], a0), mul<Real>(g[1], a1)), mul<Real>(g[2], a2)),
                         mul<Real>(g[3], a3));
        }
        cstore(p, r[0]);
        cstore(p + o1, r[1]);
        cstore(p + o2, r[2]);
        cstore(p + o3, r[3]);
    });
}

[[gnu::flatten]] void dense_generic(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m) {
    const u64 size = layout.offset.size();
    SmallBuffer<cvec> gathered(size);
    for_each_base(dim, layout, [&](u64 b) {
        for (u64 j = 0; j < size; ++j) gathered[j] = cload(state + b + layout.offset[j]);
        for (u64 r = 0; r < size; ++r) {
            const amplitude* row = m + r * size;
            cvec acc = mul<false>(factor_of(row[0]), gathered[0]);
            for (u64 j = 1; j < size; ++j) {
                acc = add(acc, mul<false>(factor_of(row[j]), gathered[j]));
            }
            cstore(state + b + layout.offset[r], acc);
        }
    });
}

[[gnu::flatten]] void diagonal_1q(amplitude* state, u64 dim, unsigned position, const amplitude* m) {
    const bool skip0 = is_one(m[0]), skip1 = is_one(m[3]);
    const factor d0 = factor_of(m[0]), d1 = factor_of(m[3]);
    const u64 stride = u64{1} << position;
    if (dim <= kPollWork) {
        if (stride == 1) {
            for (u64 i = 0; i < dim; i += 2) {
                if (!skip0) cstore(state + i, mul<false>(d0, cload(state + i)));
                if (!skip1) cstore(state + i + 1, mul<false>(d1, cload(state + i + 1)));
            }
            return count_work(dim);
        }
        for (u64 block = 0; block < dim; block += 2 * stride) {
            amplitude* lo = state + block;
            amplitude* hi = lo + stride;
            if (!skip0) {
                for (u64 i = 0; i < stride; ++i) cstore(lo + i, mul<false>(d0, cload(lo + i)));
            }
            if (!skip1) {
                for (u64 i = 0; i < stride; ++i) cstore(hi + i, mul<false>(d1, cload(hi + i)));
            }
        }
        return count_work(dim);
    }
    if (stride == 1) {
        in_pieces(dim / 2, 2, [&](u64 first, u64 last) {
            for (u64 i = 2 * first; i < 2 * last; i += 2) {
                if (!skip0) cstore(state + i, mul<false>(d0, cload(state + i)));
                if (!skip1) cstore(state + i + 1, mul<false>(d1, cload(state + i + 1)));
            }
        });
        return;
    }
    auto half = [&](amplitude* p, u64 first, u64 last, const factor& d) {
        for (u64 i = first; i < last; ++i) cstore(p + i, mul<false>(d, cload(p + i)));
    };
    auto block = [&](u64 b, u64 first, u64 last) {
        amplitude* lo = state + b;
        if (!skip0) half(lo, first, last, d0);
        if (!skip1) half(lo + stride, first, last, d1);
    };
    if (2 * stride <= kPollWork) {
        in_pieces(dim / (2 * stride), 2 * stride, [&](u64 first, u64 last) {
            for (u64 r = first; r < last; ++r) block(r * 2 * stride, 0, stride);
        });
        return;
    }
    for (u64 b = 0; b < dim; b += 2 * stride) {
        in_pieces(stride, 2, [&](u64 first, u64 last) { block(b, first, last); });
    }
}

[[gnu::flatten]] void diagonal_generic(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m) {
    const u64 size = layout.offset.size();
    SmallBuffer<u64> offsets(size);
    SmallBuffer<factor> factors(size);
    std::size_t count = 0;
    for (u64 j = 0; j < size; ++j) {
        const amplitude d = m[j * size + j];
        if (is_one(d)) continue;
        offsets[count] = layout.offset[j];
        factors[count] = factor_of(d);
        ++count;
    }
    if (count == 0) return;
    for_each_base(dim, layout, [&](u64 b) {
        for (std::size_t a = 0; a < count; ++a) {
            amplitude* p = state + b + offsets[a];
            cstore(p, mul<false>(factors[a], cload(p)));
        }
    });
}

// A permutation with phases: row r has its one non-zero entry in column source(r). Rows that read
// their own column with phase exactly 1 are left alone; pure 2-cycles become swaps.
[[gnu::flatten]] void monomial(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m) {
    const u64 size = layout.offset.size();
    SmallBuffer<u64> dest(size), source(size);
    SmallBuffer<factor> factors(size);
    SmallBuffer<char> phased(size);
    std::size_t count = 0;
    for (u64 r = 0; r < size; ++r) {
        u64 c = 0;
        while (c + 1 < size && is_zero(m[r * size + c])) ++c;
        const amplitude entry = m[r * size + c];
        if (c == r && is_one(entry)) continue;
        dest[count] = layout.offset[r];
        source[count] = layout.offset[c];
        factors[count] = factor_of(entry);
        phased[count] = !is_one(entry);
        ++count;
    }
    if (count == 0) return;
    if (count == 2 && !phased[0] && !phased[1] && dest[0] == source[1] && dest[1] == source[0]) {
        // X, CX, SWAP, CCX, CSWAP: one swap of two amplitudes per base.
        const u64 o0 = dest[0], o1 = dest[1];
        for_each_base(dim, layout, [&](u64 b) {
            amplitude* p = state + b;
            const cvec a0 = cload(p + o0), a1 = cload(p + o1);
            cstore(p + o0, a1);
            cstore(p + o1, a0);
        });
        return;
    }
    SmallBuffer<cvec> gathered(count);
    for_each_base(dim, layout, [&](u64 b) {
        amplitude* p = state + b;
        for (std::size_t a = 0; a < count; ++a) gathered[a] = cload(p + source[a]);
        for (std::size_t a = 0; a < count; ++a) {
            cstore(p + dest[a], phased[a] ? mul<false>(factors[a], gathered[a]) : gathered[a]);
        }
    });
}

template <bool Real>
[[gnu::flatten]] void controlled(amplitude* state, u64 dim, const TargetLayout& layout, const amplitude* m,
                const ControlledForm& form) {
    const u64 size = layout.offset.size();
    const u64 r0 = form.row0, r1 = form.row1;
    const factor m00 = factor_of(m[r0 * size + r0]), m01 = factor_of(m[r0 * size + r1]);
    const factor m10 = factor_of(m[r1 * size + r0]), m11 = factor_of(m[r1 * size + r1]);
    const u64 o0 = layout.offset[r0], o1 = layout.offset[r1];
    for_each_base(dim, layout, [&](u64 b) {
        amplitude* p = state + b;
        const cvec a0 = cload(p + o0), a1 = cload(p + o1);
        cstore(p + o0, add(mul<Real>(m00, a0), mul<Real>(m01, a1)));
        cstore(p + o1, add(mul<Real>(m10, a0), mul<Real>(m11, a1)));
    });
}

template void dense_1q<true>(amplitude*, u64, unsigned, const amplitude*);
template void dense_1q<false>(amplitude*, u64, unsigned, const amplitude*);
template void dense_2q<true>(amplitude*, u64, const TargetLayout&, const amplitude*);
template void dense_2q<false>(amplitude*, u64, const TargetLayout&, const amplitude*);
template void controlled<true>(amplitude*, u64, const TargetLayout&, const amplitude*, const ControlledForm&);
template void controlled<false>(amplitude*, u64, const TargetLayout&, const amplitude*, const ControlledForm&);

}  // namespace velmora::core::kernels
