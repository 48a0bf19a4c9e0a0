"""The gradient functions: parameter-shift rule and finite differences."""

import inspect

import numpy as np
import pytest

from velmora.quantum.optimizer import gradient as gradient_module
from velmora.quantum.optimizer.gradient import FiniteDiffGradient, parameter_shift_gradient


class Recorder:
    """A cost function that remembers every vector it receives (as a copy) and can scribble."""

    def __init__(self, fn, scribble=False):
        self.fn, self.scribble, self.seen, self.received = fn, scribble, [], []

    def __call__(self, v):
        self.seen.append(v.copy())
        self.received.append(v)
        value = self.fn(v)
        if self.scribble:
            v[...] = 99.0
        return value


def test_module_frame():
    assert gradient_module.__all__ == ["parameter_shift_gradient", "FiniteDiffGradient"]
    assert gradient_module._PARAMETER_SHIFT_GATES == {
        "RX", "RY", "RZ", "Phase", "U1", "CRX", "CRY", "CRZ", "CPhase", "RXX", "RYY", "RZZ"
    }
    sig = inspect.signature(parameter_shift_gradient)
    assert list(sig.parameters) == ["f", "x", "shift"]
    assert sig.parameters["shift"].default == 1.5707963267948966
    assert type(sig.parameters["shift"].default) is float
    assert parameter_shift_gradient.__module__ == "velmora.quantum.optimizer.gradient"


# ---- parameter shift ------------------------------------------------------------------------------


def test_shift_rule_value_on_a_sinusoid():
    assert parameter_shift_gradient(lambda v: np.sin(v[0]), [0.3]) == pytest.approx([np.cos(0.3)], abs=1e-15)


@pytest.mark.parametrize("shift", [np.pi / 2, 0.1, 1])
def test_shift_rule_calls_f_2n_times_in_order_and_never_writes_x(shift):
    x = np.array([0.5, -1.0, 2.0])
    f = Recorder(lambda v: float(v @ [1.0, 2.0, 3.0]), scribble=True)
    g = parameter_shift_gradient(f, x, shift)
    s = float(shift)
    expected = []
    for i in range(3):
        e = np.eye(3)[i] * s
        expected += [x + e, x - e]
    assert len(f.seen) == 6
    for got, want in zip(f.seen, expected):
        assert np.array_equal(got, want)
    assert all(v is not x for v in f.received)
    assert np.array_equal(x, [0.5, -1.0, 2.0])
    assert g == pytest.approx(np.array([1.0, 2.0, 3.0]) * s / np.sin(s))


def test_shift_rule_on_empty_integer_and_two_dimensional_points():
    f = Recorder(lambda v: 1.0)
    out = parameter_shift_gradient(f, [])
    assert out.dtype == np.float64 and out.shape == (0,) and f.seen == []
    f = Recorder(lambda v: float(v.sum()))
    assert parameter_shift_gradient(f, [1, 2]).dtype == np.float64
    assert f.seen[0].dtype == np.float64
    # a 2-D point moves whole rows; one component per row
    out = parameter_shift_gradient(lambda v: float(v.sum()), [[1.0, 2.0], [3.0, 4.0]])
    assert out == pytest.approx([np.pi, np.pi])


def test_shift_of_zero_gives_numpy_nan_and_inf_with_a_warning():
    values = iter([1.0, 1.0, 2.0, 1.0])
    with pytest.warns(RuntimeWarning):
        out = parameter_shift_gradient(lambda v: next(values), [0.0, 0.0], shift=0)
    assert np.isnan(out[0]) and np.isposinf(out[1])


def test_shift_rule_failures_happen_before_or_stop_the_calls():
    f = Recorder(lambda v: 0.0)
    with pytest.raises(TypeError):
        parameter_shift_gradient(f, [1.0], shift="1")
    with pytest.raises(TypeError):
        parameter_shift_gradient(f, 3.0)  # len() of a 0-d array
    assert f.seen == []

    def failing(v):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        parameter_shift_gradient(failing, [1.0, 2.0])
    with pytest.raises(TypeError):
        parameter_shift_gradient(lambda v: "text", [1.0])


# ---- finite differences ---------------------------------------------------------------------------


def test_finite_diff_construction():
    g = FiniteDiffGradient()
    assert (g.eps, g.method) == (0.0001, "central")
    g = FiniteDiffGradient(1, "forward")
    assert g.eps == 1.0 and type(g.eps) is float and g.method == "forward"
    assert list(inspect.signature(FiniteDiffGradient.gradient).parameters) == ["self", "f", "x"]


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (dict(eps="x", method=None), TypeError, None),  # eps is checked first
        (dict(method=None), TypeError, None),
        (dict(method=StrSub("central")), TypeError, None),
        (dict(method="Central"), ValueError, "Unknown method 'Central'."),
        (dict(method="upwind"), ValueError, "Unknown method 'upwind'."),
    ],
)
def test_finite_diff_constructor_checks(kwargs, exc, message):
    with pytest.raises(exc) as err:
        FiniteDiffGradient(**kwargs)
    if message:
        assert str(err.value) == message


@pytest.mark.parametrize("method, expected", [("central", 2.0), ("forward", 2.001), ("backward", 1.999)])
def test_finite_diff_schemes(method, expected):
    g = FiniteDiffGradient(eps=0.001, method=method)
    f = lambda v: v[0] ** 2  # noqa: E731
    assert g.gradient(f, [1.0]) == pytest.approx([expected], abs=1e-9)
    assert np.array_equal(g(f, [1.0]), g.gradient(f, [1.0]))


@pytest.mark.parametrize("method, calls", [("central", 6), ("forward", 4), ("backward", 4)])
def test_finite_diff_call_counts_and_the_unshifted_call(method, calls):
    x = np.array([1.0, 2.0, 3.0])
    f = Recorder(lambda v: float(v.sum()), scribble=True)
    FiniteDiffGradient(0.5, method)(f, x)
    assert len(f.seen) == calls
    if method == "central":
        assert all(v is not x for v in f.received)
        assert np.array_equal(x, [1.0, 2.0, 3.0])
        assert np.array_equal(f.seen[0], [1.5, 2.0, 3.0]) and np.array_equal(f.seen[1], [0.5, 2.0, 3.0])
    else:
        # the first call gets the caller's own array; a scribbling f changes it
        assert f.received[0] is x and np.array_equal(f.seen[0], [1.0, 2.0, 3.0])
        assert np.array_equal(x, [99.0, 99.0, 99.0])


@pytest.mark.parametrize("method, calls", [("central", 0), ("forward", 1), ("backward", 1)])
def test_finite_diff_on_an_empty_point(method, calls):
    f = Recorder(lambda v: 0.0)
    out = FiniteDiffGradient(method=method)(f, [])
    assert out.shape == (0,) and out.dtype == np.float64 and len(f.seen) == calls


def test_finite_diff_reads_its_attributes_at_each_call():
    g = FiniteDiffGradient(eps=0.001)
    g.method = "anything else"  # not validated: backward differences
    assert g.gradient(lambda v: v[0] ** 2, [1.0]) == pytest.approx([1.999])
    g.method, g.eps = "forward", 0.5
    assert g.gradient(lambda v: v[0] ** 2, [1.0]) == pytest.approx([2.5])


@pytest.mark.parametrize(
    "method, expected",
    [
        # component i: shift by the step f left at its previous call, divide by the step f just set
        ("central", [24.0, 24.0]),  # (12.25 - 6.25) / (2 * 0.125), then (9.765625 - 8.265625) / 0.0625
        ("forward", [12.5, 12.25]),  # (10.5625 - 9) / 0.125 and (9.765625 - 9) / 0.0625
        ("backward", [11.5, 11.75]),
    ],
)
def test_finite_diff_divides_by_the_step_read_after_f_returns(method, expected):
    g = FiniteDiffGradient(eps=0.5, method=method)

    def halving_cost(v):
        g.eps /= 2
        return float(v.sum() ** 2)

    assert g.gradient(halving_cost, [1.0, 2.0]).tolist() == expected


def test_finite_diff_zero_step_divides_python_floats_by_zero():
    f = Recorder(lambda v: float(v[0]))
    with pytest.raises(ZeroDivisionError):
        FiniteDiffGradient(eps=0)(f, [1.0, 2.0])
    assert len(f.seen) == 2  # both calls for component 0 came first
    with pytest.warns(RuntimeWarning):
        out = FiniteDiffGradient(eps=0)(lambda v: np.float64(v[0]), [1.0])
    assert np.isnan(out[0])


def test_call_uses_an_overridden_gradient():
    class Fixed(FiniteDiffGradient):
        def gradient(self, f, x):
            return np.full(len(x), 7.0)

    assert Fixed()(lambda v: 0.0, [1.0, 2.0]).tolist() == [7.0, 7.0]
