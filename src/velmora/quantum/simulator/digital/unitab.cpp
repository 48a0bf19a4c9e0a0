// velmora.quantum.simulator.digital.unitab: the gate-matrix cache that a state-vector simulator
// owns. Keys: the class for a standard fixed gate, (class, evaluated parameters) for a parametric
// gate, and (class, the gate record itself) for a gate that carries its own matrix.
#include "bind/capsule.h"
#include "bind/classes.h"
#include "bind/function.h"
#include "bind/gate_api.h"
#include "bind/module_links.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "bind/stack.h"
#include "core/gate_kinds.h"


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

// ---- the entries of the gate module --------------------------------------------------------
//
// A parametric gate's entry is keyed by its evaluated parameters and holds the matrix of its literal
// copy. The gate module evaluates the parameters and makes the copy's matrix in C++ where its own
// classes and the scalar system's rules let it (bind/gate_api.h); otherwise the cache calls through
// Python.

// Taken by each run of the module body (null: every request goes through Python).
const GateApi* g_gate_api = nullptr;
// Names looked up on every request, made once (a name made from C text is decoded and hashed at
// every lookup).
PyObject *s_parametric_gate = nullptr, *s_cache = nullptr;

// ---- the cache -------------------------------------------------------------------------------

// The global `ParametricGate` of this module, read now (module_global's rule: the module's own
// binding, else the builtins, else NameError).
nb::object parametric_gate_global() {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(global.module().ptr()), s_parametric_gate);
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return global("ParametricGate");
}

// How a gate is keyed, and what the miss needs to know of it.
struct Keyed {
    nb::object key;         // empty: the gate is computed without caching
    bool parametric = false;
    nb::object values;      // parametric: the evaluated parameters of the key
    bool pure_values = false;  // evaluating them again gives the same values and shows nothing
};

// `gate._eval_params(**kwargs)`, and whether evaluating again would give the same and show nothing.
nb::object eval_params(nb::handle gate, nb::dict kwargs, bool& pure) {
    PyObject* out = nullptr;
    int out_pure = 0;
    const int done = g_gate_api != nullptr ? g_gate_api->eval_params(gate.ptr(), kwargs.ptr(), &out, &out_pure) : 0;
    if (done < 0) throw nb::python_error();
    pure = done > 0 && out_pure != 0;
    return done > 0 ? nb::steal(out) : nb::object(gate.attr("_eval_params")(**kwargs));
}

// The key of `gate`. The parametric key evaluates the parameters with all the assignments (errors
// propagate).
Keyed cache_key(nb::handle gate, nb::dict kwargs) {
    Keyed k;
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(gate.ptr())));
    k.parametric = is_instance(gate, parametric_gate_global());
    if (k.parametric) {
        k.values = eval_params(gate, kwargs, k.pure_values);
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
    bool pure = false;
    nb::object values = k.pure_values ? k.values : eval_params(gate, kwargs, pure);
    PyObject* matrix = nullptr;
    const int done = g_gate_api != nullptr ? g_gate_api->literal_copy_matrix(gate.ptr(), values.ptr(), &matrix) : 0;
    if (done < 0) throw nb::python_error();
    if (done > 0) return nb::steal(matrix);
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
    nb::object store = steal_or_throw(PyObject_GetAttr(self.ptr(), s_cache));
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
    if (s_cache == nullptr) {
        s_parametric_gate = steal_or_throw(PyUnicode_InternFromString("ParametricGate")).release().ptr();
        s_cache = steal_or_throw(PyUnicode_InternFromString("_cache")).release().ptr();
    }
    g_gate_api = import_api_as<GateApi>(kGateApiCapsule);

    build_gate_matrix_cache(m);
    publish_api(m.ptr(), kGateMatrixCacheCapsule, &g_cache_api);
}
