// State-vector arithmetic of the digital simulator: gate application in place, measurement
// probabilities, the sampling rule of the array library's generator, collapse, and the memory guard.
//
// Index convention, used by every function here:
//   * A state of n qubits is 2^n amplitudes (std::complex<double>), contiguous. Qubit 0 is the most
//     significant bit of a state index: qubit q is bit (n-1-q), so amplitude index
//     b_0*2^(n-1) + ... + b_(n-1)*2^0 holds the basis state where qubit q has value b_q.
//   * A gate matrix on k targets is 2^k x 2^k, row-major, row = output and column = input basis state
//     of the targets. targets[0] is the most significant bit of a matrix index (controls first).
//     Targets may come in any order; they must be distinct and below n.
//
// Exactness. The simulator must draw the same outcomes as the plain numpy algorithm (tensordot and
// moveaxis per gate; abs, sum and Generator.choice per measurement), so:
//   * Every gate kernel computes an output amplitude as the sum over matrix columns, in column
//     order, of (m.re*a.re - m.im*a.im, m.re*a.im + m.im*a.re), each product and each sum rounded
//     once: exactly what apply_matrix_reference spells out. The fast paths leave out products with
//     an entry exactly 0, multiplications by an entry exactly 1 and, for matrices with only real
//     entries, the products with the zero imaginary parts. For finite amplitudes those terms are
//     signed zeros, so every path gives the twin's values bit for bit (up to the sign of a zero).
//   * Against numpy's tensordot (a BLAS complex product that accumulates with fused multiply-adds
//     where the processor has them) the gates whose matrices have one non-zero entry per row, each
//     1, -1, i or -i (X, Y, Z, S, Sdg, CX, CY, CZ, SWAP, CCX, CSWAP), give bit-identical states;
//     other diagonal and monomial entries differ by about an ulp at most, dense matrices by a few
//     ulps of sum |m||a| (measured on this project's machines: under 3).
//   * Non-finite amplitudes: the twin and the complex dense path multiply every entry, so an inf or
//     NaN amplitude spreads NaN through 0*inf as numpy does; the other paths skip those products and
//     may keep it contained. Finite states and finite matrices never meet this.
//   * measurement_probabilities, the checks, the cdf, the search and collapse repeat numpy's
//     floating-point operations in numpy's order (see each function), so for the same state and the
//     same uniform double they give numpy's numbers and numpy's outcome bit for bit.
//
// Interruption. Every function here that walks a state counts its work with count_work
// (core/interrupt.h), so it throws Interrupted when the installed stop hook asks to stop. The
// buffer it was writing is then partly updated: a caller that must not leave a buffer so works on
// one it will discard, or inside an Uninterruptible scope.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::core {

using amplitude = std::complex<double>;

// ---------------------------------------------------------------------------------------------
// Sizes, the initial state and the memory guard

// Number of amplitudes of an n-qubit state, 2^n (n < 64).
constexpr std::uint64_t state_dimension(unsigned n_qubits) { return std::uint64_t{1} << n_qubits; }

// Bytes of one n-qubit state vector, 16 * 2^n; nullopt when that does not fit in 64 bits (n >= 60).
std::optional<std::uint64_t> state_bytes(unsigned n_qubits);

// Physical memory of this machine in bytes; 0 when the system does not tell.
std::uint64_t physical_memory_bytes();

// The memory limit of this process's control group (cgroup v2 memory.max, else cgroup v1
// memory.limit_in_bytes); 0 when there is none or the system does not tell.
std::uint64_t cgroup_memory_bytes();

// Address space this process may still map under its RLIMIT_AS; nullopt when it has no such limit.
std::optional<std::uint64_t> address_space_left();

// The bytes this process can still take now: the least of the address space left to it, the
// memory the system reports available (MemAvailable) and what its cgroup's limit leaves beside its
// usage. UINT64_MAX when none of them is known.
std::uint64_t available_memory_bytes();

// Empty when `bytes` (nullopt: more than 64 bits can count) can be allocated at once; otherwise why
// not, worded to follow "... need(s) N bytes": the request overflows the address space, or exceeds
// the machine's physical memory, the process's cgroup limit or the address space left to it.
std::string memory_refusal(std::optional<std::uint64_t> bytes);

// Writes the basis state `index`: amplitude 1 there and 0 elsewhere (index 0: every qubit 0).
void set_basis_state(amplitude* state, unsigned n_qubits, std::uint64_t index = 0);

// Copies the 2^n amplitudes of `from` into `to` (buffers that do not overlap).
void copy_state(amplitude* to, const amplitude* from, unsigned n_qubits);

// ---------------------------------------------------------------------------------------------
// Gate application

// The structure of a gate matrix, which selects the kernel. Compute it once per matrix with
// classify_matrix and store it beside the matrix; `dense` is valid for every matrix.
enum class MatrixKind : std::uint8_t {
    identity,     // exactly the identity: applying it changes nothing
    diagonal,     // every off-diagonal entry exactly 0
    permutation,  // one entry exactly 1 in each row and column, all others exactly 0 (X, CX, SWAP, CCX)
    monomial,     // one non-zero entry in each row and column: a permutation with phases (Y, CY)
    controlled,   // identity except a 2x2 block on one target, taken when every other target is 1
    dense,        // anything else
};

// Name of a kind ("identity", "diagonal", ...), for diagnostics.
const char* matrix_kind_name(MatrixKind kind);

// The most specific kind of a 2^k x 2^k row-major matrix, in the order listed above.
MatrixKind classify_matrix(const amplitude* matrix, unsigned k);

enum class TargetError : std::uint8_t { none, out_of_range, repeated };

// Checks that every target is below n and that no target repeats.
TargetError check_targets(unsigned n_qubits, std::span<const unsigned> targets);

// Applies `matrix` (2^k x 2^k for k = targets.size()) to `state` (2^n amplitudes) in place, in one
// pass over the state. `kind` must be classify_matrix(matrix, k) or MatrixKind::dense. k = 0 scales
// the state by matrix[0]. Throws std::invalid_argument when check_targets fails; callers that need
// their own exception type check first.
void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                  const amplitude* matrix, MatrixKind kind);

// As above, classifying the matrix first.
void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                  const amplitude* matrix);

// The plain twin the fast paths are checked against: for every basis state of the other qubits,
// gather the 2^k amplitudes of the targets, multiply by the whole matrix (columns in order, every
// entry) and scatter. Same preconditions as apply_matrix.
void apply_matrix_reference(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                            const amplitude* matrix);

// ---------------------------------------------------------------------------------------------
// Measurement
//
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
double magnitude(amplitude a);

// The sum of `values` in numpy's pairwise order (add.reduce over a contiguous float64 array).
double pairwise_sum(const double* values, std::size_t count);

// probs[i] = magnitude(state[i])^2 / s with s the pairwise sum of those squares: numpy's
// `p = abs(state) ** 2; p / p.sum()`. A zero state gives NaN everywhere (0/0), as numpy does.
// `probs` holds 2^n doubles.
void measurement_probabilities(const amplitude* state, unsigned n_qubits, double* probs);

// The checks Generator.choice makes on p, in its order: the Kahan-compensated sum is NaN; an entry
// is negative; |sum - 1| > sqrt(float64 eps). Only the first failing check is reported.
enum class ProbabilityError : std::uint8_t { none, contains_nan, negative, not_normalised };
inline constexpr double kProbabilityTolerance = 0x1p-26;  // sqrt(float64 eps)
ProbabilityError check_probabilities(std::span<const double> probs);

// The ValueError text numpy raises for each error ("" for none).
const char* probability_error_message(ProbabilityError error);

// cdf = sequential running sum of probs, then every entry divided by the last one (the division
// by the last entry as it was before dividing). cdf and probs may be the same array. Expects
// probs that passed check_probabilities.
void build_cdf(std::span<const double> probs, std::span<double> cdf);

// The drawn index for a uniform double u in [0, 1): the number of cdf entries <= u
// (searchsorted(cdf, u, side="right")). An outcome whose probability is exactly 0 is never drawn:
// its cdf entry equals the previous one, and u < 1 = the last entry.
std::size_t sample_index(std::span<const double> cdf, double u);

// The pairwise sum of the squared magnitudes of the 2^n amplitudes: numpy's `(abs(state) ** 2).sum()`.
double squared_norm(const amplitude* state, unsigned n_qubits);

// The draw of steps 2 to 4 above without an array of 2^n probabilities: the probabilities are
// computed again from the state whenever they are needed, and only the running sum at the end of
// every block of 2^block_log2 of them is kept. prepare() makes two passes over the state; each
// sample() then recomputes one block. The checks and the drawn index are those of the arrays,
// bit for bit. The state must not change between prepare() and the last sample().
class StreamedDraw {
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

    // check_probabilities of measurement_probabilities(state); nothing can be drawn after an error.
    ProbabilityError prepare(const amplitude* state, unsigned n_qubits, unsigned block_log2);
    // sample_index(build_cdf(probabilities), u).
    std::uint64_t sample(double u) const;

private:
    const amplitude* state_ = nullptr;
    std::uint64_t dim_ = 0;
    unsigned block_log2_ = 0;
    double total_ = 0.0;  // sum of the squared magnitudes
    double last_ = 0.0;   // the running sum of all the probabilities, by which the cdf is divided
    std::vector<double> marks_;  // the running sum at the end of each block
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
CollapseResult collapse(amplitude* state, unsigned n_qubits, std::span<const unsigned> qubits,
                        std::uint64_t outcome);

}  // namespace velmora::core
