"""Stress run of the gate module: memory growth over 100,000 gates, and a sweep of bad inputs.

The memory run builds, prints and takes the matrix (and the adjoint) of 100,000 gates of every
class in a loop, including failing constructions and failing matrices, and reports the process's
resident set size after a warm-up and at the end. A leak of even a few dozen bytes per gate shows
up as megabytes here.

The sweep feeds bad input to every class in a child process (wrong-size and ragged matrices, huge
indices, non-numeric values, odd arrays, fields overwritten behind the record's back) and counts
the exceptions by type; the child dying by a signal is reported as a crash.

    PYTHONPATH=src python tests/stress/stress_gates.py [--gates N]

A robustness check, not a benchmark: exits with status 0 when the memory stays steady and the sweep
does not crash, and with status 1 when the resident size grows by more than the allowance or the
sweep crashes.
"""

import argparse
import gc
import math
import os
import subprocess
import sys
import time
from collections import Counter

import numpy as np

import velmora.quantum.ir.digital.gate as gate
from velmora.quantum.ir.scalar import Variable, cast

GROWTH_ALLOWANCE_KIB = 4096

STANDARD = [n for n in gate.__all__ if n not in ("Gate", "ParametricGate", "UnitaryGate", "CustomGate")]
STANDARD.append("SXdg")


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def arity(cls):
    """Number of targets and of parameters, read from a probe construction's error messages."""
    for n_targets in (1, 2, 3):
        for n_params in (0, 1, 2, 3):
            kwargs = {"params": (cast(0.0),) * n_params} if issubclass(cls, gate.ParametricGate) else {}
            if not kwargs and n_params:
                continue
            try:
                cls(targets=tuple(range(n_targets)), **kwargs)
                return n_targets, n_params
            except ValueError:
                pass
    raise AssertionError(cls)


KINDS = [(getattr(gate, name), *arity(getattr(gate, name))) for name in STANDARD]
THETA = Variable("theta")


def one_round(i):
    """Builds, prints and evaluates one gate of every kind, plus some failures."""
    angle = 0.001 * i
    for cls, n_targets, n_params in KINDS:
        targets = tuple(range(i % 5, i % 5 + n_targets))
        if n_params:
            g = cls(targets=targets, params=tuple(cast(angle + k) for k in range(n_params)))
        else:
            g = cls(targets=targets)
        str(g), repr(g), g.print_node(), g.children(), hash(g)
        g.matrix()
        g.adjoint()
    u = gate.UnitaryGate.from_array((i % 3,), np.array([[0, 1j], [1, 0]]))
    str(u), u.matrix(), u.adjoint().matrix()
    c = gate.CustomGate(targets=(0, 1), name="c", matrix_fn=lambda: np.eye(4))
    str(c), c.matrix(), c.adjoint()
    r = gate.RX(targets=(0,), params=(THETA,))
    r.bind(theta=angle).matrix(), r._eval_params(theta=angle, other=1.0), r.adjoint()
    for failing in (
        lambda: gate.CX(targets=(0, 0)),
        lambda: gate.UnitaryGate(targets=(), unitary=()),
        lambda: gate.UnitaryGate.from_array((0,), np.eye(3)),
        lambda: gate.UnitaryGate.from_array([0], np.eye(2)),
        lambda: r.matrix(),
        lambda: r.bind(self=1.0),
        lambda: gate.U3(targets=(0,), params=(THETA, 0.0, 0.0)).adjoint(),
    ):
        try:
            failing()
        except Exception:
            pass
    return len(KINDS) + 3


def memory_run(n_gates):
    done = 0
    i = 0
    while done < n_gates // 10:  # warm-up: caches, interned strings, allocator arenas
        done += one_round(i)
        i += 1
    gc.collect()
    before = rss_kib()
    start = time.perf_counter()
    while done < n_gates:
        done += one_round(i)
        i += 1
    elapsed = time.perf_counter() - start
    gc.collect()
    after = rss_kib()
    print(f"gates built, printed and evaluated: {done}")
    print(f"resident size after warm-up: {before} KiB, at the end: {after} KiB, growth: {after - before} KiB")
    per_gate = elapsed / (done - n_gates // 10)
    # Reference measured here: numpy building one 2x2 complex matrix from a nested list.
    reps = 20_000
    start = time.perf_counter()
    for k in range(reps):
        c, s = np.cos(k / 2), np.sin(k / 2)
        np.array([[c, -1j * s], [-1j * s, c]], dtype=complex)
    reference = (time.perf_counter() - start) / reps
    print(f"time per gate after warm-up: {per_gate * 1e6:.1f} us "
          f"({per_gate / reference:.1f}x numpy building one 2x2 matrix, {reference * 1e6:.2f} us)")
    return after - before


class Pairs:
    """Claims a length that its rows do not have."""

    def __init__(self, n, rows):
        self.n, self.rows = n, rows

    def __len__(self):
        return self.n

    def __iter__(self):
        return iter(self.rows)


def sweep():
    """Every bad input raises an exception; counts them by type."""
    outcomes = Counter()

    def attempt(fn):
        try:
            fn()
            outcomes["no error"] += 1
        except Exception as exc:  # noqa: BLE001 - the sweep counts whatever is raised
            outcomes[type(exc).__name__] += 1

    bad_targets = [None, "ab", 3.5, (), (0, 0), (-1,), (2**64,), (-(2**64),), [object()], [math.nan],
                   [math.inf], list(range(10**5)), [[0]], b"\x00", np.zeros((2, 2)), {"a": 1}, (True, False)]
    bad_params = [None, "x", (None,), (object(),), ("1.0",), (1j,), ([0.1],), (True,), np.zeros(3),
                  (math.nan,), (math.inf,), (1e308,), tuple(cast(0.0) for _ in range(10**4))]
    for cls, n_targets, n_params in KINDS:
        good_params = {"params": (cast(0.1),) * n_params} if n_params else {}
        for targets in bad_targets:
            attempt(lambda: cls(targets=targets, **good_params))
        for params in bad_params if n_params else []:
            attempt(lambda: cls(targets=tuple(range(n_targets)), params=params).matrix())
        g = cls(targets=tuple(range(n_targets)), **good_params)
        for targets in [None, 5, (), tuple(range(40)), ("x",)]:
            object.__setattr__(g, "targets", targets)
            attempt(g.matrix)
            attempt(g.adjoint)
            attempt(lambda: str(g))
        if n_params:
            for params in [None, (), (cast(1.0),) * 5, ("x",), (object(),), 7]:
                object.__setattr__(g, "params", params)
                attempt(g.matrix)
                attempt(g.adjoint)
                attempt(g.children)
                attempt(g.bind)
                attempt(g._eval_params)

    arrays = [np.array(5), np.array([1, 2]), np.array([]), np.zeros((0, 0)), np.ones((2, 2, 2)),
              np.ones((1, 1, 1)), np.arange(6).reshape(3, 2), np.arange(6).reshape(2, 3), np.eye(3),
              np.eye(2, dtype=object), [[1, 2], [3]], [["a", "b"], ["c", "d"]], "ab", None, object(),
              [[10**400, 0], [0, 1]], np.full((2, 2), np.nan), np.eye(2)[::-1].T, np.zeros((2, 0))]
    for arr in arrays:
        attempt(lambda: gate.UnitaryGate.from_array((0,), arr).adjoint().matrix())
    for targets in [[0], None, (0, 0), ()]:
        attempt(lambda: gate.UnitaryGate.from_array(targets, np.eye(2)))

    unitaries = [(), [[(1, 0), (0, 0)], [(0, 0)]], [[(1, 0)] * 3] * 3, [[(1, 0, 0)]], [[1j]],
                 np.zeros((2, 2, 2)), [[("a", "b")]], None, 5, [[(1e308, 1e308)]]]
    for unitary in unitaries:
        attempt(lambda: gate.UnitaryGate(targets=(0,), unitary=unitary).matrix())
    u = gate.UnitaryGate(targets=(0,), unitary=[[(1, 0)]])
    for bypassed in [None, 5, (), ((),), (((1, 0), (0, 0), (0, 0)), ((0, 0), (1, 0))), (((1, 0, 5),),),
                     ((1, 2),), ((("a", "b"),),), (((10**400, 0),),), np.zeros((2, 2, 2)),
                     Pairs(2**40, [[(1.0, 0.0)] * 3]), Pairs(3, [[(1.0, 0.0)] * 5] * 5),
                     Pairs(2, [[(1.0, 0.0)] * 2] * 7)]:
        object.__setattr__(u, "unitary", bypassed)
        attempt(u.matrix)
        attempt(u.adjoint)
        attempt(lambda: str(u))

    for fn in [None, 5, lambda: None, lambda: "x", lambda: [[1, 2], [3]], lambda: np.eye(3), lambda: 1 / 0,
               lambda: np.zeros((0, 0)), lambda: [[object()]]]:
        c = gate.CustomGate(targets=(0,), name="c", matrix_fn=fn)
        attempt(c.matrix)
        attempt(c.adjoint)
    for name in [None, 5, b"x", object()]:
        attempt(lambda: gate.CustomGate(targets=(0,), name=name, matrix_fn=None))

    for cls in (gate.Gate, gate.H, gate.CX, gate.CCX):
        for v in [None, 5, "ab", (0, 0), [1, [2]], {1: 2}, object()]:
            attempt(lambda: cls._check_targets(v))
    for v in [None, 5, (), ((1,),), [[1, 2], [3, 4]], object()]:
        attempt(lambda: gate.UnitaryGate._check_unitary(v))

    total = sum(outcomes.values())
    print(f"bad inputs tried: {total}")
    for name, count in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print(f"  {name}: {count}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--gates", type=int, default=100_000)
    parser.add_argument("--sweep-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sweep_only:
        sweep()
        return 0

    growth = memory_run(args.gates)
    leaked = growth > GROWTH_ALLOWANCE_KIB
    print(f"memory: {'GROWS (leak?)' if leaked else 'steady'} (allowance {GROWTH_ALLOWANCE_KIB} KiB)")

    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--sweep-only"],
                           capture_output=True, text=True, env=os.environ)
    print(child.stdout, end="")
    crashed = child.returncode != 0
    if crashed:
        print(child.stderr[-2000:], end="")
        print(f"bad-input sweep: CRASHED (exit status {child.returncode})")
    else:
        print("bad-input sweep: no crash")
    return 1 if leaked or crashed else 0


if __name__ == "__main__":
    sys.exit(main())
