// Greedy layer assignment of the circuit drawing, one last-layer entry per wire.
#include "core/circuit_layout.h"

#include <algorithm>

namespace velmora::core {

std::int64_t LayerAssigner::place(std::span<const std::size_t> wires) {
    std::int64_t last = -1;
    for (std::size_t w : wires) {
        if (w >= last_layer_.size()) last_layer_.resize(w + 1, -1);
        last = std::max(last, last_layer_[w]);
    }
    // Layers only grow with the number of instructions, far below the int64 limit.
    const std::int64_t layer = last + 1;
    for (std::size_t w : wires) last_layer_[w] = layer;
    return layer;
}

}  // namespace velmora::core
