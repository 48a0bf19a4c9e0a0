// velmora.quantum.ir.digital.measurement: the measurement instruction of the digital IR and the
// enumeration of its bases. A measurement is a frozen record, not a gate: it has no targets and no
// matrix; bit i of `bits` receives the outcome of qubit i of `qubits`.
#include "bind/classes.h"
#include "bind/enums.h"
#include "bind/pyops.h"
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

ModuleGlobals global;  // this module's globals, read at use time

nb::object check_qubits(CallArgs& a) {
    return check_index_tuple(a[1], "Measurement must target at least one qubit.",
                             "Qubit indices must be non-negative: ", "Duplicate qubit indices: ");
}

// `values` holds only the fields that passed, so a failed `qubits` reads as the empty tuple.
nb::object check_bits(CallArgs& a) {
    nb::handle v = a[1];
    nb::object qubits = a[2].attr("get")("qubits", nb::tuple());
    if (v.is_none()) return qubits;  // the very tuple object of `qubits`
    Py_ssize_t n_bits = py_len(v);
    Py_ssize_t n_qubits = py_len(qubits);
    if (n_bits != n_qubits) {
        raise(PyExc_ValueError, Text("bits length ") << n_bits << " must match qubits length " << n_qubits << ".");
    }
    // Repeated classical bits are allowed: two qubits may write one bit.
    if (any_negative(v)) raise(PyExc_ValueError, Text("Classical bit indices must be non-negative: ") << str_of(v));
    return nb::borrow(v);
}

nb::object print_node(CallArgs& a) {
    return (Text("Measure(") << a[0].attr("basis").attr("value") << ")").str();
}

// "Measure[q0,q1] → c[b0,b1]"; an unvalidated object with empty bits falls back to the qubits.
nb::object measurement_str(CallArgs& a) {
    nb::handle self = a[0];
    nb::object qubits = self.attr("qubits");
    nb::object bits = self.attr("bits");
    bool truthy = truth(bits);
    return (Text("Measure[") << comma_joined(qubits) << "] \xe2\x86\x92 c[" << comma_joined(truthy ? bits : qubits) << "]")
        .str();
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
    b.method(leaf_children());
    b.method(def("__str__", {arg("self")}, measurement_str).with_returns("str"));
    b.make_record();
}

}  // namespace

VELMORA_MODULE(measurement, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("enum", {"Enum"});
    m.import_from("typing", {"Optional", "Tuple"});
    m.import_from("pydantic.v1", {"validator"});
    m.import_from("pydantic.v1.dataclasses", {"dataclass"});

    m.all({"MeasurementBasis", "Measurement"});

    build_measurement_basis(m);
    build_measurement(m);
}
