"""The gate-matrix cache: keys, sharing, the literal copy of parametric gates, failures."""

import inspect

import numpy as np
import pytest

import velmora.quantum.ir.scalar as scalar
from velmora.quantum.ir.digital.gate import CX, RX, RY, RZZ, U3, CustomGate, H, UnitaryGate, X
from velmora.quantum.ir.scalar import Variable
from velmora.quantum.simulator.digital import unitab
from velmora.quantum.simulator.digital.unitab import GateMatrixCache

theta = Variable("theta")


@pytest.fixture
def cache():
    return GateMatrixCache()


def test_module_surface():
    assert unitab.__all__ == ["GateMatrixCache"]
    public = {k for k in vars(unitab) if not k.startswith("__")}
    assert public == {"Dict", "np", "NDArray", "Gate", "ParametricGate", "GateMatrixCache"}
    assert "gate-matrix cache" in unitab.__doc__.lower()
    assert GateMatrixCache.__bases__ == (object,)
    assert str(inspect.signature(GateMatrixCache.get)) == "(self, gate: 'Gate', **kwargs) -> 'NDArray'"
    assert vars(GateMatrixCache()) == {"_cache": {}}


def test_fixed_gates_share_one_matrix_per_class(cache):
    a = cache.get(H(targets=(0,)))
    b = cache.get(H(targets=(3,)))
    assert a is b
    np.testing.assert_allclose(a, np.array([[1, 1], [1, -1]]) / np.sqrt(2))
    assert cache.get(CX(targets=(2, 1))) is cache.get(CX(targets=(0, 1)))
    assert list(cache._cache) == [H, CX]


def test_parametric_keys_are_class_and_evaluated_values(cache):
    literal = cache.get(RX(targets=(0,), params=(0.5,)))
    assigned = cache.get(RX(targets=(1,), params=(theta,)), theta=0.5, unused=7.0)
    assert assigned is literal
    np.testing.assert_allclose(literal, RX(targets=(0,), params=(0.5,)).matrix())
    other_class = cache.get(RY(targets=(0,), params=(0.5,)))
    assert other_class is not literal
    gate = RX(targets=(0,), params=(theta,))
    first, second = cache.get(gate, theta=0.1), cache.get(gate, theta=0.2)
    assert first is not second
    assert cache.get(gate, theta=0.1) is first and cache.get(gate, theta=0.2, extra=1) is second
    assert set(cache._cache) == {(RX, (0.5,)), (RY, (0.5,)), (RX, (0.1,)), (RX, (0.2,))}


def test_three_parameter_gate_uses_a_literal_copy(cache, monkeypatch):
    gate = U3(targets=(0,), params=(theta, 2 * theta, 0.25))
    casts = []
    real_cast = scalar.cast
    monkeypatch.setattr(scalar, "cast", lambda v: casts.append(v) or real_cast(v))
    got = cache.get(gate, theta=0.3)
    # The cast is imported when the miss happens, and applied to each evaluated value.
    assert casts == [0.3, 0.6, 0.25]
    np.testing.assert_allclose(got, U3(targets=(0,), params=(0.3, 0.6, 0.25)).matrix())
    cache.get(gate, theta=0.3)
    assert len(casts) == 3  # a hit builds nothing


def test_failures_store_nothing(cache, monkeypatch):
    with pytest.raises(ValueError, match="theta"):
        cache.get(RZZ(targets=(0, 1), params=(theta,)))
    assert cache._cache == {}

    def broken_cast(v):
        raise RuntimeError("no literal")

    monkeypatch.setattr(scalar, "cast", broken_cast)
    with pytest.raises(RuntimeError, match="no literal"):
        cache.get(RX(targets=(0,), params=(1.0,)))
    assert cache._cache == {}

    def failing_matrix():
        raise ZeroDivisionError("bad matrix")

    with pytest.raises(ZeroDivisionError):
        cache.get(CustomGate(targets=(0,), name="bad", matrix_fn=failing_matrix))
    assert cache._cache == {}


@pytest.mark.parametrize(
    "first, second",
    [
        ([[0, 1], [1, 0]], [[1, 0], [0, -1]]),  # equal sizes
        ([[0, 1], [1, 0]], np.eye(4)[[1, 0, 3, 2]]),  # different sizes
    ],
)
def test_unitary_gates_never_receive_another_matrix(cache, first, second):
    a = UnitaryGate.from_array((0,), first)
    b = UnitaryGate.from_array(tuple(range(int(np.log2(len(second))))), second)
    np.testing.assert_array_equal(cache.get(a), np.asarray(first, dtype=complex))
    np.testing.assert_array_equal(cache.get(b), np.asarray(second, dtype=complex))
    assert cache.get(a) is cache.get(a)


def test_custom_gates_never_receive_another_matrix(cache):
    class Unhashable:
        __hash__ = None

        def __init__(self, m):
            self.m = m

        def __call__(self):
            return self.m

    swap = CustomGate(targets=(0,), name="x", matrix_fn=lambda: [[0, 1], [1, 0]])
    phase = CustomGate(targets=(0,), name="z", matrix_fn=lambda: [[1, 0], [0, -1]])
    assert cache.get(swap)[0, 1] == 1 and cache.get(phase)[1, 1] == -1
    assert cache.get(swap) is cache.get(swap)
    # A gate that cannot be a key is computed on every request, never mixed up.
    loose = CustomGate(targets=(0,), name="u", matrix_fn=Unhashable([[1j, 0], [0, 1]]))
    assert cache.get(loose)[0, 0] == 1j
    assert cache.get(X(targets=(0,)))[0, 1] == 1


def test_clear_drops_every_entry(cache):
    before = cache.get(H(targets=(0,)))
    assert cache.clear() is None and cache._cache == {}
    after = cache.get(H(targets=(0,)))
    assert after is not before
    np.testing.assert_array_equal(after, before)


@pytest.mark.parametrize("name", ["gate", "self"])
def test_assignment_colliding_with_a_parameter(cache, name):
    with pytest.raises(TypeError, match=f"GateMatrixCache.get\\(\\) got multiple values for argument '{name}'"):
        cache.get(RX(targets=(0,), params=(theta,)), **{name: 0.5})
