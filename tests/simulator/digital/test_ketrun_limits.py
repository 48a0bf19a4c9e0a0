"""The simulator at its limits: gates whose targets contradict themselves, Ctrl-C during long native
work (the rewriting passes' sweeps among it), and memory asked for beyond what the process may take.

Every case runs in a subprocess, so that a crash, a hang or an exhausted memory limit fails the
test instead of taking the test run with it; the subprocess ends by simulating a small circuit to
show that the interpreter is still usable.
"""

import functools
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
again = lambda: sim.run(3)  # a run after the stop starts afresh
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
    code = PRELUDE + "import signal\nagain = None\n" + handler + work + textwrap.dedent(
        """
        print("ready", flush=True)
        try:
            work()
        except expected:
            print("stopped", flush=True)
        if sim is not None:  # the simulator, its cache and its generator still serve
            sim._rng.random()
            sim._cache.get(H(targets=(0,)))
            if again is not None:
                again()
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


# The data limit (ulimit -d) counts the private writable memory: every state and buffer.
LIMIT_DATA = """
import resource
with open("/proc/self/statm") as f:
    data = int(f.read().split()[5]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_DATA, (data + 300 * 2**20, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize(
    "limit, unlimit, left",
    [
        (LIMIT_ADDRESS_SPACE, "RLIMIT_AS", "address space"),
        (LIMIT_DATA, "RLIMIT_DATA", "data space"),
    ],
    ids=["address-space", "data"],
)
@pytest.mark.parametrize(
    "call",
    [
        "Sim(DigitalCircuit(n_qubits=25, instructions=(H(targets=(0,)),))).statevector()",
        # Each state fits; the states a run holds at once do not.
        "Sim(DigitalCircuit(n_qubits=24, instructions=(H(targets=(0,)), Measurement(qubits=(0,)), H(targets=(1,)),"
        " Measurement(qubits=(1,)))), seed=1).run(10)",
    ],
    ids=["statevector", "run"],
)
def test_a_process_limit_is_a_memory_error_before_allocating(call, limit, unlimit, left):
    # With 300 MB left, one 25-qubit state (512 MiB) does not fit, nor do the two 24-qubit states
    # (256 MiB each) that a run with mid-circuit measurements holds at least.
    out = run_python(
        limit
        + f"""
try:
    {call}
except MemoryError as e:
    print(e)
resource.setrlimit(resource.{unlimit}, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
still_usable()
"""
    )
    assert len(out) == 2 and out[1] == "usable"
    assert f"bytes of {left} left to this process" in out[0]


# What a run's walk did, as the simulator module reports it (tests/reference/ketrun_test_api.py);
# address-space limits relative to what is mapped now; and the bytes a run's memory check counts.
WALK = f"""
import json, re, resource, sys
sys.path.insert(0, {str(Path(__file__).parents[2] / "reference")!r})
from ketrun_test_api import last_memory_check, set_walk_limits, walk_figures
""" + """
def limit_to(extra):
    with open("/proc/self/statm") as f:
        mapped = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + extra, resource.RLIM_INFINITY))

def unlimited():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def counted_need(circuit, shots):  # what the memory check of such a run counts
    Sim(circuit).run(shots)
    return walk_figures()[0]

def status(key):  # in KiB
    return int(next(line for line in open("/proc/self/status") if line.startswith(key)).split()[1])
"""

# H on qubits 0 and 1 and RX on qubit 2, then mid-circuit measurements in the three bases and a
# conditional gate, then a measurement of the four qubits; each mid-circuit measurement writes a
# classical bit of its own. `rounds` more measurements of qubit 4 after an RY on it follow.
RICH_CIRCUIT = """
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import RY, X

def rich_circuit(n, rounds=0):
    x3 = ConditionalInstruction(instruction=X(targets=(3,)), condition=ClassicalCondition(clbits=(n,), value=1))
    more = []
    for r in range(rounds):
        more += [RY(targets=(4,), params=(0.3 + 0.2 * r,)), Measurement(qubits=(4,), bits=(n + 4 + r,))]
    return DigitalCircuit(n_qubits=n, n_cbits=n + 4 + rounds, instructions=(
        H(targets=(0,)), RY(targets=(1,), params=(0.9,)), RX(targets=(2,), params=(0.7,)),
        Measurement(qubits=(0,), bits=(n,)), CX(targets=(0, 2)),
        Measurement(qubits=(1,), bits=(n + 1,), basis="X"), x3,
        Measurement(qubits=(2,), bits=(n + 2,), basis="Y"), H(targets=(3,)),
        Measurement(qubits=(3,), bits=(n + 3,)), *more, Measurement(qubits=(0, 1, 2, 3))))
"""


@functools.lru_cache(maxsize=None)
def model_run(circuit_code, call, seed, shots):
    """The numpy model's bitstrings for the circuit `call` builds, and its generator's state after."""
    ns = {}
    exec(PRELUDE + textwrap.dedent(circuit_code), ns)
    model = NumpyModel(eval(call, ns), seed=seed)
    return model.run(shots), model.rng.bit_generator.state


@pytest.mark.parametrize(
    "n, rounds, shots, block_bytes, share",
    [
        (5, 0, 1, 0, 0),  # one shot
        (6, 1, 300, 0, 0),  # six measurements in all
        (5, 15, 2000, 0, 0),  # twenty measurements: shots on paths of their own
        (7, 4, 10_000, 0, 0),
        (6, 2, 2500, 100 * 2**10, 0),  # blocks of 1066 shots: three blocks, the last one short
        (5, 15, 700, 32 * 2**10, 0),  # blocks of 163 shots
        # A pool of the root's state and a working one: parents are computed again from an ancestor.
        (6, 6, 400, 0, 1),
        (5, 15, 300, 32 * 2**10, 2 * 16 * 2**5),  # two more states, and blocks
    ],
)
def test_seeded_runs_match_the_numpy_model(n, rounds, shots, block_bytes, share):
    out = run_python(
        WALK
        + RICH_CIRCUIT
        + textwrap.dedent(f"""
        set_walk_limits({block_bytes}, {share})
        sim = Sim(rich_circuit({n}, {rounds}), seed=11)
        result = sim.run({shots})
        print(json.dumps([result.memory, list(result.counts.items()), sim._rng.bit_generator.state["state"],
                          walk_figures()]))
        """),
        timeout=300,
    )
    memory, counts, rng, figures = json.loads(out[0])
    expected, expected_rng = model_run(RICH_CIRCUIT, f"rich_circuit({n}, {rounds})", 11, shots)
    assert memory == expected
    assert counts == [[b, expected.count(b)] for b in dict.fromkeys(expected)]  # order of first occurrence
    assert rng == expected_rng["state"]
    # A shot's uniforms (one per measurement) and 40 bytes of bookkeeping in its block.
    block = block_bytes // (8 * (rounds + 5) + 40) if block_bytes else shots
    assert figures[3] == -(-shots // block)
    assert (figures[5] > 0) == (share != 0), figures  # nodes computed again


# Two measurements of a qubit in the uniform superposition, then a gate whose parameter names an
# unassigned variable: "a" after the outcomes 1, 0 and "b" after 0, 1, each shot failing on the first
# of them it meets. Which fails first depends on the seed.
FAILING_CIRCUIT = """
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import RY
from velmora.quantum.ir.scalar import Variable

def failing_circuit():
    def on(bits, name):
        return ConditionalInstruction(instruction=RY(targets=(1,), params=(Variable(name),)),
                                      condition=ClassicalCondition(clbits=(0, 1), value=bits))
    return DigitalCircuit(n_qubits=2, n_cbits=2, instructions=(
        H(targets=(0,)), Measurement(qubits=(0,), bits=(0,)), H(targets=(0,)), Measurement(qubits=(0,), bits=(1,)),
        on(1, "a"), on(2, "b"), Measurement(qubits=(0, 1))))
"""


# One qubit measured in the uniform superposition; outcome 1 then meets a custom gate whose
# matrix function raises ValueError, outcome 0 one that raises MemoryError.
ERRORS_BY_OUTCOME = """
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CustomGate

def raising(error):
    def matrix():
        raise error("raised by the gate's matrix function")
    return matrix

def errors_by_outcome():
    def on(value, error):
        gate = CustomGate(targets=(1,), name=error.__name__, matrix_fn=raising(error))
        return ConditionalInstruction(instruction=gate, condition=ClassicalCondition(clbits=(0,), value=value))
    return DigitalCircuit(n_qubits=2, n_cbits=2, instructions=(
        H(targets=(0,)), Measurement(qubits=(0,), bits=(0,)), on(1, ValueError), on(0, MemoryError),
        Measurement(qubits=(0, 1))))
"""


@pytest.mark.parametrize("circuit", [(FAILING_CIRCUIT, "failing_circuit()"), (ERRORS_BY_OUTCOME, "errors_by_outcome()")],
                         ids=["unassigned-variables", "value-or-memory-error"])
@pytest.mark.parametrize("block_bytes", [0, 640], ids=["one-block", "blocks-of-10"])
@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5, 6])
def test_a_failing_node_raises_what_the_first_shot_to_meet_a_failure_raises(seed, block_bytes, circuit):
    # The walk meets the nodes out of shot order; the error is the one a shot-by-shot run meets
    # first, whatever its class (a MemoryError of the user's code among them), and the generator
    # is left where that run leaves it, in the first block or a later one.
    code, call = circuit
    out = run_python(
        WALK
        + code
        + textwrap.dedent(f"""
        set_walk_limits({block_bytes}, 0)
        sim = Sim({call}, seed={seed})
        try:
            sim.run(40)
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e), sim._rng.bit_generator.state["state"]]))
        """)
    )
    ns = {}
    exec(PRELUDE + textwrap.dedent(code), ns)
    model = NumpyModel(eval(call, ns), seed=seed)
    with pytest.raises(Exception) as info:
        model.run(40)
    assert json.loads(out[0]) == [type(info.value).__name__, str(info.value), model.rng.bit_generator.state["state"]]


# Gates whose matrices are arrays of an ndarray subclass: numpy applies them, on copies of the
# walk's states, also when a parent is computed again.
NUMPY_GATES = """
from velmora.quantum.ir.digital.gate import RY

class Subarray(np.ndarray):
    pass

class MatrixH(H):
    def matrix(self):
        return super().matrix().view(Subarray)

def numpy_gates():
    return DigitalCircuit(n_qubits=3, n_cbits=4, instructions=(
        H(targets=(0,)), Measurement(qubits=(0,), bits=(0,)), MatrixH(targets=(1,)), RY(targets=(2,), params=(0.4,)),
        Measurement(qubits=(1,), bits=(1,)), MatrixH(targets=(2,)), Measurement(qubits=(2,), bits=(2,)),
        MatrixH(targets=(0,)), Measurement(qubits=(0,), bits=(3,))))
"""


@pytest.mark.parametrize("share", [0, 1], ids=["whole-pool", "parents-again"])
def test_gates_left_to_numpy_match_the_numpy_model(share):
    out = run_python(
        WALK
        + NUMPY_GATES
        + textwrap.dedent(f"""
        set_walk_limits(0, {share})
        print(json.dumps([Sim(numpy_gates(), seed=4).run(200).memory, walk_figures()]))
        """)
    )
    memory, figures = json.loads(out[0])
    assert memory == model_run(NUMPY_GATES, "numpy_gates()", 4, 200)[0]
    assert (figures[5] > 0) == bool(share)


# The dynamic circuit of the benchmarks (tests/reference/circuits.py), in a subprocess.
ROUNDS_CIRCUIT = f"""
import sys
sys.path.insert(0, {str(Path(__file__).parents[2] / "reference")!r})
from circuits import rounds_circuit
"""


@pytest.mark.skipif(sys.platform != "linux", reason="resident memory as Linux reports it")
@pytest.mark.parametrize("n, rounds, shots", [(18, 4, 200), (20, 8, 100), (16, 16, 40)])
def test_a_run_holds_what_its_check_counts_and_gives_it_back(n, rounds, shots):
    # CX on neighbours, RY on every qubit and a measurement into a bit of its own, `rounds` times;
    # then every qubit measured. The peak stays within what the memory check counted, and within a
    # state per measurement level and a few more; after the run (twice in the process) the memory
    # is back.
    out = run_python(
        WALK
        + ROUNDS_CIRCUIT
        + textwrap.dedent(f"""
        circuit = rounds_circuit({n}, {rounds})
        Sim(circuit, seed=1).run(2)  # the cache and the interpreter's own arrays settle
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            print("no reset")
        before = status("VmRSS:")
        results = []
        for _ in range(2):
            Sim(circuit, seed=5).run({shots})
            results.append([status("VmHWM:") * 1024, status("VmRSS:") * 1024, walk_figures()[0]])
        print(json.dumps([before * 1024, results]))
        """),
        timeout=300,
    )
    if out[0] == "no reset":
        pytest.skip("the peak resident memory cannot be reset here (/proc/self/clear_refs)")
    before, results = json.loads(out[0])
    state = 16 * 2**n
    for peak, after, counted in results:
        assert peak - before <= counted + 4 * 2**20, (peak - before, counted)
        assert counted <= (rounds + 4) * state + 64 * 2**20
        assert after - before <= 4 * 2**20, (after - before) / 2**20


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize("slack_kib", [0, 256, 512, 768, 1024])
def test_a_run_at_its_counted_need_finishes_or_is_refused_before_drawing(slack_kib):
    out = run_python(
        WALK
        + RICH_CIRCUIT
        + textwrap.dedent(f"""
        circuit = rich_circuit(12, 3)
        need = counted_need(circuit, 300)
        sim = Sim(circuit, seed=7)
        limit_to(need + {slack_kib} * 1024)
        draws = sim._rng.bit_generator.state
        try:
            memory = sim.run(300).memory
        except MemoryError as e:
            unlimited()
            print(json.dumps(["refused", str(e), sim._rng.bit_generator.state == draws]))
        else:
            unlimited()
            print(json.dumps(["finished", memory]))
        still_usable()
        """),
        timeout=300,
    )
    result = json.loads(out[0])
    if result[0] == "refused":
        assert " need " in result[1] and result[2] is True, result
    else:
        assert result[1] == model_run(RICH_CIRCUIT, "rich_circuit(12, 3)", 7, 300)[0]
    assert out[1:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_the_memory_check_counts_what_the_circuit_holds():
    # 24-qubit states of 256 MiB under 450 MiB of address space: a run whose only measurement
    # ends the circuit holds its state and its draw, and runs; one with three measurements needs
    # two states at least and is refused, naming the bytes of that least plan. A register that
    # cannot be made still fails first, as in a shot.
    out = run_python(
        LIMIT_ADDRESS_SPACE.replace("300 * 2**20", "450 * 2**20")
        + """
from types import SimpleNamespace
n = 24
gates = (H(targets=(0,)), CX(targets=(0, 1)))
terminal = DigitalCircuit(n_qubits=n, instructions=gates + (Measurement(qubits=tuple(range(n))),))
print(sorted(Sim(terminal, seed=2).run(40).counts))
mid = DigitalCircuit(n_qubits=n, instructions=gates + (Measurement(qubits=(0,)), H(targets=(0,)),
                     Measurement(qubits=(1,)), H(targets=(1,)), Measurement(qubits=(0, 1))))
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
    assert re.fullmatch(
        r"MemoryError 2\.0[0-9] state vectors of 24 qubits need [0-9]+ bytes, more than the [0-9]+ bytes of address "
        "space left to this process",
        out[1],
    ), out[1]
    assert out[2].startswith("TypeError")
    assert out[3:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_under_a_limit_the_pool_shrinks_to_two_states_with_the_same_results():
    # 16-qubit states of 1 MiB, six mid-circuit measurements: the least plan (named by the refusal
    # under one state) and limits up to the default plan's need; each run equals the unlimited one
    # bit for bit (bitstrings, counts in order, generator), with as many states as fit.
    out = run_python(
        WALK
        + ROUNDS_CIRCUIT
        + textwrap.dedent("""
        circuit, state = rounds_circuit(16, 6), 16 * 2**16

        def run(extra):
            sim = Sim(circuit, seed=5)
            draws = sim._rng.bit_generator.state
            if extra is not None:
                limit_to(extra)
            try:
                result = sim.run(300)
            except MemoryError as e:
                return {"refused": str(e), "moved": sim._rng.bit_generator.state != draws}
            finally:
                unlimited()
            return {"memory": result.memory, "counts": list(result.counts.items()),
                    "rng": sim._rng.bit_generator.state["state"], "figures": walk_figures()}

        free = run(None)
        least = int(re.search("needs? ([0-9]+) bytes", run(state)["refused"]).group(1))
        runs = {extra: run(extra) for extra in
                (least + int(2**20 * s) for s in (-1, 0.5, 1, 1.25, 2.5, 3.5, 4.5, 5.5, 6.5))}
        print(json.dumps([state, least, free, list(runs.items())]))
        """),
        timeout=300,
    )
    state, least, free, runs = json.loads(out[0])
    assert free["figures"][1] == 7  # a state per measurement level: the default pool
    assert 2 * state < least < 2 * state + 2 * 2**20  # and the bookkeeping: 1 MiB of it for the interpreter
    pools = []
    for extra, got in runs:
        if extra < least:
            assert got["moved"] is False and re.fullmatch(
                r"[0-9.]+ state vectors of 16 qubits need [0-9]+ bytes, more than the [0-9]+ bytes of address space "
                "left to this process", got["refused"]), got
            continue
        assert "refused" not in got, (extra - least, got)
        assert [got["memory"], got["counts"], got["rng"]] == [free["memory"], free["counts"], free["rng"]]
        assert got["figures"][0] <= extra
        pools.append(got["figures"][1])
    assert pools == sorted(pools) and pools[0] == 2 and pools[-1] == 7, pools


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize("case", ["custom-gate", "many-shots"])
@pytest.mark.parametrize("slack_kib", [0, 4, 4096, 8192])
def test_what_a_run_allocates_after_drawing_is_counted(case, slack_kib):
    # A 10-qubit custom gate after a mid-circuit measurement asks the cache for a 16 MiB matrix once
    # the shots have drawn; 3,000,000 shots copy their list of bitstrings into the result. At its
    # counted need and a little more, the run finishes with the unlimited run's results or is
    # refused with the generator unmoved.
    circuit = {
        "custom-gate": "DigitalCircuit(n_qubits=12, instructions=(H(targets=(0,)), Measurement(qubits=(0,)), "
        "CustomGate(targets=tuple(range(2, 12)), name='eye', matrix_fn=lambda: np.eye(1024)), "
        "Measurement(qubits=tuple(range(12)))))",
        "many-shots": "DigitalCircuit(n_qubits=4, instructions=(H(targets=(0,)), H(targets=(1,)), "
        "Measurement(qubits=(0,)), H(targets=(0,)), Measurement(qubits=(0, 1, 2, 3))))",
    }[case]
    shots = 100 if case == "custom-gate" else 3_000_000
    out = run_python(
        WALK
        + textwrap.dedent(f"""
        import hashlib
        from velmora.quantum.ir.digital.gate import CustomGate
        circuit = {circuit}
        reference = hashlib.sha256(" ".join(Sim(circuit, seed=3).run({shots}).memory).encode()).hexdigest()
        need = walk_figures()[0]
        sim = Sim(circuit, seed=3)
        draws = sim._rng.bit_generator.state
        limit_to(need + {slack_kib} * 1024)
        try:
            memory = sim.run({shots}).memory
        except MemoryError as e:
            unlimited()
            print(json.dumps(["refused", str(e), sim._rng.bit_generator.state == draws]))
        else:
            unlimited()
            print(json.dumps(["finished", hashlib.sha256(" ".join(memory).encode()).hexdigest() == reference]))
        still_usable()
        """),
        timeout=300,
    )
    result = json.loads(out[0])
    if result[0] == "refused":  # at most by what the process maps before the check
        assert slack_kib < 4096 and re.search(" needs? [0-9]+ bytes", result[1]) and result[2] is True, result
    else:
        assert result[1] is True
    assert out[1:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_distinct_bitstrings_are_counted_by_the_bits_the_measurements_write():
    # One qubit measured into a 40-bit register: two bitstrings, whatever the shots. The count
    # once reserved room for a distinct bitstring per shot (544 bytes each here). Measured into
    # each of the 40 bits in turn, every shot may have a bitstring of its own: a million of them do
    # not fit in 100 MiB, and the refusal names the bytes, not fractions of a one-qubit state.
    out = run_python(
        WALK
        + textwrap.dedent("""
        wide = DigitalCircuit(n_qubits=1, n_cbits=40, instructions=(H(targets=(0,)), Measurement(qubits=(0,), bits=(17,))))
        counts = Sim(wide, seed=3).run(1_000_000).counts
        print(json.dumps([sorted(counts), walk_figures()[0]]))
        every_bit = DigitalCircuit(n_qubits=1, n_cbits=40, instructions=tuple(
            m for b in range(40) for m in (H(targets=(0,)), Measurement(qubits=(0,), bits=(b,)))))
        limit_to(100 * 2**20)
        try:
            Sim(every_bit, seed=3).run(1_000_000)
        except MemoryError as e:
            print(e)
        """)
    )
    keys, counted = json.loads(out[0])
    assert keys == ["0" * 40, "0" * 17 + "1" + "0" * 22]
    assert counted < 1_000_000 * 40 + 32 * 2**20, counted
    assert re.fullmatch("a run of 1000000 shots on 1 qubit needs [0-9]+ bytes, more than the [0-9]+ bytes of "
                        "address space left to this process", out[1]), out[1]


# Qubit 0 after an H, measured into each of 40 bits in turn, with `between` after each measurement:
# nothing (its outcome holds: two bitstrings), an RX on qubit 1 (another qubit), a rotation of
# qubit 0 itself, or an X-basis measurement of it.
REMEASURED = """
def remeasured(between):
    step = {"nothing": lambda b: (),
            "other-qubit": lambda b: (RX(targets=(1,), params=(0.1,)),),
            "same-qubit": lambda b: (RX(targets=(0,), params=(0.1,)),),
            "x-basis": lambda b: (Measurement(qubits=(0,), bits=(b,), basis="X"),)}[between]
    return DigitalCircuit(n_qubits=2, n_cbits=40, instructions=(H(targets=(0,)), *[
        i for b in range(40) for i in (Measurement(qubits=(0,), bits=(b,)), *step(b))]))
"""


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize("between, settled", [("nothing", True), ("other-qubit", True), ("same-qubit", False),
                                               ("x-basis", False)])
def test_a_qubit_measured_again_untouched_adds_no_bitstrings(between, settled):
    # 100,000 shots: where qubit 0 keeps its value the count holds two bitstrings, not one per shot;
    # otherwise every shot may end apart, and the run admitted at its count finishes as without a
    # limit.
    out = run_python(WALK + REMEASURED + textwrap.dedent(f"""
        circuit = remeasured({between!r})
        free = Sim(circuit, seed=3).run(100000)
        need = last_memory_check()
        sim = Sim(circuit, seed=3)
        limit_to(need)
        try:
            limited = sim.run(100000)
        finally:
            unlimited()
        print(json.dumps([need, len(free.counts), limited.memory == free.memory]))
        """), timeout=300)
    need, distinct, same = json.loads(out[0])
    assert same
    if settled:
        assert distinct == 2 and need < 24 * 2**20, need
    else:
        assert need > 28 * 2**20, need  # room for a bitstring per shot



# The edges of the memory check: circuits whose runs allocate what a count of states and matrices
# alone misses or overstates. Each is counted by what it takes: the cache's entries whole (a gate
# with parameters of its own each), the plain loop's states and its bitstrings (a str of the
# register's width per shot), a custom gate's matrix on the core's path, a unitary's by what is new,
# the distinct bitstrings by the outcomes of the first measurement where its state has few.
EDGES = ROUNDS_CIRCUIT + """
import dataclasses, hashlib
from velmora.quantum.ir.digital.gate import CustomGate, UnitaryGate, X

@dataclasses.dataclass
class Hadamard:  # a dataclass instance cannot be hashed: its gate is asked for in every shot
    def __call__(self):
        return np.array([[1, 1], [1, -1]]) / np.sqrt(2)

def many_rotations(measured):  # a cache entry for each of 20,000 gates
    gates = [RX(targets=(i % 2,), params=(0.001 * i,)) for i in range(20000)]
    if not measured:
        return DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), *gates))
    return DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), Measurement(qubits=(0,)), *gates,
                                                    Measurement(qubits=(0, 1))))

def wide_register():  # the plain loop, a bitstring of 1,000 characters per shot
    return DigitalCircuit(n_qubits=1, n_cbits=1000, instructions=(
        CustomGate(targets=(0,), name="h", matrix_fn=Hadamard()), Measurement(qubits=(0,))))

def one_gate_after_a_measurement(n, kind):
    h = np.array([[1, 1], [1, -1]]) / np.sqrt(2)
    gate = {"custom": lambda: CustomGate(targets=(1,), name="h", matrix_fn=lambda: h),
            "unitary": lambda: UnitaryGate.from_array(tuple(range(2, 11)), np.eye(512)),
            "plain": lambda: CustomGate(targets=(1,), name="h", matrix_fn=Hadamard())}[kind]()
    return DigitalCircuit(n_qubits=n, instructions=(*[H(targets=(q,)) for q in range(n)], Measurement(qubits=(0,)),
                                                    gate, Measurement(qubits=tuple(range(n)))))

def spread_into(n, bits):  # H on every qubit, measured into a register of `bits`: most shots distinct
    return DigitalCircuit(n_qubits=n, n_cbits=bits, instructions=(*[H(targets=(q,)) for q in range(n)],
                                                                  Measurement(qubits=tuple(range(n)))))

def paths_meeting(n):  # each qubit measured mid-circuit into a bit of its own, then all again
    gates = [H(targets=(q,)) for q in range(n)]
    for q in range(n):
        gates += [Measurement(qubits=(q,), bits=(n + q,)), RX(targets=((q + 1) % n,), params=(0.2,))]
    return DigitalCircuit(n_qubits=n, n_cbits=2 * n, instructions=(*gates, Measurement(qubits=tuple(range(n)))))

HELD = np.eye(1024, dtype=complex)

def held_matrix():  # a custom gate whose function returns a 10-qubit matrix it holds already
    return DigitalCircuit(n_qubits=18, instructions=(
        H(targets=(0,)), CustomGate(targets=tuple(range(10)), name="held", matrix_fn=lambda: HELD),
        Measurement(qubits=tuple(range(18)))))

def into_a_wide_register(gate, *after):  # 20 qubits measured into 100,000 bits after `gate`
    return DigitalCircuit(n_qubits=20, n_cbits=100000, instructions=(gate, Measurement(qubits=tuple(range(20))), *after))

def outcome(sim, result):  # a finished call's result and the generator after it, hashed
    if isinstance(result, np.ndarray):
        return hashlib.sha256(result.tobytes()).hexdigest()
    keys = {key: i for i, key in enumerate(result.counts)}  # each bitstring once, however wide
    text = json.dumps([[keys[m] for m in result.memory], list(result.counts.items()),
                       sim._rng.bit_generator.state["state"]])
    return hashlib.sha256(text.encode()).hexdigest()

def limit_data_to(extra):
    with open("/proc/self/statm") as f:
        data = int(f.read().split()[5]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_DATA, (data + extra, resource.RLIM_INFINITY))

def unlimited_data():
    resource.setrlimit(resource.RLIMIT_DATA, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""

# Each case: the circuit's simulator and the call made of it.
EDGE_CASES = {
    "cache-entries": ("many_rotations(True)", "run(1000)"),
    "cache-entries-statevector": ("many_rotations(False)", "statevector()"),
    "plain-loop-bitstrings": ("wide_register()", "run(10000)"),
    "custom-gate": ("one_gate_after_a_measurement(18, 'custom')", "run(200)"),
    "unitary-gate": ("one_gate_after_a_measurement(14, 'unitary')", "run(200)"),
    "plain-loop-states": ("one_gate_after_a_measurement(18, 'plain')", "run(10)"),
    "one-outcome-wide-register": ("into_a_wide_register(X(targets=(0,)))", "run(20000)"),
    "wide-register-bitstrings": ("spread_into(14, 2000)", "run(3000)"),
    "many-mid-circuit-paths": ("rounds_circuit(12, 12)", "run(20000)"),
    "held-custom-matrix": ("held_matrix()", "run(50)"),
    # Far fewer distinct bitstrings than the shots: their strs and the counts dict are counted
    # once the walk has drawn.
    "paths-meeting": ("paths_meeting(12)", "run(20000)"),
    # The result's strs take much of the run: between what the walk holds and the whole (at 7/8 of
    # it), the run is refused after drawing, the generator put back.
    "result-after-the-walk": ("spread_into(14, 4000)", "run(3000)"),
}
# Shapes whose count once took 1.5 to 2.3 times their peak: bitstrings of a wide register at three
# texts each, a distinct bitstring at 624 bytes beside its text, a held matrix counted as three new.
COUNTED_CLOSE = ["wide-register-bitstrings", "many-mid-circuit-paths", "held-custom-matrix", "paths-meeting"]


@functools.lru_cache(maxsize=None)
def edge_reference(case):
    """The bytes the call's check counts, what it adds to the resident memory at its peak, and its
    outcome, in a process of its own."""
    circuit, call = EDGE_CASES[case]
    out = run_python(WALK + EDGES + textwrap.dedent(f"""
        sim = Sim({circuit}, seed=5)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = status("VmRSS:")
        result = sim.{call}
        peak = status("VmHWM:") - before
        print(json.dumps([last_memory_check(), peak * 1024, outcome(sim, result)]))
        """), timeout=300)
    return json.loads(out[0])


@pytest.mark.skipif(sys.platform != "linux", reason="resident memory as Linux reports it")
@pytest.mark.parametrize("case", EDGE_CASES)
def test_a_run_counts_what_it_takes(case):
    # Never less than the peak (what the process maps before its check besides: at most 2 MiB);
    # never more than the peak by a tenth and 2 MiB, where the count once took three states for a
    # gate that takes none, a unitary's matrix three times or the plain loop's states three.
    need, peak, _ = edge_reference(case)
    assert peak <= need + 2 * 2**20, (need, peak)
    assert need <= 1.1 * peak + 2 * 2**20, (need, peak)


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize("limit", ["address-space", "data"])
@pytest.mark.parametrize("case", EDGE_CASES)
def test_the_edges_finish_or_are_refused_before_drawing_under_a_limit(case, limit):
    # At seven eighths of the counted need (first, in a fresh process: past what the walk holds,
    # short of the whole where the result takes much), at the need and 1 MiB more the call
    # finishes with the unlimited call's outcome or is refused with the bytes named and the
    # generator unmoved; down to half of the need nothing else happens: no other error, no abort.
    need, _, expected = edge_reference(case)
    circuit, call = EDGE_CASES[case]
    set_limit, unset = ("limit_to", "unlimited") if limit == "address-space" else ("limit_data_to", "unlimited_data")
    out = run_python(WALK + EDGES + textwrap.dedent(f"""
        results, circuit = [], {circuit}
        for extra in ({need} * 7 // 8, {need}, {need} + 2**20, {need} * 3 // 4, {need} // 2):
            sim = Sim(circuit, seed=5)
            draws = sim._rng.bit_generator.state
            {set_limit}(extra)
            try:
                result = sim.{call}
            except MemoryError as e:
                {unset}()
                results.append(["refused", str(e), sim._rng.bit_generator.state == draws])
            else:
                {unset}()
                results.append(["finished", outcome(sim, result)])
            del sim
        print(json.dumps(results))
        still_usable()
        """), timeout=300)
    for got in json.loads(out[0]):
        if got[0] == "finished":
            assert got[1] == expected
        else:
            assert re.search(" needs? [0-9]+ bytes", got[1]) and got[2] is True, got
    assert out[1:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize("case", COUNTED_CLOSE)
def test_a_run_counted_close_to_its_peak_is_admitted_under_a_limit_above_it(case):
    # Under RLIMIT_AS and RLIMIT_DATA at the unlimited call's peak + 15 % + 16 MiB the call runs,
    # with that call's outcome.
    _, peak, expected = edge_reference(case)
    circuit, call = EDGE_CASES[case]
    out = run_python(WALK + EDGES + textwrap.dedent(f"""
        results = []
        for limit, unlimit in ((limit_to, unlimited), (limit_data_to, unlimited_data)):
            sim = Sim({circuit}, seed=5)
            limit(int(1.15 * {peak}) + 16 * 2**20)
            try:
                results.append(outcome(sim, sim.{call}))
            except MemoryError as e:
                results.append(str(e))
            finally:
                unlimit()
            del sim
        print(json.dumps(results))
        still_usable()
        """), timeout=300)
    assert json.loads(out[0]) == [expected, expected]
    assert out[1:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="resident memory as Linux reports it")
def test_a_run_whose_first_measurement_has_few_outcomes_is_admitted_by_them():
    # 20 qubits measured into 100,000 bits, 20,000 shots: a bitstring of their own per shot would
    # take 6 GB, but the state at the first measurement has one outcome (and the run two, with a
    # measurement of qubit 0 after an H). Under RLIMIT_AS and RLIMIT_DATA at the unlimited run's
    # peak + 10 % + 16 MiB both run, with that run's results. Where the gate before the first
    # measurement fails, the run is refused before drawing if the count of a bitstring per shot
    # does not fit (the outcomes cannot be known), and fails with the gate's error if it does.
    out = run_python(WALK + EDGES + textwrap.dedent("""
        def no_matrix():
            raise ValueError("no matrix")

        results = []
        for circuit in (into_a_wide_register(X(targets=(0,))),
                        into_a_wide_register(X(targets=(0,)), H(targets=(0,)), Measurement(qubits=(0,)))):
            sim = Sim(circuit, seed=5)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            before = status("VmRSS:")
            expected = outcome(sim, sim.run(20000))
            peak = (status("VmHWM:") - before) * 1024
            for limit, unlimit in ((limit_to, unlimited), (limit_data_to, unlimited_data)):
                sim = Sim(circuit, seed=5)
                limit(int(1.1 * peak) + 16 * 2**20)
                try:
                    results.append(outcome(sim, sim.run(20000)) == expected)
                finally:
                    unlimit()
        failing = into_a_wide_register(CustomGate(targets=(0,), name="f", matrix_fn=no_matrix))
        for shots, extra in ((20000, 300 * 2**20), (20, None)):
            sim = Sim(failing, seed=5)
            draws = sim._rng.bit_generator.state
            if extra:
                limit_to(extra)
            try:
                sim.run(shots)
            except (MemoryError, ValueError) as e:
                results.append([type(e).__name__, str(e), sim._rng.bit_generator.state == draws])
            finally:
                unlimited()
        print(json.dumps(results))
        still_usable()
        """), timeout=300)
    results = json.loads(out[0])
    assert results[:4] == [True] * 4
    assert results[4][0] == "MemoryError" and results[4][2] is True
    assert re.fullmatch("a run of 20000 shots on 20 qubits needs [0-9]+ bytes, more than the [0-9]+ bytes of "
                        "address space left to this process", results[4][1]), results[4]
    assert results[5] == ["ValueError", "no matrix", True]
    assert out[1:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_a_run_checked_while_another_is_in_flight_sees_what_that_one_reserved():
    # Run A (main thread) waits in its custom gate's function, which releases the interpreter
    # lock, before it has made the gate's matrix; run B starts then in another thread and holds two
    # 32 MiB states while a variable's value sleeps. Each fits alone under the limit, both do not:
    # B's check sees A's reservation and refuses B before it draws, and A finishes.
    out = run_python(textwrap.dedent("""
        import json, resource, threading, time
        from velmora.quantum.ir.digital.gate import CustomGate, RY
        from velmora.quantum.ir.scalar import Variable

        a_waits = threading.Event()

        def slow_eye():
            a_waits.set()
            time.sleep(0.6)
            return np.eye(1024)

        class Sleepy:
            def __float__(self):
                time.sleep(1.2)
                return 0.3

        def circuit_a():
            return DigitalCircuit(n_qubits=14, instructions=(H(targets=(0,)), Measurement(qubits=(0,)),
                CustomGate(targets=tuple(range(2, 12)), name="eye", matrix_fn=slow_eye),
                Measurement(qubits=tuple(range(14)))))

        def circuit_b():
            return DigitalCircuit(n_qubits=21, instructions=(H(targets=(0,)), Measurement(qubits=(0,)),
                RY(targets=(1,), params=(Variable("t"),)), Measurement(qubits=(0, 1))))

        def run(sim, shots, **kwargs):
            draws = sim._rng.bit_generator.state
            try:
                return sim.run(shots, **kwargs).memory
            except MemoryError as e:
                return [str(e), sim._rng.bit_generator.state == draws]

        a, b, results = Sim(circuit_a(), seed=1), Sim(circuit_b(), seed=2), {}

        def in_thread():
            a_waits.wait()
            results["b"] = run(b, 20, t=Sleepy())

        thread = threading.Thread(target=in_thread)
        thread.start()
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 80 * 2**20, resource.RLIM_INFINITY))
        results["a"] = run(a, 50)
        thread.join()
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        a_waits.clear()
        expected = {"a": run(Sim(circuit_a(), seed=1), 50), "b": run(Sim(circuit_b(), seed=2), 20, t=Sleepy())}
        print(json.dumps([results, expected]))
        still_usable()
        """), timeout=300)
    results, expected = json.loads(out[0])
    assert results["a"] == expected["a"]
    message, unmoved = results["b"]
    assert re.fullmatch(r"(a|[0-9.]+) state vectors? of 21 qubits needs? [0-9]+ bytes, more than the [0-9]+ bytes of "
                        "address space left to this process beside the [0-9]+ bytes reserved by runs in progress",
                        message) and unmoved, results["b"]
    assert out[1:] == ["usable"]


# ---- the plain shot loop: stops and what it holds -----------------------------------------------

# A run whose gate cannot be hashed takes the plain shot loop: its gate's function is called once
# per shot. The stops below come at shot k from the gate's function, from a variable's value as the
# cache converts it, or from a SIGALRM handler while the loop runs.
PLAIN_STOPS = """
import asyncio, dataclasses, json, signal
from velmora.quantum.ir.digital.gate import CustomGate
from velmora.quantum.ir.scalar import Variable

@dataclasses.dataclass
class Counting:  # unhashable; raises `error` at its call `at` (None: never)
    error: type = None
    at: int = 0
    calls: int = 0
    def __call__(self):
        self.calls += 1
        if self.error and self.calls == self.at:
            raise self.error("stop")
        return np.array([[1, 1], [1, -1]]) / np.sqrt(2)

class Angle:  # a variable's value, converted once per shot
    def __init__(self, error=None, at=0):
        self.error, self.at, self.calls = error, at, 0
    def __float__(self):
        self.calls += 1
        if self.error and self.calls == self.at:
            raise self.error("stop")
        return 0.4

def circuit(fn):
    return DigitalCircuit(n_qubits=16, instructions=(CustomGate(targets=(0,), name="h", matrix_fn=fn),
                                                     RX(targets=(1,), params=(Variable("t"),)),
                                                     Measurement(qubits=(0, 1))))

def alarm(signum, frame):
    raise KeyboardInterrupt

def stopped(how, error, at):
    fn, angle, shots = Counting(), Angle(), 60
    if how == "gate":
        fn = Counting(error, at)
    elif how == "value":
        angle = Angle(error, at)
    else:
        shots = 100000
        signal.signal(signal.SIGALRM, alarm)
        signal.setitimer(signal.ITIMER_REAL, at)
    sim = Sim(circuit(fn), seed=3)
    start = sim._rng.bit_generator.state
    try:
        sim.run(shots, t=angle)
        got = "finished"
    except BaseException as e:
        got = type(e).__name__
    signal.setitimer(signal.ITIMER_REAL, 0)
    fn.error = angle.error = None
    unmoved = sim._rng.bit_generator.state == start
    again = sim.run(40, t=Angle()).memory == Sim(circuit(Counting()), seed=3).run(40, t=Angle()).memory
    return [got, unmoved, again]
"""

STOP_CASES = [("gate", "KeyboardInterrupt", 1), ("gate", "KeyboardInterrupt", 37), ("gate", "asyncio.CancelledError", 5),
              ("value", "KeyboardInterrupt", 12), ("value", "asyncio.CancelledError", 1),
              ("alarm", "KeyboardInterrupt", 0.02), ("alarm", "KeyboardInterrupt", 0.3)]


@pytest.mark.parametrize("threads", [1, 8])
def test_a_stop_in_the_plain_loop_leaves_the_generator_where_the_run_found_it(threads, monkeypatch):
    monkeypatch.setenv("VELMORA_NUM_THREADS", str(threads))
    out = run_python(PLAIN_STOPS + textwrap.dedent(f"""
        print(json.dumps([stopped(how, eval(error), at) for how, error, at in {STOP_CASES!r}]))
        still_usable()
        """))
    results = json.loads(out[0])
    for (how, error, at), got in zip(STOP_CASES, results):
        assert got == [error.split(".")[-1], True, True], (how, error, at, got)
    assert out[1:] == ["usable"]


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
@pytest.mark.parametrize("limit", ["address-space", "data"])
def test_the_plain_loop_admitted_into_a_wide_register_finishes(limit):
    # One qubit measured into 100,000 bits, 300 shots: a bitstring of 100,000 characters per shot.
    # From its count to 4 MiB above it the run finishes as the unlimited run, just below the count
    # it is refused before drawing, never admitted to fail.
    set_limit, unset = ("limit_to", "unlimited") if limit == "address-space" else ("limit_data_to", "unlimited_data")
    out = run_python(WALK + EDGES + textwrap.dedent(f"""
        circuit = DigitalCircuit(n_qubits=1, n_cbits=100000, instructions=(
            CustomGate(targets=(0,), name="h", matrix_fn=Hadamard()), Measurement(qubits=(0,))))
        sim = Sim(circuit, seed=5)
        expected = outcome(sim, sim.run(300))
        need = last_memory_check()
        print(json.dumps(need))
        """))
    need = json.loads(out[0])
    for extra in (-2**20, 0, 2**19, 2**21, 2**22):
        got = run_python(WALK + EDGES + textwrap.dedent(f"""
            circuit = DigitalCircuit(n_qubits=1, n_cbits=100000, instructions=(
                CustomGate(targets=(0,), name="h", matrix_fn=Hadamard()), Measurement(qubits=(0,))))
            sim = Sim(circuit, seed=5)
            draws = sim._rng.bit_generator.state
            {set_limit}({need + extra})
            try:
                result = sim.run(300)
            except MemoryError as e:
                {unset}()
                print(json.dumps(["refused", str(e), sim._rng.bit_generator.state == draws]))
            else:
                {unset}()
                print(json.dumps(["finished", outcome(sim, result)]))
            """))
        got = json.loads(got[0])
        if extra >= 0:
            assert got[0] == "finished", (extra, got)
        else:
            assert got[0] == "refused" and got[2] is True, (extra, got)
            assert re.fullmatch("a run of 300 shots on 1 qubit needs [0-9]+ bytes, more than .*", got[1]), got


@pytest.mark.skipif(sys.platform != "linux", reason="address space as Linux reports it")
def test_a_statevector_beside_another_paused_in_its_gate_is_not_charged_that_state_twice():
    # Thread A's statevector() of 23 qubits (128 MiB) waits in its custom gate's function, its
    # state made; thread B's of 23 qubits asks for its own beside it. Under a limit that leaves
    # both their counts and 6 MiB, B is admitted and both give the unlimited states.
    out = run_python(WALK + EDGES + textwrap.dedent("""
        import threading
        a_waits, a_goes_on, go = threading.Event(), threading.Event(), threading.Event()

        def paused():
            a_waits.set()
            a_goes_on.wait()
            return np.array([[0, 1], [1, 0]])

        def circuit(pause):
            gates = (CustomGate(targets=(1,), name="x", matrix_fn=paused),) if pause else (RX(targets=(1,), params=(0.3,)),)
            return DigitalCircuit(n_qubits=23, instructions=(H(targets=(0,)), *gates, H(targets=(2,))))

        def digest(state):  # without a copy of the state
            return hashlib.sha256(memoryview(state)).hexdigest()

        Sim(circuit(False)).statevector()  # the pool's threads made
        a_goes_on.set()
        expected = [digest(Sim(circuit(pause)).statevector()) for pause in (True, False)]
        needs = []
        for pause in (True, False):
            Sim(circuit(pause)).statevector()
            needs.append(last_memory_check())
        a_goes_on.clear()
        a_waits.clear()
        results = {}

        def in_thread():
            go.wait()
            results["a"] = digest(Sim(circuit(True)).statevector())

        thread = threading.Thread(target=in_thread)
        thread.start()
        limit_to(sum(needs) + 6 * 2**20)
        go.set()
        a_waits.wait()
        try:
            results["b"] = digest(Sim(circuit(False)).statevector())
        except MemoryError as e:
            results["b"] = str(e)
        a_goes_on.set()
        thread.join()
        unlimited()
        print(json.dumps([[results.get("a"), results["b"]], expected]))
        still_usable()
        """), timeout=300)
    results, expected = json.loads(out[0])
    assert results == expected
    assert out[1:] == ["usable"]
