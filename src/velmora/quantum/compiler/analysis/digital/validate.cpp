// velmora.quantum.compiler.analysis.digital.validate: the digital circuit validator. It runs three
// checks over a circuit (index ranges, measurement order and bases, unresolved parameters) and
// reports every problem found in one numbered ValidationError.
//
// The checks and the scalar walk are methods called through `self`, so a subclass that overrides
// one changes what `validate` collects; the options are read from the instance when needed.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

// Both the from-list import and the per-name fallback use this module path.
const char* kScalarModule = "velmora.quantum.ir.scalar";

const char* kModuleDoc =
    "Digital circuit validation pass.\n"
    "\n"
    "Checks that a ``DigitalCircuit`` IR node satisfies all preconditions before simulation:\n"
    "\n"
    "- All gate qubit indices are within [0, n_qubits).\n"
    "- All measurement qubit indices are within [0, n_qubits).\n"
    "- All parametric gate params are fully assigned (no unresolved variables) when\n"
    "  ``validate_params`` is true.\n";

const char* kValidatorDoc =
    "Validates a :class:`~velmora.quantum.ir.digital.circuit.DigitalCircuit`.\n"
    "\n"
    "Args:\n"
    "    validate_params: If True (default), report parametric gates whose params still contain\n"
    "        unresolved ``Variable`` nodes. If False, skip the parameter completeness check.\n";

// The scalar node classes the walk recognises, imported from the scalar system at every walk step.
enum ScalarClass { kVariable, kLiteral, kAssignedVariable, kNegative, kAdd, kMul, kDiv, kMin, kMax, kNumScalarClasses };
const char* const kScalarClassNames[kNumScalarClasses] = {"Variable", "Literal", "AssignedVariable", "Negative", "Add",
                                                          "Mul",      "Div",     "Min",              "Max"};

ModuleGlobals global;  // this module's globals, read at use time
Pin g_scalar_names;    // the tuple of kScalarClassNames, the import's from-list

// PyDict_SetItem does not take over the references, and a failure (for example an unhashable key)
// surfaces as the pending Python error.
void dict_set(nb::handle dict, nb::handle key, nb::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object py_index(Py_ssize_t i) {
    PyObject* r = PyLong_FromSsize_t(i);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Calls fn(index, instruction) for each element of `circuit.instructions`, read once.
template <class Fn>
void for_each_instruction(nb::handle circuit, Fn fn) {
    // The instructions attribute is read once, and the walk follows the Python iterator protocol,
    // so any iterable works. Indices count from 0 in iteration order.
    nb::object it = steal_or_throw(PyObject_GetIter(circuit.attr("instructions").ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        // PyIter_Next returns null both at the end and on error. PyErr_Occurred separates the two,
        // so an exception from the iterator propagates.
        nb::object inst = nb::steal(PyIter_Next(it.ptr()));
        if (!inst.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            return;
        }
        fn(i, inst);
    }
}

// Range test: `x >= bound or x < 0`, the bound read afresh from the circuit.
bool out_of_range(nb::handle x, nb::handle circuit, const char* bound_name) {
    // The comparisons are Python comparisons, and the bound is re-read on every call. With
    // n_qubits 3, a qubit 3 fails the first test and -1 fails the second. The second test runs
    // only when the first is false.
    return compare(x, circuit.attr(bound_name), Py_GE) || compare(x, nb::int_(0), Py_LT);
}

void append_all(nb::list& entries, nb::handle iterable) {
    for (nb::handle e : iterable) entries.append(e);
}

// ---- constructor and validate ------------------------------------------------------------------

nb::object validator_init(CallArgs& a) {
    // The positional slots are self, validate_params, supported_measurement_bases and
    // allow_mid_circuit_measurement, in the order build_validator declares them.
    nb::handle self = a[0];
    const bool validate_params = truth(a[1]);
    const bool allow_mid = truth(a[3]);
    nb::setattr(self, "validate_params", nb::bool_(validate_params));
    nb::object bases = nb::borrow(a[2]);
    // When no bases are given, the default set is Z, X and Y, taken from MeasurementBasis as found
    // in the module globals at construction time.
    if (bases.is_none()) {
        nb::object basis = global("MeasurementBasis");
        bases = steal_or_throw(PySet_New(nullptr));
        for (const char* member : {"Z", "X", "Y"})
            if (PySet_Add(bases.ptr(), basis.attr(member).ptr()) < 0) throw nb::python_error();
    }
    // PySet_New copies whatever iterable was given into a fresh set. The instance therefore never
    // holds the caller's object, and a non-iterable argument raises here.
    nb::object supported = steal_or_throw(PySet_New(bases.ptr()));
    nb::setattr(self, "supported_measurement_bases", supported);
    nb::setattr(self, "allow_mid_circuit_measurement", nb::bool_(allow_mid));
    return nb::object();
}

nb::object validate(CallArgs& a) {
    nb::handle self = a[0], circuit = a[1];
    nb::list entries;
    // The checks run through self in a fixed order, bounds then measurement semantics then
    // parameters, and their entries are numbered in that order in the report.
    append_all(entries, self.attr("_check_qubit_bounds")(circuit));
    append_all(entries, self.attr("_check_measurement_semantics")(circuit));
    // The flag is read from the instance at call time, so a value changed after construction takes
    // effect.
    if (truth(self.attr("validate_params"))) append_all(entries, self.attr("_check_param_completeness")(circuit));
    const Py_ssize_t count = PyList_GET_SIZE(entries.ptr());
    // With no entries, validate returns None and raises nothing.
    if (count == 0) return nb::object();

    Text report;
    // The count in the heading is the length before formatting, even if formatting later changes
    // the list.
    report << "Circuit validation failed (" << py_index(count) << " error(s)):";
    // An entry's text may run Python code that changes the list: it is walked as iterating it would
    // (the length read at every step, each entry held while it is formatted).
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(entries.ptr()); ++k) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(entries.ptr(), k));
        report << "\n  [" << py_index(k + 1) << "] " << entry;
    }

    // ValidationError is looked up in the module globals when raised. Whatever it produces must be
    // an exception instance, which is then raised with its own type.
    nb::object error = global("ValidationError")(report.str());
    if (!PyExceptionInstance_Check(error.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// ---- the checks --------------------------------------------------------------------------------

nb::object check_qubit_bounds(CallArgs& a) {
    nb::handle circuit = a[1];
    nb::object gate = global("Gate");
    nb::object conditional = global("ConditionalInstruction");
    nb::object measurement = global("Measurement");
    nb::list entries;
    for_each_instruction(circuit, [&](Py_ssize_t i, nb::handle inst) {
        // A conditional instruction's targets are read from the conditional itself, not from its
        // inner instruction.
        if (is_instance(inst, gate) || is_instance(inst, conditional)) {
            for (nb::handle q : inst.attr("targets"))
                if (out_of_range(q, circuit, "n_qubits"))
                    entries.append((Text() << "Instruction " << py_index(i) << " (" << inst << "): qubit " << q
                                              << " out of range [0, " << circuit.attr("n_qubits") << ").")
                                       .str());
        } else if (is_instance(inst, measurement)) {
            for (nb::handle q : inst.attr("qubits"))
                if (out_of_range(q, circuit, "n_qubits"))
                    entries.append((Text() << "Instruction " << py_index(i) << " (Measure): qubit " << q
                                              << " out of range [0, " << circuit.attr("n_qubits") << ").")
                                       .str());
            // When bits is None, the classical-bit range check is skipped for this measurement.
            nb::object bits = inst.attr("bits");
            if (!bits.is_none())
                for (nb::handle bit : bits)
                    if (out_of_range(bit, circuit, "n_cbits"))
                        entries.append((Text() << "Instruction " << py_index(i) << " (Measure): classical bit "
                                                  << bit << " out of range [0, " << circuit.attr("n_cbits") << ").")
                                           .str());
        }
    });
    return entries;
}

// `sorted(b.value for b in bases)` in its list text form.
nb::object sorted_basis_values(nb::handle bases) {
    nb::list values;
    // Sorting uses Python comparisons of the value attributes, so values that cannot be ordered
    // make this raise.
    for (nb::handle b : bases) values.append(b.attr("value"));
    if (PyList_Sort(values.ptr()) < 0) throw nb::python_error();
    return values;
}

nb::object check_measurement_semantics(CallArgs& a) {
    nb::handle self = a[0], circuit = a[1];
    nb::object gate = global("Gate");
    nb::object conditional = global("ConditionalInstruction");
    nb::object measurement = global("Measurement");
    // The flag is re-read from the instance at every use rather than cached once per walk.
    auto allow_mid = [&] { return truth(self.attr("allow_mid_circuit_measurement")); };
    nb::list entries;
    // Each new measurement overwrites the entry, so a report names the qubit's most recent
    // measurement index.
    nb::dict measured_qubits;  // qubit -> index of its latest measurement
    // Only the first write is recorded, and later writes never replace it.
    nb::dict written_bits;     // classical bit -> index of the first measurement that wrote it
    for_each_instruction(circuit, [&](Py_ssize_t i, nb::handle inst) {
        nb::object index = py_index(i);
        if (is_instance(inst, gate) || is_instance(inst, conditional)) {
            if (is_instance(inst, conditional)) {
                for (nb::handle bit : inst.attr("condition").attr("clbits")) {
                    // An out-of-range condition bit is reported only as out of range. The
                    // read-before-write error applies only when mid-circuit measurement is allowed
                    // and no earlier measurement wrote the bit.
                    if (out_of_range(bit, circuit, "n_cbits"))
                        entries.append((Text() << "Instruction " << index << " (Conditional): classical bit "
                                                  << bit << " out of range [0, " << circuit.attr("n_cbits") << ").")
                                           .str());
                    else if (allow_mid() && !contains(written_bits, bit))
                        entries.append((Text() << "Instruction " << index
                                                  << " (Conditional): condition reads classical bit " << bit
                                                  << " before it is written by a measurement.")
                                           .str());
                }
            }
            // When mid-circuit measurement is forbidden, any gate or conditional targeting an
            // already measured qubit is an error, one entry per such target.
            if (!allow_mid())
                for (nb::handle q : inst.attr("targets"))
                    if (contains(measured_qubits, q))
                        entries.append((Text() << "Instruction " << index << " (" << inst << "): qubit " << q
                                                  << " was already measured at instruction "
                                                  << get_item(measured_qubits, q) << ".")
                                           .str());
        } else if (is_instance(inst, measurement)) {
            // `inst.basis not in self.supported_measurement_bases`: the basis is read first (one
            // statement each, since C++ leaves the order of a call's arguments open).
            nb::object basis = inst.attr("basis");
            nb::object bases = self.attr("supported_measurement_bases");
            // An unsupported basis is reported, but the measurement's qubits and bits are still
            // processed below.
            if (!contains(bases, basis)) {
                // The supported set is read a third time, and the basis twice more, so the message
                // reflects the instance as it is now.
                nb::object supported = sorted_basis_values(self.attr("supported_measurement_bases"));
                entries.append((Text() << "Instruction " << index << " (Measure): unsupported measurement basis "
                                          << inst.attr("basis").attr("value") << "; supported bases are " << supported
                                          << ".")
                                   .str());
            }
            for (nb::handle q : inst.attr("qubits")) {
                // The qubit is recorded after its check, so a qubit listed twice in one
                // measurement reports the current instruction as its earlier measurement.
                if (!allow_mid() && contains(measured_qubits, q))
                    entries.append((Text() << "Instruction " << index << " (Measure): qubit " << q
                                              << " was already measured at instruction "
                                              << get_item(measured_qubits, q) << ".")
                                       .str());
                // The index is recorded whether or not mid-circuit measurement is allowed, because
                // the gate check above depends on it.
                dict_set(measured_qubits, q, index);
            }
            nb::object bits = inst.attr("bits");
            // Bits that are falsy, whether None or empty, default to the qubit indices. Measuring
            // qubits (0, 2) without bits writes classical bits 0 and 2.
            if (!truth(bits)) bits = inst.attr("qubits");
            for (nb::handle bit : bits) {
                if (!allow_mid() && contains(written_bits, bit))
                    entries.append((Text() << "Instruction " << index << " (Measure): classical bit " << bit
                                              << " is written more than once; first write was at instruction "
                                              << get_item(written_bits, bit) << ".")
                                       .str());
                // The first writer is kept, so later duplicate reports all name the same
                // instruction.
                if (!contains(written_bits, bit)) dict_set(written_bits, bit, index);
            }
        }
    });
    return entries;
}

nb::object check_param_completeness(CallArgs& a) {
    nb::handle self = a[0], circuit = a[1];
    nb::object conditional = global("ConditionalInstruction");
    nb::object parametric = global("ParametricGate");
    nb::list entries;
    for_each_instruction(circuit, [&](Py_ssize_t i, nb::handle inst) {
        // A conditional is unwrapped to its inner instruction, so a parametric gate under a
        // condition is still checked.
        nb::object g = is_instance(inst, conditional) ? nb::object(inst.attr("instruction")) : nb::borrow(inst);
        if (!is_instance(g, parametric)) return;
        // j counts every parameter, including resolved ones, so the reported param index is the
        // position in params.
        Py_ssize_t j = 0;
        for (nb::handle p : g.attr("params")) {
            // The walk goes through self, so a subclass's _find_variables decides what counts as
            // unresolved.
            nb::object unresolved = self.attr("_find_variables")(p);
            if (truth(unresolved)) {
                // The names are sorted but not deduplicated. A parameter built as Add(x, x)
                // reports ['x', 'x'].
                nb::object names = to_list(unresolved);
                if (PyList_Sort(names.ptr()) < 0) throw nb::python_error();
                entries.append((Text() << "Instruction " << py_index(i) << " (" << g.attr("print_node")()
                                          << "): param " << py_index(j) << " contains unresolved variables: " << names)
                                   .str());
            }
            ++j;
        }
    });
    return entries;
}

// `from velmora.quantum.ir.scalar import Variable, Literal, ...`: one import with the from-list,
// then each name read from the module (a name it lacks fails as that import statement fails).
void import_scalar_classes(nb::object (&classes)[kNumScalarClasses]) {
    // With a non-empty from-list, the call returns the named module itself rather than its
    // top-level package.
    PyObject* mod = PyImport_ImportModuleLevel(kScalarModule, nullptr, nullptr, g_scalar_names.ptr(), 0);
    if (!mod) throw nb::python_error();
    nb::object module = nb::steal(mod);
    for (int k = 0; k < kNumScalarClasses; ++k) {
        PyObject* cls = PyObject_GetAttrString(mod, kScalarClassNames[k]);
        if (cls) {
            classes[k] = nb::steal(cls);
            continue;
        }
        // Only a missing attribute is retried through import_name, so that a name the module lacks
        // fails as the import statement would. Any other error propagates at once.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        classes[k] = import_name(kScalarModule, kScalarClassNames[k]);
    }
}

// Each step of the walk calls `self._find_variables` again, so a subclass sees every
// sub-expression; a deep expression ends in RecursionError at the interpreter's limit or at the
// stack check of every call of ours, whichever comes first.
nb::object find_variables(CallArgs& a) {
    nb::handle self = a[0], scalar = a[1];
    nb::object c[kNumScalarClasses];
    // The classes are re-imported on every call, that is, at every step of the recursion.
    import_scalar_classes(c);
    auto walk = [&](nb::handle child) { return nb::object(self.attr("_find_variables")(child)); };
    auto extend = [](nb::list& out, nb::handle names) {
        for (nb::handle n : names) out.append(n);
    };

    // The tests run in this order, so an object matching several classes takes the first branch it
    // matches.
    if (is_instance(scalar, c[kVariable])) {
        nb::list out;
        out.append(scalar.attr("name"));
        return out;
    }
    // Literals and assigned variables contribute no names.
    if (is_instance(scalar, nb::make_tuple(c[kLiteral], c[kAssignedVariable]))) return nb::list();
    if (is_instance(scalar, c[kNegative])) return walk(scalar.attr("expr"));
    // Left names come before right names, so the list keeps the order of the names in the
    // expression tree.
    if (is_instance(scalar, nb::make_tuple(c[kAdd], c[kMul], c[kDiv]))) {
        nb::list out;
        extend(out, walk(scalar.attr("lhs")));
        extend(out, walk(scalar.attr("rhs")));
        return out;
    }
    if (is_instance(scalar, nb::make_tuple(c[kMin], c[kMax]))) {
        nb::list out;
        // Min and Max hold any number of children, and an empty scalars collection gives an empty
        // list.
        for (nb::handle child : scalar.attr("scalars")) extend(out, walk(child));
        return out;
    }
    // An object of any other class yields no names, so it counts as fully resolved.
    return nb::list();
}

void build_validation_error(nb::handle m) {
    // The error class derives directly from the built-in Exception.
    ClassBuilder b(m, "ValidationError", nb::make_tuple(builtin("Exception")));
    b.doc("Raised when a DigitalCircuit fails validation.");
    b.make_class();
}

void build_validator(nb::handle m) {
    ClassBuilder b(m, "DigitalCircuitValidator");
    b.doc(kValidatorDoc);
    b.field("validate_params", "bool")
        .field("supported_measurement_bases", "Set[MeasurementBasis]")
        .field("allow_mid_circuit_measurement", "bool");
    // The defaults are validate_params True, no bases (the Z, X, Y set) and mid-circuit
    // measurement False.
    b.method(def("__init__",
                 {arg("self"), arg_default("validate_params", nb::bool_(true), "bool"),
                  arg_default("supported_measurement_bases", nb::none(), "Optional[Iterable[MeasurementBasis]]"),
                  arg_default("allow_mid_circuit_measurement", nb::bool_(false), "bool")},
                 validator_init)
                 .with_returns("None"));
    b.method(def("validate", {arg("self"), arg("circuit", "DigitalCircuit")}, validate)
                 .with_doc("Validate ``circuit``; raise ValidationError listing every problem found.")
                 .with_returns("None"));
    b.method(def("_check_qubit_bounds", {arg("self"), arg("circuit", "DigitalCircuit")}, check_qubit_bounds)
                 .with_returns("List[str]"));
    b.method(def("_check_measurement_semantics", {arg("self"), arg("circuit", "DigitalCircuit")},
                 check_measurement_semantics)
                 .with_returns("List[str]"));
    b.method(def("_check_param_completeness", {arg("self"), arg("circuit", "DigitalCircuit")}, check_param_completeness)
                 .with_doc("Check that no parametric gate contains unresolved Variable nodes.")
                 .with_returns("List[str]"));
    b.method(def("_find_variables", {arg("self"), arg("scalar")}, find_variables)
                 .with_doc("Recursively find all Variable names in a Scalar expression.")
                 .with_returns("List[str]"));
    b.make_class();
}

}  // namespace

VELMORA_MODULE(validate, m) {
    // The globals are bound first, because the checks and the constructor look names up through
    // global at call time.
    global.bind(m);
    m.doc(kModuleDoc);

    nb::list names;
    for (const char* n : kScalarClassNames) names.append(nb::str(n));
    // The from-list tuple is built once at import, before any walk can call import_scalar_classes.
    g_scalar_names.set(to_tuple(names));

    m.import_from("typing", {"Iterable", "List", "Optional", "Set"});
    m.import_from("velmora.quantum.ir.digital.circuit", {"DigitalCircuit"});
    m.import_from("velmora.quantum.ir.digital.gate", {"Gate", "ParametricGate"});
    m.import_from("velmora.quantum.ir.digital.conditional", {"ConditionalInstruction"});
    m.import_from("velmora.quantum.ir.digital.measurement", {"Measurement", "MeasurementBasis"});

    m.all({"DigitalCircuitValidator", "ValidationError"});
    // ValidationError is built before the validator class, though validate finds it only at raise
    // time.
    build_validation_error(m);
    build_validator(m);
}
