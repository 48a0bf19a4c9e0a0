// The shots of a run with measurements, walked depth first over the tree of their outcomes.
//
// Every shot draws one uniform double per measurement instruction, in circuit order, and the shots
// draw in turn: with M measurements, shot s takes the generator's doubles s*M .. s*M + M - 1. Between
// two measurements a shot is a function of the outcomes drawn so far, so shots whose outcomes agree
// share their states. The nodes of the outcome tree are the measurements reached (the state rotated
// into the measured basis) and the ends of the circuit (the classical register).
//
// Block. The shots whose uniforms are drawn together, up front: as many as fit in kBlockBytes with
// their bookkeeping (block_shot_bytes). The walk visits the tree once per block, from the root, which
// is computed once per run.
//
// Walk. At a measurement node every shot of the node draws its outcome; the shots are split by the
// values of the measured qubits (shot order kept within each part), and each part is visited in
// turn as a child node, built from its parent's state: in the parent's own buffer for the last
// child, in a free buffer for the others. Each node of a block is computed once. A node's draw is
// needed only while its shots are split, so one draw buffer serves the whole run: the squared
// magnitudes of the state (half a state, when that fits in the share below; computed again
// otherwise) and the running sums of the probabilities at the ends of blocks fine enough that the
// node's draws cost a small part of one pass over the state. A node with many draws first indexes
// its running sums (2^10 entries, StreamedDraw::index), so that a draw searches a few of them. A
// stable radix sort by the measured bits splits many shots.
//
// Ends. An end node is known by its register alone: its bitstring is found in the walk's table of
// bitstrings (Bitstrings) and every shot that ends there takes that bitstring's index; a Python
// string is made once per distinct bitstring, not per shot. When the builder marks a measurement
// node's children as ends that take nothing but their registers (`leaves`), the walk writes each
// child's register itself, without the builder and without a state. Shots and end nodes take no
// allocation of their own: the table's arrays are reserved for every distinct bitstring the plan
// counts (its index for those a block may end in, grown as more come), and a register of up to
// Register::kInline bits is held in place.
//
// Level. A node on the path keeps its state while it has children left to visit. The run has a
// fixed pool of state buffers: the root's, a working one, and as many more as the share allows, up
// to what the deepest path needs. When no buffer is free, a child is built in its parent's buffer,
// and the parent is computed again, when its next child is due, from its nearest ancestor that
// still holds its state (or from the start of the circuit), by replaying the steps between them.
//
// Memory. What a run holds, and what the memory check counts (ShotWalkPlan::bytes): the pool of
// states, the draw buffer, the block of uniforms with its bookkeeping, the outcomes (per shot the
// place of its bitstring among the walk's; per distinct bitstring its text, a byte a character,
// with its entry, slot and count, and its place in the index), the nodes on a path with their steps, what the gates may allocate during the run (the cache's
// new entries whole, the matrices their paths make), the stacks of the pass pool's threads still to
// be made, and 1 MiB of room for the interpreter's own allocations. Every buffer is allocated
// before the first draw, mapped (taken from the heap under MappedBytes::kHeapBytes), and given back
// when the walk ends (core/mapped_buffer.h); the walk never asks the system how much memory is
// available. What the result made of the outcomes takes (result_bytes) is not in the plan: the
// caller counts it once the walk is done and the distinct bitstrings are known, beside the
// walk's outcomes and without the buffers the walk gave back, before it makes it.
//
// Outcomes. The distinct bitstrings are bounded by the shots and by the classical bits the
// measurements can write (ShotWalkShape::outcome_limit). Where that bound overstates what a run
// takes by much (a wide register, many shots, few outcomes), the caller may compute the root
// before planning, which draws nothing, and bound the bitstrings by the root's children
// (root_support) times what the later measurements may still write; the walk then starts from that
// root (WalkRoot).
//
// Plan. The pool and the draw buffer are sized to the memory the run may take when it starts:
// the most the share allows (and the shots can use: a path keeps at most one state per shot beside
// the one it builds), fewer states and a draw without the squared magnitudes where that does not
// fit, down to the least the walk runs in (the root's state, a working one and the running sums).
// States go before the squared magnitudes: a state fewer costs a replay of a segment, the squares
// a pass over a state per node. The run is refused, before anything is drawn, only when the least
// plan does not fit. Results do not depend on the plan.
//
// Failure. A node that cannot be built (an error of the builder, or a distribution the generator
// refuses) ends the run with the error that the first shot, in shot order, to reach a failing node
// meets: the walk goes on through the block, skipping the shots after the first failure seen, and
// raises once the block is done. The builder's rewind() is told how many uniforms of the block
// that shot and the shots before it drew, so that the generator can be left where a shot-by-shot
// run would leave it. Whatever the user's code raises while a node is built is that node's error;
// the errors the builder calls fatal (a stop asked from outside, the walk's own allocations
// refused) end the walk at once, as does any error met outside a node's building; the builder's
// restart() then puts the generator back where the run found it.
#pragma once

#include "core/export.h"

#include "core/mapped_buffer.h"
#include "core/measurement.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::core {

// The bytes of uniforms and bookkeeping that a block of shots may take.
inline constexpr std::uint64_t kBlockBytes = std::uint64_t{16} << 20;

// The block size and the share of the runs planned from now on (0: kBlockBytes and
// shot_walk_share), for tests that need runs of several blocks or a small pool without millions of
// uniforms or gigabytes of states.
VELMORA_CORE_API void set_shot_walk_limits(std::uint64_t block_bytes, std::uint64_t share_bytes);

// The finest blocks of a draw's running sums: a draw buffer of one sixteenth of a state's
// amplitudes at most (1/32 of its bytes).
inline constexpr unsigned kWalkDrawBlockLog2 = 4;

// The copies of states a run may keep beyond its root and its working state: a sixteenth of the
// machine's memory (the lesser of its physical memory and the process's memory limit; 0: unknown),
// and never less than 16 MiB, or two states when they are larger, up to 256 MiB.
VELMORA_CORE_API std::uint64_t shot_walk_share(unsigned n_qubits, std::uint64_t machine_memory);

// The machine's memory as shot_walk_share reads it.
VELMORA_CORE_API std::uint64_t machine_memory_bytes();

// What a run's walk holds, decided before it starts.
struct ShotWalkShape {
    unsigned n_qubits = 0;
    std::size_t measurements = 0;    // M: every shot draws once per measurement
    bool scratch_after_last = false; // instructions after the last measurement may need a state
    std::uint64_t shots = 0;
    std::size_t register_bits = 0;   // the classical register's length
    std::size_t instructions = 0;
    std::size_t measured_qubits = 0;  // over all measurements
    std::uint64_t numpy_states = 0;   // states a gate left to numpy takes (a copy, numpy's arrays)
    std::uint64_t outcome_limit = 0; // at most this many distinct bitstrings (besides `shots`)
    std::uint64_t gate_bytes = 0;    // what the gates may allocate while the run goes on (cache entries, matrices)

    // The most distinct bitstrings the run may end in.
    std::uint64_t distinct() const { return std::min(shots, outcome_limit); }
};

struct ShotWalkPlan {
    ShotWalkShape shape;
    std::uint64_t share = 0;
    std::uint64_t states = 0;       // state buffers in the pool
    bool draw_squares = false;      // the draw keeps the state's squared magnitudes
    std::uint64_t draw_bytes = 0;   // the draw buffer
    std::uint64_t block_shots = 0;  // shots per block
    std::uint64_t block_bytes = 0;  // their uniforms and bookkeeping
    std::uint64_t outcome_bytes = 0;  // the outcomes, the path's nodes, the matrices, the interpreter's room
    std::uint64_t bytes = 0;        // all of it
    bool fits = true;               // false: the least plan, which does not fit either
};

// What a run's result made of `distinct` bitstrings of `bits` characters over `shots` shots takes
// once its walk is done: each bitstring's str and its place in the list of strs (grown by
// doubling), the counts dict, made for them at once, and the int of each count above 256 (the
// interpreter keeps the smaller ones), at most one per 257 shots; per shot its place in the run's
// list and in the result's copy of it; and room for the interpreter's own allocations. Nullopt
// beyond 64 bits.
VELMORA_CORE_API std::optional<std::uint64_t> result_bytes(std::uint64_t distinct, std::uint64_t bits,
                                                           std::uint64_t shots);

// The bytes of uniforms and bookkeeping per shot of a block.
VELMORA_CORE_API std::uint64_t block_shot_bytes(std::size_t measurements);

// Whether a run holding `bytes` at once may start now.
using FitsMemory = std::function<bool(std::uint64_t)>;

// The plan of a run of `shape` on a machine of `machine_memory` bytes: the largest pool and draw
// buffer within the share that `fits` admits (unset: any), else the least plan with `fits` false;
// nullopt when what the least plan holds exceeds 64 bits.
VELMORA_CORE_API std::optional<ShotWalkPlan> plan_shot_walk(const ShotWalkShape& shape, std::uint64_t machine_memory,
                                                            const FitsMemory& fits = {});

// A classical register, one 0 or 1 per bit: held in place up to kInline bits, so that the nodes
// of a usual register take no allocation, and on the heap beyond.
class Register {
public:
    static constexpr std::size_t kInline = 48;

    Register() = default;
    Register(std::size_t size, std::uint8_t value) {
        reset(size);
        std::fill_n(data(), size, value);
    }
    Register(const Register& other) { *this = other; }
    Register(Register&& other) noexcept { *this = std::move(other); }
    Register& operator=(const Register& other) {
        if (this == &other) return *this;
        if (other.size_ <= kInline && !heap_) {
            std::memcpy(inline_, other.data(), kInline);  // a fixed size copies fastest
            size_ = other.size_;
        } else {
            reset(other.size_);
            std::copy_n(other.data(), size_, data());
        }
        return *this;
    }
    Register& operator=(Register&& other) noexcept {
        if (this == &other) return *this;
        if (other.heap_) {
            heap_ = std::move(other.heap_);
            capacity_ = std::exchange(other.capacity_, 0);
        } else if (heap_) {
            std::copy_n(other.inline_, other.size_, heap_.get());
        } else {
            std::memcpy(inline_, other.inline_, kInline);
        }
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::size_t size() const { return size_; }
    std::uint8_t* data() { return heap_ ? heap_.get() : inline_; }
    const std::uint8_t* data() const { return heap_ ? heap_.get() : inline_; }
    std::uint8_t& operator[](std::size_t i) { return data()[i]; }
    std::uint8_t operator[](std::size_t i) const { return data()[i]; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }

private:
    // Room for `size` bits, whose values are then written.
    void reset(std::size_t size) {
        if (size > kInline && size > capacity_) {
            heap_ = std::make_unique<std::uint8_t[]>(size);
            capacity_ = size;
        }
        size_ = size;
    }

    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // of heap_
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t inline_[kInline];  // the bits past size_ are never read
};

// The bitstrings the shots of a walk ended in: the text of every distinct register once ("0" or
// "1" per bit, bit 0 first), found again by a hash of its bits, and its slot, the order of its
// first occurrence in shot order, once a shot has reported it.
class Bitstrings {
public:
    static constexpr std::uint64_t kNoSlot = UINT64_MAX;

    // The index of the text of `reg`, added when it is new.
    std::uint64_t intern(const Register& reg);
    // The same for a register of `size` <= 64 bits given as a word, bit i of the register at bit i.
    std::uint64_t intern(std::uint64_t word, std::size_t size);
    // A register of up to 64 bits as such a word.
    static std::uint64_t pack(const Register& reg);
    // Room for `texts` texts of `text_bytes` each, and an index sized for `indexed` of them.
    void reserve(std::size_t texts, std::size_t text_bytes, std::size_t indexed);
    // The bytes its arrays have allocated.
    std::uint64_t allocated_bytes() const {
        return bytes_.capacity() + texts_.capacity() * sizeof(Text) +
               (slot_text_.capacity() + table_.capacity()) * sizeof(std::uint64_t);
    }
    // The bytes of a text's entry beside its characters.
    static constexpr std::size_t kEntryBytes = 5 * sizeof(std::uint64_t);
    // The slot of text `text`, the next one when it has none yet.
    std::uint64_t slot_of(std::uint64_t text) {
        std::uint64_t& slot = texts_[text].slot;
        if (slot == kNoSlot) {
            slot = slot_text_.size();
            slot_text_.push_back(text);
        }
        return slot;
    }
    // The texts by slot.
    std::size_t size() const { return slot_text_.size(); }
    std::string_view operator[](std::size_t slot) const { return text(slot_text_[slot]); }

private:
    std::string_view text(std::uint64_t i) const {
        return {bytes_.data() + texts_[i].start, static_cast<std::size_t>(texts_[i].size)};
    }
    // Whether text i is the register of `size` bits at `bits` whose first 64 are `first`.
    bool is(std::uint64_t i, const std::uint8_t* bits, std::size_t size, std::uint64_t first) const;
    // Where the text of hash `h` goes in the table: at an empty entry, or at the entry of text `*found`.
    std::size_t find(std::uint64_t h, std::uint64_t first, const std::uint8_t* bits, std::size_t size,
                     std::uint64_t* found);
    std::uint64_t add(std::size_t at, std::uint64_t h, std::uint64_t first, std::size_t size);
    void grow_table(std::size_t at_least = 0);

    struct Text {
        std::uint64_t hash;
        std::uint64_t first;  // its first 64 bits, bit 0 lowest
        std::uint64_t start;  // its first byte in bytes_
        std::uint64_t size;
        std::uint64_t slot;   // or kNoSlot
    };
    static_assert(sizeof(Text) == kEntryBytes);
    std::vector<char> bytes_;               // the texts end to end
    std::vector<Text> texts_;
    std::vector<std::uint64_t> slot_text_;  // per slot: its text
    std::vector<std::uint64_t> table_;      // open addressing: a text's index + 1, or 0
};

// A bit of a child's register that takes the value of a measured qubit.
struct RegisterWrite {
    unsigned qubit;  // the qubit, read from the child's key (qubit_value)
    std::size_t bit;
};

// A node of the tree, as the builder describes it.
struct WalkNode {
    bool is_end = false;
    std::uint64_t mask = 0;         // measurement node: the bits of the measured qubits in a basis index
    Register reg;                   // the classical register on arrival, one 0 or 1 per bit
    std::size_t pos = 0;            // the builder's: where the node stands in the circuit
    std::shared_ptr<void> steps;    // the builder's: how the node was computed, for replay()
    // A measurement node whose children are all end nodes that the builder need not build: each
    // child's register is this node's with `leaf_writes` applied in order, and building it would
    // do nothing else (no code of the user's, no error, no state). The writes stay valid while the
    // walk runs.
    bool leaves = false;
    std::span<const RegisterWrite> leaf_writes;
};

// The root computed before the walk is planned (its state needs no draw), handed to the walk,
// which keeps its state as the first buffer of its pool instead of computing it again.
struct WalkRoot {
    MappedArray<amplitude> state;
    WalkNode node;
};

// The number of distinct values of index & mask over the basis indices of `state` whose squared
// magnitude (as the draw computes it) is not 0: the children a measurement node of that state and
// mask may have, since an outcome of probability 0 is never drawn. Counted up to `cap` (more is
// returned as `cap`), and never less than 1. Takes a bitmap of (mask >> its trailing zeros) + 1
// bits, at most 1/128 of the state's bytes (std::bad_alloc when refused).
VELMORA_CORE_API std::uint64_t root_support(const amplitude* state, unsigned n_qubits, std::uint64_t mask,
                                            std::uint64_t cap);

// Where a child is built: `target` is a free buffer, or the parent's own (`parent` == `target`).
// The builder sets `touched` when it writes into `target`; an end node needs no state unless an
// instruction after the last measurement reads it.
struct ChildState {
    const amplitude* parent = nullptr;
    amplitude* target = nullptr;
    bool touched = false;
};

class ShotWalkBuilder {
public:
    virtual ~ShotWalkBuilder() = default;
    // The node the circuit reaches from its start; for a measurement node its state, rotated into
    // the measured basis, is written into `state`.
    virtual WalkNode root(amplitude* state) = 0;
    // The node reached from measurement node `parent` when its measured qubits took their values
    // in `key` (a basis index of which only the parent's mask counts).
    virtual WalkNode child(const WalkNode& parent, std::uint64_t key, ChildState& at) = 0;
    // Writes `node`'s state again into `state`, which holds its parent's state (for the root:
    // anything).
    virtual void replay(const WalkNode& node, amplitude* state) = 0;
    // The generator's next `count` uniform doubles.
    virtual void uniforms(double* out, std::size_t count) = 0;
    // Throws the error of a distribution the generator refuses (`zero`: the state's norm is 0).
    virtual void refuse(ProbabilityError error, bool zero) = 0;
    // Whether an error thrown while building a node must end the walk at once.
    virtual bool fatal(const std::exception_ptr& error) = 0;
    // Before the walk raises a node's error: of the uniforms drawn for the block, the first
    // `drawn` are those a shot-by-shot run would have drawn before meeting it.
    virtual void rewind(std::uint64_t drawn) = 0;
    // Before the walk lets any other error through (a fatal one, or one met outside a node): the
    // generator goes back to where the run found it.
    virtual void restart() = 0;
    // The shots [first, first + slots.size()) ended in these bitstrings (slots of texts, the
    // bitstrings in order of first occurrence).
    virtual void ended(std::uint64_t first, std::span<const std::uint64_t> slots, const Bitstrings& texts) = 0;
};

// What a walk did, for benchmarks and tests.
struct ShotWalkFigures {
    std::uint64_t bytes = 0;     // what the plan counted
    std::uint64_t states = 0;    // state buffers in the pool
    std::uint64_t share = 0;
    std::uint64_t blocks = 0;
    std::uint64_t nodes = 0;     // nodes built (root and ends included)
    std::uint64_t replays = 0;   // nodes computed again from an ancestor
};

class VELMORA_CORE_API ShotWalk {
public:
    // Allocates the pool, the draw buffer and the block (std::bad_alloc when refused). A root
    // computed already takes the pool's first buffer, and is not built again.
    ShotWalk(const ShotWalkPlan& plan, ShotWalkBuilder& builder, std::optional<WalkRoot> root = std::nullopt);
    ~ShotWalk();

    // Runs every shot of the plan, reporting them to the builder block by block.
    void run();

    const ShotWalkFigures& figures() const { return figures_; }
    std::uint64_t slot_count(std::size_t slot) const { return slot_counts_[slot]; }
    const Bitstrings& texts() const { return texts_; }
    // The bitstrings and their counts by slot, taken from a walk that has run.
    Bitstrings take_texts() { return std::move(texts_); }
    std::vector<std::uint64_t> take_slot_counts() { return std::move(slot_counts_); }

private:
    struct Entry {  // a shot of the block at its place in the split
        std::uint64_t key;
        std::uint32_t shot;
    };
    struct Level;
    struct Failure {
        std::uint64_t shot = UINT64_MAX;  // the first shot (in the block) that reaches the node
        std::uint64_t drawn = 0;          // the uniforms drawn before it, from the block's first
        std::function<void()> raise;
    };

    void walk_blocks();
    void walk_block(std::size_t count, bool last_block);
    void split(Level& level, std::size_t depth);
    // Fills leaf_bytes_ for the children of `node`; false when its writes do not allow it.
    bool leaf_table(const WalkNode& node);
    void visit_next_child(std::size_t depth, bool root_final);
    // The pool buffer holding the state of the node at `depth`, computed again when none does.
    int restore(std::size_t depth);
    int take_free_buffer();
    // A buffer an end node or a failed child no longer needs: back to the pool, or to its parent.
    void give_back(Level& parent, int buffer, bool to_parent);
    void fail(std::uint64_t shot, std::size_t depth, std::function<void()> raise);
    // The shots entries_[begin, end) end with bitstring `text`.
    void end_level(std::uint64_t text, std::size_t begin, std::size_t end);
    void report(std::uint64_t first, std::size_t count);

    ShotWalkPlan plan_;
    ShotWalkBuilder& builder_;
    unsigned n_;
    std::size_t m_;
    std::vector<MappedArray<amplitude>> pool_;
    std::vector<char> busy_;  // per buffer of the pool: holds a node's state still needed
    MappedArray<double> marks_, squares_;  // the draw: running sums and squared magnitudes
    MappedArray<double> uniforms_;
    MappedArray<Entry> entries_, scratch_;
    MappedArray<std::uint64_t> ends_;  // per shot of the block: its register among texts_, then its slot
    std::unique_ptr<std::uint64_t[]> guide_;  // the draw's index over its running sums
    std::vector<Level> path_;
    std::optional<WalkNode> root_;  // the root computed before the walk, its state in pool_[0]
    Register leaf_;     // the register of a child of a node with `leaves`
    // For the node with `leaves` split last, when it writes distinct bits of a register of up to
    // 64 bits: per byte of the key that its writes read (at leaf_shifts_), the bits of the
    // register each value of that byte sets; leaf_clear_, the bits written.
    std::unique_ptr<std::uint64_t[]> leaf_bytes_;
    std::vector<unsigned> leaf_shifts_;
    std::uint64_t leaf_clear_ = 0;
    Bitstrings texts_;  // every register an end node had
    std::vector<std::uint64_t> slot_counts_;
    Failure failure_;
    bool raising_failure_ = false;  // the error leaving run() is a node's, the generator rewound
    ShotWalkFigures figures_;
};

}  // namespace velmora::core
