// The interpreter's operations as C++ calls, written once for every module: len(), truth,
// isinstance(), `in`, rich comparisons, arithmetic, item access, float() and int() arguments,
// each throwing the Python error it meets (nb::python_error). Also the exact-type argument check,
// the rules of the index tuples that IR records validate and the children() of a leaf IR node;
// the module's own globals come with module.h. Header-only; no state of its own.
#pragma once

#include "bind/function.h"
#include "bind/module.h"
#include "bind/rules.h"

#include <string>

namespace velmora::bind {

// ---- results of the C API -----------------------------------------------------------------

// The new reference a C API call returned, or its pending error thrown when it returned NULL.
inline nb::object steal_or_throw(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// ---- protocols ----------------------------------------------------------------------------

// `len(obj)`.
inline Py_ssize_t py_len(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// `bool(obj)`, as a condition evaluates it.
inline bool truth(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `isinstance(obj, cls)`; `cls` may be a tuple of classes.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r != 0;
}

// `a <op> b` reduced to a bool (op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE). For == and != an
// object counts as equal to itself, the shortcut that `in` and list.index take.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r != 0;
}

inline bool equals(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

// ---- arithmetic ---------------------------------------------------------------------------

// `a + b`, `a - b`, `a * b`, `a / b` and `a ** b` with the operands' own rules (numpy arrays
// broadcast, unbounded integers stay exact).
inline nb::object add(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object mul(double a, nb::handle b) { return mul(nb::float_(a), b); }
inline nb::object div(nb::handle a, nb::handle b) { return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object power(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

// ---- items and sequences ------------------------------------------------------------------

// `container[key]` and `container[key] = value`.
inline nb::object get_item(nb::handle container, nb::handle key) {
    return steal_or_throw(PyObject_GetItem(container.ptr(), key.ptr()));
}
inline nb::object get_item(nb::handle container, const char* key) { return get_item(container, from_utf8(key)); }
inline void set_item(nb::handle container, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

// `list(obj)` and `tuple(obj)`.
inline nb::object to_list(nb::handle obj) { return steal_or_throw(PySequence_List(obj.ptr())); }
inline nb::object to_tuple(nb::handle obj) { return steal_or_throw(PySequence_Tuple(obj.ptr())); }

// A tuple of the given objects in order (a std::vector<nb::object>, an initializer list of
// handles, ...).
template <class Items>
nb::tuple make_tuple_of(const Items& items) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t) throw nb::python_error();
    Py_ssize_t i = 0;
    for (nb::handle item : items) PyTuple_SET_ITEM(t, i++, Py_NewRef(item.ptr()));
    return nb::steal<nb::tuple>(t);
}

// ---- calls --------------------------------------------------------------------------------

// `fn(**mapping)`, as the interpreter spreads a mapping into keyword arguments: a dict or any
// object with keys() and item access is first copied into a new plain dict (so the callee never
// holds the caller's mapping); anything else is the interpreter's TypeError "<module.qualname>()
// argument after ** must be a mapping, not <type>".
inline nb::object call_with_mapping(nb::handle fn, nb::handle mapping) {
    if (!PyDict_Check(mapping.ptr()) && !has_attr(mapping, "keys")) {
        nb::str qualname = str_of(nb::getattr(fn, "__qualname__", nb::str(type_name_of(fn).c_str())));
        nb::object module = nb::getattr(fn, "__module__", nb::none());
        Text message;
        if (!module.is_none() && str(module) != "builtins") message << str_of(module) << ".";
        message << qualname;
        raise(PyExc_TypeError, message << "() argument after ** must be a mapping, not " << type_name_of(mapping));
    }
    nb::dict kwargs;
    if (PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1) < 0) throw nb::python_error();
    return steal_or_throw(PyObject_Call(fn.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// ---- arguments ----------------------------------------------------------------------------

// `float(v)` as a C++ double, for a float-annotated argument: numbers and objects with __float__
// or __index__; anything else (text included) is a TypeError.
inline double as_double(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}
inline nb::object float_arg(nb::handle v) { return nb::float_(as_double(v)); }

// An Optional[int] argument: None as it is, anything else through int_refusing_text (an exact int
// comes back as the very object).
inline nb::object optional_int(nb::handle v, const char* what) {
    if (v.is_none()) return nb::none();
    return int_refusing_text(v, what);
}

// `np.asarray(x, dtype=float)` with the numpy module `np` (a module global read by the caller).
inline nb::object asarray_float(nb::handle np, nb::handle x) {
    return np.attr("asarray")(x, nb::arg("dtype") = builtin("float"));
}

// TypeError("<what> must be a <kind>, got <type name>") unless `obj` is exactly of `type` (a
// subclass is refused too): require_exact(v, &PyUnicode_Type, "message", "str").
inline void require_exact(nb::handle obj, PyTypeObject* type, const char* what, const char* kind) {
    if (!is_exact(obj, type))
        raise(PyExc_TypeError, Text(what) << " must be a " << kind << ", got " << type_name_of(obj));
}

// ---- index tuples of IR records -------------------------------------------------------------

// `any(x < 0 for x in items)`, stopping at the first negative entry.
inline bool any_negative(nb::handle items) {
    nb::object zero = nb::int_(0);
    for (nb::handle x : items)
        if (compare(x, zero, Py_LT)) return true;
    return false;
}

// `len(set(items))`.
inline Py_ssize_t distinct_count(nb::handle items) {
    nb::object distinct = steal_or_throw(PySet_New(items.ptr()));
    return PySet_GET_SIZE(distinct.ptr());
}

// The validator of a tuple of register indices (qubits, classical bits): ValueError(empty_message)
// when it is empty, then ValueError(negative_prefix + str(v)) for a negative entry, then
// ValueError(repeat_prefix + str(v)) for a repeated one. Sign before repeats: (2, -1, 2) reports
// the negative index. Returns `v`.
inline nb::object check_index_tuple(nb::handle v, const char* empty_message, const char* negative_prefix,
                                    const char* repeat_prefix) {
    Py_ssize_t n = py_len(v);
    if (n == 0) raise(PyExc_ValueError, empty_message);
    if (any_negative(v)) raise(PyExc_ValueError, Text(negative_prefix) << str_of(v));
    if (distinct_count(v) != n) raise(PyExc_ValueError, Text(repeat_prefix) << str_of(v));
    return nb::borrow(v);
}

// `children()` of an IR node that holds no child nodes: a new empty dict at every call.
inline FunctionDef leaf_children() {
    return def("children", {arg("self")}, [](CallArgs&) -> nb::object { return nb::dict(); }).with_returns("dict");
}

}  // namespace velmora::bind
