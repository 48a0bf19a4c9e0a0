// The gate kernels behind apply_matrix: the operands gate plans (core/gate_plan.h) hand them, and
// one table of kernels per instruction set (SSE2, AVX2, AVX-512), all computing the same values.
// Internal to gate application: its sources and the kernel sources include this header.
// Conventions: core/statevector.h.
//
// A register holds `lanes` consecutive amplitudes (1, 2 or 4). A plan splits the targets in two:
// those whose bit positions lie inside a register (below log2(lanes): "lane targets") and the
// others. A group is the 2^kh registers at one base and the offsets of the other targets' bit
// combinations; a walk visits the groups in segments of consecutive bases.
//
// Everything here is plain data: the kernel sources compiled for a wider instruction set include
// this header and nothing of the standard library's templates, so that no inline function built for
// AVX can stand in for its baseline copy at link time.
#pragma once

#include <cstdint>

namespace velmora::core::kernels {

using u64 = std::uint64_t;

inline constexpr unsigned kMaxLanes = 4;

// Segments of at most this many bases, so that a long run is shared in pieces.
inline constexpr u64 kSegmentBases = u64{1} << 12;

// The largest number of targets of the dense and monomial kernels of the wider tables (their
// scratch lives on the stack), and of the kernels with lane targets.
inline constexpr unsigned kMaxWideTargets = 6;
inline constexpr unsigned kMaxLaneTargets = 4;

// The walk over the bases: every state index whose target bits outside a register are all 0, in
// segments of seg_len consecutive indices (seg_len a power of two, a multiple of the lanes, at
// most 2^pos[0]). Segment g starts at g * seg_len with a 0 inserted at each position pos[t].
struct Walk {
    u64 seg_len;
    u64 seg_count;
    u64 cost;          // work units per segment: the amplitudes of its groups
    u64 mask;          // the bits pos[t]
    unsigned kh;       // number of targets outside a register
    unsigned pos[64];  // their bit positions, ascending
    // Runs so short (a few cache lines) that the processor's prefetcher loses track of a kernel
    // that reads several at once: the kernels then prefetch, in address order, the runs of a
    // segment further on while they work on the current one.
    bool prefetch;
};

// How the products of a kernel are formed; each skips only products with an exactly 0 factor.
//   real       every entry real: (m.re*a.re, m.re*a.im)
//   imaginary  every entry purely imaginary: (-m.im*a.im, m.im*a.re)
//   rotation   a 2x2 block with a real diagonal and a purely imaginary off-diagonal (RX, RXX)
//   complex    the full product (m.re*a.re + (-m.im)*a.im, m.re*a.im + m.im*a.re)
enum class Form : std::uint8_t { real, imaginary, rotation, complex };

// A complex number as two doubles, the layout of std::complex<double>.
struct Entry {
    double re, im;
};

// A factor per lane of a register, as the kernels load it: re = (m.re, m.re) and
// im = (-m.im, m.im) for each lane's entry m.
struct alignas(64) Lanes {
    double re[2 * kMaxLanes];
    double im[2 * kMaxLanes];
};

// a[offset] *= factor (the factor per lane).
struct ScaleOp {
    u64 offset;
    Lanes factor;
};

// a[first] <-> a[second].
struct SwapOp {
    u64 first, second;
};

// a[first] <- to_first * a[second], a[second] <- to_second * a[first].
struct PhasedSwapOp {
    u64 first, second;
    Entry to_first, to_second;
};

// (a[first], a[second]) <- m (a[first], a[second]), m row-major 2x2.
struct PairOp {
    u64 first, second;
    Entry m[4];
};

// A row of a monomial matrix: a[dest] <- factor * a[source] (phased) or a[source].
struct MonomialRow {
    u64 dest, source;
    Entry factor;
    bool phased;
};

// Dense matrix on targets outside the registers: offset[j] is the state offset of local index j,
// m the 2^k x 2^k matrix (row-major, interleaved re, im).
struct DensePlan {
    unsigned k;
    const u64* offset;
    const double* m;
};

// Matrices on targets of which some lie inside a register ("lane targets").
//
// A matrix made of 2x2 blocks (and 1x1 ones), where every lane of a register finds its block
// partner in one register: that register (second == first) or one other. Each lane's output is
// diagonal * own amplitude + off * partner's amplitude; a lane without partner has off = 0 and
// takes its own lane as partner.
struct LanePairOp {
    u64 first, second;              // register offsets
    unsigned partner[2][kMaxLanes];  // [0]: the lane of `second` each lane of `first` pairs with; [1]: the converse
    Lanes diagonal[2], off[2];
};

// A monomial matrix whose registers take their lanes from at most two registers: register
// `first` takes lane own[0][l] of itself, or lane other[0][l] of `second` where from_other[0][l];
// `second` the converse (second == first: one register, own lanes only). Then each output is
// multiplied by its phases when phased.
struct LaneMoveOp {
    u64 first, second;
    unsigned own[2][kMaxLanes], other[2][kMaxLanes];
    bool from_other[2][kMaxLanes];
    bool phased[2];
    Lanes phase[2];
};

// Any matrix on k <= kMaxLaneTargets targets, kh of them outside a register: register r of a
// group (at offset[r]) is written, if written[r], as the sum over columns c in order of
// factor[r * 2^k + c] times column c's amplitude, which is register source[c] with its lanes
// rearranged: output lane l takes lane lane_source[c][l].
struct LanePlan {
    unsigned k, kh;
    u64 offset[1u << kMaxLaneTargets];
    unsigned source[1u << kMaxLaneTargets];
    unsigned lane_source[1u << kMaxLaneTargets][kMaxLanes];
    bool written[1u << kMaxLaneTargets];
    const Lanes* factor;
    Form form;  // real or complex
};

// A monomial matrix in general: register r, when written, is assembled from
// moves[first_move[r] .. first_move[r + 1]): the first move's lanes, then each further move's
// lanes where its lane flag is set; then multiplied by phase[r] if phased[r].
struct LaneMove {
    unsigned source;
    unsigned lane_source[kMaxLanes];
    bool lane[kMaxLanes];
};

struct LaneMonomialPlan {
    unsigned registers;
    u64 offset[1u << kMaxLaneTargets];
    bool written[1u << kMaxLaneTargets];
    bool phased[1u << kMaxLaneTargets];
    Lanes phase[1u << kMaxLaneTargets];
    unsigned first_move[(1u << kMaxLaneTargets) + 1];
    LaneMove moves[(1u << kMaxLaneTargets) * (1u << kMaxLaneTargets)];
};

// The kernels of one instruction set. Each walks the state once and writes every amplitude it
// changes once; form selects how products are formed (see Form; each kernel takes the forms its
// comment names). state is the amplitudes as interleaved doubles.
struct KernelTable {
    const char* name;
    unsigned lanes;
    unsigned max_targets;  // of dense and monomial
    // form: real, imaginary or complex.
    void (*scales)(double* state, const Walk& walk, const ScaleOp* ops, unsigned count, Form form);
    void (*swaps)(double* state, const Walk& walk, const SwapOp* ops, unsigned count);
    // form: real, imaginary or complex.
    void (*phased_swaps)(double* state, const Walk& walk, const PhasedSwapOp* ops, unsigned count,
                         Form form);
    // form: real, rotation or complex.
    void (*pairs)(double* state, const Walk& walk, const PairOp* ops, unsigned count, Form form);
    // form: real or complex; plan.k <= max_targets.
    void (*dense)(double* state, const Walk& walk, const DensePlan& plan, Form form);
    // count <= 2^max_targets.
    void (*monomial)(double* state, const Walk& walk, const MonomialRow* rows, unsigned count);
    // Only in tables with more than one lane. lane_pairs: form real, rotation or complex;
    // lane_moves: the form of the phases, real, imaginary or complex.
    void (*lane_pairs)(double* state, const Walk& walk, const LanePairOp* ops, unsigned count, Form form);
    void (*lane_moves)(double* state, const Walk& walk, const LaneMoveOp* ops, unsigned count, Form form);
    void (*lane_dense)(double* state, const Walk& walk, const LanePlan& plan);
    void (*lane_monomial)(double* state, const Walk& walk, const LaneMonomialPlan& plan);
};

// The baseline table (SSE2 on x86-64, plain doubles elsewhere) handles any number of targets.
extern const KernelTable kernels_baseline;
#if defined(VELMORA_WIDE_KERNELS)
extern const KernelTable kernels_avx2;
extern const KernelTable kernels_avx512;
#endif

}  // namespace velmora::core::kernels
