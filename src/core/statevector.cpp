// Kernels of the state-vector simulator: gate application by matrix kind, numpy-faithful
// probabilities and sampling, collapse and the memory guard. Conventions are in statevector.h.
#include "core/statevector.h"

#include "core/interrupt.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_SSE2 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_X86_DISPATCH 1
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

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

inline bool is_zero(amplitude m) { return m.real() == 0.0 && m.imag() == 0.0; }
inline bool is_one(amplitude m) { return m.real() == 1.0 && m.imag() == 0.0; }

bool all_real(const amplitude* m, u64 count) {
    for (u64 i = 0; i < count; ++i) {
        if (m[i].imag() != 0.0) return false;
    }
    return true;
}

// A buffer that lives on the stack for the small gates that make up almost every circuit.
template <class T, std::size_t Inline = 16>
class SmallBuffer {
  public:
    explicit SmallBuffer(std::size_t size) : size_(size) {
        if (size > Inline) heap_.resize(size);
    }
    T* data() { return size_ > Inline ? heap_.data() : inline_; }
    const T* data() const { return size_ > Inline ? heap_.data() : inline_; }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }
    std::size_t size() const { return size_; }

  private:
    T inline_[Inline];
    std::vector<T> heap_;
    std::size_t size_;
};

// ---------------------------------------------------------------------------------------------
// Where the targets sit in a state index.

struct TargetLayout {
    unsigned k;
    unsigned sorted_positions[64];  // bit positions n-1-t of the targets, ascending
    SmallBuffer<u64> offset;        // offset[j]: the state-index bits of local index j

    TargetLayout(unsigned n, std::span<const unsigned> targets)
        : k(static_cast<unsigned>(targets.size())), offset(std::size_t{1} << targets.size()) {
        for (unsigned i = 0; i < k; ++i) sorted_positions[i] = n - 1 - targets[i];
        std::sort(sorted_positions, sorted_positions + k);
        for (u64 j = 0; j < offset.size(); ++j) {
            u64 off = 0;
            for (unsigned i = 0; i < k; ++i) {
                // Bit k-1-i of the local index belongs to targets[i].
                if ((j >> (k - 1 - i)) & 1U) off |= u64{1} << (n - 1 - targets[i]);
            }
            offset[j] = off;
        }
    }
};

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

// Identity except a 2x2 block acting on one target when every other target is 1.
struct ControlledForm {
    u64 row0;  // local index with every control bit set and the target bit clear
    u64 row1;  // the same with the target bit set
};

std::optional<ControlledForm> controlled_form(const amplitude* m, unsigned k) {
    if (k < 2) return std::nullopt;
    const u64 size = u64{1} << k;
    for (unsigned u = k; u-- > 0;) {
        const u64 target_bit = u64{1} << (k - 1 - u);
        const u64 controls = (size - 1) & ~target_bit;
        bool ok = true;
        for (u64 r = 0; r < size && ok; ++r) {
            for (u64 c = 0; c < size && ok; ++c) {
                if ((r & controls) == controls && (c & controls) == controls) continue;
                const amplitude e = m[r * size + c];
                ok = r == c ? is_one(e) : is_zero(e);
            }
        }
        if (ok) return ControlledForm{controls, controls | target_bit};
    }
    return std::nullopt;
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

void require_measured_qubits(unsigned n, std::span<const unsigned> qubits) {
    for (unsigned q : qubits) {
        if (q >= n) throw std::invalid_argument("measured qubit out of range of the state");
    }
}

void require_targets(unsigned n, std::span<const unsigned> targets) {
    switch (check_targets(n, targets)) {
        case TargetError::none:
            return;
        case TargetError::out_of_range:
            throw std::invalid_argument("gate target out of range of the state");
        case TargetError::repeated:
            throw std::invalid_argument("gate targets repeat a qubit");
    }
}

// ---------------------------------------------------------------------------------------------
// numpy's |z| for contiguous complex arrays: max * sqrt(fma(r, r, 1)), r = min/max, in its vector
// loop on processors with FMA (x86-64-v3 and up, every AArch64), max * sqrt(r*r + 1) otherwise.
// Vector lanes with an infinite or NaN part are redone by the scalar rule.

template <bool Fused>
inline double magnitude_scalar(double re, double im) {
    re = std::fabs(re);
    im = std::fabs(im);
    if (std::isinf(re) || std::isinf(im)) return std::numeric_limits<double>::infinity();
    if (std::isnan(re) || std::isnan(im)) return std::numeric_limits<double>::quiet_NaN();
    const double larger = std::max(re, im), smaller = std::min(re, im);
    if (larger == 0.0) return 0.0;
    const double ratio = smaller / larger;
    const double t = Fused ? std::fma(ratio, ratio, 1.0) : ratio * ratio + 1.0;
    return std::sqrt(t) * larger;
}

template <bool Fused>
inline void squared_magnitudes_scalar(const amplitude* state, std::size_t count, double* out) {
    for (std::size_t i = 0; i < count; ++i) {
        const double a = magnitude_scalar<Fused>(state[i].real(), state[i].imag());
        out[i] = a * a;
    }
}

#if VELMORA_X86_DISPATCH
// Four amplitudes per step with AVX2 and FMA: the processors on which numpy fuses.
__attribute__((target("avx2,fma"))) void squared_magnitudes_fused(const amplitude* state,
                                                                  std::size_t count, double* out) {
    const __m256d sign = _mm256_set1_pd(-0.0), one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d big = _mm256_set1_pd(std::numeric_limits<double>::max());
    const double* d = reinterpret_cast<const double*>(state);
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d x0 = _mm256_loadu_pd(d + 2 * i), x1 = _mm256_loadu_pd(d + 2 * i + 4);
        // Lanes hold amplitudes i, i+2, i+1, i+3.
        const __m256d re = _mm256_andnot_pd(sign, _mm256_unpacklo_pd(x0, x1));
        const __m256d im = _mm256_andnot_pd(sign, _mm256_unpackhi_pd(x0, x1));
        const __m256d finite = _mm256_and_pd(_mm256_cmp_pd(re, big, _CMP_LE_OQ),
                                             _mm256_cmp_pd(im, big, _CMP_LE_OQ));
        if (_mm256_movemask_pd(finite) != 15) {
            squared_magnitudes_scalar<true>(state + i, 4, out + i);
            continue;
        }
        const __m256d larger = _mm256_max_pd(re, im), smaller = _mm256_min_pd(re, im);
        const __m256d nonzero = _mm256_cmp_pd(larger, zero, _CMP_NEQ_OQ);
        const __m256d ratio = _mm256_and_pd(nonzero, _mm256_div_pd(smaller, larger));
        const __m256d a = _mm256_mul_pd(_mm256_sqrt_pd(_mm256_fmadd_pd(ratio, ratio, one)), larger);
        _mm256_storeu_pd(out + i, _mm256_permute4x64_pd(_mm256_mul_pd(a, a), 0xD8));
    }
    squared_magnitudes_scalar<true>(state + i, count - i, out + i);
}

// Two amplitudes per step with SSE2, unfused.
void squared_magnitudes_unfused(const amplitude* state, std::size_t count, double* out) {
    const __m128d sign = _mm_set1_pd(-0.0), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
    const __m128d big = _mm_set1_pd(std::numeric_limits<double>::max());
    const double* d = reinterpret_cast<const double*>(state);
    std::size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m128d x0 = _mm_loadu_pd(d + 2 * i), x1 = _mm_loadu_pd(d + 2 * i + 2);
        const __m128d re = _mm_andnot_pd(sign, _mm_unpacklo_pd(x0, x1));
        const __m128d im = _mm_andnot_pd(sign, _mm_unpackhi_pd(x0, x1));
        const __m128d finite = _mm_and_pd(_mm_cmple_pd(re, big), _mm_cmple_pd(im, big));
        if (_mm_movemask_pd(finite) != 3) {
            squared_magnitudes_scalar<false>(state + i, 2, out + i);
            continue;
        }
        const __m128d larger = _mm_max_pd(re, im), smaller = _mm_min_pd(re, im);
        const __m128d nonzero = _mm_cmpneq_pd(larger, zero);
        const __m128d ratio = _mm_and_pd(nonzero, _mm_div_pd(smaller, larger));
        const __m128d a = _mm_mul_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(ratio, ratio), one)), larger);
        _mm_storeu_pd(out + i, _mm_mul_pd(a, a));
    }
    squared_magnitudes_scalar<false>(state + i, count - i, out + i);
}

bool processor_fuses() {
    static const bool fuses = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return fuses;
}

void squared_magnitudes(const amplitude* state, std::size_t count, double* out) {
    if (processor_fuses()) {
        squared_magnitudes_fused(state, count, out);
    } else {
        squared_magnitudes_unfused(state, count, out);
    }
}
#else
bool processor_fuses() { return true; }

void squared_magnitudes(const amplitude* state, std::size_t count, double* out) {
    squared_magnitudes_scalar<true>(state, count, out);
}
#endif

// numpy's pairwise summation: blocks of at most 128 values summed with eight interleaved
// accumulators, larger ranges split in two at a multiple of 8 near the middle. `leaf(first, n,
// buffer)` fills buffer[0..n) with the values first..first+n, n <= 128, so that values computed on
// the fly need no array of their own.
template <class Leaf>
double pairwise(std::size_t first, std::size_t n, Leaf& leaf) {
    if (n <= 128) {
        double v[128];
        leaf(first, n, v);
        count_work(n);
        if (n < 8) {
            double res = 0.0;
            for (std::size_t i = 0; i < n; ++i) res += v[i];
            return res;
        }
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = v[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8) {
            for (int j = 0; j < 8; ++j) r[j] += v[i + j];
        }
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += v[i];
        return res;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    // The halves in order, so that a leaf sees the values in ascending order.
    const double left = pairwise(first, half, leaf);
    return left + pairwise(first + half, n - half, leaf);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sizes and the memory guard

std::optional<std::uint64_t> state_bytes(unsigned n_qubits) {
    if (n_qubits >= 60) return std::nullopt;
    return std::uint64_t{16} << n_qubits;
}

std::uint64_t physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
#endif
    return 0;
}

std::uint64_t cgroup_memory_bytes() {
    // Set by whoever started the process; read once.
    static const std::uint64_t limit = [] {
        for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
            std::ifstream file(path);
            std::uint64_t value = 0;
            if (file >> value) return value;  // "max" (no limit) does not read as a number
        }
        return std::uint64_t{0};
    }();
    return limit;
}

std::optional<std::uint64_t> address_space_left() {
#if defined(__linux__)
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    const long page_size = sysconf(_SC_PAGESIZE);
    if (!(statm >> pages) || page_size <= 0) return static_cast<std::uint64_t>(limit.rlim_cur);
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(page_size);
    return mapped < limit.rlim_cur ? static_cast<std::uint64_t>(limit.rlim_cur) - mapped : 0;
#else
    return std::nullopt;
#endif
}

namespace {
// The first number in `path`, or nullopt (a missing file, or "max").
std::optional<std::uint64_t> number_in(const char* path) {
    std::ifstream file(path);
    std::uint64_t value = 0;
    if (file >> value) return value;
    return std::nullopt;
}
}  // namespace

std::uint64_t available_memory_bytes() {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    if (const auto left = address_space_left()) least = std::min(least, *left);
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
        std::uint64_t kib = 0;
        if (!(meminfo >> kib)) break;
        if (key == "MemAvailable:") {
            least = std::min(least, kib * 1024);
            break;
        }
        meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    const std::pair<const char*, const char*> cgroups[] = {
        {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "/sys/fs/cgroup/memory/memory.usage_in_bytes"},
    };
    for (const auto& [limit_path, usage_path] : cgroups) {
        const auto limit = number_in(limit_path);
        const auto usage = number_in(usage_path);
        if (!limit || !usage) continue;
        least = std::min(least, *limit > *usage ? *limit - *usage : 0);
        break;
    }
    return least;
}

std::string memory_refusal(std::optional<std::uint64_t> bytes) {
    const std::uint64_t addressable = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (!bytes || *bytes > addressable) return ", more than this machine can address";
    const std::uint64_t memory = physical_memory_bytes();
    if (memory != 0 && *bytes > memory) {
        return ", more than the " + std::to_string(memory) + " bytes of memory of this machine";
    }
    const std::uint64_t cgroup = cgroup_memory_bytes();
    if (cgroup != 0 && *bytes > cgroup) {
        return ", more than the " + std::to_string(cgroup) + " bytes of this process's memory limit";
    }
    const auto left = address_space_left();
    if (left && *bytes > *left) {
        return ", more than the " + std::to_string(*left) + " bytes of address space left to this process";
    }
    return {};
}

void set_basis_state(amplitude* state, unsigned n_qubits, std::uint64_t index) {
    in_pieces(state_dimension(n_qubits), 1, [state](u64 first, u64 last) {
        std::fill(state + first, state + last, amplitude(0.0, 0.0));
    });
    state[index] = amplitude(1.0, 0.0);
}

void copy_state(amplitude* to, const amplitude* from, unsigned n_qubits) {
    in_pieces(state_dimension(n_qubits), 1, [to, from](u64 first, u64 last) {
        std::copy(from + first, from + last, to + first);
    });
}

// ---------------------------------------------------------------------------------------------
// Gate application

const char* matrix_kind_name(MatrixKind kind) {
    switch (kind) {
        case MatrixKind::identity: return "identity";
        case MatrixKind::diagonal: return "diagonal";
        case MatrixKind::permutation: return "permutation";
        case MatrixKind::monomial: return "monomial";
        case MatrixKind::controlled: return "controlled";
        case MatrixKind::dense: return "dense";
    }
    return "dense";
}

MatrixKind classify_matrix(const amplitude* matrix, unsigned k) {
    const u64 size = u64{1} << k;
    bool diagonal = true, identity = true, monomial = true, permutation = true;
    std::vector<char> column_used(size, 0);
    for (u64 r = 0; r < size; ++r) {
        u64 nonzero = 0, column = 0;
        for (u64 c = 0; c < size; ++c) {
            const amplitude e = matrix[r * size + c];
            if (is_zero(e)) continue;
            ++nonzero;
            column = c;
            if (c != r) diagonal = identity = false;
            if (!is_one(e)) identity = permutation = false;
        }
        if (nonzero != 1 || column_used[column]) {
            monomial = permutation = false;
            if (nonzero == 0) identity = false;  // a zero diagonal entry
        } else {
            column_used[column] = 1;
        }
    }
    if (identity) return MatrixKind::identity;
    if (diagonal) return MatrixKind::diagonal;
    if (permutation) return MatrixKind::permutation;
    if (monomial) return MatrixKind::monomial;
    if (controlled_form(matrix, k)) return MatrixKind::controlled;
    return MatrixKind::dense;
}

TargetError check_targets(unsigned n_qubits, std::span<const unsigned> targets) {
    u64 seen = 0;
    for (unsigned t : targets) {
        if (t >= n_qubits) return TargetError::out_of_range;
        if ((seen >> t) & 1U) return TargetError::repeated;
        seen |= u64{1} << t;
    }
    return TargetError::none;
}

void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                  const amplitude* matrix, MatrixKind kind) {
    require_targets(n_qubits, targets);
    if (kind == MatrixKind::identity) return;
    const u64 dim = state_dimension(n_qubits);
    const unsigned k = static_cast<unsigned>(targets.size());
    const u64 entries = u64{1} << (2 * k);
    if (k == 1 && kind == MatrixKind::diagonal) {
        return diagonal_1q(state, dim, n_qubits - 1 - targets[0], matrix);
    }
    if (k == 1 && kind == MatrixKind::dense) {
        const unsigned position = n_qubits - 1 - targets[0];
        if (all_real(matrix, 4)) return dense_1q<true>(state, dim, position, matrix);
        return dense_1q<false>(state, dim, position, matrix);
    }
    const TargetLayout layout(n_qubits, targets);
    switch (kind) {
        case MatrixKind::diagonal:
            return diagonal_generic(state, dim, layout, matrix);
        case MatrixKind::permutation:
        case MatrixKind::monomial:
            return monomial(state, dim, layout, matrix);
        case MatrixKind::controlled:
            if (const auto form = controlled_form(matrix, k)) {
                if (all_real(matrix, entries)) {
                    return controlled<true>(state, dim, layout, matrix, *form);
                }
                return controlled<false>(state, dim, layout, matrix, *form);
            }
            break;
        default:
            break;
    }
    if (k == 2) {
        if (all_real(matrix, entries)) return dense_2q<true>(state, dim, layout, matrix);
        return dense_2q<false>(state, dim, layout, matrix);
    }
    dense_generic(state, dim, layout, matrix);
}

void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                  const amplitude* matrix) {
    apply_matrix(state, n_qubits, targets, matrix,
                 classify_matrix(matrix, static_cast<unsigned>(targets.size())));
}

void apply_matrix_reference(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                            const amplitude* matrix) {
    require_targets(n_qubits, targets);
    const u64 dim = state_dimension(n_qubits);
    const unsigned k = static_cast<unsigned>(targets.size());
    const u64 size = u64{1} << k;
    u64 target_mask = 0;
    for (unsigned t : targets) target_mask |= u64{1} << (n_qubits - 1 - t);
    std::vector<u64> index(size);
    std::vector<amplitude> in(size);
    for (u64 base = 0; base < dim; ++base) {
        count_work(1);
        if (base & target_mask) continue;
        for (u64 j = 0; j < size; ++j) {
            u64 i = base;
            for (unsigned t = 0; t < k; ++t) {
                if ((j >> (k - 1 - t)) & 1U) i |= u64{1} << (n_qubits - 1 - targets[t]);
            }
            index[j] = i;
            in[j] = state[i];
        }
        for (u64 r = 0; r < size; ++r) {
            double re = 0.0, im = 0.0;
            for (u64 c = 0; c < size; ++c) {
                const amplitude m = matrix[r * size + c];
                re += m.real() * in[c].real() - m.imag() * in[c].imag();
                im += m.real() * in[c].imag() + m.imag() * in[c].real();
            }
            state[index[r]] = amplitude(re, im);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Measurement

double magnitude(amplitude a) {
    return processor_fuses() ? magnitude_scalar<true>(a.real(), a.imag())
                             : magnitude_scalar<false>(a.real(), a.imag());
}

double pairwise_sum(const double* values, std::size_t count) {
    auto leaf = [values](std::size_t first, std::size_t n, double* out) {
        std::copy(values + first, values + first + n, out);
    };
    return pairwise(0, count, leaf);
}

void measurement_probabilities(const amplitude* state, unsigned n_qubits, double* probs) {
    const std::size_t dim = state_dimension(n_qubits);
    auto leaf = [state, probs](std::size_t first, std::size_t n, double* out) {
        squared_magnitudes(state + first, n, probs + first);
        std::copy(probs + first, probs + first + n, out);
    };
    const double total = pairwise(0, dim, leaf);
    in_pieces(dim, 1, [probs, total](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) probs[i] /= total;
    });
}

namespace {
// Generator.choice's checks, literally: Kahan-compensated sum, NaN, negative entries, tolerance,
// over `count` probabilities that `chunk(first, n, out)` writes, up to 128 at a time.
template <class Chunk>
ProbabilityError check_probabilities_exact(u64 count, Chunk chunk) {
    double sum = 0.0, c = 0.0;
    bool negative = false;
    for (u64 first = 0; first < count; first += 128) {
        double p[128];
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(128, count - first));
        chunk(first, n, p);
        count_work(n);
        for (std::size_t i = 0; i < n; ++i) {
            negative |= p[i] < 0.0;
            if (first + i == 0) {
                sum = p[i];
                continue;
            }
            const double y = p[i] - c;
            const double t = sum + y;
            c = (t - sum) - y;
            sum = t;
        }
    }
    if (std::isnan(sum)) return ProbabilityError::contains_nan;
    if (negative) return ProbabilityError::negative;
    if (std::fabs(sum - 1.0) > kProbabilityTolerance) return ProbabilityError::not_normalised;
    return ProbabilityError::none;
}

// The compensated sum is a serial chain of four dependent operations per entry. When every entry
// is finite and non-negative (`plain`) it cannot be NaN, and it differs from the pairwise sum by
// far less than 1e-12 (both err by at most a few hundred ulps of a total near 1), so the pairwise
// sum decides unless it lies within 1e-12 of a tolerance edge. Nullopt: the literal checks decide.
std::optional<ProbabilityError> pairwise_verdict(bool plain, double sum) {
    if (!plain) return std::nullopt;
    const double deviation = std::fabs(sum - 1.0);
    constexpr double margin = 1e-12;
    if (deviation <= kProbabilityTolerance - margin) return ProbabilityError::none;
    if (deviation > kProbabilityTolerance + margin && deviation < 0.5) return ProbabilityError::not_normalised;
    return std::nullopt;
}
}  // namespace

ProbabilityError check_probabilities(std::span<const double> probs) {
    bool plain = true;
    in_pieces(probs.size(), 1, [&](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) plain &= probs[i] >= 0.0 && probs[i] <= std::numeric_limits<double>::max();
    });
    if (auto verdict = pairwise_verdict(plain, plain ? pairwise_sum(probs.data(), probs.size()) : 0.0)) return *verdict;
    return check_probabilities_exact(probs.size(), [&](u64 first, std::size_t n, double* out) {
        std::copy_n(probs.data() + first, n, out);
    });
}

const char* probability_error_message(ProbabilityError error) {
    switch (error) {
        case ProbabilityError::none: return "";
        case ProbabilityError::contains_nan: return "Probabilities contain NaN";
        case ProbabilityError::negative: return "Probabilities are not non-negative";
        case ProbabilityError::not_normalised:
            return "Probabilities do not sum to 1. See Notes section of docstring for more "
                   "information.";
    }
    return "";
}

void build_cdf(std::span<const double> probs, std::span<double> cdf) {
    const std::size_t n = std::min(probs.size(), cdf.size());
    if (n == 0) return;
    double running = probs[0];
    cdf[0] = running;
    in_pieces(n - 1, 1, [&](u64 first, u64 last) {
        for (u64 i = first + 1; i < last + 1; ++i) {
            running += probs[i];
            cdf[i] = running;
        }
    });
    const double total = cdf[n - 1];
    in_pieces(n, 1, [&](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) cdf[i] /= total;
    });
}

std::size_t sample_index(std::span<const double> cdf, double u) {
    return static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
}

double squared_norm(const amplitude* state, unsigned n_qubits) {
    auto leaf = [state](std::size_t first, std::size_t n, double* out) { squared_magnitudes(state + first, n, out); };
    return pairwise(0, state_dimension(n_qubits), leaf);
}

ProbabilityError StreamedDraw::prepare(const amplitude* state, unsigned n_qubits, unsigned block_log2) {
    state_ = state;
    dim_ = state_dimension(n_qubits);
    block_log2_ = std::min(block_log2, n_qubits);
    total_ = squared_norm(state, n_qubits);
    // One pass computes the probabilities as measurement_probabilities does, their pairwise sum and
    // plainness as check_probabilities reads them, and the running sum of build_cdf.
    const u64 block_mask = (u64{1} << block_log2_) - 1;
    marks_.assign(static_cast<std::size_t>(dim_ >> block_log2_), 0.0);
    bool plain = true;
    double running = 0.0;
    const double total = total_;
    auto leaf = [&](std::size_t first, std::size_t n, double* out) {
        squared_magnitudes(state + first, n, out);
        for (std::size_t i = 0; i < n; ++i) {
            const double p = out[i] / total;
            out[i] = p;
            plain &= p >= 0.0 && p <= std::numeric_limits<double>::max();
            running += p;
            if (((first + i) & block_mask) == block_mask) marks_[(first + i) >> block_log2_] = running;
        }
    };
    const double sum = pairwise(0, static_cast<std::size_t>(dim_), leaf);
    last_ = running;
    if (auto verdict = pairwise_verdict(plain, sum)) return *verdict;
    // Near a tolerance edge, or a value that is not a plain probability: the literal checks, on the
    // probabilities computed again.
    return check_probabilities_exact(dim_, [state, total](u64 first, std::size_t n, double* out) {
        squared_magnitudes(state + first, n, out);
        for (std::size_t i = 0; i < n; ++i) out[i] /= total;
    });
}

std::uint64_t StreamedDraw::sample(double u) const {
    // The cdf is the running sum divided by its last value, never decreasing: the drawn index is
    // the first whose entry exceeds u, in the first block whose last entry does.
    const double last = last_;
    auto below = std::partition_point(marks_.begin(), marks_.end(), [last, u](double m) { return m / last <= u; });
    const u64 b = static_cast<u64>(below - marks_.begin());
    if (b >= marks_.size()) return dim_;  // u past every entry, as the search over the array would say
    double running = b == 0 ? 0.0 : marks_[static_cast<std::size_t>(b - 1)];
    const u64 start = b << block_log2_, end = start + (u64{1} << block_log2_);
    for (u64 first = start; first < end; first += 128) {
        double p[128];
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(128, end - first));
        squared_magnitudes(state_ + first, n, p);
        count_work(n);
        for (std::size_t i = 0; i < n; ++i) {
            running += p[i] / total_;
            if (running / last > u) return first + i;
        }
    }
    return end - 1;  // the block's last entry exceeds u
}

CollapseResult collapse(amplitude* state, unsigned n_qubits, std::span<const unsigned> qubits,
                        std::uint64_t outcome) {
    require_measured_qubits(n_qubits, qubits);
    const std::size_t dim = state_dimension(n_qubits);
    u64 measured = 0;
    for (unsigned q : qubits) measured |= u64{1} << (n_qubits - 1 - q);
    const u64 kept = outcome & measured;
    // Project and sum in the same pass: each leaf block of at most 128 amplitudes is zeroed where
    // it disagrees with the outcome and then squared, while it is in cache.
    auto leaf = [state, measured, kept](std::size_t first, std::size_t n, double* out) {
        for (std::size_t i = first; i < first + n; ++i) {
            if ((i & measured) != kept) state[i] = amplitude(0.0, 0.0);
        }
        squared_magnitudes(state + first, n, out);
    };
    const double norm = std::sqrt(pairwise(0, dim, leaf));
    const bool renormalise = norm > kCollapseNormThreshold;
    if (renormalise) {
        // numpy divides by norm+0j: Smith's rule with a zero imaginary part multiplies both parts
        // by the rounded reciprocal.
        const double scale = 1.0 / norm;
        double* d = reinterpret_cast<double*>(state);
        in_pieces(2 * dim, 1, [d, scale](u64 first, u64 last) {
            for (u64 i = first; i < last; ++i) d[i] *= scale;
        });
    }
    return {norm, renormalise};
}

}  // namespace velmora::core
