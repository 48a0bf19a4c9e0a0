"""Keyword names that are valid Python text but unusual as C text: a lone surrogate has no UTF-8
form and an embedded NUL ends a C string. The package's functions bind them as a Python function
does: to **kwargs when there is one, otherwise the interpreter's TypeError naming the whole key."""

import pytest

from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.scalar import Variable
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

ODD_NAMES = ["\ud800", "seed\x00x", "t\x00"]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_odd_keyword_goes_to_kwargs(name):
    rx = gate.RX(targets=(0,), params=(Variable("t"),))
    assert rx.bind(**{name: 1.0, "t": 0.5}) == rx.bind(t=0.5)


@pytest.mark.parametrize("name", ODD_NAMES)
def test_odd_keyword_without_kwargs_is_named_whole(name):
    circuit = DigitalCircuit(n_qubits=1, instructions=())
    with pytest.raises(TypeError) as err:
        DigitalStatevectorSimulator(circuit, **{name: 1})
    assert str(err.value) == f"DigitalStatevectorSimulator.__init__() got an unexpected keyword argument '{name}'"
