// Greedy layer assignment of the circuit drawing over a piecewise-constant map of wires.
#include "core/circuit_layout.h"

#include <algorithm>
#include <limits>

namespace velmora::core {

namespace {
constexpr std::int64_t kFirstWire = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastWire = std::numeric_limits<std::int64_t>::max();
}  // namespace

LayerAssigner::LayerAssigner() { last_layer_.emplace(kFirstWire, -1); }

void LayerAssigner::split_at(std::int64_t wire) {
    auto it = last_layer_.upper_bound(wire);  // first piece starting after `wire`; never begin()
    --it;
    if (it->first != wire) last_layer_.emplace_hint(std::next(it), wire, it->second);
}

std::int64_t LayerAssigner::last_layer_in(const WireRange& range) const {
    auto it = std::prev(last_layer_.upper_bound(range.low));
    std::int64_t last = -1;
    for (; it != last_layer_.end() && it->first <= range.high; ++it) last = std::max(last, it->second);
    return last;
}

void LayerAssigner::mark(const WireRange& range, std::int64_t layer) {
    if (range.high != kLastWire) split_at(range.high + 1);
    split_at(range.low);
    auto first = last_layer_.find(range.low);
    auto end = range.high == kLastWire ? last_layer_.end() : last_layer_.find(range.high + 1);
    first->second = layer;
    last_layer_.erase(std::next(first), end);
}

std::int64_t LayerAssigner::place(std::span<const WireRange> ranges) {
    for (const WireRange& r : ranges)
        if (r.low > r.high) throw std::invalid_argument("wire range with low above high");
    std::int64_t last = -1;
    for (const WireRange& r : ranges) last = std::max(last, last_layer_in(r));
    // Layers only grow with the number of instructions, far below the int64 limit.
    std::int64_t layer = last + 1;
    for (const WireRange& r : ranges) mark(r, layer);
    return layer;
}

std::int64_t layer_count(std::span<const std::int64_t> layers) {
    if (layers.empty()) return 0;
    std::int64_t top = layers[0];
    for (std::int64_t l : layers) top = std::max(top, l);
    if (top == kLastWire) throw std::overflow_error("layer index too large");
    return top + 1;
}

}  // namespace velmora::core
