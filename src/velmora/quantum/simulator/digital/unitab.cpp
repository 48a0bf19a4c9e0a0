// velmora.quantum.simulator.digital.unitab: the gate-matrix cache that a state-vector simulator
// owns. Keys: the class for a standard fixed gate, (class, evaluated parameters) for a parametric
// gate, and (class, the gate record itself) for a gate that carries its own matrix.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"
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

// The key of `gate`, or an empty object when the gate is to be computed without caching. The
// parametric key evaluates the parameters with all the assignments (errors propagate).
nb::object cache_key(nb::handle gate, nb::dict kwargs, bool& parametric) {
    nb::object cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(gate.ptr())));
    parametric = is_instance(gate, global("ParametricGate"));
    if (parametric) {
        nb::object values = gate.attr("_eval_params")(**kwargs);
        return nb::make_tuple(cls, values);
    }
    if (g_fixed_gate_classes.contains(cls)) return cls;
    // A gate whose matrix may depend on the instance: only an equal gate shares its entry.
    if (PyObject_Hash(gate.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::make_tuple(cls, gate);
}

// The matrix of a miss: for a parametric gate the matrix of a copy whose parameters are the
// evaluated values as literals (matrix() takes no assignments), otherwise gate.matrix().
nb::object compute_matrix(nb::handle gate, nb::dict kwargs, bool parametric) {
    if (!parametric) return gate.attr("matrix")();
    nb::object values = gate.attr("_eval_params")(**kwargs);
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

nb::object cache_get(CallArgs& a) {
    nb::handle self = a[0];
    nb::handle gate = a[1];
    nb::dict kwargs = a.kwargs(2);
    bool parametric = false;
    nb::object key = cache_key(gate, kwargs, parametric);
    if (!key.is_valid()) return compute_matrix(gate, kwargs, parametric);
    nb::object store = self.attr("_cache");
    if (nb::object hit = lookup(store, key); hit.is_valid()) return hit;
    nb::object matrix = compute_matrix(gate, kwargs, parametric);
    set_item(store, key, matrix);
    return store[key];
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
    b.method(def("get", {arg("self"), arg("gate", "Gate"), varkw("kwargs")}, cache_get)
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

    build_gate_matrix_cache(m);
}
