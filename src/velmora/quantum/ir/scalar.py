"""Scalar expressions: the symbolic parameters of gates.

A scalar is an immutable tree of nodes (literals, variables, arithmetic, min/max). Calling a node
with keyword assignments evaluates it to a Python float; ``assign`` binds variables to values.

Exact values: a ``Literal`` or an ``AssignedVariable`` holds a ``decimal.Decimal``. A Python float
``x`` is stored as ``Decimal(repr(x))``, the shortest decimal that reads back as ``x``, so the text
form stays short (``cast(0.1).value`` is ``Decimal('0.1')``) and ``cast(x)()`` returns exactly ``x``
for every float, including -0.0, infinities and NaN. Literals compare by numeric value: 0.0 equals
-0.0, and NaN literals are equal to each other so that a node always equals itself.

Evaluation gives what Python float arithmetic gives. A variable without an assignment raises
``UnboundVariableError`` (a ``ValueError``) naming it. The evaluation rules of the node classes live
in the accelerator ``_scalar_native`` (the classes' ``_evaluate`` and ``_apply``); it walks a tree
as nested calls of those methods would, so an extremely deep tree fails with ``RecursionError`` at
the interpreter's recursion limit, never worse. A subclass that overrides a rule, or a rule replaced
on a class, is called as a Python method is.
"""

from __future__ import annotations

import numbers
from decimal import Decimal
from typing import Any, Callable, Dict, Iterable, Iterator, SupportsFloat, Tuple

from velmora.quantum.ir import _scalar_native as _native

__all__ = [
    "Scalar",
    "UnboundVariableError",
    "cast",
    "Literal",
    "Variable",
    "AssignedVariable",
    "Negative",
    "Add",
    "Mul",
    "Div",
    "Min",
    "Max",
]


class UnboundVariableError(ValueError):
    """A variable was evaluated without a value assigned to it."""


def _to_decimal(x: Any) -> Decimal:
    """The exact decimal of a real number; bools, complex numbers and text are refused."""
    # Plain floats and ints first, as the checks below treat them (a float's repr never reads as
    # a signalling NaN): the cache of a simulator casts every new angle through here.
    if type(x) is float:
        return Decimal(repr(x))
    if type(x) is int:
        return Decimal(x)
    if isinstance(x, bool):
        raise TypeError(f"expected a real number, got bool: {x!r}")
    if isinstance(x, Decimal):
        d = x
    elif isinstance(x, numbers.Integral):  # int and numpy integers
        d = Decimal(int(x))
    elif isinstance(x, numbers.Real):  # float, numpy floats, Fraction (rounded to a float)
        # repr of the Python float, not of a numpy scalar: numpy 2 prints "np.float64(0.5)".
        d = Decimal(repr(float(x)))
    else:
        raise TypeError(f"expected a real number, got {type(x).__name__}: {x!r}")
    if d.is_snan():
        raise ValueError("a signalling NaN cannot be a scalar value")
    return d


def cast(x: Scalar | SupportsFloat) -> "Scalar":
    """Return ``x`` as a scalar: a number becomes a ``Literal``; a ``Scalar`` is returned as is."""
    if isinstance(x, Scalar):
        return x
    return Literal(x)


def _decimal_key(d: Decimal) -> Any:
    # NaN never equals itself; every NaN value gets one key so that a node always equals itself.
    return "NaN" if d.is_nan() else d


def _check_name(name: Any) -> str:
    if not isinstance(name, str):
        raise TypeError(f"variable name must be a str, got {type(name).__name__}: {name!r}")
    if not name:
        raise ValueError("variable name must not be empty")
    return name


# Binding strength of each node in the infix text form; a child that binds less tightly than its
# place requires is put in parentheses.
_PREC_ADD, _PREC_MUL, _PREC_UNARY, _PREC_ATOM = 1, 2, 3, 4


class Scalar:
    """Base of all scalar expression nodes.

    Nodes are immutable and compare and hash by structure. ``node(**assignments)`` evaluates to a
    float; names the node does not use are ignored.
    """

    __slots__ = ("_hash",)
    _hash: int
    _fields: Tuple[str, ...] = ()

    # -- construction helpers -------------------------------------------------------------------

    def __init__(self) -> None:
        raise TypeError("Scalar is the base of the expression nodes; build one of its node classes")

    def _init_fields(self, *values: Any) -> None:
        for field, value in zip(self._fields, values):
            object.__setattr__(self, field, value)
        # Children cache their own hashes, so hashing costs O(1) per node and never recurses.
        object.__setattr__(self, "_hash", hash((type(self).__name__, *self._key())))

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def _values(self) -> Tuple[Any, ...]:
        return tuple(getattr(self, f) for f in self._fields)

    def _key(self) -> Tuple[Any, ...]:
        """What equality and hashing compare."""
        return self._values()

    def __reduce__(self) -> Tuple[Any, ...]:
        # Rebuild through the constructor: copy, deepcopy and pickle then work despite immutability.
        return (type(self), self._values())

    # -- pydantic.v1 field type ----------------------------------------------------------------

    @classmethod
    def __get_validators__(cls) -> Iterator[Callable[[Any], "Scalar"]]:
        yield cls._validate

    # The annotation of ``v`` is what a record field of this type accepts: a node, or a number that
    # becomes a literal.
    @classmethod
    def _validate(cls, v: Scalar | SupportsFloat) -> "Scalar":
        if isinstance(v, cls):
            return v
        if issubclass(Literal, cls) and not isinstance(v, Scalar):
            try:
                return Literal(v)
            except TypeError:
                pass
        raise TypeError(f"value is not a {cls.__name__} or a real number: {v!r}")

    # -- evaluation and binding ----------------------------------------------------------------

    def __call__(self, /, **assignments: Any) -> float:
        """Evaluate to a float; ``assignments`` map variable names to values."""
        return self._evaluate(assignments)

    def assign(self, /, **assignments: Any) -> "Scalar":
        """Return the expression with the named variables bound to the given values."""
        return self._assign(assignments)

    def _evaluate(self, env: Dict[str, Any]) -> float:
        raise NotImplementedError

    def _assign(self, env: Dict[str, Any]) -> "Scalar":
        return self

    # -- arithmetic ----------------------------------------------------------------------------

    def __neg__(self) -> "Scalar":
        return Negative(self)

    def __pos__(self) -> "Scalar":
        return self

    def __add__(self, other: Scalar | SupportsFloat) -> "Scalar":
        return _binary(Add, self, other)

    def __radd__(self, other: Scalar | SupportsFloat) -> "Scalar":
        return _binary(Add, other, self)

    def __sub__(self, other: Scalar | SupportsFloat) -> "Scalar":
        operand = _coerce_or_none(other)
        return NotImplemented if operand is None else Add(self, -operand)

    def __rsub__(self, other: Scalar | SupportsFloat) -> "Scalar":
        operand = _coerce_or_none(other)
        return NotImplemented if operand is None else Add(operand, -self)

    def __mul__(self, other: Scalar | SupportsFloat) -> "Scalar":
        return _binary(Mul, self, other)

    def __rmul__(self, other: Scalar | SupportsFloat) -> "Scalar":
        return _binary(Mul, other, self)

    def __truediv__(self, other: Scalar | SupportsFloat) -> "Scalar":
        return _binary(Div, self, other)

    def __rtruediv__(self, other: Scalar | SupportsFloat) -> "Scalar":
        return _binary(Div, other, self)

    # -- equality and text ---------------------------------------------------------------------

    def __eq__(self, other: Any) -> bool:
        if self is other:
            return True
        if not isinstance(other, Scalar):
            return NotImplemented
        return (
            type(self) is type(other)
            and self._hash == other._hash
            and self._key() == other._key()
        )

    def __hash__(self) -> int:
        return self._hash

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(repr(v) for v in self._values())})"

    def __str__(self) -> str:
        return self._text()

    _prec = _PREC_ATOM

    def _text(self) -> str:
        raise NotImplementedError

    def _operand(self, prec: int) -> str:
        """Text of this node as an operand of a place that needs at least ``prec``."""
        text = self._text()
        return f"({text})" if self._prec < prec else text


def _coerce_or_none(x: Any) -> "Scalar | None":
    try:
        return cast(x)
    except (TypeError, ValueError):
        return None


def _binary(op: Callable[["Scalar", "Scalar"], "Scalar"], lhs: Any, rhs: Any) -> "Scalar":
    left, right = _coerce_or_none(lhs), _coerce_or_none(rhs)
    if left is None or right is None:
        # Either operand is no scalar or number: the other operand's reflected method is tried.
        not_implemented: Scalar = NotImplemented
        return not_implemented
    return op(left, right)


class Literal(Scalar):
    """A number, held as an exact decimal."""

    __slots__ = ("value", "_float")
    value: Decimal
    _float: float
    _fields = ("value",)

    def __init__(self, value: SupportsFloat) -> None:
        d = _to_decimal(value)
        object.__setattr__(self, "_float", float(d))
        self._init_fields(d)

    def _key(self) -> Tuple[Any, ...]:
        return (_decimal_key(self.value),)

    @property
    def _prec(self) -> int:  # type: ignore[override]
        return _PREC_UNARY if self.value.is_signed() else _PREC_ATOM

    def __neg__(self) -> "Literal":
        # copy_negate is exact: unary minus on a Decimal would round to the context precision.
        return Literal(self.value.copy_negate())

    # self._float
    _evaluate = _native.evaluate_value

    def __repr__(self) -> str:
        return f"Literal({self.value})"

    def _text(self) -> str:
        return str(self.value)


class Variable(Scalar):
    """A named free variable; it evaluates to the assignment of its name."""

    __slots__ = ("name",)
    name: str
    _fields = ("name",)

    def __init__(self, name: str) -> None:
        self._init_fields(_check_name(name))

    # float(env[self.name]); a missing name raises UnboundVariableError, a value that float()
    # refuses (TypeError, ValueError) a TypeError naming the variable.
    _evaluate = _native.evaluate_variable

    def _assign(self, env: Dict[str, Any]) -> Scalar:
        if self.name in env:
            return AssignedVariable(self.name, env[self.name])
        return self

    def _text(self) -> str:
        return self.name


class AssignedVariable(Scalar):
    """A variable bound to a value. It is not a ``Variable``: it counts as resolved.

    Binding is final: ``assign`` leaves an assigned variable as it is, and evaluation uses the bound
    value whatever the keywords say.
    """

    __slots__ = ("name", "value", "_float")
    name: str
    value: Decimal
    _float: float
    _fields = ("name", "value")

    def __init__(self, name: str, value: SupportsFloat) -> None:
        d = _to_decimal(value)
        object.__setattr__(self, "_float", float(d))
        self._init_fields(_check_name(name), d)

    def _key(self) -> Tuple[Any, ...]:
        return (self.name, _decimal_key(self.value))

    # self._float, whatever env assigns to the name
    _evaluate = _native.evaluate_value

    def __repr__(self) -> str:
        return f"AssignedVariable({self.name!r}, {self.value})"

    _prec = 0  # "name=value" is always parenthesised inside a larger expression

    def _text(self) -> str:
        return f"{self.name}={self.value}"


class Negative(Scalar):
    """Minus an expression."""

    __slots__ = ("expr",)
    expr: Scalar
    _fields = ("expr",)
    _prec = _PREC_UNARY

    def __init__(self, expr: Scalar | SupportsFloat) -> None:
        self._init_fields(cast(expr))

    def __neg__(self) -> Scalar:
        return self.expr

    # -self.expr._evaluate(env)
    _evaluate = _native.evaluate_negative

    def _assign(self, env: Dict[str, Any]) -> Scalar:
        expr = self.expr._assign(env)
        return self if expr is self.expr else Negative(expr)

    def _text(self) -> str:
        return "-" + self.expr._operand(_PREC_UNARY + 1)


class _Binary(Scalar):
    __slots__ = ("lhs", "rhs")
    lhs: Scalar
    rhs: Scalar
    _fields = ("lhs", "rhs")
    _symbol = "?"

    def __init__(self, lhs: Scalar | SupportsFloat, rhs: Scalar | SupportsFloat) -> None:
        self._init_fields(cast(lhs), cast(rhs))

    def _apply(self, a: float, b: float) -> float:
        raise NotImplementedError

    # self._apply(self.lhs._evaluate(env), self.rhs._evaluate(env))
    _evaluate = _native.evaluate_binary

    def _assign(self, env: Dict[str, Any]) -> Scalar:
        lhs, rhs = self.lhs._assign(env), self.rhs._assign(env)
        if lhs is self.lhs and rhs is self.rhs:
            return self
        return type(self)(lhs, rhs)

    def _text(self) -> str:
        # Left-associative reading: the right operand needs parentheses at equal strength.
        return (
            f"{self.lhs._operand(self._prec)} {self._symbol} "
            f"{self.rhs._operand(self._prec + 1)}"
        )


class Add(_Binary):
    """The sum ``lhs + rhs``."""

    __slots__ = ()
    _symbol = "+"
    _prec = _PREC_ADD

    # a + b
    _apply = _native.add


class Mul(_Binary):
    """The product ``lhs * rhs``."""

    __slots__ = ()
    _symbol = "*"
    _prec = _PREC_MUL

    # a * b
    _apply = _native.mul


class Div(_Binary):
    """The quotient ``lhs / rhs``; dividing by zero raises ``ZeroDivisionError``."""

    __slots__ = ()
    _symbol = "/"
    _prec = _PREC_MUL

    # a / b
    _apply = _native.div


class _Extremum(Scalar):
    __slots__ = ("scalars",)
    scalars: Tuple[Scalar, ...]
    _fields = ("scalars",)
    _pick: Callable[[Iterable[float]], float] = min

    def __init__(self, scalars: Iterable[Scalar | SupportsFloat]) -> None:
        if isinstance(scalars, Scalar):
            raise TypeError(f"{type(self).__name__} takes one list of scalars, got a single scalar")
        self._init_fields(tuple(cast(s) for s in scalars))

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (list(self.scalars),))

    # type(self)._pick(s._evaluate(env) for s in self.scalars); no scalars raise ValueError
    _evaluate = _native.evaluate_extremum

    def _assign(self, env: Dict[str, Any]) -> Scalar:
        scalars = tuple(s._assign(env) for s in self.scalars)
        if all(a is b for a, b in zip(scalars, self.scalars)):
            return self
        return type(self)(scalars)

    def __repr__(self) -> str:
        return f"{type(self).__name__}([{', '.join(repr(s) for s in self.scalars)}])"

    def _text(self) -> str:
        return f"{type(self).__name__.lower()}({', '.join(s._text() for s in self.scalars)})"


class Min(_Extremum):
    """The least value of ``scalars``."""

    __slots__ = ()
    _pick: Callable[[Iterable[float]], float] = min


class Max(_Extremum):
    """The greatest value of ``scalars``."""

    __slots__ = ()
    _pick: Callable[[Iterable[float]], float] = max


# What the accelerator may take for granted while it stays as defined here: the call of a node, the
# error of an unbound variable, and what cast() of a float reads (these module globals, and these
# attributes of Literal as its constructor uses them).
_native.register(
    __name__,
    globals(),
    Scalar.__call__,
    UnboundVariableError,
    ("cast", "Scalar", "Literal", "_to_decimal", "_decimal_key", "Decimal", "numbers"),
    ("__new__", "__init__", "_init_fields", "_fields", "_key", "value", "_float", "_hash", "__getattr__"),
)
