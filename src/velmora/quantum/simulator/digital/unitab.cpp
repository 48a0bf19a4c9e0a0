// velmora.quantum.simulator.digital.unitab: the gate-matrix cache that a state-vector simulator
// owns. Keys: the class for a standard fixed gate, (class, evaluated parameters) for a parametric
// gate, and (class, the gate record itself) for a gate that carries its own matrix.
#include "bind/capsule.h"
#include "bind/classes.h"
#include "bind/function.h"
#include "bind/module_links.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "bind/stack.h"
#include "core/gate_kinds.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc =
    "Gate-matrix cache for the digital state-vector simulator.\n"
    "\n"
    "Keeps the numpy matrix of each gate node so that a simulation of many shots does not compute\n"
    "it again for every shot.\n";

const char* kClassDoc =
    "Per-simulator store of gate matrices.\n"
    "\n"
    "A fixed standard gate is keyed by its class, so one matrix serves that gate on any qubits. A\n"
    "parametric gate is keyed by its class and its parameters evaluated with the request's\n"
    "assignments. A gate that carries its own matrix (UnitaryGate, CustomGate and other gate\n"
    "classes whose matrix is not fixed by the class) is keyed by its class and the gate record\n"
    "itself, so it never receives the matrix of a different gate; such a gate that cannot be\n"
    "hashed is not cached. The cache hands out the stored arrays, which callers must not modify.\n";

ModuleGlobals global;  // this module's globals, read at use time

// The fixed standard gate classes, whose matrix is determined by the class alone. Taken from the
// gate module at load; a subclass of one of them is keyed like any other gate.
PinSet g_fixed_gate_classes;

void collect_fixed_gate_classes() {
    nb::object gate_module = import_module("velmora.quantum.ir.digital.gate");
    g_fixed_gate_classes.reset();
    for (const velmora::core::GateKind& k : velmora::core::kGateKinds)
        if (k.n_params == 0) g_fixed_gate_classes.insert(gate_module.attr(k.name));
}

// ---- the standard parametric gates, without the generic machinery ----------------------------
//
// A parametric gate's entry is the matrix of its literal copy: the gate's class built again by
// keyword from its targets and its parameters evaluated and cast to literals. For the standard
// gate classes as the gate module made them, every step of that is known in advance: the scalar
// nodes of the scalar system evaluate to floats without side effects (so evaluating them a second
// time gives the same values and shows nothing), a float that is not NaN casts to a literal that
// evaluates back to that very float, a copy whose targets are valid passes its validators, and the
// copy's matrix() is the gate-kind row's matrix of those floats. So the cache takes those steps
// itself. Anything else takes the generic route, which raises what it raises: a subclass, a class
// attribute or module global that no longer is what the modules installed, a scalar node of any
// other class, an assignment that is not a plain number, NaN, targets the validators would refuse.

// The scalar node classes whose evaluation is read here, in the order of kScalarNodeNames.
enum class Node { Literal, AssignedVariable, Variable, Negative, Add, Mul, Div, Min, Max, Count };
constexpr const char* kScalarNodeNames[] = {"Literal", "AssignedVariable", "Variable", "Negative", "Add",
                                            "Mul",     "Div",              "Min",      "Max"};
constexpr std::size_t kNodeCount = static_cast<std::size_t>(Node::Count);
// The qualified names of each node class's _evaluate, and of _apply for the binary ones.
constexpr const char* kEvaluateOwner[] = {"Literal", "AssignedVariable", "Variable", "Negative", "_Binary",
                                          "_Binary", "_Binary",          "_Extremum", "_Extremum"};

// Deeper scalar trees take the generic route.
constexpr int kMaxNodeDepth = 8;

// What requests compare against and look up, made by one run of the module body.
struct ModuleState {
    std::string scalar_name = "velmora.quantum.ir.scalar";
    std::string gate_name = "velmora.quantum.ir.digital.gate";
    nb::object scalar_module, gate_module;
    // The fifteen parametric classes and their rows.
    std::vector<std::pair<ClassProbe, const velmora::core::GateKind*>> gates;
    ClassProbe nodes[kNodeCount];
    // Globals of the scalar module that cast() reads, or that name the module's parts, with what
    // they held at load; and names the import of `cast` would consult if they existed.
    std::vector<std::pair<nb::object, nb::object>> scalar_globals;
    std::vector<nb::object> scalar_absent;
    bool scalar_ok = true;
    nb::object eval_params_fn;  // ParametricGate._eval_params
    // Names looked up on every request, made once (a name made from C text is decoded and hashed
    // at every lookup).
    nb::object s_parametric_gate, s_cache, s_eval_params, s_params, s_targets, s_float, s_name, s_expr, s_lhs,
        s_rhs, s_scalars, s_sqrt2_inv, s_scalar_module, s_gate_module;

    const velmora::core::GateKind* kind_of(PyObject* cls, const ClassProbe** probe) const {
        for (const auto& [p, k] : gates)
            if (p.cls().ptr() == cls) {
                *probe = &p;
                return k;
            }
        return nullptr;
    }
};

// Replaced by each successful run of the module body. An earlier state is never freed: a request
// that began before the body ran again (a generic route can run any code) may still be reading it.
ModuleState* g_state = nullptr;

nb::object interned(const char* s) { return steal_or_throw(PyUnicode_InternFromString(s)); }

void build_state() {
    auto state = std::make_unique<ModuleState>();
    ModuleState& r = *state;
    r.scalar_module = import_module(r.scalar_name.c_str());
    r.gate_module = import_module(r.gate_name.c_str());
    for (auto [obj, s] : {std::pair{&r.s_parametric_gate, "ParametricGate"}, {&r.s_cache, "_cache"},
                          {&r.s_eval_params, "_eval_params"}, {&r.s_params, "params"}, {&r.s_targets, "targets"},
                          {&r.s_float, "_float"}, {&r.s_name, "name"}, {&r.s_expr, "expr"}, {&r.s_lhs, "lhs"},
                          {&r.s_rhs, "rhs"}, {&r.s_scalars, "scalars"}, {&r.s_sqrt2_inv, "_SQRT2_INV"}})
        *obj = interned(s);
    r.s_scalar_module = interned(r.scalar_name.c_str());
    r.s_gate_module = interned(r.gate_name.c_str());

    // The gate classes: the methods the route stands in for, what a new instance is built with
    // (the pydantic record's constructor and validation hooks), and the fields read from the gate,
    // which must stay plain instance attributes.
    nb::object parametric_gate = r.gate_module.attr("ParametricGate");
    nb::object eval_params = nb::borrow(
        class_lookup(reinterpret_cast<PyTypeObject*>(parametric_gate.ptr()), r.s_eval_params.ptr()));
    const bool eval_params_ok =
        eval_params.is_valid() && defined_as(eval_params, r.gate_name, "ParametricGate._eval_params");
    r.eval_params_fn = eval_params;
    for (const velmora::core::GateKind& k : velmora::core::kGateKinds) {
        if (k.n_params == 0) continue;
        ClassProbe probe(r.gate_module.attr(k.name),
                         {"_eval_params", "matrix", "params", "targets", "__getattribute__", "__getattr__", "__new__",
                          "__init__",
                          "__dataclass_fields__", "__pydantic_run_validation__", "__pydantic_validate_values__",
                          "__pydantic_initialised__", "__pydantic_model__", "__post_init_post_parse__"});
        if (!eval_params_ok || !probe.installed("_eval_params").is(eval_params) ||
            !defined_as(probe.installed("matrix"), r.gate_name, std::string(k.name) + ".matrix"))
            probe.disable();
        r.gates.emplace_back(std::move(probe), &k);
    }

    // The scalar node classes: evaluation (the call, _evaluate and the fields it reads) and, for
    // literals, construction as cast() does it.
    for (std::size_t i = 0; i < kNodeCount; ++i) {
        const char* name = kScalarNodeNames[i];
        nb::object cls = attr_if_present(r.scalar_module, name);
        if (!cls.is_valid() || !PyType_Check(cls.ptr())) continue;  // its nodes take the generic route
        ClassProbe probe(cls, {"__call__", "_evaluate", "__getattribute__", "__getattr__", "_float", "name", "expr",
                               "lhs", "rhs", "_apply", "scalars", "_pick", "value", "__new__", "__init__", "_fields",
                               "_init_fields", "_key"});
        bool own = defined_as(probe.installed("__call__"), r.scalar_name, "Scalar.__call__") &&
                   defined_as(probe.installed("_evaluate"), r.scalar_name, std::string(kEvaluateOwner[i]) + "._evaluate");
        auto node = static_cast<Node>(i);
        if (node == Node::Add || node == Node::Mul || node == Node::Div)
            own = own && defined_as(probe.installed("_apply"), r.scalar_name, std::string(name) + "._apply");
        if (node == Node::Min || node == Node::Max)
            own = own && probe.installed("_pick").is(builtin(node == Node::Min ? "min" : "max"));
        if (node == Node::Literal)
            own = own && defined_as(probe.installed("__init__"), r.scalar_name, "Literal.__init__") &&
                  defined_as(probe.installed("_init_fields"), r.scalar_name, "Scalar._init_fields") &&
                  defined_as(probe.installed("_key"), r.scalar_name, "Literal._key");
        if (!own) probe.disable();
        r.nodes[i] = std::move(probe);
    }

    // cast(x) for a float x: isinstance(x, Scalar), then Literal(x), which reads _to_decimal,
    // Decimal, numbers and _decimal_key.
    nb::object scalar_dict = r.scalar_module.attr("__dict__");
    for (const char* g : {"cast", "Scalar", "Literal", "_to_decimal", "_decimal_key", "Decimal", "numbers"}) {
        nb::object value = dict_get(scalar_dict, g);
        if (!value.is_valid()) r.scalar_ok = false;
        r.scalar_globals.emplace_back(interned(g), value);
    }
    for (const char* g : {"__getattr__", "__path__"}) {
        r.scalar_absent.push_back(interned(g));
        if (dict_get(scalar_dict, g).is_valid()) r.scalar_ok = false;
    }
    auto global_at_load = [&](const char* g) { return dict_get(scalar_dict, g); };
    r.scalar_ok = r.scalar_ok && defined_as(global_at_load("cast"), r.scalar_name, "cast") &&
                  defined_as(global_at_load("_to_decimal"), r.scalar_name, "_to_decimal") &&
                  defined_as(global_at_load("_decimal_key"), r.scalar_name, "_decimal_key") &&
                  global_at_load("Literal").is(r.nodes[0].cls()) &&
                  global_at_load("Decimal").is(import_name("decimal", "Decimal")) &&
                  global_at_load("numbers").is(import_module("numbers"));

    ModuleState* made = state.release();
    at_body_end([made](bool failed) {
        if (failed) {
            delete made;
            return;
        }
        g_state = made;
    });
}

// `sys.modules[name]` is `module`, a plain module (borrowed lookup; no import is made).
bool module_in_place(PyObject* name, nb::handle module) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr || !PyDict_CheckExact(modules)) return false;
    PyObject* found = PyDict_GetItemWithError(modules, name);
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found == module.ptr() && Py_IS_TYPE(found, &PyModule_Type);
}

// The scalar module is where the import in compute_matrix would find it, and cast() and what it
// reads are as the module defined them.
bool cast_is_plain(const ModuleState& r) {
    if (!r.scalar_ok || !module_in_place(r.s_scalar_module.ptr(), r.scalar_module)) return false;
    PyObject* dict = PyModule_GetDict(r.scalar_module.ptr());
    for (const auto& [name, value] : r.scalar_globals) {
        PyObject* now = PyDict_GetItemWithError(dict, name.ptr());
        if (!now && PyErr_Occurred()) throw nb::python_error();
        if (now != value.ptr()) return false;
    }
    for (const nb::object& name : r.scalar_absent) {
        if (PyDict_GetItemWithError(dict, name.ptr())) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return r.nodes[static_cast<std::size_t>(Node::Literal)].intact();
}

// `getattr(obj, name)` for a slot or instance field, or an empty object when it is not set.
nb::object field_of(PyObject* obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// `node._evaluate(env)` for a node of one of the scalar node classes as the scalar module defines
// them, over plain numbers: `out` receives the value and `same` the float object the evaluation
// returns when it is an existing one (a literal's own float, an assignment that is a float, the
// operand min or max picks). False, with nothing raised, when the node is not read here or its
// evaluation would raise; the generic evaluation then does what it does.
bool eval_node(const ModuleState& r, PyObject* node, PyObject* env, int depth, double& out, nb::object& same) {
    if (depth > kMaxNodeDepth) return false;
    std::size_t i = 0;
    while (i < kNodeCount && !r.nodes[i].is_type_of(node)) ++i;
    if (i == kNodeCount || !r.nodes[i].intact()) return false;
    same = nb::object();
    switch (static_cast<Node>(i)) {
        case Node::Literal:
        case Node::AssignedVariable: {
            nb::object f = field_of(node, r.s_float.ptr());
            if (!f.is_valid() || !PyFloat_CheckExact(f.ptr())) return false;
            out = PyFloat_AS_DOUBLE(f.ptr());
            same = f;
            return true;
        }
        case Node::Variable: {
            nb::object name = field_of(node, r.s_name.ptr());
            if (!name.is_valid() || !PyUnicode_CheckExact(name.ptr())) return false;
            PyObject* value = PyDict_GetItemWithError(env, name.ptr());  // exact str key: no user code
            if (!value) {
                if (PyErr_Occurred()) throw nb::python_error();
                return false;
            }
            if (PyFloat_CheckExact(value)) {
                out = PyFloat_AS_DOUBLE(value);
                same = nb::borrow(value);
                return true;
            }
            if (!PyLong_CheckExact(value) && !PyBool_Check(value)) return false;
            out = PyLong_AsDouble(value);
            if (out == -1.0 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
                PyErr_Clear();
                return false;
            }
            return true;
        }
        case Node::Negative: {
            nb::object expr = field_of(node, r.s_expr.ptr()), ignored;
            double v = 0.0;
            if (!expr.is_valid() || !eval_node(r, expr.ptr(), env, depth + 1, v, ignored)) return false;
            out = -v;
            return true;
        }
        case Node::Add:
        case Node::Mul:
        case Node::Div: {
            nb::object lhs = field_of(node, r.s_lhs.ptr()), rhs = field_of(node, r.s_rhs.ptr()), ignored;
            double a = 0.0, b = 0.0;
            if (!lhs.is_valid() || !rhs.is_valid() || !eval_node(r, lhs.ptr(), env, depth + 1, a, ignored) ||
                !eval_node(r, rhs.ptr(), env, depth + 1, b, ignored))
                return false;
            const Node n = static_cast<Node>(i);
            if (n == Node::Div && b == 0.0) return false;  // ZeroDivisionError
            out = n == Node::Add ? a + b : n == Node::Mul ? a * b : a / b;
            return true;
        }
        case Node::Min:
        case Node::Max: {
            nb::object scalars = field_of(node, r.s_scalars.ptr());
            if (!scalars.is_valid() || !PyTuple_CheckExact(scalars.ptr()) || PyTuple_GET_SIZE(scalars.ptr()) == 0)
                return false;
            const bool pick_min = static_cast<Node>(i) == Node::Min;
            // min()/max() keep the first item and replace it only by one strictly less (greater).
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(scalars.ptr()); ++j) {
                double v = 0.0;
                nb::object v_same;
                if (!eval_node(r, PyTuple_GET_ITEM(scalars.ptr(), j), env, depth + 1, v, v_same)) return false;
                if (j == 0 || (pick_min ? v < out : v > out)) {
                    out = v;
                    same = v_same;
                }
            }
            return true;
        }
        case Node::Count:
            break;
    }
    return false;
}

// `gate._eval_params(**kwargs)` for a gate of a standard parametric class whose own
// _eval_params would run and whose parameters are all read by eval_node: the same tuple, with the
// same float objects where the generic evaluation returns existing ones. Empty otherwise.
nb::object eval_params_plain(const ModuleState& r, nb::handle gate, const ClassProbe& probe, nb::dict kwargs) {
    if (!probe.intact()) return nb::object();
    // Assignment names are looked up below as the scalar nodes look them up; with names of a str
    // subclass that lookup could run user code, so such requests take the generic route.
    PyObject *name = nullptr, *value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(kwargs.ptr(), &pos, &name, &value);)
        if (!PyUnicode_CheckExact(name)) return nb::object();
    // `gate._eval_params` is the gate module's own, bound to this gate (no instance attribute
    // stands in for it).
    PyObject* bound = PyObject_GetAttr(gate.ptr(), r.s_eval_params.ptr());
    if (!bound) throw nb::python_error();
    const bool own = PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == r.eval_params_fn.ptr() &&
                     PyMethod_GET_SELF(bound) == gate.ptr();
    Py_DECREF(bound);
    if (!own) return nb::object();
    nb::object params = field_of(gate.ptr(), r.s_params.ptr());
    if (!params.is_valid() || !PyTuple_CheckExact(params.ptr())) return nb::object();
    const Py_ssize_t n = PyTuple_GET_SIZE(params.ptr());
    nb::object values = steal_or_throw(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        double v = 0.0;
        nb::object same;
        if (!eval_node(r, PyTuple_GET_ITEM(params.ptr(), i), kwargs.ptr(), 0, v, same)) return nb::object();
        PyObject* item = same.is_valid() ? same.release().ptr() : PyFloat_FromDouble(v);
        if (!item) throw nb::python_error();
        PyTuple_SET_ITEM(values.ptr(), i, item);
    }
    return values;
}

// Targets that the copy's validators take as they are: a tuple of exactly `n` distinct
// non-negative ints (plain ints that fit a long long; anything else is left to the validators).
bool targets_are_plain(nb::handle targets, int n) {
    if (!PyTuple_CheckExact(targets.ptr()) || PyTuple_GET_SIZE(targets.ptr()) != n) return false;
    long long seen[3] = {};
    for (int i = 0; i < n; ++i) {
        PyObject* t = PyTuple_GET_ITEM(targets.ptr(), i);
        if (!PyLong_CheckExact(t)) return false;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(t, &overflow);
        if (overflow != 0 || v < 0) return false;
        for (int j = 0; j < i; ++j)
            if (seen[j] == v) return false;
        seen[i] = v;
    }
    return true;
}

// The matrix of the literal copy of `gate` with parameter values `values`, computed from the
// gate-kind row as the copy's matrix() computes it, or an empty object when the copy, the cast or
// that matrix() is not known to go as the modules define them.
nb::object literal_copy_matrix(const ModuleState& r, nb::handle gate, const ClassProbe& probe,
                               const velmora::core::GateKind& kind, nb::handle values) {
    if (!probe.intact()) return nb::object();
    if (!PyTuple_CheckExact(values.ptr()) || PyTuple_GET_SIZE(values.ptr()) != kind.n_params) return nb::object();
    double params[3] = {};
    for (int i = 0; i < kind.n_params; ++i) {
        PyObject* v = PyTuple_GET_ITEM(values.ptr(), i);
        // NaN casts to a literal whose float is the interpreter's own NaN, whatever the bits of
        // this one: left to the generic route.
        if (!PyFloat_CheckExact(v) || std::isnan(PyFloat_AS_DOUBLE(v))) return nb::object();
        params[i] = PyFloat_AS_DOUBLE(v);
    }
    if (!cast_is_plain(r)) return nb::object();
    nb::object targets = field_of(gate.ptr(), r.s_targets.ptr());
    if (!targets.is_valid() || !targets_are_plain(targets, kind.n_targets)) return nb::object();
    // H and U2 scale by the gate module's global as it stands when the matrix is asked for.
    nb::object factor;
    if (kind.unscaled_matrix) {
        if (!module_in_place(r.s_gate_module.ptr(), r.gate_module)) return nb::object();
        factor = dict_get(PyModule_GetDict(r.gate_module.ptr()), r.s_sqrt2_inv);
        if (!factor.is_valid() || !PyFloat_CheckExact(factor.ptr())) return nb::object();
    }
    const std::size_t dim = std::size_t{1} << kind.n_targets;
    cplx* out = nullptr;
    nb::object arr = new_complex_array({dim, dim}, &out);
    if (!kind.unscaled_matrix) {
        kind.matrix(params, out);
    } else {
        kind.unscaled_matrix(params, out);
        velmora::core::scale_entries(PyFloat_AS_DOUBLE(factor.ptr()), out, dim * dim);
    }
    return arr;
}

// ---- the cache -------------------------------------------------------------------------------

// The global `ParametricGate` of this module, read now (module_global's rule: the module's own
// binding, else the builtins, else NameError).
nb::object parametric_gate_global() {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(global.module().ptr()), g_state->s_parametric_gate.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return global("ParametricGate");
}

// How a gate is keyed, and what the miss needs to know of it.
struct Keyed {
    nb::object key;         // empty: the gate is computed without caching
    bool parametric = false;
    nb::object values;      // parametric: the evaluated parameters of the key
    bool plain_values = false;  // evaluated here, without side effects: a second evaluation is the same
    const ModuleState* state = g_state;
    const ClassProbe* probe = nullptr;  // a standard parametric class
    const velmora::core::GateKind* kind = nullptr;
};

// The key of `gate`. The parametric key evaluates the parameters with all the assignments (errors
// propagate).
Keyed cache_key(nb::handle gate, nb::dict kwargs) {
    Keyed k;
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(gate.ptr())));
    k.parametric = is_instance(gate, parametric_gate_global());
    if (k.parametric) {
        k.kind = k.state->kind_of(cls.ptr(), &k.probe);
        if (k.kind) k.values = eval_params_plain(*k.state, gate, *k.probe, kwargs);
        k.plain_values = k.values.is_valid();
        if (!k.plain_values) k.values = gate.attr("_eval_params")(**kwargs);
        k.key = nb::make_tuple(cls, k.values);
        return k;
    }
    if (g_fixed_gate_classes.contains(cls)) {
        k.key = cls;
        return k;
    }
    // A gate whose matrix may depend on the instance: only an equal gate shares its entry.
    if (PyObject_Hash(gate.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return k;
    }
    k.key = nb::make_tuple(cls, gate);
    return k;
}

// The matrix of a miss: for a parametric gate the matrix of a copy whose parameters are the
// evaluated values as literals (matrix() takes no assignments), otherwise gate.matrix().
nb::object compute_matrix(nb::handle gate, nb::dict kwargs, const Keyed& k) {
    if (!k.parametric) return gate.attr("matrix")();
    nb::object values = k.plain_values ? k.values : nb::object(gate.attr("_eval_params")(**kwargs));
    if (k.kind)
        if (nb::object m = literal_copy_matrix(*k.state, gate, *k.probe, *k.kind, values); m.is_valid()) return m;
    nb::object cast = import_name("velmora.quantum.ir.scalar", "cast");
    nb::list literals;
    for (nb::handle v : values) literals.append(cast(v));
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(gate.ptr())));
    nb::object copy = cls(nb::arg("targets") = gate.attr("targets"), nb::arg("params") = nb::tuple(literals));
    return copy.attr("matrix")();
}

// `key in store`, `store[key]` and `store[key] = value` for the store held in `_cache` (a dict
// unless someone replaced it).
nb::object lookup(nb::handle store, nb::handle key) {
    if (PyDict_CheckExact(store.ptr())) return dict_get(store, key);
    if (!contains(store, key)) return nb::object();
    return store[key];
}

nb::object cache_get(nb::handle self, nb::handle gate, nb::dict kwargs) {
    Keyed k = cache_key(gate, kwargs);
    if (!k.key.is_valid()) return compute_matrix(gate, kwargs, k);
    nb::object store = steal_or_throw(PyObject_GetAttr(self.ptr(), g_state->s_cache.ptr()));
    if (nb::object hit = lookup(store, k.key); hit.is_valid()) return hit;
    nb::object matrix = compute_matrix(gate, kwargs, k);
    set_item(store, k.key, matrix);
    return store[k.key];
}

void build_gate_matrix_cache(nb::handle m) {
    ClassBuilder b(m, "GateMatrixCache");
    b.doc(kClassDoc);
    b.field("_cache", "Dict[object, NDArray]");
    b.method(def("__init__", {arg("self")},
                 [](CallArgs& a) -> nb::object {
                     nb::setattr(a[0], "_cache", nb::dict());
                     return nb::object();
                 })
                 .with_returns("None"));
    b.method(def("get", {arg("self"), arg("gate", "Gate"), varkw("kwargs")},
                 [](CallArgs& a) { return cache_get(a[0], a[1], a.kwargs(2)); })
                 .with_doc("Return the matrix of ``gate``, computing and storing it on the first request.\n"
                           "\n"
                           "Keyword arguments are the assignments (variable name to value) used to\n"
                           "evaluate the parameters of a parametric gate. The returned array is shared\n"
                           "with later requests for the same key and must not be modified.")
                 .with_returns("NDArray"));
    b.method(def("clear", {arg("self")},
                 [](CallArgs& a) -> nb::object {
                     a[0].attr("_cache").attr("clear")();
                     return nb::object();
                 })
                 .with_doc("Remove every stored matrix.")
                 .with_returns("None"));
    b.make_class();
}

// The simulator's requests (bind/module_links.h): as the call of the bound method would make them.
PyObject* gate_matrix_cache_get(PyObject* cache, PyObject* gate, PyObject* kwargs) {
    if (check_stack_room(" while calling a Python object")) return nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject* result = nullptr;
    try {
        result = cache_get(cache, gate, nb::borrow<nb::dict>(kwargs)).release().ptr();
    } catch (...) {
        restore_error();
    }
    Py_LeaveRecursiveCall();
    return result;
}

const GateMatrixCacheApi g_cache_api{gate_matrix_cache_get};

}  // namespace

VELMORA_MODULE(unitab, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Dict"});
    m.import_as("numpy", "np");
    m.import_from("numpy.typing", {"NDArray"});
    m.import_from("velmora.quantum.ir.digital.gate", {"Gate", "ParametricGate"});
    m.all({"GateMatrixCache"});
    collect_fixed_gate_classes();
    build_state();

    build_gate_matrix_cache(m);
    publish_api(m.ptr(), kGateMatrixCacheCapsule, &g_cache_api);
}
