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
"""

import argparse
import os
import subprocess
import sys
import textwrap
import time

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--limit", type=float, default=8.0, help="address-space limit in GiB (0: none)")
    parser.add_argument("--start", type=int, default=22, help="first register size tried")
    parser.add_argument("--shots", type=int, default=2)
    parser.add_argument("--mid", default="1,4,12", help="numbers of mid-circuit measurements")
    parser.add_argument("--kinds", default=None, help="kinds to run, separated by ';' (default: all)")
    args = parser.parse_args()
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
