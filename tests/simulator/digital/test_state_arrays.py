"""The states the simulator hands out are arrays as `np.zeros` makes them: numpy's own, owning their
data (no base), of exactly 2**n amplitudes, contiguous, writeable, and resizable in place. Their
data also starts on a 64-byte boundary, which the wide kernels rely on for their speed, and a large
zeroed state is mapped as numpy's own would be: lazily, with the same huge-page advice.
"""

import sys

import numpy as np
import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import CX, RZ, H
from velmora.quantum.simulator.digital import ketrun
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim
from numpy_model import NumpyModel

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:  # numpy 1.x
    from numpy.core.multiarray import get_handler_name


def entangling(n):
    gates = [H(targets=(q,)) for q in range(n)]
    gates += [CX(targets=(q, q + 1)) for q in range(n - 1)]
    gates += [RZ(targets=(q,), params=(0.3 + 0.1 * q,)) for q in range(n)]
    return DigitalCircuit(n_qubits=n, instructions=tuple(gates))


# Each maker gives the simulator's array and the model's for the same state.
MAKERS = {
    "statevector": lambda sim, model: (sim.statevector(), model.statevector()),
    "_init_state": lambda sim, model: (sim._init_state(), model.init_state()),
    "_apply_gate": lambda sim, model: (
        sim._apply_gate(sim._init_state(), H(targets=(1,))),
        model.apply_gate(model.init_state(), H(targets=(1,))),
    ),
}


def assert_own_aligned_state(state, dim):
    assert type(state) is np.ndarray and state.dtype == np.complex128
    assert state.flags.owndata and state.base is None
    assert state.shape == (dim,)
    assert state.flags.c_contiguous and state.flags.writeable
    assert state.ctypes.data % 64 == 0


# n = 17 is past the size from which passes are shared among threads.
@pytest.mark.parametrize("n", [3, 17])
@pytest.mark.parametrize("maker", sorted(MAKERS))
def test_states_are_the_callers_own_and_resize(maker, n):
    c = entangling(n)
    state, expected = MAKERS[maker](Sim(c), NumpyModel(c))
    assert_own_aligned_state(state, 2**n)
    np.testing.assert_allclose(state, expected, atol=1e-12)

    # Growing and shrinking in place keeps the leading amplitudes, zero-fills the rest, and leaves
    # the data on a line each time (the allocator may move the block by any multiple of 16).
    kept = state.copy()
    for size in (2**n + 5, 3, 2**n + 4099, 40, 2**(n + 1)):
        state.resize(size, refcheck=False)
        common = min(size, kept.size)
        np.testing.assert_array_equal(state[:common], kept[:common])
        assert not state[common:].any()
        assert_own_aligned_state(state, size)
        kept = state.copy()
    state[:] = 1j  # still writeable after the moves
    assert (state == 1j).all()


def test_numpys_own_allocator_is_back_after_a_state_is_made(monkeypatch):
    before = get_handler_name()
    Sim(entangling(4)).statevector()
    assert get_handler_name() == before

    class RefusingNumpy:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def zeros(*args, **kwargs):
            raise RuntimeError("refused")

    monkeypatch.setattr(ketrun, "np", RefusingNumpy())
    with pytest.raises(RuntimeError, match="refused"):
        Sim(entangling(4))._init_state()
    assert get_handler_name() == before


def vm_flags(address):
    """The VmFlags of the mapping holding `address`, as /proc/self/smaps lists them."""
    inside = False
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split(" ", 1)[0]
            if "-" in head and not head.endswith(":"):
                lo, hi = (int(x, 16) for x in head.split("-"))
                inside = lo <= address < hi
            elif inside and line.startswith("VmFlags:"):
                return set(line.split()[1:])
    raise AssertionError(f"no mapping holds {address:#x}")


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@pytest.mark.skipif(sys.platform != "linux", reason="mappings as Linux reports them")
def test_a_large_state_is_mapped_as_numpys_own_array():
    # 2**24 amplitudes (256 MiB): only the pages written become resident, and the mapping gets the
    # huge-page advice numpy gives its own large arrays (np.empty's: numpy 1.x gives none to
    # np.zeros), or none where numpy's setting or the system leaves it out.
    before = resident_bytes()
    state = Sim(DigitalCircuit(n_qubits=24, instructions=()))._init_state()
    assert resident_bytes() - before < 16 * 2**20
    assert state[0] == 1 and state.flags.owndata

    plain = np.empty(2**24, dtype=complex)
    last = state.ctypes.data + state.nbytes - 1
    assert ("hg" in vm_flags(last)) == ("hg" in vm_flags(plain.ctypes.data + plain.nbytes - 1))
