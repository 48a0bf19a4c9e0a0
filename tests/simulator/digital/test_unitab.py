"""The gate-matrix cache: keys, sharing, the literal copy of parametric gates, failures."""

import contextlib
import inspect
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import velmora
import velmora.quantum.ir.digital.gate as gate_module
import velmora.quantum.ir.scalar as scalar
from velmora.quantum.ir.digital.gate import (
    CPhase, CRX, CRY, CRZ, CX, RX, RXX, RY, RYY, RZ, RZZ, U1, U2, U3, CustomGate, H, ParametricGate, Phase,
    U, UnitaryGate, X,
)
from velmora.quantum.ir.scalar import Literal, Max, Min, Scalar, Variable, cast
from velmora.quantum.simulator.digital import unitab
from velmora.quantum.simulator.digital.unitab import GateMatrixCache

theta = Variable("theta")


@pytest.fixture
def cache():
    return GateMatrixCache()


def test_module_surface():
    assert unitab.__all__ == ["GateMatrixCache"]
    public = {k for k in vars(unitab) if not k.startswith("__")}
    assert public == {"Dict", "np", "NDArray", "Gate", "ParametricGate", "GateMatrixCache", "_C_API"}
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


# ---- the standard gate classes' own route and the generic one ------------------------------------
#
# For the standard parametric classes with the methods and globals their modules installed, the
# gate module evaluates the parameters with the scalar system's rules and makes the literal copy's
# matrix in C++, with no Python code run; everything else goes the generic way (the gate's
# _eval_params, cast, the copy's constructor and matrix()). The generic route is forced by replacing
# ParametricGate._eval_params with a function that calls it.

t, u = Variable("t"), Variable("u")
inf, nan = math.inf, math.nan
# A NaN of other bits than the interpreter's own: a literal of it evaluates to the interpreter's.
signed_nan = float(np.array(0xFFF8000000000123, dtype=np.uint64).view(np.float64))


def with_fields(gate, **fields):
    """`gate` with fields set past the record's validation, as no constructor would accept them."""
    for name, value in fields.items():
        object.__setattr__(gate, name, value)
    return gate


def python_calls(fn, *args, **kwargs):
    """fn(*args, **kwargs)'s result (or the error it raised) and the qualified names of the Python
    functions it ran."""
    calls = []

    def profile(frame, event, arg):
        if event == "call":
            calls.append(frame.f_code.co_qualname)

    sys.setprofile(profile)
    try:
        result = fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 -- compared by the caller
        result = e
    finally:
        sys.setprofile(None)
    return result, calls


@contextlib.contextmanager
def generic_route():
    """Every parametric request in the block takes the generic route."""
    own = ParametricGate.__dict__["_eval_params"]

    def _eval_params(self, **kwargs):
        return own(self, **kwargs)

    with pytest.MonkeyPatch.context() as m:
        m.setattr(ParametricGate, "_eval_params", _eval_params)
        yield


def request(gate, kwargs):
    """Two equal requests on a new cache: what the first returned (or raised), the Python functions
    it ran, whether the second returned the same object, and the cache's entries."""
    cache = GateMatrixCache()
    got, calls = python_calls(cache.get, gate, **kwargs)
    # A NaN made by arithmetic is a new object at every evaluation, so such a key is never found again.
    hit = not isinstance(got, Exception) and cache.get(gate, **kwargs) is got
    return got, calls, hit, list(cache._cache.items())


def float_bits(values):
    return np.array(values, dtype=float).view(np.uint64).tolist()


def assert_same_matrix(a, b):
    assert type(a) is type(b) is np.ndarray and type(a.base) is type(b.base)
    assert (a.dtype, a.shape, a.strides) == (b.dtype, b.shape, b.strides)
    flags = ("C_CONTIGUOUS", "F_CONTIGUOUS", "OWNDATA", "WRITEABLE", "ALIGNED")
    assert [a.flags[f] for f in flags] == [b.flags[f] for f in flags]
    assert a.tobytes() == b.tobytes()


# (gate, assignments, whether the miss runs no Python code at all)
ROUTE_CASES = {
    **{
        cls.__name__: (cls(targets=tuple(range(n)), params=tuple(0.37 * (i + 1) - 1.1 for i in range(k))), {}, True)
        for cls, n, k in [(RX, 1, 1), (RY, 1, 1), (RZ, 1, 1), (Phase, 1, 1), (U1, 1, 1), (U2, 1, 2), (U3, 1, 3),
                          (U, 1, 3), (CRX, 2, 1), (CRY, 2, 1), (CRZ, 2, 1), (CPhase, 2, 1), (RXX, 2, 1),
                          (RYY, 2, 1), (RZZ, 2, 1)]
    },
    "far targets": (CRZ(targets=(7, 2), params=(0.5,)), {}, True),
    "variable": (RX(targets=(0,), params=(t,)), {"t": 0.25, "unused": "x"}, True),
    "int assignment": (RY(targets=(0,), params=(t,)), {"t": 3}, True),
    "bool assignment": (RZ(targets=(0,), params=(t,)), {"t": True}, True),
    "expressions": (U3(targets=(0,), params=(2 * t, -u, t / 3 + u)), {"t": 0.7, "u": -1.5}, True),
    # min() and max() keep the first of equal operands: here 0.0 and -0.0.
    "min and max": (U2(targets=(0,), params=(Min([t, u, 0.5]), Max([u, t]))), {"t": 0.0, "u": -0.0}, True),
    "assigned variable": (RXX(targets=(1, 0), params=(t.assign(t=0.125),)), {"t": 9.0}, True),
    "negative zero": (RZ(targets=(0,), params=(-0.0,)), {}, True),
    "infinities": (U3(targets=(0,), params=(inf, -inf, 1e308)), {}, True),
    "subnormal": (Phase(targets=(0,), params=(t,)), {"t": 5e-324}, True),
    "text assignment": (RX(targets=(0,), params=(t,)), {"t": "1.5"}, True),
    "numpy assignment": (RX(targets=(0,), params=(t,)), {"t": np.float64(0.5)}, True),
    "nan literal": (RX(targets=(0,), params=(nan,)), {}, False),
    "nan assignment": (CPhase(targets=(0, 1), params=(t,)), {"t": signed_nan}, False),
    "nan in an expression": (U3(targets=(0,), params=(t, 0.5, t * 2)), {"t": signed_nan}, False),
    "deep expression": (RY(targets=(0,), params=(((((t + 1) * 2 + 1) * 2 + 1) * 2 + 1) * 2 + 1,)), {"t": 0.5}, True),
    "numpy targets": (with_fields(RX(targets=(0,), params=(0.5,)), targets=(np.int64(3),)), {}, False),
}


@pytest.mark.parametrize("gate, kwargs, standard", ROUTE_CASES.values(), ids=ROUTE_CASES.keys())
def test_standard_route_matches_the_generic_one(gate, kwargs, standard):
    fast, calls, hit, entries = request(gate, kwargs)
    with generic_route():
        generic, _, generic_hit, generic_entries = request(gate, kwargs)
    assert (calls == []) == standard, calls
    assert_same_matrix(fast, generic)
    assert hit == generic_hit and len(entries) == len(generic_entries)
    assert entries[0][1] is fast and generic_entries[0][1] is generic
    for (key, value), (generic_key, generic_value) in zip(entries, generic_entries):
        assert key[0] is generic_key[0] is type(gate)
        assert type(key[1]) is tuple and all(type(v) is float for v in key[1])
        assert float_bits(key[1]) == float_bits(generic_key[1])
        assert_same_matrix(value, generic_value)
        if not any(math.isnan(v) for v in key[1]):
            assert key == generic_key and hash(key) == hash(generic_key)


# Requests that fail on either route, with the same error and nothing stored.
ERROR_CASES = {
    "unassigned": (RX(targets=(0,), params=(t,)), {}),
    "text": (RX(targets=(0,), params=(t,)), {"t": "x"}),
    "complex": (RX(targets=(0,), params=(t,)), {"t": 1j}),
    "none": (RY(targets=(0,), params=(t,)), {"t": None}),
    "int too large": (RZ(targets=(0,), params=(t,)), {"t": 10**400}),
    "division by zero": (RX(targets=(0,), params=(1 / t,)), {"t": 0}),
    "min of nothing": (U2(targets=(0,), params=(Min([]), 0.5)), {}),
    "too many targets": (with_fields(RX(targets=(0,), params=(0.5,)), targets=(0, 1)), {}),
    "repeated targets": (with_fields(CRX(targets=(0, 1), params=(0.5,)), targets=(1, 1)), {}),
    "negative target": (with_fields(RZZ(targets=(0, 1), params=(0.5,)), targets=(0, -1)), {}),
    "too many parameters": (with_fields(RX(targets=(0,), params=(0.5,)), params=(cast(0.5), cast(0.25))), {}),
    "too few parameters": (with_fields(U3(targets=(0,), params=(0.5, 0.5, 0.5)), params=(cast(0.5),)), {}),
}


@pytest.mark.parametrize("gate, kwargs", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_failures_are_the_generic_route_s(gate, kwargs):
    fast, _, _, entries = request(gate, kwargs)
    with generic_route():
        generic, _, _, generic_entries = request(gate, kwargs)
    assert isinstance(fast, Exception) and isinstance(generic, Exception)
    assert (type(fast), str(fast)) == (type(generic), str(generic))
    assert entries == generic_entries == []


def spy(monkeypatch, owner, name, calls):
    """Replace owner.name by a function that records the call and does what the original does."""
    original = inspect.getattr_static(owner, name)

    def recorded(*args, **kwargs):
        calls.append(name)
        return original(*args, **kwargs)

    monkeypatch.setattr(owner, name, recorded)


# What a miss on RX(0.5) calls of each replaced method or global: _eval_params and the scalar
# evaluation run for the key, again for the copy's parameters, and once more in the copy's matrix().
PATCH_CASES = [
    (ParametricGate, "_eval_params", 3),
    (RX, "matrix", 1),
    (RX, "__init__", 1),
    (Scalar, "__call__", 3),
    (Literal, "_evaluate", 3),
    (Scalar, "_init_fields", 1),
    (scalar, "cast", 1),
    (scalar, "Literal", 1),
    (scalar, "_to_decimal", 1),
]


@pytest.mark.parametrize("owner, name, count", PATCH_CASES, ids=[f"{o.__name__}.{n}" for o, n, _ in PATCH_CASES])
def test_replaced_methods_and_globals_are_called(monkeypatch, owner, name, count):
    gate = RX(targets=(0,), params=(0.5,))
    with monkeypatch.context() as m:
        calls = []
        spy(m, owner, name, calls)
        got = GateMatrixCache().get(gate)
        assert calls == [name] * count
    assert_same_matrix(got, gate.matrix())
    # Put back, the standard route is taken again.
    again, python = python_calls(GateMatrixCache().get, gate)
    assert python == []
    assert_same_matrix(again, got)


class Difference(scalar.Add):
    __slots__ = ()

    def _apply(self, a, b):
        return a - b


class Total(scalar.Max):
    __slots__ = ()
    _pick = sum


class Loose(Variable):  # no __slots__: its instances have a __dict__
    pass


# Parameters whose scalar classes or methods are not the scalar system's own, and what replaces a
# method for the request (None: nothing).
SCALAR_OVERRIDES = {
    "subclass _apply": (RX(targets=(0,), params=(Difference(t, 0.25) * 2,)), None),
    "subclass _pick": (U2(targets=(0,), params=(Total([t, 1.0]), -t)), None),
    "instance attribute": (
        CRZ(targets=(1, 0), params=(with_fields(Loose("t"), _evaluate=lambda env: 0.125) + t,)), None),
    "replaced _apply": (RZZ(targets=(0, 1), params=(t * 3,)), (scalar.Mul, "_apply")),
    "replaced _pick": (U3(targets=(0,), params=(Min([t, 0.5]), t, t)), (scalar.Min, "_pick")),
    "replaced literal _evaluate": (RY(targets=(0,), params=(t + 1,)), (Literal, "_evaluate")),
}


@pytest.mark.parametrize("gate, replaced", SCALAR_OVERRIDES.values(), ids=SCALAR_OVERRIDES.keys())
def test_scalar_overrides_are_called_as_on_the_generic_route(monkeypatch, gate, replaced):
    ran = []
    if replaced is not None:
        spy(monkeypatch, *replaced, ran)
    fast, _, _, entries = request(gate, {"t": 0.75})
    fast_ran, ran[:] = list(ran), []
    with generic_route():
        generic, _, _, generic_entries = request(gate, {"t": 0.75})
    assert fast_ran == ran
    assert_same_matrix(fast, generic)
    assert [key for key, _ in entries] == [key for key, _ in generic_entries]


def test_subclasses_and_instance_attributes_take_the_generic_route(cache):
    class Doubled(RX):
        def matrix(self):
            return 2 * RX.matrix(self)

    got = cache.get(Doubled(targets=(0,), params=(t,)), t=0.5)
    assert_same_matrix(got, 2 * RX(targets=(0,), params=(0.5,)).matrix())
    assert list(cache._cache)[-1] == (Doubled, (0.5,))

    # An instance attribute stands in for the method on this gate only, for its key and its copy's
    # parameters (the copy is a new gate with the class's own method).
    gate = with_fields(RX(targets=(0,), params=(t,)), _eval_params=lambda **kwargs: (0.25,))
    got = cache.get(gate, t=0.5)
    assert list(cache._cache)[-1] == (RX, (0.25,))
    assert_same_matrix(got, RX(targets=(0,), params=(0.25,)).matrix())


def test_gate_module_scale_is_read_at_request_time(monkeypatch, cache):
    gate = U2(targets=(0,), params=(0.5, 0.25))
    monkeypatch.setattr(gate_module, "_SQRT2_INV", 0.5)
    got, python = python_calls(cache.get, gate)
    assert python == []
    assert_same_matrix(got, gate.matrix())
    monkeypatch.setattr(gate_module, "_SQRT2_INV", 1)  # not a float: numpy scales it
    assert_same_matrix(GateMatrixCache().get(gate), gate.matrix())


def test_methods_replaced_before_the_cache_module_loads_are_called():
    code = textwrap.dedent(
        """
        from velmora.quantum.ir.digital import gate
        from velmora.quantum.ir import scalar
        calls = []
        own_matrix, own_evaluate = gate.RY.matrix, scalar.Literal._evaluate
        gate.RY.matrix = lambda self: calls.append("matrix") or own_matrix(self)
        scalar.Literal._evaluate = lambda self, env: calls.append("evaluate") or own_evaluate(self, env)
        from velmora.quantum.simulator.digital.unitab import GateMatrixCache
        GateMatrixCache().get(gate.RY(targets=(0,), params=(0.5,)))
        print(calls)
        """
    )
    env = dict(os.environ, PYTHONPATH=str(Path(velmora.__file__).resolve().parents[1]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[0] == str(["evaluate"] * 2 + ["matrix", "evaluate"])
