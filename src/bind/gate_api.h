// The C entries of the gate module (velmora.quantum.ir.digital.gate), offered to the other modules
// as the capsule "velmora.quantum.ir.digital.gate._C_API": a parametric gate's evaluated
// parameters and the matrix of its literal copy, each computed in C++ while the classes and methods
// involved are the module's own. The module alone decides that; a caller checks nothing of it.
#pragma once

#include <Python.h>

namespace velmora::bind {

inline constexpr const char* kGateApiCapsule = "velmora.quantum.ir.digital.gate._C_API";

struct GateApi {
    // `gate._eval_params(**kwargs)` when that is the module's own method bound to `gate`; `kwargs`
    // is an exact dict that the entry only reads (any other code gets a copy). Returns 1 with the
    // tuple of floats in `*out` (a new reference) and `*pure` set when the parameters evaluated
    // with nothing but the scalar system's own code over plain numbers (evaluating again gives the
    // same values and shows nothing); 0 when the method is not the module's own (nothing was
    // done); -1 with the Python error set.
    int (*eval_params)(PyObject* gate, PyObject* kwargs, PyObject** out, int* pure);
    // The matrix of the literal copy of `gate` for the evaluated parameters `values`:
    // `type(gate)(targets=gate.targets, params=tuple(cast(v) for v in values)).matrix()` with the
    // scalar module's `cast`. Returns 1 with the new array in `*out` when `gate` is of a standard
    // parametric class as the module made it and those steps are known to run nothing but the
    // modules' own code (plain floats, targets the validators take as they are); 0 otherwise
    // (nothing was done); -1 with the Python error set.
    int (*literal_copy_matrix)(PyObject* gate, PyObject* values, PyObject** out);
};

}  // namespace velmora::bind
