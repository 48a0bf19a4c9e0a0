"""The simulator among hostile user code: a replaced builtin, builtins of the calling code's own, and
callbacks that raise what no fallback expects.

`zip` is found where a function of the simulator module finds it (the builtins module), not in
the namespace of the code that calls run(), and what it gives is unpacked as the interpreter
unpacks it, on every path a measurement takes: the walk over the outcomes, the measurement in place and the
numpy algorithm. These cases run in a subprocess, since they once crashed the interpreter.
"""

import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CustomGate, H, X
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

PATHS = """
import builtins, json
import numpy as np
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import CX, H, RX
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

real_zip = zip
circuit = DigitalCircuit(n_qubits=3, n_cbits=3, instructions=(
    H(targets=(0,)), RX(targets=(1,), params=(0.7,)), Measurement(qubits=(0, 1), bits=(2, 0)),
    CX(targets=(0, 2)), Measurement(qubits=(2,), bits=(1,), basis="X")))

class Subclassed(Sim):  # run() then calls the methods through self: the measurement in place
    def _init_state(self):
        return super()._init_state()

class OtherGenerator(np.random.Generator):  # the numpy algorithm
    pass

def numpy_path(seed):
    sim = Sim(circuit)
    sim._rng = OtherGenerator(np.random.PCG64(seed))
    return sim

MAKERS = {"walk": lambda seed: Sim(circuit, seed=seed),
          "in place": lambda seed: Subclassed(circuit, seed=seed),
          "numpy": numpy_path}

def run_each(call):
    out = {}
    for path, make in MAKERS.items():
        try:
            out[path] = call(make(5))
        except Exception as e:
            out[path] = [type(e).__name__, str(e)]
    return out

def memory(sim):
    return sim.run(shots=20).memory
"""

CASES = {
    # A replaced builtins.zip that yields lists: unpacked like tuples, the same outcomes.
    "zip yields lists": (
        "builtins.zip = lambda *a: [list(p) for p in real_zip(*a)]",
        "run_each(memory)",
        None,
    ),
    # The caller's own builtins are not the module's: its zip is never called.
    "caller's builtins": (
        "calls = []\n"
        "def own_zip(*a):\n"
        "    calls.append(a)\n"
        "    return [list(p) for p in real_zip(*a)]\n"
        "ns = {'run_each': run_each, 'memory': memory, '__builtins__': {**vars(builtins), 'zip': own_zip}}",
        "[exec('result = run_each(memory)', ns), ns['result'], calls][1]",
        None,
    ),
    "zip yields no pairs": (
        "builtins.zip = lambda *a: [7 for p in real_zip(*a)]",
        "run_each(memory)",
        ["TypeError", "cannot unpack non-iterable int object"],
    ),
    "zip yields triples": (
        "builtins.zip = lambda *a: [p + (0,) for p in real_zip(*a)]",
        "run_each(memory)",
        ["ValueError", "too many values to unpack (expected 2)"],
    ),
    # More pairs than the measurement has qubits (qubit 2 written to bit 0 as well): each pair's
    # own qubit is read.
    "zip yields extra pairs": (
        "measured = ((0, 1), (2,))\n"
        "builtins.zip = lambda *a: list(real_zip(*a)) + [(2, 0)] * (type(a[0]) is tuple and a[0] in measured)",
        "run_each(memory)",
        "extra pairs",
    ),
}


def run_paths(setup, expression):
    code = PATHS + "\nplain = run_each(memory)\n" + setup + f"\nprint(json.dumps([plain, {expression}]))\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_what_zip_gives_is_unpacked_on_every_path(case):
    setup, expression, expected = CASES[case]
    plain, patched = run_paths(setup, expression)
    # The three paths draw the same outcomes from the same seed.
    assert plain["walk"] == plain["in place"] == plain["numpy"]
    if expected is None:
        assert patched == plain
    elif isinstance(expected, list):
        assert patched == {path: expected for path in plain}
    else:
        # Bit 0 ends as the last measurement's qubit 2, which bit 1 holds too; bits 1 and 2 stay.
        assert patched["walk"] == patched["in place"] == patched["numpy"]
        assert [m[1] + m[1:] for m in plain["walk"]] == patched["walk"]


# ---- errors that no fallback expects ----------------------------------------------------------


class RaisesOnce:
    """Raises `error` the first time it is asked to convert or hash itself, then behaves."""

    def __init__(self, error):
        self.error = error

    def fire(self):
        error, self.error = self.error, None
        if error is not None:
            raise error


class Target(RaisesOnce):
    def __init__(self, error, value):
        super().__init__(error)
        self.value = value

    def __index__(self):
        self.fire()
        return self.value


def hashed_gate(hash_fn, **fields):
    """A custom gate of a class of its own whose __hash__ is `hash_fn` (None: unhashable)."""
    return type("HashedGate", (CustomGate,), {"__hash__": hash_fn})(**fields)


def gate_hashing_raise(error):
    once = RaisesOnce(error)
    return hashed_gate(lambda self: (once.fire(), 7)[1], targets=(0,), name="h",
                       matrix_fn=lambda: H(targets=(0,)).matrix())


def with_target(error):
    gate = X(targets=(0,))
    object.__setattr__(gate, "targets", (Target(error, 0),))
    return gate


ERRORS = [KeyboardInterrupt, MemoryError]


@pytest.mark.parametrize("error", ERRORS)
@pytest.mark.parametrize(
    "call",
    [
        # A target's __index__ while the gate is prepared for the numeric core.
        lambda error: Sim(DigitalCircuit(n_qubits=1, instructions=(with_target(error),))).statevector(),
        # A gate's __hash__ while the run decides whether shots can share their paths.
        lambda error: Sim(
            DigitalCircuit(n_qubits=1, instructions=(gate_hashing_raise(error), Measurement(qubits=(0,)))), seed=1
        ).run(shots=2),
        # A condition's `instruction` read while the run decides the same.
        lambda error: Sim(
            DigitalCircuit(
                n_qubits=1,
                instructions=(
                    Measurement(qubits=(0,)),
                    ConditionalInstruction(
                        instruction=gate_hashing_raise(error),
                        condition=ClassicalCondition(clbits=(0,), value=1),
                    ),
                ),
            ),
            seed=1,
        ).run(shots=2),
        # The shot count's bytes check, reading __trunc__ through a __getattr__.
        lambda error: Sim(DigitalCircuit(n_qubits=1, instructions=())).run(shots=ShotsBuffer(error)),
    ],
    ids=["target __index__", "gate __hash__", "guarded gate __hash__", "shots __getattr__"],
)
def test_an_error_no_probe_expects_propagates(call, error):
    with pytest.raises(error):
        call(error)


class ShotsBuffer(bytearray):
    def __new__(cls, error):
        return super().__new__(cls, b"3")

    def __init__(self, error):
        super().__init__(b"3")
        self._once = RaisesOnce(error)

    def __getattr__(self, name):
        self._once.fire()
        raise AttributeError(name)


def test_the_errors_a_probe_expects_still_choose_the_other_path():
    # An unhashable gate is asked for in every shot; a target that is no integer is numpy's.
    unhashable = hashed_gate(None, targets=(0,), name="u", matrix_fn=lambda: X(targets=(0,)).matrix())
    result = Sim(DigitalCircuit(n_qubits=1, instructions=(unhashable, Measurement(qubits=(0,)))), seed=1).run(shots=3)
    assert result.memory == ["1", "1", "1"]
    gate = X(targets=(0,))
    object.__setattr__(gate, "targets", (0.0,))
    with pytest.raises(TypeError):
        Sim(DigitalCircuit(n_qubits=1, instructions=(gate,))).statevector()
    with pytest.raises(TypeError, match="shots must be a number, got bytearray"):
        Sim(DigitalCircuit(n_qubits=1, instructions=())).run(shots=bytearray(b"3"))


class Cancelled(BaseException):
    """A stop from outside that is not an Exception, as a test runner's timeout raises."""


@pytest.mark.parametrize(
    "error, stops_at_once",
    [
        (asyncio.CancelledError, True),
        (Cancelled, True),
        (KeyboardInterrupt, True),
        # An Exception is the error of the node that raised it, met once the block's other shots ran.
        (MemoryError, False),
        (ValueError, False),
    ],
)
def test_a_cancellation_raised_by_user_code_ends_the_walk_at_once(error, stops_at_once):
    # Qubit 0 measured in the uniform superposition: the shots with outcome 0 meet a gate whose
    # function raises, those with outcome 1 (the first shot's, with this seed) one that records its
    # call. The walk visits outcome 0 first; a stop from outside ends the walk there, with the
    # generator where the run found it.
    called = []

    def raising():
        raise error("from the gate's function")

    def recording():
        called.append(1)
        return X(targets=(0,)).matrix()

    def on(value, name, fn):
        return ConditionalInstruction(instruction=CustomGate(targets=(1,), name=name, matrix_fn=fn),
                                      condition=ClassicalCondition(clbits=(0,), value=value))

    circuit = DigitalCircuit(n_qubits=2, n_cbits=2, instructions=(
        H(targets=(0,)), Measurement(qubits=(0,), bits=(0,)), on(0, "raising", raising), on(1, "recording", recording),
        Measurement(qubits=(0, 1))))
    sim = Sim(circuit, seed=1)
    start = sim._rng.bit_generator.state
    with pytest.raises(error):
        sim.run(shots=20)
    assert (called == []) == stops_at_once
    assert (sim._rng.bit_generator.state == start) == stops_at_once
