"""Classical conditions and conditional instructions."""

import copy
import dataclasses
import pickle

import numpy as np
import pytest
from pydantic.v1 import ValidationError

from velmora.quantum.ir.digital import conditional as conditional_module
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CX, RX, Gate, H, X
from velmora.quantum.ir.digital.measurement import Measurement

Cond = ClassicalCondition
OPERATOR_MESSAGE = "ClassicalCondition operator must be '==' or '!=', got "


def failures(cls, **kwargs):
    """The (field, message) entries of the validation error that construction raises."""
    with pytest.raises(ValidationError) as info:
        cls(**kwargs)
    return [(e["loc"][0], e["msg"]) for e in info.value.errors()]


@pytest.fixture
def guarded_x():
    gate = X(targets=(1,))
    cond = Cond(clbits=(0,), value=1)
    return gate, cond, ConditionalInstruction(instruction=gate, condition=cond)


def test_module_surface():
    assert conditional_module.__all__ == ["ClassicalCondition", "ConditionalInstruction"]
    assert conditional_module.__doc__ == "Classical conditions for experimental digital dynamic circuits."
    public = {k for k in vars(conditional_module) if not k.startswith("__")}
    assert public == {"Tuple", "validator", "dataclass", "Gate", "ClassicalCondition", "ConditionalInstruction"}
    assert conditional_module.Gate is Gate
    assert Cond.__doc__.splitlines()[0] == "Condition that compares selected classical bits to an integer value."
    assert ConditionalInstruction.__doc__ == "Gate guarded by a classical condition."


# ---- ClassicalCondition: construction ------------------------------------------------------


def test_coercions_and_default_operator():
    c = Cond(clbits=[0, 1], value=2)
    assert type(c.clbits) is tuple and c.clbits == (0, 1)
    assert c.operator == "=="
    assert Cond((3,), 0, "!=").operator == "!="  # positional in field order
    wide = Cond(clbits=tuple(range(65)), value=2**64)  # the bound is exact beyond 64 bits
    assert wide.value == 2**64


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        (dict(clbits=(), value=99), [("clbits", "ClassicalCondition requires at least one clbit.")]),
        (
            dict(clbits=(), value=-1),
            [
                ("clbits", "ClassicalCondition requires at least one clbit."),
                ("value", "ClassicalCondition value must be non-negative: -1"),
            ],
        ),
        (dict(clbits=[0, -1], value=0), [("clbits", "Classical bit indices must be non-negative: (0, -1)")]),
        (dict(clbits=(-1,), value=0), [("clbits", "Classical bit indices must be non-negative: (-1,)")]),
        # negative is checked before duplicate
        (dict(clbits=(2, -1, 2), value=0), [("clbits", "Classical bit indices must be non-negative: (2, -1, 2)")]),
        (dict(clbits=(1, 1), value=0), [("clbits", "Duplicate classical bit indices: (1, 1)")]),
        (dict(clbits=(0, 1), value=4), [("value", "ClassicalCondition value 4 does not fit in 2 bits.")]),
        # sign before bound
        (dict(clbits=(0, 1), value=-1), [("value", "ClassicalCondition value must be non-negative: -1")]),
        (
            dict(clbits=(0, 1), value=10**40),
            [("value", "ClassicalCondition value 10000000000000000000000000000000000000000 does not fit in 2 bits.")],
        ),
        (
            dict(clbits=tuple(range(64)), value=2**64),
            [("value", "ClassicalCondition value 18446744073709551616 does not fit in 64 bits.")],
        ),
        (dict(clbits=(0,), value=0, operator=">"), [("operator", OPERATOR_MESSAGE + "'>'.")]),
        (dict(clbits=(0,), value=0, operator="="), [("operator", OPERATOR_MESSAGE + "'='.")]),
        (dict(clbits=(0,), value=0, operator=" =="), [("operator", OPERATOR_MESSAGE + "' =='.")]),
    ],
)
def test_validator_messages_and_order(kwargs, expected):
    assert failures(Cond, **kwargs) == expected


@pytest.mark.parametrize(
    "kwargs, fields",
    [
        (dict(clbits=(0,), value="x"), ["value"]),
        (dict(clbits=(0,), value=None), ["value"]),
        (dict(clbits="ab", value=0), ["clbits"]),
        (dict(clbits=(0,), value=0, operator=None), ["operator"]),
        (dict(clbits=(), value="x"), ["clbits", "value"]),
        # too long to print in decimal: still one entry for the value, never a crash
        (dict(clbits=(0,), value=10**5000), ["value"]),
        (dict(clbits=(0,), value=-(10**5000)), ["value"]),
    ],
)
def test_bad_values_fail_as_validation_entries(kwargs, fields):
    assert [f for f, _ in failures(Cond, **kwargs)] == fields


def test_missing_field_is_a_type_error():
    with pytest.raises(TypeError):
        Cond(clbits=(0,))
    with pytest.raises(TypeError):
        ConditionalInstruction(instruction=X(targets=(0,)))


def test_validators_callable_on_the_class():
    assert Cond._check_clbits((2, 0)) == (2, 0)
    assert Cond._check_value(99, values={}) == 99  # no clbits: only the sign applies
    assert Cond._check_operator("!=") == "!="
    with pytest.raises(ValueError, match="does not fit in 1 bits"):
        Cond._check_value(2, values={"clbits": (0,)})


# ---- ClassicalCondition: evaluate ----------------------------------------------------------


@pytest.mark.parametrize(
    "clbits, value, operator, register, expected",
    [
        ((0, 1), 2, "==", [1, 0], True),
        ((0, 1), 2, "==", [0, 1], False),
        ((0, 1), 2, "==", [1, 1], False),
        ((0, 1), 2, "==", [1, 0, 1, 1], True),  # entries outside clbits are not read
        ((2, 0), 1, "==", [1, 0, 0], True),  # first listed bit is the most significant
        ((0,), 1, "!=", [0], True),
        ((0,), 1, "!=", [1], False),
        ((0, 1), 2, "==", [True, False], True),
        ((0, 1), 2, "==", [1.0, 0.0], True),
        ((0, 1), 2, "==", [0, 2], True),  # entries are or-ed in unmasked
        ((0, 1), 1, "==", (0, 1), True),
        ((0, 1), 1, "==", np.array([0, 1], dtype=np.int8), True),
        ((5, 3), 2, "==", {5: 1, 3: 0}, True),
        (tuple(range(100)), 2**99, "==", [1] + [0] * 99, True),  # wider than any machine word
        (tuple(range(100)), 2**99 - 1, "==", [0] + [1] * 99, True),
    ],
)
def test_evaluate(clbits, value, operator, register, expected):
    result = Cond(clbits=clbits, value=value, operator=operator).evaluate(register)
    assert result is expected


def test_evaluate_by_keyword():
    assert Cond(clbits=(0,), value=1).evaluate(cbits=[1]) is True


@pytest.mark.parametrize(
    "register, error",
    [
        ([1], IndexError),  # shorter than the condition's bits
        ((), IndexError),
        ({0: 1}, KeyError),
        (5, TypeError),
        (None, TypeError),
        (["a", 0], ValueError),
        ([None, 0], TypeError),
    ],
)
def test_evaluate_errors_come_from_the_register(register, error):
    cond = Cond(clbits=(0, 1), value=2)
    with pytest.raises(error):
        cond.evaluate(register)
    assert cond == Cond(clbits=(0, 1), value=2)


# ---- labels and text forms -----------------------------------------------------------------


@pytest.mark.parametrize(
    "cond, label",
    [
        (Cond(clbits=(0, 1), value=2), "ClassicalCondition(c[0,1] == 2)"),
        (Cond(clbits=(3,), value=0, operator="!="), "ClassicalCondition(c[3] != 0)"),
        (Cond(clbits=(5, 3), value=0, operator="!="), "ClassicalCondition(c[5,3] != 0)"),
    ],
)
def test_condition_label_and_default_text(cond, label):
    assert cond.print_node() == label
    assert str(cond) == repr(cond)
    assert cond.children() == {}


def test_condition_repr():
    assert repr(Cond(clbits=[0, 1], value=2)) == "ClassicalCondition(clbits=(0, 1), value=2, operator='==')"


@pytest.mark.parametrize(
    "gate, cond, label, text",
    [
        (
            X(targets=(1,)),
            Cond(clbits=(0,), value=1),
            "If(ClassicalCondition(c[0] == 1))",
            "if ClassicalCondition(c[0] == 1): X[1]",
        ),
        (
            CX(targets=(2, 0)),
            Cond(clbits=(1, 0), value=3, operator="!="),
            "If(ClassicalCondition(c[1,0] != 3))",
            "if ClassicalCondition(c[1,0] != 3): CX[2,0]",
        ),
        (
            RX(targets=(0,), params=(0.5,)),
            Cond(clbits=(2,), value=0),
            "If(ClassicalCondition(c[2] == 0))",
            "if ClassicalCondition(c[2] == 0): RX[0]",
        ),
    ],
)
def test_conditional_label_and_text(gate, cond, label, text):
    ci = ConditionalInstruction(instruction=gate, condition=cond)
    assert ci.print_node() == label
    assert str(ci) == text


def test_conditional_texts_pass_subclass_texts_through_unchanged():
    # Any str the gate's text form or the condition's label returns is joined as it is, lone
    # surrogates included (as json.loads can produce them).
    class Odd(Gate):
        def __str__(self):
            return "g\ud800[0]"

    class OddCond(Cond):
        def print_node(self):
            return "c\udfff"

    ci = ConditionalInstruction(instruction=Odd(targets=(0,)), condition=OddCond(clbits=(0,), value=1))
    assert ci.print_node() == "If(c\udfff)"
    assert str(ci) == "if c\udfff: g\ud800[0]"


# ---- ConditionalInstruction ----------------------------------------------------------------


def test_conditional_holds_the_very_objects(guarded_x):
    gate, cond, ci = guarded_x
    assert ci.instruction is gate and ci.condition is cond
    assert ci.targets is gate.targets and ci.targets == (1,)
    children = ci.children()
    assert list(children) == ["condition", "instruction"]
    assert children["condition"] is cond and children["instruction"] is gate
    children.clear()
    assert len(ci.children()) == 2 and ci.children() is not ci.children()
    assert not isinstance(ci, Gate)


@pytest.mark.parametrize(
    "make_instruction",
    [
        lambda ci: Measurement(qubits=(0,)),
        lambda ci: ci,  # no nesting
        lambda ci: 3,
        lambda ci: "X",
        lambda ci: None,
    ],
)
def test_only_gates_can_be_guarded(guarded_x, make_instruction):
    _, cond, ci = guarded_x
    fields = failures(ConditionalInstruction, instruction=make_instruction(ci), condition=cond)
    assert [f for f, _ in fields] == ["instruction"]


def test_condition_must_be_a_classical_condition(guarded_x):
    gate, _, _ = guarded_x
    fields = failures(ConditionalInstruction, instruction=gate, condition=Measurement(qubits=(0,)))
    assert [f for f, _ in fields] == ["condition"]
    both = failures(ConditionalInstruction, instruction=5, condition=5)
    assert [f for f, _ in both] == ["instruction", "condition"]


def test_value_semantics_and_frozenness(guarded_x):
    gate, cond, ci = guarded_x
    assert cond == Cond(clbits=[0], value=1) and hash(cond) == hash(Cond(clbits=(0,), value=1))
    assert Cond(clbits=(0, 1), value=1) != Cond(clbits=(1, 0), value=1)
    assert Cond(clbits=(0,), value=1) != Cond(clbits=(0,), value=1, operator="!=")
    twin = ConditionalInstruction(instruction=X(targets=(1,)), condition=Cond(clbits=(0,), value=1))
    assert ci == twin and hash(ci) == hash(twin)
    assert ci != ConditionalInstruction(instruction=H(targets=(1,)), condition=cond)
    for obj, fields in ((cond, ("clbits", "value", "operator")), (ci, ("instruction", "condition"))):
        for field in fields:
            before = getattr(obj, field)
            with pytest.raises(dataclasses.FrozenInstanceError):
                setattr(obj, field, 0)
            with pytest.raises(dataclasses.FrozenInstanceError):
                delattr(obj, field)
            assert getattr(obj, field) is before


@pytest.mark.parametrize(
    "duplicate",
    [copy.copy, copy.deepcopy, lambda obj: pickle.loads(pickle.dumps(obj))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_copy_and_pickle_keep_the_records(guarded_x, duplicate):
    _, cond, ci = guarded_x
    twin = duplicate(ci)
    assert twin == ci and str(twin) == "if ClassicalCondition(c[0] == 1): X[1]"
    assert twin.condition.evaluate([1]) and duplicate(cond) == cond
    assert pickle.loads(pickle.dumps(Cond.evaluate)) is Cond.evaluate
