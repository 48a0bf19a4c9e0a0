// The outcome-history tree of a shot run.
//
// Between two measurements a shot is a function of the outcomes drawn so far. The tree keeps, for
// every outcome history met, the node that history leads to: either a measurement about to be
// drawn (the state rotated into its basis and what its draw keeps) or the end
// of the circuit (the classical register, as a bitstring slot). The children of a measurement node
// are keyed by the values of the measured qubits, which is all that the collapse and the register
// depend on. A shot costs one draw and one search per measurement once its path has been seen.
//
// The tree knows nothing of how a node is computed: a Builder runs the circuit from the start, or
// from a parent node collapsed onto an outcome, up to the next measurement or the end.
#pragma once

#include "core/measurement.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::core {

// How a measurement node keeps its draw: the whole cumulative distribution (a search per draw,
// half a state of doubles), or the running sums of StreamedDraw at the end of fine blocks (one
// block computed again per draw) or of at most 256 blocks (for a node drawn from once).
enum class DrawStore : std::uint8_t { cdf, fine, once };

struct ShotNode {
    // What every shot reads first: the kind, then the slot of an end node or the draw of a
    // measurement node.
    bool is_end = false;
    std::size_t slot = 0;     // end node: index of its bitstring among the tree's slots
    std::uint64_t mask = 0;   // measurement node: the bits of the measured qubits in a basis index
    std::vector<double> cdf;  // measurement node kept as DrawStore::cdf: the cumulative distribution
    StreamedDraw streamed;    // measurement node kept otherwise
    bool streams = false;
    std::size_t pos = 0;            // measurement node: the index of its instruction
    std::vector<std::uint8_t> reg;  // the classical register on arrival, one 0 or 1 per bit
    std::shared_ptr<void> owner;    // keeps `data` alive
    amplitude* data = nullptr;      // measurement node: the state after the rotation into the measured basis
    bool keepable = true;           // false when the builder could not have the memory to keep it
    bool last = false;              // measurement node: the last of the circuit, its children end nodes

    // Prepares the draw from `data` as `store` says (numpy's probabilities, checked, accumulated)
    // and `mask` from the measured qubit positions (each below n). On a refused distribution
    // returns the error, and nothing can be drawn.
    ProbabilityError prepare_draw(unsigned n_qubits, std::span<const unsigned> measured,
                                  DrawStore store = DrawStore::cdf);
    // The basis index drawn for the uniform double u.
    std::uint64_t draw(double u) const { return streams ? streamed.sample(u) : sample_index(cdf, u); }

private:
    friend class ShotTree;
    bool stored_ = false;  // reachable again from the root
    std::unordered_map<std::uint64_t, ShotNode*> children_;
};

// What the tree may keep of its measurement nodes, besides the root's state.
//   floor   kept without asking: 16 MiB, or two states when they are larger, and never more than
//           256 MiB. The root's draw is kept within it as a cdf when that fits, and as fine running
//           sums otherwise. The run's memory check counts the floor (shot_run_bytes), so the nodes
//           that fill it are part of what the run holds.
//   budget  the most the tree keeps: a quarter of the machine's memory (the lesser of its physical
//           memory and the process's cgroup limit), and never less than the floor.
//   spare   asked before a node past the floor is kept: the bytes this process can still take
//           (available_memory_bytes). A node is kept only when what would remain still holds the
//           states a shot may need next (one state and its draw, and some room for the
//           interpreter); from the first node refused, the tree keeps no new node for the rest of
//           the run. An answer covers half of what it found spare: the tree asks again once its
//           nodes have taken that much.
// A measurement node kept past the root holds its state and its cdf, an end node its register; each
// also counts up to 1 KiB of bookkeeping. Past what the tree keeps, the node of a new path lives
// only until the shot has built the next node from it (in its place), and later shots on that path
// compute it again.
struct ShotTreeMemory {
    std::uint64_t floor = 0;
    std::uint64_t budget = 0;
    std::uint64_t (*spare)() = nullptr;
};

std::uint64_t shot_tree_floor(unsigned n_qubits);

// The budget on a machine of `machine_memory` bytes (0: unknown, the floor).
std::uint64_t shot_tree_budget(unsigned n_qubits, std::uint64_t machine_memory);

// The floor, the budget and the spare memory of this machine and process.
ShotTreeMemory shot_tree_memory(unsigned n_qubits);

// How the tree keeps its root's draw.
DrawStore shot_tree_root_store(unsigned n_qubits);

// Bytes a run through the tree holds at its peak, when each shot meets `measurements` measurement
// nodes: the initial state for none; the root's state and draw for one; for more, besides the
// root's state, the floor as far as whole nodes fill it, and the state of the one node a shot
// stands on that the tree does not keep, with its draw. Nullopt when it exceeds 64 bits. What the
// tree keeps past the floor it keeps only while the machine can spare it.
std::optional<std::uint64_t> shot_run_bytes(unsigned n_qubits, std::size_t measurements);

// What a run's tree kept: its limits, and the measurement nodes it holds (the root included) with
// their bytes.
struct ShotTreeFigures {
    std::uint64_t floor = 0;
    std::uint64_t budget = 0;
    std::uint64_t kept_nodes = 0;
    std::uint64_t kept_bytes = 0;
};

class ShotTree {
public:
    class Builder {
    public:
        virtual ~Builder() = default;
        // The node the circuit reaches from its start, a measurement node keeping its draw as
        // `store` says.
        virtual std::unique_ptr<ShotNode> root(DrawStore store) = 0;
        // The node reached from measurement node `parent` when its draw gave basis index `outcome`.
        // With `reuse_parent` the parent is not needed afterwards, and the child may take its state
        // in place. A measurement node asked for with DrawStore::cdf is one the tree means to keep;
        // when its memory cannot be had, the builder may build it as a node the tree does not keep
        // (DrawStore::once) and clear its `keepable`. The builder marks the last measurement node
        // of a path (`last`); the tree asks for its children, end nodes, with DrawStore::once.
        virtual std::unique_ptr<ShotNode> child(ShotNode& parent, std::uint64_t outcome, DrawStore store,
                                                bool reuse_parent) = 0;
        // A node the tree no longer needs (one it did not keep), whose buffers the builder may take
        // for the next such node.
        virtual void release(std::unique_ptr<ShotNode> node) { node.reset(); }
    };

    // The run's generator: `next(state)` gives its next uniform double in [0, 1).
    struct Uniform {
        double (*next)(void* state);
        void* state;
    };

    ShotTree(unsigned n_qubits, Builder& builder, Uniform uniform, ShotTreeMemory memory);
    ShotTree(unsigned n_qubits, Builder& builder, Uniform uniform)
        : ShotTree(n_qubits, builder, uniform, shot_tree_memory(n_qubits)) {}

    // Runs one shot: a draw at every measurement node on its path, building the nodes not yet
    // seen (or no longer kept). Returns the slot of its bitstring.
    std::size_t shot();

    // The bitstring of each slot ("0"/"1" per classical bit) in order of first occurrence, and
    // the number of shots that ended in it.
    const std::vector<std::string>& slot_texts() const { return slot_texts_; }
    const std::vector<std::uint64_t>& slot_counts() const { return slot_counts_; }

    ShotTreeFigures figures() const;

private:
    void finish(ShotNode& node);
    // The bytes a kept node takes: its arrays, its bookkeeping and its register.
    std::uint64_t cost(const ShotNode& node) const;
    // Whether a new node of `cost` bytes past the root may be kept now, and keeping one as the
    // child of `parent` under `key`.
    bool may_keep(std::uint64_t cost);
    void keep(ShotNode& parent, std::uint64_t key, std::unique_ptr<ShotNode> node);

    Builder& builder_;
    Uniform uniform_;
    std::uint64_t node_arrays_;  // bytes of the arrays of a kept measurement node past the root
    ShotTreeMemory memory_;
    std::uint64_t floor_limit_;   // the floor and the bookkeeping of its nodes
    std::uint64_t budget_limit_;  // the budget, and at least that
    std::uint64_t reserve_;  // bytes left to a shot's own states when a node past the floor is kept
    DrawStore root_store_;
    std::uint64_t root_cost_;  // bytes of the root's draw, within the floor
    std::uint64_t measurement_cost_ = 0;  // cost() of a measurement node past the root
    std::uint64_t end_cost_ = 0;          // cost() of an end node
    std::uint64_t used_ = 0;
    std::uint64_t granted_ = 0;  // bytes past the floor the last answer of `spare` allows
    bool full_ = false;          // no new node is kept
    std::uint64_t kept_nodes_ = 0;
    std::unique_ptr<ShotNode> root_;
    std::vector<std::unique_ptr<ShotNode>> kept_;
    std::unordered_map<std::string, std::size_t> slots_;
    std::vector<std::string> slot_texts_;
    std::vector<std::uint64_t> slot_counts_;
};

}  // namespace velmora::core
