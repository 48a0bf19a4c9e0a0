// C entries that one extension module offers to another, as a table of plain function pointers in
// a capsule on the module (its `_C_API` attribute), the way numpy offers its C interface. The
// offering module publishes the table in its body; a caller imports it by the module's dotted name
// (importing the module if it is not loaded yet) and keeps the pointer: a module's library is never
// unloaded, so the table outlives every module object made from it.
//
// An entry takes and gives plain C types and Python objects only, so that nothing of either
// module's C++ crosses between them. A caller that gets no table (a module put in its place, an
// older build) goes through Python instead.
#pragma once

#include <Python.h>

namespace velmora::bind {

// Puts `table` (static storage of the offering library) on the module in a capsule named
// `capsule_name`: "<module>.<attribute>", as PyCapsule_Import expects, the attribute being
// `_C_API` for the module's table (or another name for a second table, such as one for tests).
void publish_api(PyObject* module_object, const char* capsule_name, const void* table);

// The table the module offers under `capsule_name` ("<module>.<attribute>"); null when the module does
// not import (ImportError) or offers no such table (AttributeError, a wrong capsule), with no
// Python error set. Any other error of the import (a KeyboardInterrupt, a MemoryError) propagates
// as nb::python_error.
const void* import_api(const char* capsule_name);

template <class Table>
const Table* import_api_as(const char* capsule_name) {
    return static_cast<const Table*>(import_api(capsule_name));
}

}  // namespace velmora::bind
