#include "core/shot_tree.h"

#include <algorithm>

namespace velmora::core {

ProbabilityError ShotNode::prepare_draw(unsigned n_qubits, std::span<const unsigned> measured) {
    cdf.resize(state_dimension(n_qubits));
    measurement_probabilities(data, n_qubits, cdf.data());
    ProbabilityError err = check_probabilities(cdf);
    if (err != ProbabilityError::none) return err;
    build_cdf(cdf, cdf);
    mask = 0;
    for (unsigned q : measured) mask |= std::uint64_t{1} << (n_qubits - 1 - q);
    return ProbabilityError::none;
}

std::uint64_t shot_tree_budget(unsigned n_qubits) {
    constexpr std::uint64_t floor = std::uint64_t{16} << 20, cap = std::uint64_t{256} << 20;
    const auto one = state_bytes(n_qubits);
    if (!one || *one > cap / 2) return cap;
    return std::max(floor, 2 * *one);
}

unsigned shot_run_state_copies(unsigned n_qubits) {
    const std::uint64_t one = *state_bytes(n_qubits);
    return 5 + static_cast<unsigned>((shot_tree_budget(n_qubits) + one - 1) / one);
}

ShotTree::ShotTree(unsigned n_qubits, Builder& builder, Uniform uniform)
    : builder_(builder),
      uniform_(uniform),
      node_cost_(state_dimension(n_qubits) * (sizeof(amplitude) + sizeof(double))),
      budget_(shot_tree_budget(n_qubits)) {}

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
        root_ = builder_.root();
        finish(*root_);
        root_->stored_ = true;
    }
    std::unique_ptr<ShotNode> temporary;  // the node the shot stands on, when the tree does not keep it
    ShotNode* cur = root_.get();
    while (!cur->is_end) {
        std::uint64_t outcome = sample_index(cur->cdf, uniform_.next(uniform_.state));
        std::uint64_t key = outcome & cur->mask;
        auto found = cur->children_.find(key);
        if (found != cur->children_.end()) {
            cur = found->second;
            continue;
        }
        std::unique_ptr<ShotNode> child = builder_.child(*cur, outcome);
        finish(*child);
        ShotNode* next = child.get();
        std::uint64_t cost = child->is_end ? 0 : node_cost_;
        if (cur->stored_ && used_ + cost <= budget_) {
            used_ += cost;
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
