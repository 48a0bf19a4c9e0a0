"""Dynamic circuits: velmora's run() with mid-circuit measurements against statevector() and the peers.

The circuit has n qubits and k rounds; a round is CX on every neighbour pair, RY on every qubit and
a measurement of one qubit (qubit r % n of round r) into a classical bit of its own; a measurement
of every qubit ends it. Its shots meet at most 2^(k+1) - 1 distinct measurement nodes (2^k - 1 in
the rounds, 2^k at the end). bench/dynamic_worker.py builds it for each engine:
  velmora     each interpreter given with --velmora LABEL=PYTHON,... (default: this interpreter,
              labelled "velmora"); an interpreter given there runs without PYTHONPATH, so that it
              imports the velmora installed in it
  lightning   pennylane-lightning's lightning.qubit with mcm_method="tree-traversal"
  aer         qiskit-aer's AerSimulator(method="statevector", shot_branching_enable=True,
              shot_branching_sampling_enable=True)
The peers run in this interpreter, where it can import them (--peers chooses; "" for none).

Every attempt is a process of its own with one thread (OMP, OpenBLAS, MKL, numexpr and Rayon
threads 1; Aer's parallel threads, shots and experiments 1). It warms its engine up on the same
circuit at 6 qubits (imports inside the engine, compilation, first calls), then times the seeded
run of the shots alone and reads the peak resident memory that run adds (VmHWM after resetting it
through /proc/self/clear_refs, minus VmRSS before); the run is repeated while its process has spent
less than 8 s on runs, up to five runs, each on a new simulator, and the best time kept (the first
run, on memory fresh to the process, is reported on its own too). Engines are interleaved: each row runs
--rounds rounds of all engines, and the table gives the best time and the least peak; an engine
whose attempt took longer than --long seconds sits out the row's later rounds.

Modes (one per call):
  table (default)  per engine seconds and peak growth in MiB, velmora / lightning for both, the
                   1-minute load average; then each engine's first run and whole process peak
                   (imports included), velmora's own columns (run / statevector, the peak in states, the
                   shot tree's budget, nodes kept / reached, where the module exports the tree's
                   figures), an outcome check against the first velmora engine (per-bit frequency
                   and the distribution of the k mid-circuit bits; builds of velmora agree exactly)
                   and the path the peers took (lightning's tree-traversal calls per run, Aer's
                   shot_branching_enabled).
  --resident       VmRSS after a run returned, its result and simulator dropped and gc.collect(),
                   for two runs in one process: n = 20, k = 5, 60 shots, then the table's rows.
  --together N,..  N processes started together at n = --together-n, k = --together-k: each builds
                   and warms up, then all start their run at the same moment; every 5 ms a sampler
                   reads MemAvailable and each process's VmRSS. Reports the least MemAvailable seen
                   (the machine's: other work moves it too) and each process's peak. Should the
                   machine fall below --floor MiB available the processes are killed (SIGKILL) and
                   the row says so; they are also the kernel's first victims (oom_score_adj 1000).
  --slack          velmora only: --circuits seeded random dynamic circuits (conditions, 1-3 qubit
                   measurements in the Z, X and Y bases, 1-20 measurements, unitary and custom
                   gates on 1-3 or 6-8 qubits, 1-10,000 shots), each run in a process of its own
                   under RLIMIT_AS = what the process maps just before the run + the run's counted
                   need + 0, 512, 1,024, 1,536 and 2,048 KiB, for the need of two plans: the default
                   (what the check of an unlimited run counts, read through the module's library)
                   and the least (read from the refusal of the same run under mapped + one state +
                   1 MiB, else under mapped + 256 KiB, "... need N bytes ..."; where neither names
                   the bytes, binary-searched to 4 KiB, each probe a new process, as the least
                   headroom under which the run raises no MemoryError). Each run is finished
                   (compared with the unlimited run), refused before its first draw (a MemoryError,
                   the generator's state unmoved; listed when its message does not name the bytes
                   needed) or failed (any other exception, or the generator moved: after drawing).

Bench environment, apart from every test environment (scripts/run-tests installs none of this;
.venv-*/ is ignored by git), with any CPython 3.11-3.13:
  python3.12 -m venv .venv-bench
  .venv-bench/bin/pip install -r bench/requirements-peers.txt .    # the peers, velmora from here
Builds side by side, each from a commit exported to a folder of its own under $BUILDS, outside
the checkout (so that no checkout's build folder is touched), e.g. before = 9b84d32 and after =
main's head, from the checkout's top folder:
  BUILDS=../velmora-bench-builds
  for build in before:9b84d32 after:main; do
    dir=$BUILDS/${build%:*}; mkdir -p "$dir"
    git archive "${build#*:}" | tar -x -C "$dir"
    python3.12 -m venv "$dir/.venv" && "$dir/.venv/bin/pip" install "$dir"
  done

Usage, from the checkout's top folder: .venv-bench/bin/python bench/bench_dynamic_circuits.py
         [--velmora before=$BUILDS/before/.venv/bin/python,after=$BUILDS/after/.venv/bin/python]
         [--rows 12x4,16x4,... | --n 12,16 --k 4,8] [--shots 1000] [--rounds 3] [--peers lightning,aer]
         [--resident | --together 1,2,4,8 | --slack]
Without --rows or --n it prints the reference table of dynamic-circuit runs, the one the
simulator's shot runs are compared by from change to change: rows 12x4, 16x4, 18x4, 20x4 and 22x4
(n qubits x k rounds) and 12x8, 16x8 and 18x8, at 1,000 shots. Its 100,000-shot row is
--shots 100000 --n 16 --k 4.
"""

import argparse
import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dynamic_worker.py")
THREADS = dict.fromkeys(["OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                         "RAYON_NUM_THREADS"], "1")
TABLE = "12x4,16x4,18x4,20x4,22x4,12x8,16x8,18x8"
PEERS = {"lightning": "pennylane_lightning", "aer": "qiskit_aer"}
MIB = 2.0**20


class Engine(NamedTuple):
    label: str
    kind: str  # velmora, lightning or aer
    python: str
    own_env: bool  # run without PYTHONPATH


def choose_engines(args):
    if args.velmora:
        engines = []
        for item in args.velmora.split(","):
            label, _, python = item.partition("=")
            engines.append(Engine(label, "velmora", python or sys.executable, True))
    else:
        engines = [Engine("velmora", "velmora", sys.executable, False)]
    for kind in filter(None, args.peers.split(",")):
        if importlib.util.find_spec(PEERS[kind]) is None:
            print(f"# {kind}: not importable in {sys.executable}; left out")
        else:
            engines.append(Engine(kind, kind, sys.executable, False))
    return engines


def environment(engine):
    env = dict(os.environ, **THREADS)
    if engine.own_env:
        env.pop("PYTHONPATH", None)
    return env


def command(engine, job):
    return [engine.python, WORKER, json.dumps(job)]


def call(engine, job, timeout):
    """The worker's JSON for `job`, or (None, why)."""
    try:
        done = subprocess.run(command(engine, job), capture_output=True, text=True, env=environment(engine),
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"over {timeout:g} s"
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or [""])[-1]
        died = f"killed by signal {-done.returncode}" if done.returncode < 0 else f"exit {done.returncode}"
        return None, f"failed ({died}): {last}"
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def rows(args):
    if args.n or args.k:
        return [(n, k) for k in map(int, (args.k or "4").split(",")) for n in map(int, (args.n or "12,16").split(","))]
    return [tuple(map(int, row.split("x"))) for row in args.rows.split(",")]


def load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def meminfo(key):
    with open("/proc/meminfo") as f:
        return 1024 * int(next(line for line in f if line.startswith(key)).split()[1])


def preamble(args, engines):
    print(f"# {time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} cores, MemTotal {meminfo('MemTotal:') / MIB:.0f} MiB, "
          f"MemAvailable {meminfo('MemAvailable:') / MIB:.0f} MiB, load {load():.2f}")
    for e in engines:
        print(f"# {e.label}: {e.kind} in {e.python}")


def mib(value, width):
    return f"{'-' if value is None else f'{value / MIB:.0f}':>{width}}"


# ---- the table ----------------------------------------------------------------------------------


def reached_nodes(histories, k):
    return sum(len({h[:d] for h in histories}) for d in range(k + 1))


def attempt_row(args, engines, n, k):
    """Rounds of all engines on one row: {label: best} and {label: first attempt}, failures."""
    best, first, failed, resting = {}, {}, {}, set()
    for _ in range(args.rounds):
        for e in engines:
            if e.label in resting:
                continue
            started = time.monotonic()
            job = {"action": "timed", "kind": e.kind, "n": n, "k": k, "shots": args.shots, "seed": 5}
            out, why = call(e, job, args.timeout)
            if out is None:
                failed[e.label] = why
                resting.add(e.label)
                continue
            if time.monotonic() - started > args.long:
                resting.add(e.label)
            first.setdefault(e.label, out)
            seen = best.setdefault(e.label, dict(out))
            seen["seconds"] = min(seen["seconds"], out["seconds"])
            seen["first"] = min(seen["first"], out["first"])
            if out["peak"] is not None:
                seen["peak"] = min(seen["peak"] if seen["peak"] is not None else out["peak"], out["peak"])
    return best, first, failed


def table(args, engines):
    velmoras = [e.label for e in engines if e.kind == "velmora"]
    light = next((e.label for e in engines if e.kind == "lightning"), None)
    ratios = velmoras if light else []
    print(f"# {args.shots} shots; best time and least peak growth of {args.rounds} interleaved rounds")
    head = f"{'n':>3} {'k':>2}" + "".join(f" | {e.label + ' s':>14} {'MiB':>6}" for e in engines)
    head += "".join(f" | {v + '/lightning s':>20} {'MiB':>5}" for v in ratios) + " |  load"
    print(head)
    done = []
    for n, k in rows(args):
        best, first, failed = attempt_row(args, engines, n, k)
        line = f"{n:>3} {k:>2}"
        for e in engines:
            b = best.get(e.label)
            line += " | " + (f"{b['seconds']:>14.3f} {mib(b['peak'], 6)}" if b else f"{'failed':>14} {'-':>6}")
        for v in ratios:
            b, l = best.get(v), best.get(light)
            if b and l:
                peaks = b["peak"] / l["peak"] if b["peak"] and l["peak"] else None
                line += f" | {b['seconds'] / l['seconds']:>20.2f} {'-' if peaks is None else f'{peaks:.2f}':>5}"
            else:
                line += f" | {'-':>20} {'-':>5}"
        print(line + f" | {load():5.2f}", flush=True)
        for label, why in failed.items():
            print(f"#   {label} at n={n} k={k}: {why}", flush=True)
        done.append((n, k, best, first))
    whole_peaks(engines, done)
    for v in velmoras:
        velmora_columns(v, done)
    outcome_check(engines, done, args.shots)
    paths(engines, done)


def whole_peaks(engines, done):
    print("\n# each engine's first run in its process (fresh memory, best of the rounds) in s, and the whole process's"
          " peak resident memory in MiB (VmRSS before the run + its growth: imports included)")
    print(f"{'n':>3} {'k':>2}" + "".join(f" | {e.label + ' first s':>18} {'MiB':>6}" for e in engines))
    for n, k, best, _ in done:
        line = f"{n:>3} {k:>2}"
        for e in engines:
            b = best.get(e.label)
            if not b:
                line += f" | {'-':>18} {'-':>6}"
                continue
            whole = b["base"] + b["peak"] if b["peak"] is not None else None
            line += f" | {b['first']:>18.3f} {mib(whole, 6)}"
        print(line)


def velmora_columns(label, done):
    print(f"\n# {label}: run / statevector, run s, peak growth in MiB and in states (16 * 2^n bytes); a build with "
          "the shot tree: its budget in MiB and the measurement nodes kept / reached; a build with the walk: the "
          "bytes its memory check counted in MiB, the states of its pool, the nodes built (ends included) and "
          "computed again")
    print(f"{'n':>3} {'k':>2} {'run/sv':>8} {'run s':>8} {'peak MiB':>9} {'states':>7}  tree or walk")
    for n, k, best, first in done:
        b, f = best.get(label), first.get(label)
        if not b:
            continue
        extras, peak = f["extras"], b["peak"]
        reached = reached_nodes(f["outcome"]["histories"], k)
        if "counted" in extras:
            own = (f"counted {mib(extras['counted'], 0).strip()} MiB, pool {extras['pool']}, built {extras['built']}, "
                   f"again {extras['again']}, measurement nodes reached {reached}")
        else:
            own = f"budget {mib(extras.get('budget'), 0).strip()} MiB, kept/reached {extras.get('kept', '-')}/{reached}"
        states = "-" if peak is None else f"{peak / (16 * 2**n):.2f}"
        print(f"{n:>3} {k:>2} {b['seconds'] / extras['statevector']:>8.1f} {b['seconds']:>8.3f} {mib(peak, 9)} "
              f"{states:>7}  {own}")


def outcome_check(engines, done, shots):
    reference = next(e.label for e in engines if e.kind == "velmora")
    print(f"\n# outcome check against {reference}: the largest difference of a bit's frequency of ones (and in "
          "standard errors of the difference: z), the total variation distance of the mid-circuit bits' "
          "distribution; builds of velmora agree exactly, peers within sampling noise (z under about 3.5)")
    for n, k, _, first in done:
        ref = first.get(reference)
        if not ref:
            continue
        cells = []
        for e in engines:
            other = first.get(e.label)
            if e.label == reference or not other:
                continue
            ps = [(a / shots, b / shots) for a, b in zip(ref["outcome"]["ones"], other["outcome"]["ones"])]
            bits = max(abs(a - b) for a, b in ps)
            z = max(abs(a - b) / max((a * (1 - a) + b * (1 - b)) / shots, 1e-12) ** 0.5 for a, b in ps)
            hr, ho = ref["outcome"]["histories"], other["outcome"]["histories"]
            tvd = sum(abs(hr.get(h, 0) - ho.get(h, 0)) for h in set(hr) | set(ho)) / (2 * shots)
            cells.append(f"{e.label} {bits:.3f} (z {z:.1f}) / {tvd:.3f}")
        print(f"{n:>3} {k:>2}  " + ",  ".join(cells))


def paths(engines, done):
    print("\n# engines")
    for e in engines:
        seen = [first[e.label]["extras"] for *_, first in done if e.label in first]
        if not seen:
            continue
        if e.kind == "velmora":
            print(f"# {e.label}: {seen[0]['module']}")
        elif e.kind == "lightning":
            per_run = sorted({s["tree_traversals_per_run"] for s in seen})
            print(f"# lightning: pennylane-lightning {seen[0]['version']}, pennylane {seen[0]['pennylane']}; "
                  f"calls of its tree traversal per run: {per_run}")
        else:
            meta = [s["metadata"] for s in seen]
            print(f"# aer: qiskit-aer {seen[0]['version']}, qiskit {seen[0]['qiskit']}; shot_branching_enabled: "
                  f"{sorted({str(m['shot_branching_enabled']) for m in meta})}, parallel shots / state update: "
                  f"{sorted({(m['parallel_shots'], m['parallel_state_update']) for m in meta})}, fusion applied: "
                  f"{sorted({str((m['fusion'] or {}).get('applied')) for m in meta})}")


# ---- resident memory after a run ----------------------------------------------------------------


def resident(args, engines):
    sizes = [(20, 5, 60)] + [(n, k, args.shots) for n, k in rows(args)]
    print("# VmRSS in MiB before the first run (after a warm-up at 6 qubits), and its growth after each of two"
          " runs in one process (result and simulator dropped, gc.collect()); the process's peak")
    print(f"{'engine':>10} {'n':>3} {'k':>2} {'shots':>6} {'before':>7} {'+ run 1':>8} {'+ run 2':>8} {'peak':>7}")
    for n, k, shots in sizes:
        for e in engines:
            out, why = call(e, {"action": "resident", "kind": e.kind, "n": n, "k": k, "shots": shots, "seed": 5},
                            args.timeout)
            head = f"{e.label:>10} {n:>3} {k:>2} {shots:>6}"
            if out is None:
                print(f"{head} {why}", flush=True)
                continue
            base, one, two = out["rss"]
            print(f"{head} {mib(base, 7)} {mib(one - base, 8)} {mib(two - base, 8)} {mib(out['hwm'], 7)}",
                  flush=True)
    print(f"# load {load():.2f}")


# ---- processes started together -----------------------------------------------------------------


def rss_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return 1024 * int(next(line for line in f if line.startswith("VmRSS:")).split()[1])
    except (OSError, StopIteration):
        return None


def group(args, engine, n, count):
    """`count` workers started together: available before, least seen, peaks, longest run, remarks."""
    job = {"action": "together", "kind": engine.kind, "n": n, "k": args.together_k, "shots": args.shots,
           "seed": 5}
    errs = [tempfile.TemporaryFile(mode="w+") for _ in range(count)]
    procs = [subprocess.Popen(command(engine, job), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                              text=True, env=environment(engine)) for err in errs]
    remarks = []
    try:
        for p in procs:
            if p.stdout.readline().strip() != "ready":
                remarks.append("a worker did not get ready")
        before = meminfo("MemAvailable:")
        start = [rss_of(p.pid) or 0 for p in procs]
        least, peaks, stopped = before, [0] * count, False
        for p in procs:
            p.stdin.write("go\n")
            p.stdin.flush()
        begun = time.monotonic()
        while any(p.poll() is None for p in procs):
            available = meminfo("MemAvailable:")
            least = min(least, available)
            for i, p in enumerate(procs):
                peaks[i] = max(peaks[i], (rss_of(p.pid) or start[i]) - start[i])
            over = time.monotonic() - begun > args.timeout
            if (available < args.floor * MIB or over) and not stopped:
                stopped = True
                for p in procs:
                    if p.poll() is None:
                        p.send_signal(signal.SIGKILL)
                remarks.append(f"killed: {'timeout' if over else f'under {args.floor} MiB available'}")
            time.sleep(0.005)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    seconds = []
    for i, p in enumerate(procs):
        lines = p.stdout.read().strip().splitlines()
        out = json.loads(lines[-1]) if p.returncode == 0 and lines else None
        if out and "error" not in out:
            seconds.append(out["seconds"])
            if out["peak"] is not None:
                peaks[i] = max(peaks[i], out["peak"])
        elif out:
            remarks.append(out["error"])
        elif not stopped:
            errs[i].seek(0)
            remarks.append(f"worker {i} exit {p.returncode}: {(errs[i].read().strip().splitlines() or [''])[-1]}")
        errs[i].close()
    return before, least, peaks, max(seconds, default=None), remarks


def together(args, engines):
    counts = [int(x) for x in args.together.split(",")]
    print(f"# processes started together, k={args.together_k}, {args.shots} shots each; MemAvailable in MiB "
          f"before the start and the least seen; each process's peak growth in MiB; the longest run in s")
    print(f"{'engine':>10} {'n':>3} {'N':>2} {'available':>10} {'least':>7} {'least %':>8} {'peaks':>30} "
          f"{'s':>7}  load / remarks")
    for n in map(int, args.together_n.split(",")):
        for count in counts:
            for e in engines:
                before, least, peaks, seconds, remarks = group(args, e, n, count)
                peaks_text = ",".join(f"{p / MIB:.0f}" for p in peaks)
                secs = "-" if seconds is None else f"{seconds:.2f}"
                print(f"{e.label:>10} {n:>3} {count:>2} {mib(before, 10)} {mib(least, 7)} "
                      f"{100 * least / before:>7.0f}% {peaks_text:>30} {secs:>7}  {load():.2f} {'; '.join(remarks)}",
                      flush=True)
                time.sleep(2)  # the memory of the killed or ended workers back


# ---- address-space slack ------------------------------------------------------------------------


def search_need(engine, index, timeout):
    """The least headroom (to 4 KiB) under which the run is not refused; each probe a new process."""
    def refused(extra):
        out, why = call(engine, {"action": "probe", "index": index, "extra": extra}, timeout)
        if out is None:
            raise RuntimeError(why)
        return out["refused"]

    low, high = 0, 2**20
    while refused(high):
        low, high = high, 2 * high
    while high - low > 4096:
        middle = (low + high) // 2
        low, high = (middle, high) if refused(middle) else (low, middle)
    return high


def slack(args, engines):
    slacks = [0, 512, 1024, 1536, 2048]
    for e in (e for e in engines if e.kind == "velmora"):
        def run(job):
            index, kib, need, plan = job
            out, why = call(e, {"action": "slack", "index": index, "slack_bytes": kib * 1024, "need": need,
                                "plan": plan}, args.timeout)
            return job, out if out is not None else {"result": "died", "error": why, "circuit": f"#{index}"}

        for plan in ("default", "least"):
            jobs = [(i, kib, None, plan) for i in range(args.circuits) for kib in slacks]
            with ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(run, jobs))
                unread = sorted({job[0] for job, out in results if out.get("need", 0) is None})
                needs = {i: search_need(e, i, args.timeout) for i in unread}
                redo = [(i, kib, needs[i], plan) for i in unread for kib in slacks]
                results = [r for r in results if r[0][0] not in needs] + list(pool.map(run, redo))
            print(f"# {e.label}: {args.circuits} random circuits x {len(slacks)} slacks over the {plan} plan's need; "
                  f"need read for {args.circuits - len(unread)}, binary-searched for {len(unread)}; load {load():.2f}")
            print(f"{'slack KiB':>9} {'finished':>9} {'(differ)':>9} {'refused':>8} {'failed':>7} {'died':>5}  "
                  "(differ: from the unlimited run)")
            for kib in slacks:
                outs = [out for job, out in results if job[1] == kib]
                tally = {key: sum(out["result"] == key for out in outs)
                         for key in ("finished", "refused", "failed", "died")}
                differ = sum(out["result"] == "finished" and out["same"] is False for out in outs)
                print(f"{kib:>9} {tally['finished']:>9} {differ:>9} {tally['refused']:>8} {tally['failed']:>7} "
                      f"{tally['died']:>5}")
            for (index, kib, _, _), out in sorted(results, key=lambda r: r[0][:2]):
                if (out["result"] in ("failed", "died") or (out["result"] == "finished" and not out["same"])
                        or (out["result"] == "refused" and not out["named"])):
                    detail = out.get("error", "differs from the unlimited run")
                    detail += " (generator moved)" if out.get("moved") else ""
                    print(f"#   circuit {index} ({out['circuit']}), slack {kib} KiB: {out['result']}: {detail}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--velmora", default="", help="LABEL=PYTHON,... (default: this interpreter)")
    parser.add_argument("--peers", default="lightning,aer", help="peers to add where importable; '' for none")
    parser.add_argument("--rows", default=TABLE, help="NxK,... (default: the reference table, TABLE)")
    parser.add_argument("--n", default="", help="with --k, a grid of rows in place of --rows")
    parser.add_argument("--k", default="")
    parser.add_argument("--shots", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--long", type=float, default=60.0, help="an attempt longer than this ends its rounds")
    parser.add_argument("--timeout", type=float, default=900.0)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--resident", action="store_true")
    mode.add_argument("--together", default="", help="process counts, e.g. 1,2,4,8")
    mode.add_argument("--slack", action="store_true")
    parser.add_argument("--together-n", default="18,20")
    parser.add_argument("--together-k", type=int, default=8)
    parser.add_argument("--floor", type=float, default=1536.0, help="MiB available under which --together stops")
    parser.add_argument("--circuits", type=int, default=68, help="random circuits of --slack")
    parser.add_argument("--jobs", type=int, default=4, help="processes at a time in --slack")
    args = parser.parse_args()
    engines = choose_engines(args)
    preamble(args, engines)
    if args.resident:
        resident(args, engines)
    elif args.together:
        together(args, engines)
    elif args.slack:
        slack(args, engines)
    else:
        table(args, engines)


if __name__ == "__main__":
    main()
