// Capsules of C entries between extension modules (see capsule.h).
#include "bind/capsule.h"

#include <nanobind/nanobind.h>

namespace velmora::bind {

void publish_api(PyObject* module_object, const char* capsule_name, const void* table) {
    PyObject* capsule = PyCapsule_New(const_cast<void*>(table), capsule_name, nullptr);
    if (!capsule || PyModule_AddObject(module_object, "_C_API", capsule) < 0) {
        Py_XDECREF(capsule);
        throw nanobind::python_error();
    }
}

const void* import_api(const char* capsule_name) {
    void* table = PyCapsule_Import(capsule_name, 0);
    if (!table) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError) &&
            !PyErr_ExceptionMatches(PyExc_ValueError))  // ValueError: a capsule of another name
            throw nanobind::python_error();
        PyErr_Clear();
    }
    return table;
}

}  // namespace velmora::bind
