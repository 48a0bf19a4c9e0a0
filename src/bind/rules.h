// The Python-level rules every module follows, written once: raising with fixed texts (and an
// explicit __context__), imports made when a function runs, module globals read at use time,
// exact-type checks, int() coercion, and numpy arrays handed across the boundary.
#pragma once

#include "bind/function.h"

#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace velmora::bind {

using cplx = std::complex<double>;

// ---- raising -------------------------------------------------------------------------------

[[noreturn]] void raise(PyObject* type, const std::string& message);
// Raises `type(message)` whose __context__ is the error being handled, as `raise` inside an
// `except` block does.
[[noreturn]] void raise_in_context(PyObject* type, const std::string& message, const nb::python_error& handled);

// ---- names resolved when code runs ---------------------------------------------------------

// A builtin such as `type`, `int`, `classmethod`.
nb::object builtin(const char* name);
// `from module import name`, at call time (ImportError with the interpreter's text when missing).
nb::object import_name(const char* module, const char* name);
nb::object import_module(const char* module);
// A global of `module` read now, so patches and later rebinding take effect (NameError when
// missing, as for an unbound global in a function body).
nb::object module_global(nb::handle module, const char* name);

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
// Text crosses the boundary as UTF-8 with lone surrogates passed through, so any Python str
// (embedded NULs and lone surrogates included) survives a round trip through std::string.
std::string utf8_of(nb::handle text);
nb::str from_utf8(const std::string& utf8);
std::string repr(nb::handle obj);
std::string str(nb::handle obj);
std::string type_name_of(nb::handle obj);

// ---- numpy ---------------------------------------------------------------------------------

nb::object numpy();
// A new C-contiguous complex128 array of the given shape, owned by numpy; `data` receives the
// pointer to its first element.
nb::object new_complex_array(std::initializer_list<std::size_t> shape, cplx** data);
// A view of `obj` converted by np.ascontiguousarray(obj, dtype=complex) (no copy when it already
// is one); `out` receives the array that owns the memory.
using ComplexArray = nb::ndarray<cplx, nb::c_contig, nb::device::cpu>;
ComplexArray as_complex_array(nb::handle obj, nb::object& owner);

}  // namespace velmora::bind
