// velmora.quantum.visualization.drawkit: the drawing of a digital circuit as a bokeh figure, one
// wire per qubit (qubit 0 on top) and one column per layer. The layer assignment is the core's
// (core/circuit_layout.h); the plot geometry is Python arithmetic on the module's layout constants,
// so ints stay exact at any size and a float constant makes floats of what it enters. This file
// reads the circuit, the constants and bokeh, and makes one glyph call per element. bokeh and the
// IR modules are imported only when a drawing is made.
#include "bind/function.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/circuit_layout.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;
using velmora::core::LayerAssigner;

namespace {

const char* kModuleDoc =
    "Interactive drawing of digital quantum circuits with bokeh.\n"
    "\n"
    "Each qubit is a horizontal wire (q0 on top); gates and measurements are placed in columns, one\n"
    "column per layer, where an instruction goes into the first layer after the last one used on\n"
    "any wire it covers.\n";

const char* kAssignLayersDoc =
    "Assign each instruction to the first layer after the last layer used on its wires.\n"
    "\n"
    "A gate occupies its targets and a measurement its measured qubits, and nothing else: a wire\n"
    "between two targets of a gate stays free. Any other instruction occupies no wire and goes\n"
    "into layer 0.\n"
    "\n"
    "Args:\n"
    "    instructions: The circuit's instructions, iterated once.\n"
    "    n_qubits: Number of qubits of the circuit.\n"
    "\n"
    "Returns:\n"
    "    One layer index per instruction, in order.\n";

const char* kFigureDoc =
    "Build an interactive bokeh figure of a digital circuit.\n"
    "\n"
    "Args:\n"
    "    circuit: The DigitalCircuit to draw.\n"
    "    **assignments: Accepted and ignored. They give this call the same shape as\n"
    "        AnalogCircuit.figure(**assignments), so that code can draw either kind of circuit.\n"
    "\n"
    "Returns:\n"
    "    The bokeh figure.\n"
    "\n"
    "Raises:\n"
    "    ImportError: If bokeh is not installed.\n";

const char* kDisplayDoc =
    "Display a digital circuit in a notebook or a browser, as bokeh's show decides.\n"
    "\n"
    "Args:\n"
    "    circuit: The DigitalCircuit to draw.\n"
    "    **assignments: Passed to get_circuit_figure, which ignores them.\n";

const char* kBokehMissing = "Bokeh is required for digital circuit visualization. Install it with: pip install bokeh";

// Title suffix after the qubit count: " 量子比特)".
const char* kTitleQubits = " \xe9\x87\x8f\xe5\xad\x90\xe6\xaf\x94\xe7\x89\xb9)";

ModuleGlobals global;  // this module's globals, read at use time

// A qubit or layer index: an int as it is, another number through int(), anything else TypeError;
// beyond 64 bits an OverflowError. Always an exact int.
nb::object index_of(nb::handle v, const char* what) { return nb::int_(index_value(int_refusing_text(v, what))); }

// The wires an instruction occupies: the targets of a gate, the qubits of a measurement, none for
// any other instruction. A wire between two targets of a gate stays free for other instructions.
// Qubit indices are keys as they are (equal indices share one wire, an unhashable one is the
// mapping's TypeError); `wire_ids` numbers each distinct index for the core.
std::vector<std::size_t> occupied_wires(nb::handle inst, nb::handle gate_cls, nb::handle measurement_cls,
                                        nb::dict& wire_ids) {
    std::vector<std::size_t> wires;
    nb::object qubits;
    if (is_instance(inst, gate_cls))
        qubits = inst.attr("targets");
    else if (is_instance(inst, measurement_cls))
        qubits = inst.attr("qubits");
    else
        return wires;
    for (nb::handle q : qubits) {
        nb::object known = dict_get(wire_ids, q);
        std::size_t id;
        if (known.is_valid()) {
            id = static_cast<std::size_t>(index_value(known));
        } else {
            id = static_cast<std::size_t>(PyDict_Size(wire_ids.ptr()));
            nb::object value = nb::int_(id);
            if (PyDict_SetItem(wire_ids.ptr(), q.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        wires.push_back(id);
    }
    return wires;
}

nb::object assign_layers(CallArgs& a) {
    int_refusing_text(a[1], "n_qubits");  // checked before any instruction; no other effect
    nb::object it = steal_or_throw(PyObject_GetIter(a[0].ptr()));
    LayerAssigner assigner;
    nb::dict wire_ids;
    nb::list layers;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object inst = nb::steal(raw);
        nb::object gate_cls = import_name("velmora.quantum.ir.digital.gate", "Gate");
        nb::object measurement_cls = import_name("velmora.quantum.ir.digital.measurement", "Measurement");
        std::vector<std::size_t> wires = occupied_wires(inst, gate_cls, measurement_cls, wire_ids);
        layers.append(nb::int_(assigner.place(wires)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return layers;
}

// ---- geometry -------------------------------------------------------------------------------

nb::object num(long v) { return nb::int_(v); }

// The plot geometry of one drawing of n wires and n_layers columns, from the four layout constants
// as they are bound when the drawing starts:
//   width     = LEFT_MARGIN + n_layers * LAYER_WIDTH + 60
//   height    = TOP_MARGIN + n * WIRE_SPACING + 40
//   qubit_y q = height - TOP_MARGIN - q * WIRE_SPACING
//   layer_x l = LEFT_MARGIN + l * LAYER_WIDTH + LAYER_WIDTH / 2   (true division: a float)
// The last column ends 60 units before the right edge; the bottom wire lies WIRE_SPACING + 40
// units above the bottom edge. n may be a float: the sizes are then floats too.
struct Geometry {
    nb::object left_margin = global("LEFT_MARGIN");
    nb::object layer_width = global("LAYER_WIDTH");
    nb::object top_margin = global("TOP_MARGIN");
    nb::object wire_spacing = global("WIRE_SPACING");
    nb::object n_layers, width, height;

    Geometry(nb::handle n, nb::handle layer_count)
        : n_layers(nb::borrow(layer_count)),
          width(add(columns_end(), num(60))),
          height(add(add(top_margin, mul(n, wire_spacing)), num(40))) {}

    nb::object qubit_y(nb::handle q) const { return sub(sub(height, top_margin), mul(q, wire_spacing)); }
    nb::object layer_x(nb::handle layer) const {
        return add(add(left_margin, mul(layer, layer_width)), div(layer_width, num(2)));
    }
    // Right end of the wire labels: 25 units left of layer 0.
    nb::object wire_label_x() const { return sub(left_margin, num(25)); }
    // Ends of every wire: 20 units left of layer 0 to 30 units right of the last column.
    nb::object wire_start_x() const { return sub(left_margin, num(20)); }
    nb::object wire_end_x() const { return add(columns_end(), num(30)); }

private:
    nb::object columns_end() const { return add(left_margin, mul(n_layers, layer_width)); }
};

// ---- drawing --------------------------------------------------------------------------------

template <class... Items>
nb::list list_of(Items&&... items) {
    nb::list out;
    (out.append(std::forward<Items>(items)), ...);
    return out;
}

using Kwargs = std::vector<std::pair<const char*, nb::object>>;

// One glyph: `fig.<method>(**kwargs)`, keyword arguments only and in the given order.
void glyph(nb::handle fig, const char* method, const Kwargs& kwargs) {
    nb::dict kw;
    for (const auto& [key, value] : kwargs) kw[key] = value;
    nb::object fn = fig.attr(method);
    nb::object empty = steal_or_throw(PyTuple_New(0));
    steal_or_throw(PyObject_Call(fn.ptr(), empty.ptr(), kw.ptr()));
}

// A box of GATE_SIZE sides centred at (cx, y), outlined in TEXT_COLOR.
void square_box(nb::handle fig, nb::handle cx, nb::handle y, const char* fill_constant) {
    glyph(fig, "rect",
          {{"x", list_of(cx)},
           {"y", list_of(y)},
           {"width", global("GATE_SIZE")},
           {"height", global("GATE_SIZE")},
           {"fill_color", global(fill_constant)},
           {"line_color", global("TEXT_COLOR")},
           {"line_width", num(1)}});
}

// A white bold box label whose bottom sits 7 units below the box centre y.
void box_label(nb::handle fig, nb::handle cx, nb::handle y, nb::handle label, const char* font_size) {
    glyph(fig, "text",
          {{"x", list_of(cx)},
           {"y", list_of(sub(y, num(7)))},
           {"text", list_of(label)},
           {"text_align", nb::str("center")},
           {"text_baseline", nb::str("bottom")},
           {"text_font_size", nb::str(font_size)},
           {"text_color", nb::str("white")},
           {"text_font_style", nb::str("bold")}});
}

void draw_wires(nb::handle fig, const Geometry& geo, std::int64_t n) {
    for (std::int64_t q = 0; q < n; ++q) {
        nb::object y = geo.qubit_y(nb::int_(q));
        glyph(fig, "line",
              {{"x", list_of(geo.wire_start_x(), geo.wire_end_x())},
               {"y", list_of(y, y)},
               {"line_color", global("WIRE_COLOR")},
               {"line_width", nb::float_(1.5)}});
        glyph(fig, "text",
              {{"x", list_of(geo.wire_label_x())},
               {"y", list_of(sub(y, num(6)))},
               {"text", list_of((Text("q") << q).str())},
               {"text_align", nb::str("right")},
               {"text_baseline", nb::str("bottom")},
               {"text_font_size", nb::str("11px")},
               {"text_color", global("TEXT_COLOR")}});
    }
}

void draw_gate(nb::handle fig, const Geometry& geo, nb::handle gate, nb::handle cx) {
    nb::object target_list = to_list(gate.attr("targets"));
    nb::object label = gate.attr("print_node")();  // before anything of the gate is drawn
    std::vector<nb::object> ys;
    for (nb::handle q : target_list) ys.push_back(geo.qubit_y(index_of(q, "qubit index")));
    if (ys.size() == 1) {
        square_box(fig, cx, ys[0], "GATE_COLOR_1Q");
        box_label(fig, cx, ys[0], label, "11px");
    } else if (ys.size() == 2) {
        // Dot on the first target, box on the second, whatever the gate; the connector goes first,
        // beneath both.
        const nb::object& a = ys[0];
        const nb::object& b = ys[1];
        glyph(fig, "line",
              {{"x", list_of(cx, cx)},
               {"y", list_of(compare(b, a, Py_LT) ? b : a, compare(a, b, Py_LT) ? b : a)},
               {"line_color", global("TEXT_COLOR")},
               {"line_width", num(2)}});
        glyph(fig, "scatter",
              {{"x", list_of(cx)},
               {"y", list_of(a)},
               {"size", num(10)},
               {"fill_color", global("TEXT_COLOR")},
               {"line_color", global("TEXT_COLOR")}});
        square_box(fig, cx, b, "GATE_COLOR_2Q");
        box_label(fig, cx, b, label, "10px");
    } else {
        // One tall box over every wire from the highest target to the lowest, centred on the mean
        // of the targets' wires (a gate forced to hold no targets has none: division by zero).
        nb::object sum = num(0);
        for (const nb::object& y : ys) sum = add(sum, y);
        nb::object mid = div(sum, nb::int_(ys.size()));
        auto extreme = [&](int op) {
            nb::object best = ys[0];
            for (const nb::object& y : ys)
                if (compare(y, best, op)) best = y;
            return best;
        };
        nb::object span = sub(extreme(Py_GT), extreme(Py_LT));
        glyph(fig, "rect",
              {{"x", list_of(cx)},
               {"y", list_of(mid)},
               {"width", global("GATE_SIZE")},
               {"height", add(span, global("GATE_SIZE"))},
               {"fill_color", global("GATE_COLOR_3Q")},
               {"line_color", global("TEXT_COLOR")},
               {"line_width", num(1)},
               {"fill_alpha", nb::float_(0.85)}});
        box_label(fig, cx, mid, label, "9px");
    }
}

void draw_measurement(nb::handle fig, const Geometry& geo, nb::handle measurement, nb::handle cx) {
    for (nb::handle q : measurement.attr("qubits")) {
        nb::object c = geo.qubit_y(index_of(q, "qubit index"));
        square_box(fig, cx, c, "MEASURE_COLOR");
        box_label(fig, cx, c, nb::str("M"), "13px");
    }
}

nb::object get_circuit_figure(CallArgs& a) {
    nb::object figure;
    try {
        figure = import_name("bokeh.plotting", "figure");
        for (const char* name :
             {"ColumnDataSource", "Text", "Rect", "Segment", "Arrow", "NormalHead", "Circle", "Label"})
            import_name("bokeh.models", name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_in_context(PyExc_ImportError, kBokehMissing, e);
    }
    // `assignments` (slot 1) is not read: the call only mirrors AnalogCircuit.figure.
    nb::handle circuit = a[0];
    nb::object n = circuit.attr("n_qubits");
    nb::list instructions = nb::borrow<nb::list>(to_list(circuit.attr("instructions")));
    nb::object layer_list = global("_assign_layers")(instructions, n);
    std::vector<nb::object> layers;
    std::int64_t top = -1;  // max(layers, default=-1)
    for (nb::handle v : layer_list) {
        layers.push_back(index_of(v, "layer index"));
        std::int64_t layer = index_value(layers.back());
        top = layers.size() == 1 ? layer : std::max(top, layer);
    }

    // The sizes follow n as it is: a float n gives float sizes, and the figure is still made; only
    // counting out the wires needs an integer.
    Geometry geo(n, add(nb::int_(top), num(1)));

    nb::object name = circuit.attr("name");
    if (!truth(name)) name = nb::str("DigitalCircuit");
    // Built from Python strings, so that any text of the name (NUL, lone surrogates) is kept.
    nb::object title = (Text() << name << " (" << n << kTitleQubits).str();

    nb::dict kw;
    kw["title"] = title;
    kw["width"] = geo.width;
    kw["height"] = geo.height;
    kw["toolbar_location"] = nb::str("above");
    kw["background_fill_color"] = global("BACKGROUND_COLOR");
    kw["x_range"] = nb::make_tuple(num(0), geo.width);
    kw["y_range"] = nb::make_tuple(num(0), geo.height);
    nb::object empty = steal_or_throw(PyTuple_New(0));
    nb::object fig = steal_or_throw(PyObject_Call(figure.ptr(), empty.ptr(), kw.ptr()));

    nb::setattr(fig.attr("grid"), "visible", nb::bool_(false));
    nb::setattr(fig.attr("axis"), "visible", nb::bool_(false));
    nb::setattr(fig.attr("title"), "text_font_size", nb::str("14px"));
    nb::setattr(fig.attr("title"), "text_color", global("TEXT_COLOR"));

    // The wires are counted out one by one, so their number must be an integer here.
    draw_wires(fig, geo, index_value(n));

    nb::object gate_cls = import_name("velmora.quantum.ir.digital.gate", "Gate");
    import_name("velmora.quantum.ir.digital.gate", "ParametricGate");
    nb::object measurement_cls = import_name("velmora.quantum.ir.digital.measurement", "Measurement");

    // Instructions and layers pairwise, up to the shorter of the two; the list's length is read at
    // each step, as iterating it would.
    for (std::size_t i = 0; i < layers.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(instructions.ptr()));
         ++i) {
        nb::object inst = instructions[i];
        nb::object cx = geo.layer_x(layers[i]);
        if (is_instance(inst, gate_cls))
            draw_gate(fig, geo, inst, cx);
        else if (is_instance(inst, measurement_cls))
            draw_measurement(fig, geo, inst, cx);
        // Conditional instructions and anything else are not drawn.
    }
    return fig;
}

nb::object display_circuit(CallArgs& a) {
    nb::object show = import_name("bokeh.plotting", "show");
    nb::object args = nb::make_tuple(a[0]);
    nb::object kwargs = steal_or_throw(PyDict_Copy(a.kwargs(1).ptr()));
    nb::object get_figure = global("get_circuit_figure");
    nb::object fig = steal_or_throw(PyObject_Call(get_figure.ptr(), args.ptr(), kwargs.ptr()));
    show(fig);
    return nb::object();
}

}  // namespace

VELMORA_MODULE(drawkit, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Dict", "List", "Optional", "Tuple"});
    m.import_as("numpy", "np");  // loaded with the module, though no drawing needs it

    m.all({"get_circuit_figure", "display_circuit"});

    // Layout, in plot units.
    m.attr("WIRE_SPACING") = 60;
    m.attr("LAYER_WIDTH") = 70;
    m.attr("LEFT_MARGIN") = 80;
    m.attr("TOP_MARGIN") = 40;
    m.attr("GATE_SIZE") = 42;

    // Colours.
    m.attr("WIRE_COLOR") = "#94A3B8";
    m.attr("GATE_COLOR_1Q") = "#06B6D4";
    m.attr("GATE_COLOR_2Q") = "#F59E0B";
    m.attr("GATE_COLOR_3Q") = "#EF4444";
    m.attr("MEASURE_COLOR") = "#10B981";
    m.attr("TEXT_COLOR") = "#1E293B";
    m.attr("BACKGROUND_COLOR") = "#FAFAFA";

    m.def(def("_assign_layers", {arg("instructions", "List"), arg("n_qubits", "int")}, assign_layers)
              .with_doc(kAssignLayersDoc)
              .with_returns("List[int]"));
    m.def(def("get_circuit_figure", {arg("circuit", "DigitalCircuit"), varkw("assignments")},
              get_circuit_figure)
              .with_doc(kFigureDoc));
    m.def(def("display_circuit", {arg("circuit", "DigitalCircuit"), varkw("assignments")},
              display_circuit)
              .with_doc(kDisplayDoc)
              .with_returns("None"));
}
