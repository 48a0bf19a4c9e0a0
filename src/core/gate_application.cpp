// Gate application: the kind of a matrix, the target checks, and the dispatch of apply_matrix to
// the kernel of the matrix's kind (core/gate_kernels.h), beside the plain twin
// apply_matrix_reference. Conventions: core/statevector.h.
#include "core/gate_application.h"

#include "core/gate_kernels.h"
#include "core/interrupt.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace velmora::core {
namespace {

using namespace kernels;

bool all_real(const amplitude* m, u64 count) {
    for (u64 i = 0; i < count; ++i) {
        if (m[i].imag() != 0.0) return false;
    }
    return true;
}

// The rows of the 2x2 block when the matrix is of the controlled kind; nullopt otherwise.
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

}  // namespace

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

}  // namespace velmora::core
