// The C entries of the scalar expression system's evaluator (velmora.quantum.ir._scalar_native),
// offered to the other modules as the capsule "velmora.quantum.ir._scalar_native._C_API". The
// evaluator is where the scalar node classes' evaluation rules live; the scalar module's classes
// call it for their own evaluation, and so can a module that evaluates parameters in bulk. The
// evaluator alone decides whether a class or method is still the scalar system's own: a caller
// checks nothing of the scalar system.
#pragma once

#include <Python.h>

namespace velmora::bind {

inline constexpr const char* kScalarApiCapsule = "velmora.quantum.ir._scalar_native._C_API";

struct ScalarApi {
    // `node(**env)` for a node whose class calls as the scalar system defines it; `env` is an
    // exact dict that the entry only reads (it hands a copy to any other code it runs). Returns 1
    // with the value in `*out` (a new reference) and `*pure` set when the evaluation ran no code
    // but the evaluator's own and read only plain numbers (evaluating again gives the same
    // objects and shows nothing); 0 when `node` is not such a scalar (nothing was done); -1 with
    // the Python error set when the evaluation raised.
    int (*call)(PyObject* node, PyObject* env, PyObject** out, int* pure);
    // 1 when each of the `n` floats, cast to a literal by `cast` as the scalar module holds it now
    // (`from velmora.quantum.ir.scalar import cast`), gives a literal that evaluates without
    // assignments to that very float, and making and evaluating it runs nothing but the scalar
    // system's own code; 0 otherwise (NaN always: its literal evaluates to the interpreter's own
    // NaN); -1 with the Python error set.
    int (*casts_back)(const double* values, int n);
};

}  // namespace velmora::bind
