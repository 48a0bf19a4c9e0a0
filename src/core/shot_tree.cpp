/*
 * Carries out the shot tree of core/shot_tree.h: the memory limits, a run's peak bytes and the
 * walk of one shot. shot() builds the root on its first call, then at each measurement draws an
 * outcome, follows a kept child under its key or asks the Builder for a new one. A new child is
 * either kept under its parent or held only until the next node has been built from it. may_keep
 * and keep share used_, granted_ and full_: may_keep is asked first, and keep then spends the
 * grant.
 */
#include "core/shot_tree.h"

#include <algorithm>

namespace velmora::core {

namespace {
// The blocks of running sums a streamed draw keeps (DrawStore::fine or DrawStore::once).
unsigned streamed_block_log2(unsigned n_qubits, DrawStore store) {
    return store == DrawStore::fine ? StreamedDraw::kFineBlockLog2 : StreamedDraw::coarse_block_log2(n_qubits);
}
}  // namespace

ProbabilityError ShotNode::prepare_draw(unsigned n_qubits, std::span<const unsigned> measured, DrawStore store) {
    mask = 0;
    // Qubit q sits at bit n-1-q of a basis index; for example n=3 with measured {0, 2} gives the
    // mask 0b101.
    for (unsigned q : measured) mask |= std::uint64_t{1} << (n_qubits - 1 - q);
    streams = store != DrawStore::cdf;
    if (streams) {
        cdf.clear();
        return streamed.prepare(data, n_qubits, streamed_block_log2(n_qubits, store));
    }
    // The array first holds each basis index's probability and is then accumulated in place; a
    // refused distribution returns before that, leaving raw probabilities.
    cdf.resize(state_dimension(n_qubits));
    measurement_probabilities(data, n_qubits, cdf.data());
    ProbabilityError err = check_probabilities(cdf);
    if (err != ProbabilityError::none) return err;
    build_cdf(cdf, cdf);
    return ProbabilityError::none;
}

// For example, a state of 12 MiB gives 24 MiB, a tiny one 16 MiB, and one over 128 MiB (or one
// whose size overflows) the 256 MiB cap.
std::uint64_t shot_tree_floor(unsigned n_qubits) {
    constexpr std::uint64_t least = std::uint64_t{16} << 20, cap = std::uint64_t{256} << 20;
    const auto one = state_bytes(n_qubits);
    if (!one || *one > cap / 2) return cap;
    return std::max(least, 2 * *one);
}

std::uint64_t shot_tree_budget(unsigned n_qubits, std::uint64_t machine_memory) {
    return std::max(shot_tree_floor(n_qubits), machine_memory / 4);
}

ShotTreeMemory shot_tree_memory(unsigned n_qubits) {
    const std::uint64_t physical = physical_memory_bytes(), cgroup = cgroup_memory_bytes();
    // The lesser of the two when both are known, otherwise whichever is non-zero, and 0 when
    // neither is.
    const std::uint64_t machine = physical != 0 && cgroup != 0 ? std::min(physical, cgroup) : std::max(physical, cgroup);
    return {shot_tree_floor(n_qubits), shot_tree_budget(n_qubits, machine), &available_memory_bytes};
}

namespace {
std::uint64_t cdf_bytes(unsigned n_qubits) { return sizeof(double) * state_dimension(n_qubits); }
std::uint64_t node_bytes(unsigned n_qubits) { return (sizeof(amplitude) + sizeof(double)) * state_dimension(n_qubits); }
std::uint64_t draw_bytes(unsigned n_qubits, DrawStore store) {
    if (store == DrawStore::cdf) return cdf_bytes(n_qubits);
    return StreamedDraw::bytes(n_qubits, streamed_block_log2(n_qubits, store));
}
}  // namespace

DrawStore shot_tree_root_store(unsigned n_qubits) {
    return n_qubits < 60 && cdf_bytes(n_qubits) <= shot_tree_floor(n_qubits) ? DrawStore::cdf : DrawStore::fine;
}

std::optional<std::uint64_t> shot_run_bytes(unsigned n_qubits, std::size_t measurements) {
    if (n_qubits >= 58) return std::nullopt;  // four states of 58 qubits overflow
    const std::uint64_t state = *state_bytes(n_qubits);
    if (measurements == 0) return state;
    const std::uint64_t floor = shot_tree_floor(n_qubits);
    const std::uint64_t root_draw = draw_bytes(n_qubits, shot_tree_root_store(n_qubits));
    if (measurements == 1) return state + root_draw;
    const std::uint64_t node = node_bytes(n_qubits);
    // Only whole nodes fill the floor after the root's draw; e.g. a floor of 16 MiB, a draw of 4
    // MiB and nodes of 5 MiB keep two nodes, 10 MiB.
    const std::uint64_t kept = root_draw <= floor ? (floor - root_draw) / node * node : 0;
    // The second state and the once draw are those of the one node a shot stands on that the tree
    // does not keep.
    return state + root_draw + kept + state + draw_bytes(n_qubits, DrawStore::once);
}

// Room left beside the nodes past the floor for the interpreter's own allocations during the run.
constexpr std::uint64_t kInterpreterRoom = std::uint64_t{16} << 20;
// What a kept node holds besides its arrays, at most: the node itself, its array object, its entry
// among its parent's children; its register comes on top.
constexpr std::uint64_t kNodeBookkeeping = 1024;
// The run's memory check counts the arrays of the nodes the floor holds; their bookkeeping may
// take this much beside them.
constexpr std::uint64_t kFloorBookkeeping = std::uint64_t{1} << 20;

// The reserve is one state, its once draw and room for the interpreter, left free whenever a node
// past the floor is kept.
ShotTree::ShotTree(unsigned n_qubits, Builder& builder, Uniform uniform, ShotTreeMemory memory)
    : builder_(builder),
      uniform_(uniform),
      node_arrays_(node_bytes(n_qubits)),
      memory_(memory),
      floor_limit_(memory.floor + kFloorBookkeeping),
      budget_limit_(std::max(memory.budget, floor_limit_)),
      reserve_(state_bytes(n_qubits).value_or(0) + draw_bytes(n_qubits, DrawStore::once) + kInterpreterRoom),
      root_store_(shot_tree_root_store(n_qubits)),
      root_cost_(draw_bytes(n_qubits, root_store_)) {}

ShotTreeFigures ShotTree::figures() const {
    return {memory_.floor, memory_.budget, kept_nodes_, used_};
}

std::uint64_t ShotTree::cost(const ShotNode& node) const {
    // End nodes hold no state or cdf, so they cost only their bookkeeping and one byte per
    // register bit.
    return (node.is_end ? 0 : node_arrays_) + kNodeBookkeeping + node.reg.size();
}

bool ShotTree::may_keep(std::uint64_t cost) {
    // Past the budget, or once any node has been refused, nothing new is kept.
    if (full_ || used_ + cost > budget_limit_) return false;
    if (used_ + cost <= floor_limit_ || cost <= granted_) return true;
    const std::uint64_t spare = memory_.spare ? memory_.spare() : 0;
    if (spare < cost + reserve_) {
        full_ = true;
        return false;
    }
    // Half of what remains after the reserve, and never less than this node; e.g. 1024 MiB spare
    // with a 100 MiB reserve grants 462 MiB.
    granted_ = std::max((spare - reserve_) / 2, cost);
    return true;
}

void ShotTree::keep(ShotNode& parent, std::uint64_t key, std::unique_ptr<ShotNode> node) {
    const std::uint64_t c = cost(*node);
    // Only bytes past the floor spend the grant, clamped at zero so the subtraction cannot wrap.
    if (used_ + c > floor_limit_) granted_ -= std::min(granted_, c);
    used_ += c;
    if (!node->is_end) ++kept_nodes_;
    node->stored_ = true;
    parent.children_.emplace(key, node.get());
    kept_.push_back(std::move(node));
}

void ShotTree::finish(ShotNode& node) {
    if (!node.is_end) return;
    std::string text;
    text.reserve(node.reg.size());
    for (std::uint8_t v : node.reg) text.push_back(static_cast<char>('0' + v));
    // A text met before reuses its slot; a new one takes the next slot with a count of 0.
    auto [found, added] = slots_.try_emplace(text, slot_texts_.size());
    if (added) {
        slot_texts_.push_back(std::move(text));
        slot_counts_.push_back(0);
    }
    node.slot = found->second;
}

std::size_t ShotTree::shot() {
    if (!root_) {
        root_ = builder_.root(root_store_);
        finish(*root_);
        root_->stored_ = true;
        // A root that is already an end node keeps no draw, so used_ stays 0; otherwise only its
        // draw is counted within the floor.
        if (!root_->is_end) {
            used_ = root_cost_;
            kept_nodes_ = 1;
        }
        // Node costs are priced with the root's register size.
        end_cost_ = kNodeBookkeeping + root_->reg.size();
        measurement_cost_ = node_arrays_ + end_cost_;
    }
    std::unique_ptr<ShotNode> temporary;  // the node the shot stands on, when the tree does not keep it
    ShotNode* cur = root_.get();
    while (!cur->is_end) {
        std::uint64_t outcome = cur->draw(uniform_.next(uniform_.state));
        // Outcomes that agree on the measured bits share one child.
        std::uint64_t key = outcome & cur->mask;
        auto found = cur->children_.find(key);
        if (found != cur->children_.end()) {
            cur = found->second;
            continue;
        }
        // A node is kept when its parent is and its memory can be had.
        const bool to_keep = cur->stored_ && may_keep(cur->last ? end_cost_ : measurement_cost_);
        const bool arrays = to_keep && !cur->last;
        std::unique_ptr<ShotNode> child =
            builder_.child(*cur, outcome, arrays ? DrawStore::cdf : DrawStore::once, !cur->stored_);
        finish(*child);
        ShotNode* next = child.get();
        // The builder could not have the memory, so no later node is kept either.
        if (to_keep && !child->keepable) full_ = true;
        if (to_keep && child->keepable) {
            keep(*cur, key, std::move(child));
        } else {
            // The node it was built from is no longer needed: it was built in that node's place.
            if (temporary) builder_.release(std::move(temporary));
            temporary = std::move(child);
        }
        cur = next;
    }
    // The slot is read before release, since cur may point into the temporary node.
    const std::size_t slot = cur->slot;
    if (temporary) builder_.release(std::move(temporary));
    ++slot_counts_[slot];
    return slot;
}

}  // namespace velmora::core
