// Capsules of C entries between extension modules (see capsule.h).
#include "bind/capsule.h"

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>

namespace velmora::bind {

void publish_api(PyObject* module_object, const char* capsule_name, const void* table) {
    const char* dot = std::strrchr(capsule_name, '.');
    const char* attribute = dot ? dot + 1 : capsule_name;
    PyObject* capsule = PyCapsule_New(const_cast<void*>(table), capsule_name, nullptr);
    if (!capsule || PyModule_AddObject(module_object, attribute, capsule) < 0) {
        Py_XDECREF(capsule);
        throw nanobind::python_error();
    }
}

const void* import_api(const char* capsule_name) {
    // PyCapsule_Import walks the dotted name by attributes from the top package, which finds a
    // submodule only once it is imported: import the module itself first.
    const std::string name(capsule_name);
    const std::size_t dot = name.rfind('.');
    PyObject* module = dot == std::string::npos ? nullptr : PyImport_ImportModule(name.substr(0, dot).c_str());
    Py_XDECREF(module);
    void* table = module ? PyCapsule_Import(capsule_name, 0) : nullptr;
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError))  // ValueError: a capsule of another name
            throw nanobind::python_error();
        PyErr_Clear();
    }
    return table;
}

}  // namespace velmora::bind
