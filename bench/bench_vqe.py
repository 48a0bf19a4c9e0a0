"""Cost evaluations per second of the eigensolver on QAOA circuits of 3-regular graphs.

For each configuration (10 qubits, p=2, 1024 shots; then 16 qubits, p=2, at 1024 and at 1000
shots) prints evaluations per second of `VQE.cost` and, measured in the same run (best of five
rounds taken in turn), of two references:

- the bare simulator: `DigitalStatevectorSimulator(circuit).run(shots=shots, **assignments)` and
  `probabilities()`, which every evaluation makes; the ratio shows what the eigensolver adds
  (binding, the probability vector, the score against the observable);
- a plain numpy evaluation: the state vector by tensordot gate by gate, the outcomes drawn from
  its probabilities, the probability vector and the dot product.

The last column is the rate of `VQE.cost` divided by the row's rate. At 16 qubits the score's
vector is long enough for BLAS to run its dot product on its own threads; at a power-of-two shot
count against the Ising cost observable (integer entries for unit weights) the eigensolver knows
the score without that call, at 1000 shots it makes it. It also times the Adam optimiser with max_iter=1 on the 10-qubit circuit: the
start cost and one iteration, 1 + (2n + 1) = 10 evaluations.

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

P = 2


def generalized_petersen(n, k):
    """The 3-regular graph of an outer n-cycle, n spokes and the inner star polygon {n/k}."""
    edges = [(i, (i + 1) % n, 1.0) for i in range(n)]
    edges += [(i, i + n, 1.0) for i in range(n)]
    edges += [(n + i, n + (i + k) % n, 1.0) for i in range(n)]
    return edges


# (qubits, edges, shots): the Petersen graph, then the Moebius-Kantor graph at two shot counts.
CONFIGURATIONS = [
    (10, generalized_petersen(5, 2), 1024),
    (16, generalized_petersen(8, 3), 1024),
    (16, generalized_petersen(8, 3), 1000),
]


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


def numpy_cost(model, assignments, observable, rng, shots):
    n = model.circuit.n_qubits
    probs = np.abs(model.statevector(**assignments)) ** 2
    outcomes = rng.choice(2**n, size=shots, p=probs / probs.sum())
    prob_vec = np.bincount(outcomes, minlength=2**n) / shots
    return float(np.dot(observable, prob_vec))


def compare(n_qubits, edges, shots):
    ansatz = QAOAAnsatz(n_qubits, edges, p=P)
    routine, spec, observable = ansatz.build(), ansatz.knobset(), ansatz.cost_observable()
    x = spec.random(seed=1)
    assignments = spec.bind(x)
    vqe = VQE(routine, spec, observable, shots=shots)
    model, rng = NumpyModel(routine.circuit), np.random.default_rng(2)

    def bare_simulator():
        DigitalStatevectorSimulator(routine.circuit).run(shots=shots, **assignments).probabilities()

    rates = best_rates({
        "VQE.cost": lambda: vqe.cost(x),
        "bare simulator run + probabilities": bare_simulator,
        "plain numpy evaluation": lambda: numpy_cost(model, assignments, observable, rng, shots),
    })
    ours = rates["VQE.cost"]

    n_gates = len(routine.circuit.instructions) - 1
    print(f"QAOA: {n_qubits} qubits, p={P}, {len(edges)} edges, {n_gates} gates + 1 measurement, {shots} shots")
    print(f"{'':34}{'evals/s':>10}{'ms/eval':>10}{'VQE.cost / row':>16}")
    for label, rate in rates.items():
        print(f"{label:34}{rate:10.1f}{1e3 / rate:10.3f}{ours / rate:16.2f}")
    return vqe, spec, x


def main():
    for i, configuration in enumerate(CONFIGURATIONS):
        if i:
            print()
        vqe, spec, x = compare(*configuration)
        if i == 0:
            shots = configuration[2]
            iteration = best_rates({"adam": lambda: vqe._run_adam(x, shots, 1)}, rounds=3, min_time=0.5)["adam"]
            print(f"Adam, max_iter=1 (1 + (2n + 1) = {1 + 2 * spec.n + 1} evaluations): "
                  f"{1e3 / iteration:.2f} ms, {iteration * (2 * spec.n + 2):.1f} evals/s")


if __name__ == "__main__":
    main()
