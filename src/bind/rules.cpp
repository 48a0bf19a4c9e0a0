// Implementation of the shared Python-level rules.
#include "bind/rules.h"

#include "bind/pyops.h"

// The array's fields and the inline functions that read them, none of numpy's C interface table (no
// import_array): the fields read are laid out alike in every numpy release the package supports.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/ndarraytypes.h>

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace velmora::bind {

// ---- text ----------------------------------------------------------------------------------

std::string utf8_of(nb::handle text) {
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!bytes) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

nb::str from_utf8(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

std::string str(nb::handle obj) { return utf8_of(str_of(obj)); }

std::string type_name_of(nb::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

Text::Text(const Text& other) {
    PyObject* copy = PyList_GetSlice(other.parts_.ptr(), 0, PY_SSIZE_T_MAX);
    if (!copy) throw nb::python_error();
    parts_ = nb::steal<nb::list>(copy);
}

Text& Text::operator=(const Text& other) {
    if (this != &other) parts_ = Text(other).parts_;
    return *this;
}

Text& Text::operator<<(const char* piece) { return *this << from_utf8(piece); }
Text& Text::operator<<(const std::string& piece) { return *this << from_utf8(piece); }

Text& Text::operator<<(const nb::str& piece) {
    if (PyList_Append(parts_.ptr(), piece.ptr()) < 0) throw nb::python_error();
    return *this;
}

Text& Text::operator<<(nb::handle value) { return *this << format_of(value); }

nb::str Text::str() const {
    nb::str empty("");
    PyObject* joined = PyUnicode_Join(empty.ptr(), parts_.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

nb::str str_of(nb::handle obj) {
    PyObject* r = PyObject_Str(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str repr_of(nb::handle obj) {
    PyObject* r = PyObject_Repr(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str format_of(nb::handle obj, const char* spec) {
    PyObject* r = PyObject_Format(obj.ptr(), nb::str(spec).ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str comma_joined(nb::handle items) {
    Text out;
    bool first = true;
    for (nb::handle x : items) {
        if (!first) out << ",";
        out << str_of(x);
        first = false;
    }
    return out.str();
}

// ---- raising -------------------------------------------------------------------------------

void raise(PyObject* type, const Text& message) {
    PyErr_SetObject(type, message.str().ptr());
    throw nb::python_error();
}

void raise_in_context(PyObject* type, const Text& message, const nb::python_error& handled) {
    PyErr_SetObject(type, message.str().ptr());
    nb::python_error error;
    PyException_SetContext(error.value().ptr(), Py_NewRef(handled.value().ptr()));
    throw error;
}

namespace {

// The namespace of the builtins module, kept for the life of the process (the modules load in the
// main interpreter only). The calling frame's builtins are not it: code run by exec() with builtins
// of its own must not change what a function of these modules calls.
PyObject* builtins_namespace() {
    static PyObject* ns = nullptr;
    if (!ns) {
        nb::object module = import_module("builtins");
        ns = Py_NewRef(PyModule_GetDict(module.ptr()));
    }
    return ns;
}

}  // namespace

nb::object builtin(const char* name) {
    nb::object obj = dict_get(builtins_namespace(), name);
    if (!obj.is_valid()) raise(PyExc_NameError, Text("name '") << name << "' is not defined");
    return obj;
}

nb::object import_module(const char* module) {
    PyObject* m = PyImport_ImportModule(module);
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object import_name(const char* module, const char* name) {
    nb::object from_list = nb::make_tuple(nb::str(name));
    PyObject* m = PyImport_ImportModuleLevel(module, nullptr, nullptr, from_list.ptr(), 0);
    if (!m) throw nb::python_error();
    nb::object mod = nb::steal(m);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // A submodule that the package did not bind yet, as `from package import submodule` finds it.
    std::string full = std::string(module) + "." + name;
    PyObject* sub = PyImport_ImportModule(full.c_str());
    if (sub) return nb::steal(sub);
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw nb::python_error();
    PyErr_Clear();
    Text message("cannot import name '");
    message << name << "' from '" << module << "'";
    nb::object file = nb::getattr(mod, "__file__", nb::none());
    if (file.is_none()) message << " (unknown location)";
    else message << " (" << str_of(file) << ")";
    raise(PyExc_ImportError, message);
}

nb::object module_global(nb::handle module, const char* name) {
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
    nb::object value = dict ? dict_get(dict, name) : nb::object();
    if (value.is_valid()) return value;
    value = dict_get(builtins_namespace(), name);
    if (value.is_valid()) return value;
    raise(PyExc_NameError, Text("name '") << name << "' is not defined");
}

// ---- attributes ----------------------------------------------------------------------------

bool has_attr(nb::handle obj, const char* name) { return attr_if_present(obj, name).is_valid(); }

nb::object attr_if_present(nb::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// ---- dict lookup ---------------------------------------------------------------------------

nb::object dict_get(nb::handle d, nb::handle key, nb::handle fallback) {
    PyObject* value = PyDict_GetItemWithError(d.ptr(), key.ptr());  // borrowed
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(fallback);
}

nb::object dict_get(nb::handle d, const char* key, nb::handle fallback) {
    return dict_get(d, from_utf8(key), fallback);
}

// ---- integers ------------------------------------------------------------------------------

nb::object int_of(nb::handle obj) {
    PyObject* r = PyNumber_Long(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object int_refusing_text(nb::handle obj, const char* what) {
    // int() also reads the digits of text and of any bytes-like object (a memoryview or an array
    // of b"12" gives 12); such an object is no number and is refused.
    PyNumberMethods* number = Py_TYPE(obj.ptr())->tp_as_number;
    bool numeric = number != nullptr && (number->nb_int != nullptr || number->nb_index != nullptr);
    bool bytes_like = !numeric && PyObject_CheckBuffer(obj.ptr()) && !has_attr(obj, "__trunc__");
    if (is_str_like(obj) || bytes_like)
        raise(PyExc_TypeError, Text(what) << " must be a number, got " << type_name_of(obj));
    return int_of(obj);
}

nb::object operator_index(nb::handle obj) {
    PyObject* r = PyNumber_Index(obj.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

long long index_value(nb::handle obj) {
    // An int converts directly; anything else through its __index__, as PyLong_AsLongLong does.
    long long v = PyLong_AsLongLong(obj.ptr());
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

long long index_clamped(nb::handle obj) {
    nb::object idx = operator_index(obj);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow) v = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    return v;
}

// ---- unpacking -----------------------------------------------------------------------------

std::vector<nb::object> unpack(nb::handle item, std::size_t n) {
    // An exact tuple of n items unpacks to them without running any code.
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == static_cast<Py_ssize_t>(n)) {
        std::vector<nb::object> values;
        values.reserve(n);
        for (std::size_t i = 0; i < n; ++i) values.push_back(nb::borrow(PyTuple_GET_ITEM(item.ptr(), static_cast<Py_ssize_t>(i))));
        return values;
    }
    PyObject* it = PyObject_GetIter(item.ptr());
    if (!it) {
        // Only an object that offers no iteration at all is "non-iterable"; an __iter__ that
        // raises TypeError keeps its own error.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(item.ptr())->tp_iter == nullptr &&
            !PySequence_Check(item.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, Text("cannot unpack non-iterable ") << type_name_of(item) << " object");
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> values;
    while (values.size() <= n) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        values.push_back(nb::steal(next));
        if (values.size() > n) raise(PyExc_ValueError, Text("too many values to unpack (expected ") << n << ")");
    }
    if (values.size() < n)
        raise(PyExc_ValueError, Text("not enough values to unpack (expected ") << n << ", got " << values.size() << ")");
    return values;
}

nb::object numpy() {
    static PyObject* np = nullptr;
    if (!np) np = import_module("numpy").release().ptr();  // kept for the life of the process
    return nb::borrow(np);
}

PyTypeObject* g_ndarray_type = nullptr;

PyTypeObject* load_ndarray_type() {
    g_ndarray_type = reinterpret_cast<PyTypeObject*>(nb::object(numpy().attr("ndarray")).release().ptr());
    return g_ndarray_type;
}

namespace {

// numpy's refusal of a shape whose size in bytes exceeds the largest index.
[[noreturn]] void refuse_array_size() {
    raise(PyExc_ValueError, "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
}

template <class T>
constexpr int kTypeNumber = std::is_same_v<std::remove_const_t<T>, cplx> ? NPY_CDOUBLE : NPY_DOUBLE;

}  // namespace

template <class T>
ArrayView<T> array_view(nb::handle obj) {
    static_assert(std::is_same_v<std::remove_const_t<T>, cplx> || std::is_same_v<std::remove_const_t<T>, double>);
    if (!is_exact_ndarray(obj)) return {};
    auto* arr = reinterpret_cast<PyArrayObject*>(obj.ptr());
    const PyArray_Descr* descr = PyArray_DESCR(arr);
    if (descr->type_num != kTypeNumber<T> || !PyArray_ISNBO(descr->byteorder)) return {};
    if (!PyArray_IS_C_CONTIGUOUS(arr) || (!std::is_const_v<T> && !PyArray_ISWRITEABLE(arr))) return {};
    return ArrayView<T>(static_cast<T*>(PyArray_DATA(arr)), static_cast<std::size_t>(PyArray_NDIM(arr)),
                        PyArray_DIMS(arr));
}

template ArrayView<cplx> array_view<cplx>(nb::handle);
template ArrayView<const cplx> array_view<const cplx>(nb::handle);
template ArrayView<double> array_view<double>(nb::handle);

nb::object new_complex_array(std::initializer_list<std::size_t> shape, cplx** data) {
    // The element count and the byte count checked for overflow as numpy checks them.
    std::size_t count = 1, bytes = 0;
    for (std::size_t s : shape)
        if (__builtin_mul_overflow(count, s, &count)) refuse_array_size();
    if (__builtin_mul_overflow(count, sizeof(cplx), &bytes) || bytes > static_cast<std::size_t>(PY_SSIZE_T_MAX))
        refuse_array_size();
    // numpy imported before the statics' guarded first reads, which then run no code that lets
    // another thread in (a fork made meanwhile would leave a child the guard held).
    nb::object np = numpy();
    static PyObject* zeros = nb::object(np.attr("zeros")).release().ptr();
    static PyObject* complex128 = nb::object(np.attr("complex128")).release().ptr();
    std::vector<nb::object> dims;
    dims.reserve(shape.size());
    for (std::size_t s : shape) dims.push_back(nb::int_(s));
    nb::object shape_tuple = make_tuple_of(dims);
    PyObject* args[] = {shape_tuple.ptr(), complex128};
    nb::object arr = steal_or_throw(PyObject_Vectorcall(zeros, args, 2, nullptr));
    ComplexArray view = array_view<cplx>(arr);
    if (!view) raise(PyExc_TypeError, "numpy.zeros did not give a complex128 array");
    *data = view.data();
    return arr;
}

ComplexArray as_complex_array(nb::handle obj, nb::object& owner) {
    nb::object np = numpy();
    nb::dict kw;
    kw["dtype"] = np.attr("complex128");
    owner = np.attr("ascontiguousarray")(obj, **kw);
    ComplexArray view = array_view<cplx>(owner);
    if (!view) raise(PyExc_TypeError, "numpy.ascontiguousarray did not give a complex128 array");
    return view;
}

}  // namespace velmora::bind
