// The Python-level rules every module follows, written once, one name per rule: text assembled
// from fixed pieces and inserted values, raising it (with an explicit __context__), imports made
// when a function runs, module globals read at use time, exact-type checks, the integer
// conversions, and numpy arrays handed across the boundary.
#pragma once

#include "bind/function.h"

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora::bind {

using cplx = std::complex<double>;

// ---- text ----------------------------------------------------------------------------------

// Text crosses the boundary as UTF-8 with lone surrogates passed through, so any Python str
// (embedded NULs and lone surrogates included) survives a round trip through std::string.
std::string utf8_of(nb::handle text);
nb::str from_utf8(const std::string& utf8);
// `str(obj)` as C++ UTF-8, for C++ code that compares or stores it.
std::string str(nb::handle obj);
std::string type_name_of(nb::handle obj);

// Python text built from fixed pieces and inserted values, kept as Python str throughout so that
// whatever a value prints passes unchanged, as an f-string builds it:
//     raise(PyExc_ValueError, Text("p must be >= 1, got ") << str_of(p) << ".");
// A C++ piece is UTF-8; `<< obj` inserts `f"{obj}"`; a Python str made by str_of, repr_of,
// format_of or comma_joined goes in as it is; an integer in decimal.
class Text {
public:
    Text() = default;
    Text(const char* piece) { *this << piece; }
    Text(const std::string& piece) { *this << piece; }
    // A copy has pieces of its own: what is added to it later leaves the original as it was.
    Text(const Text& other);
    Text& operator=(const Text& other);
    Text(Text&&) = default;
    Text& operator=(Text&&) = default;
    Text& operator<<(const char* piece);
    Text& operator<<(const std::string& piece);
    Text& operator<<(const nb::str& piece);
    Text& operator<<(nb::handle value);
    template <class Policy>
    Text& operator<<(const nb::detail::accessor<Policy>& value) { return *this << nb::object(value); }
    template <class Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>, int> = 0>
    Text& operator<<(Int n) { return *this << std::to_string(n); }
    // The assembled text.
    nb::str str() const;

private:
    nb::list parts_;
};

// `str(obj)`, `repr(obj)` and `format(obj, spec)` as Python text.
nb::str str_of(nb::handle obj);
nb::str repr_of(nb::handle obj);
nb::str format_of(nb::handle obj, const char* spec = "");
// `",".join(str(x) for x in items)`, the "0,1,2" of the text forms.
nb::str comma_joined(nb::handle items);

// ---- raising -------------------------------------------------------------------------------

// Raises `type(message)`.
[[noreturn]] void raise(PyObject* type, const Text& message);
// Raises `type(message)` whose __context__ is the error being handled, as `raise` inside an
// `except` block does.
[[noreturn]] void raise_in_context(PyObject* type, const Text& message, const nb::python_error& handled);

// ---- names resolved when code runs ---------------------------------------------------------

// A builtin such as `type`, `int`, `classmethod`, found where a function of one of the modules finds
// it: in the builtins module (a module loaded from C++ has no `__builtins__` of its own), whatever
// namespace the code that called into the module runs with.
nb::object builtin(const char* name);
// `from module import name`, at call time (ImportError with the interpreter's text when missing).
nb::object import_name(const char* module, const char* name);
nb::object import_module(const char* module);
// A global of `module` read now, so patches and later rebinding take effect (NameError when
// missing, as for an unbound global in a function body).
nb::object module_global(nb::handle module, const char* name);

// ---- attributes ----------------------------------------------------------------------------

// `hasattr(obj, name)`: false only when the lookup raises AttributeError; any other error of the
// lookup (a KeyboardInterrupt raised in a __getattr__) propagates.
bool has_attr(nb::handle obj, const char* name);
// `getattr(obj, name, <missing>)`: the attribute, or an empty object when the lookup raises
// AttributeError; any other error propagates.
nb::object attr_if_present(nb::handle obj, const char* name);

// ---- dict lookup ---------------------------------------------------------------------------

// `d.get(key, fallback)` on a dict, read as a plain dict even when a subclass overrides get();
// errors of hashing and comparing the key propagate. An empty `fallback` gives an empty object
// for a missing key.
nb::object dict_get(nb::handle d, nb::handle key, nb::handle fallback = nb::handle());
nb::object dict_get(nb::handle d, const char* key, nb::handle fallback = nb::handle());

// ---- argument rules ------------------------------------------------------------------------

inline bool is_exact(nb::handle obj, PyTypeObject* type) { return Py_TYPE(obj.ptr()) == type; }
inline bool is_str_like(nb::handle obj) {
    return PyUnicode_Check(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr());
}
// `int(obj)` as the interpreter computes it (TypeError/ValueError/OverflowError propagate).
nb::object int_of(nb::handle obj);
// `int(obj)` for a number: refuses text and bytes-like objects with TypeError("<what> must be a
// number, got <type>"), then converts as int() does.
nb::object int_refusing_text(nb::handle obj, const char* what);
// `operator.index(obj)`: TypeError "'<type>' object cannot be interpreted as an integer" for a
// non-integer.
nb::object operator_index(nb::handle obj);
// `operator.index(obj)` as a C++ integer; the interpreter's OverflowError when it does not fit.
long long index_value(nb::handle obj);
// `operator.index(obj)` as a C++ integer clamped to the long long range: an index too large to fit
// stays beyond every length, for callers that only check it against one.
long long index_clamped(nb::handle obj);
// Python's rule for an index into a sequence of `length` items: an index in [-length, length) names
// an item, counted from the end when negative. The item's position, or nullopt outside that range.
// Always inlined: the modules are built for size, and an out-of-line copy returns the optional
// through memory (a byte store read back as a wider load, a stalled store forwarding), which costs
// the shot run's per-outcome steps more than the check itself.
[[gnu::always_inline]] inline std::optional<long long> index_position(long long index, long long length) {
    if (index < -length || index >= length) return std::nullopt;
    return index < 0 ? index + length : index;
}
// The position `obj` names in a sequence of `length` items when it is an exact int that does,
// read without running any code; nullopt for anything else (a subclass, an __index__, a number out
// of range).
inline std::optional<long long> plain_index_position(nb::handle obj, long long length) {
    if (!PyLong_CheckExact(obj.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow) return std::nullopt;
    return index_position(v, length);
}

// ---- unpacking -----------------------------------------------------------------------------

// `a, b, ... = item` for n names: the n values, with the interpreter's errors for an item that
// cannot be iterated and for too few or too many values (at most n + 1 values are read).
std::vector<nb::object> unpack(nb::handle item, std::size_t n);

// ---- numpy ---------------------------------------------------------------------------------

nb::object numpy();
// `type(obj) is numpy.ndarray`: numpy's own array, whose buffer no subclass or other object's code
// stands between (the type is read once and kept for the process). Inline: the simulator asks it
// of every gate's state and matrix.
extern PyTypeObject* g_ndarray_type;  // set at the first ask (no guarded static: that may import numpy)
PyTypeObject* load_ndarray_type();
inline bool is_exact_ndarray(nb::handle obj) {
    PyTypeObject* type = g_ndarray_type ? g_ndarray_type : load_ndarray_type();
    return Py_TYPE(obj.ptr()) == type;
}
// The elements of a numpy array read in place: its data and the length of each axis (the array's
// own, valid while it lives). Empty (no data) when the array is not of the kind asked for.
template <class T>
class ArrayView {
public:
    ArrayView() = default;
    ArrayView(T* data, std::size_t ndim, const Py_ssize_t* shape) : data_(data), ndim_(ndim), shape_(shape) {}
    explicit operator bool() const { return data_ != nullptr; }
    T* data() const { return data_; }
    std::size_t ndim() const { return ndim_; }
    std::size_t shape(std::size_t axis) const { return static_cast<std::size_t>(shape_[axis]); }

private:
    T* data_ = nullptr;
    std::size_t ndim_ = 0;
    const Py_ssize_t* shape_ = nullptr;
};
using ComplexArray = ArrayView<cplx>;

// The elements of `obj` when it is numpy's own ndarray (is_exact_ndarray) of complex128 (`cplx`)
// or float64 (`double`) in the machine's byte order and C order, writable unless T is const; an
// empty view otherwise. Read from the array's fields, without allocating: nothing here can fail
// when memory runs out.
template <class T>
ArrayView<T> array_view(nb::handle obj);

// A new C-contiguous complex128 array of zeros of the given shape (numpy.zeros: numpy's
// MemoryError when it cannot be allocated); `data` receives the pointer to its first element.
nb::object new_complex_array(std::initializer_list<std::size_t> shape, cplx** data);
// A view of `obj` converted by np.ascontiguousarray(obj, dtype=complex) (no copy when it already
// is one); `owner` receives the array that owns the memory.
ComplexArray as_complex_array(nb::handle obj, nb::object& owner);

}  // namespace velmora::bind
