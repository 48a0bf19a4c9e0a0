"""The simulator at its limits: gates whose targets contradict themselves, Ctrl-C during long native
work (the rewriting passes' sweeps among it), and memory asked for beyond what the process may take.

Every case runs in a subprocess, so that a crash, a hang or an exhausted memory limit fails the
test instead of taking the test run with it; the subprocess ends by simulating a small circuit to
show that the interpreter is still usable.
"""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import H
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator
from numpy_model import NumpyModel

PRELUDE = textwrap.dedent(
    """
    import numpy as np
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.gate import CX, RX, H
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

    def still_usable():
        bell = DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), CX(targets=(0, 1)), Measurement(qubits=(0, 1))))
        assert np.allclose(Sim(bell).statevector(), [2**-0.5, 0, 0, 2**-0.5])
        assert set(Sim(bell, seed=4).run(100).counts) == {"00", "11"}
        print("usable")
    """
)


def run_python(body, timeout=120):
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


# ---- gates whose targets do not agree with themselves ------------------------------------------

# Each setup defines make_gate(): a CX on qubits (0, 1) whose frozen targets field was replaced.

# Targets that report two entries, which the CX matrix fits, and iterate to three.
LYING_TARGETS = """
class Lying(tuple):
    def __len__(self):
        return 2

def make_gate():
    gate = CX(targets=(0, 1))
    object.__setattr__(gate, "targets", Lying((0, 1, 2)))
    return gate
"""

# A list that grows while it is read: reading its second target appends a third.
GROWING_TARGETS = """
class Appending:
    def __init__(self, into):
        self.into = into
    def __index__(self):
        self.into.append(2)
        return 1

def make_gate():
    targets = [0]
    targets.append(Appending(targets))
    gate = CX(targets=(0, 1))
    object.__setattr__(gate, "targets", targets)
    return gate
"""


@pytest.mark.parametrize(
    "setup, expected",
    [
        # The contraction's shape mismatch, as in the numpy algorithm.
        (LYING_TARGETS, ["ValueError"] * 3),
        # The targets as first read, (0, 1), are the ones applied.
        (GROWING_TARGETS, ["applied"] * 3),
    ],
    ids=["length-differs", "grows-while-read"],
)
def test_targets_are_read_once_for_the_checks_and_the_kernel(setup, expected):
    out = run_python(
        setup
        + textwrap.dedent(
            """
        def circuit():
            return DigitalCircuit(n_qubits=3, instructions=(H(targets=(0,)), make_gate(), Measurement(qubits=(0, 1, 2))))

        bell = np.zeros(8, complex)
        bell[[0, 6]] = 2**-0.5
        one = np.eye(8, dtype=complex)
        checks = [
            (lambda: Sim(circuit()).statevector(), lambda sv: np.allclose(sv, bell)),
            # One shot: the growing list is longer for the next one.
            (lambda: Sim(circuit(), seed=1).run(1).counts, lambda counts: set(counts) <= {"000", "110"}),
            (lambda: Sim(circuit())._apply_gate(one[4], make_gate()), lambda sv: np.allclose(sv, one[6])),
        ]
        for call, right in checks:
            try:
                result = call()
            except ValueError:
                print("ValueError")
            else:
                print("applied" if right(result) else f"wrong {result!r}")
        still_usable()
        """
        )
    )
    assert out == expected + ["usable"]


# ---- Ctrl-C --------------------------------------------------------------------------------------

# Each case builds `work`, a call that runs for minutes in native code without the stop.
STATEVECTOR_WORK = """
circuit = DigitalCircuit(n_qubits=24, instructions=tuple(H(targets=(q % 24,)) for q in range(20000)))
sim = Sim(circuit)
work = sim.statevector
"""

# Twelve mid-circuit measurements on 20 qubits: thousands of distinct outcome paths, each computed
# without running any Python code.
RUN_WORK = """
instructions = [H(targets=(q,)) for q in range(20)]
for q in range(12):
    instructions += [Measurement(qubits=(q,)), CX(targets=(q, q + 1)), H(targets=(q + 2,))]
sim = Sim(DigitalCircuit(n_qubits=20, instructions=tuple(instructions)), seed=1)
work = lambda: sim.run(10**6)
"""

# Full sweeps (a gate subclass) over a circuit followed by its mirror image: quadratic in its length.
PASSES_WORK = """
from velmora.quantum.compiler.passes.digital.passes import cancel_inverse_gates

class MyH(H):
    pass

half = [MyH(targets=(q % 7,)) for q in range(30000)]
circuit = DigitalCircuit(n_qubits=7, instructions=tuple(half + half[::-1]))
sim = None
work = lambda: cancel_inverse_gates(circuit)
"""

DEFAULT_HANDLER = "signal.signal(signal.SIGINT, signal.default_int_handler)\nexpected = KeyboardInterrupt\n"

OWN_HANDLER = """
class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop()

signal.signal(signal.SIGINT, stop)
expected = Stop
"""


@pytest.mark.parametrize(
    "work, handler",
    [
        (STATEVECTOR_WORK, DEFAULT_HANDLER),
        (RUN_WORK, DEFAULT_HANDLER),
        (RUN_WORK, OWN_HANDLER),
        (PASSES_WORK, DEFAULT_HANDLER),
    ],
    ids=["statevector", "run", "run-own-handler", "cancel-inverse-gates"],
)
def test_sigint_stops_long_native_work(work, handler):
    code = PRELUDE + "import signal\n" + handler + work + textwrap.dedent(
        """
        print("ready", flush=True)
        try:
            work()
        except expected:
            print("stopped", flush=True)
        if sim is not None:  # the simulator, its cache and its generator still serve
            sim._rng.random()
            sim._cache.get(H(targets=(0,)))
        still_usable()
        """
    )
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate()[1]
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the work did not stop within 10 s of SIGINT")
    assert child.returncode == 0, err
    assert out.splitlines() == ["stopped", "usable"]


# ---- memory ----------------------------------------------------------------------------------------


# Address space for the interpreter as it stands plus 300 MB, so that a run which takes memory
# before checking fails inside the subprocess rather than straining the machine.
LIMIT_ADDRESS_SPACE = """
import resource
with open("/proc/self/statm") as f:
    mapped = int(f.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + 300 * 2**20, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_shots_whose_results_cannot_be_held_fail_before_the_first():
    out = run_python(
        LIMIT_ADDRESS_SPACE
        + textwrap.dedent(
            """
        sim = Sim(DigitalCircuit(n_qubits=1, instructions=(H(targets=(0,)), Measurement(qubits=(0,)))), seed=3)
        for shots in (2**40, 2**25):
            draws = sim._rng.bit_generator.state
            try:
                sim.run(shots)
            except MemoryError as e:
                print(e)
            assert sim._rng.bit_generator.state == draws
        still_usable()
        """
        )
    )
    need = "the per-shot results of {} shots need {} bytes, more than the [0-9]+ bytes of "
    assert re.fullmatch(need.format(2**40, 16 * 2**40) + "memory of this machine", out[0])
    assert re.fullmatch(need.format(2**25, 16 * 2**25) + "address space left to this process", out[1])
    assert out[2:] == ["usable"]


@pytest.mark.parametrize(
    "call",
    [
        "Sim(DigitalCircuit(n_qubits=25, instructions=(H(targets=(0,)),))).statevector()",
        # Each state fits; the states a run holds at once do not.
        "Sim(DigitalCircuit(n_qubits=23, instructions=(H(targets=(0,)), Measurement(qubits=(0,)), H(targets=(1,)),"
        " Measurement(qubits=(1,)))), seed=1).run(10)",
    ],
    ids=["statevector", "run"],
)
def test_a_process_limit_is_a_memory_error_before_allocating(call):
    # With 300 MB of address space left, one 25-qubit state (512 MiB) does not fit, nor do the
    # 23-qubit states (128 MiB each) that a run with mid-circuit measurements holds at once.
    out = run_python(
        LIMIT_ADDRESS_SPACE
        + f"""
try:
    {call}
except MemoryError as e:
    print(e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
still_usable()
"""
    )
    assert len(out) == 2 and out[1] == "usable"
    assert "bytes of address space left to this process" in out[0]


# What a run's shot tree kept, as the simulator's library reports it; address-space limits relative
# to what is mapped now; and the bytes a run's memory check counts, read from its refusal.
TREE = """
import ctypes, json, re, resource
from velmora.quantum.simulator.digital import ketrun

def tree_figures():  # floor, budget, measurement nodes kept (the root included), their bytes
    figures = [ctypes.c_uint64() for _ in range(4)]
    ctypes.CDLL(ketrun.__file__).velmora_shot_tree_last_run(*map(ctypes.byref, figures))
    return [f.value for f in figures]

def limit_to(extra):
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.RLIM_INFINITY))

def unlimited():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def counted_need(sim, n):
    limit_to(16 * 2**n + 2**20)  # one state fits, the run does not
    try:
        sim.run(1)
    except MemoryError as e:
        return int(re.search(r"need ([0-9]+) bytes", str(e)).group(1))
    finally:
        unlimited()
"""


def machine_memory():
    """The lesser of physical memory and this process's cgroup limit, as the tree's budget reads it."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            return min(memory, int(Path(path).read_text()))
        except (OSError, ValueError):
            continue
    return memory


@pytest.mark.skipif(sys.platform != "linux", reason="peak resident memory as Linux reports it")
@pytest.mark.parametrize(
    "n, measurements, shots, limited",
    [
        # The machine can spare every node the shots reach.
        (18, 4, 30, False),
        (20, 12, 3, False),
        # Address space for what the run must hold and 1 MiB more: past its floor the tree keeps
        # nothing, and the run holds as much with 12 measurements as with 4.
        (22, 4, 3, True),
        (22, 12, 3, True),
        (24, 4, 3, True),
        (24, 12, 3, True),
    ],
)
def test_a_run_holds_two_states_and_what_its_tree_keeps(n, measurements, shots, limited):
    out = run_python(
        TREE
        + textwrap.dedent(f"""
        n, k = {n}, {measurements}
        instructions = [H(targets=(q,)) for q in range(n)]
        for q in range(k):  # each into a classical bit of its own
            instructions += [Measurement(qubits=(q,), bits=(n + q,)), H(targets=(q,))]
        instructions.append(Measurement(qubits=tuple(range(n))))
        sim = Sim(DigitalCircuit(n_qubits=n, n_cbits=n + k, instructions=tuple(instructions)), seed=3)
        if {limited}:
            limit_to(counted_need(sim, n) + 2**20)
        def status(key):  # in KiB
            return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1])

        # The peak so far (the imports') reset to the resident memory now, so that the peak after
        # the run is the run's own.
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            print("no reset")
        before = status("VmRSS:")
        histories = {{b[n:] for b in sim.run({shots}).memory}}
        unlimited()
        reached = sum(len({{h[:d] for h in histories}}) for d in range(k + 1))  # measurement nodes
        print(json.dumps([(status("VmHWM:") - before) * 1024, reached] + tree_figures()))
        still_usable()
        """)
    )
    if out[0] == "no reset":
        pytest.skip("the peak resident memory cannot be reset here (/proc/self/clear_refs)")
    peak, reached, floor, budget, kept_nodes, kept_bytes = json.loads(out[0])
    state = 16 * 2**n
    # The budget: a quarter of the machine, never below the floor (16 MiB, or two states up to
    # 256 MiB) that the memory check counts.
    assert floor == min(max(16 * 2**20, 2 * state), 256 * 2**20)
    assert floor <= budget <= max(floor, machine_memory() // 4)
    assert kept_bytes <= (floor + 2**20 if limited else budget)  # 1 KiB of bookkeeping a node
    if not limited:
        assert kept_nodes == reached
    # Besides what the tree keeps, the root's state and the one of the node a shot stands on; two
    # MiB for the interpreter's own allocations (the strings of the results, the gate matrices,
    # the draws' running sums).
    assert peak <= 2 * state + kept_bytes + 2 * 2**20, (peak / state, kept_bytes / state)


# H on qubits 0 and 1 and RX on qubit 2, then mid-circuit measurements in the three bases and a
# conditional gate, then a measurement of the four qubits; each mid-circuit measurement writes a
# classical bit of its own.
RICH_CIRCUIT = """
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import RY, X

def rich_circuit(n):
    x3 = ConditionalInstruction(instruction=X(targets=(3,)), condition=ClassicalCondition(clbits=(n,), value=1))
    return DigitalCircuit(n_qubits=n, n_cbits=n + 4, instructions=(
        H(targets=(0,)), RY(targets=(1,), params=(0.9,)), RX(targets=(2,), params=(0.7,)),
        Measurement(qubits=(0,), bits=(n,)), CX(targets=(0, 2)),
        Measurement(qubits=(1,), bits=(n + 1,), basis="X"), x3,
        Measurement(qubits=(2,), bits=(n + 2,), basis="Y"), H(targets=(3,)),
        Measurement(qubits=(3,), bits=(n + 3,)), Measurement(qubits=(0, 1, 2, 3))))
"""


class PathModel(NumpyModel):
    """The numpy model, recording the measurement nodes its shots reach: a measurement instruction
    and the values its shot drew for the measured qubits before it."""

    def run(self, shots, **kw):
        self.nodes = set()
        return super().run(shots, **kw)

    def init_state(self):
        self.path = ()
        return super().init_state()

    def apply_measurement(self, state, meas, cbits):
        self.nodes.add((id(meas), self.path))
        super().apply_measurement(state, meas, cbits)
        self.path += (tuple(cbits[b] for b in meas.bits),)


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize(
    "n, shots, slack, kept",
    [
        # The floor holds 20 nodes of 768 KiB, the machine can spare the others.
        pytest.param(15, 120, None, "whole", id="kept-whole"),
        # Room for a node or two past the floor (ten nodes of 1.5 MiB).
        pytest.param(16, 120, 20 * 2**20, "part", id="kept-in-part"),
        # The floor holds the root's draw and no node, and nothing past it can be had.
        pytest.param(24, 1, 2**20, "root", id="kept-nothing"),
        pytest.param(18, 12, 2**18, None, id="a-little-above-the-need"),
        pytest.param(18, 12, -(2**20), None, id="a-little-below-the-need"),
    ],
)
def test_seeded_runs_match_the_numpy_model_whatever_the_tree_keeps(n, shots, slack, kept):
    # A run that the memory check admits finishes, with the outcomes of the numpy model; one that
    # it refuses is refused before its first draw.
    out = run_python(
        TREE
        + RICH_CIRCUIT
        + textwrap.dedent(f"""
        n = {n}
        sim = Sim(rich_circuit(n), seed=7)
        if {slack} is not None:
            limit_to(counted_need(sim, n) + {slack})
        draws = sim._rng.bit_generator.state
        try:
            memory = sim.run({shots}).memory
        except MemoryError as e:
            unlimited()
            print(json.dumps(["refused", str(e), sim._rng.bit_generator.state == draws]))
        else:
            unlimited()
            print(json.dumps([memory] + tree_figures()))
        still_usable()
        """),
        timeout=300,
    )
    result = json.loads(out[0])
    if slack is not None and slack < 0:
        assert result[0] == "refused" and " need " in result[1] and result[2] is True, result
        return
    memory, floor, budget, kept_nodes, kept_bytes = result
    ns = {}
    exec(textwrap.dedent(PRELUDE + RICH_CIRCUIT), ns)
    model = PathModel(ns["rich_circuit"](n), seed=7)
    assert memory == model.run(shots)
    reached = len(model.nodes)
    assert {"whole": kept_nodes == reached, "part": kept_bytes > floor and kept_nodes < reached,
            "root": kept_nodes == 1, None: True}[kept], (kept_nodes, reached, kept_bytes, floor)


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_many_small_nodes_are_counted_with_their_bookkeeping():
    # One qubit measured 30 times: nearly every shot takes a new path of 32-byte states, and a node
    # holds far more than its arrays. Under 64 MiB of address space the tree stops keeping before
    # the process runs out.
    out = run_python(
        TREE
        + textwrap.dedent("""
        instructions = []
        for r in range(30):
            instructions += [H(targets=(0,)), Measurement(qubits=(0,), bits=(1 + r,))]
        sim = Sim(DigitalCircuit(n_qubits=1, n_cbits=31, instructions=tuple(instructions)), seed=1)
        limit_to(64 * 2**20)
        memory = sim.run(6000).memory
        unlimited()
        print(len(set(memory)), tree_figures()[2])
        still_usable()
        """)
    )
    paths, kept_nodes = map(int, out[0].split())
    assert paths > 5900 and 0 < kept_nodes < 30 * paths


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_a_node_whose_memory_was_taken_meanwhile_is_not_kept():
    # The run is admitted with room for its floor's nodes; then, as the first node past the root is
    # computed, a parameter's evaluation maps all but 256 KiB of the address space left (and unmaps
    # it two evaluations later: the cache evaluates a new gate's parameters twice). The tree does
    # without that node and keeps no new one; the run finishes with the outcomes of the numpy model.
    code = """
    import mmap, resource
    from velmora.quantum.ir.scalar import Literal
    from velmora.quantum.ir.digital.gate import RY

    class Hog(Literal):
        __slots__ = ()
        armed, calls, held = [False], [0], []

        def _evaluate(self, env):
            if Hog.armed[0]:
                Hog.calls[0] += 1
                if Hog.calls[0] == 1:
                    with open("/proc/self/statm") as f:
                        mapped = int(f.read().split()[0]) * resource.getpagesize()
                    Hog.held.append(mmap.mmap(-1, resource.getrlimit(resource.RLIMIT_AS)[0] - mapped - 2**18))
                elif Hog.calls[0] == 3:
                    Hog.held.clear()
            return super()._evaluate(env)

    n = 16
    hogging = DigitalCircuit(n_qubits=n, instructions=(
        H(targets=(0,)), H(targets=(1,)), Measurement(qubits=(0,)), RY(targets=(2,), params=(Hog(0.9),)),
        Measurement(qubits=(1,)), H(targets=(3,)), Measurement(qubits=(2, 3))))
    """
    out = run_python(
        TREE
        + textwrap.dedent(code)
        + textwrap.dedent("""
        sim = Sim(hogging, seed=5)
        limit_to(counted_need(sim, n) + 2**20)
        Hog.armed[0] = True
        memory = sim.run(40).memory
        unlimited()
        print(json.dumps([memory, Hog.calls[0], tree_figures()[2]]))
        still_usable()
        """)
    )
    memory, calls, kept_nodes = json.loads(out[0])
    assert calls >= 3 and kept_nodes == 1
    ns = {}
    exec(PRELUDE + textwrap.dedent(code), ns)
    assert memory == NumpyModel(ns["hogging"], seed=5).run(40)


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_the_memory_check_counts_what_the_circuit_holds():
    # 24-qubit states of 256 MiB under 600 MiB of address space: a run whose only measurement
    # ends the circuit holds its state and the cdf of its draw (384 MiB), and runs; one with a
    # mid-circuit measurement would hold 2.5 states and is refused, naming the bytes. A register
    # that cannot be made still fails first, as in a shot.
    out = run_python(
        LIMIT_ADDRESS_SPACE.replace("300 * 2**20", "600 * 2**20")
        + """
from types import SimpleNamespace
n = 24
gates = (H(targets=(0,)), CX(targets=(0, 1)))
terminal = DigitalCircuit(n_qubits=n, instructions=gates + (Measurement(qubits=tuple(range(n))),))
print(sorted(Sim(terminal, seed=2).run(40).counts))
mid = DigitalCircuit(n_qubits=n, instructions=gates + (Measurement(qubits=(0,)), H(targets=(0,)), Measurement(qubits=(0, 1))))
for circuit in (mid, SimpleNamespace(n_qubits=n, n_cbits=None, instructions=mid.instructions)):
    try:
        Sim(circuit, seed=2).run(5)
    except (MemoryError, TypeError) as e:
        print(type(e).__name__, e)
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
still_usable()
"""
    )
    zeros = "0" * 22
    assert out[0] == str(["00" + zeros, "11" + zeros])
    need = 2 * 16 * 2**24 + 8 * 2**24 + 256 * 8  # two states, the root's cdf, the other node's running sums
    assert re.fullmatch(
        rf"MemoryError 2\.5 state vectors of 24 qubits need {need} bytes, more than the [0-9]+ bytes of address "
        "space left to this process",
        out[1],
    ), out[1]
    assert out[2].startswith("TypeError")
    assert out[3:] == ["usable"]
