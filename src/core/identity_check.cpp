// Closeness of gate matrices and of products of two gate matrices to the identity.
#include "core/identity_check.h"

namespace velmora::core {

namespace {

bool entry_within(cplx value, bool on_diagonal, double tol) {
    const cplx deviation = on_diagonal ? value - cplx{1.0, 0.0} : value;
    // A NaN deviation compares false here, so a NaN entry is never within tolerance.
    return std::abs(deviation) <= tol;
}

}  // namespace

bool is_identity_within(const cplx* m, std::size_t dim, double tol) {
    for (std::size_t r = 0; r < dim; ++r)
        for (std::size_t c = 0; c < dim; ++c)
            if (!entry_within(m[r * dim + c], r == c, tol)) return false;
    return true;
}

bool product_is_identity_within(const cplx* a, const cplx* b, std::size_t dim, double tol) {
    for (std::size_t r = 0; r < dim; ++r) {
        for (std::size_t c = 0; c < dim; ++c) {
            cplx sum{0.0, 0.0};
            for (std::size_t k = 0; k < dim; ++k) sum += b[r * dim + k] * a[k * dim + c];
            if (!entry_within(sum, r == c, tol)) return false;
        }
    }
    return true;
}

}  // namespace velmora::core
