"""Cost evaluations per second of the eigensolver on a 10-qubit, p=2 QAOA circuit at 1024 shots.

Prints evaluations per second of `VQE.cost` and, measured in the same run (best of five rounds
taken in turn), of two references:

- the bare simulator: `DigitalStatevectorSimulator(circuit).run(shots=1024, **assignments)` and
  `probabilities()`, which every evaluation makes; the ratio shows what the eigensolver adds
  (binding, the probability vector, the dot product);
- a plain numpy evaluation: the state vector by tensordot gate by gate, 1024 outcomes drawn from
  its probabilities, the probability vector and the dot product.

The last column is the rate of `VQE.cost` divided by the row's rate. It also times the Adam
optimiser with max_iter=1: the start cost and one iteration, 1 + (2n + 1) = 10 evaluations.

    PYTHONPATH=src python bench/bench_vqe.py
"""

import sys
import time
from pathlib import Path

import numpy as np

from velmora.quantum.optimizer import VQE, QAOAAnsatz
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

# The simulator tests' numpy model of the algorithm:
# the plain evaluation below takes its state vector.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "reference"))
from numpy_model import NumpyModel  # noqa: E402

N_QUBITS, P, SHOTS = 10, 2, 1024
# A 3-regular graph on ten vertices (the Petersen graph).
EDGES = [(i, (i + 1) % 5, 1.0) for i in range(5)]
EDGES += [(i, i + 5, 1.0) for i in range(5)]
EDGES += [(5 + i, 5 + (i + 2) % 5, 1.0) for i in range(5)]


def per_second(fn, min_time):
    count, start = 0, time.perf_counter()
    while True:
        fn()
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return count / elapsed


def best_rates(contenders, rounds=5, min_time=0.4):
    """Best rate of each contender over several rounds, taken in turn so load hits them alike."""
    for fn in contenders.values():
        fn()  # warm up
    best = dict.fromkeys(contenders, 0.0)
    for _ in range(rounds):
        for label, fn in contenders.items():
            best[label] = max(best[label], per_second(fn, min_time))
    return best


def numpy_cost(model, assignments, observable, rng):
    n = model.circuit.n_qubits
    probs = np.abs(model.statevector(**assignments)) ** 2
    outcomes = rng.choice(2**n, size=SHOTS, p=probs / probs.sum())
    prob_vec = np.bincount(outcomes, minlength=2**n) / SHOTS
    return float(np.dot(observable, prob_vec))


def main():
    ansatz = QAOAAnsatz(N_QUBITS, EDGES, p=P)
    routine, spec, observable = ansatz.build(), ansatz.knobset(), ansatz.cost_observable()
    x = spec.random(seed=1)
    assignments = spec.bind(x)
    vqe = VQE(routine, spec, observable, shots=SHOTS)
    model, rng = NumpyModel(routine.circuit), np.random.default_rng(2)

    def bare_simulator():
        DigitalStatevectorSimulator(routine.circuit).run(shots=SHOTS, **assignments).probabilities()

    rates = best_rates({
        "VQE.cost": lambda: vqe.cost(x),
        "bare simulator run + probabilities": bare_simulator,
        "plain numpy evaluation": lambda: numpy_cost(model, assignments, observable, rng),
    })
    ours = rates["VQE.cost"]

    n_gates = len(routine.circuit.instructions) - 1
    print(f"QAOA: {N_QUBITS} qubits, p={P}, {len(EDGES)} edges, {n_gates} gates + 1 measurement, {SHOTS} shots")
    print(f"{'':34}{'evals/s':>10}{'ms/eval':>10}{'VQE.cost / row':>16}")
    for label, rate in rates.items():
        print(f"{label:34}{rate:10.1f}{1e3 / rate:10.3f}{ours / rate:16.2f}")

    iteration = best_rates({"adam": lambda: vqe._run_adam(x, SHOTS, 1)}, rounds=3, min_time=0.5)["adam"]
    print(f"Adam, max_iter=1 (1 + (2n + 1) = {1 + 2 * spec.n + 1} evaluations): "
          f"{1e3 / iteration:.2f} ms, {iteration * (2 * spec.n + 2):.1f} evals/s")


if __name__ == "__main__":
    main()
