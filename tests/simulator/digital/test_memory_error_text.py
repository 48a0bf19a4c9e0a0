"""The MemoryError raised before a state vector too large for the machine is allocated names the
exact number of bytes it would need, however many qubits."""

import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import H
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator


@pytest.mark.parametrize(
    "n, text",
    [
        (44, "a state vector of 44 qubits needs 281474976710656 bytes, more than the "),
        (60, "a state vector of 60 qubits needs 18446744073709551616 bytes, more than this machine can address"),
        (70, "a state vector of 70 qubits needs 18889465931478580854784 bytes, more than this machine can address"),
    ],
)
def test_memory_error_names_the_bytes(n, text):
    sim = DigitalStatevectorSimulator(DigitalCircuit(n_qubits=n, instructions=(H(targets=(0,)),)))
    with pytest.raises(MemoryError) as info:
        sim.statevector()
    assert str(info.value).startswith(text)
    assert str(info.value).endswith(("bytes of memory of this machine", "can address"))
