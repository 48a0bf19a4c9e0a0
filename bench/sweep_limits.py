"""Memory limits swept over the shapes whose counts once strayed from what they take.

For each shape, one process runs it without a limit and reports the bytes its memory check counted
(the check's hook, as the tests read it) and what the call added to the process at its peak: address
space (VmPeak over VmSize before the call) and resident memory (VmHWM over VmRSS before it). Then the
call runs again in a process of its own under RLIMIT_AS, and under RLIMIT_DATA, each set to what the
process maps (or its data) before the call plus a point from the count up to 1.5 times the peak
(and at 1.15 times the peak + 16 MiB). Each point must end as the unlimited call did (same results,
same generator after it) or as a MemoryError that names bytes, with the generator unmoved.

Checks, per shape and thread count (VELMORA_NUM_THREADS):
  fits   count / peak within [0.9, 1.15], 2 MiB either way
  admits no refusal at 1.15 times the peak + 16 MiB
where the peak is the larger of the two (a state mapped and not yet written is resident only in part,
and a reservation never written not at all, but both take address space and data).
  ends   every point finished as the unlimited call or was refused before drawing

Shapes:
  plain-wide        an unhashable gate (the plain shot loop), 1 qubit measured into a wide register
  two-statevectors  statevector() in two threads, A paused in its gate's function while B runs
  wide-17           17 qubits measured into a register of 10,000 bits, most shots distinct
  rounds-wide       20 rounds of mid-circuit measurements into a register of 1,000 bits
  many-paths        14 qubits, 14 mid-circuit measurements (the rounds circuit of the benchmarks)
  paths-meeting     14 qubits each measured into a bit of its own and turned, then all measured again
  held-matrix       a custom gate whose function returns a 10-qubit matrix it holds, on 20 qubits

Sizes are scaled down from where a point took well over 20 s; --full runs the original sizes.

Usage: PYTHONPATH=src python bench/sweep_limits.py [--shapes a,b] [--threads 1,8] [--points 6] [--jobs 3] [--full]
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap
import time

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference")
MIB = 2**20

# Each shape's setup defines calls(): the calls of one attempt, each result made by attempt().
# (scaled, full) keyword values are substituted into the setup.
SHAPES = {
    "plain-wide": ("""
        circuit = DigitalCircuit(n_qubits=1, n_cbits=100000, instructions=(
            CustomGate(targets=(0,), name="h", matrix_fn=Hadamard()), Measurement(qubits=(0,))))
        def calls():
            sim = Sim(circuit, seed=5)
            return [attempt(sim, lambda: sim.run({shots}))]
        """, {"shots": (300, 2000)}),
    "two-statevectors": ("""
        a_waits, a_goes_on, go = threading.Event(), threading.Event(), threading.Event()
        results = {{}}

        def paused():
            a_waits.set()
            a_goes_on.wait()
            return np.array([[0, 1], [1, 0]])

        def circuit(pause):
            gates = (CustomGate(targets=(1,), name="x", matrix_fn=paused),) if pause else (RX(targets=(1,), params=(0.3,)),)
            return DigitalCircuit(n_qubits={n}, instructions=(H(targets=(0,)), *gates, H(targets=(2,))))

        def in_thread():  # the user's thread and its heap are made before the calls
            Sim(DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)),))).statevector()
            go.wait()
            try:
                results["a"] = attempt(None, lambda: Sim(circuit(True)).statevector())
            finally:
                a_waits.set()

        thread = threading.Thread(target=in_thread)
        thread.start()

        def calls():
            go.set()
            a_waits.wait()
            results["b"] = attempt(None, lambda: Sim(circuit(False)).statevector())
            a_goes_on.set()
            thread.join()
            return [results["a"], results["b"]]

        def alone_needs():  # what each call's check counts alone, summed
            total = 0
            for pause in (True, False):
                Sim(circuit(pause)).statevector()
                total += last_memory_check()
            return total
        """, {"n": (22, 23)}),
    "wide-17": ("""
        circuit = DigitalCircuit(n_qubits=17, n_cbits=10000, instructions=(
            *[H(targets=(q,)) for q in range(17)], Measurement(qubits=tuple(range(17)))))
        def calls():
            sim = Sim(circuit, seed=5)
            return [attempt(sim, lambda: sim.run({shots}))]
        """, {"shots": (20000, 100000)}),
    "rounds-wide": ("""
        base = rounds_circuit(4, 20)
        circuit = DigitalCircuit(n_qubits=4, n_cbits=1000, instructions=base.instructions)
        def calls():
            sim = Sim(circuit, seed=5)
            return [attempt(sim, lambda: sim.run({shots}))]
        """, {"shots": (100000, 1000000)}),
    "many-paths": ("""
        circuit = rounds_circuit(14, 14)
        def calls():
            sim = Sim(circuit, seed=5)
            return [attempt(sim, lambda: sim.run({shots}))]
        """, {"shots": (50000, 50000)}),
    "paths-meeting": ("""
        gates = [H(targets=(q,)) for q in range(14)]
        for q in range(14):
            gates += [Measurement(qubits=(q,), bits=(14 + q,)), RX(targets=((q + 1) % 14,), params=(0.2,))]
        circuit = DigitalCircuit(n_qubits=14, n_cbits=28, instructions=(*gates, Measurement(qubits=tuple(range(14)))))
        def calls():
            sim = Sim(circuit, seed=5)
            return [attempt(sim, lambda: sim.run({shots}))]
        """, {"shots": (50000, 50000)}),
    "held-matrix": ("""
        HELD = np.eye(1024, dtype=complex)
        circuit = DigitalCircuit(n_qubits=20, instructions=(
            H(targets=(0,)), CustomGate(targets=tuple(range(10)), name="held", matrix_fn=lambda: HELD),
            Measurement(qubits=tuple(range(20)))))
        def calls():
            sim = Sim(circuit, seed=5)
            return [attempt(sim, lambda: sim.run({shots}))]
        """, {"shots": (50, 50)}),
}

ATTEMPT = """
import dataclasses, hashlib, json, re, resource, sys, threading
sys.path.insert(0, {reference!r})
import numpy as np
from circuits import rounds_circuit
from ketrun_test_api import last_memory_check
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import RX, H, CustomGate
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim


@dataclasses.dataclass
class Hadamard:  # cannot be hashed: a gate made with it takes the plain loop
    def __call__(self):
        return np.array([[1, 1], [1, -1]]) / np.sqrt(2)

def digest(result, sim):  # without a copy of the state or of the bitstrings
    h = hashlib.sha256()
    if isinstance(result, np.ndarray):
        h.update(memoryview(np.ascontiguousarray(result)))
        return h.hexdigest()
    keys = {{}}
    for key, count in result.counts.items():  # each bitstring once, however wide
        keys[key] = len(keys)
        h.update(key.encode())
        h.update(b" %d;" % count)
    h.update(json.dumps([[keys[m] for m in result.memory], sim._rng.bit_generator.state["state"]]).encode())
    return h.hexdigest()

def attempt(sim, call):
    draws = sim._rng.bit_generator.state if sim is not None else None
    try:
        result = call()
    except MemoryError as e:
        unmoved = sim is None or sim._rng.bit_generator.state == draws
        return ["refused", str(e), unmoved]
    except BaseException as e:
        return ["error", f"{{type(e).__name__}}: {{e}}"]
    return ["finished", digest(result, sim)]

def status(key):
    return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1]) * 1024

def unlimited():
    for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        resource.setrlimit(which, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

{setup}
Sim(DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), Measurement(qubits=(0,)))), seed=1).run(4)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
rss, size, peak_before = status("VmRSS:"), status("VmSize:"), status("VmPeak:")
limit, extra = {limit!r}, {extra}
if limit:
    with open("/proc/self/statm") as f:
        pages = [int(v) * resource.getpagesize() for v in f.read().split()]
    which = resource.RLIMIT_AS if limit == "as" else resource.RLIMIT_DATA
    resource.setrlimit(which, ((pages[0] if limit == "as" else pages[5]) + extra, resource.RLIM_INFINITY))
results = calls()
unlimited()
report = {{"results": results, "hwm": status("VmHWM:") - rss, "vmpeak": status("VmPeak:") - size,
          "peak_before": peak_before - size, "need": last_memory_check()}}
if not limit and "alone_needs" in globals():
    report["need"] = alone_needs()
print(json.dumps(report))
"""


def run_attempt(shape, threads, full, limit=None, extra=0):
    setup, sizes = SHAPES[shape]
    setup = textwrap.dedent(setup).format(**{k: v[1 if full else 0] for k, v in sizes.items()})
    code = ATTEMPT.format(reference=REFERENCE, setup=setup, limit=limit, extra=int(extra))
    env = dict(os.environ, VELMORA_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    start = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    seconds = time.perf_counter() - start
    if done.returncode != 0 or not done.stdout.strip():
        tail = done.stderr.strip().splitlines()[-1:] or [""]
        return {"died": f"{done.returncode}: {tail[0][:200]}", "seconds": seconds}
    report = json.loads(done.stdout.strip().splitlines()[-1])
    report["seconds"] = seconds
    return report


def judge(got, expected):
    """'finished', 'refused' or what else the attempt ended in."""
    if "died" in got:
        return "died " + got["died"]
    kinds = set()
    for one, want in zip(got["results"], expected):
        if one[0] == "finished":
            kinds.add("finished" if one[1] == want[1] else "WRONG RESULT")
        elif one[0] == "refused":
            import re
            named = re.search(" needs? [0-9]+ bytes", one[1]) is not None
            kinds.add("refused" if named and one[2] else f"BAD REFUSAL {one[1][:120]!r} unmoved={one[2]}")
        else:
            kinds.add("ERROR " + one[1][:160])
    bad = [k for k in kinds if k not in ("finished", "refused")]
    return bad[0] if bad else ("refused" if "refused" in kinds else "finished")


def sweep(shape, threads, full, points, jobs):
    free = run_attempt(shape, threads, full)
    if "died" in free or any(r[0] != "finished" for r in free["results"]):
        return {"shape": shape, "threads": threads, "failed": free}
    need, hwm, vmpeak = free["need"], free["hwm"], free["vmpeak"]
    peak = max(hwm, vmpeak)
    low, high = min(need, peak), 1.5 * peak
    extras = sorted({int(low + (high - low) * i / (points - 1)) for i in range(points)})
    generous = int(1.15 * peak) + 16 * MIB
    tasks = [(limit, extra) for limit in ("as", "data") for extra in extras + [generous]]
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        outcomes = list(pool.map(lambda t: run_attempt(shape, threads, full, *t), tasks))
    ends = {}
    odd, refused_generous = [], []
    for (limit, extra), got in zip(tasks, outcomes):
        verdict = judge(got, free["results"])
        ends[verdict] = ends.get(verdict, 0) + 1
        if verdict not in ("finished", "refused"):
            odd.append(f"{limit} +{extra / MIB:.1f} MiB: {verdict}")
        if extra == generous and verdict != "finished":
            refused_generous.append(f"{limit}: {verdict}")
    fits = 0.9 * peak - 2 * MIB <= need <= 1.15 * peak + 2 * MIB
    return {"shape": shape, "threads": threads, "need": need, "hwm": hwm, "vmpeak": vmpeak,
            "seconds": free["seconds"], "fits": fits, "admits": not refused_generous, "ends": ends, "odd": odd,
            "refused_generous": refused_generous, "peak_before": free["peak_before"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shapes", default=",".join(SHAPES), help=f"names: {', '.join(SHAPES)}")
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--points", type=int, default=6, help="limits from the count to 1.5 x peak")
    parser.add_argument("--jobs", type=int, default=3, help="attempts run at once")
    parser.add_argument("--full", action="store_true", help="the original sizes (minutes per shape)")
    parser.add_argument("--json", default=None, help="also write the rows to this file")
    args = parser.parse_args()
    rows = []
    print(f"{'shape':<17} {'thr':>3} {'count MiB':>10} {'VmHWM':>8} {'VmPeak':>8} {'c/HWM':>6} {'c/Peak':>6} "
          f"{'fits':>5} {'admits':>6} {'finished':>8} {'refused':>7} {'other':>5} {'s':>6}")
    for shape in args.shapes.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            row = sweep(shape, threads, args.full, args.points, args.jobs)
            rows.append(row)
            if "failed" in row:
                print(f"{shape:<17} {threads:>3}  unlimited run failed: {str(row['failed'])[:200]}", flush=True)
                continue
            ends = row["ends"]
            other = sum(v for k, v in ends.items() if k not in ("finished", "refused"))
            print(f"{shape:<17} {threads:>3} {row['need'] / MIB:>10.2f} {row['hwm'] / MIB:>8.2f} "
                  f"{row['vmpeak'] / MIB:>8.2f} {row['need'] / row['hwm']:>6.2f} {row['need'] / row['vmpeak']:>6.2f} "
                  f"{'yes' if row['fits'] else 'NO':>5} {'yes' if row['admits'] else 'NO':>6} "
                  f"{ends.get('finished', 0):>8} {ends.get('refused', 0):>7} {other:>5} {row['seconds']:>6.1f}",
                  flush=True)
            for line in row["odd"] + [f"refused at 1.15 x peak + 16 MiB: {r}" for r in row["refused_generous"]]:
                print("    " + line[:300], flush=True)
            if row["peak_before"] > 0:
                print(f"    (the process had mapped {row['peak_before'] / MIB:.1f} MiB more before the call)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
