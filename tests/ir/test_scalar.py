"""Scalar expressions: evaluation, binding, negation, equality and use as a record field type."""

import copy
import math
import pickle
from decimal import Decimal
from typing import Tuple

import numpy as np
import pytest
from pydantic.v1 import ValidationError
from pydantic.v1.dataclasses import dataclass

from velmora.quantum.ir.scalar import (
    Add,
    AssignedVariable,
    Div,
    Literal,
    Max,
    Min,
    Mul,
    Negative,
    Scalar,
    UnboundVariableError,
    Variable,
    cast,
)

x, y = Variable("x"), Variable(name="y")


@dataclass(frozen=True)
class Record:
    params: Tuple[Scalar, ...]


# -- the record field type ------------------------------------------------------------------------


def test_field_keeps_nodes_and_makes_numbers_literals():
    expr = Mul(lhs=cast(2.0), rhs=x)
    rec = Record(params=(expr, x, 0.5, 3, np.float64(0.25), np.int64(-2)))
    assert rec.params[0] is expr and rec.params[1] is x
    assert rec.params[2:] == (Literal(0.5), Literal(3), Literal(0.25), Literal(-2))
    assert all(type(p) is Literal for p in rec.params[2:])
    assert hash(rec) == hash(Record(params=(expr, x, 0.5, 3, 0.25, -2)))


@pytest.mark.parametrize(
    "bad, message",
    [
        ("0.5", "not a Scalar or a real number: '0.5'"),
        (True, "real number: True"),
        (1j, "real number"),
        ([1.0], "real number"),
        (None, "none is not an allowed value"),
    ],
)
def test_field_refuses_what_is_not_a_real_number(bad, message):
    with pytest.raises(ValidationError, match=message):
        Record(params=(bad,))


# -- literals and cast -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value", [0.1, -0.0, 1e-300, 5e-324, 1.7976931348623157e308, math.inf, -math.inf, 2.0 / 3.0]
)
def test_cast_float_evaluates_to_the_same_float(value):
    result = cast(value)()
    assert type(result) is float
    assert result == value and math.copysign(1.0, result) == math.copysign(1.0, value)


def test_cast_nan_literal_evaluates_to_nan_and_equals_itself():
    a, b = cast(float("nan")), cast(float("nan"))
    assert math.isnan(a()) and a == b and hash(a) == hash(b)


def test_literal_value_is_exact_decimal_whose_text_reads_back():
    assert cast(0.1).value == Decimal("0.1")
    exact = Decimal("0.1000000000000000055511151231257827021181583404541015625")
    lit = Literal(exact)
    assert Decimal(str(lit.value)).as_tuple() == exact.as_tuple()
    assert Literal(Decimal("1E+2")).value.as_tuple() == Decimal("1E+2").as_tuple()


@pytest.mark.parametrize(
    "bad, error",
    [(True, TypeError), ("1", TypeError), (None, TypeError), (Decimal("sNaN"), ValueError)],
)
def test_cast_refuses_non_numbers(bad, error):
    with pytest.raises(error):
        cast(bad)


def test_cast_returns_a_scalar_unchanged():
    assert cast(x) is x


# -- evaluation ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr, expected",
    [
        (x, 3.0),
        (AssignedVariable("x", Decimal("0.5")), 0.5),  # bound value wins over the keyword
        (Negative(x), -3.0),
        (Add(x, y), 1.0),
        (Mul(lhs=cast(2.0), rhs=x), 6.0),
        (Div(x, y), -1.5),
        (Min([x, y, cast(0)]), -2.0),
        (Max([x, y]), 3.0),
        (Min([Max([x, cast(10)]), Negative(y)]), 2.0),
    ],
)
def test_evaluation(expr, expected):
    result = expr(x=3.0, y=-2, unused="ignored")
    assert type(result) is float and result == expected


def test_unbound_variable_error_names_the_variable():
    with pytest.raises(UnboundVariableError, match="'gamma_1'"):
        Mul(cast(2.0), Variable("gamma_1"))(beta_1=0.3)


@pytest.mark.parametrize(
    "expr, error",
    [(Div(x, 0), ZeroDivisionError), (Min([]), ValueError), (Max([]), ValueError)],
)
def test_evaluation_errors(expr, error):
    with pytest.raises(error):
        expr(x=1.0)


def test_assignment_that_is_not_a_number_is_reported():
    with pytest.raises(TypeError, match="'x'"):
        x(x="one")


# -- assign ----------------------------------------------------------------------------------------


def test_assign_binds_named_variables_only():
    expr = Add(Mul(cast(2.0), x), Min([x, y]))
    bound = expr.assign(x=0.25, z=9.0)
    bound_x = AssignedVariable("x", 0.25)
    assert bound == Add(Mul(cast(2.0), bound_x), Min([bound_x, y]))
    assert bound(y=1.0) == 0.75
    with pytest.raises(UnboundVariableError, match="'y'"):
        bound()
    assert expr.assign() == expr
    assert not isinstance(bound.lhs.rhs, Variable)  # a bound variable counts as resolved


def test_assigned_variable_stays_bound():
    bound = AssignedVariable("x", 1.5)
    assert bound.assign(x=2.0) == bound and bound(x=2.0) == 1.5


# -- negation, operators ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr", [x, cast(0.5), cast(-0.0), Mul(cast(2.0), x), Negative(x), Min([x, 1])]
)
def test_negation_evaluates_to_minus_the_value(expr):
    neg = -expr
    assert isinstance(neg, Scalar)
    assert neg(x=0.75) == -expr(x=0.75)
    assert math.copysign(1.0, neg(x=0.75)) == -math.copysign(1.0, expr(x=0.75))
    assert -neg == expr


def test_number_operators_build_nodes():
    assert 2 * x == Mul(cast(2), x)
    assert x / 4 == Div(x, cast(4))
    assert (1 - x)(x=3.0) == -2.0 and (x + 0.5)(x=1.0) == 1.5
    with pytest.raises(TypeError):
        x + "a"


# -- equality, hashing, immutability, copies, text -------------------------------------------------


def test_structural_equality_and_hash():
    a = Add(Mul(cast(2.0), Variable("x")), Min([cast(1), Variable("y")]))
    b = Add(Mul(cast(2.0), Variable("x")), Min([cast(1), Variable("y")]))
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert Add(x, y) != Add(y, x)
    assert Add(x, y) != Mul(x, y)
    assert Min([x]) != Max([x])
    assert Variable("x") != AssignedVariable("x", 0)
    assert cast(1) == cast(1.0)  # literals compare by value
    assert cast(1) != 1  # a node is not a number


def test_nodes_are_immutable_and_copy_by_value():
    expr = Max([Add(x, cast(0.5)), AssignedVariable("y", 2)])
    with pytest.raises(AttributeError):
        expr.scalars = ()
    with pytest.raises(AttributeError):
        x.name = "z"
    assert copy.deepcopy(expr) == expr
    assert pickle.loads(pickle.dumps(expr)) == expr
    assert isinstance(expr.scalars, tuple)


def test_text_forms():
    expr = Add(Mul(cast(2.0), x), Negative(Min([y, cast(-1)])))
    assert str(expr) == "2.0 * x + -min(y, -1)"
    assert str(Mul(Add(x, 1), Div(x, Mul(y, 2)))) == "(x + 1) * (x / (y * 2))"
    assert str(Mul(AssignedVariable("x", 0.5), 2)) == "(x=0.5) * 2"
    assert repr(expr) == (
        "Add(Mul(Literal(2.0), Variable('x')), Negative(Min([Variable('y'), Literal(-1)])))"
    )


def test_deep_tree_fails_cleanly():
    expr = x
    for _ in range(100_000):
        expr = Add(expr, 1)
    hash(expr)  # cached per node: no recursion
    with pytest.raises(RecursionError):
        expr(x=1.0)


def python_call_room():
    """How many nested Python calls the caller has room for under the recursion limit."""

    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n

    return down(1) + 1  # this function's own frame is one of the caller's


@pytest.mark.parametrize(
    "wrap, frames_per_level",
    [(Negative, 1), (lambda e: Add(e, 0), 1), (lambda e: Min([e]), 2)],  # min() runs a generator
    ids=["negative", "add", "min"],
)
def test_deep_trees_fail_where_nested_python_calls_would(wrap, frames_per_level):
    def chain(depth):
        expr = x
        for _ in range(depth):
            expr = wrap(expr)
        return expr

    # The call and the variable's evaluation take a frame each, every level above them more.
    deepest = (python_call_room() - 2) // frames_per_level
    assert abs(chain(deepest)(x=1.0)) == 1.0
    with pytest.raises(RecursionError, match="maximum recursion depth exceeded"):
        chain(deepest + 1)(x=1.0)


# -- subclasses and replaced methods ---------------------------------------------------------------

calls = []


class Difference(Add):
    __slots__ = ()

    def _apply(self, a, b):
        calls.append("apply")
        return a - b


class Total(Max):
    __slots__ = ()

    @staticmethod
    def _pick(values):
        calls.append("pick")
        return sum(values)


class Loose(Variable):  # no __slots__: its instances have a __dict__
    pass


class Reassigning(Variable):
    __slots__ = ()

    def _evaluate(self, env):
        calls.append("reassign")
        env["x"] = 10.0
        return 0.5


loose = Loose("x")
object.__setattr__(loose, "_evaluate", lambda env: calls.append("instance") or 0.25)


@pytest.mark.parametrize(
    "expr, expected, ran",
    [
        (Mul(Difference(x, 1), 2), 4.0, ["apply"]),
        (Negative(Total([x, y, Literal(0.5)])), -1.5, ["pick"]),
        (Add(loose, x), 3.25, ["instance"]),
        # Later nodes read the assignments as the replaced method left them.
        (Add(Reassigning("r"), x), 10.5, ["reassign"]),
    ],
    ids=["subclass _apply", "subclass _pick", "instance attribute", "assignments changed"],
)
def test_overriding_methods_are_called(expr, expected, ran):
    assignments = {"x": 3.0, "y": -2.0}
    calls.clear()
    assert expr(**assignments) == expected and calls == ran
    assert assignments == {"x": 3.0, "y": -2.0}  # each call has its own copy


def test_methods_replaced_on_a_class_are_called(monkeypatch):
    expr = Add(Mul(x, 2), Min([x, 1]))
    monkeypatch.setattr(Mul, "_apply", lambda self, a, b: calls.append("mul") or a * b + 1)
    monkeypatch.setattr(Min, "_pick", lambda values: calls.append("min") or max(values))
    monkeypatch.setattr(Variable, "_evaluate", lambda self, env: calls.append(self.name) or 3.0)
    calls.clear()
    assert expr() == 10.0 and calls == ["x", "mul", "min", "x"]
    monkeypatch.undo()
    assert expr(x=3.0) == 7.0
