// The standard gates as data: one row per gate class, read by the gate module to create its
// classes and by the tests to check every gate at once.
//
// Matrix index convention: targets[0] is the most significant bit of a matrix row/column index;
// a controlled gate lists its controls first. Matrices are row-major, 2^n_targets square.
#pragma once

#include "core/export.h"

#include <complex>
#include <cstddef>
#include <string>

namespace velmora::core {

using cplx = std::complex<double>;

enum class AdjointRule {
    Partner,           // a fixed gate: adjoint is `partner(targets=self.targets)` (itself when self-inverse)
    NegateFirstParam,  // one-parameter gate: adjoint is `partner(targets=..., params=(-params[0],))`
    Default,           // no adjoint of its own: Gate.adjoint (a UnitaryGate) is inherited
};

// One row of the table. Every field has a default, so a row names only what sets it apart: a fixed
// gate leaves out the parameter fields, a gate without an adjoint of its own the adjoint fields.
struct GateKind {
    const char* name = nullptr;             // class name; also the print_node label
    const char* doc = nullptr;              // class docstring, word for word
    int n_targets = 1;                      // 1, 2 or 3
    int n_params = 0;                       // 0 for fixed gates
    const char* params_message = nullptr;   // ValueError text of _check_params; nullptr for fixed gates
    AdjointRule adjoint_rule = AdjointRule::Default;
    const char* adjoint_partner = nullptr;  // class built by adjoint(); nullptr for AdjointRule::Default
    // Writes the (2^n_targets)^2 row-major entries, computed from `params` (n_params floats).
    void (*matrix)(const double* params, cplx* out) = nullptr;
    const char* targets_message = nullptr;  // ValueError text of the target-count validator
    // The class named in the return annotation of adjoint() when it is not the partner (SX: "Gate").
    const char* adjoint_annotated_as = nullptr;
    // Parameter names in `params` order (theta; phi, lambda; theta, phi, lambda); unused slots nullptr.
    const char* param_names[3] = {};
    // H and U2 only (nullptr elsewhere): the entries before the overall 1/sqrt(2) factor. `matrix`
    // is these entries scaled by kSqrt2Inv; the gate module scales them instead by its global
    // `_SQRT2_INV` as it stands when the matrix is asked for.
    void (*unscaled_matrix)(const double* params, cplx* out) = nullptr;
    bool exported = true;  // listed in the gate module's __all__ (all but SXdg)
};

// Name of the target-count validator of a row: "_check_single", "_check_two" or "_check_three".
VELMORA_CORE_API const char* targets_validator(const GateKind& k);

// Return annotation of the row's own adjoint(): the quoted class name it returns ("'H'", "'Sdg'",
// "'RX'"; "'Gate'" on SX). Empty for AdjointRule::Default, whose classes define no adjoint.
VELMORA_CORE_API std::string adjoint_annotation(const GateKind& k);

// The 31 standard gates in class-creation order:
// H X Y Z S Sdg T Tdg SX SXdg CX CY CZ SWAP CCX CSWAP RX RY RZ Phase U1 U2 U3 U CRX CRY CRZ CPhase
// RXX RYY RZZ
extern VELMORA_CORE_API const GateKind kGateKinds[31];
constexpr std::size_t kNumGateKinds = 31;

// 1.0 / sqrt(2.0), the value H and U2 scale by.
extern VELMORA_CORE_API const double kSqrt2Inv;

// `k * m` for a float k and a complex array m of `count` entries, as numpy computes it: k enters
// as the complex number k + 0j and each product is the full complex product (signs of zero
// included).
VELMORA_CORE_API void scale_entries(double k, cplx* m, std::size_t count);

}  // namespace velmora::core
