"""Cost per instruction of the circuit validator and the two rewriting passes.

Prints microseconds per instruction for circuits of 1e3, 1e4 and 1e5 instructions, the ratio to the
1e3 figure (about 1 everywhere when time grows linearly with length), and the ratio to a reference
measured in the same run: a plain Python loop that reads every instruction's class and targets.

A mirror circuit (gates followed by the same gates reversed) is the hard case for inverse
cancellation: full sweeps unwind it one layer per sweep, in quadratic time; it is timed here too,
beside a plain full-sweep implementation on the small sizes.

    PYTHONPATH=src python bench/bench_validate_passes.py
"""

import random
import sys
import time
from pathlib import Path

from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator
from velmora.quantum.compiler.passes.digital import passes
from velmora.quantum.compiler.passes.digital.passes import cancel_inverse_gates, remove_identity_gates
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CX, RX, RZ, U3, Gate, H, S, T, X, Z
from velmora.quantum.ir.digital.measurement import Measurement

# The plain full-sweep implementation that the passes' tests compare against.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "reference"))
from full_sweeps import naive_cancel  # noqa: E402

N_QUBITS = 16
SIZES = (1_000, 10_000, 100_000)


def node_pool(rng):
    """Distinct nodes to draw from (IR nodes are immutable and shared freely between circuits)."""
    pool = []
    for q in range(N_QUBITS):
        pool += [H(targets=(q,)), X(targets=(q,)), Z(targets=(q,)), S(targets=(q,)), T(targets=(q,))]
        pool += [CX(targets=(q, (q + 1) % N_QUBITS))]
        for angle in (0.0, 0.3, -0.3, rng.uniform(-3, 3)):
            pool += [RX(targets=(q,), params=(angle,)), RZ(targets=(q,), params=(angle,))]
        pool += [U3(targets=(q,), params=(rng.uniform(-3, 3), rng.uniform(-3, 3), rng.uniform(-3, 3)))]
        cond = ClassicalCondition(clbits=(q,), value=1)
        pool += [ConditionalInstruction(instruction=X(targets=(q,)), condition=cond)]
    return pool


def random_circuit(n, rng, pool):
    body = [rng.choice(pool) for _ in range(n - 1)]
    return DigitalCircuit(n_qubits=N_QUBITS, instructions=tuple(body) + (Measurement(qubits=tuple(range(N_QUBITS))),))


def mirror_circuit(n, rng):
    gates = [H, X, Z]
    half = [rng.choice(gates)(targets=(rng.randrange(N_QUBITS),)) for _ in range(n // 2)]
    return DigitalCircuit(n_qubits=N_QUBITS, instructions=tuple(half + half[::-1]))


def reference_loop(circuit):
    count = 0
    for inst in circuit.instructions:
        if isinstance(inst, Gate) and inst.targets:
            count += 1
    return count


def full_sweeps(circuit):
    return naive_cancel(circuit.instructions, passes._are_inverse_pair)


def best_time(fn, circuit, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(circuit)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = random.Random(2024)
    pool = node_pool(rng)
    validator = DigitalCircuitValidator()
    cases = [
        ("reference loop", reference_loop, random_circuit),
        ("validate", validator.validate, random_circuit),
        ("remove_identity_gates", remove_identity_gates, random_circuit),
        ("cancel_inverse_gates", cancel_inverse_gates, random_circuit),
        ("cancel_inverse_gates, mirror", cancel_inverse_gates, "mirror"),
    ]
    circuits = {n: random_circuit(n, rng, pool) for n in SIZES}
    mirrors = {n: mirror_circuit(n, rng) for n in SIZES}

    print(f"{'operation':32} {'n':>8} {'us/instr':>10} {'vs 1e3':>8} {'vs reference':>13}")
    reference = {}
    for name, fn, kind in cases:
        first = None
        for n in SIZES:
            circ = mirrors[n] if kind == "mirror" else circuits[n]
            per = best_time(fn, circ, repeats=5 if n < 100_000 else 2) / n * 1e6
            if name == "reference loop":
                reference[n] = per
            first = first or per
            print(f"{name:32} {n:>8} {per:>10.3f} {per / first:>8.2f} {per / reference[n]:>13.1f}")
    assert cancel_inverse_gates(mirrors[SIZES[-1]]).instructions == ()

    print("\nfull sweeps on the mirror circuit (plain implementation, for comparison)")
    for n in (500, 1_000, 2_000):
        circ = mirror_circuit(n, rng)
        full = best_time(full_sweeps, circ, repeats=1) / n * 1e6
        ours = best_time(cancel_inverse_gates, circ, repeats=3) / n * 1e6
        print(f"{'':32} {n:>8} full sweeps {full:>9.2f} us/instr, cancel_inverse_gates {ours:.2f} "
              f"us/instr ({full / ours:.0f}x)")


if __name__ == "__main__":
    main()
