"""The largest register each kind of simulation reaches under a memory limit, and its peak in states.

Every attempt runs in a subprocess whose address space is limited (RLIMIT_AS, set before anything is
imported): an attempt succeeds when the call returns, and fails on a MemoryError (the simulator's
check before allocating, or numpy's) or when the process dies. For each kind the register grows one
qubit at a time from --start until an attempt fails; the table gives the last size that succeeded,
its peak resident memory divided by the bytes of one state (16 * 2**n, so the interpreter's own
memory is included) and the first refusal's message.

Kinds:
  statevector        statevector() of H and CX
  terminal           run() of the same gates with one measurement of every qubit at the end
  terminal, 2        run() with two measurements at the end: qubit 0, then the others
  mid 1, mid 4, ...  run() with that many mid-circuit measurements (a measurement of one qubit
                     followed by an H on it), then the terminal measurement of every qubit

Usage: PYTHONPATH=src python bench/bench_memory.py [--limit GIB] [--start N] [--shots S] [--mid 1,4,12]
The default limit is 8 GiB; with --limit 0 the attempts run without a limit (the machine's memory).

With --admitted ROWS (n x k, e.g. 18x1,18x8,24x3) it prints instead, for run() of --shots shots (32
by default) on the circuit of bench/bench_dynamic_circuits.py (tests/reference/circuits.py: k rounds
of CX on neighbours, RY on every qubit and a measurement of one qubit; then every qubit measured), the smallest address space
beyond what the process maps at which the run is admitted, in states (16 * 2**n bytes) and as two
states + MiB, the pool the run takes there and its time, beside the pool and time without a limit.
The smallest limit is the least plan's bytes, which the refusal under one state names, and what
the process maps before its check; the run is then made at that limit (it must finish with the
results of the unlimited run) and refused 64 KiB below it. Each attempt is a process of its own, warmed up on the same circuit at 6 qubits.

With --edges [NAMES] it scans instead the circuits of the memory check's edges (EDGES below: many
parametric gates and their cache entries, statevector() of them, the plain loop's bitstrings and
states, a custom gate and unitaries after a mid-circuit measurement, a circuit of one outcome measured
into a wide register): for each, the bytes the check
counts beside the peak the unlimited call adds to the resident memory, then the call under
RLIMIT_AS and under RLIMIT_DATA (set to what the process maps, or its data, plus the limit) at the
need + 0, 256 KiB, 1 MiB and 2 MiB and from the need down to half of it. Every attempt must finish
with the unlimited call's results or be refused with a MemoryError naming the bytes and the
generator unmoved; anything else (another error, an abort, a refusal after drawing) is listed.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
import time

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "reference")

ATTEMPT = textwrap.dedent(
    """
    import resource, sys
    limit = {limit}
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.gate import CX, H
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

    n, kind, shots = {n}, {kind!r}, {shots}
    gates = [H(targets=(0,)), CX(targets=(0, 1))]
    everything = Measurement(qubits=tuple(range(n)))
    if kind == "statevector" or kind == "terminal":
        instructions = gates + [everything]
    elif kind == "terminal, 2":
        instructions = gates + [Measurement(qubits=(0,)), Measurement(qubits=tuple(range(1, n)))]
    else:
        instructions = list(gates)
        for j in range(int(kind.split()[1])):
            instructions += [Measurement(qubits=(j % n,)), H(targets=(j % n,))]
        instructions.append(everything)
    sim = Sim(DigitalCircuit(n_qubits=n, instructions=tuple(instructions)), seed=1)
    try:
        sim.statevector() if kind == "statevector" else sim.run(shots)
    except MemoryError as e:
        print("refused:", e)
        sys.exit(0)
    print("peak:", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    """
)


def attempt(n, kind, limit, shots):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = ATTEMPT.format(limit=limit, n=n, kind=kind, shots=shots)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    out = done.stdout.strip()
    if done.returncode != 0:
        return None, f"died ({done.returncode}): {done.stderr.strip().splitlines()[-1:] or ''}"
    if out.startswith("peak:"):
        return int(out.split()[1]), None
    return None, out.removeprefix("refused: ")


ADMITTED = textwrap.dedent(
    """
    import hashlib, json, re, resource, sys, time
    sys.path.insert(0, {reference!r})
    from circuits import rounds_circuit as circuit
    from ketrun_test_api import walk_figures
    from velmora.quantum.simulator.digital import ketrun

    n, k, shots, extra = {n}, {k}, {shots}, {extra}
    ketrun.DigitalStatevectorSimulator(circuit(6, k), seed=1).run(shots)  # imports, first calls
    sim = ketrun.DigitalStatevectorSimulator(circuit(n, k), seed=1)
    if extra is not None:
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.RLIM_INFINITY))
    start = time.perf_counter()
    try:
        memory = sim.run(shots).memory
    except MemoryError as e:
        found = re.search("needs? ([0-9]+) bytes", str(e))
        left = re.search("than the ([0-9]+) bytes of address space left", str(e))
        print(json.dumps({{"refused": str(e), "need": int(found.group(1)) if found else None,
                          "left": int(left.group(1)) if left else None}}))
        sys.exit(0)
    seconds = time.perf_counter() - start
    figures = walk_figures()
    print(json.dumps({{"seconds": seconds, "pool": figures[1], "counted": figures[0], "again": figures[5],
                      "memory": hashlib.sha256(" ".join(memory).encode()).hexdigest()}}))
    """
)


def admitted_attempt(n, k, shots, extra):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = ADMITTED.format(n=n, k=k, shots=shots, extra=extra, reference=REFERENCE)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        return {"died": f"{done.returncode}: {done.stderr.strip().splitlines()[-1:]}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def admitted_table(rows, shots):
    print(f"run() of {shots} shots; limit = RLIMIT_AS beyond what the process maps; time in seconds")
    print(f"{'n':>3} {'k':>3} {'least limit':>12} {'= 2 states +':>13} {'pool':>5} {'time':>8}   "
          f"{'default pool':>12} {'time':>8} {'ratio':>6}  below the limit")
    for row in rows:
        n, k = map(int, row.split("x"))
        state = 16 * 2**n
        free = admitted_attempt(n, k, shots, None)
        probe = admitted_attempt(n, k, shots, state + 2**20)
        need = probe.get("need") or (None if "seconds" in probe else None)
        if need is None:  # admitted under one state: no refusal names the least plan's bytes
            print(f"{n:>3} {k:>3}  admitted under one state + 1 MiB: {probe}")
            continue
        # What the run maps before its check (its list of bitstrings, the walk's glue) comes on top
        # of the need: the limit grows by what the refusal says is missing.
        limit = need
        for _ in range(4):
            at = admitted_attempt(n, k, shots, limit)
            if "refused" not in at or not at.get("left"):
                break
            limit += need - at["left"]
        below = admitted_attempt(n, k, shots, limit - 2**16)
        if "seconds" not in at or "seconds" not in free:
            print(f"{n:>3} {k:>3}  at {limit} bytes (the least plan's {need}): {at}; unlimited: {free}")
            continue
        same = "" if at["memory"] == free["memory"] else "  RESULTS DIFFER"
        below_text = "refused" if "refused" in below else f"NOT REFUSED: {below}"
        print(f"{n:>3} {k:>3} {limit / state:>12.4f} {(limit - 2 * state) / 2**20:>9.2f} MiB {at['pool']:>5} "
              f"{at['seconds']:>8.3f}   {free['pool']:>12} {free['seconds']:>8.3f} "
              f"{at['seconds'] / free['seconds']:>6.2f}  {below_text}{same}", flush=True)


# The circuits of the memory check's edges: (call, setup that builds `circuit`).
EDGES = {
    "cache": ("run(1000)", """
        gates = [RX(targets=(i % 2,), params=(0.001 * i,)) for i in range(20000)]
        circuit = DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), Measurement(qubits=(0,)), *gates,
                                                           Measurement(qubits=(0, 1))))"""),
    "cache-statevector": ("statevector()", """
        gates = [RX(targets=(i % 2,), params=(0.001 * i,)) for i in range(20000)]
        circuit = DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), *gates))"""),
    "plain-bitstrings": ("run(100000)", """
        circuit = DigitalCircuit(n_qubits=1, n_cbits=1000, instructions=(
            CustomGate(targets=(0,), name="h", matrix_fn=Hadamard()), Measurement(qubits=(0,))))"""),
    "plain-states-22": ("run(20)", """
        circuit = DigitalCircuit(n_qubits=22, instructions=(*[H(targets=(q,)) for q in range(22)],
            Measurement(qubits=(0,)), CustomGate(targets=(1,), name="h", matrix_fn=Hadamard()),
            Measurement(qubits=tuple(range(22)))))"""),
    "custom-22": ("run(1000)", """
        circuit = DigitalCircuit(n_qubits=22, instructions=(*[H(targets=(q,)) for q in range(22)],
            Measurement(qubits=(0,)), CustomGate(targets=(1,), name="h", matrix_fn=lambda: Hadamard()()),
            Measurement(qubits=tuple(range(22)))))"""),
    "unitary-22": ("run(1000)", """
        circuit = DigitalCircuit(n_qubits=22, instructions=(*[H(targets=(q,)) for q in range(22)],
            Measurement(qubits=(0,)), UnitaryGate.from_array((1,), Hadamard()()), Measurement(qubits=tuple(range(22)))))"""),
    "unitary-10-on-16": ("run(1000)", """
        circuit = DigitalCircuit(n_qubits=16, instructions=(H(targets=(0,)), Measurement(qubits=(0,)),
            UnitaryGate.from_array(tuple(range(2, 12)), np.eye(1024)), Measurement(qubits=tuple(range(16)))))"""),
    "one-outcome-wide-register": ("run(50000)", """
        circuit = DigitalCircuit(n_qubits=20, n_cbits=100000, instructions=(X(targets=(0,)),
            Measurement(qubits=tuple(range(20)))))"""),
}

EDGE_ATTEMPT = textwrap.dedent(
    """
    import dataclasses, hashlib, json, re, resource, sys
    sys.path.insert(0, {reference!r})
    from ketrun_test_api import last_memory_check
    import numpy as np
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.gate import RX, H, X, CustomGate, UnitaryGate
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.simulator.digital import ketrun
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

    @dataclasses.dataclass
    class Hadamard:  # cannot be hashed: a gate made with it takes the plain loop
        def __call__(self):
            return np.array([[1, 1], [1, -1]]) / np.sqrt(2)

    {setup}
    Sim(DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), Measurement(qubits=(0,)))), seed=1).run(4)
    sim = Sim(circuit, seed=5)
    draws = sim._rng.bit_generator.state

    def status(key):
        return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1]) * 1024

    def unlimited():
        for which in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
            resource.setrlimit(which, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    limit, extra = {limit!r}, {extra}
    if limit:
        with open("/proc/self/statm") as f:
            pages = [int(v) * resource.getpagesize() for v in f.read().split()]
        which = resource.RLIMIT_AS if limit == "as" else resource.RLIMIT_DATA
        resource.setrlimit(which, ((pages[0] if limit == "as" else pages[5]) + extra, resource.RLIM_INFINITY))
    try:
        result = sim.{call}
    except MemoryError as e:
        unlimited()
        found = re.search("needs? ([0-9]+) bytes", str(e))
        print(json.dumps({{"refused": str(e), "need": int(found.group(1)) if found else None,
                          "moved": sim._rng.bit_generator.state != draws}}))
        sys.exit(0)
    except BaseException as e:
        unlimited()
        print(json.dumps({{"error": f"{{type(e).__name__}}: {{e}}", "moved": sim._rng.bit_generator.state != draws}}))
        sys.exit(0)
    unlimited()
    peak = status("VmHWM:") - before
    if isinstance(result, np.ndarray):
        text = result.tobytes()
    else:
        keys = {{key: i for i, key in enumerate(result.counts)}}  # each bitstring once, however wide
        text = json.dumps([[keys[m] for m in result.memory], list(result.counts.items()),
                           sim._rng.bit_generator.state["state"]]).encode()
    print(json.dumps({{"result": hashlib.sha256(text).hexdigest(), "peak": peak,
                      "need": last_memory_check()}}))
    """
)


def edge_attempt(name, limit, extra):
    call, setup = EDGES[name]
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    code = EDGE_ATTEMPT.format(setup=textwrap.dedent(setup), call=call, limit=limit, extra=extra,
                              reference=REFERENCE)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    if done.returncode != 0 or not done.stdout.strip():
        return {"died": f"{done.returncode}: {done.stderr.strip().splitlines()[-1:]}"}
    return json.loads(done.stdout.strip().splitlines()[-1])


def edges_table(names):
    mib = 2**20
    print("need: the bytes the check counts; peak: what the unlimited call adds to the resident memory")
    print("limits beyond what the process maps (RLIMIT_AS) or its data (RLIMIT_DATA) when the call starts")
    for name in names:
        free = edge_attempt(name, None, 0)
        if "result" not in free:
            print(f"{name:<18} unlimited: {free}")
            continue
        need, peak = free["need"], free["peak"]
        print(f"{name:<18} need {need / mib:9.2f} MiB  peak {peak / mib:9.2f} MiB  need/peak {need / peak:5.2f}  "
              f"(peak + 10 % + 16 MiB {'admits' if need <= 1.1 * peak + 16 * mib else 'REFUSES'})", flush=True)
        extras = [need + d for d in (0, 2**18, 2**20, 2**21)] + [int(need * f) for f in (0.95, 0.9, 0.8, 0.7, 0.6, 0.5)]
        for limit in ("as", "data"):
            tally, odd = {"finished": 0, "refused": 0}, []
            for extra in extras:
                got = edge_attempt(name, limit, extra)
                if got.get("result") == free["result"]:
                    tally["finished"] += 1
                elif got.get("need") and got.get("moved") is False:
                    tally["refused"] += 1
                else:
                    odd.append(f"{(extra - need) / mib:+.2f} MiB: {got}")
            print(f"    {'RLIMIT_AS' if limit == 'as' else 'RLIMIT_DATA':<11} finished {tally['finished']:>2}, "
                  f"refused before drawing {tally['refused']:>2}, other {len(odd)}", flush=True)
            for line in odd:
                print("        " + line[:300])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=float, default=8.0, help="address-space limit in GiB (0: none)")
    parser.add_argument("--start", type=int, default=22, help="first register size tried")
    parser.add_argument("--shots", type=int, default=2)
    parser.add_argument("--mid", default="1,4,12", help="numbers of mid-circuit measurements")
    parser.add_argument("--kinds", default=None, help="kinds to run, separated by ';' (default: all)")
    parser.add_argument("--admitted", default=None, help="rows n x k for the smallest admitted limit (e.g. 18x1,24x3)")
    parser.add_argument("--edges", nargs="?", const=",".join(EDGES), default=None,
                        help=f"scan the memory check's edges (names: {', '.join(EDGES)}; default: all)")
    args = parser.parse_args()
    if args.edges:
        edges_table(args.edges.split(","))
        return
    if args.admitted:
        admitted_table(args.admitted.split(","), 32 if args.shots == 2 else args.shots)
        return
    limit = int(args.limit * 2**30)
    kinds = ["statevector", "terminal", "terminal, 2"] + [f"mid {k}" for k in args.mid.split(",") if k]
    if args.kinds:
        kinds = [k for k in kinds if k in args.kinds.split(";")]
    print(f"limit: {'none' if not limit else f'{args.limit:g} GiB of address space'}; shots per run: {args.shots}")
    print(f"{'kind':<20} {'largest n':>9} {'peak/state':>11} {'seconds':>8}  first refusal")
    print("-" * 100)
    for kind in kinds:
        best, peak, why, start = None, None, "", time.perf_counter()
        n = args.start
        while True:
            got, why = attempt(n, kind, limit, args.shots)
            if got is None:
                break
            best, peak = n, got
            n += 1
        ratio = f"{peak / (16 * 2**best):.2f}" if best is not None else "-"
        shown = "-" if best is None else str(best)
        print(f"{kind:<20} {shown:>9} {ratio:>11} {time.perf_counter() - start:8.1f}  {why[:120]}", flush=True)


if __name__ == "__main__":
    main()
