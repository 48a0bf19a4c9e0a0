// The table of the 31 standard gates: texts, counts, adjoint rules and matrices.
//
// The matrices are bit-for-bit those that numpy computes from Python floats for the same formulas,
// so the matrix a gate hands out does not depend on which side computed it. That fixes the order
// of every operation and the sign of every zero:
//   - Python's complex product multiplies in full, so `-1j * theta` is (-0.0 - 1j) * (theta + 0j);
//   - `z / 2` is CPython's complex division by (2 + 0j);
//   - a numpy complex scalar times a float, and a float times a complex array, multiply in full
//     with the float as (x + 0j);
//   - np.cos, np.sin and np.exp of a complex are the C library's cos, sin and cexp.
// In every product below one of the two partial products is exact (a factor is 0 or +-1), so
// fused multiply-add contraction cannot change a result; -ffast-math would.
#include "core/gate_kinds.h"

#include <cmath>

namespace velmora::core {

const double kSqrt2Inv = 1.0 / std::sqrt(2.0);

namespace {

constexpr double kPi = 3.141592653589793;
const cplx kI{0.0, 1.0};        // 1j
const cplx kMinusI{-0.0, -1.0};  // -1j: the negation of 1j, so its real part is a negative zero
const cplx kZero{0.0, 0.0};
const cplx kOne{1.0, 0.0};

// Python's complex product, both operands complex (a float operand enters as x + 0j).
cplx py_mul(cplx a, cplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

cplx py_mul(cplx a, double x) { return py_mul(a, cplx{x, 0.0}); }

// CPython's complex division by a positive integer d, which enters as d + 0j.
cplx py_div(cplx a, double d) {
    const double ratio = 0.0 / d;
    const double denom = d + 0.0 * ratio;
    return {(a.real() + a.imag() * ratio) / denom, (a.imag() - a.real() * ratio) / denom};
}

// A float scalar times one element of a complex array: the scalar enters as k + 0j, on the left.
cplx scale(double k, cplx b) { return py_mul(cplx{k, 0.0}, b); }

// `np.exp(1j * x / 2)` and `np.exp(-1j * x / 2)`: product first, then the division.
cplx exp_half(cplx unit, double x) { return std::exp(py_div(py_mul(unit, x), 2.0)); }

// ---- fixed one-qubit gates ----

// [[1, 1], [1, -1]], scaled by 1/sqrt(2) as a whole array afterwards.
void unscaled_h(const double*, cplx* m) {
    m[0] = kOne; m[1] = kOne;
    m[2] = kOne; m[3] = cplx{-1.0, 0.0};
}

void matrix_h(const double* p, cplx* m) {
    unscaled_h(p, m);
    scale_entries(kSqrt2Inv, m, 4);
}

void matrix_x(const double*, cplx* m) {
    m[0] = kZero; m[1] = kOne;
    m[2] = kOne;  m[3] = kZero;
}

void matrix_y(const double*, cplx* m) {
    m[0] = kZero; m[1] = kMinusI;
    m[2] = kI;    m[3] = kZero;
}

void matrix_z(const double*, cplx* m) {
    m[0] = kOne;  m[1] = kZero;
    m[2] = kZero; m[3] = cplx{-1.0, 0.0};
}

void matrix_s(const double*, cplx* m) {
    m[0] = kOne;  m[1] = kZero;
    m[2] = kZero; m[3] = kI;
}

void matrix_sdg(const double*, cplx* m) {
    m[0] = kOne;  m[1] = kZero;
    m[2] = kZero; m[3] = kMinusI;
}

// e^(+-i pi/4) is computed at every call, as `np.exp(1j * np.pi / 4)`.
void matrix_t(const double*, cplx* m) {
    m[0] = kOne;  m[1] = kZero;
    m[2] = kZero; m[3] = std::exp(py_div(py_mul(kI, kPi), 4.0));
}

void matrix_tdg(const double*, cplx* m) {
    m[0] = kOne;  m[1] = kZero;
    m[2] = kZero; m[3] = std::exp(py_div(py_mul(kMinusI, kPi), 4.0));
}

void matrix_sx(const double*, cplx* m) {
    const cplx p{1.0, 1.0}, q{1.0, -1.0};  // 1+1j, 1-1j
    m[0] = scale(0.5, p); m[1] = scale(0.5, q);
    m[2] = scale(0.5, q); m[3] = scale(0.5, p);
}

void matrix_sxdg(const double*, cplx* m) {
    const cplx p{1.0, 1.0}, q{1.0, -1.0};
    m[0] = scale(0.5, q); m[1] = scale(0.5, p);
    m[2] = scale(0.5, p); m[3] = scale(0.5, q);
}

// ---- fixed multi-qubit gates ----

void identity(int dim, cplx* m) {
    for (int r = 0; r < dim; ++r)
        for (int c = 0; c < dim; ++c) m[r * dim + c] = r == c ? kOne : kZero;
}

// Identity with basis states a and b exchanged.
void exchange(int dim, int a, int b, cplx* m) {
    identity(dim, m);
    m[a * dim + a] = kZero;
    m[b * dim + b] = kZero;
    m[a * dim + b] = kOne;
    m[b * dim + a] = kOne;
}

void matrix_cx(const double*, cplx* m) { exchange(4, 2, 3, m); }

void matrix_cy(const double*, cplx* m) {
    identity(4, m);
    m[10] = kZero; m[11] = kMinusI;
    m[14] = kI;    m[15] = kZero;
}

void matrix_cz(const double*, cplx* m) {
    identity(4, m);
    m[15] = cplx{-1.0, 0.0};
}

void matrix_swap(const double*, cplx* m) { exchange(4, 1, 2, m); }
void matrix_ccx(const double*, cplx* m) { exchange(8, 6, 7, m); }
void matrix_cswap(const double*, cplx* m) { exchange(8, 5, 6, m); }

// ---- rotations ----

// The 2x2 blocks, written at (row0, col0) of a dim-wide matrix.
void put_rx(double theta, int dim, int at, cplx* m) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    const cplx off = py_mul(kMinusI, s);
    m[at * dim + at] = cplx{c, 0.0};
    m[at * dim + at + 1] = off;
    m[(at + 1) * dim + at] = off;
    m[(at + 1) * dim + at + 1] = cplx{c, 0.0};
}

void put_ry(double theta, int dim, int at, cplx* m) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    m[at * dim + at] = cplx{c, 0.0};
    m[at * dim + at + 1] = cplx{-s, 0.0};
    m[(at + 1) * dim + at] = cplx{s, 0.0};
    m[(at + 1) * dim + at + 1] = cplx{c, 0.0};
}

void put_rz(double theta, int dim, int at, cplx* m) {
    m[at * dim + at] = exp_half(kMinusI, theta);
    m[at * dim + at + 1] = kZero;
    m[(at + 1) * dim + at] = kZero;
    m[(at + 1) * dim + at + 1] = exp_half(kI, theta);
}

void put_phase(double lam, int dim, int at, cplx* m) {
    m[at * dim + at] = kOne;
    m[at * dim + at + 1] = kZero;
    m[(at + 1) * dim + at] = kZero;
    m[(at + 1) * dim + at + 1] = std::exp(py_mul(kI, lam));
}

void matrix_rx(const double* p, cplx* m) { put_rx(p[0], 2, 0, m); }
void matrix_ry(const double* p, cplx* m) { put_ry(p[0], 2, 0, m); }
void matrix_rz(const double* p, cplx* m) { put_rz(p[0], 2, 0, m); }
void matrix_phase(const double* p, cplx* m) { put_phase(p[0], 2, 0, m); }

// `np.array([[1, -np.exp(1j * lam)], [np.exp(1j * phi), np.exp(1j * (phi + lam))]])`, scaled by
// 1/sqrt(2) as a whole array afterwards.
void unscaled_u2(const double* p, cplx* m) {
    const double phi = p[0], lam = p[1];
    m[0] = kOne;
    m[1] = -std::exp(py_mul(kI, lam));
    m[2] = std::exp(py_mul(kI, phi));
    m[3] = std::exp(py_mul(kI, phi + lam));
}

void matrix_u2(const double* p, cplx* m) {
    unscaled_u2(p, m);
    scale_entries(kSqrt2Inv, m, 4);
}

// [[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]]
void matrix_u3(const double* p, cplx* m) {
    const double theta = p[0], phi = p[1], lam = p[2];
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    m[0] = cplx{c, 0.0};
    m[1] = py_mul(-std::exp(py_mul(kI, lam)), s);
    m[2] = py_mul(std::exp(py_mul(kI, phi)), s);
    m[3] = py_mul(std::exp(py_mul(kI, phi + lam)), c);
}

// Controlled gates: identity on the control-0 block, the rotation on the control-1 block.
void matrix_crx(const double* p, cplx* m) { identity(4, m); put_rx(p[0], 4, 2, m); }
void matrix_cry(const double* p, cplx* m) { identity(4, m); put_ry(p[0], 4, 2, m); }
void matrix_crz(const double* p, cplx* m) { identity(4, m); put_rz(p[0], 4, 2, m); }
void matrix_cphase(const double* p, cplx* m) { identity(4, m); put_phase(p[0], 4, 2, m); }

// RXX and RYY: c on the diagonal, +-1j * s on the anti-diagonal.
void put_xx_yy(double theta, const cplx& corner, cplx* m) {
    const double c = std::cos(theta / 2), s = std::sin(theta / 2);
    for (int i = 0; i < 16; ++i) m[i] = kZero;
    const cplx inner = py_mul(kMinusI, s), outer = py_mul(corner, s);
    m[0] = cplx{c, 0.0};  m[3] = outer;
    m[5] = cplx{c, 0.0};  m[6] = inner;
    m[9] = inner;         m[10] = cplx{c, 0.0};
    m[12] = outer;        m[15] = cplx{c, 0.0};
}

void matrix_rxx(const double* p, cplx* m) { put_xx_yy(p[0], kMinusI, m); }
void matrix_ryy(const double* p, cplx* m) { put_xx_yy(p[0], kI, m); }

void matrix_rzz(const double* p, cplx* m) {
    const cplx minus = exp_half(kMinusI, p[0]), plus = exp_half(kI, p[0]);
    for (int i = 0; i < 16; ++i) m[i] = kZero;
    m[0] = minus;
    m[5] = plus;
    m[10] = plus;
    m[15] = minus;
}

}  // namespace

void scale_entries(double k, cplx* m, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) m[i] = scale(k, m[i]);
}

const GateKind kGateKinds[31] = {
    // ---- fixed one-qubit gates ----
    {.name = "H", .doc = "Hadamard gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "H", .matrix = matrix_h,
     .targets_message = "H gate requires exactly 1 qubit.", .unscaled_matrix = unscaled_h},
    {.name = "X", .doc = "Pauli-X (NOT) gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "X", .matrix = matrix_x,
     .targets_message = "X gate requires exactly 1 qubit."},
    {.name = "Y", .doc = "Pauli-Y gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "Y", .matrix = matrix_y,
     .targets_message = "Y gate requires exactly 1 qubit."},
    {.name = "Z", .doc = "Pauli-Z gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "Z", .matrix = matrix_z,
     .targets_message = "Z gate requires exactly 1 qubit."},
    {.name = "S", .doc = "Phase gate (S = sqrt(Z)).", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "Sdg", .matrix = matrix_s,
     .targets_message = "S gate requires exactly 1 qubit."},
    {.name = "Sdg", .doc = "S-dagger (inverse phase) gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "S", .matrix = matrix_sdg,
     .targets_message = "Sdg gate requires exactly 1 qubit."},
    {.name = "T", .doc = "T gate (pi/4 phase shift).", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "Tdg", .matrix = matrix_t,
     .targets_message = "T gate requires exactly 1 qubit."},
    {.name = "Tdg", .doc = "T-dagger gate (inverse T).", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "T", .matrix = matrix_tdg,
     .targets_message = "Tdg gate requires exactly 1 qubit."},
    // SX's adjoint is annotated with the base class, not its partner.
    {.name = "SX", .doc = "Square root of X gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "SXdg", .matrix = matrix_sx,
     .targets_message = "SX gate requires exactly 1 qubit.", .adjoint_annotated_as = "Gate"},
    {.name = "SXdg", .doc = "Square root of X dagger gate.", .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "SX", .matrix = matrix_sxdg,
     .targets_message = "SXdg gate requires exactly 1 qubit.", .exported = false},

    // ---- fixed multi-qubit gates ----
    {.name = "CX", .doc = "Controlled-X (CNOT) gate. targets=(control, target).", .n_targets = 2,
     .adjoint_rule = AdjointRule::Partner, .adjoint_partner = "CX", .matrix = matrix_cx,
     .targets_message = "CX gate requires exactly 2 qubits (control, target)."},
    {.name = "CY", .doc = "Controlled-Y gate. targets=(control, target).", .n_targets = 2,
     .adjoint_rule = AdjointRule::Partner, .adjoint_partner = "CY", .matrix = matrix_cy,
     .targets_message = "CY gate requires exactly 2 qubits."},
    {.name = "CZ", .doc = "Controlled-Z gate. targets=(control, target).", .n_targets = 2,
     .adjoint_rule = AdjointRule::Partner, .adjoint_partner = "CZ", .matrix = matrix_cz,
     .targets_message = "CZ gate requires exactly 2 qubits."},
    {.name = "SWAP", .doc = "SWAP gate.", .n_targets = 2, .adjoint_rule = AdjointRule::Partner,
     .adjoint_partner = "SWAP", .matrix = matrix_swap,
     .targets_message = "SWAP gate requires exactly 2 qubits."},
    {.name = "CCX", .doc = "Toffoli (CCX) gate. targets=(control1, control2, target).",
     .n_targets = 3, .adjoint_rule = AdjointRule::Partner, .adjoint_partner = "CCX",
     .matrix = matrix_ccx, .targets_message = "CCX gate requires exactly 3 qubits."},
    {.name = "CSWAP", .doc = "Fredkin (CSWAP) gate. targets=(control, target1, target2).",
     .n_targets = 3, .adjoint_rule = AdjointRule::Partner, .adjoint_partner = "CSWAP",
     .matrix = matrix_cswap, .targets_message = "CSWAP gate requires exactly 3 qubits."},

    // ---- rotations ----
    {.name = "RX", .doc = "RX(theta) = exp(-i*theta/2 * X) rotation gate.", .n_params = 1,
     .params_message = "RX gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "RX", .matrix = matrix_rx,
     .targets_message = "RX gate requires exactly 1 qubit.", .param_names = {"theta"}},
    {.name = "RY", .doc = "RY(theta) = exp(-i*theta/2 * Y) rotation gate.", .n_params = 1,
     .params_message = "RY gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "RY", .matrix = matrix_ry,
     .targets_message = "RY gate requires exactly 1 qubit.", .param_names = {"theta"}},
    {.name = "RZ", .doc = "RZ(theta) = exp(-i*theta/2 * Z) rotation gate.", .n_params = 1,
     .params_message = "RZ gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "RZ", .matrix = matrix_rz,
     .targets_message = "RZ gate requires exactly 1 qubit.", .param_names = {"theta"}},

    // ---- phase gates ----
    {.name = "Phase", .doc = "Phase(lambda) gate: |0>->|0>, |1>->exp(i*lambda)|1>.", .n_params = 1,
     .params_message = "Phase gate requires exactly 1 parameter (lambda).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "Phase",
     .matrix = matrix_phase, .targets_message = "Phase gate requires exactly 1 qubit.",
     .param_names = {"lambda"}},
    {.name = "U1", .doc = "U1(lambda) \u2261 Phase(lambda) (IBM convention).", .n_params = 1,
     .params_message = "U1 gate requires exactly 1 parameter.",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "U1", .matrix = matrix_phase,
     .targets_message = "U1 gate requires exactly 1 qubit.", .param_names = {"lambda"}},

    // ---- general one-qubit gates: no adjoint of their own ----
    {.name = "U2", .doc = "U2(phi, lambda) = H * Phase(phi-pi/2) * H-like rotation.", .n_params = 2,
     .params_message = "U2 gate requires exactly 2 parameters (phi, lambda).", .matrix = matrix_u2,
     .targets_message = "U2 gate requires exactly 1 qubit.", .param_names = {"phi", "lambda"},
     .unscaled_matrix = unscaled_u2},
    {.name = "U3",
     .doc = "U3(theta, phi, lambda): generic single-qubit rotation (IBM U3 convention).",
     .n_params = 3, .params_message = "U3 gate requires 3 parameters (theta, phi, lambda).",
     .matrix = matrix_u3, .targets_message = "U3 gate requires exactly 1 qubit.",
     .param_names = {"theta", "phi", "lambda"}},
    {.name = "U", .doc = "U(theta, phi, lambda) alias for U3 (OpenQASM 3 convention).",
     .n_params = 3, .params_message = "U gate requires 3 parameters (theta, phi, lambda).",
     .matrix = matrix_u3, .targets_message = "U gate requires exactly 1 qubit.",
     .param_names = {"theta", "phi", "lambda"}},

    // ---- controlled rotation and phase gates ----
    {.name = "CRX", .doc = "Controlled-RX gate. targets=(control, target).", .n_targets = 2,
     .n_params = 1, .params_message = "CRX gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "CRX", .matrix = matrix_crx,
     .targets_message = "CRX gate requires exactly 2 qubits.", .param_names = {"theta"}},
    {.name = "CRY", .doc = "Controlled-RY gate. targets=(control, target).", .n_targets = 2,
     .n_params = 1, .params_message = "CRY gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "CRY", .matrix = matrix_cry,
     .targets_message = "CRY gate requires exactly 2 qubits.", .param_names = {"theta"}},
    {.name = "CRZ", .doc = "Controlled-RZ gate. targets=(control, target).", .n_targets = 2,
     .n_params = 1, .params_message = "CRZ gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "CRZ", .matrix = matrix_crz,
     .targets_message = "CRZ gate requires exactly 2 qubits.", .param_names = {"theta"}},
    {.name = "CPhase", .doc = "Controlled-Phase gate. targets=(control, target).", .n_targets = 2,
     .n_params = 1, .params_message = "CPhase gate requires exactly 1 parameter (lambda).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "CPhase",
     .matrix = matrix_cphase, .targets_message = "CPhase gate requires exactly 2 qubits.",
     .param_names = {"lambda"}},

    // ---- two-qubit interaction gates ----
    {.name = "RXX", .doc = "RXX(theta) = exp(-i*theta/2 * X\u2297X) gate.", .n_targets = 2,
     .n_params = 1, .params_message = "RXX gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "RXX", .matrix = matrix_rxx,
     .targets_message = "RXX gate requires exactly 2 qubits.", .param_names = {"theta"}},
    {.name = "RYY", .doc = "RYY(theta) = exp(-i*theta/2 * Y\u2297Y) gate.", .n_targets = 2,
     .n_params = 1, .params_message = "RYY gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "RYY", .matrix = matrix_ryy,
     .targets_message = "RYY gate requires exactly 2 qubits.", .param_names = {"theta"}},
    {.name = "RZZ", .doc = "RZZ(theta) = exp(-i*theta/2 * Z\u2297Z) gate.", .n_targets = 2,
     .n_params = 1, .params_message = "RZZ gate requires exactly 1 parameter (theta).",
     .adjoint_rule = AdjointRule::NegateFirstParam, .adjoint_partner = "RZZ", .matrix = matrix_rzz,
     .targets_message = "RZZ gate requires exactly 2 qubits.", .param_names = {"theta"}},
};

const char* targets_validator(const GateKind& k) {
    switch (k.n_targets) {
        case 1: return "_check_single";
        case 2: return "_check_two";
        default: return "_check_three";
    }
}

std::string adjoint_annotation(const GateKind& k) {
    if (k.adjoint_rule == AdjointRule::Default) return {};
    return std::string("'") + (k.adjoint_annotated_as ? k.adjoint_annotated_as : k.adjoint_partner) + "'";
}

}  // namespace velmora::core
