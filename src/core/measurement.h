// Measurement: the basis rotations, numpy-faithful probabilities and checks, the draw (over an
// array of probabilities or streamed from the state), and collapse.
// Conventions (index order, exactness against numpy, interruption): core/statevector.h.
#pragma once

#include "core/export.h"

#include "core/state_buffer.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::core {

// One measurement of `qubits` in `basis`, as the simulator performs it:
//   1. rotate into the measured basis (nothing for Z)
//   2. measurement_probabilities over all 2^n basis states
//   3. check_probabilities; on an error raise ValueError(probability_error_message(e)) without
//      drawing anything
//   4. u = the generator's next double in [0, 1) (Generator.random()), then
//      outcome = sample_index(build_cdf(probs), u): the full basis index, as Generator.choice(2^n, p)
//   5. the value of qubit q is qubit_value(outcome, n, q); the caller writes the classical bits
//   6. collapse(state, n, qubits, outcome)
//   7. rotate back from the measured basis (nothing for Z)
// The draw is over the joint distribution of all qubits, measured or not: that is what makes the
// outcome for a given u equal to numpy's. A caller that measures the same state in many shots builds
// the cdf once and calls sample_index per shot.

// The measured bases and the one-qubit gates that turn each into the Z basis before the draw and
// back after the collapse, applied to one measured qubit after the other (all gates of one qubit
// before the next): X is H, then H again; Y is Sdg then H, and back H then S; Z needs none.
enum class Basis : std::uint8_t { Z, X, Y };
enum class Rotation : std::uint8_t { H, S, Sdg };

namespace detail {
inline constexpr Rotation kIntoX[] = {Rotation::H};
inline constexpr Rotation kIntoY[] = {Rotation::Sdg, Rotation::H};
inline constexpr Rotation kBackY[] = {Rotation::H, Rotation::S};
}  // namespace detail

constexpr std::span<const Rotation> rotation_into(Basis basis) {
    if (basis == Basis::X) return detail::kIntoX;
    if (basis == Basis::Y) return detail::kIntoY;
    return {};
}

constexpr std::span<const Rotation> rotation_back(Basis basis) {
    if (basis == Basis::X) return detail::kIntoX;
    if (basis == Basis::Y) return detail::kBackY;
    return {};
}

// The gate's name: "H", "S" or "Sdg".
constexpr const char* rotation_name(Rotation r) {
    return r == Rotation::H ? "H" : (r == Rotation::S ? "S" : "Sdg");
}

// |a| as numpy computes it for a contiguous complex array on this machine: with r = min/max of
// |re| and |im|, max * sqrt(r*r + 1), where r*r + 1 is one fused multiply-add when the processor
// offers one (numpy's vector loop) and two roundings otherwise; inf if either part is infinite,
// NaN if either part is NaN and neither is infinite.
VELMORA_CORE_API double magnitude(amplitude a);

// The sum of `values` in numpy's pairwise order (add.reduce over a contiguous float64 array).
VELMORA_CORE_API double pairwise_sum(const double* values, std::size_t count);

// probs[i] = magnitude(state[i])^2 / s with s the pairwise sum of those squares: numpy's
// `p = abs(state) ** 2; p / p.sum()`. A zero state gives NaN everywhere (0/0), as numpy does.
// `probs` holds 2^n doubles.
VELMORA_CORE_API void measurement_probabilities(const amplitude* state, unsigned n_qubits, double* probs);

// The checks Generator.choice makes on p, in its order: the Kahan-compensated sum is NaN; an entry
// is negative; |sum - 1| > sqrt(float64 eps). Only the first failing check is reported.
enum class ProbabilityError : std::uint8_t { none, contains_nan, negative, not_normalised };
inline constexpr double kProbabilityTolerance = 0x1p-26;  // sqrt(float64 eps)
VELMORA_CORE_API ProbabilityError check_probabilities(std::span<const double> probs);

// The ValueError text numpy raises for each error ("" for none).
VELMORA_CORE_API const char* probability_error_message(ProbabilityError error);

// cdf = sequential running sum of probs, then every entry divided by the last one (the division
// by the last entry as it was before dividing). cdf and probs may be the same array. Expects
// probs that passed check_probabilities.
VELMORA_CORE_API void build_cdf(std::span<const double> probs, std::span<double> cdf);

// The drawn index for a uniform double u in [0, 1): the number of cdf entries <= u
// (searchsorted(cdf, u, side="right")). An outcome whose probability is exactly 0 is never drawn:
// its cdf entry equals the previous one, and u < 1 = the last entry.
VELMORA_CORE_API std::size_t sample_index(std::span<const double> cdf, double u);

// The pairwise sum of the squared magnitudes of the 2^n amplitudes: numpy's `(abs(state) ** 2).sum()`.
VELMORA_CORE_API double squared_norm(const amplitude* state, unsigned n_qubits);

// The draw of steps 2 to 4 above without an array of 2^n probabilities: the probabilities are
// computed again from the state whenever they are needed, and only the running sum at the end of
// every block of 2^block_log2 of them is kept. prepare() makes two passes over the state; each
// sample() then recomputes one block. The checks and the drawn index are those of the arrays,
// bit for bit. The state must not change between prepare() and the last sample().
class VELMORA_CORE_API StreamedDraw {
public:
    // Blocks fine enough that a draw costs little next to a search: for a node drawn many times.
    static constexpr unsigned kFineBlockLog2 = 10;
    // Blocks such that at most 256 running sums are kept: for a state drawn from once.
    static constexpr unsigned coarse_block_log2(unsigned n_qubits) {
        return n_qubits > kFineBlockLog2 + 8 ? n_qubits - 8 : kFineBlockLog2;
    }
    // Bytes of the running sums kept for a state of n qubits.
    static constexpr std::uint64_t bytes(unsigned n_qubits, unsigned block_log2) {
        return sizeof(double) * (n_qubits > block_log2 ? state_dimension(n_qubits - block_log2) : 1);
    }

    StreamedDraw() = default;
    StreamedDraw(StreamedDraw&&) = default;  // an array of its own moves with it
    StreamedDraw& operator=(StreamedDraw&&) = default;

    // check_probabilities of measurement_probabilities(state); nothing can be drawn after an error.
    ProbabilityError prepare(const amplitude* state, unsigned n_qubits, unsigned block_log2);
    // The same, with the running sums kept in `marks` (room for bytes(n_qubits, block_log2) of
    // them, which must outlive the draws) instead of an array of its own. With `squares` (room for
    // 2^n doubles, which must outlive the draws) the squared magnitudes are computed once, kept
    // there and read back, instead of computed again by the second pass and by every draw.
    ProbabilityError prepare(const amplitude* state, unsigned n_qubits, unsigned block_log2, double* marks,
                             double* squares = nullptr);
    // sample_index(build_cdf(probabilities), u).
    std::uint64_t sample(double u) const;

    // The blocks whose running sums are kept.
    std::uint64_t blocks() const { return mark_count_; }
    // For many draws: an index over the running sums in `table` (room for 2^table_log2 + 1
    // entries, which must outlive the draws; until the next prepare()), so that a draw searches
    // only the blocks that its u's entry of the index names. The drawn indices are the same.
    void index(std::uint64_t* table, unsigned table_log2);
    // For draws that would compute most probabilities again: when the squared magnitudes are
    // kept, they are replaced by the cdf itself (every running sum divided by the last, as a draw
    // computes them), and a draw searches its block of it. With `table` (room for 2^table_log2 + 1
    // entries, which must outlive the draws), an index over the cdf's own entries is built there
    // instead, so that a draw scans the few entries between its u's two neighbours in the index.
    // The drawn indices are the same.
    void keep_cdf(std::uint64_t* table = nullptr, unsigned table_log2 = 0);

private:
    // The squared magnitudes [first, first + count) of the state, into `out`.
    void squares(std::uint64_t first, std::size_t count, double* out) const;

    const amplitude* state_ = nullptr;
    double* squares_ = nullptr;
    std::uint64_t dim_ = 0;
    unsigned block_log2_ = 0;
    double total_ = 0.0;  // sum of the squared magnitudes
    double last_ = 0.0;   // the running sum of all the probabilities, by which the cdf is divided
    std::vector<double> own_marks_;
    double* marks_ = nullptr;  // the running sum at the end of each block
    std::size_t mark_count_ = 0;
    // Entry j: the blocks whose running sum, divided by last_, is at most j / 2^guide_log2_.
    const std::uint64_t* guide_ = nullptr;
    unsigned guide_log2_ = 0;
    double* cdf_ = nullptr;  // keep_cdf(): the kept squares' buffer, now holding the cdf
    // Entry j: the first index whose cdf entry exceeds j / 2^cdf_guide_log2_.
    const std::uint64_t* cdf_guide_ = nullptr;
    unsigned cdf_guide_log2_ = 0;
};

// The value (0 or 1) of qubit q in basis index `index` of an n-qubit state.
constexpr unsigned qubit_value(std::uint64_t index, unsigned n_qubits, unsigned q) {
    return static_cast<unsigned>((index >> (n_qubits - 1 - q)) & 1U);
}

// Norm threshold of collapse: a projected state is renormalised only when its norm is above it.
inline constexpr double kCollapseNormThreshold = 1e-12;

struct CollapseResult {
    double norm;        // sqrt of the pairwise sum of magnitude^2 of the projected amplitudes
    bool renormalised;  // norm > kCollapseNormThreshold
};

// Projects onto the outcome: every amplitude whose value of a measured qubit differs from that
// qubit's value in `outcome` (a full basis index, as drawn) becomes 0, the others keep their value.
// Then, only when the norm is above 1e-12, every amplitude is multiplied by 1/norm: numpy divides a
// complex array by a real scalar as by the complex number norm+0j, which is a multiplication of both
// parts by the rounded reciprocal. Otherwise the projected amplitudes stay unnormalised. Repeated
// qubits are harmless; a qubit of n or more throws std::invalid_argument before anything changes.
VELMORA_CORE_API CollapseResult collapse(amplitude* state, unsigned n_qubits,
                                         std::span<const unsigned> qubits, std::uint64_t outcome);

// The same collapse of `from`, written into `to` (which may be `from` itself, or a buffer that does
// not overlap it): the values of copy_state followed by collapse, in two passes instead of three.
VELMORA_CORE_API CollapseResult collapse_into(const amplitude* from, amplitude* to, unsigned n_qubits,
                                              std::span<const unsigned> qubits, std::uint64_t outcome);

}  // namespace velmora::core
