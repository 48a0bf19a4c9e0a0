// velmora.quantum.compiler.passes.digital.passes: two rewriting passes over the flat instruction
// sequence of a digital circuit. One drops parametric gates that do nothing, the other drops
// neighbouring gates that undo each other. Both return a new circuit holding the input's own nodes.
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/identity_check.h"
#include "core/interrupt.h"

#include <cstddef>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kScalarModule = "velmora.quantum.ir.scalar";

const char* kModuleDoc =
    "Rewriting passes over digital circuits.\n"
    "\n"
    "The passes read a circuit as its flat, ordered instruction sequence: neighbours are\n"
    "neighbours in that sequence, and any instruction that is not a gate (a measurement, a\n"
    "conditional instruction) stays where it is and separates the gates on either side of it.\n"
    "Each pass returns a new circuit; the input circuit is never changed.\n";

// Parameters closer than this to cancelling (|a + b|) make two rotations of one class a pair.
constexpr double kOppositeTolerance = 1e-10;
// How far from the identity the product of two general one-qubit gates may lie to make a pair.
constexpr double kProductTolerance = 1e-10;

ModuleGlobals global;  // this module's globals, read at use time
Pin g_gate_module;     // velmora.quantum.ir.digital.gate

// Runs `body`. An exception of class Exception (or a subclass) raised inside it yields false;
// anything else (KeyboardInterrupt, SystemExit) passes through.
template <class Body>
bool false_on_exception(Body body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

// Evaluates the gate's parameters without assignments: true when they evaluate, false when one
// needs an assignment (the scalar system's UnboundVariableError, looked up when it is raised).
// Every other exception propagates.
bool evaluates_without_assignments(nb::handle gate) {
    try {
        gate.attr("_eval_params")();
        return true;
    } catch (nb::python_error& e) {
        if (e.matches(import_name(kScalarModule, "UnboundVariableError"))) return false;
        throw;
    }
}

// Whether any element of `params` is an instance of `variable`; stops at the first.
bool any_variable(nb::handle params, nb::handle variable) {
    for (nb::handle p : params)
        if (is_instance(p, variable)) return true;
    return false;
}

// The square complex matrix held by `mat`, or false when it is not a two-dimensional square array.
bool square_matrix(nb::handle mat, nb::object& owner, ComplexArray& view) {
    view = as_complex_array(mat, owner);
    return view.ndim() == 2 && view.shape(0) == view.shape(1);
}

// Every pair of parameter values, position by position up to the shorter tuple, sums to less
// than the tolerance in absolute value.
bool parameters_opposite(nb::handle a, nb::handle b) {
    nb::object a_vals = a.attr("_eval_params")();
    nb::object b_vals = b.attr("_eval_params")();
    nb::object tolerance = nb::float_(kOppositeTolerance);
    nb::object a_it = steal_or_throw(PyObject_GetIter(a_vals.ptr()));
    nb::object b_it = steal_or_throw(PyObject_GetIter(b_vals.ptr()));
    for (;;) {
        nb::object av = nb::steal(PyIter_Next(a_it.ptr()));
        if (!av.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return true;
        }
        nb::object bv = nb::steal(PyIter_Next(b_it.ptr()));
        if (!bv.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return true;
        }
        nb::object magnitude = steal_or_throw(PyNumber_Absolute(add(av, bv).ptr()));
        if (!compare(magnitude, tolerance, Py_LT)) return false;
    }
}

// Applying `a` then `b` leaves every state as it was: b.matrix() @ a.matrix() is the identity.
// Negating the parameters is not enough for the general one-qubit gates (U3(t, p, l) is undone by
// U3(-t, -l, -p), not by U3(-t, -p, -l)), so their pair test compares matrices.
bool matrices_undo_each_other(nb::handle a, nb::handle b) {
    nb::object a_owner, b_owner;
    ComplexArray a_mat, b_mat;
    if (!square_matrix(a.attr("matrix")(), a_owner, a_mat)) return false;
    if (!square_matrix(b.attr("matrix")(), b_owner, b_mat)) return false;
    if (a_mat.shape(0) != b_mat.shape(0)) return false;
    return velmora::core::product_is_identity_within(a_mat.data(), b_mat.data(), a_mat.shape(0),
                                                      kProductTolerance);
}

nb::object are_inverse_pair(CallArgs& args) {
    nb::handle a = args[0], b = args[1];
    nb::object gate = global("Gate");
    if (!is_instance(a, gate) || !is_instance(b, gate)) return nb::bool_(false);
    if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return nb::bool_(false);
    if (compare(a.attr("targets"), b.attr("targets"), Py_NE)) return nb::bool_(false);

    nb::object self_inverse = nb::make_tuple(global("H"), global("X"), global("Z"), global("CX"));
    if (is_instance(a, self_inverse)) return nb::bool_(true);

    nb::object parametric = global("ParametricGate");
    if (!is_instance(a, parametric) || !is_instance(b, parametric)) return nb::bool_(false);
    nb::object variable = import_name(kScalarModule, "Variable");
    if (any_variable(a.attr("params"), variable) || any_variable(b.attr("params"), variable))
        return nb::bool_(false);

    nb::object general = nb::make_tuple(g_gate_module.get().attr("U2"), g_gate_module.get().attr("U3"), g_gate_module.get().attr("U"));
    if (is_instance(a, general))
        return nb::bool_(false_on_exception([&] { return matrices_undo_each_other(a, b); }));
    return nb::bool_(false_on_exception([&] { return parameters_opposite(a, b); }));
}

// DigitalCircuit(n_qubits=..., instructions=(...), n_cbits=..., name=...) with the input's own
// register sizes and name.
nb::object rebuilt_circuit(nb::handle circuit, nb::handle instructions) {
    nb::object tuple = to_tuple(instructions);
    nb::dict kwargs;
    kwargs["n_qubits"] = circuit.attr("n_qubits");
    kwargs["instructions"] = tuple;
    kwargs["n_cbits"] = circuit.attr("n_cbits");
    kwargs["name"] = circuit.attr("name");
    return global("DigitalCircuit")(**kwargs);
}

// ---- when the pair test depends on its two nodes alone ----------------------------------------
//
// The sweeps below may skip the neighbour pairs that an earlier sweep already tested only when a
// repeated test is sure to give the same answer. That holds for this module's own pair test on the
// standard gate classes; a replaced `_are_inverse_pair` or a gate subclass (whose methods may answer
// differently from call to call) takes the plain full sweeps, which call the pair test exactly as
// the sweep rule states.

Pin g_own_pair_test;             // this module's `_are_inverse_pair`, as loaded
Pin g_gate_class;                // Gate
PinSet g_standard_gate_classes;  // the gate module's exported classes

void record_pair_test(nb::handle m) {
    g_own_pair_test.set(m.attr("_are_inverse_pair"));
    nb::handle gate_module = g_gate_module.get();
    g_gate_class.set(gate_module.attr("Gate"));
    g_standard_gate_classes.reset();
    for (nb::handle name : gate_module.attr("__all__")) g_standard_gate_classes.insert(gate_module.attr(name));
}

bool pair_test_is_pure(nb::handle nodes) {
    if (!global.still("_are_inverse_pair", g_own_pair_test)) return false;
    auto* gate = reinterpret_cast<PyTypeObject*>(g_gate_class.ptr());
    const Py_ssize_t n = PyList_GET_SIZE(nodes.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* type = Py_TYPE(PyList_GET_ITEM(nodes.ptr(), i));
        if (PyType_IsSubtype(type, gate) && !g_standard_gate_classes.contains(reinterpret_cast<PyObject*>(type)))
            return false;
    }
    return true;
}

// ---- inverse cancellation ----------------------------------------------------------------------

// Work counted per pair test or instruction (core/interrupt.h): this module's own tests run no
// Python code, so a sweep over a long circuit stops for signals only through this count.
constexpr std::uint64_t kTestWork = 512;

bool pair_at(nb::handle left, nb::handle right) {
    velmora::core::count_work(kTestWork);
    return truth(global("_are_inverse_pair")(left, right));
}

// The sweep rule as it stands: left-to-right sweeps, each dropping the leftmost non-overlapping
// neighbour pairs and testing every neighbour pair it reaches, until a sweep drops nothing. The
// pair test may run Python code that reaches the list and changes it: its length is read at every
// step and its items are indexed as `instructions[i]` does, as the rule's own loop reads them.
nb::object full_sweeps(nb::object nodes) {
    auto len = [&] { return PyList_GET_SIZE(nodes.ptr()); };
    auto item = [&](Py_ssize_t i) { return steal_or_throw(PySequence_GetItem(nodes.ptr(), i)); };
    for (;;) {
        bool changed = false;
        nb::list kept;
        for (Py_ssize_t i = 0; i < len();) {
            if (i + 1 < len() && pair_at(item(i), item(i + 1))) {
                i += 2;
                changed = true;
            } else {
                kept.append(item(i));
                i += 1;
            }
        }
        nodes = std::move(kept);
        if (!changed) return nodes;
    }
}

// The same sweeps for a pair test that depends on its two nodes alone. A neighbour pair that
// survives a sweep was tested in it (its left node was a scan position) and answered no, so it
// answers no again; only the neighbours that a sweep brings together can form a pair in the next
// sweep, and each later sweep visits just those places, left to right, as a full sweep meets them.
// The result is the one full sweeps give, in time linear in the circuit's length even for nested
// pairs such as a circuit followed by its mirror image, which full sweeps unwind in quadratic time.
//
// The nodes are held here, out of reach of Python code: this module's pair test runs some (a
// parameter's evaluation, a replaced module global), which must not change what the sweeps index.
nb::object rejoining_sweeps(nb::handle nodes) {
    const Py_ssize_t n = PyList_GET_SIZE(nodes.ptr());
    std::vector<nb::object> items;
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PyList_GET_ITEM(nodes.ptr(), i)));
    auto node = [&](Py_ssize_t i) -> nb::handle { return items[static_cast<std::size_t>(i)]; };
    auto is_pair = [&](Py_ssize_t i, Py_ssize_t j) { return pair_at(node(i), node(j)); };
    std::vector<char> alive(static_cast<std::size_t>(n), 1);
    // Left members of the neighbour pairs that the last sweep brought together, in sequence order.
    std::vector<Py_ssize_t> rejoined;
    auto mark_rejoined = [&](Py_ssize_t left) {
        if (left >= 0 && (rejoined.empty() || rejoined.back() != left)) rejoined.push_back(left);
    };

    // First sweep: every neighbour pair is new.
    Py_ssize_t last_kept = -1;
    for (Py_ssize_t i = 0; i < n;) {
        if (i + 1 < n && is_pair(i, i + 1)) {
            alive[i] = alive[i + 1] = 0;
            mark_rejoined(last_kept);
            i += 2;
        } else {
            last_kept = i;
            i += 1;
        }
    }

    std::vector<Py_ssize_t> prev(static_cast<std::size_t>(n), -1), next(static_cast<std::size_t>(n), -1);
    Py_ssize_t before = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!alive[i]) continue;
        prev[i] = before;
        if (before >= 0) next[before] = i;
        before = i;
    }

    // Later sweeps: only the rejoined places, left to right, as a full sweep would meet them.
    std::vector<Py_ssize_t> places;
    while (!rejoined.empty()) {
        places.swap(rejoined);
        rejoined.clear();
        for (Py_ssize_t x : places) {
            if (!alive[x]) continue;  // taken as the right member of a pair earlier in this sweep
            Py_ssize_t y = next[x];
            if (y < 0 || !is_pair(x, y)) continue;
            alive[x] = alive[y] = 0;
            Py_ssize_t left = prev[x], right = next[y];
            if (left >= 0) next[left] = right;
            if (right >= 0) prev[right] = left;
            mark_rejoined(left);
        }
    }

    nb::list kept;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (alive[i]) kept.append(node(i));
    return kept;
}

nb::object cancel_inverse_gates(CallArgs& args) {
    nb::handle circuit = args[0];
    nb::object nodes = to_list(circuit.attr("instructions"));
    nb::object kept = pair_test_is_pure(nodes) ? rejoining_sweeps(nodes) : full_sweeps(nodes);
    return rebuilt_circuit(circuit, kept);
}

nb::object remove_identity_gates(CallArgs& args) {
    nb::handle circuit = args[0];
    const double tol = as_double(builtin("float")(args[1]));

    nb::object variable = import_name(kScalarModule, "Variable");
    nb::object parametric = global("ParametricGate");
    nb::list kept;
    for (nb::handle inst : circuit.attr("instructions")) {
        velmora::core::count_work(kTestWork);
        if (is_instance(inst, parametric) && !any_variable(inst.attr("params"), variable)) {
            // A parameter that needs an assignment (a variable inside an expression) cannot be
            // evaluated here; such a gate is left in place, as the pair test leaves it. Any other
            // failure of the evaluation leaves the pass.
            if (evaluates_without_assignments(inst)) {
                nb::object mat = inst.attr("matrix")();
                nb::object shape = mat.attr("shape");  // a gate without a matrix fails here
                nb::object owner;
                ComplexArray view;
                if (square_matrix(mat, owner, view) &&
                    velmora::core::is_identity_within(view.data(), view.shape(0), tol))
                    continue;
            }
        }
        kept.append(inst);
    }
    return rebuilt_circuit(circuit, kept);
}

}  // namespace

VELMORA_MODULE(passes, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Sequence", "Tuple"});
    m.import_as("numpy", "np");
    m.import_from("velmora.quantum.ir.digital.circuit", {"DigitalCircuit", "Instruction"});
    m.import_from("velmora.quantum.ir.digital.gate", {"Gate", "ParametricGate", "H", "X", "Z", "RZ", "CX"});
    m.import_from("velmora.quantum.ir.digital.measurement", {"Measurement"});
    m.import_from("velmora.quantum.ir.scalar", {"cast"});
    g_gate_module.set(import_module("velmora.quantum.ir.digital.gate"));

    m.all({"cancel_inverse_gates", "remove_identity_gates"});

    m.def(def("cancel_inverse_gates", {arg("circuit", "DigitalCircuit")}, cancel_inverse_gates)
              .with_doc("Remove adjacent pairs of gates that undo each other.\n"
                        "\n"
                        "Two neighbouring instructions form a pair when they are gates of the same\n"
                        "class on the same targets in the same order and either the class is H, X, Z\n"
                        "or CX, or both are parametric gates whose parameters are numbers that cancel\n"
                        "(for U2, U3 and U: whose matrices multiply to the identity). Sweeps repeat\n"
                        "until no pair is left; of three equal neighbours the first two go.")
              .with_returns("DigitalCircuit"));
    m.def(def("remove_identity_gates",
              {arg("circuit", "DigitalCircuit"), arg_default("tol", nb::float_(1e-10), "float")},
              remove_identity_gates)
              .with_doc("Remove parametric gates whose matrix is the identity within ``tol``.\n"
                        "\n"
                        "Every entry of the gate's matrix must lie within ``tol`` (absolute) of the\n"
                        "identity's. Gates whose parameters hold variables are kept.")
              .with_returns("DigitalCircuit"));
    m.def(def("_are_inverse_pair", {arg("a", "Instruction"), arg("b", "Instruction")}, are_inverse_pair)
              .with_doc("Whether instruction ``b`` undoes instruction ``a`` (see cancel_inverse_gates).")
              .with_returns("bool"));
    record_pair_test(m);
}
