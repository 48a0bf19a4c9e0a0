"""The 31 standard gates, table-driven, and the custom gate: texts, validators, matrices checked
against independent constructions, adjoints and the exact constants."""

import dataclasses
import math
import struct
from typing import NamedTuple, Optional

import numpy as np
import pytest
from pydantic.v1 import ValidationError

import velmora.quantum.ir.digital.gate as gate
from velmora.quantum.ir.digital.gate import CustomGate, Gate, ParametricGate, UnitaryGate
from velmora.quantum.ir.scalar import Literal, Negative, UnboundVariableError, Variable, cast


class Kind(NamedTuple):
    name: str
    doc: Optional[str]  # None: wording left open, checked by content
    n_targets: int
    n_params: int
    targets_message: str
    params_message: Optional[str]
    partner: Optional[str]  # class of adjoint(); None: Gate's default adjoint
    adjoint_annotation: Optional[str]


def fixed(name, doc, n, partner=None, annotation=None, message=None):
    partner = partner or name
    noun = "qubit" if n == 1 else "qubits"
    message = message or f"{name} gate requires exactly {n} {noun}."
    return Kind(name, doc, n, 0, message, None, partner, annotation or f"'{partner}'")


def rotation(name, doc, n, params_message, adjoint=True, n_params=1):
    noun = "qubit" if n == 1 else "qubits"
    return Kind(name, doc, n, n_params, f"{name} gate requires exactly {n} {noun}.", params_message,
                name if adjoint else None, f"'{name}'" if adjoint else None)


KINDS = [
    fixed("H", "Hadamard gate.", 1),
    fixed("X", "Pauli-X (NOT) gate.", 1),
    fixed("Y", "Pauli-Y gate.", 1),
    fixed("Z", "Pauli-Z gate.", 1),
    fixed("S", "Phase gate (S = sqrt(Z)).", 1, "Sdg"),
    fixed("Sdg", "S-dagger (inverse phase) gate.", 1, "S"),
    fixed("T", "T gate (pi/4 phase shift).", 1, "Tdg"),
    fixed("Tdg", "T-dagger gate (inverse T).", 1, "T"),
    fixed("SX", "Square root of X gate.", 1, "SXdg", "'Gate'"),
    fixed("SXdg", "Square root of X dagger gate.", 1, "SX"),
    fixed("CX", "Controlled-X (CNOT) gate. targets=(control, target).", 2,
          message="CX gate requires exactly 2 qubits (control, target)."),
    fixed("CY", "Controlled-Y gate. targets=(control, target).", 2),
    fixed("CZ", "Controlled-Z gate. targets=(control, target).", 2),
    fixed("SWAP", "SWAP gate.", 2),
    fixed("CCX", "Toffoli (CCX) gate. targets=(control1, control2, target).", 3),
    fixed("CSWAP", "Fredkin (CSWAP) gate. targets=(control, target1, target2).", 3),
    rotation("RX", "RX(theta) = exp(-i*theta/2 * X) rotation gate.", 1, "RX gate requires exactly 1 parameter (theta)."),
    rotation("RY", "RY(theta) = exp(-i*theta/2 * Y) rotation gate.", 1, "RY gate requires exactly 1 parameter (theta)."),
    rotation("RZ", "RZ(theta) = exp(-i*theta/2 * Z) rotation gate.", 1, "RZ gate requires exactly 1 parameter (theta)."),
    rotation("Phase", "Phase(lambda) gate: |0>->|0>, |1>->exp(i*lambda)|1>.", 1,
             "Phase gate requires exactly 1 parameter (lambda)."),
    rotation("U1", None, 1, "U1 gate requires exactly 1 parameter."),
    rotation("U2", "U2(phi, lambda) = H * Phase(phi-pi/2) * H-like rotation.", 1,
             "U2 gate requires exactly 2 parameters (phi, lambda).", adjoint=False, n_params=2),
    rotation("U3", None, 1, "U3 gate requires 3 parameters (theta, phi, lambda).", adjoint=False, n_params=3),
    rotation("U", "U(theta, phi, lambda) alias for U3 (OpenQASM 3 convention).", 1,
             "U gate requires 3 parameters (theta, phi, lambda).", adjoint=False, n_params=3),
    rotation("CRX", "Controlled-RX gate. targets=(control, target).", 2, "CRX gate requires exactly 1 parameter (theta)."),
    rotation("CRY", "Controlled-RY gate. targets=(control, target).", 2, "CRY gate requires exactly 1 parameter (theta)."),
    rotation("CRZ", "Controlled-RZ gate. targets=(control, target).", 2, "CRZ gate requires exactly 1 parameter (theta)."),
    rotation("CPhase", "Controlled-Phase gate. targets=(control, target).", 2,
             "CPhase gate requires exactly 1 parameter (lambda)."),
    rotation("RXX", "RXX(theta) = exp(-i*theta/2 * X\u2297X) gate.", 2, "RXX gate requires exactly 1 parameter (theta)."),
    rotation("RYY", "RYY(theta) = exp(-i*theta/2 * Y\u2297Y) gate.", 2, "RYY gate requires exactly 1 parameter (theta)."),
    rotation("RZZ", "RZZ(theta) = exp(-i*theta/2 * Z\u2297Z) gate.", 2, "RZZ gate requires exactly 1 parameter (theta)."),
]
BY_NAME = {k.name: k for k in KINDS}
PARAMETRIC = [k for k in KINDS if k.n_params]
ONE_PARAM = [k for k in KINDS if k.n_params == 1]
IDS = [k.name for k in KINDS]
ANGLES = [0.0, math.pi, math.pi / 2, -0.3, 1.234, 2 * math.pi, 7.5, -1e-9]
EMPTY = "Gate must act on at least one qubit."


def cls_of(kind):
    return getattr(gate, kind.name)


def targets_of(kind):
    return tuple(range(kind.n_targets))


def make(kind, *values, targets=None):
    """A gate of the kind; parametric kinds take literal values (angles 0.3, 0.7, 1.1 when none given)."""
    targets = targets_of(kind) if targets is None else targets
    if not kind.n_params:
        return cls_of(kind)(targets=targets)
    values = values or (0.3, 0.7, 1.1)[: kind.n_params]
    return cls_of(kind)(targets=targets, params=tuple(cast(v) for v in values))


def param_sets(kind):
    if kind.n_params == 0:
        return [()]
    if kind.n_params == 1:
        return [(a,) for a in ANGLES]
    rng = np.random.default_rng(7)
    picks = [tuple(rng.choice(ANGLES, kind.n_params)) for _ in range(8)]
    return [tuple(float(x) for x in p) for p in picks] + [(0.0,) * kind.n_params]


def errors(excinfo):
    return [(e["loc"][0], e["msg"]) for e in excinfo.value.errors()]


# -- independent constructions ----------------------------------------------------------------

I2 = np.eye(2, dtype=complex)
PX = np.array([[0, 1], [1, 0]], dtype=complex)
PY = np.array([[0, -1j], [1j, 0]], dtype=complex)
PZ = np.diag([1, -1]).astype(complex)
P0 = np.diag([1, 0]).astype(complex)  # projector on |0>
P1 = np.diag([0, 1]).astype(complex)  # projector on |1>


def kron(*ms):
    out = np.eye(1, dtype=complex)
    for m in ms:
        out = np.kron(out, m)
    return out


def controlled(u):
    """The control is the most significant bit: |0><0| (x) I + |1><1| (x) u."""
    return kron(P0, np.eye(len(u))) + kron(P1, u)


def pauli_rotation(p, t):
    """exp(-i t/2 P) for a Pauli product P (P @ P = I)."""
    return math.cos(t / 2) * np.eye(len(p)) - 1j * math.sin(t / 2) * p


def phase(lam):
    return P0 + np.exp(1j * lam) * P1


def u3(t, phi, lam):
    """e^{i(phi+lam)/2} RZ(phi) RY(t) RZ(lam): the ZYZ decomposition."""
    rz = lambda a: pauli_rotation(PZ, a)
    return np.exp(0.5j * (phi + lam)) * rz(phi) @ pauli_rotation(PY, t) @ rz(lam)


SWAP = (kron(I2, I2) + kron(PX, PX) + kron(PY, PY) + kron(PZ, PZ)) / 2
SQRT_X = (1 + 1j) / 2 * I2 + (1 - 1j) / 2 * PX

REFERENCE = {
    "H": lambda: (PX + PZ) / math.sqrt(2),
    "X": lambda: PX,
    "Y": lambda: PY,
    "Z": lambda: PZ,
    "S": lambda: phase(math.pi / 2),
    "Sdg": lambda: phase(-math.pi / 2),
    "T": lambda: phase(math.pi / 4),
    "Tdg": lambda: phase(-math.pi / 4),
    "SX": lambda: SQRT_X,
    "SXdg": lambda: SQRT_X.conj().T,
    "CX": lambda: controlled(PX),
    "CY": lambda: controlled(PY),
    "CZ": lambda: controlled(PZ),
    "SWAP": lambda: SWAP,
    "CCX": lambda: controlled(controlled(PX)),
    "CSWAP": lambda: controlled(SWAP),
    "RX": lambda t: pauli_rotation(PX, t),
    "RY": lambda t: pauli_rotation(PY, t),
    "RZ": lambda t: pauli_rotation(PZ, t),
    "Phase": phase,
    "U1": phase,
    "U2": lambda phi, lam: u3(math.pi / 2, phi, lam),
    "U3": u3,
    "U": u3,
    "CRX": lambda t: controlled(pauli_rotation(PX, t)),
    "CRY": lambda t: controlled(pauli_rotation(PY, t)),
    "CRZ": lambda t: controlled(pauli_rotation(PZ, t)),
    "CPhase": lambda lam: controlled(phase(lam)),
    "RXX": lambda t: pauli_rotation(kron(PX, PX), t),
    "RYY": lambda t: pauli_rotation(kron(PY, PY), t),
    "RZZ": lambda t: pauli_rotation(kron(PZ, PZ), t),
}


def bits(z):
    """The exact bits of a complex number, sign of zero included."""
    return struct.pack("<dd", z.real, z.imag)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# -- the classes --------------------------------------------------------------------------------


def test_table_covers_the_module():
    assert len(KINDS) == 31
    names = [n for n in gate.__all__ if n not in ("Gate", "ParametricGate", "UnitaryGate", "CustomGate")]
    assert sorted(names + ["SXdg"]) == sorted(IDS)
    assert "SXdg" not in gate.__all__


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_class_shape(kind):
    cls = cls_of(kind)
    base = ParametricGate if kind.n_params else Gate
    assert cls.__bases__ == (base,)
    if kind.doc is not None:
        assert cls.__doc__ == kind.doc
    validator = {1: "_check_single", 2: "_check_two", 3: "_check_three"}[kind.n_targets]
    members = [validator] + (["_check_params"] if kind.n_params else []) + ["matrix"]
    members += ["adjoint"] if kind.partner else []
    members += ["print_node"]
    # The functions of the class body; loading the codec module later adds the registry's own
    # class operations, which are no members of the body.
    fn_type = type(vars(Gate)["print_node"])
    own = [n for n, v in vars(cls).items() if isinstance(getattr(v, "__func__", v), fn_type)]
    assert own == members
    assert vars(cls)[validator].__validator_config__[0] == ("targets",)
    if kind.n_params:
        assert vars(cls)["_check_params"].__validator_config__[0] == ("params",)
    assert cls.matrix.__annotations__ == {"return": "NDArray"}
    assert cls.print_node.__annotations__ == {"return": "str"}
    if kind.partner:
        assert cls.adjoint.__annotations__ == {"return": kind.adjoint_annotation}
    else:
        assert cls.adjoint is Gate.adjoint
    assert cls.children is (ParametricGate.children if kind.n_params else Gate.children)
    assert cls.__str__ is Gate.__str__
    for name in members:
        assert getattr(vars(cls)[name], "__func__", vars(cls)[name]).__doc__ is None


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_fields(kind):
    cls = cls_of(kind)
    if kind.n_params:
        assert "__annotations__" not in vars(cls)  # declares no field of its own
        assert [f.name for f in dataclasses.fields(cls)] == ["targets", "params"]
    else:
        assert vars(cls)["__annotations__"] == {"targets": "Tuple[int, ...]"}
        assert [f.name for f in dataclasses.fields(cls)] == ["targets"]


def test_open_docstrings():
    assert gate.U1.__doc__.startswith("U1(lambda)") and "Phase(lambda)" in gate.U1.__doc__
    assert "convention" in gate.U1.__doc__ and "\n" not in gate.U1.__doc__.strip()
    assert gate.U3.__doc__.startswith("U3(theta, phi, lambda)")
    assert "single-qubit rotation" in gate.U3.__doc__ and "convention" in gate.U3.__doc__
    assert "\n" not in gate.U3.__doc__.strip()


def test_look_alike_classes_stay_distinct():
    assert not issubclass(gate.U, gate.U3) and not issubclass(gate.U3, gate.U)
    assert not issubclass(gate.U1, gate.Phase) and not issubclass(gate.Phase, gate.U1)
    for a, b in [("U", "U3"), ("U1", "Phase")]:
        ka, kb = BY_NAME[a], BY_NAME[b]
        values = (0.4, -1.3, 2.2)[: ka.n_params]
        ga, gb = make(ka, *values), make(kb, *values)
        assert same_bits(ga.matrix(), gb.matrix())
        assert ga != gb and ga.print_node() != gb.print_node()


# -- validation ---------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_arity_messages(kind):
    cls = cls_of(kind)
    extra = {"params": tuple(cast(0.1) for _ in range(kind.n_params))} if kind.n_params else {}
    for n in {max(kind.n_targets - 1, 1), kind.n_targets + 1} - {kind.n_targets}:
        with pytest.raises(ValidationError) as excinfo:
            cls(targets=tuple(range(n)), **extra)
        assert errors(excinfo) == [("targets", kind.targets_message)]
    cases = [((), EMPTY), ((1, 1), "Duplicate qubit indices in targets: (1, 1)"),
             ((0, -1), "Qubit indices must be non-negative: (0, -1)")]
    for targets, message in cases:
        with pytest.raises(ValidationError) as excinfo:
            cls(targets=targets, **extra)
        assert errors(excinfo) == [("targets", message)]
    assert cls(targets=list(range(10, 10 + kind.n_targets)), **extra).targets == tuple(range(10, 10 + kind.n_targets))
    assert cls(targets=(10**6,) + tuple(range(kind.n_targets - 1)), **extra).targets[0] == 10**6


@pytest.mark.parametrize("kind", PARAMETRIC, ids=[k.name for k in PARAMETRIC])
def test_parameter_count_messages(kind):
    cls = cls_of(kind)
    targets = targets_of(kind)
    for n in (0, kind.n_params - 1, kind.n_params + 1):
        if n == kind.n_params or n < 0:
            continue
        with pytest.raises(ValidationError) as excinfo:
            cls(targets=targets, params=tuple(Variable(f"v{i}") for i in range(n)))
        assert errors(excinfo) == [("params", kind.params_message)]
    with pytest.raises(ValidationError) as excinfo:
        cls(targets=(), params=())
    assert errors(excinfo) == [("targets", EMPTY), ("params", kind.params_message)]
    with pytest.raises(ValidationError) as excinfo:
        cls(targets=targets, params=("x",) * kind.n_params)
    assert all(field == "params" and "requires" not in msg for field, msg in errors(excinfo))


def test_numbers_become_literal_parameters():
    g = gate.RX(targets=(0,), params=(0.5,))
    assert g.params == (Literal(0.5),)
    assert gate.U3(targets=(0,), params=(1, np.float64(2.0), cast(3))).params == (Literal(1), Literal(2.0), Literal(3))


# -- matrices -----------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_matrix_matches_an_independent_construction(kind):
    for values in param_sets(kind):
        m = make(kind, *values).matrix()
        dim = 2**kind.n_targets
        assert m.dtype == np.complex128 and m.shape == (dim, dim)
        np.testing.assert_allclose(m, REFERENCE[kind.name](*values), rtol=0, atol=1e-12, err_msg=str(values))


@pytest.mark.parametrize("name, generator", [("RX", PX), ("RY", PY), ("RZ", PZ), ("RXX", kron(PX, PX)),
                                             ("RYY", kron(PY, PY)), ("RZZ", kron(PZ, PZ))])
def test_rotations_are_exponentials(name, generator):
    expm = pytest.importorskip("scipy.linalg").expm
    for t in ANGLES:
        m = make(BY_NAME[name], t).matrix()
        np.testing.assert_allclose(m, expm(-0.5j * t * generator), rtol=0, atol=1e-12)


def test_index_convention_first_target_is_most_significant():
    # CX on (control, target) flips the target only when the control (the high bit) is 1.
    cx = gate.CX(targets=(5, 2)).matrix()
    assert [int(np.argmax(cx[:, i])) for i in range(4)] == [0, 1, 3, 2]
    ccx = gate.CCX(targets=(0, 1, 2)).matrix()
    assert [int(np.argmax(ccx[:, i])) for i in range(8)] == [0, 1, 2, 3, 4, 5, 7, 6]
    cswap = gate.CSWAP(targets=(2, 0, 1)).matrix()
    assert [int(np.argmax(cswap[:, i])) for i in range(8)] == [0, 1, 2, 3, 4, 6, 5, 7]
    for name in ["CX", "CY", "CZ", "SWAP", "CRX", "CPhase", "RXX"]:
        k = BY_NAME[name]
        assert same_bits(make(k, targets=(0, 1)).matrix(), make(k, targets=(1, 0)).matrix())


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_matrix_is_a_new_array_on_every_call(kind):
    g = make(kind)
    m1 = g.matrix()
    expected = m1.copy()
    m1[...] = 42
    m2 = g.matrix()
    assert same_bits(m2, expected)
    assert m2.flags.writeable and not np.shares_memory(m1, m2)


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_matrix_times_adjoint_matrix_is_identity(kind):
    for values in param_sets(kind)[:5]:
        g = make(kind, *values)
        adj = g.adjoint()
        np.testing.assert_allclose(g.matrix() @ adj.matrix(), np.eye(2**kind.n_targets), rtol=0, atol=1e-12)
        np.testing.assert_allclose(adj.matrix(), g.matrix().conj().T, rtol=0, atol=1e-15)


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_adjoint_kind(kind):
    g = make(kind)
    adj = g.adjoint()
    assert adj.targets == g.targets
    if kind.partner is None:
        assert type(adj) is UnitaryGate
        assert str(adj) == "Unitary(1q)[0]"
        assert adj.adjoint() == UnitaryGate.from_array(g.targets, g.matrix())
    elif kind.n_params:
        assert type(adj) is cls_of(kind)
        assert adj.params == (-g.params[0],)
    else:
        assert type(adj) is getattr(gate, kind.partner)
        assert adj.adjoint() == g and adj.adjoint() is not g


@pytest.mark.parametrize("kind", ONE_PARAM, ids=[k.name for k in ONE_PARAM])
def test_symbolic_adjoint_stays_symbolic(kind):
    t = Variable("t")
    g = make(kind, targets=targets_of(kind))
    g = type(g)(targets=g.targets, params=(t,))
    adj = g.adjoint()
    assert type(adj) is type(g) and adj.params == (Negative(t),)
    assert str(adj) == str(g)
    with pytest.raises(UnboundVariableError):
        adj.matrix()
    np.testing.assert_allclose(adj.bind(t=0.8).matrix(), g.bind(t=0.8).matrix().conj().T, rtol=0, atol=1e-15)
    np.testing.assert_allclose(adj.adjoint().bind(t=0.8).matrix(), g.bind(t=0.8).matrix(), rtol=0, atol=1e-15)


@pytest.mark.parametrize("kind", [k for k in PARAMETRIC if k.n_params > 1], ids=["U2", "U3", "U"])
def test_general_gates_cannot_invert_before_binding(kind):
    g = cls_of(kind)(targets=(0,), params=(Variable("a"),) + (cast(0.1),) * (kind.n_params - 1))
    assert str(g) == f"{kind.name}[0]"
    with pytest.raises(UnboundVariableError):
        g.matrix()
    with pytest.raises(UnboundVariableError):
        g.adjoint()


@pytest.mark.parametrize("kind", [k for k in KINDS if k.partner], ids=[k.name for k in KINDS if k.partner])
def test_subclass_keeps_label_and_inverts_to_the_module_class(kind, monkeypatch):
    sub = type("Sub" + kind.name, (cls_of(kind),), {})
    g = sub(targets=targets_of(kind), **({"params": (cast(0.2),)} if kind.n_params else {}))
    assert g.print_node() == kind.name and str(g).startswith(kind.name + "[")
    assert type(g.adjoint()) is getattr(gate, kind.partner)
    # The partner is looked up in the module when adjoint() runs.
    seen = []
    monkeypatch.setattr(gate, kind.partner, lambda **kw: seen.append(kw) or "partner")
    assert g.adjoint() == "partner"
    assert list(seen[0]) == (["targets", "params"] if kind.n_params else ["targets"])


# -- exact values -------------------------------------------------------------------------------


def test_hadamard_and_u2_entries_are_exact():
    s = 0.7071067811865475
    h = gate.H(targets=(0,)).matrix()
    assert [bits(z) for z in h.ravel()] == [bits(complex(s, 0.0))] * 3 + [bits(complex(-s, 0.0))]
    assert h[0, 0].real != np.sqrt(0.5)
    assert same_bits(h, gate._SQRT2_INV * np.array([[1, 1], [1, -1]], dtype=complex))
    phi, lam = 0.9, -2.1
    u2 = make(BY_NAME["U2"], phi, lam).matrix()
    expected = gate._SQRT2_INV * np.array(
        [[1, -np.exp(1j * lam)], [np.exp(1j * phi), np.exp(1j * (phi + lam))]], dtype=complex)
    assert same_bits(u2, expected)


def test_sqrt2_inv_is_read_at_every_call(monkeypatch):
    monkeypatch.setattr(gate, "_SQRT2_INV", 2.0)
    np.testing.assert_array_equal(gate.H(targets=(0,)).matrix(), [[2, 2], [2, -2]])
    u2 = make(BY_NAME["U2"], 0.0, math.pi).matrix()
    np.testing.assert_allclose(u2, [[2, 2], [2, -2]], atol=1e-15)
    assert same_bits(gate.T(targets=(0,)).matrix(), np.array([[1, 0], [0, np.exp(1j * np.pi / 4)]], dtype=complex))
    monkeypatch.setattr(gate, "_SQRT2_INV", np.float32(0.5))
    assert same_bits(gate.H(targets=(0,)).matrix(), np.float32(0.5) * np.array([[1, 1], [1, -1]], dtype=complex))
    monkeypatch.setattr(gate, "_SQRT2_INV", "text")
    with pytest.raises(TypeError):
        gate.H(targets=(0,)).matrix()
    monkeypatch.delattr(gate, "_SQRT2_INV")
    with pytest.raises(NameError, match="_SQRT2_INV"):
        gate.H(targets=(0,)).matrix()


COS_HALF_PI = 6.123233995736766e-17


@pytest.mark.parametrize(
    "name, values, entries",
    [
        ("RX", (math.pi,), {(0, 0): complex(COS_HALF_PI, 0), (0, 1): complex(0, -1), (1, 1): complex(COS_HALF_PI, 0)}),
        ("RY", (math.pi,), {(0, 0): complex(COS_HALF_PI, 0), (0, 1): complex(-1, 0), (1, 0): complex(1, 0)}),
        ("RZ", (math.pi,), {(0, 0): complex(COS_HALF_PI, -1), (1, 1): complex(COS_HALF_PI, 1)}),
        ("CRX", (math.pi,), {(2, 2): complex(COS_HALF_PI, 0), (2, 3): complex(0, -1), (0, 0): 1}),
        ("CRY", (math.pi,), {(3, 3): complex(COS_HALF_PI, 0), (2, 3): -1}),
        ("RXX", (math.pi,), {(0, 0): complex(COS_HALF_PI, 0), (0, 3): complex(0, -1), (1, 2): complex(0, -1)}),
        ("RYY", (math.pi,), {(0, 3): complex(0, 1), (1, 2): complex(0, -1)}),
        ("CPhase", (math.pi / 2,), {(3, 3): complex(COS_HALF_PI, 1)}),
        ("Y", (), {(0, 1): complex(-0.0, -1.0), (1, 0): complex(0.0, 1.0)}),
        ("Sdg", (), {(1, 1): complex(-0.0, -1.0)}),
        ("S", (), {(1, 1): complex(0.0, 1.0)}),
        ("CY", (), {(2, 3): complex(-0.0, -1.0), (3, 2): complex(0.0, 1.0)}),
        ("SX", (), {(0, 0): 0.5 + 0.5j, (0, 1): 0.5 - 0.5j}),
        ("SXdg", (), {(0, 0): 0.5 - 0.5j, (0, 1): 0.5 + 0.5j}),
        ("T", (), {(1, 1): np.exp(1j * np.pi / 4)}),
        ("Tdg", (), {(1, 1): np.exp(-1j * np.pi / 4)}),
    ],
)
def test_exact_entries(name, values, entries):
    m = make(BY_NAME[name], *values).matrix()
    for index, value in entries.items():
        assert bits(m[index]) == bits(complex(value)), (index, m[index], value)


def test_exact_algebra():
    mat = lambda n: getattr(gate, n)(targets=(0,)).matrix()
    eye = np.eye(2)
    for n in ["X", "Y", "Z"]:
        assert np.array_equal(mat(n) @ mat(n), eye)
    assert np.array_equal(mat("S") @ mat("S"), np.diag([1, -1]))
    assert np.array_equal(mat("SX") @ mat("SX"), PX)
    assert np.array_equal(mat("Sdg"), mat("S").conj().T) and np.array_equal(mat("SXdg"), mat("SX").conj().T)
    np.testing.assert_allclose(mat("T") @ mat("T"), mat("S"), atol=1e-15)
    np.testing.assert_allclose(mat("H") @ mat("H"), eye, atol=1e-15)
    for name in ["CX", "SWAP", "CCX", "CSWAP"]:
        m = make(BY_NAME[name]).matrix()
        assert set(m.ravel().tolist()) <= {0j, 1 + 0j} and np.array_equal(m @ m, np.eye(len(m)))
    for name in ["RX", "RY", "RZ", "Phase", "CRX", "CRY", "CRZ", "CPhase", "RXX", "RYY", "RZZ", "U3"]:
        k = BY_NAME[name]
        assert np.array_equal(make(k, *(0.0,) * k.n_params).matrix(), np.eye(2**k.n_targets))


def formula(name, p):
    """The matrices written as the text gives them, evaluated by numpy from Python floats."""
    c = s = None
    if name in ("RX", "RY", "CRX", "CRY", "RXX", "RYY", "U3", "U"):
        c, s = np.cos(p[0] / 2), np.sin(p[0] / 2)
    block = {
        "RX": lambda: [[c, -1j * s], [-1j * s, c]],
        "RY": lambda: [[c, -s], [s, c]],
        "RZ": lambda: [[np.exp(-1j * p[0] / 2), 0], [0, np.exp(1j * p[0] / 2)]],
        "Phase": lambda: [[1, 0], [0, np.exp(1j * p[0])]],
    }
    if name in block:
        return np.array(block[name](), dtype=complex)
    if name == "U1":
        return formula("Phase", p)
    if name in ("CRX", "CRY", "CRZ", "CPhase"):
        b = block[name[1:]]()
        return np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, b[0][0], b[0][1]], [0, 0, b[1][0], b[1][1]]], dtype=complex)
    if name == "U2":
        phi, lam = p
        return gate._SQRT2_INV * np.array(
            [[1, -np.exp(1j * lam)], [np.exp(1j * phi), np.exp(1j * (phi + lam))]], dtype=complex)
    if name in ("U3", "U"):
        _, phi, lam = p
        return np.array([[c, -np.exp(1j * lam) * s], [np.exp(1j * phi) * s, np.exp(1j * (phi + lam)) * c]],
                        dtype=complex)
    if name in ("RXX", "RYY"):
        corner = -1j * s if name == "RXX" else 1j * s
        return np.array([[c, 0, 0, corner], [0, c, -1j * s, 0], [0, -1j * s, c, 0], [corner, 0, 0, c]], dtype=complex)
    t = p[0]
    return np.diag([np.exp(-1j * t / 2), np.exp(1j * t / 2), np.exp(1j * t / 2), np.exp(-1j * t / 2)]).astype(complex)


@pytest.mark.parametrize("kind", PARAMETRIC, ids=[k.name for k in PARAMETRIC])
def test_parametric_matrices_are_bit_exact(kind):
    rng = np.random.default_rng(11)
    samples = param_sets(kind) + [tuple(rng.uniform(-20, 20, kind.n_params)) for _ in range(40)]
    samples += [(-0.0,) * kind.n_params, (1e300,) * kind.n_params, (-1e-300,) * kind.n_params]
    for values in samples:
        values = tuple(float(v) for v in values)
        assert same_bits(make(kind, *values).matrix(), formula(kind.name, values)), values


@pytest.mark.parametrize("kind", PARAMETRIC, ids=[k.name for k in PARAMETRIC])
def test_non_finite_parameters_give_arrays_not_crashes(kind):
    for v in (math.inf, -math.inf, math.nan):
        m = make(kind, *(v,) * kind.n_params).matrix()
        assert m.shape == (2**kind.n_targets,) * 2


def test_matrix_evaluates_through_eval_params():
    class Doubling(gate.RX):
        def _eval_params(self, **kwargs):
            return tuple(2 * v for v in super()._eval_params(**kwargs))

    g = Doubling(targets=(0,), params=(0.4,))
    np.testing.assert_array_equal(g.matrix(), gate.RX(targets=(0,), params=(0.8,)).matrix())
    bad = gate.RX(targets=(0,), params=(0.4,))
    object.__setattr__(bad, "params", (cast(1.0), cast(2.0)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        bad.matrix()
    object.__setattr__(bad, "params", ())
    with pytest.raises(ValueError, match="not enough values to unpack"):
        bad.matrix()
    with pytest.raises(IndexError):
        bad.adjoint()


def test_labels_and_text_forms():
    for kind in KINDS:
        g = make(kind)
        assert g.print_node() == kind.name
        assert str(g) == f"{kind.name}[{','.join(map(str, g.targets))}]"
        assert g.children() == ({f"p{i}": p for i, p in enumerate(g.params)} if kind.n_params else {})
    assert str(gate.CSWAP(targets=(2, 0, 1))) == "CSWAP[2,0,1]"
    assert str(gate.RZZ(targets=(0, 1), params=(0.1,))) == str(gate.RZZ(targets=(0, 1), params=(0.9,)))
    assert repr(gate.RX(targets=(3,), params=(Variable("t"),))) == "RX(targets=(3,), params=(Variable('t'),))"


# -- CustomGate ---------------------------------------------------------------------------------


class Factory:
    def __init__(self, result):
        self.result = result
        self.calls = 0

    def __call__(self, *args, **kwargs):
        assert not args and not kwargs
        self.calls += 1
        return self.result


def test_custom_gate_factory_runs_once_per_matrix_and_adjoint():
    factory = Factory([[0, 1j], [1, 0]])
    g = CustomGate(targets=(0,), name="f", matrix_fn=factory)
    assert factory.calls == 0
    m = g.matrix()
    assert factory.calls == 1 and m.dtype == np.complex128
    adj = g.adjoint()
    assert factory.calls == 2
    assert type(adj) is UnitaryGate and adj.targets == (0,)
    np.testing.assert_array_equal(adj.matrix(), np.array([[0, 1j], [1, 0]]).conj().T)
    str(g), repr(g), g.children(), hash(g), g == g
    assert factory.calls == 2


def test_custom_gate_never_calls_a_raising_factory_at_construction():
    def boom():
        raise RuntimeError("factory failed")

    g = CustomGate(targets=(0, 1), name="boom", matrix_fn=boom)
    with pytest.raises(RuntimeError, match="factory failed"):
        g.matrix()
    with pytest.raises(RuntimeError, match="factory failed"):
        g.adjoint()


def test_custom_gate_matrix():
    source = np.eye(4)
    g = CustomGate(targets=(0,), name="big", matrix_fn=lambda: source)
    m = g.matrix()
    assert m.dtype == np.complex128 and m.shape == (4, 4) and not np.shares_memory(m, source)
    assert np.all(m.imag == 0)
    m[0, 0] = 5
    assert source[0, 0] == 1
    values = iter([[[1]], [[2]]])
    changing = CustomGate(targets=(0,), name="c", matrix_fn=lambda: next(values))
    assert changing.matrix()[0, 0] == 1 and changing.matrix()[0, 0] == 2


def test_custom_gate_failures():
    three = CustomGate(targets=(0,), name="three", matrix_fn=lambda: np.eye(3))
    assert three.matrix().shape == (3, 3)
    with pytest.raises(ValidationError, match="Unitary size must be a power of 2, got 3."):
        three.adjoint()
    with pytest.raises(TypeError):
        CustomGate(targets=(0,), name="n", matrix_fn=5).matrix()
    with pytest.raises(ValueError):
        CustomGate(targets=(0,), name="n", matrix_fn=lambda: [[1, 2], [3]]).matrix()
    with pytest.raises(ValidationError):
        CustomGate(targets=(0,), name=None, matrix_fn=None)
    with pytest.raises(ValidationError, match="Duplicate"):
        CustomGate(targets=(0, 0), name="n", matrix_fn=None)


def test_custom_gate_label_children_and_equality():
    a = CustomGate(targets=(1, 0), name="foo", matrix_fn=lambda: [[1]])
    b = CustomGate(targets=(1, 0), name="foo", matrix_fn=lambda: [[1]])
    assert a.print_node() == b.print_node() == "Custom(foo)"
    assert str(a) == str(b) == "Custom(foo)[1,0]"
    assert a != b
    assert a.children() == {} and a.children() is not a.children()
    for field in ("name", "matrix_fn"):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(a, field, None)


# -- bad input ----------------------------------------------------------------------------------


BAD_TARGETS = [None, "ab", 3.5, [object()], [math.nan], [math.inf], [2**64, -(2**64)], list(range(10**4)),
               [[0]], b"\x00", {"a": 1}, np.zeros((2, 2))]
BAD_PARAMS = [None, "x", [None], [object()], ["1.0"], [1j], [[0.1]], [True], np.zeros(3), list(range(10**4))]


@pytest.mark.parametrize("kind", KINDS, ids=IDS)
def test_bad_input_raises_validation_errors(kind):
    cls = cls_of(kind)
    good_params = {"params": (cast(0.1),) * kind.n_params} if kind.n_params else {}
    for targets in BAD_TARGETS:
        with pytest.raises(ValidationError):
            cls(targets=targets, **good_params)
    if kind.n_params:
        for params in BAD_PARAMS:
            with pytest.raises(ValidationError):
                cls(targets=targets_of(kind), params=params)
