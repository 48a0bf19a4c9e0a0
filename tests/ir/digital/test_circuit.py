"""The digital circuit container and the routine that wraps it."""

from types import SimpleNamespace

import numpy as np
import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit, Instruction  # noqa: F401
from velmora.quantum.ir.routine.digital import DigitalRoutine

# Stand-ins for instruction nodes: the container only stores them.
h0 = SimpleNamespace(targets=(0,))
cx = SimpleNamespace(targets=(2, 1))
meas = SimpleNamespace(qubits=(0, 3), bits=(0, 1))


@pytest.mark.parametrize(
    "kwargs, n_qubits, n_cbits, name",
    [
        (dict(n_qubits=3, instructions=(h0,), n_cbits=1, name="c"), 3, 1, "c"),
        (dict(n_qubits=3, instructions=(h0,), n_cbits=None, name=None), 3, 3, None),
        (dict(n_qubits=3, instructions=(h0,), name="QAOA_p1"), 3, 3, "QAOA_p1"),
        (dict(n_qubits=np.int64(2)), 2, 2, None),
        (dict(instructions=(h0, cx, meas)), 4, 4, None),  # size inferred from the qubits used
        (dict(), 0, 0, None),
    ],
)
def test_construction_shapes(kwargs, n_qubits, n_cbits, name):
    c = DigitalCircuit(**kwargs)
    assert (c.n_qubits, c.n_cbits, c.name) == (n_qubits, n_cbits, name)
    assert type(c.n_qubits) is int and type(c.n_cbits) is int


def test_instructions_are_a_reiterable_tuple_in_order():
    c = DigitalCircuit(n_qubits=4, instructions=iter([h0, cx, meas]))
    assert c.instructions == (h0, cx, meas)
    assert list(c.instructions) == list(c.instructions)
    assert DigitalCircuit(n_qubits=1, instructions=None).instructions == ()


def test_value_semantics_and_immutability():
    a = DigitalCircuit(n_qubits=2, instructions=[h0], name="a")
    assert a == DigitalCircuit(n_qubits=2, instructions=(h0,), n_cbits=2, name="a")
    assert a != DigitalCircuit(n_qubits=2, instructions=(h0,), n_cbits=1, name="a")
    with pytest.raises(AttributeError):
        a.n_qubits = 3
    assert repr(a).startswith("DigitalCircuit(n_qubits=2, instructions=(")
    title = "DigitalCircuit 'a': 2 qubits, 2 classical bits, 1 instructions"
    assert str(a).splitlines()[0] == title


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(n_qubits="3"), TypeError),
        (dict(n_qubits=2.0), TypeError),
        (dict(n_qubits=True), TypeError),
        (dict(n_qubits=-1), ValueError),
        (dict(n_qubits=2, n_cbits=-1), ValueError),
        (dict(n_qubits=2, name=5), TypeError),
    ],
)
def test_bad_fields(kwargs, error):
    with pytest.raises(error):
        DigitalCircuit(**kwargs)


def test_routine_exposes_source_and_circuit():
    c = DigitalCircuit(n_qubits=1)
    r = DigitalRoutine(source=None, circuit=c)
    assert r.circuit is c and r.source is None
    with pytest.raises(TypeError):
        DigitalRoutine(source=None, circuit="not a circuit")
