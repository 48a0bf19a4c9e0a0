// State-vector arithmetic of the digital simulator: gate application in place, measurement
// probabilities, the sampling rule of the array library's generator, collapse, and the memory guard.
// This header includes the parts, and states the conventions they all follow:
//   core/state_buffer.h      the amplitude type, state sizes, the memory guard, initial state, copies
//   core/gate_application.h  matrix kinds, target checks, apply_matrix and its plain twin
//   core/measurement.h       probabilities, Generator.choice's checks and draw, collapse
// The kernels behind apply_matrix (core/gate_kernels.h) are internal to gate application.
//
// Index convention, used by every function of the parts:
//   * A state of n qubits is 2^n amplitudes (std::complex<double>), contiguous. Qubit 0 is the most
//     significant bit of a state index: qubit q is bit (n-1-q), so amplitude index
//     b_0*2^(n-1) + ... + b_(n-1)*2^0 holds the basis state where qubit q has value b_q.
//   * A gate matrix on k targets is 2^k x 2^k, row-major, row = output and column = input basis state
//     of the targets. targets[0] is the most significant bit of a matrix index (controls first).
//     Targets may come in any order; they must be distinct and below n.
//
// Exactness. The simulator must draw the same outcomes as the plain numpy algorithm (tensordot and
// moveaxis per gate; abs, sum and Generator.choice per measurement), so:
//   * Every gate kernel computes an output amplitude as the sum over matrix columns, in column
//     order, of (m.re*a.re - m.im*a.im, m.re*a.im + m.im*a.re), each product and each sum rounded
//     once, no fused multiply-add: exactly what apply_matrix_reference spells out. The kernels come
//     in SSE2, AVX2 and AVX-512 builds (core/gate_kernels.h) whose registers hold one, two or four
//     amplitudes; every lane does the operations of one amplitude. The fast paths leave out
//     products with an entry exactly 0 (a diagonal gate: one product per amplitude; a matrix of 2x2
//     blocks such as RX, RXX or a controlled gate's: two), multiplications by an entry exactly 1,
//     and the product with the zero part of an entry that is purely real, (m.re*a.re, m.re*a.im),
//     or purely imaginary, (-m.im*a.im, m.im*a.re). For finite amplitudes those terms are signed
//     zeros, so every path gives the twin's values bit for bit (up to the sign of a zero).
//   * Against numpy's tensordot (a BLAS complex product that accumulates with fused multiply-adds
//     where the processor has them) the gates whose matrices have one non-zero entry per row, each
//     1, -1, i or -i (X, Y, Z, S, Sdg, CX, CY, CZ, SWAP, CCX, CSWAP), give bit-identical states;
//     other diagonal and monomial entries differ by about an ulp at most, dense matrices by a few
//     ulps of sum |m||a| (measured on this project's machines: under 3).
//   * Non-finite amplitudes: the twin and the complex dense kernels (matrices not made of 2x2
//     blocks) multiply every entry, so an inf or NaN amplitude spreads NaN through 0*inf as numpy
//     does; the other paths skip those products and may keep it contained. Finite states and finite
//     matrices never meet this.
//   * measurement_probabilities, the checks, the cdf, the search and collapse repeat numpy's
//     floating-point operations in numpy's order (see each function), so for the same state and the
//     same uniform double they give numpy's numbers and numpy's outcome bit for bit.
//
// Interruption. Every function of the parts that walks a state counts its work with count_work
// (core/interrupt.h), so it throws Interrupted when the installed stop hook asks to stop. The
// buffer it was writing is then partly updated: a caller that must not leave a buffer so works on
// one it will discard, or inside an Uninterruptible scope.
#pragma once

#include "core/gate_application.h"
#include "core/measurement.h"
#include "core/state_buffer.h"
