"""Dynamic circuits: the cost of run() with mid-circuit measurements against one statevector().

The circuit has n qubits and k rounds; a round is CX on every neighbour pair, RY on every qubit and
a measurement of one qubit (qubit r of round r) into a classical bit of its own; a measurement of
every qubit ends it. Its shots meet at most 2^(k+1) - 1 distinct measurement nodes (2^k - 1 in the
rounds, 2^k at the end). run(shots) of the seeded circuit is timed against statevector() of the
same circuit without its measurements, each (n, k) in a process of its own; a run shorter than a
second is timed five times (each on a new simulator) and the best time kept.

Columns: run / statevector; run in seconds; the peak resident memory the run adds, in MiB and in
states (16 * 2^n bytes); the shot tree's budget in MiB; the measurement nodes the tree kept against
the nodes the shots reached (read from the bitstrings: the distinct outcome histories).

Usage: PYTHONPATH=src python bench/bench_dynamic_circuits.py [--n 12,14,16,18,20,22] [--k 4,8]
       [--shots 1000] [--timeout SECONDS]
An attempt that takes longer than the timeout (default 900 s) is reported as such.
"""

import argparse
import os
import subprocess
import sys
import textwrap

ATTEMPT = textwrap.dedent(
    """
    import ctypes, json, time
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.gate import CX, RY
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.simulator.digital import ketrun

    n, k, shots = {n}, {k}, {shots}
    gates, instructions = [], []
    for r in range(k):
        layer = [CX(targets=(q, q + 1)) for q in range(n - 1)]
        layer += [RY(targets=(q,), params=(0.3 + 0.17 * q + 0.41 * r,)) for q in range(n)]
        gates += layer
        instructions += layer + [Measurement(qubits=(r % n,), bits=(n + r,))]
    instructions.append(Measurement(qubits=tuple(range(n)), bits=tuple(range(n))))
    Sim = ketrun.DigitalStatevectorSimulator

    plain = Sim(DigitalCircuit(n_qubits=n, instructions=tuple(gates)))
    plain.statevector()  # the cache filled, pages touched once
    best = float("inf")
    for _ in range(5 if n < 20 else 1):
        t = time.perf_counter()
        plain.statevector()
        best = min(best, time.perf_counter() - t)
    del plain

    def status(key):  # KiB
        return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1])

    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak so far reset to the resident memory now
    except OSError:
        pass
    before = status("VmRSS:")
    circuit = DigitalCircuit(n_qubits=n, n_cbits=n + k, instructions=tuple(instructions))
    t = time.perf_counter()
    memory = Sim(circuit, seed=5).run(shots).memory
    run = time.perf_counter() - t
    peak = (status("VmHWM:") - before) * 1024
    for _ in range(4 if run < 1 else 0):  # short runs again, each on a new simulator
        t = time.perf_counter()
        Sim(circuit, seed=5).run(shots)
        run = min(run, time.perf_counter() - t)
    histories = {{b[n:] for b in memory}}
    reached = sum(len({{h[:d] for h in histories}}) for d in range(k + 1))
    stats = [None, None]
    try:  # the tree's own figures, where the module exports them
        figures = [ctypes.c_uint64() for _ in range(4)]  # floor, budget, nodes kept, their bytes
        ctypes.CDLL(ketrun.__file__).velmora_shot_tree_last_run(*map(ctypes.byref, figures))
        stats = [figures[1].value, figures[2].value]
    except (AttributeError, OSError):
        pass
    print(json.dumps([best, run, peak, reached] + stats))
    """
)


def attempt(n, k, shots, timeout):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = ATTEMPT.format(n=n, k=k, shots=shots)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"over {timeout:g} s"
    if done.returncode != 0:
        return None, f"failed: {(done.stderr.strip().splitlines() or [''])[-1]}"
    import json

    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", default="12,14,16,18,20,22")
    parser.add_argument("--k", default="4,8")
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--timeout", type=float, default=900.0)
    args = parser.parse_args()
    mib = 2.0**20
    print(f"{'n':>3} {'k':>2} {'run/sv':>8} {'run s':>8} {'peak MiB':>9} {'states':>7} {'budget MiB':>11} "
          f"{'kept/reached':>13}")
    for k in [int(x) for x in args.k.split(",")]:
        for n in [int(x) for x in args.n.split(",")]:
            figures, why = attempt(n, k, args.shots, args.timeout)
            if figures is None:
                print(f"{n:>3} {k:>2} {why}", flush=True)
                continue
            sv, run, peak, reached, budget, kept = figures
            budget_text = "-" if budget is None else f"{budget / mib:.0f}"
            kept_text = f"{'-' if kept is None else kept}/{reached}"
            print(f"{n:>3} {k:>2} {run / sv:>8.1f} {run:>8.3f} {peak / mib:>9.1f} {peak / (16 * 2**n):>7.2f} "
                  f"{budget_text:>11} {kept_text:>13}", flush=True)


if __name__ == "__main__":
    main()
