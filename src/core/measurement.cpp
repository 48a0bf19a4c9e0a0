// Measurement: numpy's |z| and pairwise sums, the probabilities and Generator.choice's checks,
// the cdf and the search, the streamed draw, and collapse. Conventions: core/statevector.h.
#include "core/measurement.h"

#include "core/interrupt.h"
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VELMORA_X86_DISPATCH 1
#endif

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

void require_measured_qubits(unsigned n, std::span<const unsigned> qubits) {
    for (unsigned q : qubits) {
        if (q >= n) throw std::invalid_argument("measured qubit out of range of the state");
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
// the fly need no array of their own. `Count`: each leaf counts its work (on the calling thread).
template <bool Count = true, class Leaf>
double pairwise(std::size_t first, std::size_t n, Leaf& leaf) {
    if (n <= 128) {
        double v[128];
        leaf(first, n, v);
        if constexpr (Count) count_work(n);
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
    const double left = pairwise<Count>(first, half, leaf);
    return left + pairwise<Count>(first + half, n - half, leaf);
}

// The same sum with the subtrees at a fixed depth of the tree computed apart, on the threads of a
// pass (core/parallel.h), and their sums added as the tree adds them: the same operations in the
// same order, so the same bits. The leaves, called on several threads at once, must not depend on
// the order in which they are called; on one thread, or for few values, the tree is walked whole.
// At most 2^kMaxSplitDepth subtrees (those below depth d, or leaves above it), of about
// 2^kSubtreeLog2 values or more each.
constexpr unsigned kMaxSplitDepth = 10;
constexpr unsigned kSubtreeLog2 = 12;

struct TreeNode {
    std::size_t first, n;
};

void tree_nodes(std::size_t first, std::size_t n, unsigned depth, TreeNode* out, std::size_t& m) {
    if (depth == 0 || n <= 128) {
        out[m++] = {first, n};
        return;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    tree_nodes(first, half, depth - 1, out, m);
    tree_nodes(first + half, n - half, depth - 1, out, m);
}

double tree_combine(std::size_t n, unsigned depth, const double* sums, std::size_t& k) {
    if (depth == 0 || n <= 128) return sums[k++];
    std::size_t half = n / 2;
    half -= half % 8;
    const double left = tree_combine(half, depth - 1, sums, k);
    return left + tree_combine(n - half, depth - 1, sums, k);
}

template <class Leaf>
double pairwise_shared(std::size_t count, const Leaf& leaf) {
    const unsigned log2 = static_cast<unsigned>(std::bit_width(count)) - 1;
    if (count < kParallelWork || log2 <= kSubtreeLog2 || pass_threads() == 1) return pairwise(0, count, leaf);
    const unsigned depth = std::min(kMaxSplitDepth, log2 - kSubtreeLog2);
    TreeNode nodes[std::size_t{1} << kMaxSplitDepth];
    double sums[std::size_t{1} << kMaxSplitDepth];
    std::size_t m = 0;
    tree_nodes(0, count, depth, nodes, m);
    parallel_pieces(m, count / m, [&](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) sums[i] = pairwise<false>(nodes[i].first, nodes[i].n, leaf);
    });
    std::size_t k = 0;
    return tree_combine(count, depth, sums, k);
}

// out[i] = values[i] / divisor over [0, count), on the threads of a pass.
void divide_all(double* values, std::size_t count, double divisor) {
    parallel_pieces(count, 1, [values, divisor](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) values[i] /= divisor;
    });
}

}  // namespace

double magnitude(amplitude a) {
    return processor_fuses() ? magnitude_scalar<true>(a.real(), a.imag())
                             : magnitude_scalar<false>(a.real(), a.imag());
}

double pairwise_sum(const double* values, std::size_t count) {
    auto leaf = [values](std::size_t first, std::size_t n, double* out) {
        std::copy(values + first, values + first + n, out);
    };
    return pairwise_shared(count, leaf);
}

void measurement_probabilities(const amplitude* state, unsigned n_qubits, double* probs) {
    const std::size_t dim = state_dimension(n_qubits);
    auto leaf = [state, probs](std::size_t first, std::size_t n, double* out) {
        squared_magnitudes(state + first, n, probs + first);
        std::copy(probs + first, probs + first + n, out);
    };
    divide_all(probs, dim, pairwise_shared(dim, leaf));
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
    std::atomic<bool> all_plain{true};
    parallel_pieces(probs.size(), 1, [&](u64 first, u64 last) {
        bool piece_plain = true;
        for (u64 i = first; i < last; ++i)
            piece_plain &= probs[i] >= 0.0 && probs[i] <= std::numeric_limits<double>::max();
        if (!piece_plain) all_plain.store(false, std::memory_order_relaxed);
    });
    const bool plain = all_plain.load(std::memory_order_relaxed);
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
    divide_all(cdf.data(), n, cdf[n - 1]);
}

std::size_t sample_index(std::span<const double> cdf, double u) {
    return static_cast<std::size_t>(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
}

double squared_norm(const amplitude* state, unsigned n_qubits) {
    auto leaf = [state](std::size_t first, std::size_t n, double* out) { squared_magnitudes(state + first, n, out); };
    return pairwise_shared(state_dimension(n_qubits), leaf);
}

ProbabilityError StreamedDraw::prepare(const amplitude* state, unsigned n_qubits, unsigned block_log2) {
    own_marks_.resize(static_cast<std::size_t>(bytes(n_qubits, block_log2) / sizeof(double)));
    return prepare(state, n_qubits, block_log2, own_marks_.data());
}

ProbabilityError StreamedDraw::prepare(const amplitude* state, unsigned n_qubits, unsigned block_log2,
                                       double* marks, double* squares) {
    guide_ = nullptr;
    cdf_ = nullptr;
    cdf_guide_ = nullptr;
    state_ = state;
    squares_ = nullptr;
    dim_ = state_dimension(n_qubits);
    block_log2_ = std::min(block_log2, n_qubits);
    if (squares) {
        auto keep = [state, squares](std::size_t first, std::size_t n, double* out) {
            squared_magnitudes(state + first, n, squares + first);
            std::copy_n(squares + first, n, out);
        };
        total_ = pairwise_shared(static_cast<std::size_t>(dim_), keep);
        squares_ = squares;
    } else {
        total_ = squared_norm(state, n_qubits);
    }
    // One pass computes the probabilities as measurement_probabilities does, their pairwise sum and
    // plainness as check_probabilities reads them, and the running sum of build_cdf: a running sum
    // is one chain of additions, so this pass stays on one thread.
    const u64 block_mask = (u64{1} << block_log2_) - 1;
    marks_ = marks;
    mark_count_ = static_cast<std::size_t>(dim_ >> block_log2_);
    std::fill(marks_, marks_ + mark_count_, 0.0);
    bool plain = true;
    double running = 0.0;
    const double total = total_;
    auto leaf = [&](std::size_t first, std::size_t n, double* out) {
        this->squares(first, n, out);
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
    return check_probabilities_exact(dim_, [this, total](u64 first, std::size_t n, double* out) {
        this->squares(first, n, out);
        for (std::size_t i = 0; i < n; ++i) out[i] /= total;
    });
}

void StreamedDraw::squares(std::uint64_t first, std::size_t count, double* out) const {
    if (squares_) std::copy_n(squares_ + first, count, out);
    else squared_magnitudes(state_ + first, count, out);
}

namespace {

// An index over `count` ascending values, value(i) the i-th: entry j of `table` (2^table_log2 + 1
// entries) is where the search for u = j / 2^table_log2 (a double, exactly) ends, the first value
// that exceeds it.
template <class Value>
void fill_index(std::uint64_t* table, unsigned table_log2, u64 count, const Value& value) {
    const u64 size = u64{1} << table_log2;
    u64 i = 0;
    for (u64 j = 0; j <= size; ++j) {
        const double t = static_cast<double>(j) / static_cast<double>(size);
        while (i < count && value(i) <= t) ++i;
        table[j] = i;
    }
    count_work(count + size);
}

}  // namespace

void StreamedDraw::index(std::uint64_t* table, unsigned table_log2) {
    const double last = last_;
    fill_index(table, table_log2, mark_count_, [&](u64 b) { return marks_[b] / last; });
    guide_ = table;
    guide_log2_ = table_log2;
}

void StreamedDraw::keep_cdf(std::uint64_t* table, unsigned table_log2) {
    if (!squares_) return;
    // The running sum and its quotients in the order and the operations of sample(): from the
    // start, each probability the squared magnitude divided by the total.
    double running = 0.0;
    const double total = total_, last = last_;
    double* values = squares_;
    // The quotients apart from the sum, which alone must go in turn.
    in_pieces(dim_, 1, [&](u64 first, u64 end) {
        for (u64 i = first; i < end; ++i) values[i] = values[i] / total;
        for (u64 i = first; i < end; ++i) values[i] = running += values[i];
        for (u64 i = first; i < end; ++i) values[i] = values[i] / last;
    });
    cdf_ = values;
    if (!table) return;
    fill_index(table, table_log2, dim_, [&](u64 i) { return values[i]; });
    guide_ = guide_ == table ? nullptr : guide_;  // an index over the blocks in that table is gone
    cdf_guide_ = table;
    cdf_guide_log2_ = table_log2;
}

std::uint64_t StreamedDraw::sample(double u) const {
    if (cdf_guide_ && u >= 0.0 && u < 1.0) {
        // With j / 2^g <= u < (j + 1) / 2^g, the first entry past u is among those past j / 2^g
        // and not past (j + 1) / 2^g: entry j + 1 of the index is it when none before is. The
        // first entry past u is the one the search by blocks ends on: every block's last entry is
        // its running sum divided as the marks are, so the block past u holds it.
        const u64 j = static_cast<u64>(u * static_cast<double>(u64{1} << cdf_guide_log2_));
        u64 i = cdf_guide_[j];
        const u64 past = cdf_guide_[j + 1];
        while (i < past && cdf_[i] <= u) ++i;
        return i;
    }
    // The cdf is the running sum divided by its last value, never decreasing: the drawn index is
    // the first whose entry exceeds u, in the first block whose last entry does.
    const double last = last_;
    const double* begin_of_marks = marks_;
    const double* end_of_marks = marks_ + mark_count_;
    const auto at_most_u = [last, u](double m) { return m / last <= u; };
    const double* below;
    if (guide_ && u >= 0.0 && u < 1.0) {
        // With j / 2^g <= u < (j + 1) / 2^g, the first block past u is among those past j / 2^g
        // and not past (j + 1) / 2^g: entries j and j + 1 of the index bound the search.
        const u64 j = static_cast<u64>(u * static_cast<double>(u64{1} << guide_log2_));
        below = std::partition_point(marks_ + guide_[j], marks_ + guide_[j + 1], at_most_u);
    } else {
        below = std::partition_point(begin_of_marks, end_of_marks, at_most_u);
    }
    const u64 b = static_cast<u64>(below - begin_of_marks);
    if (b >= mark_count_) return dim_;  // u past every entry, as the search over the array would say
    double running = b == 0 ? 0.0 : marks_[static_cast<std::size_t>(b - 1)];
    const u64 start = b << block_log2_, end = start + (u64{1} << block_log2_);
    const double total = total_;
    if (cdf_) {  // the first entry of the block past u
        const double* past = std::upper_bound(cdf_ + start, cdf_ + end, u);
        return past == cdf_ + end ? end - 1 : static_cast<u64>(past - cdf_);
    }
    if (squares_) {  // read where they are kept
        count_work(end - start);
        for (u64 i = start; i < end; ++i) {
            running += squares_[i] / total;
            if (running / last > u) return i;
        }
        return end - 1;
    }
    for (u64 first = start; first < end; first += 128) {
        double p[128];
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(128, end - first));
        squares(first, n, p);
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
    return collapse_into(state, state, n_qubits, qubits, outcome);
}

CollapseResult collapse_into(const amplitude* from, amplitude* to, unsigned n_qubits,
                             std::span<const unsigned> qubits, std::uint64_t outcome) {
    require_measured_qubits(n_qubits, qubits);
    const std::size_t dim = state_dimension(n_qubits);
    u64 measured = 0;
    for (unsigned q : qubits) measured |= u64{1} << (n_qubits - 1 - q);
    const u64 kept = outcome & measured;
    // The norm of the projection, read from `from`: an amplitude the projection zeroes adds 0 to
    // its leaf's sum (its squared magnitude is 0), so only the kept ones are squared. A leaf lies
    // within one aligned block of 128 indices, wholly kept or wholly zeroed when the measured bits
    // are above it.
    auto leaf = [from, measured, kept](std::size_t first, std::size_t n, double* out) {
        const bool uniform = ((first ^ (first + n - 1)) & measured) == 0;
        if (uniform && (first & measured) != kept) {
            std::fill_n(out, n, 0.0);
            return;
        }
        squared_magnitudes(from + first, n, out);
        if (uniform) return;
        for (std::size_t i = 0; i < n; ++i)
            if (((first + i) & measured) != kept) out[i] = 0.0;
    };
    const double norm = std::sqrt(pairwise_shared(dim, leaf));
    const bool renormalise = norm > kCollapseNormThreshold;
    // numpy divides by norm+0j: Smith's rule with a zero imaginary part multiplies both parts by
    // the rounded reciprocal; 0 times it stays 0.
    const double scale = renormalise ? 1.0 / norm : 1.0;
    parallel_pieces(dim, 1, [=](u64 first, u64 last) {
        for (u64 i = first; i < last; ++i) {
            if ((i & measured) != kept) {
                to[i] = amplitude(0.0, 0.0);
            } else if (renormalise) {
                to[i] = amplitude(from[i].real() * scale, from[i].imag() * scale);
            } else {
                to[i] = from[i];
            }
        }
    });
    return {norm, renormalise};
}

}  // namespace velmora::core
