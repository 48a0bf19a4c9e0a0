// velmora.quantum.ir.digital.gate: the gate nodes of the digital IR. The base records are written
// out here; the 31 standard gates are created from the rows of the gate-kind table.
#include "bind/capsule.h"
#include "bind/classes.h"
#include "bind/gate_api.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "bind/scalar_api.h"
#include "core/gate_kinds.h"

#include <cmath>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;
using velmora::core::AdjointRule;
using velmora::core::GateKind;
using velmora::core::kGateKinds;

namespace {

const char* kModuleDoc =
    "Gate IR nodes for digital (gate-based) quantum computing.\n"
    "\n"
    "All gate nodes are immutable frozen records (pydantic v1 dataclasses). The standard gates\n"
    "are explicit subclasses so that code can dispatch on the class, and parametric gates hold\n"
    "symbolic parameters of the scalar expression system.\n";

ModuleGlobals global;  // this module's globals, read at use time

// The scalar system's evaluator, through which the parameters evaluate (null: every parameter is
// called through Python).
const ScalarApi* g_scalar_api = nullptr;

// `print_node()` + "[" + ",".join(str(t) for t in targets) + "]".
nb::object gate_str(CallArgs& a) {
    nb::handle self = a[0];
    nb::object label = self.attr("print_node")();
    return (Text() << str_of(label) << "[" << comma_joined(self.attr("targets")) << "]").str();
}

// Repeats before sign, unlike the measurement and condition records: (2, -1, 2) reports the repeat.
nb::object check_targets(CallArgs& a) {
    nb::handle v = a[1];
    Py_ssize_t n = py_len(v);
    if (n == 0) raise(PyExc_ValueError, "Gate must act on at least one qubit.");
    if (distinct_count(v) < n) raise(PyExc_ValueError, Text("Duplicate qubit indices in targets: ") << str_of(v));
    if (any_negative(v)) raise(PyExc_ValueError, Text("Qubit indices must be non-negative: ") << str_of(v));
    return nb::borrow(v);
}

// Default adjoint: UnitaryGate.from_array(self.targets, self.matrix().conj().T), evaluated left
// to right: the module's UnitaryGate and its from_array, then targets, then the matrix.
nb::object default_adjoint(CallArgs& a) {
    nb::handle self = a[0];
    nb::object from_array = global("UnitaryGate").attr("from_array");
    nb::object targets = self.attr("targets");
    nb::object conj_t = self.attr("matrix")().attr("conj")().attr("T");
    return from_array(targets, conj_t);
}

// UnitaryGate's own adjoint: the conjugate transpose first, then UnitaryGate.from_array.
nb::object unitary_adjoint(CallArgs& a) {
    nb::handle self = a[0];
    nb::object conj_t = self.attr("matrix")().attr("conj")().attr("T");
    return global("UnitaryGate").attr("from_array")(self.attr("targets"), conj_t);
}

void build_gate(nb::handle m) {
    ClassBuilder b(m, "Gate");
    b.doc("Base class for all quantum gates.\n"
          "\n"
          "Attributes:\n"
          "    targets: The qubit indices the gate acts on, ordered as the circuit's qubit register\n"
          "        and counted from 0. For controlled gates the last element is the target qubit\n"
          "        unless a gate states otherwise.\n");
    b.field("targets", "Tuple[int, ...]");
    b.validator("targets", def("_check_targets", {arg("cls"), arg("v")}, check_targets));
    b.abstract_method(def("matrix", {arg("self")}, [](CallArgs&) { return nb::none(); })
                          .with_doc("Return the unitary matrix of this gate as a complex numpy array.")
                          .with_returns("NDArray"));
    b.method(def("adjoint", {arg("self")}, default_adjoint)
                 .with_doc("Return the Hermitian conjugate (inverse) of this gate.\n"
                           "\n"
                           "The default wraps the conjugate transpose of the matrix in a UnitaryGate.\n"
                           "Standard gates override it with exact closed-form adjoints.")
                 .with_returns("'Gate'"));
    b.method(def("print_node", {arg("self")},
                 [](CallArgs& a) -> nb::object { return a[0].attr("__class__").attr("__name__"); })
                 .with_returns("str"));
    b.method(leaf_children());
    b.method(def("__str__", {arg("self")}, gate_str).with_returns("str"));
    b.make_record();
}

// Names the C entries look up on every request, made once (a name made from C text is decoded and
// hashed at every lookup).
PyObject *s_params = nullptr, *s_targets = nullptr, *s_eval_params = nullptr, *s_self = nullptr,
         *s_sqrt2_inv = nullptr;

// `param(**kwargs)` (or, not being callable, `float(param)`), made a float. `pure` is cleared unless
// the scalar system's own rules evaluated it over plain numbers.
nb::object evaluate_param(nb::handle p, nb::dict kwargs, bool& pure) {
    PyObject* out = nullptr;
    int p_pure = 0;
    const int done = g_scalar_api != nullptr ? g_scalar_api->call(p.ptr(), kwargs.ptr(), &out, &p_pure) : 0;
    if (done < 0) throw nb::python_error();
    nb::object val;
    if (done > 0) {
        val = nb::steal(out);
        pure = pure && p_pure != 0;
    } else {
        pure = false;
        val = PyCallable_Check(p.ptr()) ? p(**kwargs) : nb::object(builtin("float")(p));
    }
    if (PyFloat_CheckExact(val.ptr())) return val;
    pure = false;
    return builtin("float")(val);
}

// The body of `_eval_params`: each parameter evaluated with the assignments, in order.
nb::object evaluate_params(nb::handle gate, nb::dict kwargs, bool& pure) {
    nb::object params = steal_or_throw(PyObject_GetAttr(gate.ptr(), s_params));
    if (PyTuple_CheckExact(params.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(params.ptr());
        nb::object values = steal_or_throw(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(values.ptr(), i, evaluate_param(PyTuple_GET_ITEM(params.ptr(), i), kwargs, pure).release().ptr());
        return values;
    }
    pure = false;
    std::vector<nb::object> values;
    for (nb::handle p : params) values.push_back(evaluate_param(p, kwargs, pure));
    return make_tuple_of(values);
}

void build_parametric_gate(nb::handle m) {
    ClassBuilder b(m, "ParametricGate", nb::make_tuple(global("Gate")));
    b.doc("Base class for gates with symbolic (Scalar) parameters.\n"
          "\n"
          "Parameters are stored as scalar expressions so that the scalar system's assignment\n"
          "mechanism (binding variables to values) applies to them.\n");
    b.field("params", "Tuple[Scalar, ...]");
    b.method(def("children", {arg("self")},
                 [](CallArgs& a) -> nb::object {
                     nb::dict out;
                     std::size_t i = 0;
                     for (nb::handle p : a[0].attr("params")) out[("p" + std::to_string(i++)).c_str()] = p;
                     return out;
                 })
                 .with_returns("dict"));
    b.method(def("bind", {arg("self"), varkw("assignments")},
                 [](CallArgs& a) -> nb::object {
                     nb::handle self = a[0];
                     nb::dict assignments = a.kwargs(1);
                     std::vector<nb::object> bound;
                     for (nb::handle p : self.attr("params")) {
                         PyObject* assign = PyObject_GetAttrString(p.ptr(), "assign");
                         if (!assign) {
                             if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
                             PyErr_Clear();
                             bound.push_back(nb::borrow(p));
                             continue;
                         }
                         nb::object fn = nb::steal(assign);
                         bound.push_back(fn(**assignments));
                     }
                     nb::tuple params = make_tuple_of(bound);
                     return self.attr("__class__")(nb::arg("targets") = self.attr("targets"),
                                                   nb::arg("params") = params);
                 })
                 .with_doc("Return a new gate with scalar variables replaced by given values.")
                 .with_returns("'ParametricGate'"));
    b.method(def("_eval_params", {arg("self"), varkw("kwargs")},
                 [](CallArgs& a) -> nb::object {
                     bool pure = true;
                     return evaluate_params(a[0], a.kwargs(1), pure);
                 })
                 .with_doc("Evaluate all parameters to float values.")
                 .with_returns("Tuple[float, ...]"));
    b.make_record();
}

// ---- UnitaryGate ----------------------------------------------------------------------------

nb::object check_unitary(CallArgs& a) {
    nb::handle v = a[1];
    Py_ssize_t n = py_len(v);
    if (n == 0) raise(PyExc_ValueError, "Unitary must be non-empty.");
    for (nb::handle row : v) {
        Py_ssize_t len = py_len(row);
        if (len != n)
            raise(PyExc_ValueError, Text("Unitary must be square, got row length ") << len << " != " << n << ".");
    }
    // 2 ** int(np.log2(n)); unsigned so that n near the largest size cannot overflow the shift.
    unsigned long long expected = 1;
    if (n > 1) expected = 1ULL << static_cast<int>(std::log2(static_cast<double>(n)));
    if (expected != static_cast<unsigned long long>(n))
        raise(PyExc_ValueError, Text("Unitary size must be a power of 2, got ") << n << ".");
    return nb::borrow(v);
}

// The pair (float(arr[r, c].real), float(arr[r, c].imag)) read through numpy indexing, for
// arrays that are not plain two-dimensional: numpy raises what it raises for them.
nb::object unitary_entry_generic(nb::handle arr, Py_ssize_t r, Py_ssize_t c) {
    nb::object e = arr[nb::make_tuple(r, c)];
    return nb::make_tuple(builtin("float")(e.attr("real")), builtin("float")(e.attr("imag")));
}

nb::object from_array(CallArgs& a) {
    nb::handle cls = a[0];
    nb::handle targets = a[1];
    require_exact(targets, &PyTuple_Type, "targets", "tuple");
    nb::dict kw;
    kw["dtype"] = builtin("complex");
    nb::object arr = global("np").attr("array")(a[2], **kw);
    nb::object shape = arr.attr("shape");
    Py_ssize_t n = static_cast<Py_ssize_t>(index_value(shape[0]));
    Py_ssize_t ndim = py_len(shape);
    std::vector<nb::object> rows;
    bool plain = is_exact_ndarray(arr);
    if (plain && ndim == 2 && index_value(shape[1]) >= n) {
        rows.reserve(static_cast<std::size_t>(n));
        nb::object owner;
        ComplexArray view = as_complex_array(arr, owner);
        const cplx* data = view.data();
        std::size_t cols = view.shape(1);
        for (Py_ssize_t r = 0; r < n; ++r) {
            PyObject* row = PyTuple_New(n);
            if (!row) throw nb::python_error();
            nb::object row_obj = nb::steal(row);
            for (Py_ssize_t c = 0; c < n; ++c) {
                cplx z = data[static_cast<std::size_t>(r) * cols + static_cast<std::size_t>(c)];
                PyTuple_SET_ITEM(row, c, nb::make_tuple(z.real(), z.imag()).release().ptr());
            }
            rows.push_back(row_obj);
        }
    } else {
        for (Py_ssize_t r = 0; r < n; ++r) {
            std::vector<nb::object> row;
            for (Py_ssize_t c = 0; c < n; ++c) row.push_back(unitary_entry_generic(arr, r, c));
            rows.push_back(make_tuple_of(row));
        }
    }
    return cls(nb::arg("targets") = targets, nb::arg("unitary") = make_tuple_of(rows));
}

// `complex(re, im)`; plain floats are read directly, anything else goes through the builtin.
cplx complex_of(nb::handle re, nb::handle im) {
    if (PyFloat_CheckExact(re.ptr()) && PyFloat_CheckExact(im.ptr()))
        return cplx(PyFloat_AS_DOUBLE(re.ptr()), PyFloat_AS_DOUBLE(im.ptr()));
    nb::object z = builtin("complex")(re, im);
    Py_complex c = PyComplex_AsCComplex(z.ptr());
    if (c.real == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return cplx(c.real, c.imag);
}

// np.zeros((n, n), dtype=complex), then arr[r, c] = complex(re, im) for every (re, im) pair of
// every row, in that order: the pair is unpacked and converted before its index is checked.
nb::object unitary_matrix(CallArgs& a) {
    nb::object unitary = a[0].attr("unitary");
    Py_ssize_t n = py_len(unitary);
    cplx* out = nullptr;
    nb::object arr = new_complex_array({static_cast<std::size_t>(n), static_cast<std::size_t>(n)}, &out);
    Py_ssize_t r = 0;
    for (nb::handle row : unitary) {
        Py_ssize_t c = 0;
        for (nb::handle pair : row) {
            std::vector<nb::object> re_im = unpack(pair, 2);
            cplx z = complex_of(re_im[0], re_im[1]);
            if (r >= n || c >= n)
                raise(PyExc_IndexError, Text("index ") << (r >= n ? r : c) << " is out of bounds for axis "
                                                       << (r >= n ? "0" : "1") << " with size " << n);
            out[r * n + c] = z;
            ++c;
        }
        ++r;
    }
    return arr;
}

void build_unitary_gate(nb::handle m) {
    ClassBuilder b(m, "UnitaryGate", nb::make_tuple(global("Gate")));
    b.doc("Arbitrary unitary gate specified by its matrix.\n"
          "\n"
          "The unitary is stored as a nested tuple of (real, imag) float pairs so that it remains\n"
          "serializable by the record library, which cannot handle ``complex`` directly. Use\n"
          "``matrix`` to get it as a complex numpy array and ``from_array`` to build the gate from a\n"
          "numpy array.\n"
          "\n"
          "Layout: ``unitary[row][col] == (real, imag)``.\n");
    b.field("unitary", "Tuple[Tuple[Tuple[float, float], ...], ...]");
    b.validator("unitary", def("_check_unitary", {arg("cls"), arg("v")}, check_unitary));
    b.classmethod(def("from_array", {arg("cls"), arg("targets", "Tuple[int, ...]"), arg("arr", "NDArray")}, from_array)
                      .with_doc("Construct a UnitaryGate from a complex numpy array.")
                      .with_returns("'UnitaryGate'"));
    b.method(def("matrix", {arg("self")}, unitary_matrix).with_returns("NDArray"));
    b.method(def("adjoint", {arg("self")}, unitary_adjoint).with_returns("'UnitaryGate'"));
    b.method(def("print_node", {arg("self")},
                 [](CallArgs& a) -> nb::object {
                     return (Text("Unitary(") << py_len(a[0].attr("targets")) << "q)").str();
                 })
                 .with_returns("str"));
    b.method(leaf_children());
    b.make_record();
}

// ---- CustomGate -----------------------------------------------------------------------------

void build_custom_gate(nb::handle m) {
    ClassBuilder b(m, "CustomGate", nb::make_tuple(global("Gate")));
    b.doc("Named custom gate with a user-supplied matrix factory.\n"
          "\n"
          "The matrix is computed lazily through ``matrix_fn`` so that arbitrary Python callables\n"
          "can be used without pydantic serialization constraints.\n"
          "\n"
          "Note: CustomGate is NOT serializable via the standard Serializer. Convert it to a\n"
          "UnitaryGate first where serialization is required.\n");
    b.field("name", "str");
    b.field("matrix_fn", "object");
    b.method(def("matrix", {arg("self")},
                 [](CallArgs& a) -> nb::object {
                     nb::object produced = a[0].attr("matrix_fn")();
                     nb::dict kw;
                     kw["dtype"] = builtin("complex");
                     return global("np").attr("array")(produced, **kw);
                 })
                 .with_returns("NDArray"));
    b.method(def("print_node", {arg("self")},
                 [](CallArgs& a) -> nb::object {
                     // f"Custom({self.name})": the name as format() renders it.
                     return (Text("Custom(") << a[0].attr("name") << ")").str();
                 })
                 .with_returns("str"));
    b.method(leaf_children());
    b.make_record();
}

// ---- the standard gates ---------------------------------------------------------------------

// Unpacks self._eval_params() into exactly n floats, as `a, b = values` would.
std::vector<double> unpack_params(nb::handle values, int n) {
    std::vector<nb::object> items = unpack(values, static_cast<std::size_t>(n));
    std::vector<double> out(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = as_double(items[i]);
    return out;
}

// The matrix of a gate of kind `kind` with parameter values `params`. The rows written unscaled are
// multiplied by `factor`, the module's `_SQRT2_INV` as it stands (`_SQRT2_INV * np.array(...)`).
nb::object kind_matrix(const GateKind& kind, const double* params, nb::handle factor) {
    std::size_t dim = std::size_t{1} << kind.n_targets;
    cplx* out = nullptr;
    nb::object arr = new_complex_array({dim, dim}, &out);
    if (!kind.unscaled_matrix) {
        kind.matrix(params, out);
        return arr;
    }
    kind.unscaled_matrix(params, out);
    if (PyFloat_CheckExact(factor.ptr())) {
        velmora::core::scale_entries(PyFloat_AS_DOUBLE(factor.ptr()), out, dim * dim);
        return arr;
    }
    return mul(factor, arr);
}

void build_standard_gate(nb::handle m, const GateKind& k) {
    bool parametric = k.n_params > 0;
    ClassBuilder b(m, k.name, nb::make_tuple(global(parametric ? "ParametricGate" : "Gate")));
    b.doc(k.doc);
    // A fixed gate declares `targets` again in its own body; a parametric one declares no field and
    // takes `targets` and `params` from its bases.
    if (!parametric) b.field("targets", "Tuple[int, ...]");

    std::string arity_msg = k.targets_message;
    Py_ssize_t n_targets = k.n_targets;
    b.validator("targets", def(velmora::core::targets_validator(k), {arg("cls"), arg("v")},
                               [arity_msg, n_targets](CallArgs& a) -> nb::object {
                                   if (py_len(a[1]) != n_targets) raise(PyExc_ValueError, arity_msg);
                                   return nb::borrow(a[1]);
                               }));
    if (parametric) {
        std::string params_msg = k.params_message;
        Py_ssize_t n_params = k.n_params;
        b.validator("params", def("_check_params", {arg("cls"), arg("v")},
                                  [params_msg, n_params](CallArgs& a) -> nb::object {
                                      if (py_len(a[1]) != n_params) raise(PyExc_ValueError, params_msg);
                                      return nb::borrow(a[1]);
                                  }));
    }

    const GateKind* kind = &k;
    b.method(def("matrix", {arg("self")},
                 [kind](CallArgs& a) -> nb::object {
                     std::vector<double> params;
                     if (kind->n_params > 0) params = unpack_params(a[0].attr("_eval_params")(), kind->n_params);
                     // The factor is read after the parameters, as the module global stands then.
                     return kind_matrix(*kind, params.data(),
                                        kind->unscaled_matrix ? global("_SQRT2_INV") : nb::object());
                 })
                 .with_returns("NDArray"));

    if (k.adjoint_rule != AdjointRule::Default) {
        std::string partner = k.adjoint_partner;
        bool negate = k.adjoint_rule == AdjointRule::NegateFirstParam;
        b.method(def("adjoint", {arg("self")},
                     [partner, negate](CallArgs& a) -> nb::object {
                         nb::handle self = a[0];
                         nb::object cls = global(partner.c_str());
                         if (!negate) return cls(nb::arg("targets") = self.attr("targets"));
                         nb::object first = self.attr("params")[0];
                         nb::object neg = steal_or_throw(PyNumber_Negative(first.ptr()));
                         return cls(nb::arg("targets") = self.attr("targets"), nb::arg("params") = nb::make_tuple(neg));
                     })
                     .with_returns(velmora::core::adjoint_annotation(k)));
    }
    std::string label = k.name;
    b.method(def("print_node", {arg("self")}, [label](CallArgs&) -> nb::object { return from_utf8(label); })
                 .with_returns("str"));
    b.make_record();
}

// ---- the C entries for other modules -------------------------------------------------------
//
// A parametric gate's cache entry is the matrix of its literal copy: the gate's class built again by
// keyword from its targets and its parameters evaluated and cast to literals. For the standard gate
// classes as this module made them, a copy whose targets are valid passes its validators and its
// matrix() is the gate-kind row's matrix of the parameters' floats; the scalar system tells whether
// its cast of those floats gives literals that evaluate back to them. The entries take those steps
// in C++; anything else is left to the caller's calls through Python.

// `_eval_params` as ParametricGate defines it.
Pin g_eval_params_fn;

// The standard parametric classes with what their construction, validation and matrix rely on,
// taken when the classes were made.
struct OwnClass {
    ClassProbe probe;
    const GateKind* kind;
};
std::vector<OwnClass> g_own_classes;

void take_own_classes(nb::handle m) {
    nb::object parametric_gate = m.attr("ParametricGate");
    g_eval_params_fn.set(parametric_gate.attr("__dict__")["_eval_params"]);
    std::vector<OwnClass> classes;
    for (const GateKind& k : kGateKinds) {
        if (k.n_params == 0) continue;
        classes.push_back({ClassProbe(m.attr(k.name), {"_eval_params", "matrix", "params", "targets", "__getattribute__",
                                                        "__getattr__", "__new__", "__init__", "__dataclass_fields__",
                                                        "__pydantic_run_validation__", "__pydantic_validate_values__",
                                                        "__pydantic_initialised__", "__pydantic_model__",
                                                        "__post_init_post_parse__"}),
                           &k});
    }
    g_own_classes = std::move(classes);
}

// The row of `gate`'s class when that is a standard parametric class as the module made it.
const GateKind* own_kind(PyObject* gate) {
    for (const OwnClass& c : g_own_classes)
        if (c.probe.is_type_of(gate)) return c.probe.intact() ? c.kind : nullptr;
    return nullptr;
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

int api_eval_params(PyObject* gate, PyObject* kwargs, PyObject** out, int* pure) {
    try {
        // The bound method of the call `gate._eval_params(**kwargs)`, which has no `self` keyword.
        nb::object bound = steal_or_throw(PyObject_GetAttr(gate, s_eval_params));
        if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_FUNCTION(bound.ptr()) != g_eval_params_fn.ptr() ||
            PyMethod_GET_SELF(bound.ptr()) != gate)
            return 0;
        if (PyDict_GetItemWithError(kwargs, s_self) != nullptr) return 0;
        if (PyErr_Occurred()) throw nb::python_error();
        // Parameters read from a class of the module's own are plain fields.
        bool plain = own_kind(gate) != nullptr;
        *out = evaluate_params(gate, nb::borrow<nb::dict>(kwargs), plain).release().ptr();
        *pure = plain ? 1 : 0;
        return 1;
    } catch (...) {
        restore_error();
        return -1;
    }
}

int api_literal_copy_matrix(PyObject* gate, PyObject* values, PyObject** out) {
    try {
        const GateKind* kind = own_kind(gate);
        if (kind == nullptr || !PyTuple_CheckExact(values) || PyTuple_GET_SIZE(values) != kind->n_params) return 0;
        double params[3] = {};
        for (int i = 0; i < kind->n_params; ++i) {
            PyObject* v = PyTuple_GET_ITEM(values, i);
            if (!PyFloat_CheckExact(v)) return 0;
            params[i] = PyFloat_AS_DOUBLE(v);
        }
        const int casts_back = g_scalar_api != nullptr ? g_scalar_api->casts_back(params, kind->n_params) : 0;
        if (casts_back < 0) throw nb::python_error();
        if (casts_back == 0) return 0;
        PyObject* targets = PyObject_GetAttr(gate, s_targets);
        if (targets == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            return 0;
        }
        if (!targets_are_plain(nb::steal(targets), kind->n_targets)) return 0;
        // The factor as matrix() reads it: the module's global (a float there; else left to matrix()).
        PyObject* factor = nullptr;
        if (kind->unscaled_matrix) {
            factor = PyDict_GetItemWithError(PyModule_GetDict(global.module().ptr()), s_sqrt2_inv);
            if (factor == nullptr && PyErr_Occurred()) throw nb::python_error();
            if (factor == nullptr || !PyFloat_CheckExact(factor)) return 0;
        }
        *out = kind_matrix(*kind, params, factor).release().ptr();
        return 1;
    } catch (...) {
        restore_error();
        return -1;
    }
}

const GateApi kGateApi = {api_eval_params, api_literal_copy_matrix};

// `__all__`: the classes in creation order, the standard gates as the table lists them for export.
std::vector<const char*> public_names() {
    std::vector<const char*> names{"Gate", "ParametricGate"};
    for (const GateKind& k : kGateKinds)
        if (k.exported) names.push_back(k.name);
    names.insert(names.end(), {"UnitaryGate", "CustomGate"});
    return names;
}

}  // namespace

VELMORA_MODULE(gate, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("abc", {"abstractmethod"});
    m.import_from("typing", {"Tuple"});
    m.import_as("numpy", "np");
    m.import_from("numpy.typing", {"NDArray"});
    m.import_from("pydantic.v1", {"validator"});
    m.import_from("pydantic.v1.dataclasses", {"dataclass"});
    m.import_from("velmora.quantum.ir.scalar", {"Scalar", "cast"});
    if (s_params == nullptr)
        for (auto [slot, text] : {std::pair{&s_params, "params"}, {&s_targets, "targets"},
                                  {&s_eval_params, "_eval_params"}, {&s_self, "self"}, {&s_sqrt2_inv, "_SQRT2_INV"}})
            *slot = steal_or_throw(PyUnicode_InternFromString(text)).release().ptr();
    g_scalar_api = import_api_as<ScalarApi>(kScalarApiCapsule);

    m.all(public_names());
    m.attr("_SQRT2_INV") = nb::float_(1.0 / std::sqrt(2.0));

    build_gate(m);
    build_parametric_gate(m);
    for (const GateKind& k : kGateKinds) build_standard_gate(m, k);
    build_unitary_gate(m);
    build_custom_gate(m);
    take_own_classes(m);
    publish_api(m.ptr(), kGateApiCapsule, &kGateApi);
}
