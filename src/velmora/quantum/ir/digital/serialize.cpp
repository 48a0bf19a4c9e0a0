// velmora.quantum.ir.digital.serialize: the JSON payload codecs of the digital IR. Loading the
// module registers 36 node classes with the serializer registry and installs a serializer and a
// deserializer on each; it defines no public name. Payloads never name their class (the registry's
// envelope does); nested IR objects are left in a payload for the registry to write, and every
// deserializer builds its node through the keyword constructor so the node's validators run again.
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/gate_kinds.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;
using velmora::core::GateKind;
using velmora::core::kGateKinds;

namespace {

const char* kScalarModule = "velmora.quantum.ir.scalar";
const char* kRegistryModule = "velmora.quantum.serialize";

const char* kModuleDoc =
    "JSON serializers and deserializers of the digital IR.\n"
    "\n"
    "Importing this module registers every gate class with a fixed or parametric matrix,\n"
    "``UnitaryGate``, ``Measurement``, ``ClassicalCondition``, ``ConditionalInstruction`` and\n"
    "``DigitalCircuit`` with ``velmora.quantum.serialize.Serializer`` and installs their payload\n"
    "codecs. It must be loaded before any digital IR node is serialized; the package\n"
    "``velmora.quantum.ir.digital`` loads it, so ``DigitalCircuit`` objects can be written and read\n"
    "back with ``velmora.quantum.serialize.dumps`` and ``loads``.\n"
    "\n"
    "``CustomGate`` is not registered: its ``matrix_fn`` is an arbitrary callable. Convert such a\n"
    "gate to a ``UnitaryGate`` before serializing it.\n";

ModuleGlobals global;  // this module's globals, read at use time

// ---- small helpers ----------------------------------------------------------------------------

// Deserializers accept exactly the built-in dict the JSON reader makes.
void require_payload(nb::handle d) { require_exact(d, &PyDict_Type, "payload", "dict"); }

// `float(x)`: numbers, numeric strings and objects with __float__ / __index__.
nb::object to_float(nb::handle x) { return steal_or_throw(PyNumber_Float(x.ptr())); }

// ---- scalar expressions -----------------------------------------------------------------------

// Instance tests run in this order when writing; AssignedVariable comes before Variable so an
// assigned variable keeps its value whatever the class hierarchy of the scalar system.
constexpr std::array<const char*, 9> kWriteOrder = {"Literal", "AssignedVariable", "Variable", "Negative", "Add",
                                                    "Mul",     "Div",              "Min",      "Max"};
constexpr std::array<const char*, 9> kReadOrder = {"Literal", "Variable", "AssignedVariable", "Negative", "Add",
                                                   "Mul",     "Div",      "Min",              "Max"};

bool is_kind(const char* kind, const char* name) { return std::string(kind) == name; }

// Children go through the module global, so a deep tree recurses through ordinary calls: each
// level is a call of this module's function, which the interpreter's recursion limit and the
// thread's stack check both bound (RecursionError, never a stack overflow).
nb::object serialize_child(nb::handle node) { return global("_serialize_scalar")(node); }
nb::object deserialize_child(nb::handle payload) { return global("_deserialize_scalar")(payload); }

nb::object serialize_scalar(CallArgs& a) {
    nb::handle s = a[0];
    nb::object scalar = import_module(kScalarModule);
    for (const char* kind : kWriteOrder) {
        if (!is_instance(s, scalar.attr(kind))) continue;
        nb::dict out;
        out["__type__"] = nb::str(kind);
        if (is_kind(kind, "Literal")) {
            out["value"] = str_of(s.attr("value"));
        } else if (is_kind(kind, "AssignedVariable")) {
            out["name"] = s.attr("name");
            out["value"] = str_of(s.attr("value"));
        } else if (is_kind(kind, "Variable")) {
            out["name"] = s.attr("name");
        } else if (is_kind(kind, "Negative")) {
            out["expr"] = serialize_child(s.attr("expr"));
        } else if (is_kind(kind, "Min") || is_kind(kind, "Max")) {
            nb::list items;
            for (nb::handle child : s.attr("scalars")) items.append(serialize_child(child));
            out["scalars"] = items;
        } else {  // Add, Mul, Div: the left operand is written completely first
            out["lhs"] = serialize_child(s.attr("lhs"));
            out["rhs"] = serialize_child(s.attr("rhs"));
        }
        return out;
    }
    nb::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(s.ptr())));
    raise(PyExc_TypeError, Text("Cannot serialize Scalar of type ") << str_of(cls));
}

nb::object deserialize_scalar(CallArgs& a) {
    nb::handle d = a[0];
    nb::object scalar = import_module(kScalarModule);
    nb::object decimal = import_name("decimal", "Decimal");
    nb::object tag = get_item(d, "__type__");
    for (const char* kind : kReadOrder) {
        if (!equals(tag, nb::str(kind))) continue;
        nb::object cls = scalar.attr(kind);
        if (is_kind(kind, "Literal")) return cls(decimal(get_item(d, "value")));
        if (is_kind(kind, "Variable")) return cls(get_item(d, "name"));
        if (is_kind(kind, "AssignedVariable")) {
            nb::object name = get_item(d, "name");
            return cls(name, decimal(get_item(d, "value")));
        }
        if (is_kind(kind, "Negative")) return cls(deserialize_child(get_item(d, "expr")));
        if (is_kind(kind, "Min") || is_kind(kind, "Max")) {
            nb::list items;
            for (nb::handle child : get_item(d, "scalars")) items.append(deserialize_child(child));
            return cls(items);
        }
        nb::object lhs = deserialize_child(get_item(d, "lhs"));
        nb::object rhs = deserialize_child(get_item(d, "rhs"));
        return cls(lhs, rhs);
    }
    raise(PyExc_ValueError, Text("Unknown Scalar type: ") << str_of(tag));
}

// ---- parameter lists and parametric gates -----------------------------------------------------

// A symbolic parameter travels as {"__scalar__": scalar payload}; anything else as a float.
nb::object serialize_params(CallArgs& a) {
    nb::object scalar_base = import_name(kScalarModule, "Scalar");
    nb::list out;
    for (nb::handle p : a[0]) {
        if (is_instance(p, scalar_base)) {
            nb::dict wrapper;
            wrapper["__scalar__"] = global("_serialize_scalar")(p);
            out.append(wrapper);
        } else {
            out.append(to_float(p));
        }
    }
    return out;
}

nb::object deserialize_params(CallArgs& a) {
    nb::handle data = a[0];
    require_exact(data, &PyList_Type, "params", "list");
    nb::object cast = import_name(kScalarModule, "cast");
    nb::str wrapper_key("__scalar__");
    nb::list out;
    for (nb::handle item : data) {
        if (PyDict_Check(item.ptr()) && contains(item, wrapper_key))
            out.append(global("_deserialize_scalar")(get_item(item, wrapper_key)));
        else
            out.append(cast(item));
    }
    return to_tuple(out);
}

nb::object make_parametric_serializer(CallArgs& a) {
    nb::object cls = nb::borrow(a[0]);
    const std::string outer = "_make_parametric_serializer";
    nb::object ser = global.nested(outer, def("serializer", {arg("obj")}, [](CallArgs& c) -> nb::object {
                                                   nb::handle obj = c[0];
                                                   nb::dict out;
                                                   out["targets"] = to_list(obj.attr("targets"));
                                                   out["params"] = global("_serialize_params")(obj.attr("params"));
                                                   return out;
                                               }).with_returns("Dict[str, Any]"));
    nb::object deser = global.nested(outer, def("deserializer", {arg("d")}, [cls](CallArgs& c) -> nb::object {
                                                     nb::handle d = c[0];
                                                     require_payload(d);
                                                     nb::object targets = to_tuple(get_item(d, "targets"));
                                                     nb::object params = global("_deserialize_params")(get_item(d, "params"));
                                                     return cls(nb::arg("targets") = targets, nb::arg("params") = params);
                                                 }));
    return nb::make_tuple(ser, deser);
}

// ---- fixed gates ------------------------------------------------------------------------------

// The factory of one registration group; `name` is the group's module-level name.
FunctionDef std_serializer_factory(const std::string& name) {
    return def(name, {arg("c")}, [name](CallArgs& a) -> nb::object {
        nb::object cls = nb::borrow(a[0]);
        nb::object ser = global.nested(name, def("_ser", {arg("obj")}, [](CallArgs& c) -> nb::object {
                                                 nb::dict out;
                                                 out["targets"] = to_list(c[0].attr("targets"));
                                                 return out;
                                             }).with_returns("Dict[str, Any]"));
        nb::object deser = global.nested(name, def("_deser", {arg("d")}, [cls](CallArgs& c) -> nb::object {
                                                   nb::handle d = c[0];
                                                   require_payload(d);
                                                   return cls(nb::arg("targets") = to_tuple(get_item(d, "targets")));
                                               }));
        return nb::make_tuple(ser, deser);
    });
}

// ---- UnitaryGate --------------------------------------------------------------------------------

nb::object unitary_serializer(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict out;
    out["targets"] = to_list(obj.attr("targets"));
    nb::list rows;
    for (nb::handle row : obj.attr("unitary")) {
        nb::list cells;
        for (nb::handle cell : row) {
            std::vector<nb::object> re_im = unpack(cell, 2);
            nb::list pair;
            pair.append(re_im[0]);
            pair.append(re_im[1]);
            cells.append(pair);
        }
        rows.append(cells);
    }
    out["unitary"] = rows;
    return out;
}

nb::object unitary_deserializer(CallArgs& a) {
    nb::handle d = a[0];
    require_payload(d);
    nb::object targets = to_tuple(get_item(d, "targets"));
    nb::object unitary = get_item(d, "unitary");
    nb::object zero = nb::int_(0), one = nb::int_(1);
    nb::list rows;
    for (nb::handle row : unitary) {
        nb::list cells;
        for (nb::handle cell : row) {
            nb::object re = to_float(get_item(cell, zero));
            nb::object im = to_float(get_item(cell, one));
            cells.append(nb::make_tuple(re, im));
        }
        rows.append(to_tuple(cells));
    }
    nb::object cls = global("_gate").attr("UnitaryGate");
    return cls(nb::arg("targets") = targets, nb::arg("unitary") = to_tuple(rows));
}

// ---- Measurement, ClassicalCondition, ConditionalInstruction ------------------------------------

// `Serializer.object_hook(value)`, with the hook read from the class at each use.
nb::object object_hook(nb::handle registry, nb::handle value) { return registry.attr("object_hook")(value); }

nb::object measurement_serializer(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict out;
    out["qubits"] = to_list(obj.attr("qubits"));
    nb::object bits = obj.attr("bits");
    out["bits"] = bits.is_none() ? nb::none() : to_list(bits);
    out["basis"] = obj.attr("basis").attr("value");
    return out;
}

nb::object measurement_deserializer(CallArgs& a) {
    nb::handle d = a[0];
    require_payload(d);
    nb::object module = global("_measurement");
    nb::object qubits = to_tuple(get_item(d, "qubits"));
    nb::object bits = dict_get(d, "bits", nb::none());
    if (!bits.is_none()) bits = to_tuple(bits);
    nb::object basis = module.attr("MeasurementBasis")(dict_get(d, "basis", nb::str("Z")));
    return module.attr("Measurement")(nb::arg("qubits") = qubits, nb::arg("bits") = bits, nb::arg("basis") = basis);
}

nb::object classical_condition_serializer(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict out;
    out["clbits"] = to_list(obj.attr("clbits"));
    out["value"] = obj.attr("value");
    out["operator"] = obj.attr("operator");
    return out;
}

nb::object classical_condition_deserializer(CallArgs& a) {
    nb::handle d = a[0];
    require_payload(d);
    nb::object clbits = to_tuple(get_item(d, "clbits"));
    nb::object value = int_of(get_item(d, "value"));
    nb::object op = str_of(dict_get(d, "operator", nb::str("==")));
    return global("_conditional")
        .attr("ClassicalCondition")(nb::arg("clbits") = clbits, nb::arg("value") = value, nb::arg("operator") = op);
}

nb::object conditional_instruction_serializer(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict out;
    out["instruction"] = obj.attr("instruction");
    out["condition"] = obj.attr("condition");
    return out;
}

// Both nested values go to the registry's hook whatever their type: one that the registry has
// already rebuilt comes back unchanged.
nb::object conditional_instruction_deserializer(CallArgs& a) {
    nb::handle d = a[0];
    require_payload(d);
    nb::object registry = import_name(kRegistryModule, "Serializer");
    nb::object instruction = object_hook(registry, get_item(d, "instruction"));
    nb::object condition = object_hook(registry, get_item(d, "condition"));
    return global("_conditional")
        .attr("ConditionalInstruction")(nb::arg("instruction") = instruction, nb::arg("condition") = condition);
}

// ---- DigitalCircuit -----------------------------------------------------------------------------

nb::object circuit_serializer(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict out;
    out["n_qubits"] = obj.attr("n_qubits");
    out["n_cbits"] = obj.attr("n_cbits");
    out["name"] = obj.attr("name");
    out["instructions"] = to_list(obj.attr("instructions"));
    return out;
}

// Every instruction is decoded before the rest of the payload is read; entries that are still
// mappings go to the registry's hook, rebuilt objects are kept as they are.
nb::object circuit_deserializer(CallArgs& a) {
    nb::handle d = a[0];
    require_payload(d);
    nb::object registry = import_name(kRegistryModule, "Serializer");
    nb::list decoded;
    for (nb::handle item : dict_get(d, "instructions", nb::list())) {
        if (PyDict_Check(item.ptr()))
            decoded.append(object_hook(registry, item));
        else
            decoded.append(item);
    }
    nb::object instructions = to_tuple(decoded);
    nb::object n_qubits = get_item(d, "n_qubits");
    nb::object n_cbits = dict_get(d, "n_cbits", nb::none());
    nb::object name = dict_get(d, "name", nb::none());
    return global("_circuit").attr("DigitalCircuit")(nb::arg("n_qubits") = n_qubits,
                                                     nb::arg("instructions") = instructions,
                                                     nb::arg("n_cbits") = n_cbits, nb::arg("name") = name);
}

// ---- load sequence ------------------------------------------------------------------------------

// The registration groups, in the gate table's order: the fixed gates of one, two and three targets,
// then every parametric gate.
std::vector<const char*> fixed_gates(int n_targets) {
    std::vector<const char*> names;
    for (const GateKind& k : kGateKinds)
        if (k.n_params == 0 && k.n_targets == n_targets) names.push_back(k.name);
    return names;
}

std::vector<const char*> parametric_gates() {
    std::vector<const char*> names;
    for (const GateKind& k : kGateKinds)
        if (k.n_params > 0) names.push_back(k.name);
    return names;
}

// One pass of a gate loop: register the class, make its pair with the factory and install it.
// `factory_name` names a fresh factory made for this pass; empty means the parametric factory.
void register_gate(Module& m, nb::handle cls, const std::string& factory_name) {
    m.attr("_cls") = cls;
    global("Serializer").attr("register")(global("_cls"));
    if (!factory_name.empty()) m.def(std_serializer_factory(factory_name).with_returns("Tuple[Any, Any]"));
    const char* factory = factory_name.empty() ? "_make_parametric_serializer" : factory_name.c_str();
    nb::object pair = global(factory)(global("_cls"));
    std::vector<nb::object> codec = unpack(pair, 2);
    m.attr("_ser") = codec[0];
    m.attr("_deser") = codec[1];
    nb::object target = global("_cls");
    target.attr("set_serializer")(global("_ser"));
    target.attr("set_deserializer")(global("_deser"));
}

// One gate loop: the group's classes are all read from the gate module first, as the loop's
// tuple, so a missing class stops the load before any class of the group is registered.
void register_gate_group(Module& m, const std::vector<const char*>& names, const std::string& factory_name) {
    nb::object gate = global("_gate");
    nb::list classes;
    for (const char* name : names) classes.append(gate.attr(name));
    for (nb::handle cls : classes) register_gate(m, cls, factory_name);
}

// Steps for the classes with a codec pair of their own: register, then install each function as
// the class's decorators would, binding the module name to what the decorator returns.
void register_class(Module& m, nb::handle module, const char* cls_name, FunctionDef ser, FunctionDef deser) {
    nb::object cls = module.attr(cls_name);
    global("Serializer").attr("register")(cls);
    m.def(std::move(ser), cls.attr("set_serializer"));
    m.def(std::move(deser), cls.attr("set_deserializer"));
}

}  // namespace

VELMORA_MODULE(serialize, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Any", "Dict", "List", "Tuple"});
    m.import_from(kRegistryModule, {"Serializer"});
    m.import_as("velmora.quantum.ir.digital.gate", "_gate");
    m.import_as("velmora.quantum.ir.digital.measurement", "_measurement");
    m.import_as("velmora.quantum.ir.digital.conditional", "_conditional");
    m.import_as("velmora.quantum.ir.digital.circuit", "_circuit");

    m.def(def("_serialize_scalar", {arg("s", "Any")}, serialize_scalar)
              .with_doc("Serialize a Scalar node to a JSON-compatible nested dict.")
              .with_returns("Dict[str, Any]"));
    m.def(def("_deserialize_scalar", {arg("d", "Dict[str, Any]")}, deserialize_scalar)
              .with_doc("Deserialize a dict produced by _serialize_scalar back to a Scalar node."));
    m.def(def("_serialize_params", {arg("params")}, serialize_params).with_returns("List[Any]"));
    m.def(def("_deserialize_params", {arg("data", "List[Any]")}, deserialize_params).with_returns("Tuple"));
    m.def(def("_make_parametric_serializer", {arg("cls")}, make_parametric_serializer));

    register_gate_group(m, fixed_gates(1), "_make_std_serializer");
    register_gate_group(m, fixed_gates(2), "_make_std_serializer2");
    register_gate_group(m, fixed_gates(3), "_make_std_serializer3");
    register_gate_group(m, parametric_gates(), "");

    nb::object gate = global("_gate"), measurement = global("_measurement");
    nb::object conditional = global("_conditional"), circuit = global("_circuit");
    register_class(m, gate, "UnitaryGate",
                   def("_unitary_serializer", {arg("obj")}, unitary_serializer).with_returns("Dict[str, Any]"),
                   def("_unitary_deserializer", {arg("d", "Dict[str, Any]")}, unitary_deserializer));
    register_class(m, measurement, "Measurement",
                   def("_measurement_serializer", {arg("obj")}, measurement_serializer).with_returns("Dict[str, Any]"),
                   def("_measurement_deserializer", {arg("d", "Dict[str, Any]")}, measurement_deserializer));
    register_class(m, conditional, "ClassicalCondition",
                   def("_classical_condition_serializer", {arg("obj")}, classical_condition_serializer)
                       .with_returns("Dict[str, Any]"),
                   def("_classical_condition_deserializer", {arg("d", "Dict[str, Any]")},
                       classical_condition_deserializer));
    register_class(m, conditional, "ConditionalInstruction",
                   def("_conditional_instruction_serializer", {arg("obj")}, conditional_instruction_serializer)
                       .with_returns("Dict[str, Any]"),
                   def("_conditional_instruction_deserializer", {arg("d", "Dict[str, Any]")},
                       conditional_instruction_deserializer));
    register_class(m, circuit, "DigitalCircuit",
                   def("_circuit_serializer", {arg("obj")}, circuit_serializer).with_returns("Dict[str, Any]"),
                   def("_circuit_deserializer", {arg("d", "Dict[str, Any]")}, circuit_deserializer));
}
