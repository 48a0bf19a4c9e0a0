"""The simulator at its limits: gates whose targets contradict themselves, Ctrl-C during long native
work (the rewriting passes' sweeps among it), and memory asked for beyond what the process may take.

Every case runs in a subprocess, so that a crash, a hang or an exhausted memory limit fails the
test instead of taking the test run with it; the subprocess ends by simulating a small circuit to
show that the interpreter is still usable.
"""

import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import H
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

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


@pytest.mark.skipif(sys.platform != "linux", reason="peak resident memory as Linux reports it")
@pytest.mark.parametrize(
    "n, measurements, states",
    [
        # Besides the shot tree's budget (2 states up to 23 qubits, 256 MiB from 24 on), the root's
        # state and the one of the node a shot stands on, however many measurements there are.
        (20, 12, 2 + 2),
        (22, 4, 2 + 2),
        (22, 12, 2 + 2),
        (24, 4, 2 + 1),
        (24, 12, 2 + 1),
    ],
)
def test_a_run_with_mid_circuit_measurements_holds_two_states_besides_the_budget(n, measurements, states):
    out = run_python(
        f"""
        import resource
        n = {n}
        instructions = [H(targets=(q,)) for q in range(n)]
        for q in range({measurements}):
            instructions += [Measurement(qubits=(q,)), H(targets=(q,))]
        instructions.append(Measurement(qubits=tuple(range(n))))
        sim = Sim(DigitalCircuit(n_qubits=n, instructions=tuple(instructions)), seed=3)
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
        sim.run(3)
        print((status("VmHWM:") - before) * 1024 / (16 * 2**n))
        still_usable()
        """
    )
    if out[0] == "no reset":
        pytest.skip("the peak resident memory cannot be reset here (/proc/self/clear_refs)")
    # Two MiB for the interpreter's own allocations during the run (the strings of the results,
    # the gate matrices, the draws' running sums).
    assert float(out[0]) <= states + 2 * 2**20 / (16 * 2**n), out[0]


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
