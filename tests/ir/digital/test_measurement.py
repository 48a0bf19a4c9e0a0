"""The measurement node and its basis enumeration."""

import copy
import dataclasses
import pickle
from enum import Enum

import pytest
from pydantic.v1 import ValidationError

from velmora.quantum.ir.digital import measurement as measurement_module
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis

B = MeasurementBasis


def failures(**kwargs):
    """The (field, message) entries of the validation error that construction raises."""
    with pytest.raises(ValidationError) as info:
        Measurement(**kwargs)
    return [(e["loc"][0], e["msg"]) for e in info.value.errors()]


def test_module_surface():
    assert measurement_module.__all__ == ["MeasurementBasis", "Measurement"]
    assert measurement_module.__doc__.splitlines()[0] == "Measurement IR nodes for digital quantum circuits."
    public = {k for k in vars(measurement_module) if not k.startswith("__")}
    assert public == {"Enum", "Optional", "Tuple", "validator", "dataclass", "MeasurementBasis", "Measurement"}
    assert Measurement.__doc__.splitlines()[0] == "Measurement operation on one or more qubits."


def test_basis_is_a_str_enum_looked_up_by_value():
    assert MeasurementBasis.__bases__ == (str, Enum)
    assert MeasurementBasis.__doc__ == "Measurement basis options."
    assert [(m.name, m.value) for m in MeasurementBasis] == [("Z", "Z"), ("X", "X"), ("Y", "Y")]
    assert MeasurementBasis("Y") is B.Y and MeasurementBasis(B.X) is B.X
    assert B.X == "X" and str(B.X) == "MeasurementBasis.X"
    for bad in ("y", "W", None):
        with pytest.raises(ValueError):
            MeasurementBasis(bad)


def test_defaults_and_coercions():
    m = Measurement(qubits=[0, 1])
    assert type(m.qubits) is tuple and m.qubits == (0, 1)
    assert m.bits is m.qubits  # omitted bits become the very qubits tuple
    assert m.basis is B.Z
    assert Measurement(qubits=(3,), bits=None).bits == (3,)
    given = Measurement(qubits=(0, 1), bits=[5, 5], basis="Y")  # repeated bits are fine
    assert given.bits == (5, 5) and type(given.bits) is tuple
    assert given.basis is B.Y  # the member itself, so identity dispatch works
    assert Measurement((2,), (7,), "X") == Measurement(qubits=(2,), bits=(7,), basis=B.X)  # positional order


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(qubits=()), [("qubits", "Measurement must target at least one qubit.")]),
        (
            dict(qubits=(), bits=(0,)),
            [
                ("qubits", "Measurement must target at least one qubit."),
                ("bits", "bits length 1 must match qubits length 0."),
            ],
        ),
        (dict(qubits=[0, -1]), [("qubits", "Qubit indices must be non-negative: (0, -1)")]),
        (dict(qubits=(-1,)), [("qubits", "Qubit indices must be non-negative: (-1,)")]),
        (dict(qubits=(-1,), bits=()), [("qubits", "Qubit indices must be non-negative: (-1,)")]),
        # negative is checked before duplicate, unlike the gate targets
        (dict(qubits=(2, -1, 2)), [("qubits", "Qubit indices must be non-negative: (2, -1, 2)")]),
        (dict(qubits=(1, 1)), [("qubits", "Duplicate qubit indices: (1, 1)")]),
        (dict(qubits=(0, 1), bits=(0,)), [("bits", "bits length 1 must match qubits length 2.")]),
        # length before sign
        (dict(qubits=(0, 1), bits=(0, -1, 2)), [("bits", "bits length 3 must match qubits length 2.")]),
        (dict(qubits=(0, 1), bits=[0, -1]), [("bits", "Classical bit indices must be non-negative: (0, -1)")]),
    ],
)
def test_validator_messages_and_order(kwargs, expected):
    assert failures(**kwargs) == expected


@pytest.mark.parametrize(
    "kwargs, field",
    [
        (dict(qubits="ab"), "qubits"),
        (dict(qubits=(0, "x")), "qubits"),
        (dict(qubits=(0,), bits=5), "bits"),
        (dict(qubits=(0,), basis="y"), "basis"),
        (dict(qubits=(0,), basis="Q"), "basis"),
    ],
)
def test_library_conversion_failures(kwargs, field):
    assert [f for f, _ in failures(**kwargs)] == [field]


def test_missing_qubits_is_a_type_error():
    with pytest.raises(TypeError):
        Measurement(bits=(0,))


def test_validators_callable_on_the_class():
    assert Measurement._check_qubits((3, 1)) == (3, 1)
    q = (0, 1)
    assert Measurement._check_bits(None, values={"qubits": q}) is q
    assert Measurement._check_bits(None, values={}) == ()
    with pytest.raises(ValueError, match="bits length 2 must match qubits length 0."):
        Measurement._check_bits((0, 1), values={})


@pytest.mark.parametrize(
    "m, label, text",
    [
        (Measurement(qubits=[0, 1]), "Measure(Z)", "Measure[0,1] \u2192 c[0,1]"),
        (Measurement(qubits=(0, 1), bits=(2, 3), basis=B.X), "Measure(X)", "Measure[0,1] \u2192 c[2,3]"),
        (Measurement(qubits=(4,), basis="Y"), "Measure(Y)", "Measure[4] \u2192 c[4]"),
        (Measurement(qubits=(10, 2), bits=(2, 2)), "Measure(Z)", "Measure[10,2] \u2192 c[2,2]"),
    ],
)
def test_label_and_text_form(m, label, text):
    assert m.print_node() == label
    assert str(m) == text


def test_children_is_a_new_empty_dict():
    m = Measurement(qubits=(0,))
    first = m.children()
    first["x"] = 1
    assert m.children() == {} and m.children() is not m.children()


def test_value_semantics_and_frozenness():
    m = Measurement(qubits=[0, 1])
    same = Measurement(qubits=(0, 1), bits=(0, 1), basis="Z")
    assert m == same and hash(m) == hash(same)
    assert m != Measurement(qubits=(0, 1), bits=(1, 0))
    assert m != Measurement(qubits=(0, 1), basis=B.X)
    assert repr(m) == "Measurement(qubits=(0, 1), bits=(0, 1), basis=<MeasurementBasis.Z: 'Z'>)"
    for field in ("qubits", "bits", "basis"):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(m, field, (9,))
        with pytest.raises(dataclasses.FrozenInstanceError):
            delattr(m, field)
    assert (m.qubits, m.bits, m.basis) == ((0, 1), (0, 1), B.Z)


@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_copy_and_pickle_keep_the_record(duplicate):
    m = Measurement(qubits=(2, 0), basis="Y")
    twin = duplicate(m)
    assert twin == m and twin.basis is B.Y and str(twin) == "Measure[2,0] \u2192 c[2,0]"
    assert twin.bits is twin.qubits
    assert pickle.loads(pickle.dumps(Measurement.print_node)) is Measurement.print_node
