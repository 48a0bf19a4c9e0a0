"""velmora before and after a change, beside pennylane-lightning, qulacs and qiskit-aer, in one run.

Usage, from the checkout's top folder, in the bench's environment (.venv-bench/, made as the
docstring of bench/bench_dynamic_circuits.py says: `pip install -r bench/requirements-peers.txt .`):

    .venv-bench/bin/python bench/bench_peers.py [--before REF | --before none] [--quick]
                                                [--sections 1,2,3,4,5] [--rounds 3] [--min-time 0.25]

"After" is the velmora the command's interpreter imports: the one installed in the environment
(`.venv-bench/bin/pip install --no-deps --force-reinstall .` after a change), or an in-place build
put first with PYTHONPATH=src. "Before" is the commit REF (default f46198d): its tree is exported
with `git archive` into a temporary folder, built once with `pip wheel` and installed with
`pip install --target build/bench-before/<commit>/site`; later runs reuse that folder. Its rows run
in processes whose PYTHONPATH is that folder alone. The peers run in this environment.

Every engine runs in a worker process of its own, started once, so that the thread setting is
fixed before any library loads: "1 thread" sets VELMORA_NUM_THREADS, OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS and MKL_NUM_THREADS to 1 (and Aer's max_parallel_threads=1); "default"
removes those variables, so each engine takes what it takes unasked (Aer with gate fusion, as it
comes). The driver sends the workers one measurement at a time, so only one engine runs at a time.
Each figure is the best over --rounds rounds taken in turn over the engines (2 at most for the
QAOA loop); within a round a worker repeats the call for --min-time seconds and keeps its best (the
first call of a measurement is a warm-up unless it took over 0.25 s). Every table prints the
1-minute load average and how many CPUs other work kept busy meanwhile (the machine's busy time
in /proc/stat less this bench's processes'), with a note when that is one or more: threads that
meet at every gate, the peers' OpenMP defaults above all, then wait for each other's time slices
and lose far more than their share.

Tables (seconds unless said; ratios are velmora / peer, below 1 is faster):
  1. Per gate, one thread each: 40 gates of one kind on random targets (parametric ones with
     angles of their own) at n = 20 and 24, net of the empty circuit, in ms per gate. velmora times
     `DigitalStatevectorSimulator(circuit).statevector()` (a new simulator per call); lightning a
     QNode on one lightning.qubit device returning qml.state().
  2. A 100-gate mix (H, CX, RX, RZZ on random targets), the state vector at n = 20 and 24: velmora
     at one thread and default threads, lightning at one thread, qulacs (QuantumState,
     update_quantum_state, get_vector) and Aer (save_statevector) at default threads and one.
  3. QAOA max-cut on random 3-regular graphs, 1,000 shots, n = 8, 12, 16, 20 and p = 1, 2, 3, in
     ms. One cost evaluation: velmora's `VQE.cost` (a new simulator every evaluation, the
     probability vector and its dot product with the observable); lightning a QNode returning
     qml.probs under qml.set_shots, dotted with the observable; qulacs a ParametricQuantumCircuit
     whose parameters are set, a new QuantumState and sampling; Aer a parameterised circuit bound
     with assign_parameters and run for counts. The loop: gradient descent, central differences
     with step 0.12, learning rate 0.1, --iters iterations (2), 1 + iters * (4p + 1) evaluations for
     both velmora (`VQE(..., optimizer="gradient_descent").run(..., tol=0.0)`) and lightning (the
     same loop written out).
  4. Small runs, in ms: a 12-qubit circuit of 100 gates (H, CX, RZ, RY with angles all distinct)
     measured at the end, run(1000) on a reused simulator and on a new one; qulacs reused (the
     state reset, the circuit applied, sampling(1000)) and new (circuit and state built, then the
     same). Then run(1000) of H on all 12 qubits (4,096 equally likely outcomes) against qulacs's
     reused run of that circuit. velmora at default threads; qulacs at default threads and one
     thread (its threads cost more than they give on 12 qubits when the machine is busy), the
     ratios against the faster.
  5. The floor at n = 24: one read-and-write pass over the state, numpy's
     `np.multiply(s, c, out=s)` on one thread and over as many slices as the process has CPUs on
     as many threads; velmora's RZ per gate (as in table 1) at one thread and default. GB/s counts
     16 bytes read and 16 written per amplitude.
The default run takes 8 minutes or so (on 8 cores, other work keeping about half of them busy).
--quick: tables 1 and 2 at n = 20 only, QAOA at n = 8, 12, 16 and p = 1, 2 with one iteration,
the floor at n = 22: two minutes or less.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_BEFORE = "f46198d"
THREAD_VARIABLES = ["VELMORA_NUM_THREADS", "OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"]
PER_GATE = ["H", "X", "RX", "RY", "RZ", "U3", "CX", "CZ", "SWAP", "RZZ", "RXX", "CRZ", "CPhase", "U2q", "CCX"]
ARITY = {"CX": 2, "CZ": 2, "SWAP": 2, "RZZ": 2, "RXX": 2, "CRZ": 2, "CPhase": 2, "U2q": 2, "CCX": 3}
N_PARAMS = {"RX": 1, "RY": 1, "RZ": 1, "RZZ": 1, "RXX": 1, "CRZ": 1, "CPhase": 1, "U3": 3}
SHOTS = 1000
GD_STEP, GD_RATE = 0.12, 0.1  # the eigensolver's default central-difference step; its learning rate


# ---- the circuits, described once for every engine -----------------------------------------------
# A circuit is a list of (kind, targets, params); "U2q" carries the seed of its random unitary;
# ("measure", all qubits, ()) ends a circuit that is sampled.

def random_gates(kind, count, n, seed):
    """`count` gates of one kind on random targets, each with random angles of its own."""
    rng = np.random.default_rng(seed)
    gates = []
    for _ in range(count):
        targets = [int(q) for q in rng.choice(n, size=ARITY.get(kind, 1), replace=False)]
        params = [float(a) for a in rng.uniform(0, 2 * np.pi, N_PARAMS.get(kind, 0))]
        if kind == "U2q":
            params = [int(rng.integers(1 << 30))]
        gates.append((kind, targets, params))
    return gates


def mix_gates(count, n, seed):
    rng = np.random.default_rng(seed)
    kinds = rng.choice(["H", "CX", "RX", "RZZ"], size=count)
    return [g for kind in kinds for g in random_gates(str(kind), 1, n, int(rng.integers(1 << 30)))]


def small_circuit(n=12, count=100, seed=12):
    rng = np.random.default_rng(seed)
    kinds = rng.choice(["H", "CX", "RZ", "RY"], size=count)
    angles = iter(rng.permutation(np.linspace(0.05, 6.2, count)))  # every angle distinct
    gates = []
    for kind in kinds:
        targets = [int(q) for q in rng.choice(n, size=ARITY.get(str(kind), 1), replace=False)]
        gates.append((str(kind), targets, [float(next(angles))] if kind in ("RZ", "RY") else []))
    return gates + [("measure", list(range(n)), [])]


def random_unitary(seed, dim=4):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(dim, dim)) + 1j * rng.normal(size=(dim, dim)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def regular_graph(n, seed, degree=3):
    """A random simple 3-regular graph on n vertices (the pairing model, redrawn until simple)."""
    rng = np.random.default_rng(seed)
    while True:
        points = rng.permutation(np.repeat(np.arange(n), degree))
        edges = {tuple(sorted((int(a), int(b)))) for a, b in points.reshape(-1, 2)}
        if len(edges) == n * degree // 2 and all(a != b for a, b in edges):
            return sorted(edges)


def max_cut_diagonal(n, edges, qubit0_high):
    """-cut(z) for every basis index; qubit 0 is the most significant bit when qubit0_high."""
    idx = np.arange(2**n, dtype=np.int64)
    bit = (lambda q: (idx >> (n - 1 - q)) & 1) if qubit0_high else (lambda q: (idx >> q) & 1)
    diag = np.zeros(2**n)
    for i, j in edges:
        diag -= bit(i) ^ bit(j)
    return diag


def probabilities_from_ints(outcomes, n, shots):
    return np.bincount(np.asarray(outcomes, dtype=np.int64), minlength=2**n) / shots


def gradient_descent(cost, x0, iters):
    """The eigensolver's gradient descent, written out: 1 + iters * (2 len(x) + 1) evaluations."""
    x = np.array(x0, dtype=float)
    cost(x)
    for _ in range(iters):
        g = np.zeros_like(x)
        for k in range(len(x)):
            e = np.zeros_like(x)
            e[k] = GD_STEP
            g[k] = (cost(x + e) - cost(x - e)) / (2 * GD_STEP)
        x = x - GD_RATE * g
        cost(x)
    return x


# ---- engines, inside a worker ------------------------------------------------------------------
# Each is made with one_thread (what the worker was started for) and gives, for a task's
# arguments, the call to time.

class Velmora:
    def __init__(self, one_thread):
        import velmora
        from velmora.quantum.ir.digital import gate
        from velmora.quantum.ir.digital.circuit import DigitalCircuit
        from velmora.quantum.ir.digital.measurement import Measurement
        from velmora.quantum.optimizer import QAOAAnsatz, VQE
        from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

        self.where = os.path.dirname(os.path.dirname(velmora.__file__))
        self.gate, self.Circuit, self.Measurement = gate, DigitalCircuit, Measurement
        self.QAOAAnsatz, self.VQE, self.Simulator = QAOAAnsatz, VQE, DigitalStatevectorSimulator

    def circuit(self, n, gates):
        out = []
        for kind, targets, params in gates:
            if kind == "measure":
                out.append(self.Measurement(qubits=tuple(targets)))
            elif kind == "U2q":
                out.append(self.gate.UnitaryGate.from_array(tuple(targets), random_unitary(params[0])))
            elif params:
                out.append(getattr(self.gate, kind)(targets=tuple(targets), params=tuple(params)))
            else:
                out.append(getattr(self.gate, kind)(targets=tuple(targets)))
        return self.Circuit(n_qubits=n, instructions=tuple(out))

    def statevector(self, n, gates):
        c = self.circuit(n, gates)
        return lambda: self.Simulator(c).statevector()

    def run(self, n, gates, shots, reuse):
        c = self.circuit(n, gates)
        if reuse:
            sim = self.Simulator(c)
            return lambda: sim.run(shots)
        return lambda: self.Simulator(c).run(shots)

    def _vqe(self, n, p, edges, shots, **kw):
        ansatz = self.QAOAAnsatz(n, [(i, j, 1.0) for i, j in edges], p=p)
        return self.VQE(ansatz.build(), ansatz.knobset(), ansatz.max_cut_observable(), shots=shots, **kw)

    def qaoa_cost(self, n, p, edges, shots, x):
        vqe, x = self._vqe(n, p, edges, shots), np.array(x)
        return lambda: vqe.cost(x)

    def qaoa_loop(self, n, p, edges, shots, x, iters):
        vqe, x = self._vqe(n, p, edges, shots, optimizer="gradient_descent"), np.array(x)

        def loop():
            result = vqe.run(x, shots=shots, max_iter=iters, lr=GD_RATE, tol=0.0)
            assert result.n_iterations == iters, result
        return loop


class Lightning:
    def __init__(self, one_thread):
        import pennylane as qml

        self.qml = qml
        self.where = f"pennylane {qml.__version__}"
        self.ops = {"H": qml.Hadamard, "X": qml.PauliX, "RX": qml.RX, "RY": qml.RY, "RZ": qml.RZ, "U3": qml.U3,
                    "CX": qml.CNOT, "CZ": qml.CZ, "SWAP": qml.SWAP, "RZZ": qml.IsingZZ, "RXX": qml.IsingXX,
                    "CRZ": qml.CRZ, "CPhase": qml.ControlledPhaseShift, "CCX": qml.Toffoli}

    def statevector(self, n, gates):
        qml = self.qml
        ops = [(qml.QubitUnitary, [random_unitary(params[0])]) if kind == "U2q" else (self.ops[kind], params)
               for kind, _, params in gates]
        wires = [targets for _, targets, _ in gates]

        @qml.qnode(qml.device("lightning.qubit", wires=n))
        def circuit():
            for (op, params), targets in zip(ops, wires):
                op(*params, wires=targets)
            return qml.state()
        return circuit

    def _cost(self, n, p, edges, shots):
        qml = self.qml
        obs = max_cut_diagonal(n, edges, qubit0_high=True)

        @qml.set_shots(shots)
        @qml.qnode(qml.device("lightning.qubit", wires=n))
        def probs(x):
            for q in range(n):
                qml.Hadamard(q)
            for k in range(p):
                for i, j in edges:
                    qml.IsingZZ(2 * x[2 * k], wires=[i, j])
                for q in range(n):
                    qml.RX(2 * x[2 * k + 1], wires=q)
            return qml.probs(wires=range(n))
        return lambda x: float(np.dot(obs, probs(x)))

    def qaoa_cost(self, n, p, edges, shots, x):
        cost, x = self._cost(n, p, edges, shots), np.array(x)
        return lambda: cost(x)

    def qaoa_loop(self, n, p, edges, shots, x, iters):
        cost = self._cost(n, p, edges, shots)
        return lambda: gradient_descent(cost, x, iters)


class Qulacs:
    def __init__(self, one_thread):
        import qulacs

        self.q = qulacs
        self.where = f"qulacs {getattr(qulacs, '__version__', '')}".strip()

    def circuit(self, n, gates):
        c = self.q.QuantumCircuit(n)
        for kind, targets, params in gates:
            if kind == "H":
                c.add_H_gate(targets[0])
            elif kind == "CX":
                c.add_CNOT_gate(targets[0], targets[1])
            elif kind in ("RX", "RY", "RZ"):
                getattr(c, f"add_Rot{kind[1]}_gate")(targets[0], params[0])  # exp(-i a/2 P)
            elif kind == "RZZ":
                c.add_multi_Pauli_rotation_gate(targets, [3, 3], -params[0])  # exp(+i a/2 P): negate
            elif kind != "measure":
                raise NotImplementedError(kind)
        return c

    def statevector(self, n, gates):
        c = self.circuit(n, gates)

        def call():
            state = self.q.QuantumState(n)
            c.update_quantum_state(state)
            return state.get_vector()
        return call

    def run(self, n, gates, shots, reuse):
        if reuse:
            c, state = self.circuit(n, gates), self.q.QuantumState(n)

            def call():
                state.set_zero_state()
                c.update_quantum_state(state)
                return state.sampling(shots)
            return call

        def new():
            c, state = self.circuit(n, gates), self.q.QuantumState(n)
            c.update_quantum_state(state)
            return state.sampling(shots)
        return new

    def qaoa_cost(self, n, p, edges, shots, x):
        obs = max_cut_diagonal(n, edges, qubit0_high=False)
        c = self.q.ParametricQuantumCircuit(n)
        for q in range(n):
            c.add_H_gate(q)
        angles = []
        for k in range(p):
            for i, j in edges:
                c.add_parametric_multi_Pauli_rotation_gate([i, j], [3, 3], 0.0)
                angles.append(2 * x[2 * k])
            for q in range(n):
                c.add_parametric_RX_gate(q, 0.0)
                angles.append(2 * x[2 * k + 1])
        # Both kinds rotate by exp(+i a/2 P): every angle has the opposite sign, the state is the
        # complex conjugate, the probabilities are the same.

        def cost():
            for index, angle in enumerate(angles):
                c.set_parameter(index, angle)
            state = self.q.QuantumState(n)
            c.update_quantum_state(state)
            return float(np.dot(obs, probabilities_from_ints(state.sampling(shots), n, shots)))
        return cost


class Aer:
    def __init__(self, one_thread):
        import qiskit
        import qiskit_aer

        self.qiskit = qiskit
        self.where = f"qiskit {qiskit.__version__}, qiskit-aer {qiskit_aer.__version__}"
        options = {"max_parallel_threads": 1} if one_thread else {}
        self.sim = qiskit_aer.AerSimulator(method="statevector", **options)

    def circuit(self, n, gates):
        qc = self.qiskit.QuantumCircuit(n)
        names = {"H": "h", "X": "x", "RX": "rx", "RY": "ry", "RZ": "rz", "U3": "u", "CX": "cx", "CZ": "cz",
                 "SWAP": "swap", "RZZ": "rzz", "RXX": "rxx", "CRZ": "crz", "CPhase": "cp", "CCX": "ccx"}
        for kind, targets, params in gates:
            if kind == "U2q":
                qc.unitary(random_unitary(params[0]), targets[::-1])  # its first qubit is the low bit
            else:
                getattr(qc, names[kind])(*params, *targets)
        return qc

    def statevector(self, n, gates):
        qc = self.circuit(n, gates)
        qc.save_statevector()
        return lambda: self.sim.run(qc).result().get_statevector()

    def qaoa_cost(self, n, p, edges, shots, x):
        from qiskit.circuit import Parameter

        obs = max_cut_diagonal(n, edges, qubit0_high=False)  # counts read with qubit 0 the low bit
        gammas = [Parameter(f"gamma_{k}") for k in range(p)]
        betas = [Parameter(f"beta_{k}") for k in range(p)]
        qc = self.qiskit.QuantumCircuit(n, n)
        qc.h(range(n))
        for k in range(p):
            for i, j in edges:
                qc.rzz(2 * gammas[k], i, j)
            qc.rx(2 * betas[k], range(n))
        qc.measure(range(n), range(n))
        values = {param: float(x[i]) for i, param in enumerate(v for pair in zip(gammas, betas) for v in pair)}

        def cost():
            counts = self.sim.run(qc.assign_parameters(values), shots=shots).result().get_counts()
            probs = np.zeros(2**n)
            for key, count in counts.items():
                probs[int(key, 2)] = count / shots
            return float(np.dot(obs, probs))
        return cost


class NumpyPass:
    """One read-and-write pass over a state of n qubits, on one thread or on every CPU."""

    def __init__(self, n, threads):
        from concurrent.futures import ThreadPoolExecutor

        self.state = np.zeros(2**n, dtype=complex)
        self.state[0] = 1
        self.c = np.complex128(1j)
        self.slices = np.array_split(self.state, threads)
        self.pool = ThreadPoolExecutor(threads) if threads > 1 else None

    def __call__(self):
        if self.pool is None:
            np.multiply(self.state, self.c, out=self.state)
        else:
            list(self.pool.map(lambda s: np.multiply(s, self.c, out=s), self.slices))


ENGINES = {"velmora": Velmora, "lightning": Lightning, "qulacs": Qulacs, "aer": Aer}


def best_of(fn, min_time):
    best, start = float("inf"), time.perf_counter()
    while True:
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        if time.perf_counter() - start >= min_time:
            return best


def worker(kind, one_thread):
    # The replies go out on a copy of stdout; anything a library prints goes to stderr.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    engine = ENGINES[kind](one_thread)
    calls = {}
    for line in sys.stdin:
        request, reply = json.loads(line), None
        try:
            if request["task"] == "where":
                reply = {"value": engine.where}
            else:
                key = request["key"]
                if key not in calls:
                    args = request["args"]
                    calls[key] = NumpyPass(**args) if request["task"] == "numpy_pass" else getattr(
                        engine, request["task"])(**args)
                    t0 = time.perf_counter()
                    calls[key]()  # the warm-up, kept as a measurement when it was long
                    first = time.perf_counter() - t0
                    if first > 0.25:
                        reply = {"value": first}
                if reply is None:
                    reply = {"value": best_of(calls[key], request["min_time"])}
                if request.get("last"):
                    del calls[key]
        except Exception as e:  # reported beside the figure, and the bench goes on
            reply = {"error": f"{type(e).__name__}: {e}"}
        out.write(json.dumps(reply) + "\n")
        out.flush()


# ---- the driver ----------------------------------------------------------------------------------

class Worker:
    def __init__(self, label, kind, one_thread, pythonpath=None):
        self.label, self.kind, self.one_thread = label, kind, one_thread
        env = {k: v for k, v in os.environ.items() if k not in THREAD_VARIABLES}
        if one_thread:
            env.update(dict.fromkeys(THREAD_VARIABLES, "1"))
        if pythonpath is not None:
            env["PYTHONPATH"] = pythonpath
        elif env.get("PYTHONPATH"):  # the workers start in the checkout's top folder
            env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
        self.log = tempfile.TemporaryFile("w+")
        argv = [sys.executable, __file__, "--worker", kind] + (["--one-thread"] if one_thread else [])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                                     env=env, text=True, cwd=ROOT)
        self.errors = {}

    def ask(self, request):
        try:
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
            line = self.proc.stdout.readline()
        except BrokenPipeError:
            line = ""
        if not line:
            self.log.seek(0)
            tail = self.log.read()[-2000:]
            raise RuntimeError(f"worker {self.label} ended (exit {self.proc.poll()}):\n{tail}")
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Bench:
    def __init__(self, workers, rounds, min_time):
        self.workers = {w.label: w for w in workers}
        self.rounds, self.min_time = rounds, min_time
        self.mark, self.others = cpu_times(self.pids()), 0.0

    def has(self, label):
        return label in self.workers

    def measure(self, items, labels):
        """items: {key: (task, args)}; the best time of each (key, label) over the rounds, the
        engines taken in turn (their order turned every round)."""
        labels = [label for label in labels if label in self.workers]
        best = {}
        for r in range(self.rounds):
            turn = labels[r % len(labels):] + labels[:r % len(labels)] if labels else []
            for key, (task, args) in items.items():
                for label in turn:
                    w = self.workers[label]
                    if (key, label) in best and best[key, label] is None:
                        continue  # failed before
                    reply = w.ask({"task": task, "key": key, "args": args, "min_time": self.min_time,
                                  "last": r == self.rounds - 1})
                    if "error" in reply:
                        w.errors.setdefault(task, reply["error"])
                        best[key, label] = None
                    else:
                        best[key, label] = min(best.get((key, label)) or float("inf"), reply["value"])
        return best

    def pids(self):
        return [os.getpid()] + [w.proc.pid for w in self.workers.values()]

    def load(self):
        """The load average, and how many CPUs other work kept busy on average since the last
        call: the machine's busy time (/proc/stat) less this bench's processes' (their
        /proc/PID/stat), over the elapsed time."""
        now = cpu_times(self.pids())
        busy, total, ours = (b - a for a, b in zip(self.mark, now))
        self.mark = now
        self.others = max(busy - ours, 0) / total * (os.cpu_count() or 1) if total else 0.0
        return f"load average {os.getloadavg()[0]:.1f}; other work {self.others:.1f} of {os.cpu_count()} CPUs"

    def report_errors(self):
        if self.others >= 1.0:
            # Threads that meet at every gate (the peers' OpenMP defaults) wait for each other's
            # time slices on a busy machine and lose far more than their share.
            print(f"   note: other work kept {self.others:.1f} CPUs busy: figures at default threads, "
                  "the peers' above all, are worse than on a quiet machine")
        for w in self.workers.values():
            for task, error in w.errors.items():
                print(f"   {w.label}: {task}: {error.splitlines()[0][:150]}")
            w.errors.clear()


def cpu_times(pids):
    """(busy, total) clock ticks of the machine and the ticks of the processes `pids`."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:9]]
    idle = fields[3] + fields[4]  # idle, iowait
    ours = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                after_name = f.read().rsplit(")", 1)[1].split()
            ours += int(after_name[11]) + int(after_name[12])  # utime, stime
        except OSError:
            pass
    return sum(fields) - idle, sum(fields), ours


def load():
    return "load average %.2f" % os.getloadavg()[0]


def fmt(value, scale=1.0, width=9, digits=3):
    if value is None:
        return f"{'-':>{width}}"
    v = value * scale
    text = f"{v:.{digits}f}" if v < 1000 else f"{v:.0f}"
    return f"{text:>{width}}"


def ratio(a, b, width=9):
    return f"{a / b:{width}.2f}" if a and b else f"{'-':>{width}}"


def sides(bench):
    """The velmora builds measured: "before" and "after", as present."""
    return [side for side in ("before", "after") if bench.has(f"{side} 1t")]


def section_per_gate(bench, sizes):
    vs = sides(bench)
    for n in sizes:
        items = {f"g{n}/empty": ("statevector", {"n": n, "gates": []})}
        for i, kind in enumerate(PER_GATE):
            items[f"g{n}/{kind}"] = ("statevector", {"n": n, "gates": random_gates(kind, 40, n, 100 * n + i)})
        labels = [f"{s} 1t" for s in vs] + ["lightning 1t"]
        best = bench.measure(items, labels)
        print(f"1. Per gate, n = {n}, one thread each: 40 gates of one kind, net of the empty circuit, "
              f"ms per gate ({bench.load()})")
        head = f"{'gate':<8}" + "".join(f"{s:>9}" for s in vs) + f"{'lightning':>10}" + "".join(
            f"{s + '/L':>10}" for s in vs)
        print(head)
        print("-" * len(head))

        def net(key, label):
            full, empty = best.get((key, label)), best.get((f"g{n}/empty", label))
            return None if full is None or empty is None else max(full - empty, 0.0) / 40

        for kind in PER_GATE:
            key = f"g{n}/{kind}"
            ours = [net(key, f"{s} 1t") for s in vs]
            theirs = net(key, "lightning 1t")
            name = "2q unit" if kind == "U2q" else kind
            print(f"{name:<8}" + "".join(fmt(t, 1e3) for t in ours) + fmt(theirs, 1e3, 10)
                  + "".join(ratio(t, theirs, 10) for t in ours))
        bench.report_errors()
        print()


def section_mix(bench, sizes):
    items = {f"mix{n}": ("statevector", {"n": n, "gates": mix_gates(100, n, 7 + n)}) for n in sizes}
    labels = [f"{s} {t}" for s in sides(bench) for t in ("1t", "default")]
    labels += ["lightning 1t", "qulacs default", "qulacs 1t", "aer default", "aer 1t"]
    best = bench.measure(items, labels)
    print(f"2. A 100-gate mix (H, CX, RX, RZZ on random targets), the state vector, seconds ({bench.load()})")
    head = f"{'':<34}" + "".join(f"{'n = ' + str(n):>10}" for n in sizes)
    print(head)
    print("-" * len(head))
    for label in labels:
        name = ("velmora " + label if label.startswith(("before", "after")) else label).replace(" 1t", ", 1 thread")
        name = name.replace(" default", ", default threads")
        print(f"{name:<34}" + "".join(fmt(best.get((f"mix{n}", label)), 1, 10) for n in sizes))
    for s in sides(bench):
        print(f"{s + ' 1 thread / lightning 1 thread':<34}"
              + "".join(ratio(best.get((f"mix{n}", f"{s} 1t")), best.get((f"mix{n}", "lightning 1t")), 10)
                        for n in sizes))
    for s in sides(bench):
        row = []
        for n in sizes:
            peers = [best.get((f"mix{n}", p)) for p in ("qulacs default", "aer default")]
            peers = [t for t in peers if t]
            row.append(ratio(best.get((f"mix{n}", f"{s} default")), min(peers) if peers else None, 10))
        print(f"{s + ' default / best peer default':<34}" + "".join(row))
    bench.report_errors()
    print()


def section_qaoa(bench, sizes, layers, iters, loop_rounds):
    vs = sides(bench)
    cases = []
    for n in sizes:
        edges = regular_graph(n, seed=n)
        for p in layers:
            x = [float(v) for v in np.random.default_rng(1000 * n + p).uniform(0, np.pi / 2, 2 * p)]
            cases.append((n, p, edges, x))
    items = {f"qc{n}/{p}": ("qaoa_cost", {"n": n, "p": p, "edges": e, "shots": SHOTS, "x": x})
             for n, p, e, x in cases}
    labels = [f"{s} {t}" for s in vs for t in ("1t", "default")] + ["lightning 1t", "qulacs default",
                                                                      "aer default"]
    best = bench.measure(items, labels)
    print(f"3a. QAOA max-cut, random 3-regular graphs, {SHOTS} shots: one cost evaluation, ms ({bench.load()})")
    cols = [(f"{s} 1t", f"{s} 1t") for s in vs] + [(f"{s} def", f"{s} default") for s in vs]
    cols += [("light 1t", "lightning 1t"), ("qulacs def", "qulacs default"), ("aer def", "aer default")]
    head = f"{'n':>3}{'p':>3}" + "".join(f"{c:>11}" for c, _ in cols) + "".join(
        f"{s + ' 1t/L':>15}" for s in vs) + "".join(f"{s + ' def/peers':>17}" for s in vs)
    print(head)
    print("-" * len(head))
    for n, p, _, _ in cases:
        key = f"qc{n}/{p}"
        row = f"{n:>3}{p:>3}" + "".join(fmt(best.get((key, label)), 1e3, 11) for _, label in cols)
        row += "".join(ratio(best.get((key, f"{s} 1t")), best.get((key, "lightning 1t")), 15) for s in vs)
        peers = [t for t in (best.get((key, "qulacs default")), best.get((key, "aer default"))) if t]
        row += "".join(ratio(best.get((key, f"{s} default")), min(peers) if peers else None, 17) for s in vs)
        print(row)
    bench.report_errors()
    print()

    items = {f"ql{n}/{p}": ("qaoa_loop", {"n": n, "p": p, "edges": e, "shots": SHOTS, "x": x, "iters": iters})
             for n, p, e, x in cases}
    rounds, bench.rounds = bench.rounds, loop_rounds
    best = bench.measure(items, [f"{s} 1t" for s in vs] + ["lightning 1t"])
    bench.rounds = rounds
    print(f"3b. The gradient-descent loop, {iters} iteration(s), one thread each: seconds ({bench.load()})")
    head = f"{'n':>3}{'p':>3}{'evals':>7}" + "".join(f"{s + ' 1t':>11}" for s in vs) + f"{'light 1t':>11}" + "".join(
        f"{s + ' 1t/L':>15}" for s in vs)
    print(head)
    print("-" * len(head))
    for n, p, _, _ in cases:
        key = f"ql{n}/{p}"
        theirs = best.get((key, "lightning 1t"))
        print(f"{n:>3}{p:>3}{1 + iters * (4 * p + 1):>7}" + "".join(fmt(best.get((key, f"{s} 1t")), 1, 11) for s in vs)
              + fmt(theirs, 1, 11) + "".join(ratio(best.get((key, f"{s} 1t")), theirs, 15) for s in vs))
    bench.report_errors()
    print()


def section_small(bench):
    vs = sides(bench)
    mixed = small_circuit()
    uniform = [("H", [q], []) for q in range(12)] + [("measure", list(range(12)), [])]
    items = {
        "s/reused": ("run", {"n": 12, "gates": mixed, "shots": SHOTS, "reuse": True}),
        "s/new": ("run", {"n": 12, "gates": mixed, "shots": SHOTS, "reuse": False}),
        "s/uniform": ("run", {"n": 12, "gates": uniform, "shots": SHOTS, "reuse": True}),
    }
    labels = [f"{s} default" for s in vs] + ["qulacs default", "qulacs 1t"]
    best = bench.measure(items, labels)
    print(f"4. Small runs, 12 qubits, run({SHOTS}), velmora at default threads, ms ({bench.load()})")
    head = f"{'':<40}" + "".join(f"{s:>9}" for s in vs) + f"{'qulacs def':>11}{'qulacs 1t':>10}" + "".join(
        f"{s + '/qulacs':>15}" for s in vs)
    print(head)
    print("-" * len(head))
    names = {"s/reused": "100 gates, measured: reused simulator", "s/new": "100 gates, measured: new simulator",
             "s/uniform": "H on all 12 (4,096 outcomes): reused"}
    for key, name in names.items():
        ours = [best.get((key, f"{s} default")) for s in vs]
        theirs = [best.get((key, f"qulacs {t}")) for t in ("default", "1t")]
        faster = min((t for t in theirs if t), default=None)
        print(f"{name:<40}" + "".join(fmt(t, 1e3) for t in ours) + fmt(theirs[0], 1e3, 11) + fmt(theirs[1], 1e3, 10)
              + "".join(ratio(t, faster, 15) for t in ours))
    print("   (the ratios are against the faster of qulacs's two settings)")
    bench.report_errors()
    print()


def section_floor(bench, n):
    vs = sides(bench)
    cpus = len(os.sched_getaffinity(0))
    rz = random_gates("RZ", 40, n, 5)
    items = {"f/empty": ("statevector", {"n": n, "gates": []}), "f/rz": ("statevector", {"n": n, "gates": rz})}
    labels = [f"{s} {t}" for s in vs for t in ("1t", "default")]
    best = bench.measure(items, labels)
    # numpy in the after workers (or the before ones when there is no after)
    np_1t = [label for label in ("after 1t", "before 1t") if bench.has(label)][:1]
    np_all = [label for label in ("after default", "before default") if bench.has(label)][:1]
    passes = {"f/np1": ("numpy_pass", {"n": n, "threads": 1})}
    pass_all = {"f/npall": ("numpy_pass", {"n": n, "threads": cpus})}
    best.update(bench.measure(passes, np_1t))
    best.update(bench.measure(pass_all, np_all))
    size = 2 * 16 * 2**n
    print(f"5. The floor at n = {n}: one read-and-write pass over the state ({bench.load()})")
    head = f"{'':<44}{'ms':>9}{'GB/s':>8}{'/ numpy 1t':>12}"
    print(head)
    print("-" * len(head))
    floor = best.get(("f/np1", np_1t[0])) if np_1t else None
    rows = [("numpy np.multiply(s, c, out=s), 1 thread", floor),
            (f"numpy, {cpus} slices on {cpus} threads", best.get(("f/npall", np_all[0])) if np_all else None)]
    for s in vs:
        for t, name in (("1t", "1 thread"), ("default", "default threads")):
            full, empty = best.get(("f/rz", f"{s} {t}")), best.get(("f/empty", f"{s} {t}"))
            rows.append((f"velmora {s}, RZ per gate, {name}",
                         None if full is None or empty is None else max(full - empty, 1e-9) / 40))
    for name, t in rows:
        print(f"{name:<44}" + fmt(t, 1e3) + (f"{size / t / 1e9:8.1f}" if t else f"{'-':>8}") + ratio(t, floor, 12))
    bench.report_errors()
    print()


def git(*args, **kw):
    return subprocess.run(["git", "-C", str(ROOT), *args], check=True, text=True, capture_output=True, **kw).stdout


def build_before(ref):
    """The site folder holding the wheel of `ref`, built once."""
    commit = git("rev-parse", "--verify", f"{ref}^{{commit}}").strip()
    home = ROOT / "build" / "bench-before" / commit[:12]
    site = home / "site"
    if (home / "done").exists():
        return commit, site
    print(f"# building the wheel of {ref} ({commit[:12]}) once into {home} ...", flush=True)
    if home.exists():
        shutil.rmtree(home)
    home.mkdir(parents=True)
    t0 = time.perf_counter()
    with tempfile.TemporaryDirectory() as tree, open(home / "build.log", "w") as log:
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4"))
        pip = [sys.executable, "-m", "pip"]
        try:
            subprocess.run(pip + ["wheel", "--no-deps", "-w", str(home / "wheel"), tree], check=True, env=env,
                           stdout=log, stderr=subprocess.STDOUT)
            wheel = next((home / "wheel").glob("*.whl"))
            subprocess.run(pip + ["install", "--no-deps", "--target", str(site), str(wheel)], check=True,
                           stdout=log, stderr=subprocess.STDOUT)
        except subprocess.CalledProcessError:
            sys.exit(f"the build of {ref} failed; see {home / 'build.log'}")
    (home / "done").write_text(commit + "\n")
    print(f"# built in {time.perf_counter() - t0:.0f} s", flush=True)
    return commit, site


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--before", default=DEFAULT_BEFORE, help="git ref of the before build, or none")
    parser.add_argument("--quick", action="store_true", help="a few-minute run")
    parser.add_argument("--sections", default="1,2,3,4,5")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=0.25,
                        help="seconds a worker repeats a call for within a round, keeping its best")
    parser.add_argument("--iters", type=int, default=None, help="gradient-descent iterations of table 3b")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--one-thread", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.one_thread)

    quick = args.quick
    rounds = args.rounds
    iters = args.iters or (1 if quick else 2)
    sections = set(args.sections.split(","))
    started = time.perf_counter()

    workers = []
    if args.before.lower() != "none":
        commit, site = build_before(args.before)
        workers += [Worker("before 1t", "velmora", True, str(site)), Worker("before default", "velmora", False, str(site))]
    workers += [Worker("after 1t", "velmora", True), Worker("after default", "velmora", False),
                Worker("lightning 1t", "lightning", True), Worker("qulacs 1t", "qulacs", True),
                Worker("qulacs default", "qulacs", False), Worker("aer 1t", "aer", True),
                Worker("aer default", "aer", False)]
    bench = Bench(workers, rounds, args.min_time)
    try:
        print(f"# {sys.executable}, numpy {np.__version__}, {len(os.sched_getaffinity(0))} CPUs, "
              f"{'quick' if quick else 'full'} run, best of {rounds} rounds; {load()}")
        for w in workers:
            try:
                print(f"#   {w.label:<15} {w.ask({'task': 'where'})['value']}")
            except RuntimeError as e:  # an engine that does not load is left out
                print(f"#   {w.label:<15} left out: {str(e).strip().splitlines()[-1]}")
                del bench.workers[w.label]
        if args.before.lower() != "none":
            print(f"#   before = {args.before} ({commit[:12]}); after = the velmora this interpreter imports")
        print()
        if "1" in sections:
            section_per_gate(bench, [20] if quick else [20, 24])
        if "2" in sections:
            section_mix(bench, [20] if quick else [20, 24])
        if "3" in sections:
            section_qaoa(bench, [8, 12, 16] if quick else [8, 12, 16, 20], [1, 2] if quick else [1, 2, 3], iters,
                         min(rounds, 2))
        if "4" in sections:
            section_small(bench)
        if "5" in sections:
            section_floor(bench, 22 if quick else 24)
    finally:
        for w in workers:
            w.close()
    print(f"# {time.perf_counter() - started:.0f} s; {load()}")


if __name__ == "__main__":
    main()
