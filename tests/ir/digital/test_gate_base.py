"""The gate module's load, its record machinery and the base records Gate, ParametricGate,
UnitaryGate and CustomGate."""

import abc
import collections
import copy
import dataclasses
import importlib.machinery
import inspect
import json
import math
import pickle
import subprocess
import sys
import typing

# Records declared in this file resolve their inherited string annotations against this module's
# globals, as any user module must: Tuple and Scalar are imported for that.
from typing import Tuple

import numpy as np
import numpy.typing
import pydantic.v1
import pytest
from pydantic.v1 import ValidationError, validator
from pydantic.v1.dataclasses import dataclass

import velmora.quantum.ir.digital.gate as gate
from velmora.quantum.ir.digital.gate import (
    CX,
    CCX,
    CZ,
    RX,
    U3,
    CustomGate,
    Gate,
    H,
    ParametricGate,
    UnitaryGate,
    X,
)
from velmora.quantum.ir.scalar import Literal, Scalar, UnboundVariableError, Variable, cast

ALL = [
    "Gate", "ParametricGate", "H", "X", "Y", "Z", "S", "Sdg", "T", "Tdg", "SX", "CX", "CY", "CZ",
    "SWAP", "CCX", "CSWAP", "RX", "RY", "RZ", "Phase", "U1", "U2", "U3", "U", "CRX", "CRY", "CRZ",
    "CPhase", "RXX", "RYY", "RZZ", "UnitaryGate", "CustomGate",
]
CREATION_ORDER = ALL[:11] + ["SXdg"] + ALL[11:]
CLASSES = [getattr(gate, name) for name in CREATION_ORDER]

EMPTY = "Gate must act on at least one qubit."

theta = Variable("theta")


def errors(excinfo):
    """(field, message, type) of every entry of a validation error."""
    return [(e["loc"][0], e["msg"], e["type"]) for e in excinfo.value.errors()]


def own_functions(cls):
    """Names of the functions the class body defines (validators and class methods included), in
    definition order."""
    fn_type = type(vars(Gate)["print_node"])
    out = []
    for name, value in vars(cls).items():
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, fn_type):
            out.append(name)
    return out


# -- loading --------------------------------------------------------------------------------------


def test_module_is_a_compiled_extension():
    assert isinstance(gate.__spec__.loader, importlib.machinery.ExtensionFileLoader)
    assert gate.__doc__.startswith("Gate IR nodes for digital (gate-based) quantum computing.")


def test_globals_in_load_order():
    names = list(vars(gate))
    imports = ["abstractmethod", "Tuple", "np", "NDArray", "validator", "dataclass", "Scalar"]
    order = imports + ["__all__", "_SQRT2_INV"] + CREATION_ORDER
    assert [n for n in names if n in order] == order
    assert gate.abstractmethod is abc.abstractmethod
    assert gate.Tuple is typing.Tuple
    assert gate.np is np
    assert gate.NDArray is numpy.typing.NDArray
    assert gate.validator is pydantic.v1.validator
    assert gate.dataclass is pydantic.v1.dataclasses.dataclass
    assert gate.Scalar is Scalar and gate.cast is cast
    assert [c.__name__ for c in CLASSES] == CREATION_ORDER


def test_public_names_and_star_import():
    assert type(gate.__all__) is list and gate.__all__ == ALL
    namespace = {}
    exec("from velmora.quantum.ir.digital.gate import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)
    from velmora.quantum.ir.digital.gate import SXdg

    assert SXdg is gate.SXdg


def test_sqrt2_inv_is_one_over_sqrt_two():
    assert type(gate._SQRT2_INV) is float
    assert gate._SQRT2_INV == 1.0 / np.sqrt(2.0) == 0.7071067811865475
    assert gate._SQRT2_INV != np.sqrt(0.5)


# -- class and method metadata ----------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES, ids=CREATION_ORDER)
def test_class_and_function_names(cls):
    assert cls.__module__ == "velmora.quantum.ir.digital.gate"
    assert cls.__qualname__ == cls.__name__
    assert type(cls) is type
    assert cls.__doc__
    for name in own_functions(cls):
        fn = vars(cls)[name]
        fn = getattr(fn, "__func__", fn)
        assert fn.__name__ == name
        assert fn.__qualname__ == f"{cls.__name__}.{name}"
        assert fn.__module__ == "velmora.quantum.ir.digital.gate"


@pytest.mark.parametrize(
    "cls, members",
    [
        (Gate, ["_check_targets", "matrix", "adjoint", "print_node", "children", "__str__"]),
        (ParametricGate, ["children", "bind", "_eval_params"]),
        (UnitaryGate, ["_check_unitary", "from_array", "matrix", "adjoint", "print_node", "children"]),
        (CustomGate, ["matrix", "print_node", "children"]),
    ],
)
def test_members_in_definition_order(cls, members):
    assert own_functions(cls) == members


def test_validators_are_pydantic_class_methods_taking_cls_and_v():
    for cls in CLASSES:
        for name in own_functions(cls):
            if not name.startswith("_check"):
                continue
            member = vars(cls)[name]
            assert isinstance(member, classmethod)
            sig = inspect.signature(member.__func__)
            assert str(sig) == "(cls, v)"
            assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
            assert member.__func__.__annotations__ == {}
            fields, config = member.__validator_config__
            assert not (config.pre or config.always or config.each_item)
    value = (0, 3)
    assert Gate._check_targets(value) is value
    assert H._check_single((0,)) == (0,)


def test_only_from_array_is_a_class_method_besides_validators():
    for cls in CLASSES:
        for name in own_functions(cls):
            member = vars(cls)[name]
            assert not isinstance(member, (staticmethod, property))
            if isinstance(member, classmethod) and not name.startswith("_check"):
                assert (cls, name) == (UnitaryGate, "from_array")
        assert not any(isinstance(m, property) for m in vars(cls).values())


def test_field_annotations_are_strings_in_declaration_order():
    assert vars(Gate)["__annotations__"] == {"targets": "Tuple[int, ...]"}
    assert vars(ParametricGate)["__annotations__"] == {"params": "Tuple[Scalar, ...]"}
    assert vars(UnitaryGate)["__annotations__"] == {"unitary": "Tuple[Tuple[Tuple[float, float], ...], ...]"}
    assert vars(CustomGate)["__annotations__"] == {"name": "str", "matrix_fn": "object"}
    fields = lambda cls: [(f.name, f.type, f.default) for f in dataclasses.fields(cls)]
    missing = dataclasses.MISSING
    assert fields(ParametricGate) == [
        ("targets", "Tuple[int, ...]", missing),
        ("params", "Tuple[Scalar, ...]", missing),
    ]
    assert [f[0] for f in fields(UnitaryGate)] == ["targets", "unitary"]
    assert [f[0] for f in fields(CustomGate)] == ["targets", "name", "matrix_fn"]


@pytest.mark.parametrize(
    "fn, annotations, doc",
    [
        (Gate.matrix, {"return": "NDArray"}, "Return the unitary matrix of this gate as a complex numpy array."),
        (Gate.adjoint, {"return": "'Gate'"}, "Return the Hermitian conjugate (inverse) of this gate."),
        (Gate.print_node, {"return": "str"}, None),
        (Gate.children, {"return": "dict"}, None),
        (Gate.__str__, {"return": "str"}, None),
        (ParametricGate.children, {"return": "dict"}, None),
        (ParametricGate.bind, {"return": "'ParametricGate'"},
         "Return a new gate with scalar variables replaced by given values."),
        (ParametricGate._eval_params, {"return": "Tuple[float, ...]"}, "Evaluate all parameters to float values."),
        (UnitaryGate.from_array.__func__,
         {"targets": "Tuple[int, ...]", "arr": "NDArray", "return": "'UnitaryGate'"},
         "Construct a UnitaryGate from a complex numpy array."),
        (UnitaryGate.matrix, {"return": "NDArray"}, None),
        (UnitaryGate.adjoint, {"return": "'UnitaryGate'"}, None),
        (UnitaryGate.print_node, {"return": "str"}, None),
        (UnitaryGate.children, {"return": "dict"}, None),
        (CustomGate.matrix, {"return": "NDArray"}, None),
        (CustomGate.print_node, {"return": "str"}, None),
        (CustomGate.children, {"return": "dict"}, None),
    ],
    ids=lambda x: getattr(x, "__qualname__", "")[:40] or None,
)
def test_method_annotations_and_docstrings(fn, annotations, doc):
    assert fn.__annotations__ == annotations
    if doc is None:
        assert fn.__doc__ is None
    else:
        assert fn.__doc__.split("\n")[0] == doc


def test_signatures():
    assert str(inspect.signature(Gate.matrix)) == "(self) -> 'NDArray'"
    assert str(inspect.signature(ParametricGate.bind)) == "(self, **assignments) -> \"'ParametricGate'\""
    assert str(inspect.signature(ParametricGate._eval_params)) == "(self, **kwargs) -> 'Tuple[float, ...]'"
    assert list(inspect.signature(UnitaryGate.from_array).parameters) == ["targets", "arr"]


@pytest.mark.parametrize(
    "g",
    [
        H(targets=(0,)),
        RX(targets=(1,), params=(theta,)),
        RX(targets=(1,), params=(0.5,)),
        UnitaryGate.from_array((0,), np.array([[0, 1j], [1, 0]])),
        CustomGate(targets=(0,), name="eye", matrix_fn=np.eye),
    ],
    ids=lambda g: type(g).__name__,
)
@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, lambda g: pickle.loads(pickle.dumps(g))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_gates_copy_and_pickle(g, duplicate):
    twin = duplicate(g)
    assert type(twin) is type(g) and twin == g and str(twin) == str(g)


@pytest.mark.parametrize("fn", [Gate.matrix, Gate.adjoint, ParametricGate.bind, CX.print_node, UnitaryGate.matrix])
def test_module_functions_copy_and_pickle_by_reference(fn):
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol=protocol)) is fn
    assert pickle.loads(pickle.dumps(H(targets=(3,)).adjoint))() == H(targets=(3,))
    assert pickle.loads(pickle.dumps(UnitaryGate.from_array)) == UnitaryGate.from_array


@pytest.mark.parametrize("attr", ["__name__", "__qualname__"])
@pytest.mark.parametrize("change", [lambda f, a: delattr(f, a), lambda f, a: setattr(f, a, 5)], ids=["del", "set_int"])
def test_function_names_stay_strings(attr, change):
    fn = X.print_node
    with pytest.raises(TypeError, match=f"{attr} must be set to a string object"):
        change(fn, attr)
    assert repr(fn).startswith("<function X.print_node at ") and fn.__name__ == "print_node"
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_string_annotations_resolve_in_the_module():
    assert typing.get_type_hints(Gate.matrix) == {"return": numpy.typing.NDArray}
    hints = typing.get_type_hints(UnitaryGate.from_array)
    assert hints == {"targets": Tuple[int, ...], "arr": numpy.typing.NDArray, "return": UnitaryGate}
    assert typing.get_type_hints(RX(targets=(0,), params=(0.5,))._eval_params)["return"] == Tuple[float, ...]


def test_class_docstrings():
    assert Gate.__doc__.startswith("Base class for all quantum gates.")
    assert "targets" in Gate.__doc__
    first, second = ParametricGate.__doc__.split("\n\n")[:2]
    assert first == "Base class for gates with symbolic (Scalar) parameters."
    assert "assign" in second
    assert UnitaryGate.__doc__.startswith("Arbitrary unitary gate specified by its matrix.")
    assert "``unitary[row][col] == (real, imag)``" in UnitaryGate.__doc__
    assert CustomGate.__doc__.split("\n")[0].startswith("Named custom gate")
    assert "matrix_fn" in CustomGate.__doc__
    assert "NOT serializable" in CustomGate.__doc__ and "UnitaryGate" in CustomGate.__doc__
    adjoint_doc = Gate.adjoint.__doc__.split("\n\n")
    assert len(adjoint_doc) == 2 and "UnitaryGate" in adjoint_doc[1]


def test_matrix_alone_is_marked_abstract_and_not_enforced():
    assert Gate.matrix.__isabstractmethod__ is True
    assert not getattr(H.matrix, "__isabstractmethod__", False)
    assert Gate(targets=(0,)).matrix() is None
    assert ParametricGate(targets=(0,), params=()).matrix() is None


def test_str_only_on_gate_and_print_node_everywhere_but_parametric_gate():
    for cls in CLASSES:
        assert ("__str__" in vars(cls)) == (cls is Gate)
        assert ("print_node" in vars(cls)) == (cls is not ParametricGate)


# -- construction and conversion --------------------------------------------------------------


def generator():
    yield 1
    yield 0


@pytest.mark.parametrize(
    "value, stored",
    [
        ([3], (3,)),
        ((2.7,), (2,)),
        ((True,), (1,)),
        (("3",), (3,)),
        ((np.int64(4),), (4,)),
        ([np.uint8(5), 7.9], (5, 7)),
        (collections.deque([1, 0]), (1, 0)),
        (generator(), (1, 0)),
        (frozenset({6}), (6,)),
        ((10**6,), (10**6,)),
        ((2**80,), (2**80,)),
    ],
)
def test_targets_converted_to_tuple_of_int(value, stored):
    cls = CX if len(stored) == 2 else H
    g = cls(targets=value)
    assert g.targets == stored
    assert type(g.targets) is tuple and all(type(t) is int for t in g.targets)


def test_targets_order_is_kept():
    assert CX(targets=(1, 0)).targets == (1, 0)
    assert Gate(targets=[5, 2, 9]).targets == (5, 2, 9)


@pytest.mark.parametrize("bad", [None, 0, "0", np.array([0]), ("x",), (float("nan"),), (object(),), (None,)])
def test_unconvertible_targets_fail_in_the_library_before_any_validator(bad):
    with pytest.raises(ValidationError) as excinfo:
        H(targets=bad)
    (field, msg, kind), = errors(excinfo)
    assert field == "targets" and kind != "value_error"
    assert "qubit" not in msg


@pytest.mark.parametrize(
    "cls, targets, message",
    [
        (H, (), EMPTY),
        (CCX, [], EMPTY),
        (H, (0, 0), "Duplicate qubit indices in targets: (0, 0)"),
        (H, [0, 0], "Duplicate qubit indices in targets: (0, 0)"),
        (CCX, (-1, -1, 2), "Duplicate qubit indices in targets: (-1, -1, 2)"),
        (CX, (0, -1), "Qubit indices must be non-negative: (0, -1)"),
        (Gate, (3, -2, -1), "Qubit indices must be non-negative: (3, -2, -1)"),
        (Gate, [-(2**70)], f"Qubit indices must be non-negative: ({-(2**70)},)"),
        (H, (0, 1), "H gate requires exactly 1 qubit."),
    ],
)
def test_targets_checks_in_order_one_message_per_field(cls, targets, message):
    with pytest.raises(ValidationError) as excinfo:
        cls(targets=targets)
    assert errors(excinfo) == [("targets", message, "value_error")]


def test_validation_error_is_a_value_error():
    assert issubclass(ValidationError, ValueError)


def test_every_field_is_validated_and_failures_are_reported_together():
    with pytest.raises(ValidationError) as excinfo:
        UnitaryGate(targets=(), unitary=())
    assert errors(excinfo) == [
        ("targets", EMPTY, "value_error"),
        ("unitary", "Unitary must be non-empty.", "value_error"),
    ]
    with pytest.raises(ValidationError) as excinfo:
        RX(targets=None, params=())
    (f1, _, t1), (f2, m2, t2) = errors(excinfo)
    assert (f1, f2) == ("targets", "params") and t1 != "value_error"
    assert (m2, t2) == ("RX gate requires exactly 1 parameter (theta).", "value_error")


def test_missing_field_is_a_type_error_and_unknown_keywords_are_dropped():
    with pytest.raises(TypeError):
        H()
    with pytest.raises(TypeError):
        UnitaryGate(targets=(0,))
    assert H(targets=(0,), params=(1,)) == H(targets=(0,))


def test_positional_construction_in_field_order():
    f = lambda: [[1]]
    assert UnitaryGate((0,), [[(1, 0)]]) == UnitaryGate(targets=(0,), unitary=[[(1, 0)]])
    assert CustomGate((0,), "n", f) == CustomGate(targets=(0,), name="n", matrix_fn=f)
    assert RX((0,), (0.5,)) == RX(targets=(0,), params=(cast(0.5),))


def test_base_validators_run_before_those_of_a_subclass():
    seen = []

    @dataclass(frozen=True)
    class Even(H):
        @validator("targets")
        def _check_even(cls, v):
            seen.append(v)
            if v[0] % 2:
                raise ValueError("odd qubit")
            return v

    for targets, message in [((), EMPTY), ((0, 0), "Duplicate"), ((0, 2), "H gate requires"), ((1,), "odd qubit")]:
        with pytest.raises(ValidationError) as excinfo:
            Even(targets=targets)
        (field, msg, _), = errors(excinfo)
        assert field == "targets" and msg.startswith(message)
    assert seen == [(1,)]
    assert Even(targets=[4]).targets == (4,)


def test_a_gate_class_as_the_field_type_of_another_record():
    @dataclass(frozen=True)
    class Holder:
        gate: Gate

    h, r = H(targets=(0,)), RX(targets=(1,), params=(theta,))
    assert Holder(gate=h).gate is h
    assert Holder(gate=r).gate is r


# -- immutability, equality, hashing ------------------------------------------------------------


SAMPLES = [
    Gate(targets=(0, 2)),
    H(targets=(0,)),
    RX(targets=(0,), params=(theta,)),
    ParametricGate(targets=(1,), params=()),
    UnitaryGate(targets=(0,), unitary=[[(1, 0)]]),
    CustomGate(targets=(0,), name="c", matrix_fn=lambda: [[1]]),
]


@pytest.mark.parametrize("g", SAMPLES, ids=lambda g: type(g).__name__)
def test_instances_are_frozen(g):
    for field in dataclasses.fields(g):
        before = getattr(g, field.name)
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(g, field.name, before)
        with pytest.raises(dataclasses.FrozenInstanceError):
            delattr(g, field.name)
        assert getattr(g, field.name) is before
    with pytest.raises(dataclasses.FrozenInstanceError):
        g.extra = 1


def test_equality_by_class_and_fields_and_hash():
    assert H(targets=(0,)) == H(targets=[0]) and hash(H(targets=(0,))) == hash(H(targets=[0]))
    assert H(targets=(0,)) != X(targets=(0,))
    assert CZ(targets=(0, 1)) != CZ(targets=(1, 0))
    assert Gate(targets=(0,)) != H(targets=(0,))
    assert RX(targets=(0,), params=(theta,)) == RX(targets=(0,), params=(Variable("theta"),))
    assert len({RX(targets=(0,), params=(0.5,)), RX(targets=[0], params=[cast(0.5)])}) == 1
    assert hash(UnitaryGate(targets=(0,), unitary=[[(1, 0)]])) == hash(UnitaryGate((0,), (((1.0, 0.0),),)))


# -- node printing protocol ------------------------------------------------------------------


def test_plain_gate_and_parametric_gate():
    g = Gate(targets=(0, 2))
    assert g.print_node() == "Gate" and str(g) == "Gate[0,2]"
    assert repr(g) == "Gate(targets=(0, 2))"
    assert g.children() == {} and g.children() is not g.children()
    with pytest.raises(AttributeError, match="conj"):
        g.adjoint()
    p = ParametricGate(targets=(4,), params=(theta,))
    assert p.print_node() == "ParametricGate" and str(p) == "ParametricGate[4]"
    with pytest.raises(AttributeError, match="conj"):
        p.adjoint()


def test_text_forms():
    assert repr(H(targets=(0,))) == "H(targets=(0,))"
    assert str(CX(targets=(0, 1))) == "CX[0,1]"
    assert str(H(targets=(3,))) == "H[3]"
    assert str(UnitaryGate(targets=(0, 1), unitary=[[(1, 0)]])) == "Unitary(2q)[0,1]"
    assert str(CustomGate(targets=(2, 0), name="foo", matrix_fn=None)) == "Custom(foo)[2,0]"


def test_str_uses_the_instance_print_node():
    class Labelled(Gate):
        def print_node(self):
            return "L"

    assert str(Labelled(targets=(7, 1))) == "L[7,1]"


# -- ParametricGate ---------------------------------------------------------------------------


def test_children_name_parameters_in_order():
    a, b, c = Variable("a"), cast(1.0), -Variable("b")
    kids = U3(targets=(0,), params=(a, b, c)).children()
    assert list(kids) == ["p0", "p1", "p2"]
    assert kids["p0"] is a and kids["p1"] is b and kids["p2"] is c
    many = ParametricGate(targets=(0,), params=tuple(cast(i) for i in range(11))).children()
    assert list(many)[-2:] == ["p9", "p10"]
    assert ParametricGate(targets=(0,), params=()).children() == {}


def test_bind_returns_a_new_validated_gate_and_leaves_the_original():
    g = RX(targets=(0,), params=(theta,))
    bound = g.bind(theta=0.5)
    assert type(bound) is RX and bound.targets == (0,)
    assert bound.params[0]() == 0.5
    assert g.params == (theta,)
    with pytest.raises(UnboundVariableError):
        g.matrix()
    same = g.bind(other=1.0)
    assert same is not g and same.params[0] == theta


class Spy:
    """A parameter whose assign and call record their keywords."""

    def __init__(self, value):
        self.value = value
        self.assigned = []
        self.called = []

    def assign(self, **kw):
        self.assigned.append(kw)
        return cast(self.value)

    def __call__(self, **kw):
        self.called.append(kw)
        return self.value


def with_params(*params, cls=ParametricGate):
    g = cls(targets=(0,), params=tuple(cast(0.0) for _ in params))
    object.__setattr__(g, "params", params)
    return g


def test_bind_calls_assign_on_every_parameter_with_all_keywords():
    s1, s2 = Spy(1.0), Spy(2.0)
    g = with_params(s1, s2)
    assert g.bind().params == (Literal(1.0), Literal(2.0))
    assert s1.assigned == [{}] and s2.assigned == [{}]
    g.bind(a=1, b=2)
    assert s1.assigned[-1] == s2.assigned[-1] == {"a": 1, "b": 2}


def test_bind_keeps_a_parameter_without_assign_and_propagates_other_lookup_errors():
    assert with_params(0.5).bind().params == (Literal(0.5),)

    class Broken:
        @property
        def assign(self):
            raise RuntimeError("lookup failed")

    with pytest.raises(RuntimeError, match="lookup failed"):
        with_params(Broken()).bind()

    class Hidden:
        @property
        def assign(self):
            raise AttributeError("no assign")

        def __float__(self):
            return 0.0

    with pytest.raises(ValidationError):  # kept as it is, then refused by the Scalar field
        with_params(Hidden()).bind()


def test_bind_builds_the_class_of_the_instance():
    class MyRX(RX):
        pass

    g = MyRX(targets=(0,), params=(theta,))
    assert type(g.bind(theta=1.0)) is MyRX
    assert type(g.adjoint()) is RX


def test_bind_revalidates():
    g = with_params(Spy(1.0), cls=RX)
    object.__setattr__(g, "params", (Spy(1.0), Spy(2.0)))
    with pytest.raises(ValidationError, match=r"RX gate requires exactly 1 parameter \(theta\)\."):
        g.bind()


def test_eval_params():
    g = RX(targets=(0,), params=(theta,))
    assert g._eval_params(theta=0.25, phi=1.0) == (0.25,)
    with pytest.raises(UnboundVariableError):
        g._eval_params()
    spy = Spy(3)
    values = with_params(spy, "1.5", np.float32(0.5), cast(2))._eval_params(x=1.0, y=2.0)
    assert values == (3.0, 1.5, 0.5, 2.0)
    assert all(type(v) is float for v in values)
    assert spy.called == [{"x": 1.0, "y": 2.0}]
    big = 1e300
    assert with_params(Spy(big))._eval_params()[0] is big


def test_eval_params_stops_at_the_first_failure():
    late = Spy(1.0)
    with pytest.raises(UnboundVariableError):
        with_params(Variable("missing"), late)._eval_params()
    assert late.called == []
    with pytest.raises(ValueError):
        with_params("not a number")._eval_params()


@pytest.mark.parametrize("method", ["bind", "_eval_params"])
def test_keyword_self_collides_with_the_instance(method):
    g = RX(targets=(0,), params=(theta,))
    with pytest.raises(TypeError, match=f"ParametricGate.{method}\\(\\) got multiple values for argument 'self'"):
        getattr(g, method)(self=1.0)
    with pytest.raises(TypeError, match="positional argument"):
        getattr(g, method)(1.0)
    assert getattr(g, method)(state=0.5, gate=0.5, theta=0.5) is not None


# -- default adjoint --------------------------------------------------------------------------


def test_default_adjoint_calls_the_module_unitary_gate_positionally(monkeypatch):
    calls = []

    class Recorder:
        @classmethod
        def from_array(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return "made"

    g = U3(targets=(2,), params=(0.1, 0.2, 0.3))
    monkeypatch.setattr(gate, "UnitaryGate", Recorder)
    assert g.adjoint() == "made"
    (args, kwargs), = calls
    assert kwargs == {} and args[0] == (2,)
    np.testing.assert_array_equal(args[1], g.matrix().conj().T)
    monkeypatch.undo()
    assert type(g.adjoint()) is UnitaryGate


def test_default_adjoint_finds_unitary_gate_before_computing_the_matrix(monkeypatch):
    calls = []

    class Probe(Gate):
        def matrix(self):
            calls.append("matrix")
            return np.eye(2)

    monkeypatch.delattr(gate, "UnitaryGate")
    with pytest.raises(NameError, match="UnitaryGate"):
        Probe(targets=(0,)).adjoint()
    assert calls == []


def test_default_adjoint_passes_matrix_failures_on():
    with pytest.raises(UnboundVariableError):
        U3(targets=(0,), params=(theta, 0.0, 0.0)).adjoint()


# -- UnitaryGate ------------------------------------------------------------------------------


def pairs(matrix):
    return tuple(tuple((float(z.real), float(z.imag)) for z in row) for row in np.asarray(matrix, dtype=complex))


@pytest.mark.parametrize(
    "unitary, message",
    [
        ((), "Unitary must be non-empty."),
        ([[(1, 0), (0, 0)], [(0, 0)]], "Unitary must be square, got row length 1 != 2."),
        ([[(1, 0)] * 4, [(1, 0)] * 4], "Unitary must be square, got row length 4 != 2."),
        ([[(1, 0)] * 2, [(1, 0)] * 3], "Unitary must be square, got row length 3 != 2."),
        (pairs(np.eye(3)), "Unitary size must be a power of 2, got 3."),
        (pairs(np.eye(6)), "Unitary size must be a power of 2, got 6."),
        (pairs(np.eye(12)), "Unitary size must be a power of 2, got 12."),
    ],
)
def test_unitary_checks(unitary, message):
    with pytest.raises(ValidationError) as excinfo:
        UnitaryGate(targets=(0,), unitary=unitary)
    assert errors(excinfo) == [("unitary", message, "value_error")]


@pytest.mark.parametrize("n", [1, 2, 4, 8, 16])
def test_power_of_two_sizes_build_whatever_the_targets(n):
    g = UnitaryGate(targets=(0,), unitary=pairs(np.zeros((n, n))))
    assert g.print_node() == "Unitary(1q)"
    assert g.matrix().shape == (n, n)


def test_unitary_is_stored_as_tuples_of_float_pairs():
    g = UnitaryGate(targets=(0,), unitary=[[[1, 0], [0, 0]], [[0, 0], [1, 0]]])
    assert g.unitary == (((1.0, 0.0), (0.0, 0.0)), ((0.0, 0.0), (1.0, 0.0)))
    assert all(type(x) is float for row in g.unitary for pair in row for x in pair)
    assert type(g.unitary) is tuple and type(g.unitary[0]) is tuple
    nan = UnitaryGate(targets=(0,), unitary=[[(math.nan, math.inf)]]).matrix()
    assert math.isnan(nan[0, 0].real) and nan[0, 0].imag == math.inf


@pytest.mark.parametrize(
    "unitary",
    [
        [[(1, 0, 0), (0, 0)], [(0, 0), (1, 0)]],
        [[1j, (0, 0)], [(0, 0), (1, 0)]],
        np.zeros((2, 2, 2)),
        [[("a", 0)]],
        None,
    ],
    ids=["triple", "complex", "ndarray", "text", "none"],
)
def test_unconvertible_unitary_fails_in_the_library(unitary):
    with pytest.raises(ValidationError) as excinfo:
        UnitaryGate(targets=(0,), unitary=unitary)
    assert all(field == "unitary" and kind != "value_error" for field, _, kind in errors(excinfo))


def test_from_array():
    g = UnitaryGate.from_array((0,), np.eye(2))
    assert g.unitary == (((1.0, 0.0), (0.0, 0.0)), ((0.0, 0.0), (1.0, 0.0)))
    assert UnitaryGate.from_array((0,), np.arange(6).reshape(2, 3)).unitary == pairs([[0, 1], [3, 4]])
    view = np.array([[1, 2j], [3, 4]]).T
    assert UnitaryGate.from_array((0,), view).unitary == pairs(view)
    strided = np.arange(16.0).reshape(4, 4)[::2, ::2]
    assert UnitaryGate.from_array((0,), strided).unitary == pairs(strided)
    assert UnitaryGate.from_array((0,), [[1, 0], [0, 1]]).unitary == g.unitary
    assert UnitaryGate.from_array((0,), np.eye(2, dtype=np.int8)).unitary == g.unitary


class Refuses:
    def __array__(self, *args, **kwargs):
        raise AssertionError("arr was looked at")


@pytest.mark.parametrize("targets", [[0], None, 0, type("TupleChild", (tuple,), {})((0,))])
def test_from_array_takes_exactly_a_tuple_before_looking_at_arr(targets):
    with pytest.raises(TypeError):
        UnitaryGate.from_array(targets, Refuses())


@pytest.mark.parametrize(
    "arr, error, message",
    [
        (np.eye(3), ValidationError, "Unitary size must be a power of 2, got 3."),
        (np.zeros((0,)), ValidationError, "Unitary must be non-empty."),
        (np.zeros((0, 0)), ValidationError, "Unitary must be non-empty."),
        (np.zeros((0, 4)), ValidationError, "Unitary must be non-empty."),
        (np.arange(6).reshape(3, 2), IndexError, None),
        (np.zeros((2, 0)), IndexError, None),
        (np.array(5), IndexError, None),
        (np.array([1, 2]), IndexError, None),
        (np.ones((2, 2, 2)), TypeError, None),
        ([[1, 2], [3]], ValueError, None),
        ([["a", "b"], ["c", "d"]], ValueError, None),
        ([[10**400, 0], [0, 1]], OverflowError, None),
    ],
    ids=["3x3", "0", "0x0", "0x4", "3x2", "2x0", "0-d", "1-d", "3-d", "ragged", "text", "huge"],
)
def test_from_array_failures(arr, error, message):
    with pytest.raises(error) as excinfo:
        UnitaryGate.from_array((0,), arr)
    if message:
        assert errors(excinfo) == [("unitary", message, "value_error")]


def test_unitary_matrix_is_new_complex_array_each_call():
    source = np.array([[0.5, -1j], [2, 3 + 4j]])
    g = UnitaryGate.from_array((0,), source)
    m1, m2 = g.matrix(), g.matrix()
    assert m1.dtype == np.complex128 and m1.shape == (2, 2)
    np.testing.assert_array_equal(m1, source)
    assert m1 is not m2
    m1[0, 0] = 99
    assert g.matrix()[0, 0] == 0.5


def test_unitary_adjoint():
    g = UnitaryGate.from_array((0,), np.array([[0, 1j], [0, 0]]))
    adj = g.adjoint()
    assert type(adj) is UnitaryGate and adj.targets == (0,)
    np.testing.assert_array_equal(adj.matrix(), [[0, 0], [-1j, 0]])
    assert adj.adjoint() == g
    eye_adj = UnitaryGate.from_array((0,), np.eye(2)).adjoint()
    assert eye_adj.unitary[0][0] == (1.0, -0.0) and math.copysign(1, eye_adj.unitary[0][0][1]) == -1
    assert eye_adj == UnitaryGate.from_array((0,), np.eye(2))


def test_unitary_subclass_builds_itself_and_inverts_to_the_module_class():
    class Mine(UnitaryGate):
        pass

    g = Mine.from_array((1,), np.eye(2))
    assert type(g) is Mine
    assert type(g.adjoint()) is UnitaryGate


def test_unitary_children_and_labels():
    g = UnitaryGate(targets=(0, 1), unitary=[[(1, 0)]])
    assert g.children() == {} and g.children() is not g.children()
    assert g.print_node() == "Unitary(2q)"
    assert UnitaryGate(targets=(0,), unitary=pairs(np.eye(4))).print_node() == "Unitary(1q)"


@pytest.mark.parametrize(
    "bypassed, outcome",
    [
        ((((1, 0), (0, 0)), ((0, 0),)), [[1, 0], [0, 0]]),
        (((), ()), [[0, 0], [0, 0]]),
        ((((1j, 0),),), [[1j]]),
        (np.arange(8.0).reshape(2, 2, 2), [[0 + 1j, 2 + 3j], [4 + 5j, 6 + 7j]]),
        ((((1, 0), (0, 0), (0, 0)), ((0, 0), (1, 0))), IndexError),
        ((((1, 0, 5), (0, 0)), ((0, 0), (1, 0))), ValueError),
        ((("a", "b"),), ValueError),
        (((1, 2), (3, 4)), TypeError),
        ((((None, 0),),), TypeError),
        ((((10**400, 0),),), OverflowError),
        (5, TypeError),
        (None, TypeError),
    ],
)
def test_matrix_of_a_bypassed_unitary_fails_cleanly(bypassed, outcome):
    g = UnitaryGate(targets=(0,), unitary=[[(1, 0)]])
    object.__setattr__(g, "unitary", bypassed)
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            g.matrix()
        with pytest.raises(outcome):
            g.adjoint()
    else:
        np.testing.assert_array_equal(g.matrix(), outcome)


def test_matrix_of_a_bypassed_unitary_of_impossible_size():
    class Endless:
        def __len__(self):
            return 2**40

        def __iter__(self):
            yield [(1.0, 0.0)] * 3

    g = UnitaryGate(targets=(0,), unitary=[[(1, 0)]])
    object.__setattr__(g, "unitary", Endless())
    with pytest.raises((ValueError, MemoryError)):
        g.matrix()


@pytest.mark.parametrize("name", ["plain", "a\x00b", "lone \ud800 surrogate", "ünïcødé ✓"])
def test_custom_gate_texts_keep_the_whole_name(name):
    g = CustomGate(targets=(0, 1), name=name, matrix_fn=None)
    assert g.print_node() == f"Custom({name})"
    assert str(g) == f"Custom({name})[0,1]"


# A unitary that reports more rows than any array can hold: the matrix fails as np.zeros((n, n),
# dtype=complex) fails for that n, before anything is allocated (the size once wrapped around).
# In a subprocess under a memory limit, since the wrapped size was allocated and written.
HUGE_UNITARY = """
import json, resource
import numpy as np
from velmora.quantum.ir.digital.gate import UnitaryGate
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))

class Rows:
    def __len__(self):
        return {n}
    def __iter__(self):
        return iter([((1.0, 0.0),) * 3] * 3)

gate = UnitaryGate(targets=(0,), unitary=(((1.0, 0.0), (0.0, 0.0)), ((0.0, 0.0), (1.0, 0.0))))
object.__setattr__(gate, "unitary", Rows())
out = []
for make in (gate.matrix, lambda: np.zeros(({n}, {n}), dtype=complex)):
    try:
        make()
        out.append(None)
    except Exception as e:
        out.append([type(e).__name__, str(e)])
print(json.dumps(out))
"""


@pytest.mark.parametrize("n", [2**30, 2**32 + 1, 2**62])
def test_a_unitary_too_large_for_any_array_fails_as_numpy_does(n):
    run = subprocess.run([sys.executable, "-c", HUGE_UNITARY.format(n=n)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    ours, numpy_error = json.loads(run.stdout.splitlines()[-1])
    assert numpy_error[0] == "ValueError"
    assert ours == numpy_error
