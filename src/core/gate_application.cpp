// Gate application: the kind of a matrix, the target checks, apply_matrix (its plan, core/
// gate_plan.h, handed to the kernels, core/gate_kernels.h) and its plain twin
// apply_matrix_reference. Conventions: core/statevector.h.
#include "core/gate_application.h"

#include "core/gate_plan.h"
#include "core/interrupt.h"

#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace velmora::core {
namespace {

using namespace kernels;

// The rows of the 2x2 block when the matrix is of the controlled kind; nullopt otherwise.
struct ControlledForm {
    // Also the block's two columns. With k = 2 and the second target as the block's target, the
    // target bit is 1 and the controls are 2, so row0 = 2 and row1 = 3.
    u64 row0;  // local index with every control bit set and the target bit clear
    u64 row1;  // the same with the target bit set
};

// Tries each target as the one the 2x2 block acts on, starting with the last target (u runs from
// k-1 down, and target u is bit k-1-u of the local index), and returns at the first that passes.
// Fewer than two targets leave no control, so there is no controlled form.
std::optional<ControlledForm> controlled_form(const amplitude* m, unsigned k) {
    if (k < 2) return std::nullopt;
    const u64 size = u64{1} << k;
    for (unsigned u = k; u-- > 0;) {
        const u64 target_bit = u64{1} << (k - 1 - u);
        const u64 controls = (size - 1) & ~target_bit;
        bool ok = true;
        for (u64 r = 0; r < size && ok; ++r) {
            for (u64 c = 0; c < size && ok; ++c) {
                // An entry whose row and column both have every control set lies in the free
                // block. Every other entry must match the identity exactly, or this target fails.
                if ((r & controls) == controls && (c & controls) == controls) continue;
                const amplitude e = m[r * size + c];
                ok = r == c ? is_one(e) : is_zero(e);
            }
        }
        if (ok) return ControlledForm{controls, controls | target_bit};
    }
    return std::nullopt;
}

// Turns check_targets' verdict into std::invalid_argument, reporting the first fault met in target
// order.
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

// Hands a plan's operands to their kernel.
[[gnu::always_inline]] inline void run_operands(const GatePlan& plan, double* state) {
    using namespace plan_operands;
    const KernelTable& table = *plan.table;
    const Walk& walk = plan.layout.walk;
    const GatePlan::Operands& operands = plan.operands;
    // Each case takes the alternative of plan.operands that goes with plan.kind(). It forwards
    // that alternative's operations, count and form to the table entry of the same name.
    switch (plan.kind()) {
        case PlanKind::nothing:
            return;
        case PlanKind::scales: {
            const Scales& p = *std::get_if<Scales>(&operands);
            return table.scales(state, walk, p.ops.data(), p.count, p.form);
        }
        case PlanKind::swaps: {
            const Swaps& p = *std::get_if<Swaps>(&operands);
            return table.swaps(state, walk, p.ops.data(), p.count);
        }
        case PlanKind::phased_swaps: {
            const PhasedSwaps& p = *std::get_if<PhasedSwaps>(&operands);
            return table.phased_swaps(state, walk, p.ops.data(), p.count, p.form);
        }
        case PlanKind::pairs: {
            const Pairs& p = *std::get_if<Pairs>(&operands);
            return table.pairs(state, walk, p.ops.data(), p.count, p.form);
        }
        case PlanKind::dense: {
            const Dense& p = *std::get_if<Dense>(&operands);
            // The dense kernel gets k, the layout's offsets and the matrix read as a flat array of
            // doubles.
            const DensePlan dense{plan.layout.k, plan.layout.offset.data(), reinterpret_cast<const double*>(p.matrix)};
            return table.dense(state, walk, dense, p.form);
        }
        case PlanKind::monomial: {
            const Monomial& p = *std::get_if<Monomial>(&operands);
            return table.monomial(state, walk, p.ops.data(), p.count);
        }
        case PlanKind::lane_pairs: {
            const LanePairs& p = *std::get_if<LanePairs>(&operands);
            return table.lane_pairs(state, walk, p.ops, p.count, p.form);
        }
        case PlanKind::lane_moves: {
            const LaneMoves& p = *std::get_if<LaneMoves>(&operands);
            return table.lane_moves(state, walk, p.ops, p.count, p.form);
        }
        case PlanKind::lane_dense: {
            const LaneDense& p = *std::get_if<LaneDense>(&operands);
            // A copy, so that its factor pointer can be aimed at this plan's own factors without
            // changing the const plan. The pointer stays valid only while the plan lives.
            LanePlan lane_plan = p.plan;
            lane_plan.factor = p.factors.data();
            return table.lane_dense(state, walk, lane_plan);
        }
        case PlanKind::lane_monomial:
            return table.lane_monomial(state, walk, std::get_if<LaneMonomial>(&operands)->plan);
    }
}

}  // namespace

// An out-of-line entry to the inlined dispatcher, used by the blocked runner in gate_blocks.cpp.
void run_gate_plan(const GatePlan& plan, double* state) { run_operands(plan, state); }

const char* matrix_kind_name(MatrixKind kind) {
    switch (kind) {
        case MatrixKind::identity: return "identity";
        case MatrixKind::diagonal: return "diagonal";
        case MatrixKind::permutation: return "permutation";
        case MatrixKind::monomial: return "monomial";
        case MatrixKind::controlled: return "controlled";
        case MatrixKind::dense: return "dense";
    }
    // Reached only by a value outside the enumerators.
    return "dense";
}

// One pass over the rows settles every flag at once. The returns below then pick the most specific
// kind, and the controlled form is tested only when none of the first four fits.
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
        // A row with no non-zero entry or several, or whose one entry sits in a column an earlier
        // row took, rules out monomial and permutation. When size rows each claim a new column,
        // every column is covered once. For X, row 0 takes column 1 and row 1 takes column 0, both
        // with entries of 1, so X is a permutation.
        if (nonzero != 1 || column_used[column]) {
            monomial = permutation = false;
            // diagonal stays true here, since a diagonal with a zero on it is still diagonal, but
            // it is not the identity.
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

// One bit per target seen. The first fault in target order decides, so {5, 5} with n = 3 reports
// out_of_range.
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
    // Returns after the target check, so bad targets still throw, but before any plan is built.
    if (kind == MatrixKind::identity) return;
    // The plan is built anew on each call, with the kernel path in force at that moment.
    run_operands(plan_gate(n_qubits, targets, matrix, kind, kernel_path()), reinterpret_cast<double*>(state));
}

void apply_matrix(amplitude* state, unsigned n_qubits, std::span<const unsigned> targets,
                  const amplitude* matrix) {
    // The kind comes from the matrix alone, before the targets are checked.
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
    // Target t is state bit n-1-t, so qubit 0 is the highest index bit. In the matrix's local
    // index, target 0 is likewise the highest bit.
    for (unsigned t : targets) target_mask |= u64{1} << (n_qubits - 1 - t);
    std::vector<u64> index(size);
    std::vector<amplitude> in(size);
    for (u64 base = 0; base < dim; ++base) {
        // Counted once per index of the state, the skipped ones included.
        count_work(1);
        // Each group of 2^k amplitudes is handled once, from its member with every target bit
        // clear. For n = 2 and targets {1}, the bases are 0 and 2, and from base 2, j = 0 and j =
        // 1 give indices 2 and 3.
        if (base & target_mask) continue;
        for (u64 j = 0; j < size; ++j) {
            u64 i = base;
            for (unsigned t = 0; t < k; ++t) {
                if ((j >> (k - 1 - t)) & 1U) i |= u64{1} << (n_qubits - 1 - targets[t]);
            }
            index[j] = i;
            // Every input is gathered before any output is written, since each output row reads
            // all of them.
            in[j] = state[i];
        }
        for (u64 r = 0; r < size; ++r) {
            double re = 0.0, im = 0.0;
            for (u64 c = 0; c < size; ++c) {
                const amplitude m = matrix[r * size + c];
                // The complex product is written out per component, with the columns summed in
                // order, so the order of operations is fixed.
                re += m.real() * in[c].real() - m.imag() * in[c].imag();
                im += m.real() * in[c].imag() + m.imag() * in[c].real();
            }
            state[index[r]] = amplitude(re, im);
        }
    }
}

}  // namespace velmora::core
