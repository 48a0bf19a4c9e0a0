"""The fixed cost of a small run and the cost of drawing its shots, in one run.

1. `run(1000)` of a 12-qubit circuit of 100 gates (H, CX, RZ and RY with distinct angles) and
   terminal measurements, on a reused simulator and on a new one.
2. `run(1000)` of H on each of 12 qubits and a measurement of all: 4,096 equally likely outcomes,
   so the time is the draw and the results.
3. `run(1000)` of the circuit of 1. on 20 qubits.

Each row also shows one `statevector()` of the same circuit, measured beside it (the machine may be
shared), and qulacs's time for the same run when qulacs can be imported: its state and circuit
reused, the circuit applied and the state sampled 1,000 times (a list of ints), and the same with
what `run` returns besides, each shot's bitstring and their counts.

Usage: PYTHONPATH=src python bench/bench_shots.py [--digest]
    --digest prints a digest of the memory of seeded runs of these circuits instead of timing them.
"""

import collections
import hashlib
import sys
import time

import numpy as np

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import CX, RY, RZ, H
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator


def best_of(fn, repeat=20, min_time=0.3):
    fn()
    best = float("inf")
    start = time.perf_counter()
    rounds = 0
    while rounds < repeat or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        rounds += 1
    return best


def mixed_gates(n, count=100, seed=32):
    """(name, targets, angle) of `count` gates: H, CX, RZ, RY in turn on random targets."""
    rng = np.random.default_rng(seed)
    out = []
    for i in range(count):
        kind = ("H", "CX", "RZ", "RY")[i % 4]
        if kind == "CX":
            a, b = (int(x) for x in rng.choice(n, 2, replace=False))
            out.append((kind, (a, b), None))
        else:
            out.append((kind, (int(rng.integers(n)),), float(rng.uniform(0, 2 * np.pi)) if kind != "H" else None))
    return out


def velmora_circuit(n, gates):
    make = {"H": H, "CX": CX, "RZ": RZ, "RY": RY}
    inst = [make[k](targets=t) if a is None else make[k](targets=t, params=(a,)) for k, t, a in gates]
    inst.append(Measurement(qubits=tuple(range(n))))
    return DigitalCircuit(n_qubits=n, instructions=tuple(inst))


def qulacs_run(n, gates, shots, bitstrings=False):
    """A function that samples the circuit `shots` times with qulacs (with `bitstrings`, also
    makes each shot's bitstring and their counts), or None without qulacs."""
    try:
        import qulacs
        from qulacs import gate as qg
    except ImportError:
        return None
    circuit = qulacs.QuantumCircuit(n)
    # qulacs numbers qubit 0 as the least significant bit; the order does not change the cost.
    for k, t, a in gates:
        if k == "H":
            circuit.add_gate(qg.H(t[0]))
        elif k == "CX":
            circuit.add_gate(qg.CNOT(t[0], t[1]))
        elif k == "RZ":
            circuit.add_gate(qg.RotZ(t[0], a))
        else:
            circuit.add_gate(qg.RotY(t[0], a))
    state = qulacs.QuantumState(n)
    spec = f"0{n}b"

    def run():
        state.set_zero_state()
        circuit.update_quantum_state(state)
        samples = state.sampling(shots, 7)
        if not bitstrings:
            return samples
        memory = [format(x, spec) for x in samples]
        return memory, collections.Counter(memory)

    return run


CASES = [
    ("12 qubits, 100 gates", 12, lambda n: mixed_gates(n)),
    ("12 qubits, H on each", 12, lambda n: [("H", (q,), None) for q in range(n)]),
    ("20 qubits, 100 gates", 20, lambda n: mixed_gates(n)),
]


def digest():
    h = hashlib.sha256()
    for _, n, gates in CASES:
        c = velmora_circuit(n, gates(n))
        sim = DigitalStatevectorSimulator(c, seed=11)
        for shots in (1, 7, 1000, 5000):
            r = sim.run(shots)
            h.update(repr((r.memory, list(r.counts.items()))).encode())
        h.update(repr(sim._rng.bit_generator.state).encode())
    print(h.hexdigest())


def main():
    shots = 1000
    header = (f"{'run(1000)':<24} {'reused ms':>10} {'new ms':>9} {'statevector ms':>15} {'qulacs ms':>10}"
              f" {'reused/qulacs':>14} {'+bitstrings':>10} {'reused/that':>14}")
    print(header)
    print("-" * len(header))
    for label, n, gates_of in CASES:
        gates = gates_of(n)
        c = velmora_circuit(n, gates)
        sim = DigitalStatevectorSimulator(c, seed=1)
        reused = best_of(lambda: sim.run(shots))
        new = best_of(lambda: DigitalStatevectorSimulator(c, seed=1).run(shots))
        sv = best_of(sim.statevector)
        qcol = ""
        for bitstrings in (False, True):
            q = qulacs_run(n, gates, shots, bitstrings)
            tq = best_of(q) if q else None
            qcol += f" {tq * 1e3:>10.3f} {reused / tq:>13.2f}x" if tq else f" {'-':>10} {'-':>14}"
        print(f"{label:<24} {reused * 1e3:>10.3f} {new * 1e3:>9.3f} {sv * 1e3:>15.3f}{qcol}")


if __name__ == "__main__":
    digest() if "--digest" in sys.argv else main()
