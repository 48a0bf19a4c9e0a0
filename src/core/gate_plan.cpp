// The plans of gate application: the choice of a kernel for a gate and its operands, made from the
// matrix and the layout of its targets (see core/gate_plan.h).
#include "core/gate_plan.h"

#include "core/processor_probes.h"

#include <bit>

namespace velmora::core {
namespace {

using namespace kernels;
using namespace plan_operands;

// Which forms hold for a set of entries: all real, all purely imaginary (0 counts as both).
struct FormCheck {
    bool real = true, imaginary = true;
    void add(amplitude m) {
        real = real && m.imag() == 0.0;
        imaginary = imaginary && m.real() == 0.0;
    }
    Form scale_form() const { return real ? Form::real : imaginary ? Form::imaginary : Form::complex; }
};

Entry entry(amplitude m) { return {m.real(), m.imag()}; }

void set_lane(Lanes& f, unsigned l, amplitude m) {
    f.re[2 * l] = m.real();
    f.re[2 * l + 1] = m.real();
    f.im[2 * l] = -m.imag();
    f.im[2 * l + 1] = m.imag();
}

// The diagonal entry of lane l of register r of a group.
amplitude diagonal_entry(const Layout& layout, const amplitude* m, unsigned r, unsigned l) {
    const u64 j = layout.local_index(r, l);
    return m[j * layout.size + j];
}

// Whether a diagonal matrix scales register r of a group: one of its lanes' entries is not 1.
bool scales_register(const Layout& layout, const amplitude* m, unsigned r) {
    for (unsigned l = 0; l < layout.lanes; ++l)
        if (!is_one(diagonal_entry(layout, m, r, l))) return true;
    return false;
}

// The form of the scales of a diagonal matrix: that of the entries of the registers it scales;
// nullopt when it scales none.
std::optional<Form> diagonal_form(const Layout& layout, const amplitude* m) {
    FormCheck form;
    bool any = false;
    for (unsigned r = 0; r < layout.registers(); ++r) {
        if (!scales_register(layout, m, r)) continue;
        any = true;
        for (unsigned l = 0; l < layout.lanes; ++l) form.add(diagonal_entry(layout, m, r, l));
    }
    if (!any) return std::nullopt;
    return form.scale_form();
}

// The plan takes the first `count` operations of `ops`.
template <class Op, std::size_t Inline>
void take_ops(GatePlan& plan, Scratch<Op, Inline>&& ops, unsigned count, Form form = Form::complex) {
    OpList<Op, Inline>& list = plan.operands.emplace<OpList<Op, Inline>>();
    list.ops.take(std::move(ops), count);
    list.count = count;
    list.form = form;
}

// Sets the count and form of operands filled in place; a plan of none does nothing.
template <class Operands>
void settle(GatePlan& plan, Operands& operands, unsigned count, Form form) {
    operands.count = count;
    operands.form = form;
    if (count == 0) plan.operands.emplace<Nothing>();
}

// A diagonal matrix: every register of a group whose lanes' entries are not all 1 is scaled, in
// the form of diagonal_form, or `forced` (a part of a larger diagonal takes the form of the whole).
void plan_diagonal(GatePlan& plan, const amplitude* m, std::optional<Form> forced = std::nullopt) {
    const Layout& layout = plan.layout;
    const std::optional<Form> form = forced ? forced : diagonal_form(layout, m);
    if (!form) return;
    const unsigned registers = layout.registers();
    Scales& scales = plan.operands.emplace<Scales>();
    scales.ops.resize(registers);
    unsigned count = 0;
    for (unsigned r = 0; r < registers; ++r) {
        if (!scales_register(layout, m, r)) continue;
        ScaleOp& op = scales.ops[count++];
        for (unsigned l = 0; l < layout.lanes; ++l) set_lane(op.factor, l, diagonal_entry(layout, m, r, l));
        op.offset = layout.register_offset(r);
    }
    settle(plan, scales, count, *form);
}

// A monomial matrix on targets outside the registers: its fixed points with a phase become
// scales, its 2-cycles swaps (plain or with phases); anything else, or a mix, the general kernel.
void plan_monomial(GatePlan& plan, const amplitude* m) {
    const Layout& layout = plan.layout;
    const u64 size = layout.size;
    Scratch<u64, 16> source(size);
    for (u64 r = 0; r < size; ++r) {
        u64 c = 0;
        while (c + 1 < size && is_zero(m[r * size + c])) ++c;
        source[r] = c;
    }
    // Plain swaps, the commonest plan here (X, CX, SWAP, CCX), are made in place; the other
    // lists are taken in when chosen.
    Swaps& swaps = plan.operands.emplace<Swaps>();
    swaps.ops.resize(size);
    Scratch<ScaleOp, 16> scales(size);
    Scratch<PhasedSwapOp, 8> phased(size);
    Scratch<MonomialRow, 16> rows(size);
    unsigned n_scales = 0, n_swaps = 0, n_phased = 0, n_rows = 0;
    bool cycles = false;
    FormCheck scale_form, swap_form;
    for (u64 r = 0; r < size; ++r) {
        const u64 c = source[r];
        const amplitude e = m[r * size + c];
        if (c == r && is_one(e)) continue;
        rows[n_rows++] = MonomialRow{layout.offset[r], layout.offset[c], entry(e), !is_one(e)};
        if (c == r) {
            ScaleOp& op = scales[n_scales++];
            op.offset = layout.offset[r];
            set_lane(op.factor, 0, e);
            scale_form.add(e);
        } else if (source[c] == r) {
            if (r > c) continue;
            const amplitude back = m[c * size + r];
            if (is_one(e) && is_one(back)) {
                swaps.ops[n_swaps++] = SwapOp{layout.offset[r], layout.offset[c]};
            } else {
                phased[n_phased++] = PhasedSwapOp{layout.offset[r], layout.offset[c], entry(e), entry(back)};
                swap_form.add(e);
                swap_form.add(back);
            }
        } else {
            cycles = true;
        }
    }
    if (n_rows == 0) {
        plan.operands.emplace<Nothing>();
        return;
    }
    const int kinds = (n_scales > 0) + (n_swaps > 0) + (n_phased > 0);
    if (cycles || kinds != 1) return take_ops(plan, std::move(rows), n_rows);
    if (n_swaps) {
        swaps.count = n_swaps;
        return;
    }
    if (n_phased) return take_ops(plan, std::move(phased), n_phased, swap_form.scale_form());
    // Scales of one lane: the factor is the same in every lane of a register.
    for (unsigned i = 0; i < n_scales; ++i) {
        const Lanes one = scales[i].factor;
        for (unsigned l = 1; l < layout.lanes; ++l) {
            for (unsigned h = 0; h < 2; ++h) {
                scales[i].factor.re[2 * l + h] = one.re[h];
                scales[i].factor.im[2 * l + h] = one.im[h];
            }
        }
    }
    take_ops(plan, std::move(scales), n_scales, scale_form.scale_form());
}

// A monomial matrix with targets inside the registers: each written register is assembled from
// its sources' lanes, then multiplied by its phases.
void plan_lane_monomial(GatePlan& gate, const amplitude* m) {
    const Layout& layout = gate.layout;
    const u64 size = layout.size;
    LaneMonomialPlan& plan = gate.operands.emplace<LaneMonomial>().plan;
    plan.registers = layout.registers();
    unsigned moves = 0;
    for (unsigned r = 0; r < plan.registers; ++r) {
        plan.offset[r] = layout.register_offset(r);
        plan.first_move[r] = moves;
        bool changed = false, phased = false;
        unsigned source_register[kMaxLanes], source_lane[kMaxLanes];
        for (unsigned l = 0; l < layout.lanes; ++l) {
            const u64 j = layout.local_index(r, l);
            u64 c = 0;
            while (c + 1 < size && is_zero(m[j * size + c])) ++c;
            const amplitude e = m[j * size + c];
            changed = changed || c != j || !is_one(e);
            phased = phased || !is_one(e);
            set_lane(plan.phase[r], l, e);
            source_register[l] = layout.register_of(c);
            source_lane[l] = layout.lane_of(c, l);
        }
        plan.written[r] = changed;
        plan.phased[r] = phased;
        if (!changed) continue;
        bool placed[kMaxLanes] = {};
        for (unsigned l = 0; l < layout.lanes; ++l) {
            if (placed[l]) continue;
            LaneMove& move = plan.moves[moves++];
            move.source = source_register[l];
            for (unsigned q = 0; q < layout.lanes; ++q) {
                const bool mine = !placed[q] && source_register[q] == move.source;
                move.lane[q] = mine;
                move.lane_source[q] = mine ? source_lane[q] : q;
                placed[q] = placed[q] || mine;
            }
        }
    }
    plan.first_move[plan.registers] = moves;
}

// The blocks of a matrix: the classes of local indices linked by non-zero off-diagonal entries.
class Blocks {
  public:
    Blocks(const amplitude* m, u64 size) : parent_(size), members_(size), first_(size), second_(size) {
        for (u64 j = 0; j < size; ++j) {
            parent_[j] = j;
            members_[j] = 0;
        }
        for (u64 r = 0; r < size; ++r) {
            for (u64 c = 0; c < size; ++c) {
                if (r != c && !is_zero(m[r * size + c])) parent_[root(r)] = root(c);
            }
        }
        small_ = true;
        for (u64 j = 0; j < size && small_; ++j) {
            const u64 r = root(j);
            (members_[r] == 0 ? first_[r] : second_[r]) = j;
            small_ = ++members_[r] <= 2;
        }
    }

    // Every block has at most two indices.
    bool small() const { return small_; }
    // When small: the other index of j's block, or j alone.
    u64 partner(u64 j) {
        const u64 r = root(j);
        if (members_[r] == 1) return j;
        return first_[r] == j ? second_[r] : first_[r];
    }
    bool first_of_pair(u64 j) {
        const u64 r = root(j);
        return members_[r] == 2 && first_[r] == j;
    }

  private:
    u64 root(u64 j) {
        while (parent_[j] != j) j = parent_[j] = parent_[parent_[j]];
        return j;
    }
    Scratch<u64, 16> parent_, members_, first_, second_;
    bool small_;
};

// Which forms hold for the 2x2 blocks of a kernel: all real, or a real diagonal with a purely
// imaginary off-diagonal (rotation).
struct PairFormCheck {
    bool real = true, rotation = true;
    void add(amplitude diagonal, amplitude off) {
        real = real && diagonal.imag() == 0.0 && off.imag() == 0.0;
        rotation = rotation && diagonal.imag() == 0.0 && off.real() == 0.0;
    }
    Form form() const { return real ? Form::real : rotation ? Form::rotation : Form::complex; }
};

// A matrix of small blocks with targets inside the registers, when each register's lanes find
// their partners in one register. False when they do not.
bool plan_lane_pairs(GatePlan& plan, const amplitude* m, Blocks& blocks) {
    const Layout& layout = plan.layout;
    const u64 size = layout.size;
    const unsigned registers = layout.registers();
    int pair_of[1u << kMaxLaneTargets];
    for (unsigned r = 0; r < registers; ++r) {
        pair_of[r] = -1;
        for (unsigned l = 0; l < layout.lanes; ++l) {
            const u64 j = layout.local_index(r, l), v = blocks.partner(j);
            if (v == j) continue;
            const int partner_register = static_cast<int>(layout.register_of(v));
            if (pair_of[r] >= 0 && pair_of[r] != partner_register) return false;
            pair_of[r] = partner_register;
        }
    }
    LanePairs& pairs = plan.operands.emplace<LanePairs>();
    unsigned count = 0;
    PairFormCheck form;
    for (unsigned r = 0; r < registers; ++r) {
        const unsigned p = pair_of[r] < 0 ? r : static_cast<unsigned>(pair_of[r]);
        if (p < r) continue;  // done with p
        if (p != r && pair_of[p] != static_cast<int>(r)) return false;
        LanePairOp& op = pairs.ops[count];
        op.first = layout.register_offset(r);
        op.second = layout.register_offset(p);
        bool identity = true;
        for (unsigned h = 0; h < (p == r ? 1u : 2u); ++h) {
            const unsigned reg = h == 0 ? r : p;
            for (unsigned l = 0; l < layout.lanes; ++l) {
                const u64 j = layout.local_index(reg, l), v = blocks.partner(j);
                const amplitude diagonal = m[j * size + j], off = v == j ? amplitude(0.0) : m[j * size + v];
                op.partner[h][l] = v == j ? l : layout.lane_of(v, l);
                set_lane(op.diagonal[h], l, diagonal);
                set_lane(op.off[h], l, off);
                form.add(diagonal, off);
                identity = identity && v == j && is_one(diagonal);
            }
        }
        if (!identity) ++count;
    }
    settle(plan, pairs, count, form.form());
    return true;
}

// A monomial matrix with targets inside the registers, when each register takes its lanes from
// at most one other register, which takes its own from none but it. False otherwise.
bool plan_lane_moves(GatePlan& plan, const amplitude* m) {
    const Layout& layout = plan.layout;
    const u64 size = layout.size;
    const unsigned registers = layout.registers();
    constexpr unsigned M = 1u << kMaxLaneTargets;
    unsigned source_register[M][kMaxLanes], source_lane[M][kMaxLanes];
    amplitude phase[M][kMaxLanes];
    bool touched[M], phased[M];
    int other[M];
    for (unsigned r = 0; r < registers; ++r) {
        touched[r] = phased[r] = false;
        other[r] = -1;
        for (unsigned l = 0; l < layout.lanes; ++l) {
            const u64 j = layout.local_index(r, l);
            u64 c = 0;
            while (c + 1 < size && is_zero(m[j * size + c])) ++c;
            phase[r][l] = m[j * size + c];
            source_register[r][l] = layout.register_of(c);
            source_lane[r][l] = layout.lane_of(c, l);
            touched[r] = touched[r] || c != j || !is_one(phase[r][l]);
            phased[r] = phased[r] || !is_one(phase[r][l]);
            if (source_register[r][l] != r) {
                const int s = static_cast<int>(source_register[r][l]);
                if (other[r] >= 0 && other[r] != s) return false;
                other[r] = s;
            }
        }
    }
    for (unsigned r = 0; r < registers; ++r) {
        if (other[r] >= 0 && other[other[r]] >= 0 && other[other[r]] != static_cast<int>(r)) return false;
    }
    LaneMoves& moves = plan.operands.emplace<LaneMoves>();
    unsigned count = 0;
    bool done[M] = {};
    FormCheck form;
    for (unsigned r = 0; r < registers; ++r) {
        if (done[r] || (other[r] < 0 && !touched[r])) continue;
        // The register that r reads from, or that reads from r.
        int p = other[r];
        for (unsigned q = 0; q < registers && p < 0; ++q) {
            if (other[q] == static_cast<int>(r)) p = static_cast<int>(q);
        }
        const unsigned second = p < 0 ? r : static_cast<unsigned>(p);
        if (done[second]) return false;  // a register read by two others
        LaneMoveOp& op = moves.ops[count++];
        op.first = layout.register_offset(r);
        op.second = layout.register_offset(second);
        for (unsigned h = 0; h < 2; ++h) {
            const unsigned reg = h == 0 ? r : second, mate = h == 0 ? second : r;
            done[reg] = true;
            op.phased[h] = phased[reg];
            for (unsigned l = 0; l < layout.lanes; ++l) {
                const bool from_mate = mate != reg && source_register[reg][l] == mate;
                op.from_other[h][l] = from_mate;
                op.own[h][l] = from_mate ? l : source_lane[reg][l];
                op.other[h][l] = from_mate ? source_lane[reg][l] : l;
                set_lane(op.phase[h], l, phase[reg][l]);
                if (phased[reg]) form.add(phase[reg][l]);
            }
        }
    }
    settle(plan, moves, count, form.scale_form());
    return true;
}

// Any matrix with targets inside the registers: each written register as the sum over columns.
void plan_lane_dense(GatePlan& gate, const amplitude* m) {
    const Layout& layout = gate.layout;
    const u64 size = layout.size;
    LaneDense& dense = gate.operands.emplace<LaneDense>();
    LanePlan& plan = dense.plan;
    plan.k = layout.k;
    plan.kh = layout.kh;
    const unsigned registers = layout.registers();
    for (unsigned c = 0; c < size; ++c) {
        plan.source[c] = layout.register_of(c);
        for (unsigned l = 0; l < layout.lanes; ++l) plan.lane_source[c][l] = layout.lane_of(c, l);
    }
    dense.factors.resize(registers * size);
    FormCheck form;
    for (unsigned r = 0; r < registers; ++r) {
        plan.offset[r] = layout.register_offset(r);
        bool identity = true;
        for (unsigned l = 0; l < layout.lanes; ++l) {
            const u64 j = layout.local_index(r, l);
            for (u64 c = 0; c < size; ++c) {
                const amplitude e = m[j * size + c];
                identity = identity && (c == j ? is_one(e) : is_zero(e));
                set_lane(dense.factors[r * size + c], l, e);
                form.add(e);
            }
        }
        plan.written[r] = !identity;
    }
    plan.factor = nullptr;
    plan.form = form.real ? Form::real : Form::complex;
}

// Any matrix on targets outside the registers. When its entries split into blocks of at most two
// local indices (1x1 blocks: a diagonal entry; 2x2 blocks: RX, RXX, a controlled gate's block),
// each block is its own stream of pairs or scales; otherwise the dense kernel.
void plan_general(GatePlan& plan, const amplitude* m) {
    const Layout& layout = plan.layout;
    const u64 size = layout.size;
    Blocks blocks(m, size);
    if (blocks.small()) {
        // Pairs, the commonest plan here (H, RX, RXX, a controlled gate), are made in place.
        Pairs& pairs = plan.operands.emplace<Pairs>();
        pairs.ops.resize(size / 2 + 1);
        Scratch<ScaleOp, 16> scales(size);
        unsigned n_scales = 0, n_pairs = 0;
        FormCheck scale_form;
        PairFormCheck pair_form;
        for (u64 u = 0; u < size; ++u) {
            const u64 v = blocks.partner(u);
            if (v == u) {
                const amplitude d = m[u * size + u];
                if (is_one(d)) continue;
                ScaleOp& op = scales[n_scales++];
                op.offset = layout.offset[u];
                for (unsigned l = 0; l < layout.lanes; ++l) set_lane(op.factor, l, d);
                scale_form.add(d);
                continue;
            }
            if (!blocks.first_of_pair(u)) continue;
            PairOp& op = pairs.ops[n_pairs++];
            op.first = layout.offset[u];
            op.second = layout.offset[v];
            const amplitude e[4] = {m[u * size + u], m[u * size + v], m[v * size + u], m[v * size + v]};
            for (int i = 0; i < 4; ++i) op.m[i] = entry(e[i]);
            pair_form.add(e[0], e[1]);
            pair_form.add(e[3], e[2]);
        }
        if (n_pairs == 0) {
            if (n_scales) take_ops(plan, std::move(scales), n_scales, scale_form.scale_form());
            else plan.operands.emplace<Nothing>();
            return;
        }
        if (n_scales == 0) {
            pairs.count = n_pairs;
            pairs.form = pair_form.form();
            return;
        }
    }
    bool real = true;
    for (u64 i = 0; i < size * size; ++i) real = real && m[i].imag() == 0.0;
    plan.operands.emplace<Dense>(Dense{m, real ? Form::real : Form::complex});
}

}  // namespace

const char* plan_kind_name(PlanKind kind) {
    switch (kind) {
        case PlanKind::nothing: return "nothing";
        case PlanKind::scales: return "scales";
        case PlanKind::swaps: return "swaps";
        case PlanKind::phased_swaps: return "phased_swaps";
        case PlanKind::pairs: return "pairs";
        case PlanKind::dense: return "dense";
        case PlanKind::monomial: return "monomial";
        case PlanKind::lane_pairs: return "lane_pairs";
        case PlanKind::lane_moves: return "lane_moves";
        case PlanKind::lane_dense: return "lane_dense";
        case PlanKind::lane_monomial: return "lane_monomial";
    }
    return "nothing";
}

const KernelTable& kernel_table_for(KernelPath path, unsigned n_qubits, std::span<const unsigned> targets) {
    const u64 dim = state_dimension(n_qubits);
    const unsigned k = static_cast<unsigned>(targets.size());
    const KernelTable* table = &kernel_table(path);
    if (dim < table->lanes || k > table->max_targets) table = &kernels_baseline;
    if (table->lanes > 1 && k > kMaxLaneTargets) {
        const unsigned lane_bits = static_cast<unsigned>(std::countr_zero(table->lanes));
        for (unsigned t : targets) {
            if (n_qubits - 1 - t < lane_bits) table = &kernels_baseline;
        }
    }
    return *table;
}

GatePlan plan_gate(unsigned n_qubits, std::span<const unsigned> targets, const amplitude* matrix, MatrixKind kind,
                   KernelPath path) {
    GatePlan plan(kernel_table_for(path, n_qubits, targets), n_qubits, targets);
    const bool lane_targets = plan.layout.has_lane_targets();
    switch (kind) {
        case MatrixKind::identity:
            break;
        case MatrixKind::diagonal:
            plan_diagonal(plan, matrix);
            break;
        case MatrixKind::permutation:
        case MatrixKind::monomial:
            if (!lane_targets) plan_monomial(plan, matrix);
            else if (!plan_lane_moves(plan, matrix)) plan_lane_monomial(plan, matrix);
            break;
        default: {  // controlled or dense
            if (!lane_targets) {
                plan_general(plan, matrix);
                break;
            }
            Blocks blocks(matrix, plan.layout.size);
            if (!blocks.small() || !plan_lane_pairs(plan, matrix, blocks)) plan_lane_dense(plan, matrix);
            break;
        }
    }
    return plan;
}

std::optional<Form> diagonal_scale_form(unsigned n_qubits, std::span<const unsigned> targets, const amplitude* matrix,
                                        KernelPath path) {
    const KernelTable& table = kernel_table_for(path, n_qubits, targets);
    const Layout whole(state_dimension(n_qubits), n_qubits, targets, table.lanes);
    return diagonal_form(whole, matrix);
}

GatePlan plan_diagonal_part(unsigned n_qubits, std::span<const unsigned> targets, const amplitude* matrix, Form form,
                            KernelPath path) {
    GatePlan plan(kernel_table_for(path, n_qubits, targets), n_qubits, targets);
    plan_diagonal(plan, matrix, form);
    return plan;
}

}  // namespace velmora::core
