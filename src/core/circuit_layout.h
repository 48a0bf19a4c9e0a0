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

// A plot coordinate, computed the way the drawing's own arithmetic computes it: an exact integer
// while every operand is one, a double as soon as one operand is (an integer operand is then
// rounded to the nearest double first). So a layout constant rebound to a float makes only the
// quantities that use it floats. Integer overflow throws std::overflow_error instead of wrapping.
class PlotNumber {
public:
    PlotNumber(std::int64_t v) : exact_(true), i_(v), d_(0.0) {}  // NOLINT: integers convert implicitly
    static PlotNumber real(double v) {
        PlotNumber p(0);
        p.exact_ = false;
        p.d_ = v;
        return p;
    }

    bool is_integer() const { return exact_; }
    std::int64_t integer() const { return i_; }  // meaningful when is_integer()
    double to_double() const { return exact_ ? static_cast<double>(i_) : d_; }

    friend PlotNumber operator+(PlotNumber a, PlotNumber b);
    friend PlotNumber operator-(PlotNumber a, PlotNumber b);
    friend PlotNumber operator*(PlotNumber a, PlotNumber b);
    // Integers compare exactly, anything else as doubles.
    friend bool operator<(PlotNumber a, PlotNumber b) {
        return a.exact_ && b.exact_ ? a.i_ < b.i_ : a.to_double() < b.to_double();
    }

private:
    bool exact_;
    std::int64_t i_;
    double d_;
};

// The four layout constants of the drawing that positions depend on, in plot units.
struct LayoutConstants {
    PlotNumber wire_spacing;  // vertical distance between neighbouring wires
    PlotNumber layer_width;   // horizontal width of one layer column
    PlotNumber left_margin;   // x of the left edge of layer 0
    PlotNumber top_margin;    // distance from the top of the plot to the wire of qubit 0
};

// The geometry of one drawing of n wires and n_layers columns:
//   width     = left_margin + n_layers * layer_width + 60
//   height    = top_margin + n * wire_spacing + 40
//   qubit_y q = height - top_margin - q * wire_spacing
//   layer_x l = left_margin + l * layer_width + layer_width / 2   (always a double)
// Each is evaluated left to right with the promotion rules of PlotNumber. The last column ends 60
// units before the right edge; the bottom wire lies wire_spacing + 40 units above the bottom edge.
// n may be a double: the sizes are then doubles too, and counting the wires is the caller's
// concern.
class CircuitGeometry {
public:
    CircuitGeometry(const LayoutConstants& c, PlotNumber n_qubits, std::int64_t n_layers);

    PlotNumber width() const { return width_; }
    PlotNumber height() const { return height_; }
    PlotNumber qubit_y(std::int64_t q) const;
    double layer_x(std::int64_t layer) const;

    // Right end of the wire labels: 25 units left of layer 0.
    PlotNumber wire_label_x() const { return c_.left_margin - PlotNumber(25); }
    // Ends of every wire: 20 units left of layer 0 to 30 units right of the last column.
    PlotNumber wire_start_x() const { return c_.left_margin - PlotNumber(20); }
    PlotNumber wire_end_x() const;

private:
    LayoutConstants c_;
    std::int64_t n_layers_;
    PlotNumber width_;
    PlotNumber height_;
};

// The vertical extent of a box that covers wires at the y values `ys` (at least one): centred on
// the mean of the ys (their sum, from an integer 0, divided by their number: always a double),
// `span` (highest minus lowest) high before the box's own size is added.
struct BoxExtent {
    double centre;
    PlotNumber span;
};

BoxExtent box_extent(std::span<const PlotNumber> ys);

}  // namespace velmora::core
