// The Ising-cost and max-cut diagonals of a weighted graph (index convention in the header).
#include "core/maxcut_diagonals.h"

#include "core/parallel.h"

#include <stdexcept>
#include <string>

namespace velmora::core {

namespace {

void check_shape(std::size_t n_qubits, std::span<const WeightedEdge> edges, std::span<double> out) {
    if (n_qubits > kMaxDiagonalQubits)
        throw std::invalid_argument("diagonal of " + std::to_string(n_qubits) + " qubits is too large");
    if (out.size() != (std::size_t{1} << n_qubits))
        throw std::invalid_argument("diagonal output has " + std::to_string(out.size()) +
                                    " entries, expected 2^" + std::to_string(n_qubits));
    for (const WeightedEdge& e : edges)
        if (e.i >= n_qubits || e.j >= n_qubits)
            throw std::invalid_argument("edge vertex outside the " + std::to_string(n_qubits) + " qubits");
}

// Spin of qubit q in basis state idx: +1 for |0>, -1 for |1>; qubit 0 is the most significant bit.
inline double spin(std::size_t idx, std::size_t n_qubits, std::size_t q) {
    return ((idx >> (n_qubits - 1 - q)) & 1u) ? -1.0 : 1.0;
}

}  // namespace

void ising_cost_diagonal(std::size_t n_qubits, std::span<const WeightedEdge> edges, std::span<double> out) {
    check_shape(n_qubits, edges, out);
    parallel_pieces(out.size(), 1 + edges.size(), [&](std::uint64_t first, std::uint64_t last) {
        for (std::size_t idx = first; idx < last; ++idx) {
            double val = 0.0;
            for (const WeightedEdge& e : edges) {
                double zi = spin(idx, n_qubits, e.i);
                double zj = spin(idx, n_qubits, e.j);
                val = val + (e.w * zi) * zj;
            }
            out[idx] = val;
        }
    });
}

void max_cut_diagonal(std::size_t n_qubits, std::span<const WeightedEdge> edges, std::span<double> out) {
    check_shape(n_qubits, edges, out);
    parallel_pieces(out.size(), 1 + edges.size(), [&](std::uint64_t first, std::uint64_t last) {
        for (std::size_t idx = first; idx < last; ++idx) {
            double val = 0.0;
            for (const WeightedEdge& e : edges) {
                double zz = spin(idx, n_qubits, e.i) * spin(idx, n_qubits, e.j);
                // 0.0 for an uncut edge (w * 0.0 keeps the sign of w), w itself for a cut edge.
                val = val + (e.w * (1.0 - zz)) / 2.0;
            }
            out[idx] = -val;
        }
    });
}

}  // namespace velmora::core
