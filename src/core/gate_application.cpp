// Gate application: the kind of a matrix, the target checks, the choice of the kernels' instruction
// set, and the plans apply_matrix hands to the kernels (core/gate_kernels.h), beside the plain twin
// apply_matrix_reference. Conventions: core/statevector.h.
#include "core/gate_application.h"

#include "core/gate_kernels.h"
#include "core/interrupt.h"
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(VELMORA_WIDE_KERNELS)
#include <cpuid.h>
#endif

namespace velmora::core {
namespace {

using namespace kernels;

bool is_zero(amplitude m) { return m.real() == 0.0 && m.imag() == 0.0; }
bool is_one(amplitude m) { return m.real() == 1.0 && m.imag() == 0.0; }

// The rows of the 2x2 block when the matrix is of the controlled kind; nullopt otherwise.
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
// The kernel path: detected once at load, overridable by the environment and by tests.

KernelPath widest_supported() {
#if defined(VELMORA_WIDE_KERNELS)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return KernelPath::sse2;
    const bool osxsave = (c >> 27) & 1U, avx = (c >> 28) & 1U;
    if (!osxsave || !avx) return KernelPath::sse2;
    // The registers the operating system saves on a context switch: XMM and YMM state (bits 1
    // and 2) for AVX, and the opmask and both halves of the ZMM state (bits 5 to 7) for AVX-512.
    unsigned xcr0_low = 0, xcr0_high = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
    if ((xcr0_low & 0x6U) != 0x6U) return KernelPath::sse2;
    if (__get_cpuid_max(0, nullptr) < 7) return KernelPath::sse2;
    __cpuid_count(7, 0, a, b, c, d);
    if (!((b >> 5) & 1U)) return KernelPath::sse2;  // AVX2
    const bool f = (b >> 16) & 1U, dq = (b >> 17) & 1U, bw = (b >> 30) & 1U, vl = (b >> 31) & 1U;
    if (f && dq && bw && vl && (xcr0_low & 0xE0U) == 0xE0U) return KernelPath::avx512;
    return KernelPath::avx2;
#else
    return KernelPath::sse2;
#endif
}

KernelPath at_most(KernelPath wanted, KernelPath widest) {
    return static_cast<std::uint8_t>(wanted) <= static_cast<std::uint8_t>(widest) ? wanted : widest;
}

KernelPath path_from_environment(KernelPath widest) {
    const char* value = std::getenv("VELMORA_KERNELS");
    if (value == nullptr) return widest;
    std::string name(value);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "sse2") return KernelPath::sse2;
    if (name == "avx2") return at_most(KernelPath::avx2, widest);
    if (name == "avx512") return at_most(KernelPath::avx512, widest);
    return widest;
}

// Zero (sse2) until this file's initialisers have run, which is safe on any machine.
const KernelPath g_widest = widest_supported();
const KernelPath g_loaded = path_from_environment(g_widest);
std::atomic<int> g_forced{-1};

const KernelTable& table_of(KernelPath path) {
#if defined(VELMORA_WIDE_KERNELS)
    switch (path) {
        case KernelPath::avx512: return kernels_avx512;
        case KernelPath::avx2: return kernels_avx2;
        default: break;
    }
#else
    (void)path;
#endif
    return kernels_baseline;
}

// The table apply_matrix uses: the baseline one for states smaller than a register, for more
// targets than the wider tables take, and for targets inside a register beyond what their lane
// kernels take.
const KernelTable& table_for(unsigned n_qubits, std::span<const unsigned> targets) {
    const u64 dim = state_dimension(n_qubits);
    const unsigned k = static_cast<unsigned>(targets.size());
    const KernelTable* table = &table_of(kernel_path());
    if (dim < table->lanes || k > table->max_targets) table = &kernels_baseline;
    if (table->lanes > 1 && k > kMaxLaneTargets) {
        const unsigned lane_bits = static_cast<unsigned>(std::countr_zero(table->lanes));
        for (unsigned t : targets) {
            if (n_qubits - 1 - t < lane_bits) table = &kernels_baseline;
        }
    }
    return *table;
}

// ---------------------------------------------------------------------------------------------
// Plans.

// A few elements inline, more on the heap.
template <class T, std::size_t Inline>
class Scratch {
  public:
    explicit Scratch(std::size_t size) {
        if (size > Inline) heap_.resize(size);
    }
    T* data() { return heap_.empty() ? inline_ : heap_.data(); }
    const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
    T& operator[](std::size_t i) { return data()[i]; }
    const T& operator[](std::size_t i) const { return data()[i]; }

  private:
    T inline_[Inline];
    std::vector<T> heap_;
};

// The size of the processor's largest cache as the system describes it (the first processor's
// caches in sysfs: the highest level that holds data), read once; 0 when unknown.
u64 last_level_cache_bytes() {
    static const u64 bytes = [] {
        u64 best = 0;
        unsigned best_level = 0;
        for (unsigned i = 0; i < 16; ++i) {
            const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(i) + "/";
            std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size");
            unsigned level = 0;
            std::string type;
            u64 value = 0;
            char unit = 'B';  // "32768K": a number and its unit, none for bytes
            if (!(level_file >> level) || !(type_file >> type) || !(size_file >> value)) break;
            size_file >> unit;
            if (type == "Instruction" || level < best_level) continue;
            best = value << (unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0);
            best_level = level;
        }
        return best;
    }();
    return bytes;
}

// States of at most this many amplitudes (a block of apply_matrices, 512 KiB) stay in a core's
// cache from one gate to the next: nothing is prefetched for them.
constexpr u64 kCachedAmplitudes = u64{1} << kBlockQubits;

// Where the targets sit: in a register (bit position below log2 lanes) or outside; the state
// offset of each local index; the registers of a group; the walk.
struct Layout {
    unsigned k;
    unsigned lanes;
    u64 size;             // 2^k
    u64 lane_mask;        // the lane bits that are targets
    unsigned kh;          // targets outside a register
    unsigned hi_target[64];  // their indices into targets, by ascending position
    Walk walk;
    Scratch<u64, 16> offset;  // state offset of local index j

    Layout(u64 dim, unsigned n, std::span<const unsigned> targets, unsigned lanes_)
        : k(static_cast<unsigned>(targets.size())), lanes(lanes_), size(u64{1} << k), lane_mask(0), kh(0),
          offset(size) {
        const unsigned lane_bits = static_cast<unsigned>(std::countr_zero(lanes));
        for (unsigned t = 0; t < k; ++t) {
            const unsigned p = n - 1 - targets[t];
            if (p < lane_bits) {
                lane_mask |= u64{1} << p;
            } else {
                hi_target[kh++] = t;
            }
        }
        std::sort(hi_target, hi_target + kh,
                  [&](unsigned a, unsigned b) { return targets[a] > targets[b]; });  // ascending positions
        walk.kh = kh;
        walk.mask = 0;
        for (unsigned i = 0; i < kh; ++i) {
            walk.pos[i] = n - 1 - targets[hi_target[i]];
            walk.mask |= u64{1} << walk.pos[i];
        }
        const u64 run = kh ? u64{1} << walk.pos[0] : dim;
        walk.seg_len = std::min(run, kSegmentBases);
        walk.seg_count = (dim >> kh) / walk.seg_len;
        walk.cost = walk.seg_len << kh;
        // Runs of 32 to 512 amplitudes (0.5 to 8 KiB): measured on this project's machines, a
        // kernel reading two or more such runs at once runs at a third of the memory's speed
        // unless it prefetches in address order; shorter runs read as one stream, longer ones as
        // separate streams that the processor follows. A state in the cache (a block of
        // apply_matrices) needs none: there the prefetches only cost their instructions.
        // A state that the last-level cache holds with room to spare (16 MiB beside 32 MiB of it)
        // reads such runs faster without: there the prefetches take the place of useful lines.
        walk.prefetch = kh > 0 && walk.pos[0] >= 5 && walk.pos[0] <= 9 && dim > kCachedAmplitudes &&
                        16 * dim >= last_level_cache_bytes();
        for (u64 j = 0; j < size; ++j) {
            u64 off = 0;
            for (unsigned t = 0; t < k; ++t) {
                if ((j >> (k - 1 - t)) & 1U) off |= u64{1} << (n - 1 - targets[t]);
            }
            offset[j] = off;
        }
        for (unsigned t = 0; t < k; ++t) positions_[t] = n - 1 - targets[t];
    }

    bool has_lane_targets() const { return lane_mask != 0; }
    unsigned registers() const { return 1u << kh; }

    // The state offset of register r of a group.
    u64 register_offset(unsigned r) const {
        u64 off = 0;
        for (unsigned i = 0; i < kh; ++i) {
            if ((r >> i) & 1U) off |= u64{1} << walk.pos[i];
        }
        return off;
    }

    // The local index of lane l of register r.
    u64 local_index(unsigned r, unsigned l) const {
        u64 j = 0;
        for (unsigned i = 0; i < kh; ++i) {
            if ((r >> i) & 1U) j |= u64{1} << (k - 1 - hi_target[i]);
        }
        for (unsigned t = 0; t < k; ++t) {
            if (((lane_mask >> positions_[t]) & 1U) && ((l >> positions_[t]) & 1U)) {
                j |= u64{1} << (k - 1 - t);
            }
        }
        return j;
    }

    // The register of a group that holds local index j, and the lane of lane l's amplitude of j.
    unsigned register_of(u64 j) const {
        unsigned r = 0;
        for (unsigned i = 0; i < kh; ++i) {
            if ((j >> (k - 1 - hi_target[i])) & 1U) r |= 1u << i;
        }
        return r;
    }
    unsigned lane_of(u64 j, unsigned l) const {
        unsigned lane = l & ~static_cast<unsigned>(lane_mask);
        for (unsigned t = 0; t < k; ++t) {
            if (((lane_mask >> positions_[t]) & 1U) && ((j >> (k - 1 - t)) & 1U)) lane |= 1u << positions_[t];
        }
        return lane;
    }

  private:
    unsigned positions_[64];  // bit position of each target
};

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

// A diagonal matrix: every register of a group whose lanes' entries are not all 1 is scaled, in
// the form of diagonal_form, or `forced` (a part of a larger diagonal takes the form of the whole).
void apply_diagonal(const KernelTable& table, double* state, const Layout& layout, const amplitude* m,
                    std::optional<Form> forced = std::nullopt) {
    const std::optional<Form> form = forced ? forced : diagonal_form(layout, m);
    if (!form) return;
    const unsigned registers = layout.registers();
    Scratch<ScaleOp, 16> ops(registers);
    unsigned count = 0;
    for (unsigned r = 0; r < registers; ++r) {
        if (!scales_register(layout, m, r)) continue;
        ScaleOp& op = ops[count++];
        for (unsigned l = 0; l < layout.lanes; ++l) set_lane(op.factor, l, diagonal_entry(layout, m, r, l));
        op.offset = layout.register_offset(r);
    }
    if (count) table.scales(state, layout.walk, ops.data(), count, *form);
}

// A monomial matrix on targets outside the registers: its fixed points with a phase become
// scales, its 2-cycles swaps (plain or with phases); anything else, or a mix, the general kernel.
void apply_monomial(const KernelTable& table, double* state, const Layout& layout, const amplitude* m) {
    const u64 size = layout.size;
    Scratch<u64, 16> source(size);
    for (u64 r = 0; r < size; ++r) {
        u64 c = 0;
        while (c + 1 < size && is_zero(m[r * size + c])) ++c;
        source[r] = c;
    }
    Scratch<ScaleOp, 8> scales(size);
    Scratch<SwapOp, 8> swaps(size);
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
                swaps[n_swaps++] = SwapOp{layout.offset[r], layout.offset[c]};
            } else {
                phased[n_phased++] = PhasedSwapOp{layout.offset[r], layout.offset[c], entry(e), entry(back)};
                swap_form.add(e);
                swap_form.add(back);
            }
        } else {
            cycles = true;
        }
    }
    if (n_rows == 0) return;
    const Walk& w = layout.walk;
    const int kinds = (n_scales > 0) + (n_swaps > 0) + (n_phased > 0);
    if (!cycles && kinds == 1) {
        if (n_swaps) return table.swaps(state, w, swaps.data(), n_swaps);
        if (n_phased) return table.phased_swaps(state, w, phased.data(), n_phased, swap_form.scale_form());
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
        return table.scales(state, w, scales.data(), n_scales, scale_form.scale_form());
    }
    table.monomial(state, w, rows.data(), n_rows);
}

// A monomial matrix with targets inside the registers: each written register is assembled from
// its sources' lanes, then multiplied by its phases.
void apply_lane_monomial(const KernelTable& table, double* state, const Layout& layout, const amplitude* m) {
    const u64 size = layout.size;
    LaneMonomialPlan plan;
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
    table.lane_monomial(state, layout.walk, plan);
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
bool apply_lane_pairs(const KernelTable& table, double* state, const Layout& layout, const amplitude* m,
                      Blocks& blocks) {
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
    LanePairOp ops[1u << kMaxLaneTargets];
    unsigned count = 0;
    PairFormCheck form;
    for (unsigned r = 0; r < registers; ++r) {
        const unsigned p = pair_of[r] < 0 ? r : static_cast<unsigned>(pair_of[r]);
        if (p < r) continue;  // done with p
        if (p != r && pair_of[p] != static_cast<int>(r)) return false;
        LanePairOp& op = ops[count];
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
    if (count) table.lane_pairs(state, layout.walk, ops, count, form.form());
    return true;
}

// A monomial matrix with targets inside the registers, when each register takes its lanes from
// at most one other register, which takes its own from none but it. False otherwise.
bool apply_lane_moves(const KernelTable& table, double* state, const Layout& layout, const amplitude* m) {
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
    LaneMoveOp ops[M];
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
        LaneMoveOp& op = ops[count++];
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
    if (count) table.lane_moves(state, layout.walk, ops, count, form.scale_form());
    return true;
}

// Any matrix with targets inside the registers: each written register as the sum over columns.
void apply_lane_dense(const KernelTable& table, double* state, const Layout& layout, const amplitude* m) {
    const u64 size = layout.size;
    LanePlan plan;
    plan.k = layout.k;
    plan.kh = layout.kh;
    const unsigned registers = layout.registers();
    for (unsigned c = 0; c < size; ++c) {
        plan.source[c] = layout.register_of(c);
        for (unsigned l = 0; l < layout.lanes; ++l) plan.lane_source[c][l] = layout.lane_of(c, l);
    }
    Scratch<Lanes, 16> factors(registers * size);
    FormCheck form;
    for (unsigned r = 0; r < registers; ++r) {
        plan.offset[r] = layout.register_offset(r);
        bool identity = true;
        for (unsigned l = 0; l < layout.lanes; ++l) {
            const u64 j = layout.local_index(r, l);
            for (u64 c = 0; c < size; ++c) {
                const amplitude e = m[j * size + c];
                identity = identity && (c == j ? is_one(e) : is_zero(e));
                set_lane(factors[r * size + c], l, e);
                form.add(e);
            }
        }
        plan.written[r] = !identity;
    }
    plan.factor = factors.data();
    plan.form = form.real ? Form::real : Form::complex;
    table.lane_dense(state, layout.walk, plan);
}

// Any matrix on targets outside the registers. When its entries split into blocks of at most two
// local indices (1x1 blocks: a diagonal entry; 2x2 blocks: RX, RXX, a controlled gate's block),
// each block is its own stream of pairs or scales; otherwise the dense kernel.
void apply_general(const KernelTable& table, double* state, const Layout& layout, const amplitude* m) {
    const u64 size = layout.size;
    Blocks blocks(m, size);
    if (blocks.small()) {
        Scratch<ScaleOp, 8> scales(size);
        Scratch<PairOp, 8> pairs(size / 2 + 1);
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
            PairOp& op = pairs[n_pairs++];
            op.first = layout.offset[u];
            op.second = layout.offset[v];
            const amplitude e[4] = {m[u * size + u], m[u * size + v], m[v * size + u], m[v * size + v]};
            for (int i = 0; i < 4; ++i) op.m[i] = entry(e[i]);
            pair_form.add(e[0], e[1]);
            pair_form.add(e[3], e[2]);
        }
        if (n_pairs == 0) {
            if (n_scales) table.scales(state, layout.walk, scales.data(), n_scales, scale_form.scale_form());
            return;
        }
        if (n_scales == 0) return table.pairs(state, layout.walk, pairs.data(), n_pairs, pair_form.form());
    }
    bool real = true;
    for (u64 i = 0; i < size * size; ++i) real = real && m[i].imag() == 0.0;
    const DensePlan plan{layout.k, layout.offset.data(), reinterpret_cast<const double*>(m)};
    table.dense(state, layout.walk, plan, real ? Form::real : Form::complex);
}

}  // namespace

const char* kernel_path_name(KernelPath path) {
    switch (path) {
        case KernelPath::sse2: return "sse2";
        case KernelPath::avx2: return "avx2";
        case KernelPath::avx512: return "avx512";
    }
    return "sse2";
}

bool kernel_path_available(KernelPath path) {
    return static_cast<std::uint8_t>(path) <= static_cast<std::uint8_t>(g_widest);
}

KernelPath kernel_path() {
    const int forced = g_forced.load(std::memory_order_relaxed);
    return forced >= 0 ? static_cast<KernelPath>(forced) : g_loaded;
}

KernelPath set_kernel_path(KernelPath path) {
    const KernelPath chosen = at_most(path, g_widest);
    g_forced.store(static_cast<int>(chosen), std::memory_order_relaxed);
    return chosen;
}

void reset_kernel_path() { g_forced.store(-1, std::memory_order_relaxed); }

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
    const KernelTable* table = &table_for(n_qubits, targets);
    const Layout layout(dim, n_qubits, targets, table->lanes);
    double* data = reinterpret_cast<double*>(state);
    switch (kind) {
        case MatrixKind::diagonal:
            return apply_diagonal(*table, data, layout, matrix);
        case MatrixKind::permutation:
        case MatrixKind::monomial:
            if (!layout.has_lane_targets()) return apply_monomial(*table, data, layout, matrix);
            if (!apply_lane_moves(*table, data, layout, matrix)) apply_lane_monomial(*table, data, layout, matrix);
            return;
        default:
            break;
    }
    if (!layout.has_lane_targets()) return apply_general(*table, data, layout, matrix);
    Blocks blocks(matrix, layout.size);
    if (!blocks.small() || !apply_lane_pairs(*table, data, layout, matrix, blocks)) {
        apply_lane_dense(*table, data, layout, matrix);
    }
}

namespace {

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
    const KernelTable& table = table_for(n_qubits, step.targets);
    const Layout whole(state_dimension(n_qubits), n_qubits, step.targets, table.lanes);
    const std::optional<Form> form = diagonal_form(whole, step.matrix);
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
    const KernelTable& table = table_for(kBlockQubits, low);
    const Layout layout(state_dimension(kBlockQubits), kBlockQubits, low, table.lanes);
    apply_diagonal(table, reinterpret_cast<double*>(block), layout, b.part[v], b.form);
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
