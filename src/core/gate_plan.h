// Gate plans: what apply_matrix hands the kernels for one gate. A plan is made from the matrix, its
// kind, the targets, the size of the state and an instruction set alone, without a state: the
// kernel table (the instruction set's, or the baseline's where its kernels do not take the gate),
// the layout of the targets and one kernel's operands. run_gate_plan applies it. Internal to gate
// application. Conventions: core/statevector.h and core/gate_kernels.h.
//
// Which kernel, by the matrix's kind and where its targets sit:
//   identity                    nothing
//   diagonal                    scales of the registers whose entries are not all 1 (nothing
//                               when every entry is 1)
//   permutation or monomial     targets outside the registers: scales, swaps or phased swaps
//                               when the matrix is made of one of them alone, else the monomial
//                               kernel; with lane targets: lane moves, else the lane monomial
//   controlled or dense         targets outside the registers: scales or pairs when the matrix
//                               is made of 1x1 or of 2x2 blocks alone, else the dense kernel;
//                               with lane targets: lane pairs when every block has at most two
//                               indices and each register's lanes pair within one register,
//                               else the lane dense kernel
// A plan of one or two targets keeps its operands inline: making it allocates nothing.
#pragma once

#include "core/gate_application.h"
#include "core/gate_kernels.h"
#include "core/gate_layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

namespace velmora::core {

// The kernel of a plan, in the order of GatePlan::Operands.
enum class PlanKind : std::uint8_t {
    nothing,
    scales,
    swaps,
    phased_swaps,
    pairs,
    dense,
    monomial,
    lane_pairs,
    lane_moves,
    lane_dense,
    lane_monomial,
};

// The operands of each kernel. Their constructors leave the arrays unset: a plan fills only the
// part its kernel reads.
namespace plan_operands {

using kernels::Form;

struct Nothing {};

// A list of operations of one kind, and the form of their products for the kernels that take one.
template <class Op, std::size_t Inline>
struct OpList {
    OpList() {}
    Scratch<Op, Inline> ops;
    unsigned count = 0;
    Form form = Form::complex;
};

using Scales = OpList<kernels::ScaleOp, 16>;
using Swaps = OpList<kernels::SwapOp, 8>;
using PhasedSwaps = OpList<kernels::PhasedSwapOp, 8>;
using Pairs = OpList<kernels::PairOp, 8>;
using Monomial = OpList<kernels::MonomialRow, 16>;

// The offsets are the layout's; the matrix is the caller's.
struct Dense {
    const amplitude* matrix = nullptr;
    Form form = Form::complex;
};

struct LanePairs {
    LanePairs() {}
    kernels::LanePairOp ops[1u << kernels::kMaxLaneTargets];
    unsigned count = 0;
    Form form = Form::complex;
};

struct LaneMoves {
    LaneMoves() {}
    kernels::LaneMoveOp ops[1u << kernels::kMaxLaneTargets];
    unsigned count = 0;
    Form form = Form::complex;
};

// plan.factor is set to factors' data when the plan runs.
struct LaneDense {
    LaneDense() {}
    kernels::LanePlan plan;
    Scratch<kernels::Lanes, 16> factors;
};

struct LaneMonomial {
    LaneMonomial() {}
    kernels::LaneMonomialPlan plan;
};

}  // namespace plan_operands

struct GatePlan {
    using Operands = std::variant<plan_operands::Nothing, plan_operands::Scales, plan_operands::Swaps,
                                  plan_operands::PhasedSwaps, plan_operands::Pairs, plan_operands::Dense,
                                  plan_operands::Monomial, plan_operands::LanePairs, plan_operands::LaneMoves,
                                  plan_operands::LaneDense, plan_operands::LaneMonomial>;

    GatePlan(const kernels::KernelTable& table_, unsigned n_qubits, std::span<const unsigned> targets)
        : table(&table_), layout(state_dimension(n_qubits), n_qubits, targets, table_.lanes) {}

    PlanKind kind() const { return static_cast<PlanKind>(operands.index()); }

    const kernels::KernelTable* table;
    Layout layout;
    Operands operands;
};

static_assert(std::variant_size_v<GatePlan::Operands> == static_cast<std::size_t>(PlanKind::lane_monomial) + 1);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(PlanKind::dense), GatePlan::Operands>,
                             plan_operands::Dense>);

// Name of a kind ("scales", "lane_pairs", ...), for diagnostics.
VELMORA_CORE_API const char* plan_kind_name(PlanKind kind);

// The table of `path` that takes k targets on a state of n qubits: the baseline table for states
// smaller than a register, for more targets than the wider tables take, and for targets inside a
// register beyond what their lane kernels take.
VELMORA_CORE_API const kernels::KernelTable& kernel_table_for(KernelPath path, unsigned n_qubits, std::span<const unsigned> targets);

// The plan of apply_matrix for `matrix` on valid targets of a state of n qubits, with the kernels
// of `path` (whether or not this machine runs them). `kind` as apply_matrix takes it. The plan
// refers to the matrix, which must outlive it.
VELMORA_CORE_API GatePlan plan_gate(unsigned n_qubits, std::span<const unsigned> targets, const amplitude* matrix, MatrixKind kind,
                   KernelPath path);

// A diagonal matrix applied as a part of a larger one: the form of the scales of `matrix` over the
// whole state (nullopt: it scales nothing), and the plan of a part whose scales take that form.
std::optional<kernels::Form> diagonal_scale_form(unsigned n_qubits, std::span<const unsigned> targets,
                                                 const amplitude* matrix, KernelPath path);
VELMORA_CORE_API GatePlan plan_diagonal_part(unsigned n_qubits, std::span<const unsigned> targets, const amplitude* matrix,
                            kernels::Form form, KernelPath path);

// Applies a plan to a state of the plan's size (its amplitudes as interleaved doubles).
VELMORA_CORE_API void run_gate_plan(const GatePlan& plan, double* state);

}  // namespace velmora::core
