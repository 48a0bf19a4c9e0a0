// Diagonal observables of a weighted graph, one entry per computational basis state: the Ising cost
// sum of w * Z_i * Z_j over the edges, and the max-cut weight negated for minimisation.
//
// Index convention, the one the state vector and measured bitstrings use: qubit 0 is the most
// significant bit of a basis index, so in basis state idx of n qubits qubit q is in |1> exactly
// when bit (n-1-q) of idx is set. Z has eigenvalue +1 on |0> and -1 on |1>.
//
// Arithmetic: each entry starts at +0.0 and adds one term per edge in edge order, in double
// precision, with the terms written as in the definitions below; an entry of the max-cut diagonal
// is the negation of its sum, so an uncut basis state holds -0.0.
#pragma once

#include "core/export.h"

#include <cstddef>
#include <span>

namespace velmora::core {

struct WeightedEdge {
    std::size_t i;  // vertex (qubit) index, below the number of qubits
    std::size_t j;
    double w;
};

// Largest qubit count a diagonal is computed for: 2^n entries must be countable in a size_t.
constexpr std::size_t kMaxDiagonalQubits = 62;

// out[idx] = sum over edges of (w * z_i) * z_j with z_q = +1 or -1 the spin of qubit q in idx.
// Throws std::invalid_argument unless n_qubits <= kMaxDiagonalQubits, out.size() == 2^n_qubits
// and every vertex is below n_qubits; `out` is untouched then.
VELMORA_CORE_API void ising_cost_diagonal(std::size_t n_qubits, std::span<const WeightedEdge> edges,
                                          std::span<double> out);

// out[idx] = -(sum over edges of (w * (1.0 - z_i * z_j)) / 2.0): minus the weight of the edges
// whose ends differ in idx. Same preconditions as ising_cost_diagonal.
VELMORA_CORE_API void max_cut_diagonal(std::size_t n_qubits, std::span<const WeightedEdge> edges,
                                       std::span<double> out);

}  // namespace velmora::core
