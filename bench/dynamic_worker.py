"""One engine in a process of its own, for bench_dynamic_circuits.py (see its docstring).

Run as `PYTHON bench/dynamic_worker.py JSON`; JSON holds "action" and its parameters. The worker
prints one JSON line (the together action first prints "ready" and waits for a line on stdin).
Only the standard library is imported before an engine is built, so that any interpreter with
velmora (or, for the peers, pennylane-lightning or qiskit-aer) installed can run it.

Engines (all build the same circuit: n qubits, k rounds of CX on every neighbour pair, RY on every
qubit at angle 0.3 + 0.17 q + 0.41 r, a measurement of qubit r % n into bit n + r; then every qubit
measured into bits 0..n-1):
  velmora    DigitalStatevectorSimulator(circuit, seed).run(shots)
  lightning  a qnode on lightning.qubit with mcm_method="tree-traversal", qml.measure for the
             rounds' measurements and qml.sample at the end, shots on the qnode
  aer        AerSimulator(method="statevector", shot_branching_enable=True,
             shot_branching_sampling_enable=True), one thread
"""

import gc
import json
import os
import random
import re
import sys
import time


def status(key):
    """A /proc/self/status figure in bytes (VmRSS:, VmHWM:)."""
    with open("/proc/self/status") as f:
        return 1024 * int(next(line for line in f if line.startswith(key)).split()[1])


def reset_peak():
    """Resets VmHWM to the resident memory now; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def angle(q, r):
    return 0.3 + 0.17 * q + 0.41 * r


def outcome(counts, n, k):
    """Counts of bitstrings in velmora's order (character i is bit i) -> ones per bit, histories."""
    ones, histories = [0] * (n + k), {}
    for bits, c in counts.items():
        for i, b in enumerate(bits):
            if b == "1":
                ones[i] += c
        histories[bits[n:]] = histories.get(bits[n:], 0) + c
    return {"ones": ones, "histories": histories}


class Velmora:
    def __init__(self, n, k):
        from velmora.quantum.ir.digital.circuit import DigitalCircuit
        from velmora.quantum.ir.digital.gate import CX, RY
        from velmora.quantum.ir.digital.measurement import Measurement
        from velmora.quantum.simulator.digital import ketrun

        self.n, self.k, self.ketrun = n, k, ketrun
        gates, instructions = [], []
        for r in range(k):
            layer = [CX(targets=(q, q + 1)) for q in range(n - 1)]
            layer += [RY(targets=(q,), params=(angle(q, r),)) for q in range(n)]
            gates += layer
            instructions += layer + [Measurement(qubits=(r % n,), bits=(n + r,))]
        instructions.append(Measurement(qubits=tuple(range(n)), bits=tuple(range(n))))
        self.circuit = DigitalCircuit(n_qubits=n, n_cbits=n + k, instructions=tuple(instructions))
        self.plain = DigitalCircuit(n_qubits=n, instructions=tuple(gates))

    def runner(self, shots, seed):
        sim = self.ketrun.DigitalStatevectorSimulator(self.circuit, seed=seed)
        return lambda: sim.run(shots)

    def outcome(self, result):
        return outcome(result.counts, self.n, self.k)

    def extras(self, runs):
        """statevector() of the circuit without measurements, and the shot tree's own figures."""
        plain = self.ketrun.DigitalStatevectorSimulator(self.plain)
        plain.statevector()  # the cache filled, pages touched once
        best = float("inf")
        for _ in range(5 if self.n < 20 else 1):
            t = time.perf_counter()
            plain.statevector()
            best = min(best, time.perf_counter() - t)
        figures = {"statevector": best, "module": self.ketrun.__file__}
        import ctypes

        library = ctypes.CDLL(self.ketrun.__file__)
        if (values := walk_figures(self.ketrun)) is not None:
            figures.update(counted=values[0], pool=values[1], built=values[4], again=values[5])
        elif hasattr(library, "velmora_shot_tree_last_run"):  # the tree's: floor, budget, nodes kept, bytes
            values = [ctypes.c_uint64() for _ in range(4)]
            library.velmora_shot_tree_last_run(*map(ctypes.byref, values))
            figures["budget"], figures["kept"] = values[1].value, values[2].value
        return figures


TRAVERSALS = []


class Lightning:
    def __init__(self, n, k):
        import numpy as np
        import pennylane as qml
        import pennylane_lightning.lightning_base.lightning_base as base

        self.n, self.k, self.qml, self.np = n, k, qml, np
        if not TRAVERSALS:  # lightning's tree traversal counted, to show that the runs take that path
            TRAVERSALS.append(0)
            inner = base.mcm_tree_traversal

            def counted(*args, **kwargs):
                TRAVERSALS[0] += 1
                return inner(*args, **kwargs)

            base.mcm_tree_traversal = counted
        self.first = TRAVERSALS[0]

    def runner(self, shots, seed):
        qml, n, k = self.qml, self.n, self.k
        device = qml.device("lightning.qubit", wires=n, seed=seed)

        @qml.qnode(device, shots=shots, mcm_method="tree-traversal", cache=False)
        def circuit():
            mcms = []
            for r in range(k):
                for q in range(n - 1):
                    qml.CNOT(wires=[q, q + 1])
                for q in range(n):
                    qml.RY(angle(q, r), wires=q)
                mcms.append(qml.measure(r % n))
            return qml.sample(wires=range(n)), qml.sample(op=mcms)

        return circuit

    def outcome(self, result):
        np = self.np
        final, mcms = (np.asarray(a).reshape(len(a), -1) for a in result)
        rows, counts = np.unique(np.hstack([final, mcms]).astype(np.uint8), axis=0, return_counts=True)
        return outcome({"".join(map(str, row)): int(c) for row, c in zip(rows, counts)}, self.n, self.k)

    def extras(self, runs):
        from importlib.metadata import version

        return {"tree_traversals_per_run": (TRAVERSALS[0] - self.first) / runs, "version": version("pennylane-lightning"),
                "pennylane": self.qml.__version__}


class Aer:
    def __init__(self, n, k):
        from qiskit import QuantumCircuit
        from qiskit_aer import AerSimulator

        self.n, self.k = n, k
        qc = QuantumCircuit(n, n + k)
        for r in range(k):
            for q in range(n - 1):
                qc.cx(q, q + 1)
            for q in range(n):
                qc.ry(angle(q, r), q)
            qc.measure(r % n, n + r)
        qc.measure(range(n), range(n))
        self.circuit = qc
        # Without shot_branching_sampling_enable every shot branches again at the final measurement
        # (5-40x slower at n = 12-16); with it the final measurement is sampled per branch.
        self.backend = AerSimulator(method="statevector", shot_branching_enable=True,
                                    shot_branching_sampling_enable=True, max_parallel_threads=1,
                                    max_parallel_shots=1, max_parallel_experiments=1)
        self.metadata = {}

    def runner(self, shots, seed):
        return lambda: self.backend.run(self.circuit, shots=shots, seed_simulator=seed).result()

    def outcome(self, result):
        self.metadata = result.results[0].metadata
        return outcome({bits[::-1]: c for bits, c in result.get_counts().items()}, self.n, self.k)

    def extras(self, runs):
        import qiskit
        import qiskit_aer

        keys = ("shot_branching_enabled", "parallel_shots", "parallel_state_update", "fusion")
        return {"metadata": {key: self.metadata.get(key) for key in keys}, "version": qiskit_aer.__version__,
                "qiskit": qiskit.__version__}


ENGINES = {"velmora": Velmora, "lightning": Lightning, "aer": Aer}


def warm_up(kind, k):
    """First-call costs (imports inside the engines, compilation, caches) paid at 6 qubits."""
    small = ENGINES[kind](6, k)
    for _ in range(2):
        small.runner(100, 1)()


def timed(kind, n, k, shots, seed):
    """Seconds (best of the runs, and of the first), peak resident growth of the first run, its outcome,
    extras."""
    warm_up(kind, k)
    engine = ENGINES[kind](n, k)
    gc.collect()
    run = engine.runner(shots, seed)
    reset = reset_peak()
    before = status("VmRSS:")
    t = time.perf_counter()
    result = run()
    best = time.perf_counter() - t
    peak = status("VmHWM:") - before if reset else None
    summary = engine.outcome(result)
    del result
    runs, spent, first = 1, best, best
    while runs < 5 and spent < 8:  # again, each on a new simulator: at least twice below 8 s
        run = engine.runner(shots, seed)
        t = time.perf_counter()
        run()
        took = time.perf_counter() - t
        best, runs, spent = min(best, took), runs + 1, spent + took
    return {"seconds": best, "first": first, "peak": peak, "base": before, "runs": runs, "outcome": summary, "extras": engine.extras(runs)}


def resident(kind, n, k, shots, seed):
    """VmRSS before, and after each of two runs returned, their results dropped and gc.collect()."""
    warm_up(kind, k)
    engine = ENGINES[kind](n, k)
    gc.collect()
    figures = [status("VmRSS:")]
    for _ in range(2):
        run = engine.runner(shots, seed)
        result = run()
        del run, result
        gc.collect()
        figures.append(status("VmRSS:"))
    return {"rss": figures, "hwm": status("VmHWM:")}


def together(kind, n, k, shots, seed):
    """Waits for a line on stdin, then runs; the first victim should the kernel run out of memory."""
    with open("/proc/self/oom_score_adj", "w") as f:
        f.write("1000")
    warm_up(kind, k)
    engine = ENGINES[kind](n, k)
    run = engine.runner(shots, seed)
    gc.collect()
    print("ready", flush=True)
    sys.stdin.readline()
    reset = reset_peak()
    before = status("VmRSS:")
    t = time.perf_counter()
    try:
        run()
    except MemoryError as e:
        return {"error": f"MemoryError: {e}"}
    return {"seconds": time.perf_counter() - t, "peak": status("VmHWM:") - before if reset else None}


# ---- address-space slack: velmora only ----------------------------------------------------------


def random_circuit(index):
    """A seeded random dynamic circuit: RY on every qubit, then 1-20 measurements of 1-3 qubits in the
    Z, X or Y basis (each into bits of its own), each after a few CX and rotations, some also after a
    unitary gate or a custom gate (a matrix function) on 1-3 qubits, or on 6-8 qubits (matrices of
    64 KiB to 1 MiB), and some followed by a gate conditioned on an earlier measurement's bit; every
    qubit measured at the end. Shots 1-10,000, fewer where states are large and paths many. Returns
    (circuit, shots, description)."""
    import numpy as np
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
    from velmora.quantum.ir.digital.gate import CX, RX, RY, CustomGate, H, UnitaryGate, X
    from velmora.quantum.ir.digital.measurement import Measurement

    rng = random.Random(7919 * index + 1)
    n, m = rng.randint(8, 20), rng.randint(1, 20)
    shots = rng.choice([1, 10, 100, 1000, 10000])
    while shots > 1 and shots * m * 2**n > 2**29:  # bounded work per run
        shots //= 10

    def unitary(k):
        values = np.random.default_rng(rng.randrange(2**32)).normal(size=(2**k, 2**k, 2))
        q, _ = np.linalg.qr(values[..., 0] + 1j * values[..., 1])
        return q

    instructions, bits = [RY(targets=(q,), params=(rng.uniform(0.2, 2.9),)) for q in range(n)], n
    for j in range(m):
        for _ in range(rng.randint(1, 3)):
            instructions.append(CX(targets=tuple(rng.sample(range(n), 2))))
            gate = rng.choice([RX, RY])
            instructions.append(gate(targets=(rng.randrange(n),), params=(rng.uniform(0.2, 2.9),)))
        if rng.random() < 0.3:
            k = rng.choice([1, 2, 3, 6, 7, 8]) if rng.random() < 0.3 else rng.randint(1, 3)
            targets, matrix = tuple(rng.sample(range(n), k)), unitary(k)
            if rng.random() < 0.5:
                instructions.append(UnitaryGate.from_array(targets, matrix))
            else:
                instructions.append(CustomGate(targets=targets, name=f"u{j}", matrix_fn=lambda a=matrix: a.copy()))
        qubits = tuple(rng.sample(range(n), rng.choice([1, 1, 1, 2, 3])))
        instructions.append(Measurement(qubits=qubits, bits=tuple(range(bits, bits + len(qubits))),
                                        basis=rng.choice("ZZXY")))
        bits += len(qubits)
        if rng.random() < 0.4:
            condition = ClassicalCondition(clbits=(rng.randrange(n, bits),), value=rng.randint(0, 1))
            gate = rng.choice([X, H])(targets=(rng.randrange(n),))
            instructions.append(ConditionalInstruction(instruction=gate, condition=condition))
    instructions.append(Measurement(qubits=tuple(range(n)), bits=tuple(range(n))))
    circuit = DigitalCircuit(n_qubits=n, n_cbits=bits, instructions=tuple(instructions))
    return circuit, shots, f"n={n} measurements={m} shots={shots}"


def limit_to(extra):
    """RLIMIT_AS = what the process maps now + extra bytes."""
    import resource

    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.RLIM_INFINITY))


def unlimited():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


NEED = re.compile(r"needs? ([0-9]+) bytes")


def walk_figures(ketrun):
    """What the last run's walk did: bytes counted, pool states, share, blocks, nodes built, nodes
    computed again (tests/reference/ketrun_test_api.py; an older build exports them from its
    library). None from a build that does not say."""
    if hasattr(ketrun, "_C_TEST_API"):
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference"))
        from ketrun_test_api import walk_figures as figures_now

        return figures_now()
    import ctypes

    library = ctypes.CDLL(ketrun.__file__)
    if not hasattr(library, "velmora_shot_walk_last_run"):
        return None
    values = (ctypes.c_uint64 * 6)()
    library.velmora_shot_walk_last_run(values)
    return list(values)


def walk_bytes():
    """The bytes the memory check of this process's last run counted."""
    from velmora.quantum.simulator.digital import ketrun

    return walk_figures(ketrun)[0]


def slack(index, slack_bytes, need, plan="least"):
    """One random circuit under RLIMIT_AS = mapped + its counted need + slack_bytes.

    The need of the default plan is what the check of an unlimited run counts; that of the least
    plan, when not given, is read from the refusal of the same run under mapped + one state + 1 MiB,
    else under mapped + 256 KiB ("... need N bytes ..."; None when neither is refused so). The run,
    on a new simulator, is then classified: finished (and whether its memory list equals that of
    the unlimited run), refused (a MemoryError with the generator unmoved; "named" tells whether its
    message names the bytes needed) or failed (any other exception, or the generator moved)."""
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

    circuit, shots, description = random_circuit(index)
    reference = Sim(circuit, seed=11).run(shots).memory
    if plan == "default":
        need = walk_bytes()
    for extra in (16 * 2**circuit.n_qubits + 2**20, 2**18) if need is None else ():
        sim = Sim(circuit, seed=11)  # a run that is not refused moves the generator
        limit_to(extra)
        try:
            sim.run(shots)
        except MemoryError as e:
            found = NEED.search(str(e))
            need = int(found.group(1)) if found else None
        finally:
            unlimited()
        if need is not None:
            break
    if need is None:
        return {"circuit": description, "need": None}
    sim = Sim(circuit, seed=11)
    draws = sim._rng.bit_generator.state
    limit_to(need + slack_bytes)
    try:
        memory = sim.run(shots).memory
    except Exception as e:  # noqa: BLE001 - every failure is classified
        unlimited()
        moved = sim._rng.bit_generator.state != draws
        return {"circuit": description, "need": need,
                "result": "refused" if isinstance(e, MemoryError) and not moved else "failed",
                "error": f"{type(e).__name__}: {e}", "moved": moved, "named": NEED.search(str(e)) is not None}
    unlimited()
    return {"circuit": description, "need": need, "result": "finished", "same": memory == reference}


def probe(index, extra):
    """Whether the run is refused under mapped + extra bytes (the need's binary search)."""
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

    circuit, shots, _ = random_circuit(index)
    sim = Sim(circuit, seed=11)
    limit_to(extra)
    try:
        sim.run(shots)
    except MemoryError:
        return {"refused": True}
    finally:
        unlimited()
    return {"refused": False}


def main():
    job = json.loads(sys.argv[1])
    action = job.pop("action")
    if action == "slack":
        out = slack(**job)
    elif action == "probe":
        out = probe(**job)
    else:
        out = {"timed": timed, "resident": resident, "together": together}[action](**job)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
