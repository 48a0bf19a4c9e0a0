"""The same bits whatever the number of threads and the kernel path.

Passes over large states are shared across a pool of threads; each output is computed as on one
thread, so states, drawn bitstrings and counts must not depend on the count. A table of circuits
(gates of every kind, measurements in the three bases, mid-circuit measurements with conditional
gates, states large enough that passes split) runs in child processes with VELMORA_NUM_THREADS of
1, 2, 3 and 8, and with VELMORA_KERNELS set to each kernel path this processor has; every run must
give the bytes of the one-thread run of its path, and every path the values of the first (kernel
paths may differ in the sign of a zero). A run, a fork and a run in the child give the same bits
too: the child makes its own threads.
"""

import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import pytest

THREADS = (1, 2, 3, 8)


def kernel_paths():
    """The paths of the gate kernels this processor runs: sse2 always, avx2 and avx512 by its flags."""
    flags = set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    flags = set(line.split(":", 1)[1].split())
                    break
    except OSError:
        pass
    return ["sse2"] + [name for name, flag in (("avx2", "avx2"), ("avx512", "avx512f")) if flag in flags]


# ---- the child: runs the table and prints digests ---------------------------------------------


def _table():
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
    from velmora.quantum.ir.digital import gate as g
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.ir.scalar import Variable

    theta = Variable("theta")
    rng = np.random.default_rng(32)

    def unitary(k):
        q, r = np.linalg.qr(rng.normal(size=(2**k, 2**k)) + 1j * rng.normal(size=(2**k, 2**k)))
        return q * (np.diag(r) / np.abs(np.diag(r)))

    def every_gate(n):
        """Each gate kind at the low end of the index, the middle and the high end."""
        out = [g.H(targets=(q,)) for q in range(n)]
        for lo, mid, hi in ((n - 1, n // 2, 0), (0, n - 2, n // 2 + 1), (n // 2, 1, n - 2)):
            a = float(rng.uniform(-3, 3))
            out += [
                g.X(targets=(lo,)), g.Y(targets=(mid,)), g.Z(targets=(hi,)), g.S(targets=(lo,)),
                g.Sdg(targets=(mid,)), g.T(targets=(hi,)), g.Tdg(targets=(lo,)), g.SX(targets=(mid,)),
                g.SXdg(targets=(hi,)),
                g.RX(targets=(lo,), params=(a,)), g.RY(targets=(mid,), params=(theta,)),
                g.RZ(targets=(hi,), params=(a + 1,)), g.Phase(targets=(lo,), params=(a - 1,)),
                g.U1(targets=(mid,), params=(0.3,)), g.U2(targets=(hi,), params=(0.2, a)),
                g.U3(targets=(lo,), params=(a, theta, 0.4)), g.U(targets=(mid,), params=(0.1, 0.2, a)),
                g.CX(targets=(lo, hi)), g.CY(targets=(hi, mid)), g.CZ(targets=(mid, lo)),
                g.SWAP(targets=(lo, mid)), g.CCX(targets=(lo, mid, hi)), g.CSWAP(targets=(hi, lo, mid)),
                g.CRX(targets=(lo, hi), params=(a,)), g.CRY(targets=(hi, lo), params=(theta,)),
                g.CRZ(targets=(mid, hi), params=(a,)), g.CPhase(targets=(hi, mid), params=(0.7,)),
                g.RXX(targets=(lo, mid), params=(a,)), g.RYY(targets=(mid, hi), params=(0.9,)),
                g.RZZ(targets=(hi, lo), params=(theta,)),
                g.UnitaryGate.from_array((mid,), unitary(1)),
                g.UnitaryGate.from_array((hi, lo), unitary(2)),
                g.UnitaryGate.from_array((lo, hi, mid), unitary(3)),
            ]
        return out

    def measured(n):
        """Rotations and entanglers, then every qubit measured in X, Y or Z by turns."""
        out = [g.H(targets=(q,)) for q in range(n)]
        out += [g.RY(targets=(q,), params=(0.3 * q + 0.1,)) for q in range(n)]
        out += [g.RZZ(targets=(q, q + 1), params=(0.5,)) for q in range(n - 1)]
        out += [g.CRX(targets=(q, (q + 3) % n), params=(theta,)) for q in range(0, n, 2)]
        for basis in ("X", "Y", "Z"):
            out.append(Measurement(qubits=tuple(q for q in range(n) if q % 3 == "XYZ".index(basis)), basis=basis))
        return out

    def dynamic(n):
        """Mid-circuit measurements in each basis steering conditional gates."""
        out = [g.H(targets=(q,)) for q in range(n)]
        out += [g.RXX(targets=(q, q + 1), params=(0.4 + 0.1 * q,)) for q in range(n - 1)]
        for step, basis in enumerate(("Z", "X", "Y", "Z")):
            q = (5 * step + 1) % n
            out.append(Measurement(qubits=(q,), bits=(step,), basis=basis))
            out.append(ConditionalInstruction(
                instruction=g.RY(targets=((q + 1) % n,), params=(theta,)),
                condition=ClassicalCondition(clbits=(step,), value=1)))
            out.append(ConditionalInstruction(
                instruction=g.CX(targets=((q + 2) % n, (q + 7) % n)),
                condition=ClassicalCondition(clbits=(step,), value=1, operator="!=")))
            out += [g.U3(targets=(p,), params=(0.2 * p, theta, 0.1)) for p in range(0, n, 3)]
        out.append(Measurement(qubits=tuple(range(n)), bits=tuple(range(4, 4 + n))))
        return out, 4 + n

    def circuit(n, instructions, n_cbits=None):
        return DigitalCircuit(n_qubits=n, instructions=instructions, n_cbits=n_cbits)

    dyn16, cbits16 = dynamic(16)
    dyn11, cbits11 = dynamic(11)
    return [
        # name, circuit, what to take: ("state",) or ("run", shots, seed)
        ("every gate, n=17", circuit(17, every_gate(17)), ("state",)),
        ("every gate, n=18", circuit(18, every_gate(18)), ("state",)),
        ("every gate, n=9", circuit(9, every_gate(9)), ("state",)),
        ("X/Y/Z bases, n=18", circuit(18, measured(18)), ("run", 64, 5)),
        ("X/Y/Z bases, n=15", circuit(15, measured(15)), ("run", 300, 6)),
        ("mid-circuit, n=16", circuit(16, dyn16, cbits16), ("run", 40, 7)),
        ("mid-circuit, n=11", circuit(11, dyn11, cbits11), ("run", 200, 8)),
    ]


def _digest(data):
    return hashlib.sha256(data).hexdigest()


def _pool_threads():
    """The threads of this process named as the pool names its own."""
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as f:
            names.append(f.read().strip())
    return names.count("velmora-pass")


def _run_table():
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

    out = {}
    for name, circ, how in _table():
        if how[0] == "state":
            sim = DigitalStatevectorSimulator(circ, seed=1)
            state = sim.statevector(theta=0.61)
            out[name] = {"bytes": _digest(state.tobytes()), "values": _digest((state + 0.0).tobytes())}
            # Then measured in place, qubits of each basis in turn: the collapsed state's bits.
            cbits = [0] * circ.n_qubits
            for step, basis in enumerate("XYZ"):
                sim._apply_measurement(state, Measurement(qubits=(step, circ.n_qubits - 1 - step), basis=basis), cbits)
            text = json.dumps(cbits).encode()
            out[name + ", measured"] = {"bytes": _digest(state.tobytes() + text), "values": _digest((state + 0.0).tobytes() + text)}
        else:
            result = DigitalStatevectorSimulator(circ, seed=how[2]).run(how[1], theta=-0.83)
            text = json.dumps([result.memory, list(result.counts.items())])
            out[name] = {"bytes": _digest(text.encode()), "values": _digest(text.encode())}
    out["threads of the pool"] = _pool_threads()
    return out


def _run_fork():
    """A run, a fork, the same run in the child: the digests of both and the child's threads."""
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

    name, circ, _ = _table()[3]

    def digest():
        state = DigitalStatevectorSimulator(circ, seed=1).statevector(theta=0.61)
        result = DigitalStatevectorSimulator(circ, seed=9).run(32, theta=0.2)
        return _digest(state.tobytes()) + _digest(json.dumps(result.memory).encode())

    parent = digest()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            text = json.dumps({"digest": digest(), "threads": _pool_threads()})
            os.write(write, text.encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        child = json.loads(f.read())
    _, status = os.waitpid(pid, 0)
    return {"parent": parent, "child": child["digest"], "child threads": child["threads"], "status": status}


def _start(mode, threads, kernels):
    env = dict(os.environ, VELMORA_NUM_THREADS=str(threads), VELMORA_KERNELS=kernels)
    env.pop("OMP_NUM_THREADS", None)
    return subprocess.Popen([sys.executable, __file__, mode], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def _result(child):
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    return json.loads(out)


# ---- the tests ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def runs():
    children = {(path, threads): _start("--table", threads, path) for path in kernel_paths() for threads in THREADS}
    return {key: _result(child) for key, child in children.items()}


@pytest.mark.parametrize("path", kernel_paths())
def test_every_thread_count_gives_the_bits_of_one_thread(runs, path):
    one = runs[(path, 1)]
    for threads in THREADS[1:]:
        run = runs[(path, threads)]
        different = [name for name in one if name != "threads of the pool" and run[name]["bytes"] != one[name]["bytes"]]
        assert different == [], f"{threads} threads, kernels {path}"
        assert run["threads of the pool"] == threads - 1  # beside the caller


def test_every_kernel_path_gives_the_values_of_the_first(runs):
    first = runs[(kernel_paths()[0], 1)]
    for path in kernel_paths()[1:]:
        run = runs[(path, 1)]
        assert [name for name in first if name != "threads of the pool" and run[name]["values"] != first[name]["values"]] == []


def test_a_child_of_fork_runs_on_threads_of_its_own():
    forked = _result(_start("--fork", 4, kernel_paths()[0]))
    assert forked["status"] == 0
    assert forked["child"] == forked["parent"]
    assert forked["child threads"] == 3


if __name__ == "__main__":
    print(json.dumps(_run_table() if sys.argv[1] == "--table" else _run_fork()))
