// velmora.quantum.ir.digital.conditional: classical control of the digital IR. A condition reads
// its classical bits big-endian (the first listed bit is the most significant) as one unbounded
// integer and compares it with `value`; a conditional instruction guards one gate with it.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"

#include <initializer_list>
#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc = "Classical conditions for experimental digital dynamic circuits.";

// `a <op> b` on Python numbers (unbounded integers stay exact).
nb::object number_op(PyObject* (*op)(PyObject*, PyObject*), nb::handle a, nb::handle b) {
    return steal_or_throw(op(a.ptr(), b.ptr()));
}

// ---- ClassicalCondition ---------------------------------------------------------------------

nb::object check_clbits(CallArgs& a) {
    return check_index_tuple(a[1], "ClassicalCondition requires at least one clbit.",
                             "Classical bit indices must be non-negative: ", "Duplicate classical bit indices: ");
}

// `values` holds only the fields that passed, so a failed `clbits` reads as the empty tuple and
// only the sign check applies. The bound 2**len(clbits) is compared as an exact integer, so a
// value of any size is judged correctly.
nb::object check_value(CallArgs& a) {
    nb::handle v = a[1];
    nb::object clbits = a[2].attr("get")("clbits", nb::tuple());
    if (compare(v, nb::int_(0), Py_LT))
        raise(PyExc_ValueError, Text("ClassicalCondition value must be non-negative: ") << str_of(v));
    Py_ssize_t n = py_len(clbits);
    if (n > 0) {
        nb::object bound = number_op(PyNumber_Lshift, nb::int_(1), nb::int_(n));
        if (compare(v, bound, Py_GE))
            raise(PyExc_ValueError, Text("ClassicalCondition value ") << str_of(v) << " does not fit in " << n << " bits.");
    }
    return nb::borrow(v);
}

nb::object check_operator(CallArgs& a) {
    nb::handle v = a[1];
    if (compare(v, nb::str("=="), Py_EQ) || compare(v, nb::str("!="), Py_EQ)) return nb::borrow(v);
    raise(PyExc_ValueError, Text("ClassicalCondition operator must be '==' or '!=', got ") << repr_of(v) << ".");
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
        nb::object level = int_of(get_item(cbits, bit));
        current = number_op(PyNumber_Or, number_op(PyNumber_Lshift, current, one), level);
    }
    nb::object value = self.attr("value");
    int op = compare(self.attr("operator"), nb::str("=="), Py_EQ) ? Py_EQ : Py_NE;
    return steal_or_throw(PyObject_RichCompare(current.ptr(), value.ptr(), op));
}

// "ClassicalCondition(c[0,1] == 2)"
nb::object condition_label(CallArgs& a) {
    nb::handle self = a[0];
    return (Text("ClassicalCondition(c[") << comma_joined(self.attr("clbits")) << "] " << self.attr("operator") << " "
                                          << self.attr("value") << ")")
        .str();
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
    b.method(leaf_children());
    b.make_record();
}

// ---- ConditionalInstruction -----------------------------------------------------------------

// Whatever a gate or condition subclass returns as its label or text form (any code points, lone
// surrogates included) passes through unchanged.
nb::object instruction_label(CallArgs& a) {
    nb::str condition_label = str_of(a[0].attr("condition").attr("print_node")());
    return (Text("If(") << condition_label << ")").str();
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
    nb::str condition_label = str_of(self.attr("condition").attr("print_node")());
    nb::str gate_text = str_of(self.attr("instruction"));
    return (Text("if ") << condition_label << ": " << gate_text).str();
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

VELMORA_MODULE(conditional, m) {
    m.doc(kModuleDoc);

    m.import_from("typing", {"Tuple"});
    m.import_from("pydantic.v1", {"validator"});
    m.import_from("pydantic.v1.dataclasses", {"dataclass"});
    m.import_from("velmora.quantum.ir.digital.gate", {"Gate"});

    m.all({"ClassicalCondition", "ConditionalInstruction"});

    build_classical_condition(m);
    build_conditional_instruction(m);
}
