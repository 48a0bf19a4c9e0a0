// Gate application: the kind of a gate matrix, the target checks, apply_matrix (one kernel per
// kind) and its plain twin apply_matrix_reference, and the choice of the kernels' instruction set.
// Conventions (index order, exactness against numpy, interruption): core/statevector.h.
#pragma once

#include "core/export.h"

#include "core/state_buffer.h"

#include <cstdint>
#include <span>

namespace velmora::core {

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
VELMORA_CORE_API const char* matrix_kind_name(MatrixKind kind);

// The most specific kind of a 2^k x 2^k row-major matrix, in the order listed above.
VELMORA_CORE_API MatrixKind classify_matrix(const amplitude* matrix, unsigned k);

enum class TargetError : std::uint8_t { none, out_of_range, repeated };

// Checks that every target is below n and that no target repeats.
VELMORA_CORE_API TargetError check_targets(unsigned n_qubits, std::span<const unsigned> targets);

// Applies `matrix` (2^k x 2^k for k = targets.size()) to `state` (2^n amplitudes) in place, in one
// pass over the state. `kind` must be classify_matrix(matrix, k) or MatrixKind::dense. k = 0 scales
// the state by matrix[0]. Throws std::invalid_argument when check_targets fails; callers that need
// their own exception type check first.
VELMORA_CORE_API void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                                   const amplitude* matrix, MatrixKind kind);

// One gate of a sequence for apply_matrices: its matrix (kept alive by the caller), its targets
// and its kind, as apply_matrix takes them.
struct GateStep {
    const amplitude* matrix;
    std::span<const unsigned> targets;
    MatrixKind kind;
};

// Applies the steps in order, with exactly the values of apply_matrix called on each in turn
// (each amplitude meets the same operations in the same order). A state is cut into blocks that
// fit a core's cache (the amplitudes that share their high index bits). Runs of consecutive steps
// of one or two targets that act within every block (their targets all among the blocks' low
// bits, or a diagonal, or a permutation that keeps the values of its targets above them) go block
// by block: every step of the run on one block, then the next block, in one pass over the state
// instead of one per step. A step that apply_matrix would refuse throws when its turn comes, after
// the steps before it.
VELMORA_CORE_API void apply_matrices(amplitude* state, unsigned n_qubits, std::span<const GateStep> steps);

// The low bits of apply_matrices' blocks: 2^kBlockQubits amplitudes (512 KiB).
inline constexpr unsigned kBlockQubits = 15;

// As above, classifying the matrix first.
VELMORA_CORE_API void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                                   const amplitude* matrix);

// The plain twin the fast paths are checked against: for every basis state of the other qubits,
// gather the 2^k amplitudes of the targets, multiply by the whole matrix (columns in order, every
// entry) and scatter. Same preconditions as apply_matrix.
VELMORA_CORE_API void apply_matrix_reference(amplitude* state, unsigned n_qubits,
                                             std::span<const unsigned> targets, const amplitude* matrix);

// The instruction sets of the kernels behind apply_matrix. Every path gives the same values (see
// core/statevector.h); they differ in how many amplitudes one instruction handles. At load the
// widest path that the processor and the operating system support is chosen, or the one that the
// environment variable VELMORA_KERNELS names (sse2, avx2 or avx512) when the machine has it, else
// the widest it has below that. On processors other than x86-64, every path is the plain one.
enum class KernelPath : std::uint8_t { sse2, avx2, avx512 };

// "sse2", "avx2" or "avx512".
VELMORA_CORE_API const char* kernel_path_name(KernelPath path);

// Whether this build and this machine can run the path.
VELMORA_CORE_API bool kernel_path_available(KernelPath path);

// The path apply_matrix uses now.
VELMORA_CORE_API KernelPath kernel_path();

// Makes apply_matrix use the widest available path at or below `path` (tests, benchmarks) and
// returns it. Not for use while other threads apply gates.
VELMORA_CORE_API KernelPath set_kernel_path(KernelPath path);

// Back to the path chosen at load.
VELMORA_CORE_API void reset_kernel_path();

}  // namespace velmora::core
