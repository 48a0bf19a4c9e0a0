// Layer assignment and plot geometry of the circuit drawing: which column each instruction goes
// into, and where wires, columns and multi-qubit boxes sit in plot coordinates.
//
// Convention: qubit 0 is the top wire. The plot's y axis points up, so the y of a wire falls as its
// qubit index grows; layer 0 is the leftmost column.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace velmora::core {

// An inclusive range of wires [low, high] that one instruction covers in its column.
struct WireRange {
    std::int64_t low;
    std::int64_t high;
};

// Greedy layer assignment. Each instruction is placed, in circuit order, into the first layer after
// the last layer used on any wire it covers (layer 0 when none of them is used yet, and always when
// it covers no wire); then its wires are marked as used up to that layer.
//
// Which wires an instruction covers is the caller's choice: the drawing gives each target of a gate
// and each qubit of a measurement a range of its own.
//
// The used layers are kept as a piecewise-constant map over all 64-bit wire indices, so a gate on
// two far-apart qubits costs as much as one on neighbours.
class LayerAssigner {
public:
    LayerAssigner();

    // The layer of the next instruction, which covers `ranges` (each with low <= high; throws
    // std::invalid_argument otherwise); records it on those wires.
    std::int64_t place(std::span<const WireRange> ranges);

private:
    // Makes `wire` the start of a piece (a no-op when it already is one).
    void split_at(std::int64_t wire);
    std::int64_t last_layer_in(const WireRange& range) const;
    void mark(const WireRange& range, std::int64_t layer);

    // key: first wire of a piece; value: the last layer used on every wire of that piece, up to
    // the next key (-1: unused).
    std::map<std::int64_t, std::int64_t> last_layer_;
};

// Number of layer columns: the largest layer plus one, 0 for no layers. Only the largest entry
// counts, so a list of negative layers gives a count of 0 or below.
std::int64_t layer_count(std::span<const std::int64_t> layers);

// The layout constants of the drawing, in plot units. T is std::int64_t when every constant is an
// integer (the usual case, exact integer coordinates) and double when one of them is not.
template <class T>
struct LayoutConstants {
    T wire_spacing;  // vertical distance between neighbouring wires
    T layer_width;   // horizontal width of one layer column
    T left_margin;   // x of the left edge of layer 0
    T top_margin;    // distance from the top of the plot to the wire of qubit 0
};

namespace detail {

// a + b and a * b; on integers an overflow throws std::overflow_error instead of wrapping.
template <class T>
T checked_add(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        T r;
        if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error("plot coordinate too large");
        return r;
    } else {
        return a + b;
    }
}
template <class T>
T checked_sub(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        T r;
        if (__builtin_sub_overflow(a, b, &r)) throw std::overflow_error("plot coordinate too large");
        return r;
    } else {
        return a - b;
    }
}
template <class T>
T checked_mul(T a, T b) {
    if constexpr (std::is_integral_v<T>) {
        T r;
        if (__builtin_mul_overflow(a, b, &r)) throw std::overflow_error("plot coordinate too large");
        return r;
    } else {
        return a * b;
    }
}

}  // namespace detail

// The geometry of one drawing of n wires and n_layers columns:
//   width     = left_margin + n_layers * layer_width + 60
//   height    = top_margin + n * wire_spacing + 40
//   qubit_y q = height - top_margin - q * wire_spacing
//   layer_x l = left_margin + l * layer_width + layer_width / 2   (always a double)
// The last column ends 60 units before the right edge; the bottom wire lies wire_spacing + 40
// units above the bottom edge.
template <class T>
class CircuitGeometry {
public:
    CircuitGeometry(const LayoutConstants<T>& c, std::int64_t n_qubits, std::int64_t n_layers)
        : c_(c),
          width_(detail::checked_add(detail::checked_add(c.left_margin, detail::checked_mul(T(n_layers), c.layer_width)), T(60))),
          height_(detail::checked_add(detail::checked_add(c.top_margin, detail::checked_mul(T(n_qubits), c.wire_spacing)), T(40))),
          n_layers_(n_layers) {}

    T width() const { return width_; }
    T height() const { return height_; }

    T qubit_y(std::int64_t q) const {
        return detail::checked_sub(detail::checked_sub(height_, c_.top_margin), detail::checked_mul(T(q), c_.wire_spacing));
    }

    double layer_x(std::int64_t layer) const {
        T left = detail::checked_add(c_.left_margin, detail::checked_mul(T(layer), c_.layer_width));
        return static_cast<double>(left) + static_cast<double>(c_.layer_width) / 2.0;
    }

    // Right end of the wire labels: 25 units left of layer 0.
    T wire_label_x() const { return detail::checked_sub(c_.left_margin, T(25)); }

    // Ends of every wire: 20 units left of layer 0 to 30 units right of the last column.
    T wire_start_x() const { return detail::checked_sub(c_.left_margin, T(20)); }
    T wire_end_x() const {
        return detail::checked_add(detail::checked_add(c_.left_margin, detail::checked_mul(T(n_layers_), c_.layer_width)), T(30));
    }

private:
    LayoutConstants<T> c_;
    T width_;
    T height_;
    std::int64_t n_layers_;
};

// The vertical extent of a box that covers wires at the y values `ys` (at least one): centred on
// the mean of the ys, `span` (highest minus lowest) high before the box's own size is added.
template <class T>
struct BoxExtent {
    double centre;
    T span;
};

template <class T>
BoxExtent<T> box_extent(std::span<const T> ys) {
    if (ys.empty()) throw std::invalid_argument("box_extent needs at least one wire");
    T low = ys[0];
    T high = ys[0];
    T sum = T{};
    for (T y : ys) {
        if (y < low) low = y;
        if (y > high) high = y;
        sum = detail::checked_add(sum, y);
    }
    // The mean, as the figure places such boxes: halfway between the outermost wires only when the
    // wires are evenly spaced.
    return {static_cast<double>(sum) / static_cast<double>(ys.size()), detail::checked_sub(high, low)};
}

}  // namespace velmora::core
