// The blocked runner: apply_matrices, which takes runs of consecutive small gates block by block,
// each block in a core's cache while every gate of the run meets it. Conventions:
// core/statevector.h.
#include "core/gate_application.h"

#include "core/gate_plan.h"
#include "core/parallel.h"

#include <algorithm>
#include <vector>

namespace velmora::core {
namespace {

using kernels::Form;
using u64 = std::uint64_t;

// The bits of a matrix index that belong to targets above the blocks' bits.
u64 high_target_bits(const GateStep& step, unsigned n_qubits) {
    const unsigned k = static_cast<unsigned>(step.targets.size());
    u64 bits = 0;
    for (unsigned t = 0; t < k; ++t)
        if (n_qubits - 1 - step.targets[t] >= kBlockQubits) bits |= u64{1} << (k - 1 - t);
    return bits;
}

// A step that may join a run applied block by block: one or two valid targets, either all among
// the low kBlockQubits bits (apply_matrix on a block of them then allocates nothing, as a pass's
// piece must not), or a diagonal, whose part on a block is a diagonal on its low targets, or a
// permutation that keeps the values of its targets above the blocks (a CX controlled from above),
// whose part on a block is a permutation of its low targets: amplitudes moved, none computed.
bool blockable(const GateStep& step, unsigned n_qubits) {
    if (step.targets.empty() || step.targets.size() > 2) return false;
    if (check_targets(n_qubits, step.targets) != TargetError::none) return false;
    if (step.kind == MatrixKind::diagonal || step.kind == MatrixKind::identity) return true;
    const u64 high = high_target_bits(step, n_qubits);
    if (high == 0) return true;
    if (step.kind != MatrixKind::permutation) return false;
    const u64 size = u64{1} << step.targets.size();
    for (u64 r = 0; r < size; ++r)
        for (u64 c = 0; c < size; ++c)
            if (((r ^ c) & high) != 0 && !is_zero(step.matrix[r * size + c])) return false;
    return true;
}

// A step as a block takes it. A block is a state of kBlockQubits qubits whose qubit
// t - (n - kBlockQubits) is qubit t: the same bit positions, so the same kernels do the same
// operations on every amplitude. A diagonal with targets above the block's bits becomes on each
// block the diagonal of its entries at the block's values of those targets, over the other
// targets, scaled in the form the whole diagonal's scales take.
struct BlockStep {
    const GateStep* step;
    unsigned low[2];     // the block's qubits of the targets inside it, in target order
    unsigned n_low = 0;
    unsigned high_shift[2];  // for each target above: its bit in a block's index
    unsigned n_high = 0;
    bool skip = false;   // nothing to apply: the identity, or a diagonal that scales nothing
    Form form = Form::complex;
    // The matrix over the low targets for each value of the high ones (bit i of the variant is
    // high target i), as a 2^n_low square matrix, and its kind (a permutation's part).
    amplitude part[4][4];
    MatrixKind part_kind[4];
};

void prepare_block_step(BlockStep& b, const GateStep& step, unsigned n_qubits) {
    b.step = &step;
    const unsigned shift = n_qubits - kBlockQubits;
    const unsigned k = static_cast<unsigned>(step.targets.size());
    unsigned low_index[2], high_index[2];
    for (unsigned t = 0; t < k; ++t) {
        const unsigned position = n_qubits - 1 - step.targets[t];
        if (position < kBlockQubits) {
            low_index[b.n_low] = t;
            b.low[b.n_low++] = step.targets[t] - shift;
        } else {
            high_index[b.n_high] = t;
            b.high_shift[b.n_high++] = position - kBlockQubits;
        }
    }
    if (step.kind == MatrixKind::identity) {
        b.skip = true;
        return;
    }
    if (b.n_high == 0) return;
    const u64 size = u64{1} << k, part_size = u64{1} << b.n_low;
    // Local index j of the whole matrix for index jl of a part and variant v.
    auto whole_index = [&](u64 jl, unsigned v) {
        u64 j = 0;
        for (unsigned i = 0; i < b.n_low; ++i)
            if ((jl >> (b.n_low - 1 - i)) & 1U) j |= u64{1} << (k - 1 - low_index[i]);
        for (unsigned i = 0; i < b.n_high; ++i)
            if ((v >> i) & 1U) j |= u64{1} << (k - 1 - high_index[i]);
        return j;
    };
    if (step.kind == MatrixKind::permutation) {
        for (unsigned v = 0; v < (1u << b.n_high); ++v) {
            for (u64 r = 0; r < part_size; ++r)
                for (u64 c = 0; c < part_size; ++c)
                    b.part[v][r * part_size + c] = step.matrix[whole_index(r, v) * size + whole_index(c, v)];
            b.part_kind[v] = classify_matrix(b.part[v], b.n_low);
        }
        return;
    }
    // A diagonal reaching above the blocks: its form over the whole state, as apply_matrix would
    // scale it, and its parts.
    const std::optional<Form> form = diagonal_scale_form(n_qubits, step.targets, step.matrix, kernel_path());
    if (!form) {
        b.skip = true;
        return;
    }
    b.form = *form;
    for (unsigned v = 0; v < (1u << b.n_high); ++v) {
        for (u64 r = 0; r < part_size * part_size; ++r) b.part[v][r] = amplitude(0.0, 0.0);
        for (u64 jl = 0; jl < part_size; ++jl) {
            const u64 j = whole_index(jl, v);
            b.part[v][jl * part_size + jl] = step.matrix[j * size + j];
        }
        b.part_kind[v] = MatrixKind::diagonal;
    }
}

void apply_block_step(const BlockStep& b, amplitude* block, u64 block_index) {
    if (b.skip) return;
    const std::span<const unsigned> low(b.low, b.n_low);
    if (b.n_high == 0) return apply_matrix(block, kBlockQubits, low, b.step->matrix, b.step->kind);
    unsigned v = 0;
    for (unsigned i = 0; i < b.n_high; ++i) v |= static_cast<unsigned>((block_index >> b.high_shift[i]) & 1U) << i;
    if (b.part_kind[v] != MatrixKind::diagonal) return apply_matrix(block, kBlockQubits, low, b.part[v], b.part_kind[v]);
    run_gate_plan(plan_diagonal_part(kBlockQubits, low, b.part[v], b.form, kernel_path()),
                  reinterpret_cast<double*>(block));
}

// The steps on every block of 2^kBlockQubits amplitudes, a block at a time.
void apply_blocked(amplitude* state, unsigned n_qubits, std::span<const GateStep> steps) {
    const unsigned shift = n_qubits - kBlockQubits;
    constexpr std::size_t kMost = 64;  // steps a pass takes at once; a longer run is cut
    std::vector<BlockStep> prepared(std::min(kMost, steps.size()));
    for (std::size_t first = 0; first < steps.size(); first += kMost) {
        const std::size_t count = std::min<std::size_t>(kMost, steps.size() - first);
        for (std::size_t i = 0; i < count; ++i) {
            prepared[i] = BlockStep{};
            prepare_block_step(prepared[i], steps[first + i], n_qubits);
        }
        const u64 blocks = u64{1} << shift;
        const u64 block_size = u64{1} << kBlockQubits;
        // On the calling thread alone each block's steps count their own work; shared, a block's
        // steps run inside a piece, which the pass counts.
        const BlockStep* todo = prepared.data();
        auto body = [=](u64 from, u64 to) {
            for (u64 b = from; b < to; ++b)
                for (std::size_t i = 0; i < count; ++i) apply_block_step(todo[i], state + b * block_size, b);
        };
        if (pass_threads() > 1) parallel_pieces(blocks, block_size * count, body);
        else body(0, blocks);
    }
}

}  // namespace

void apply_matrices(amplitude* state, unsigned n_qubits, std::span<const GateStep> steps) {
    std::size_t i = 0;
    while (i < steps.size()) {
        std::size_t end = i;
        if (n_qubits > kBlockQubits)
            while (end < steps.size() && blockable(steps[end], n_qubits)) ++end;
        if (end - i >= 2) {
            apply_blocked(state, n_qubits, steps.subspan(i, end - i));
            i = end;
            continue;
        }
        apply_matrix(state, n_qubits, steps[i].targets, steps[i].matrix, steps[i].kind);
        ++i;
    }
}

}  // namespace velmora::core
