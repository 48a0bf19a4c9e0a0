// The depth-first walk of a run's shots; its rule is stated in core/shot_walk.h.
#include "core/shot_walk.h"

#include "core/interrupt.h"
#include "core/parallel.h"
#include "core/state_buffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace velmora::core {

namespace {

using u64 = std::uint64_t;
constexpr u64 kMiB = u64{1} << 20;

// Bytes per instruction, per measured qubit and per measurement on a path: the steps a node keeps
// for replay (a gate each, reserved at once, with its targets), the rotations into and out of a
// measured basis and the measurement's reading, and the node itself.
constexpr u64 kBytesPerInstruction = 128;
constexpr u64 kBytesPerMeasuredQubit = 512;
constexpr u64 kBytesPerLevel = 512;
// Per shot, its place among the walk's bitstrings while the walk runs; once it is done, its place
// in the run's list of bitstrings and in the result's copy of it.
constexpr u64 kBytesPerShot = 8;
constexpr u64 kResultBytesPerShot = 16;
// The interpreter's own allocations while the run lasts (a new arena of small objects, the C
// heap's growth) and the page rounding of the mapped buffers.
constexpr u64 kInterpreterRoom = u64{1} << 20;
constexpr u64 kPage = 4096;

std::optional<u64> add(std::optional<u64> a, std::optional<u64> b) {
    if (!a || !b || *a > std::numeric_limits<u64>::max() - *b) return std::nullopt;
    return *a + *b;
}

std::optional<u64> mul(std::optional<u64> a, std::optional<u64> b) {
    if (!a || !b || (*a != 0 && *b > std::numeric_limits<u64>::max() / *a)) return std::nullopt;
    return *a * *b;
}

// The str of a bitstring of `bits` characters as the heap holds it: an ASCII str's header (48
// bytes at most), the characters and their terminating NUL; up to 512 bytes a block of the small
// object allocator (a multiple of 16), then the C heap's with its header, page by page from the
// mapping threshold (128 KiB) on.
std::optional<u64> str_bytes(u64 bits) {
    if (bits > (u64{1} << 60)) return std::nullopt;
    const u64 size = 49 + bits;
    if (size <= 512) return (size + 15) / 16 * 16;
    if (size < (u64{128} << 10)) return (size + 16 + 15) / 16 * 16;
    return (size + 16 + kPage - 1) / kPage * kPage;
}

// A dict made for `entries` keys at once: its slots the power of two at or above 1.5 times them,
// an index of 1 to 8 bytes a slot, and an entry of 24 bytes for each of its usable two thirds.
u64 presized_dict_bytes(u64 entries) {
    if (entries <= 5) return 0;  // the dict's own small table
    const u64 slots = std::bit_ceil((3 * entries + 1) / 2);
    const u64 index = slots <= (u64{1} << 7) ? 1 : slots <= (u64{1} << 15) ? 2 : slots <= (u64{1} << 31) ? 4 : 8;
    return 48 + slots * index + (2 * slots / 3) * 24;
}

// What the walk keeps of at most `distinct` bitstrings of `bits` characters (Bitstrings, reserved
// for all of them before the first draw): the characters, once, end to end; per text its entry,
// its slot and its count; and the index over them, which doubles as they come (the table before
// beside the new one).
std::optional<u64> walk_outcomes_bytes(u64 distinct, u64 bits) {
    constexpr u64 kWalkEntry = Bitstrings::kEntryBytes + 2 * sizeof(u64);
    if (distinct > (u64{1} << 58)) return std::nullopt;
    const u64 index = 12 * std::bit_ceil(std::max<u64>(64, 2 * distinct + 2));
    return add(mul(distinct, add(bits, kWalkEntry)), index);
}

// The block size of a draw over `draws` shots: its draws together cost about an eighth of one
// pass over the state, within [kWalkDrawBlockLog2, StreamedDraw::kFineBlockLog2].
unsigned draw_block_log2(unsigned n_qubits, std::size_t draws) {
    const int wanted = static_cast<int>(n_qubits) - 3 - static_cast<int>(std::bit_width(draws));
    return static_cast<unsigned>(std::clamp<int>(wanted, kWalkDrawBlockLog2, StreamedDraw::kFineBlockLog2));
}

std::atomic<u64> g_block_bytes{kBlockBytes}, g_share{0};

// The draw's index over its running sums: 2^kGuideLog2 entries, built for a node that draws at
// least kGuideDraws times, and at least once per kGuideDraws of its blocks. An index over a kept
// cdf has an entry per outcome, up to 2^kCdfGuideLog2, so that a draw mostly finds its outcome at
// the entry.
constexpr unsigned kGuideLog2 = 10;
constexpr std::size_t kGuideDraws = 16;
constexpr unsigned kCdfGuideLog2 = 12;

}  // namespace

void set_shot_walk_limits(std::uint64_t block_bytes, std::uint64_t share_bytes) {
    g_block_bytes = block_bytes == 0 ? kBlockBytes : block_bytes;
    g_share = share_bytes;
}

std::uint64_t shot_walk_share(unsigned n_qubits, std::uint64_t machine_memory) {
    const u64 least = 16 * kMiB, cap = 256 * kMiB;
    const auto one = state_bytes(n_qubits);
    const u64 floor = !one || *one > cap / 2 ? cap : std::max(least, 2 * *one);
    return std::max(floor, machine_memory / 16);
}

std::uint64_t machine_memory_bytes() {
    const u64 physical = physical_memory_bytes(), cgroup = cgroup_memory_bytes();
    return physical != 0 && cgroup != 0 ? std::min(physical, cgroup) : std::max(physical, cgroup);
}

std::optional<std::uint64_t> result_bytes(std::uint64_t distinct, std::uint64_t bits, std::uint64_t shots) {
    constexpr u64 kStrPlace = 3 * sizeof(void*);
    constexpr u64 kCountInt = 32;
    if (distinct > (u64{1} << 58)) return std::nullopt;
    const auto each = add(str_bytes(bits), kStrPlace);
    const auto objects = add(add(mul(distinct, each), presized_dict_bytes(distinct)),
                             mul(std::min(distinct, shots / 257), kCountInt));
    return add(add(objects, mul(shots, kResultBytesPerShot)), kInterpreterRoom);
}

std::uint64_t block_shot_bytes(std::size_t measurements) {
    // Its uniforms, its entry in the split and in the scratch of a split, its end.
    return sizeof(double) * measurements + 2 * 16 + sizeof(u64);
}

namespace {

// The bytes of `plan` with `states` states in its pool and a draw with or without the squared
// magnitudes; false when they exceed 64 bits.
bool size_plan(ShotWalkPlan& plan, u64 states, bool squares) {
    const ShotWalkShape& shape = plan.shape;
    const unsigned n = shape.n_qubits;
    const std::size_t m = shape.measurements;
    const u64 state = *state_bytes(n);
    plan.states = states;
    plan.draw_squares = squares;
    plan.draw_bytes = m == 0 ? 0 : StreamedDraw::bytes(n, kWalkDrawBlockLog2) + (squares ? state / 2 : 0);
    const auto outcomes = walk_outcomes_bytes(shape.distinct(), shape.register_bits);
    const auto path = mul(m + 1, add(kBytesPerLevel, shape.register_bits));
    const auto steps = add(mul(kBytesPerInstruction, shape.instructions),
                           mul(kBytesPerMeasuredQubit, shape.measured_qubits));
    const auto results = mul(shape.shots, kBytesPerShot);
    // A condition reads the register as a list of ints; the pass pool's threads may start.
    const auto room = add(add(add(kInterpreterRoom, mul(states + 6, kPage)), mul(8, shape.register_bits)),
                          pool_pending_bytes(n));
    const auto bookkeeping = add(add(add(outcomes, path), add(steps, results)), add(room, shape.gate_bytes));
    const auto held = mul(add(states, shape.numpy_states), state);
    const auto total = add(add(held, plan.draw_bytes), add(plan.block_bytes, bookkeeping));
    if (!bookkeeping || !total) return false;
    plan.outcome_bytes = *bookkeeping;
    plan.bytes = *total;
    return true;
}

}  // namespace

std::optional<ShotWalkPlan> plan_shot_walk(const ShotWalkShape& shape, std::uint64_t machine_memory,
                                           const FitsMemory& fits) {
    const unsigned n = shape.n_qubits;
    const std::size_t m = shape.measurements;
    if (n >= 60) return std::nullopt;
    ShotWalkPlan plan;
    plan.shape = shape;
    plan.share = g_share.load() != 0 ? g_share.load() : shot_walk_share(n, machine_memory);
    const u64 state = *state_bytes(n);
    const u64 per_shot = block_shot_bytes(m);
    plan.block_shots = std::min<u64>({shape.shots, std::max<u64>(1, g_block_bytes.load() / per_shot), UINT32_MAX});
    plan.block_bytes = plan.block_shots * per_shot;
    // The deepest path holds a state per measurement on it, and one for an end node's
    // instructions; its kept states hold shots that are not on the path, so a run of s shots keeps
    // at most s - 1 of them beside the state it builds and an end node's.
    const u64 needed = m == 0 ? 1 : m + (shape.scratch_after_last ? 1 : 0);
    const u64 useful = std::min(needed, std::max<u64>(2, shape.shots + 1));
    const u64 least = std::min<u64>(useful, 2);
    const u64 most = useful <= 2 ? useful : std::min<u64>(useful, 2 + plan.share / state);
    const bool squares = m != 0 && state / 2 <= plan.share;
    const auto admitted = [&](u64 states, bool with_squares) {
        ShotWalkPlan p = plan;
        return size_plan(p, states, with_squares) && (!fits || fits(p.bytes));
    };
    // The most states that fit, without the squares (bytes grow with the states); then the squares
    // if they fit beside them.
    if (!admitted(least, false)) {
        if (!size_plan(plan, least, false)) return std::nullopt;
        plan.fits = false;
        return plan;
    }
    u64 lo = least, hi = most;  // admitted(lo, false) holds
    while (lo < hi) {
        const u64 mid = lo + (hi - lo + 1) / 2;
        if (admitted(mid, false)) lo = mid;
        else hi = mid - 1;
    }
    size_plan(plan, lo, squares && admitted(lo, true));
    return plan;
}

std::uint64_t root_support(const amplitude* state, unsigned n_qubits, std::uint64_t mask, std::uint64_t cap) {
    const u64 dim = state_dimension(n_qubits);
    mask &= dim - 1;
    if (cap <= 1 || mask == 0) return 1;
    const unsigned low = static_cast<unsigned>(std::countr_zero(mask));
    const u64 keys = (mask >> low) + 1;
    MappedArray<u64> seen(static_cast<std::size_t>((keys + 63) / 64));
    // An amplitude with a part of 2^-500 or more has a squared magnitude of 2^-1000 or more; a
    // smaller one is squared as the draw squares it, which may give 0. The pieces of the pass
    // share the bitmap; a key is counted by the piece that sets its bit.
    constexpr double kSurelyNonzero = 0x1p-500;
    constexpr u64 kStretch = 4096;  // amplitudes between two looks at the count
    std::atomic<u64> count{0};
    parallel_pieces(dim, 1, [&](u64 first, u64 last) {
        for (u64 start = first; start < last; start += kStretch) {
            if (count.load(std::memory_order_relaxed) >= cap) return;
            const u64 end = std::min(last, start + kStretch);
            u64 found = 0;
            for (u64 i = start; i < end; ++i) {
                const double re = std::fabs(state[i].real()), im = std::fabs(state[i].imag());
                if (re == 0.0 && im == 0.0) continue;
                if (!(re >= kSurelyNonzero || im >= kSurelyNonzero)) {  // NaN parts are counted
                    const double a = magnitude(state[i]);
                    if (a * a == 0.0) continue;
                }
                const u64 key = (i & mask) >> low, bit = u64{1} << (key & 63);
                std::atomic_ref<u64> word(seen[static_cast<std::size_t>(key >> 6)]);
                if ((word.load(std::memory_order_relaxed) & bit) == 0 &&
                    (word.fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
                    ++found;
            }
            count.fetch_add(found, std::memory_order_relaxed);
        }
    });
    return std::clamp<u64>(count.load(), 1, cap);
}

// ---- the walk ---------------------------------------------------------------------------------

struct ShotWalk::Level {
    WalkNode node;
    int buffer = -1;         // the pool buffer that holds the node's state; -1: none does
    std::size_t begin = 0;   // the node's shots: entries_[begin, end)
    std::size_t end = 0;
    std::size_t cursor = 0;  // the first entry of the next child to visit
    bool split = false;      // the shots are split by their outcomes
    std::uint64_t word = 0;  // with leaves, a register of up to 64 bits: Bitstrings::pack(node.reg)
    bool by_bytes = false;   // its children's registers are read from leaf_bytes_
};

ShotWalk::ShotWalk(const ShotWalkPlan& plan, ShotWalkBuilder& builder, std::optional<WalkRoot> root)
    : plan_(plan), builder_(builder), n_(plan.shape.n_qubits), m_(plan.shape.measurements) {
    const std::size_t dim = static_cast<std::size_t>(state_dimension(n_));
    // Every buffer is written before it is read: none needs zeroing.
    constexpr bool zeroed = false;
    if (root) {
        pool_.push_back(std::move(root->state));
        root_ = std::move(root->node);
    }
    for (u64 i = pool_.size(); i < plan.states; ++i) pool_.emplace_back(dim, zeroed);
    busy_.assign(pool_.size(), 0);
    if (m_ != 0) {
        marks_ = MappedArray<double>(static_cast<std::size_t>(StreamedDraw::bytes(n_, kWalkDrawBlockLog2) / sizeof(double)), zeroed);
        if (plan.draw_squares) squares_ = MappedArray<double>(dim, zeroed);
    }
    const std::size_t block = static_cast<std::size_t>(plan.block_shots);
    uniforms_ = MappedArray<double>(block * m_, zeroed);
    entries_ = MappedArray<Entry>(block, zeroed);
    scratch_ = MappedArray<Entry>(block, zeroed);
    ends_ = MappedArray<std::uint64_t>(block, zeroed);
    if (m_ != 0) {
        // Written before they are read.
        guide_ = std::make_unique_for_overwrite<std::uint64_t[]>((std::size_t{1} << kCdfGuideLog2) + 1);
        leaf_bytes_ = std::make_unique_for_overwrite<std::uint64_t[]>(8 * 256);
    }
    path_.reserve(m_ + 1);
    // Room for every bitstring the plan counts, so that nothing is moved while the walk runs; the
    // index for those the first block may end in, grown when more come.
    const auto distinct = static_cast<std::size_t>(plan.shape.distinct());
    texts_.reserve(distinct, plan.shape.register_bits, std::min<std::size_t>({distinct, plan.block_shots, 1 << 16}));
    slot_counts_.reserve(distinct);
    figures_.bytes = plan.bytes;
    figures_.states = plan.states;
    figures_.share = plan.share;
}

ShotWalk::~ShotWalk() = default;

int ShotWalk::take_free_buffer() {
    for (std::size_t i = 0; i < busy_.size(); ++i) {
        if (!busy_[i]) {
            busy_[i] = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ShotWalk::fail(std::uint64_t shot, std::size_t depth, std::function<void()> raise) {
    if (shot >= failure_.shot) return;
    failure_.shot = shot;
    failure_.drawn = shot * m_ + depth;
    failure_.raise = std::move(raise);
}

void ShotWalk::run() {
    try {
        walk_blocks();
    } catch (...) {
        if (!raising_failure_) {
            try {
                builder_.restart();
            } catch (...) {  // the error that stopped the walk is the one to report
            }
        }
        throw;
    }
}

void ShotWalk::walk_blocks() {
    const u64 shots = plan_.shape.shots;
    if (shots == 0) return;
    path_.emplace_back();
    Level& root = path_[0];
    root.buffer = take_free_buffer();  // pool_[0]: a root computed already is there
    root.node = root_ ? std::move(*root_) : builder_.root(pool_[root.buffer].data());
    ++figures_.nodes;
    for (u64 first = 0; first < shots; first += plan_.block_shots) {
        const std::size_t count = static_cast<std::size_t>(std::min(plan_.block_shots, shots - first));
        walk_block(count, first + count == shots);
        if (failure_.raise) {
            raising_failure_ = true;
            builder_.rewind(failure_.drawn);
            failure_.raise();
            throw std::logic_error("a failing node raised nothing");
        }
        report(first, count);
        ++figures_.blocks;
    }
}

void ShotWalk::walk_block(std::size_t count, bool last_block) {
    if (m_ != 0) builder_.uniforms(uniforms_.data(), count * m_);
    for (std::size_t i = 0; i < count; ++i) entries_[i] = {0, static_cast<std::uint32_t>(i)};
    Level& root = path_[0];
    root.begin = root.cursor = 0;
    root.end = count;
    root.split = false;
    if (root.node.is_end) {  // a circuit without measurements: every shot ends at the root
        end_level(texts_.intern(root.node.reg), root.begin, root.end);
        return;
    }
    while (!path_.empty()) {
        const std::size_t depth = path_.size() - 1;
        Level& top = path_.back();  // a measurement node: end nodes are never pushed
        if (!top.split) split(top, depth);
        if (top.cursor == top.end) {
            if (depth == 0) {
                if (last_block && top.buffer >= 0) busy_[top.buffer] = 0;
                return;
            }
            if (top.buffer >= 0) busy_[top.buffer] = 0;
            path_.pop_back();
            continue;
        }
        visit_next_child(depth, last_block);
    }
}

void ShotWalk::split(Level& level, std::size_t depth) {
    level.split = true;
    level.cursor = level.begin;
    level.by_bytes = false;
    if (level.node.leaves && level.node.reg.size() <= 64) {
        level.word = Bitstrings::pack(level.node.reg);
        if (level.end - level.begin >= 64) level.by_bytes = leaf_table(level.node);
    }
    const std::uint64_t first_shot = entries_[level.begin].shot;
    if (first_shot >= failure_.shot) {
        level.cursor = level.end;  // no shot of this node is needed any more
        return;
    }
    const amplitude* state = pool_[restore(depth)].data();
    StreamedDraw draw;
    const std::size_t draws = level.end - level.begin;
    const unsigned block_log2 = draw_block_log2(n_, draws);
    const ProbabilityError err = draw.prepare(state, n_, block_log2, marks_.data(), plan_.draw_squares ? squares_.data() : nullptr);
    if (err != ProbabilityError::none) {
        const bool zero = err == ProbabilityError::contains_nan && squared_norm(state, n_) == 0.0;
        fail(first_shot, depth, [this, err, zero] { builder_.refuse(err, zero); });
        level.cursor = level.end;
        return;
    }
    // Many draws from one state look up where to search their running sums; when they would
    // compute every probability again, the probabilities' cdf is kept in their place.
    if (plan_.draw_squares && (u64{draws} << std::min(block_log2, n_)) >= state_dimension(n_))
        draw.keep_cdf(guide_.get(), std::clamp(n_, kGuideLog2, kCdfGuideLog2));
    else if (draws >= kGuideDraws && draws * kGuideDraws >= draw.blocks())
        draw.index(guide_.get(), kGuideLog2);
    const u64 mask = level.node.mask;
    Entry* span = entries_.data() + level.begin;
    for (std::size_t i = 0; i < draws; ++i) {
        const double u = uniforms_[span[i].shot * m_ + depth];
        span[i].key = draw.sample(u) & mask;
        count_work(16);
    }
    // The node's shots are in shot order: a stable sort by key puts each child's shots together,
    // in shot order.
    Entry* out = scratch_.data();
    if (std::has_single_bit(mask) || mask == 0) {
        // Two parts at most: those with the bit clear, then those with it set.
        std::size_t zeros = 0;
        for (std::size_t i = 0; i < draws; ++i) zeros += span[i].key == 0;
        std::size_t lo = 0, hi = zeros;
        for (std::size_t i = 0; i < draws; ++i) out[span[i].key == 0 ? lo++ : hi++] = span[i];
        std::copy(out, out + draws, span);
    } else if (draws < 64) {
        std::sort(span, span + draws, [](const Entry& a, const Entry& b) {
            return a.key != b.key ? a.key < b.key : a.shot < b.shot;
        });
    } else {
        // By each byte of the mask in turn, from the lowest.
        Entry* from = span;
        Entry* to = out;
        for (unsigned shift = 0; shift < 64; shift += 8) {
            if (((mask >> shift) & 0xFF) == 0) continue;
            std::size_t start[257] = {};
            for (std::size_t i = 0; i < draws; ++i) ++start[((from[i].key >> shift) & 0xFF) + 1];
            for (std::size_t b = 1; b <= 256; ++b) start[b] += start[b - 1];
            for (std::size_t i = 0; i < draws; ++i) to[start[(from[i].key >> shift) & 0xFF]++] = from[i];
            std::swap(from, to);
        }
        if (from != span) std::copy(from, from + draws, span);
    }
}

bool ShotWalk::leaf_table(const WalkNode& node) {
    // Writes to distinct bits only: each bit then takes its value from one byte of the key.
    std::uint64_t clear = 0;
    unsigned bytes = 0;  // the bytes of the key the writes read
    for (const RegisterWrite& w : node.leaf_writes) {
        if (w.bit >= 64 || (clear >> w.bit & 1) || w.qubit >= n_) return false;
        clear |= std::uint64_t{1} << w.bit;
        bytes |= 1U << ((n_ - 1 - w.qubit) / 8);
    }
    leaf_clear_ = clear;
    leaf_shifts_.clear();
    for (unsigned k = 0; k < 8; ++k) {
        if (!(bytes >> k & 1)) continue;
        // The bits each bit of the byte sets; a value sets those of its bits, its lowest one
        // added to what the value without it sets.
        std::uint64_t single[8] = {};
        for (const RegisterWrite& w : node.leaf_writes) {
            const unsigned from = n_ - 1 - w.qubit;
            if (from / 8 == k) single[from % 8] |= std::uint64_t{1} << w.bit;
        }
        std::uint64_t* table = leaf_bytes_.get() + 256 * leaf_shifts_.size();
        table[0] = 0;
        for (unsigned v = 1; v < 256; ++v) table[v] = table[v & (v - 1)] | single[std::countr_zero(v)];
        leaf_shifts_.push_back(8 * k);
    }
    return true;
}

int ShotWalk::restore(std::size_t depth) {
    Level& level = path_[depth];
    if (level.buffer >= 0) return level.buffer;
    // The nearest ancestor that holds its state, and the steps from it down to this node.
    std::size_t from = depth;
    while (from > 0 && path_[from - 1].buffer < 0) --from;
    const int target = take_free_buffer();
    if (target < 0) throw std::logic_error("no free state buffer to compute a node again");
    amplitude* state = pool_[target].data();
    if (from > 0) copy_state(state, pool_[path_[from - 1].buffer].data(), n_);
    for (std::size_t d = from; d <= depth; ++d) {
        builder_.replay(path_[d].node, state);
        ++figures_.replays;
    }
    level.buffer = target;
    return target;
}

void ShotWalk::visit_next_child(std::size_t depth, bool last_block) {
    Level& top = path_[depth];
    const std::size_t begin = top.cursor;
    const u64 key = entries_[begin].key;
    std::size_t end = begin + 1;
    while (end < top.end && entries_[end].key == key) ++end;
    top.cursor = end;
    const std::uint64_t first_shot = entries_[begin].shot;
    if (first_shot >= failure_.shot) return;
    const bool last = end == top.end && (depth > 0 || last_block);
    if (top.node.leaves) {
        // An end node without a state: the parent's buffer is free once its last child is visited.
        const std::size_t size = top.node.reg.size();
        std::uint64_t text;
        if (top.by_bytes) {
            std::uint64_t word = top.word & ~leaf_clear_;
            for (std::size_t j = 0; j < leaf_shifts_.size(); ++j)
                word |= leaf_bytes_[256 * j + ((key >> leaf_shifts_[j]) & 0xFF)];
            text = texts_.intern(word, size);
        } else if (size <= 64) {  // the register as a word
            std::uint64_t word = top.word;
            for (const RegisterWrite& w : top.node.leaf_writes)
                word = (word & ~(std::uint64_t{1} << w.bit)) | std::uint64_t{qubit_value(key, n_, w.qubit)} << w.bit;
            text = texts_.intern(word, size);
        } else {
            leaf_ = top.node.reg;
            for (const RegisterWrite& w : top.node.leaf_writes)
                leaf_[w.bit] = static_cast<std::uint8_t>(qubit_value(key, n_, w.qubit));
            text = texts_.intern(leaf_);
        }
        ++figures_.nodes;
        end_level(text, begin, end);
        if (last && top.buffer >= 0) {
            busy_[top.buffer] = 0;
            top.buffer = -1;
        }
        return;
    }
    const int source = restore(depth);
    // The last child takes its parent's buffer (the root's only in the last block: the next block
    // starts from it); the others a free one, or the parent's when none is free.
    int target = last ? -1 : take_free_buffer();
    const bool in_place = target < 0;
    if (in_place) {
        target = source;
        top.buffer = -1;
    }
    ChildState at{pool_[source].data(), pool_[target].data(), false};
    WalkNode node;
    try {
        node = builder_.child(top.node, key, at);
    } catch (const Interrupted&) {
        throw;
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        if (builder_.fatal(error)) throw;
        fail(first_shot, depth + 1, [error] { std::rethrow_exception(error); });
        give_back(top, target, in_place && !last && !at.touched);
        return;
    }
    ++figures_.nodes;
    if (node.is_end) {
        end_level(texts_.intern(node.reg), begin, end);
        give_back(top, target, in_place && !last && !at.touched);
        return;
    }
    Level child;
    child.node = std::move(node);
    child.buffer = target;
    child.begin = begin;
    child.end = end;
    path_.push_back(std::move(child));
}

void ShotWalk::give_back(Level& parent, int buffer, bool to_parent) {
    if (to_parent) parent.buffer = buffer;  // it left the parent's state as it was
    else busy_[buffer] = 0;
}

void ShotWalk::end_level(std::uint64_t text, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) ends_[entries_[i].shot] = text;
    count_work(16 * (end - begin));
}

void ShotWalk::report(std::uint64_t first, std::size_t count) {
    // Bitstrings take their places in order of first occurrence, shot by shot.
    for (std::size_t s = 0; s < count; ++s) {
        const std::uint64_t slot = texts_.slot_of(ends_[s]);
        if (slot == slot_counts_.size()) slot_counts_.push_back(0);
        ++slot_counts_[slot];
        ends_[s] = slot;
    }
    builder_.ended(first, std::span<const std::uint64_t>(ends_.data(), count), texts_);
}

// ---- the bitstrings -----------------------------------------------------------------------------

namespace {
// Bits [0, count) of a register, one 0 or 1 per byte, as a word with bit 0 lowest (count <= 64).
// Eight at a time: the product gathers the lowest bit of each byte into its top byte, every
// partial product at a bit of its own, so that nothing carries.
std::uint64_t pack_bits(const std::uint8_t* bits, std::size_t count) {
    constexpr std::uint64_t gather = 0x0102040810204080ULL;
    std::uint64_t word = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, bits + i, 8);
        word |= ((eight * gather) >> 56) << i;
    }
    for (; i < count; ++i) word |= std::uint64_t{bits[i]} << i;
    return word;
}

// The eight digits of the bits of a byte, bit 0 first: '0' or '1' in each byte of a word.
constexpr auto kDigits = [] {
    std::array<std::uint64_t, 256> digits{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i) digits[b] |= std::uint64_t{'0' + ((b >> i) & 1U)} << (8 * i);
    return digits;
}();

std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 33);
}
}  // namespace

std::uint64_t Bitstrings::pack(const Register& reg) { return pack_bits(reg.data(), reg.size()); }

std::uint64_t Bitstrings::intern(const Register& reg) {
    const std::size_t size = reg.size();
    if (size <= 64) return intern(pack(reg), size);
    const std::uint8_t* bits = reg.data();
    std::uint64_t h = mix(size), first = 0;
    for (std::size_t i = 0; i < size; i += 64) {
        const std::uint64_t word = pack_bits(bits + i, std::min<std::size_t>(64, size - i));
        if (i == 0) first = word;
        h = mix(h ^ word);
    }
    std::uint64_t found = 0;
    const std::size_t at = find(h, first, bits, size, &found);
    if (table_[at] != 0) return found;
    const std::uint64_t id = add(at, h, first, size);
    char* out = bytes_.data() + texts_[id].start + 64;  // the bits past the first word
    for (std::size_t i = 64; i < size; ++i) *out++ = static_cast<char>('0' + bits[i]);
    return id;
}

std::uint64_t Bitstrings::intern(std::uint64_t word, std::size_t size) {
    const std::uint64_t h = mix(mix(size) ^ word);
    std::uint64_t found = 0;
    const std::size_t at = find(h, word, nullptr, size, &found);
    return table_[at] != 0 ? found : add(at, h, word, size);
}

std::size_t Bitstrings::find(std::uint64_t h, std::uint64_t first, const std::uint8_t* bits, std::size_t size,
                             std::uint64_t* found) {
    if (2 * (texts_.size() + 1) > table_.size()) grow_table();
    const std::size_t mask = table_.size() - 1;
    std::size_t at = static_cast<std::size_t>(h) & mask;
    for (; table_[at] != 0; at = (at + 1) & mask) {
        const std::uint64_t id = table_[at] - 1;
        if (texts_[id].hash == h && texts_[id].first == first && is(id, bits, size, first)) {
            *found = id;
            break;
        }
    }
    return at;
}

// A new text at table entry `at`: its first min(size, 64) digits written from `first`, the
// others left for the caller.
std::uint64_t Bitstrings::add(std::size_t at, std::uint64_t h, std::uint64_t first, std::size_t size) {
    const std::uint64_t id = texts_.size();
    const std::size_t from = bytes_.size();
    bytes_.resize(from + size);
    char* out = bytes_.data() + from;
    const std::size_t digits = std::min<std::size_t>(size, 64);
    std::size_t i = 0;
    for (; i + 8 <= digits; i += 8) std::memcpy(out + i, &kDigits[(first >> i) & 0xFF], 8);
    if (i < digits) std::memcpy(out + i, &kDigits[(first >> i) & 0xFF], digits - i);  // the bytes of the lowest digits first
    texts_.push_back({h, first, from, size, kNoSlot});
    table_[at] = id + 1;
    return id;
}

bool Bitstrings::is(std::uint64_t i, const std::uint8_t* bits, std::size_t size, std::uint64_t first) const {
    const std::string_view t = text(i);
    if (t.size() != size) return false;
    if (size <= 64) return texts_[i].first == first;
    for (std::size_t b = 64; b < size; ++b)
        if (t[b] != static_cast<char>('0' + bits[b])) return false;
    return texts_[i].first == first;
}

void Bitstrings::reserve(std::size_t texts, std::size_t text_bytes, std::size_t indexed) {
    bytes_.reserve(texts * text_bytes);
    texts_.reserve(texts);
    slot_text_.reserve(texts);
    if (table_.size() < 2 * indexed) grow_table(2 * indexed);
}

void Bitstrings::grow_table(std::size_t at_least) {
    std::vector<std::uint64_t> table(std::bit_ceil(std::max<std::size_t>({64, 2 * table_.size(), at_least})), 0);
    const std::size_t mask = table.size() - 1;
    for (std::uint64_t id = 0; id < texts_.size(); ++id) {
        std::size_t at = static_cast<std::size_t>(texts_[id].hash) & mask;
        while (table[at] != 0) at = (at + 1) & mask;
        table[at] = id + 1;
    }
    table_ = std::move(table);
}

}  // namespace velmora::core
