"""ParameterSpec: parameter vectors to named assignments, start vectors, text form."""

import numpy as np
import pytest

from velmora.quantum.optimizer.knobset import ParameterSpec


@pytest.mark.parametrize(
    "names, stored",
    [
        (["theta", "phi"], ["theta", "phi"]),
        (("theta", "phi"), ["theta", "phi"]),
        ((n for n in ("a", "b", "c")), ["a", "b", "c"]),
        ("ab", ["a", "b"]),  # a string is an iterable of one-character names
        ([], []),
        (["a", "a"], ["a", "a"]),
    ],
)
def test_names_are_stored_as_a_new_list(names, stored):
    spec = ParameterSpec(names)
    assert type(spec.names) is list and spec.names == stored
    assert spec.n == len(spec) == len(stored)
    assert repr(spec) == f"ParameterSpec({stored!r})"


def test_names_are_copied_and_n_is_fixed_at_construction():
    given = ["a", "b"]
    bounds = np.array([[0.0, 1.0], [0.0, 1.0]])
    spec = ParameterSpec(given, bounds=bounds)
    given.append("c")
    assert spec.names == ["a", "b"] and spec.bounds is bounds
    spec.names.append("c")
    assert spec.n == 2 and len(spec) == 2
    assert ParameterSpec(["x"]).bounds is None
    with pytest.raises(TypeError):
        ParameterSpec(3)


def test_bind_maps_names_to_plain_floats_in_order():
    spec = ParameterSpec(["theta", "phi"])
    out = spec.bind([1, 2])
    assert out == {"theta": 1.0, "phi": 2.0}
    assert list(out) == ["theta", "phi"]
    assert all(type(v) is float for v in out.values())
    # strided and read-only float arrays are read as they are
    view = np.arange(6.0)[::3]
    view.setflags(write=False)
    assert spec.bind(view) == {"theta": 0.0, "phi": 3.0}
    assert spec.bind(np.array([1, 2], dtype=np.int8)) == {"theta": 1.0, "phi": 2.0}


@pytest.mark.parametrize("other", ["i1", "i4", "f8"])
def test_bind_reads_a_float_field_of_a_structured_array(other):
    # numpy passes such a field through unchanged; its stride need not be a whole number of doubles
    records = np.zeros(3, dtype=[("angle", "f8"), ("tag", other)])
    records["angle"] = [0.5, 1.5, 2.5]
    assert ParameterSpec(["a", "b", "c"]).bind(records["angle"]) == {"a": 0.5, "b": 1.5, "c": 2.5}


def test_bind_with_repeated_names_keeps_the_last_value_at_the_first_position():
    assert ParameterSpec(["a", "b", "a"]).bind([1, 2, 3]) == {"a": 3.0, "b": 2.0}
    assert list(ParameterSpec(["a", "b", "a"]).bind([1, 2, 3])) == ["a", "b"]


@pytest.mark.parametrize(
    "names, x, shape",
    [
        (["a", "b"], [1.0, 2.0, 3.0], "(3,)"),
        (["a", "b"], [[1.0, 2.0]], "(1, 2)"),
        (["a", "b"], 3.0, "()"),
        ([], [1.0], "(1,)"),
    ],
)
def test_bind_refuses_a_vector_of_another_shape(names, x, shape):
    n = len(names)
    with pytest.raises(ValueError) as err:
        ParameterSpec(names).bind(x)
    assert str(err.value) == f"Expected parameter vector of length {n}, got {shape}."


def test_bind_of_the_empty_spec_and_numpy_conversion_errors():
    assert ParameterSpec([]).bind([]) == {}
    with pytest.raises(ValueError):
        ParameterSpec(["a"]).bind(["x"])  # numpy's own conversion error


def test_args_from_returns_plain_floats_without_a_length_check():
    spec = ParameterSpec(["a", "b"])
    out = spec.args_from(np.array([1, 2, 3]))
    assert out == [1.0, 2.0, 3.0] and type(out) is list and type(out[0]) is float
    assert spec.args_from([[1, 2], [3, 4]]) == [[1.0, 2.0], [3.0, 4.0]]
    with pytest.raises(TypeError):
        spec.args_from(3.0)


def test_zeros_and_random_shapes():
    spec = ParameterSpec(["a", "b", "c"])
    assert spec.zeros().dtype == np.float64 and spec.zeros().tolist() == [0.0, 0.0, 0.0]
    draws = np.concatenate([spec.random() for _ in range(200)])
    assert draws.dtype == np.float64 and draws.shape == (600,)
    assert draws.min() >= 0.0 and draws.max() < 2 * np.pi
    assert ParameterSpec([]).zeros().shape == (0,) and ParameterSpec([]).random().shape == (0,)


@pytest.mark.parametrize("seed, same_as", [(42, 42), (3.7, 3), (True, 1), (np.int64(5), 5)])
def test_random_seed_is_coerced_with_int(seed, same_as):
    spec = ParameterSpec(["a", "b"])
    expected = np.random.default_rng(same_as).uniform(0, 2 * np.pi, size=2)
    assert np.array_equal(spec.random(seed), expected)
    assert np.array_equal(spec.random(seed=seed), spec.random(seed))


def test_random_without_seed_differs_and_bad_seeds_fail():
    spec = ParameterSpec(["a", "b", "c"])
    assert not np.array_equal(spec.random(), spec.random())
    with pytest.raises(TypeError):
        spec.random("3")
    with pytest.raises(ValueError):
        spec.random(-1)  # numpy's generator refuses it


def test_package_reexports_the_class():
    import velmora.quantum.optimizer as optimizer

    assert optimizer.ParameterSpec is ParameterSpec
    assert "ParameterSpec" in optimizer.__all__
