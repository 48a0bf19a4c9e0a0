// Greedy layer assignment of the circuit drawing over a piecewise-constant map of wires, and the
// plot arithmetic of its geometry.
#include "core/circuit_layout.h"

#include <algorithm>
#include <cmath>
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

namespace {

void check_overflow(bool overflowed) {
    if (overflowed) throw std::overflow_error("plot coordinate too large");
}

// a / b correctly rounded to a double, as true division of integers rounds (b > 0). Up to 2^53
// both convert exactly and one division rounds once; beyond, the quotient is taken with 60 more
// bits and a sticky bit for a nonzero remainder, so converting it rounds once as well.
double true_divide(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (a >= -kExact && a <= kExact) return static_cast<double>(a) / static_cast<double>(b);
    unsigned __int128 magnitude = a < 0 ? static_cast<unsigned __int128>(-(a + 1)) + 1 : static_cast<unsigned __int128>(a);
    unsigned __int128 scaled = magnitude << 60;
    unsigned __int128 q = scaled / static_cast<unsigned __int128>(b);
    if (scaled % static_cast<unsigned __int128>(b) != 0) q |= 1;
    double r = std::ldexp(static_cast<double>(q), -60);
    return a < 0 ? -r : r;
}

}  // namespace

PlotNumber operator+(PlotNumber a, PlotNumber b) {
    if (!(a.exact_ && b.exact_)) return PlotNumber::real(a.to_double() + b.to_double());
    std::int64_t r = 0;
    check_overflow(__builtin_add_overflow(a.i_, b.i_, &r));
    return r;
}

PlotNumber operator-(PlotNumber a, PlotNumber b) {
    if (!(a.exact_ && b.exact_)) return PlotNumber::real(a.to_double() - b.to_double());
    std::int64_t r = 0;
    check_overflow(__builtin_sub_overflow(a.i_, b.i_, &r));
    return r;
}

PlotNumber operator*(PlotNumber a, PlotNumber b) {
    if (!(a.exact_ && b.exact_)) return PlotNumber::real(a.to_double() * b.to_double());
    std::int64_t r = 0;
    check_overflow(__builtin_mul_overflow(a.i_, b.i_, &r));
    return r;
}

CircuitGeometry::CircuitGeometry(const LayoutConstants& c, PlotNumber n_qubits, std::int64_t n_layers)
    : c_(c),
      n_layers_(n_layers),
      width_(c.left_margin + PlotNumber(n_layers) * c.layer_width + PlotNumber(60)),
      height_(c.top_margin + n_qubits * c.wire_spacing + PlotNumber(40)) {}

PlotNumber CircuitGeometry::qubit_y(std::int64_t q) const {
    return height_ - c_.top_margin - PlotNumber(q) * c_.wire_spacing;
}

double CircuitGeometry::layer_x(std::int64_t layer) const {
    PlotNumber left = c_.left_margin + PlotNumber(layer) * c_.layer_width;
    // Halving is exact in binary, so rounding the width first gives the rounded half.
    return left.to_double() + c_.layer_width.to_double() / 2.0;
}

PlotNumber CircuitGeometry::wire_end_x() const {
    return c_.left_margin + PlotNumber(n_layers_) * c_.layer_width + PlotNumber(30);
}

BoxExtent box_extent(std::span<const PlotNumber> ys) {
    if (ys.empty()) throw std::invalid_argument("box_extent needs at least one wire");
    PlotNumber low = ys[0];
    PlotNumber high = ys[0];
    PlotNumber sum(0);
    for (PlotNumber y : ys) {
        if (y < low) low = y;
        if (high < y) high = y;
        sum = sum + y;
    }
    // The mean, as the figure places such boxes: halfway between the outermost wires only when the
    // wires are evenly spaced.
    const auto count = static_cast<std::int64_t>(ys.size());
    double centre = sum.is_integer() ? true_divide(sum.integer(), count) : sum.to_double() / static_cast<double>(count);
    return {centre, high - low};
}

std::int64_t layer_count(std::span<const std::int64_t> layers) {
    if (layers.empty()) return 0;
    std::int64_t top = layers[0];
    for (std::int64_t l : layers) top = std::max(top, l);
    if (top == kLastWire) throw std::overflow_error("layer index too large");
    return top + 1;
}

}  // namespace velmora::core
