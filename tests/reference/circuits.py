"""Circuits that tests and benchmarks share."""

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import CX, RY
from velmora.quantum.ir.digital.measurement import Measurement


def rounds_circuit(n, k):
    """A dynamic circuit of `k` rounds: CX on every neighbour pair, RY on every qubit and a measurement
    of qubit r % n into a bit of its own (n + r); then every qubit measured into bits 0..n-1."""
    instructions = []
    for r in range(k):
        instructions += [CX(targets=(q, q + 1)) for q in range(n - 1)]
        instructions += [RY(targets=(q,), params=(0.3 + 0.17 * q + 0.41 * r,)) for q in range(n)]
        instructions.append(Measurement(qubits=(r % n,), bits=(n + r,)))
    instructions.append(Measurement(qubits=tuple(range(n)), bits=tuple(range(n))))
    return DigitalCircuit(n_qubits=n, n_cbits=n + k, instructions=tuple(instructions))
