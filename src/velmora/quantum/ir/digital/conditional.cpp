// velmora.quantum.ir.digital.conditional: classical control of the digital IR. A condition reads
// its classical bits big-endian (the first listed bit is the most significant) as one unbounded
// integer and compares it with `value`; a conditional instruction guards one gate with it.
#include "bind/classes.h"
#include "bind/rules.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc = "Classical conditions for experimental digital dynamic circuits.";

// `len(obj)` as the interpreter computes it.
Py_ssize_t py_len(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// Rich comparison as the interpreter evaluates `a <op> b` in a condition.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `any(x < 0 for x in items)`, stopping at the first negative entry.
bool any_negative(nb::handle items) {
    nb::object zero = nb::int_(0);
    for (nb::handle x : items)
        if (compare(x, zero, Py_LT)) return true;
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

// `a <op> b` on Python numbers (unbounded integers stay exact).
nb::object number_op(PyObject* (*op)(PyObject*, PyObject*), nb::handle a, nb::handle b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Text of an object as an f-string replacement field writes it.
std::string formatted(nb::handle obj) {
    PyObject* text = PyObject_Format(obj.ptr(), nullptr);
    if (!text) throw nb::python_error();
    return nb::cast<std::string>(nb::steal(text));
}

// ---- ClassicalCondition ---------------------------------------------------------------------

nb::object check_clbits(CallArgs& a) {
    nb::handle v = a[1];
    Py_ssize_t n = py_len(v);
    if (n == 0) raise(PyExc_ValueError, "ClassicalCondition requires at least one clbit.");
    // Sign before repeats: (2, -1, 2) reports the negative index.
    if (any_negative(v)) raise_with_text("Classical bit indices must be non-negative: ", v);
    if (has_repeats(v, n)) raise_with_text("Duplicate classical bit indices: ", v);
    return nb::borrow(v);
}

// `values` holds only the fields that passed, so a failed `clbits` reads as the empty tuple and
// only the sign check applies. The bound 2**len(clbits) is compared as an exact integer, so a
// value of any size is judged correctly.
nb::object check_value(CallArgs& a) {
    nb::handle v = a[1];
    nb::object clbits = a[2].attr("get")("clbits", nb::tuple());
    if (compare(v, nb::int_(0), Py_LT)) raise_with_text("ClassicalCondition value must be non-negative: ", v);
    Py_ssize_t n = py_len(clbits);
    if (n > 0) {
        nb::object bound = number_op(PyNumber_Lshift, nb::int_(1), nb::int_(n));
        if (compare(v, bound, Py_GE)) {
            PyErr_Format(PyExc_ValueError, "ClassicalCondition value %S does not fit in %zd bits.", v.ptr(), n);
            throw nb::python_error();
        }
    }
    return nb::borrow(v);
}

nb::object check_operator(CallArgs& a) {
    nb::handle v = a[1];
    if (compare(v, nb::str("=="), Py_EQ) || compare(v, nb::str("!="), Py_EQ)) return nb::borrow(v);
    PyErr_Format(PyExc_ValueError, "ClassicalCondition operator must be '==' or '!=', got %R.", v.ptr());
    throw nb::python_error();
}

// current = (current << 1) | int(cbits[bit]) over clbits in order, then the comparison. Entries
// are converted, not masked: an entry of 2 is or-ed in with its full value.
nb::object evaluate(CallArgs& a) {
    nb::handle self = a[0];
    nb::handle cbits = a[1];
    nb::object clbits = self.attr("clbits");
    nb::object one = nb::int_(1);
    nb::object current = nb::int_(0);
    for (nb::handle bit : clbits) {
        PyObject* entry = PyObject_GetItem(cbits.ptr(), bit.ptr());
        if (!entry) throw nb::python_error();
        nb::object level = py_int(nb::steal(entry));
        current = number_op(PyNumber_Or, number_op(PyNumber_Lshift, current, one), level);
    }
    nb::object value = self.attr("value");
    int op = compare(self.attr("operator"), nb::str("=="), Py_EQ) ? Py_EQ : Py_NE;
    PyObject* result = PyObject_RichCompare(current.ptr(), value.ptr(), op);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// "ClassicalCondition(c[0,1] == 2)"
nb::object condition_label(CallArgs& a) {
    nb::handle self = a[0];
    std::string out = "ClassicalCondition(c[";
    bool first = true;
    for (nb::handle bit : self.attr("clbits")) {
        if (!first) out += ",";
        out += str(bit);
        first = false;
    }
    out += "] " + formatted(self.attr("operator")) + " " + formatted(self.attr("value")) + ")";
    return nb::str(out.c_str());
}

void build_classical_condition(nb::handle m) {
    ClassBuilder b(m, "ClassicalCondition");
    b.doc("Condition that compares selected classical bits to an integer value.\n"
          "\n"
          "The classical bits are read in the given order as a big-endian bitstring, so\n"
          "``clbits=(0, 1)`` with ``value=2`` matches the classical state ``10``.\n");
    b.field("clbits", "Tuple[int, ...]");
    b.field("value", "int");
    b.field("operator", "str", nb::str("=="));
    b.validator("clbits", def("_check_clbits", {arg("cls"), arg("v")}, check_clbits));
    b.validator("value", def("_check_value", {arg("cls"), arg("v"), arg("values")}, check_value));
    b.validator("operator", def("_check_operator", {arg("cls"), arg("v")}, check_operator));
    b.method(def("evaluate", {arg("self"), arg("cbits")}, evaluate)
                 .with_doc("Return whether the condition holds for the classical register ``cbits``.")
                 .with_returns("bool"));
    b.method(def("print_node", {arg("self")}, condition_label).with_returns("str"));
    b.method(def("children", {arg("self")}, [](CallArgs&) -> nb::object { return nb::dict(); }).with_returns("dict"));
    b.make_record();
}

// ---- ConditionalInstruction -----------------------------------------------------------------

nb::object instruction_label(CallArgs& a) {
    return nb::str(("If(" + str(a[0].attr("condition").attr("print_node")()) + ")").c_str());
}

// Condition first, then the guarded gate: the reverse of the field order.
nb::object instruction_children(CallArgs& a) {
    nb::handle self = a[0];
    nb::dict out;
    out["condition"] = self.attr("condition");
    out["instruction"] = self.attr("instruction");
    return out;
}

// "if ClassicalCondition(c[0] == 1): X[1]"
nb::object instruction_str(CallArgs& a) {
    nb::handle self = a[0];
    std::string out = "if " + str(self.attr("condition").attr("print_node")()) + ": " + str(self.attr("instruction"));
    return nb::str(out.c_str());
}

void build_conditional_instruction(nb::handle m) {
    ClassBuilder b(m, "ConditionalInstruction");
    b.doc("Gate guarded by a classical condition.");
    b.field("instruction", "Gate");
    b.field("condition", "ClassicalCondition");
    b.property(def("targets", {arg("self")},
                   [](CallArgs& a) -> nb::object { return a[0].attr("instruction").attr("targets"); })
                   .with_returns("Tuple[int, ...]"));
    b.method(def("print_node", {arg("self")}, instruction_label).with_returns("str"));
    b.method(def("children", {arg("self")}, instruction_children).with_returns("dict"));
    b.method(def("__str__", {arg("self")}, instruction_str).with_returns("str"));
    b.make_record();
}

}  // namespace

NB_MODULE(conditional, m) {
    m.attr("__doc__") = kModuleDoc;

    import_into(m, "typing", {"Tuple"});
    import_into(m, "pydantic.v1", {"validator"});
    import_into(m, "pydantic.v1.dataclasses", {"dataclass"});
    import_into(m, "velmora.quantum.ir.digital.gate", {"Gate"});

    set_all(m, {"ClassicalCondition", "ConditionalInstruction"});

    build_classical_condition(m);
    build_conditional_instruction(m);
}
