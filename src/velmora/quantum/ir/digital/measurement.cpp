// velmora.quantum.ir.digital.measurement: the measurement instruction of the digital IR and the
// enumeration of its bases. A measurement is a frozen record, not a gate: it has no targets and no
// matrix; bit i of `bits` receives the outcome of qubit i of `qubits`.
#include "bind/classes.h"
#include "bind/enums.h"
#include "bind/rules.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc =
    "Measurement IR nodes for digital quantum circuits.\n"
    "\n"
    "Measurements collapse qubits to the computational basis and record the outcomes as classical\n"
    "bit results.\n";

nb::handle g_module;  // this module, kept for the life of the process

nb::object global(const char* name) { return module_global(g_module, name); }

// `len(obj)` as the interpreter computes it.
Py_ssize_t py_len(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// `any(x < 0 for x in items)`, stopping at the first negative entry.
bool any_negative(nb::handle items) {
    nb::object zero = nb::int_(0);
    for (nb::handle x : items) {
        int lt = PyObject_RichCompareBool(x.ptr(), zero.ptr(), Py_LT);
        if (lt < 0) throw nb::python_error();
        if (lt) return true;
    }
    return false;
}

// `len(set(items)) != len(items)`.
bool has_repeats(nb::handle items, Py_ssize_t n) {
    nb::object distinct = nb::steal(PySet_New(items.ptr()));
    if (!distinct.is_valid()) throw nb::python_error();
    return PySet_GET_SIZE(distinct.ptr()) != n;
}

// ValueError(prefix + str(value)); a failing str() raises its own error instead.
[[noreturn]] void raise_with_text(const char* prefix, nb::handle value) {
    PyErr_Format(PyExc_ValueError, "%s%S", prefix, value.ptr());
    throw nb::python_error();
}

// ",".join(str(x) for x in items)
std::string join_str(nb::handle items) {
    std::string out;
    bool first = true;
    for (nb::handle x : items) {
        if (!first) out += ",";
        out += str(x);
        first = false;
    }
    return out;
}

nb::object check_qubits(CallArgs& a) {
    nb::handle v = a[1];
    Py_ssize_t n = py_len(v);
    if (n == 0) raise(PyExc_ValueError, "Measurement must target at least one qubit.");
    // Sign before repeats: (2, -1, 2) reports the negative index.
    if (any_negative(v)) raise_with_text("Qubit indices must be non-negative: ", v);
    if (has_repeats(v, n)) raise_with_text("Duplicate qubit indices: ", v);
    return nb::borrow(v);
}

// `values` holds only the fields that passed, so a failed `qubits` reads as the empty tuple.
nb::object check_bits(CallArgs& a) {
    nb::handle v = a[1];
    nb::object qubits = a[2].attr("get")("qubits", nb::tuple());
    if (v.is_none()) return qubits;  // the very tuple object of `qubits`
    Py_ssize_t n_bits = py_len(v);
    Py_ssize_t n_qubits = py_len(qubits);
    if (n_bits != n_qubits) {
        PyErr_Format(PyExc_ValueError, "bits length %zd must match qubits length %zd.", n_bits, n_qubits);
        throw nb::python_error();
    }
    // Repeated classical bits are allowed: two qubits may write one bit.
    if (any_negative(v)) raise_with_text("Classical bit indices must be non-negative: ", v);
    return nb::borrow(v);
}

nb::object print_node(CallArgs& a) {
    nb::object value = a[0].attr("basis").attr("value");
    PyObject* text = PyObject_Format(value.ptr(), nullptr);
    if (!text) throw nb::python_error();
    return nb::str(("Measure(" + nb::cast<std::string>(nb::steal(text)) + ")").c_str());
}

// "Measure[q0,q1] → c[b0,b1]"; an unvalidated object with empty bits falls back to the qubits.
nb::object measurement_str(CallArgs& a) {
    nb::handle self = a[0];
    nb::object qubits = self.attr("qubits");
    nb::object bits = self.attr("bits");
    int truthy = PyObject_IsTrue(bits.ptr());
    if (truthy < 0) throw nb::python_error();
    std::string out = "Measure[" + join_str(qubits) + "] \xe2\x86\x92 c[" + join_str(truthy ? bits : qubits) + "]";
    return nb::str(out.c_str());
}

void build_measurement_basis(nb::handle m) {
    make_enum(m, "MeasurementBasis", nb::make_tuple(builtin("str"), global("Enum")), "Measurement basis options.",
              {{"Z", nb::str("Z")}, {"X", nb::str("X")}, {"Y", nb::str("Y")}});
}

void build_measurement(nb::handle m) {
    ClassBuilder b(m, "Measurement");
    b.doc("Measurement operation on one or more qubits.\n"
          "\n"
          "Attributes:\n"
          "    qubits: Qubit indices to measure (0-indexed).\n"
          "    bits: Classical bit indices to write the results to, one per qubit and of the same\n"
          "        length as ``qubits``. Defaults to ``qubits`` (bit i receives qubit i).\n"
          "    basis: Measurement basis. Defaults to ``MeasurementBasis.Z``.\n");
    b.field("qubits", "Tuple[int, ...]");
    b.field("bits", "Optional[Tuple[int, ...]]", nb::none());
    b.field("basis", "MeasurementBasis", global("MeasurementBasis").attr("Z"));
    b.validator("qubits", def("_check_qubits", {arg("cls"), arg("v")}, check_qubits));
    nb::dict always;
    always["always"] = nb::bool_(true);
    b.validator("bits", def("_check_bits", {arg("cls"), arg("v"), arg("values")}, check_bits), always);
    b.method(def("print_node", {arg("self")}, print_node).with_returns("str"));
    b.method(def("children", {arg("self")}, [](CallArgs&) -> nb::object { return nb::dict(); }).with_returns("dict"));
    b.method(def("__str__", {arg("self")}, measurement_str).with_returns("str"));
    b.make_record();
}

}  // namespace

NB_MODULE(measurement, m) {
    g_module = keep_module(m);
    m.attr("__doc__") = kModuleDoc;

    import_into(m, "enum", {"Enum"});
    import_into(m, "typing", {"Optional", "Tuple"});
    import_into(m, "pydantic.v1", {"validator"});
    import_into(m, "pydantic.v1.dataclasses", {"dataclass"});

    set_all(m, {"MeasurementBasis", "Measurement"});

    build_measurement_basis(m);
    build_measurement(m);
}
