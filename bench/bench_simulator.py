"""Speed of the digital state-vector simulator against the plain numpy algorithm, in one run.

1. Per-gate time of `statevector()` for H, CX and RZ on low, middle and high qubits at n = 4, 10,
   16, 20 and 22, next to the numpy algorithm (a new array per gate from tensordot and moveaxis)
   and, at n >= 16, to a plain streaming in-place pass over the state (`np.multiply(state, c,
   out=state)`: one read and one write of every amplitude, the memory-bandwidth floor of a gate).
2. `run(shots=1000)` of a 12-qubit circuit with terminal measurements and of one with a
   mid-circuit measurement and a conditional gate, next to the numpy algorithm that simulates the
   whole circuit for every shot, and next to one `statevector()` of the same circuit.
3. The gate-matrix cache: a miss and a hit on parametric gates, next to the gate's own `matrix()`
   and to the same misses taken the generic way (the gate's evaluation, `cast`, a validated copy).

Usage: PYTHONPATH=src python bench/bench_simulator.py [--quick]
"""

import contextlib
import sys
import time
from pathlib import Path

import numpy as np

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CRZ, CX, RX, RY, RZ, RZZ, U3, H, ParametricGate
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.ir.scalar import Variable
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator
from velmora.quantum.simulator.digital.unitab import GateMatrixCache

# The numpy model of the simulator's algorithm that the tests check it against.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "reference"))
from numpy_model import NumpyModel  # noqa: E402

QUICK = "--quick" in sys.argv


class NumpyReference(NumpyModel):
    """The reference the figures compare to: the tests' numpy model, with each gate matrix computed
    once as the simulator's cache does."""

    def __init__(self, circuit, seed=None):
        super().__init__(circuit, seed)
        self.cache = {}

    def matrix(self, gate, **kw):
        key = (type(gate), gate._eval_params(**kw)) if isinstance(gate, ParametricGate) else type(gate)
        if key not in self.cache:
            self.cache[key] = super().matrix(gate, **kw)
        return self.cache[key]


def best_of(fn, repeat, min_time=0.2):
    """Best wall time of one call of `fn` over `repeat` rounds (at least `min_time` in total)."""
    fn()
    best = float("inf")
    start = time.perf_counter()
    rounds = 0
    while rounds < repeat or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        rounds += 1
        if rounds >= 50 * repeat:
            break
    return best


def gate_cases(n):
    lo, mid, hi = 0, n // 2, n - 1
    theta = 0.37
    return [
        ("H lo", H(targets=(lo,))),
        ("H mid", H(targets=(mid,))),
        ("H hi", H(targets=(hi,))),
        ("CX lo", CX(targets=(lo, lo + 1))),
        ("CX mid", CX(targets=(mid, mid - 1))),
        ("CX hi", CX(targets=(hi - 1, hi))),
        ("RZ lo", RZ(targets=(lo,), params=(theta,))),
        ("RZ mid", RZ(targets=(mid,), params=(theta,))),
        ("RZ hi", RZ(targets=(hi,), params=(theta,))),
    ]


def per_gate_time(make, n, gate, short, long, rounds):
    """Seconds per gate: the difference of `statevector()` over `long` and `short` copies of the
    gate, so that the initial state and the first touch of its memory drop out."""
    sims = [make(DigitalCircuit(n_qubits=n, instructions=(gate,) * r)) for r in (short, long)]
    times = [best_of(sim.statevector, rounds, min_time=0.05) for sim in sims]
    return max(times[1] - times[0], 1e-12) / (long - short)


def streaming_pass(n):
    state = np.zeros(2**n, dtype=complex)
    state[0] = 1
    phase = np.complex128(1j)
    return best_of(lambda: np.multiply(state, phase, out=state), 10)


def per_gate_section():
    print("1. statevector(): time per gate (microseconds)")
    header = f"{'n':>3} {'gate':<7} {'ours':>10} {'numpy':>11} {'numpy/ours':>11} {'stream':>9} {'ours/stream':>12}"
    print(header)
    print("-" * len(header))
    # gate counts (short, long) for ours and for the numpy algorithm, and rounds per timing
    sizes = {4: (50, 250, 20, 200, 5), 10: (50, 250, 20, 100, 5), 16: (10, 60, 5, 20, 3),
             20: (4, 24, 2, 8, 5), 22: (4, 20, 2, 6, 5)}
    for n in [4, 10, 16, 20, 22] if not QUICK else [4, 10, 16, 20]:
        short, long, ref_short, ref_long, rounds = sizes[n]
        for label, gate in gate_cases(n):
            ours = per_gate_time(DigitalStatevectorSimulator, n, gate, short, long, rounds)
            numpy_time = per_gate_time(NumpyReference, n, gate, ref_short, ref_long, 3)
            line = f"{n:>3} {label:<7} {ours * 1e6:>10.2f} {numpy_time * 1e6:>11.2f} {numpy_time / ours:>10.1f}x"
            if n >= 16:
                stream = streaming_pass(n)  # measured next to each gate: the machine may be shared
                line += f" {stream * 1e6:>9.1f} {ours / stream:>11.2f}x"
            print(line)
    print()


def circuit_12q(mid_circuit):
    n = 12
    rng = np.random.default_rng(12)
    theta, phi = Variable("theta"), Variable("phi")
    out = []
    for layer in range(6):
        for q in range(n):
            out.append([H(targets=(q,)), RX(targets=(q,), params=(float(rng.uniform(0, 6)),)), RY(targets=(q,), params=(theta,))][
                (q + layer) % 3
            ])
        for q in range(layer % 2, n - 1, 2):
            out.append(CX(targets=(q, q + 1)) if layer % 3 else RZZ(targets=(q, q + 1), params=(phi,)))
        if mid_circuit and layer == 2:
            out.append(Measurement(qubits=(5,), bits=(5,)))
            out.append(ConditionalInstruction(instruction=RX(targets=(6,), params=(phi,)),
                                              condition=ClassicalCondition(clbits=(5,), value=1)))
    out.append(Measurement(qubits=tuple(range(n))))
    return DigitalCircuit(n_qubits=n, instructions=tuple(out), name="bench12")


def run_section():
    print("2. run(shots=1000) of 12-qubit circuits (milliseconds)")
    print("   warm: the simulator's gate-matrix cache already holds the circuit's matrices;")
    print("   cold: a new simulator, so the call also computes every matrix once.")
    header = (f"{'circuit':<27} {'':<5} {'run':>8} {'numpy run':>10} {'numpy/ours':>11} {'statevector':>12}"
              f" {'run/statevector':>16}")
    print(header)
    print("-" * len(header))
    assignments = dict(theta=0.8, phi=-0.4)
    shots = 1000
    for label, mid in [("terminal measurements", False), ("mid-circuit + conditional", True)]:
        c = circuit_12q(mid)
        ref_shots = shots if not QUICK else 100
        ref = NumpyReference(c, seed=7)
        t0 = time.perf_counter()
        theirs = ref.run(ref_shots, **assignments)
        t_ref = (time.perf_counter() - t0) * shots / ref_shots
        same = DigitalStatevectorSimulator(c, seed=7).run(ref_shots, **assignments).memory == theirs
        warm = DigitalStatevectorSimulator(c, seed=1)
        rows = [
            ("warm", best_of(lambda: warm.run(shots, **assignments), 10),
             best_of(lambda: warm.statevector(**assignments), 20)),
            ("cold", best_of(lambda: DigitalStatevectorSimulator(c, seed=1).run(shots, **assignments), 10),
             best_of(lambda: DigitalStatevectorSimulator(c, seed=1).statevector(**assignments), 20)),
        ]
        for kind, t_run, t_sv in rows:
            print(
                f"{label:<27} {kind:<5} {t_run * 1e3:>8.2f} {t_ref * 1e3:>10.0f} {t_ref / t_run:>10.0f}x"
                f" {t_sv * 1e3:>12.3f} {t_run / t_sv:>15.2f}x"
            )
        print(f"{'':<27} memory of {ref_shots} seeded shots equal to the numpy algorithm's: {same}")
    print()


@contextlib.contextmanager
def generic_cache_route():
    """Every parametric request in the block goes the generic way: a wrapped _eval_params is not the
    gate module's own."""
    own = ParametricGate.__dict__["_eval_params"]
    ParametricGate._eval_params = lambda self, **kwargs: own(self, **kwargs)
    try:
        yield
    finally:
        ParametricGate._eval_params = own


def cache_section():
    print("3. GateMatrixCache.get on parametric gates (microseconds per request)")
    header = (f"{'gate':<16} {'miss':>7} {'generic':>8} {'generic/miss':>13} {'matrix()':>9} {'miss/matrix()':>14}"
              f" {'hit':>6}")
    print(header)
    print("-" * len(header))
    count = 2000 if not QUICK else 500
    rng = np.random.default_rng(3)
    t = Variable("t")
    angles = [float(a) for a in rng.uniform(-3, 3, 3 * count)]
    cases = [
        ("RX(literal)", [RX(targets=(0,), params=(a,)) for a in angles[:count]], None),
        ("RX(2*t)", RX(targets=(0,), params=(2 * t,)), angles[:count]),
        ("U3(literals)", [U3(targets=(0,), params=tuple(angles[3 * i:3 * i + 3])) for i in range(count)], None),
        ("CRZ(literal)", [CRZ(targets=(0, 1), params=(a,)) for a in angles[:count]], None),
        ("RZZ(2*t)", RZZ(targets=(0, 1), params=(2 * t,)), angles[:count]),
    ]
    for label, gates, values in cases:
        requests = [(g, {}) for g in gates] if values is None else [(gates, {"t": v}) for v in values]

        def fill(cache):
            for g, kw in requests:
                cache.get(g, **kw)

        full = GateMatrixCache()
        fill(full)
        miss = best_of(lambda: fill(GateMatrixCache()), 5) / count
        hit = best_of(lambda: fill(full), 5) / count
        with generic_cache_route():
            generic = best_of(lambda: fill(GateMatrixCache()), 3) / count
        bound = [g.bind(**kw) if kw else g for g, kw in requests]
        own = best_of(lambda: [g.matrix() for g in bound], 5) / count
        print(f"{label:<16} {miss * 1e6:>7.2f} {generic * 1e6:>8.2f} {generic / miss:>12.1f}x {own * 1e6:>9.2f}"
              f" {miss / own:>13.2f}x {hit * 1e6:>6.2f}")
    print()


if __name__ == "__main__":
    print(f"numpy {np.__version__}; best of several rounds; times exclude the initial state\n")
    per_gate_section()
    run_section()
    cache_section()
