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
    for (unsigned q : measured) mask |= std::uint64_t{1} << (n_qubits - 1 - q);
    streams = store != DrawStore::cdf;
    if (streams) {
        cdf.clear();
        return streamed.prepare(data, n_qubits, streamed_block_log2(n_qubits, store));
    }
    cdf.resize(state_dimension(n_qubits));
    measurement_probabilities(data, n_qubits, cdf.data());
    ProbabilityError err = check_probabilities(cdf);
    if (err != ProbabilityError::none) return err;
    build_cdf(cdf, cdf);
    return ProbabilityError::none;
}

std::uint64_t shot_tree_budget(unsigned n_qubits) {
    constexpr std::uint64_t floor = std::uint64_t{16} << 20, cap = std::uint64_t{256} << 20;
    const auto one = state_bytes(n_qubits);
    if (!one || *one > cap / 2) return cap;
    return std::max(floor, 2 * *one);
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
    return n_qubits < 60 && cdf_bytes(n_qubits) <= shot_tree_budget(n_qubits) ? DrawStore::cdf : DrawStore::fine;
}

std::optional<std::uint64_t> shot_run_bytes(unsigned n_qubits, std::size_t measurements) {
    if (n_qubits >= 58) return std::nullopt;  // four states of 58 qubits overflow
    const std::uint64_t state = *state_bytes(n_qubits);
    if (measurements == 0) return state;
    const std::uint64_t budget = shot_tree_budget(n_qubits);
    const std::uint64_t root_draw = draw_bytes(n_qubits, shot_tree_root_store(n_qubits));
    if (measurements == 1) return state + root_draw;
    const std::uint64_t node = node_bytes(n_qubits);
    const std::uint64_t kept = root_draw <= budget ? (budget - root_draw) / node * node : 0;
    return state + root_draw + kept + state + draw_bytes(n_qubits, DrawStore::once);
}

ShotTree::ShotTree(unsigned n_qubits, Builder& builder, Uniform uniform)
    : builder_(builder),
      uniform_(uniform),
      node_cost_(node_bytes(n_qubits)),
      budget_(shot_tree_budget(n_qubits)),
      root_store_(shot_tree_root_store(n_qubits)),
      root_cost_(draw_bytes(n_qubits, root_store_)) {}

void ShotTree::finish(ShotNode& node) {
    if (!node.is_end) return;
    std::string text;
    text.reserve(node.reg.size());
    for (std::uint8_t v : node.reg) text.push_back(static_cast<char>('0' + v));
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
        if (!root_->is_end) used_ = root_cost_;
    }
    std::unique_ptr<ShotNode> temporary;  // the node the shot stands on, when the tree does not keep it
    ShotNode* cur = root_.get();
    while (!cur->is_end) {
        std::uint64_t outcome = cur->draw(uniform_.next(uniform_.state));
        std::uint64_t key = outcome & cur->mask;
        auto found = cur->children_.find(key);
        if (found != cur->children_.end()) {
            cur = found->second;
            continue;
        }
        // A measurement node is kept when its parent is and it fits in the budget; an end node
        // whenever its parent is kept.
        const bool fits = cur->stored_ && used_ + node_cost_ <= budget_;
        std::unique_ptr<ShotNode> child =
            builder_.child(*cur, outcome, fits ? DrawStore::cdf : DrawStore::once, !cur->stored_);
        finish(*child);
        ShotNode* next = child.get();
        if (cur->stored_ && (child->is_end || fits)) {
            if (!child->is_end) used_ += node_cost_;
            next->stored_ = true;
            cur->children_.emplace(key, next);
            kept_.push_back(std::move(child));
        } else {
            temporary = std::move(child);  // the node it was built from is no longer needed
        }
        cur = next;
    }
    ++slot_counts_[cur->slot];
    return cur->slot;
}

}  // namespace velmora::core
