// How close gate matrices come to doing nothing: the tests behind the circuit rewriting passes.
//
// Matrices are square, row-major, `dim` x `dim` arrays of std::complex<double>. Closeness is
// absolute: every entry must lie within `tol` of the identity's entry (no relative term). A NaN
// entry is never close, so a matrix holding one is never taken for the identity.
#pragma once

#include "core/export.h"

#include <complex>
#include <cstddef>

namespace velmora::core {

using cplx = std::complex<double>;

// True when |m[r][c] - delta(r, c)| <= tol for every entry.
VELMORA_CORE_API bool is_identity_within(const cplx* m, std::size_t dim, double tol);

// True when the product b * a (apply `a`, then `b`) is the identity within `tol` in the sense above.
VELMORA_CORE_API bool product_is_identity_within(const cplx* a, const cplx* b, std::size_t dim, double tol);

}  // namespace velmora::core
