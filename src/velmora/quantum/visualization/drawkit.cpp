// velmora.quantum.visualization.drawkit: the drawing of a digital circuit as a bokeh figure, one
// wire per qubit (qubit 0 on top) and one column per layer. The layer assignment and the plot
// geometry are the core's (core/circuit_layout.h); this file reads the circuit, the module's layout
// constants and bokeh, and makes one glyph call per element. bokeh and the IR modules are imported
// only when a drawing is made.
#include "bind/function.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/circuit_layout.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;
using velmora::core::BoxExtent;
using velmora::core::CircuitGeometry;
using velmora::core::LayerAssigner;
using velmora::core::LayoutConstants;
using velmora::core::PlotNumber;
using velmora::core::WireRange;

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

// A core failure as the interpreter's own error.
template <class Body>
nb::object with_core_errors(Body&& body) {
    try {
        return body();
    } catch (const std::overflow_error& e) {
        raise(PyExc_OverflowError, e.what());
    }
}

nb::object concat(nb::handle a, nb::handle b) { return steal_or_throw(PyUnicode_Concat(a.ptr(), b.ptr())); }

// A qubit or layer index: an int as it is, another number through int(), anything else TypeError.
std::int64_t index_of(nb::handle v, const char* what) { return as_long_long(int_of_number(v, what)); }

std::vector<std::int64_t> indices_of(nb::handle items, const char* what) {
    std::vector<std::int64_t> out;
    for (nb::handle v : items) out.push_back(index_of(v, what));
    return out;
}

// The wires an instruction occupies: the targets of a gate, the qubits of a measurement, none for
// any other instruction. A wire between two targets of a gate stays free for other instructions.
// Qubit indices are keys as they are (equal indices share one wire, an unhashable one is the
// mapping's TypeError); `wire_ids` numbers each distinct index for the core.
std::vector<WireRange> occupied_wires(nb::handle inst, nb::handle gate_cls, nb::handle measurement_cls,
                                      nb::dict& wire_ids) {
    std::vector<WireRange> ranges;
    nb::object qubits;
    if (is_instance(inst, gate_cls))
        qubits = inst.attr("targets");
    else if (is_instance(inst, measurement_cls))
        qubits = inst.attr("qubits");
    else
        return ranges;
    for (nb::handle q : qubits) {
        PyObject* known = PyDict_GetItemWithError(wire_ids.ptr(), q.ptr());  // borrowed
        std::int64_t id;
        if (known) {
            id = as_long_long(known);
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            id = static_cast<std::int64_t>(PyDict_Size(wire_ids.ptr()));
            nb::object value = nb::int_(id);
            if (PyDict_SetItem(wire_ids.ptr(), q.ptr(), value.ptr()) < 0) throw nb::python_error();
        }
        ranges.push_back({id, id});
    }
    return ranges;
}

nb::object assign_layers(CallArgs& a) {
    int_of_number(a[1], "n_qubits");  // checked before any instruction; no other effect
    nb::object it = steal_or_throw(PyObject_GetIter(a[0].ptr()));
    LayerAssigner assigner;
    nb::dict wire_ids;
    nb::list layers;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object inst = nb::steal(raw);
        nb::object gate_cls = import_name("velmora.quantum.ir.digital.gate", "Gate");
        nb::object measurement_cls = import_name("velmora.quantum.ir.digital.measurement", "Measurement");
        std::vector<WireRange> ranges = occupied_wires(inst, gate_cls, measurement_cls, wire_ids);
        layers.append(nb::int_(assigner.place(ranges)));
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return layers;
}

// ---- drawing --------------------------------------------------------------------------------

nb::object py_coord(PlotNumber v) {
    if (v.is_integer()) return nb::int_(v.integer());
    return nb::float_(v.to_double());
}
nb::object py_coord(double v) { return nb::float_(v); }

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
void square_box(nb::handle fig, double cx, PlotNumber y, const char* fill_constant) {
    glyph(fig, "rect",
          {{"x", list_of(nb::float_(cx))},
           {"y", list_of(py_coord(y))},
           {"width", global("GATE_SIZE")},
           {"height", global("GATE_SIZE")},
           {"fill_color", global(fill_constant)},
           {"line_color", global("TEXT_COLOR")},
           {"line_width", nb::int_(1)}});
}

// A white bold box label whose bottom sits 7 units below the box centre y.
template <class Y>
void box_label(nb::handle fig, double cx, Y y, nb::handle label, const char* font_size) {
    glyph(fig, "text",
          {{"x", list_of(nb::float_(cx))},
           {"y", list_of(py_coord(y))},
           {"text", list_of(label)},
           {"text_align", nb::str("center")},
           {"text_baseline", nb::str("bottom")},
           {"text_font_size", nb::str(font_size)},
           {"text_color", nb::str("white")},
           {"text_font_style", nb::str("bold")}});
}

void draw_wires(nb::handle fig, const CircuitGeometry& geo, std::int64_t n) {
    for (std::int64_t q = 0; q < n; ++q) {
        PlotNumber y = geo.qubit_y(q);
        glyph(fig, "line",
              {{"x", list_of(py_coord(geo.wire_start_x()), py_coord(geo.wire_end_x()))},
               {"y", list_of(py_coord(y), py_coord(y))},
               {"line_color", global("WIRE_COLOR")},
               {"line_width", nb::float_(1.5)}});
        glyph(fig, "text",
              {{"x", list_of(py_coord(geo.wire_label_x()))},
               {"y", list_of(py_coord(y - PlotNumber(6)))},
               {"text", list_of(text("q" + std::to_string(q)))},
               {"text_align", nb::str("right")},
               {"text_baseline", nb::str("bottom")},
               {"text_font_size", nb::str("11px")},
               {"text_color", global("TEXT_COLOR")}});
    }
}

void draw_gate(nb::handle fig, const CircuitGeometry& geo, nb::handle gate, double cx) {
    nb::object target_list = to_list(gate.attr("targets"));
    nb::object label = gate.attr("print_node")();  // before anything of the gate is drawn
    std::vector<std::int64_t> targets = indices_of(target_list, "qubit index");
    if (targets.size() == 1) {
        PlotNumber c = geo.qubit_y(targets[0]);
        square_box(fig, cx, c, "GATE_COLOR_1Q");
        box_label(fig, cx, c - PlotNumber(7), label, "11px");
    } else if (targets.size() == 2) {
        // Dot on the first target, box on the second, whatever the gate; the connector goes first,
        // beneath both.
        PlotNumber a = geo.qubit_y(targets[0]);
        PlotNumber b = geo.qubit_y(targets[1]);
        glyph(fig, "line",
              {{"x", list_of(nb::float_(cx), nb::float_(cx))},
               {"y", list_of(py_coord(b < a ? b : a), py_coord(a < b ? b : a))},
               {"line_color", global("TEXT_COLOR")},
               {"line_width", nb::int_(2)}});
        glyph(fig, "scatter",
              {{"x", list_of(nb::float_(cx))},
               {"y", list_of(py_coord(a))},
               {"size", nb::int_(10)},
               {"fill_color", global("TEXT_COLOR")},
               {"line_color", global("TEXT_COLOR")}});
        square_box(fig, cx, b, "GATE_COLOR_2Q");
        box_label(fig, cx, b - PlotNumber(7), label, "10px");
    } else {
        // One tall box over every wire from the highest target to the lowest. Its centre is the
        // mean of the targets' wires, which a gate forced to hold no targets does not have.
        if (targets.empty()) raise(PyExc_ZeroDivisionError, "division by zero");
        std::vector<PlotNumber> ys;
        for (std::int64_t q : targets) ys.push_back(geo.qubit_y(q));
        BoxExtent box = velmora::core::box_extent(ys);
        glyph(fig, "rect",
              {{"x", list_of(nb::float_(cx))},
               {"y", list_of(nb::float_(box.centre))},
               {"width", global("GATE_SIZE")},
               {"height", add(py_coord(box.span), global("GATE_SIZE"))},
               {"fill_color", global("GATE_COLOR_3Q")},
               {"line_color", global("TEXT_COLOR")},
               {"line_width", nb::int_(1)},
               {"fill_alpha", nb::float_(0.85)}});
        box_label(fig, cx, box.centre - 7.0, label, "9px");
    }
}

void draw_measurement(nb::handle fig, const CircuitGeometry& geo, nb::handle measurement, double cx) {
    for (nb::handle q : measurement.attr("qubits")) {
        PlotNumber c = geo.qubit_y(index_of(q, "qubit index"));
        square_box(fig, cx, c, "MEASURE_COLOR");
        box_label(fig, cx, c - PlotNumber(7), nb::str("M"), "13px");
    }
}

}  // namespace

namespace {

// A number of the layout as the drawing's arithmetic sees it: an int (or any integer type) exact, a
// float as it is, another number through its float conversion; anything else is a TypeError.
PlotNumber plot_number(nb::handle v) {
    if (PyLong_Check(v.ptr())) return as_long_long(v);
    if (PyFloat_Check(v.ptr())) return PlotNumber::real(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyIndex_Check(v.ptr())) return as_long_long(steal_or_throw(PyNumber_Index(v.ptr())));
    return PlotNumber::real(as_double(v));
}

// The layout constants as they are bound now. Each keeps its own type, so a constant rebound to a
// float turns only the coordinates computed from it into floats.
LayoutConstants layout_constants() {
    PlotNumber left_margin = plot_number(global("LEFT_MARGIN"));
    PlotNumber layer_width = plot_number(global("LAYER_WIDTH"));
    PlotNumber top_margin = plot_number(global("TOP_MARGIN"));
    PlotNumber wire_spacing = plot_number(global("WIRE_SPACING"));
    return {wire_spacing, layer_width, left_margin, top_margin};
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
    return with_core_errors([&]() -> nb::object {
        nb::handle circuit = a[0];
        nb::object n = circuit.attr("n_qubits");
        nb::list instructions = nb::borrow<nb::list>(to_list(circuit.attr("instructions")));
        nb::object layer_list = global("_assign_layers")(instructions, n);
        std::vector<std::int64_t> layers = indices_of(layer_list, "layer index");

        // The sizes follow n as it is: a float n gives float sizes, and the figure is still made;
        // only counting out the wires needs an integer.
        CircuitGeometry geo(layout_constants(), plot_number(n), velmora::core::layer_count(layers));

        nb::object name = circuit.attr("name");
        if (!truth(name)) name = nb::str("DigitalCircuit");
        // Built from Python strings, so that any text of the name (NUL, lone surrogates) is kept.
        nb::object title = concat(concat(concat(py_format(name), nb::str(" (")), py_format(n)), nb::str(kTitleQubits));

        nb::dict kw;
        kw["title"] = title;
        kw["width"] = py_coord(geo.width());
        kw["height"] = py_coord(geo.height());
        kw["toolbar_location"] = nb::str("above");
        kw["background_fill_color"] = global("BACKGROUND_COLOR");
        kw["x_range"] = nb::make_tuple(nb::int_(0), py_coord(geo.width()));
        kw["y_range"] = nb::make_tuple(nb::int_(0), py_coord(geo.height()));
        nb::object empty = steal_or_throw(PyTuple_New(0));
        nb::object fig = steal_or_throw(PyObject_Call(figure.ptr(), empty.ptr(), kw.ptr()));

        nb::setattr(fig.attr("grid"), "visible", nb::bool_(false));
        nb::setattr(fig.attr("axis"), "visible", nb::bool_(false));
        nb::setattr(fig.attr("title"), "text_font_size", nb::str("14px"));
        nb::setattr(fig.attr("title"), "text_color", global("TEXT_COLOR"));

        // The wires are counted out one by one, so their number must be an integer here.
        draw_wires(fig, geo, as_long_long(steal_or_throw(PyNumber_Index(n.ptr()))));

        nb::object gate_cls = import_name("velmora.quantum.ir.digital.gate", "Gate");
        import_name("velmora.quantum.ir.digital.gate", "ParametricGate");
        nb::object measurement_cls = import_name("velmora.quantum.ir.digital.measurement", "Measurement");

        // Instructions and layers pairwise, up to the shorter of the two; the list's length is read
        // at each step, as iterating it would.
        for (std::size_t i = 0; i < layers.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(instructions.ptr()));
             ++i) {
            nb::object inst = instructions[i];
            double cx = geo.layer_x(layers[i]);
            if (is_instance(inst, gate_cls))
                draw_gate(fig, geo, inst, cx);
            else if (is_instance(inst, measurement_cls))
                draw_measurement(fig, geo, inst, cx);
            // Conditional instructions and anything else are not drawn.
        }
        return fig;
    });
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
