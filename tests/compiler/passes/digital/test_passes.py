"""The rewriting passes: sweep semantics, pair and identity rules, shared nodes, and a simple twin."""

import json
import math
import random
import subprocess
import sys

import numpy as np
import pytest

from velmora.quantum.compiler.passes.digital import passes
from velmora.quantum.compiler.passes.digital.passes import cancel_inverse_gates, remove_identity_gates
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import (
    CRZ, CX, CZ, RX, RZ, RZZ, SWAP, U2, U3, CPhase, H, Phase, S, Sdg, T, Tdg, U, UnitaryGate, X, Y, Z,
)
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.ir import scalar
from velmora.quantum.ir.scalar import Literal, Variable
from full_sweeps import naive_cancel

PI = math.pi


def circuit(*instructions):
    return DigitalCircuit(n_qubits=3, instructions=instructions, n_cbits=2, name="demo")


def g(cls, *targets, params=None):
    return cls(targets=targets) if params is None else cls(targets=targets, params=params)


def kept_indices(result, source):
    """Positions in `source` of the nodes that `result` holds, checked to be the very objects."""
    out, start = [], 0
    for node in result.instructions:
        k = next(i for i in range(start, len(source.instructions)) if source.instructions[i] is node)
        out.append(k)
        start = k + 1
    return out


# ---- cancel_inverse_gates ------------------------------------------------------------------------

theta = Variable("theta")

SWEEPS = [
    pytest.param([g(H, 0), g(H, 0)], [], id="H-H"),
    pytest.param([g(H, 0), g(H, 0), g(H, 0)], [2], id="H-H-H-first-two-go"),
    pytest.param([g(H, 0), g(X, 0), g(X, 0), g(H, 0)], [], id="H-X-X-H-second-sweep"),
    pytest.param([g(H, 0), g(X, 0), g(X, 0), g(H, 0), g(H, 0)], [0], id="first-sweep-pairs-stay-paired"),
    pytest.param([g(H, 0), g(X, 1), g(H, 0)], [0, 1, 2], id="flat-neighbours-only"),
    pytest.param([g(H, 0), Measurement(qubits=(0,)), g(H, 0)], [0, 1, 2], id="measurement-separates"),
    pytest.param(
        [g(X, 1), ConditionalInstruction(instruction=g(X, 1), condition=ClassicalCondition(clbits=(0,), value=1)),
         g(X, 1)],
        [0, 1, 2], id="conditional-separates",
    ),
    pytest.param([g(CX, 0, 1), g(CX, 1, 0)], [0, 1], id="CX-reversed-targets"),
    pytest.param([g(CX, 0, 1), g(CX, 0, 1), g(Z, 2), g(Z, 2)], [], id="CX-and-Z-pairs"),
    pytest.param([g(Y, 0), g(Y, 0), g(CZ, 0, 1), g(CZ, 0, 1), g(SWAP, 0, 1), g(SWAP, 0, 1)], [0, 1, 2, 3, 4, 5],
                 id="other-fixed-gates-never"),
    pytest.param([g(S, 0), g(Sdg, 0), g(T, 0), g(Tdg, 0)], [0, 1, 2, 3], id="different-classes-never"),
    pytest.param([g(RZ, 0, params=(0.5,)), g(RZ, 0, params=(-0.5,))], [], id="RZ-opposite"),
    pytest.param([g(RZ, 0, params=(0.5,)), g(RZ, 0, params=(0.5,))], [0, 1], id="RZ-equal"),
    pytest.param([g(RZ, 0, params=(0.3,)), g(RX, 0, params=(-0.3,))], [0, 1], id="RZ-RX"),
    pytest.param([g(RZ, 0, params=(1e-10,)), g(RZ, 0, params=(0.0,))], [0, 1], id="sum-must-be-below-1e-10"),
    pytest.param([g(RZ, 0, params=(PI,)), g(RZ, 0, params=(PI,))], [0, 1], id="no-period"),
    pytest.param([g(RZZ, 0, 1, params=(0.4,)), g(RZZ, 1, 0, params=(-0.4,))], [0, 1], id="RZZ-reversed-targets"),
    pytest.param([g(RZ, 0, params=(theta,)), g(RZ, 0, params=(-theta,))], [0, 1], id="variable-parameter"),
    pytest.param([g(RZ, 0, params=(2 * theta,)), g(RZ, 0, params=(-2 * theta,))], [0, 1], id="nested-variable"),
]


@pytest.mark.parametrize("nodes, kept", SWEEPS)
def test_cancel_sweeps(nodes, kept):
    source = circuit(*nodes)
    assert kept_indices(cancel_inverse_gates(source), source) == kept


@pytest.mark.parametrize("rewrite", [cancel_inverse_gates, remove_identity_gates])
def test_result_is_a_new_circuit_of_shared_nodes(rewrite):
    for nodes in ([], [g(H, 0), g(RX, 1, params=(0.2,)), Measurement(qubits=(0, 1))]):
        source = circuit(*nodes)
        result = rewrite(source)
        assert result is not source
        assert (result.n_qubits, result.n_cbits, result.name) == (3, 2, "demo")
        assert kept_indices(result, source) == list(range(len(nodes)))
        assert source.instructions == tuple(nodes)


def test_mirror_circuit_cancels_entirely():
    rng = random.Random(7)
    half = [g(rng.choice([H, X, Z]), rng.randrange(3)) for _ in range(2000)]
    nodes = half + half[::-1]
    assert cancel_inverse_gates(circuit(*nodes)).instructions == ()


def random_nodes(rng, n):
    pool = [g(H, 0), g(H, 1), g(X, 0), g(Z, 1), g(CX, 0, 1), g(RZ, 0, params=(0.5,)), g(RZ, 0, params=(-0.5,)),
            Measurement(qubits=(2,)),
            ConditionalInstruction(instruction=g(H, 0), condition=ClassicalCondition(clbits=(0,), value=1))]
    return [rng.choice(pool) for _ in range(n)]


@pytest.mark.parametrize("seed", range(40))
def test_cancel_matches_full_sweeps(seed):
    rng = random.Random(seed)
    nodes = random_nodes(rng, rng.randrange(60))
    result = cancel_inverse_gates(circuit(*nodes)).instructions
    expected = naive_cancel(nodes, passes._are_inverse_pair)
    assert len(result) == len(expected) and all(a is b for a, b in zip(result, expected))


@pytest.mark.parametrize("seed", range(40))
def test_cancel_uses_the_module_pair_test_and_matches_full_sweeps(seed, monkeypatch):
    # An arbitrary relation (neither symmetric nor transitive) read through the module name.
    rng = random.Random(seed)
    nodes = [object() for _ in range(rng.randrange(50))]
    table = {(id(a), id(b)) for a in nodes for b in nodes if rng.random() < 0.3}

    def relation(a, b):
        return (id(a), id(b)) in table

    monkeypatch.setattr(passes, "_are_inverse_pair", relation)
    result = cancel_inverse_gates(DigitalCircuit(n_qubits=1, instructions=tuple(nodes))).instructions
    expected = naive_cancel(nodes, relation)
    assert len(result) == len(expected) and all(a is b for a, b in zip(result, expected))


# A pair test that is not a function of its two nodes alone (it keeps state between calls) must still
# see exactly the calls of the full sweeps, so the result is theirs.


def second_ask(nodes):
    """(A, B) pairs only when asked a second time; (P, Q) pairs at once."""
    a, b, p, q = nodes
    asked = set()

    def relation(x, y):
        if (x, y) == (p, q):
            return True
        if (x, y) == (a, b):
            seen = (x, y) in asked
            asked.add((x, y))
            return seen
        return False

    return relation


def seeded_coin(nodes):
    """A fresh answer at every call, drawn from a seeded generator."""
    rng = random.Random(len(nodes))
    return lambda x, y: rng.random() < 0.4


def fails_at_call(nodes, k=12):
    """A pair that never forms, but the k-th call raises."""
    calls = [0]

    def relation(x, y):
        calls[0] += 1
        if calls[0] == k:
            raise RuntimeError("pair test failed")
        return (x, y) == (nodes[2], nodes[3])

    return relation


def outcome(run):
    try:
        return [id(node) for node in run()]
    except RuntimeError as e:
        return repr(e)


@pytest.mark.parametrize(
    "count, make_relation",
    [(4, second_ask), (30, seeded_coin), (31, seeded_coin), (20, fails_at_call)],
)
def test_stateful_pair_test_gives_the_full_sweep_result(count, make_relation, monkeypatch):
    nodes = [object() for _ in range(count)]
    expected = outcome(lambda: naive_cancel(nodes, make_relation(nodes)))
    monkeypatch.setattr(passes, "_are_inverse_pair", make_relation(nodes))
    source = DigitalCircuit(n_qubits=1, instructions=tuple(nodes))
    assert outcome(lambda: cancel_inverse_gates(source).instructions) == expected


WARM_UP_CALLS = [0]


def warming_eval(self, **kwargs):
    """Evaluates to 1.0 for the first two calls overall, to the real parameters after."""
    WARM_UP_CALLS[0] += 1
    return ParametricGateEval(self, **kwargs) if WARM_UP_CALLS[0] > 2 else (1.0,) * len(self.params)


ParametricGateEval = RZ._eval_params


class WarmingRZ(RZ):
    _eval_params = warming_eval


def test_gate_subclass_with_changing_parameters_gives_the_full_sweep_result():
    # The first test of (a, b) sees 1.0 twice (no pair); full sweeps ask again after H H goes.
    a, b = WarmingRZ(targets=(0,), params=(0.5,)), WarmingRZ(targets=(0,), params=(-0.5,))
    nodes = [a, b, g(H, 0), g(H, 0), Measurement(qubits=(1,)), g(X, 1), g(X, 1)]
    WARM_UP_CALLS[0] = 0
    expected = naive_cancel(nodes, passes._are_inverse_pair)
    assert expected == [nodes[4]]
    WARM_UP_CALLS[0] = 0
    assert cancel_inverse_gates(circuit(*nodes)).instructions == (nodes[4],)


# ---- _are_inverse_pair -----------------------------------------------------------------------------


def u3_product_deviation(a, b):
    return np.abs(b.matrix() @ a.matrix() - np.eye(2)).max()


@pytest.mark.parametrize(
    "a, b, pair",
    [
        # General one-qubit gates pair only when their matrices multiply to the identity.
        (g(U3, 0, params=(0.1, 0.2, 0.3)), g(U3, 0, params=(-0.1, -0.2, -0.3)), False),
        (g(U3, 0, params=(0.1, 0.2, 0.3)), g(U3, 0, params=(-0.1, -0.3, -0.2)), True),
        (g(U, 0, params=(0.7, -1.1, 2.5)), g(U, 0, params=(-0.7, -2.5, 1.1)), True),
        (g(U, 0, params=(0.7, -1.1, 2.5)), g(U, 0, params=(-0.7, 1.1, -2.5)), False),
        (g(U2, 0, params=(0.4, 0.9)), g(U2, 0, params=(-0.9 - PI, -0.4 + PI)), True),
        (g(U2, 0, params=(0.4, 0.9)), g(U2, 0, params=(-0.4, -0.9)), False),
        (g(U3, 0, params=(theta, 0.2, 0.3)), g(U3, 0, params=(-theta, -0.3, -0.2)), False),
        (g(U3, 0, params=(0.1, 0.2, 0.3)), g(U3, 1, params=(-0.1, -0.3, -0.2)), False),
        # One-parameter gates keep the negated-parameter rule.
        (g(RX, 2, params=(1.3,)), g(RX, 2, params=(-1.3,)), True),
        (g(Phase, 0, params=(0.2,)), g(Phase, 0, params=(-0.2,)), True),
        (g(CRZ, 0, 1, params=(0.2,)), g(CRZ, 0, 1, params=(-0.2,)), True),
        (g(CPhase, 0, 1, params=(0.2,)), g(CPhase, 0, 1, params=(0.2,)), False),
        (g(H, 0), Measurement(qubits=(0,)), False),
        ("H", g(H, 0), False),
    ],
)
def test_pair_rule(a, b, pair):
    assert passes._are_inverse_pair(a, b) is pair
    assert passes._are_inverse_pair(b=b, a=a) is pair


def test_negated_u3_parameters_are_far_from_inverse():
    a, b = g(U3, 0, params=(0.1, 0.2, 0.3)), g(U3, 0, params=(-0.1, -0.2, -0.3))
    assert u3_product_deviation(a, b) > 1e-3
    assert cancel_inverse_gates(circuit(a, b)).instructions == (a, b)


class FailingRZ(RZ):
    error = ValueError

    def _eval_params(self, **kwargs):
        raise self.error("cannot evaluate")


def test_pair_test_turns_exceptions_into_false_but_not_interrupts(monkeypatch):
    a, b = FailingRZ(targets=(0,), params=(0.5,)), FailingRZ(targets=(0,), params=(-0.5,))
    assert passes._are_inverse_pair(a, b) is False
    monkeypatch.setattr(FailingRZ, "error", KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        passes._are_inverse_pair(a, b)


# ---- remove_identity_gates -------------------------------------------------------------------------

IDENTITY = [
    pytest.param(g(RZ, 0, params=(0.0,)), {}, True, id="RZ-0"),
    pytest.param(g(RX, 0, params=(0.0,)), {}, True, id="RX-0"),
    pytest.param(g(Phase, 0, params=(0.0,)), {}, True, id="Phase-0"),
    pytest.param(g(U3, 0, params=(0.0, 0.0, 0.0)), {}, True, id="U3-0"),
    pytest.param(g(RX, 0, params=(4 * PI,)), {}, True, id="RX-4pi"),
    pytest.param(g(RZ, 0, params=(2 * PI,)), {}, False, id="RZ-2pi-is-minus-identity"),
    pytest.param(g(X, 0), {}, False, id="fixed-gate"),
    pytest.param(UnitaryGate.from_array((0,), np.eye(2)), {}, False, id="unitary-gate"),
    pytest.param(ConditionalInstruction(instruction=g(RZ, 0, params=(0.0,)),
                                        condition=ClassicalCondition(clbits=(0,), value=1)), {}, False,
                 id="conditional"),
    pytest.param(g(RZ, 0, params=(theta,)), {}, False, id="variable"),
    # The tolerance is absolute only: a diagonal deviation of 5e-6 is not hidden by a relative term.
    pytest.param(g(RZ, 0, params=(1e-5,)), {}, False, id="RZ-1e-5-default-tol"),
    pytest.param(g(RZ, 0, params=(1e-5,)), {"tol": 0}, False, id="RZ-1e-5-tol-0"),
    pytest.param(g(RX, 0, params=(1e-5,)), {}, False, id="RX-1e-5-default-tol"),
    pytest.param(g(RZ, 0, params=(1e-5,)), {"tol": 1e-4}, True, id="RZ-1e-5-tol-1e-4"),
    pytest.param(g(RZ, 0, params=(1e-5,)), {"tol": "1e-4"}, True, id="tol-converted-by-float"),
    pytest.param(g(RZ, 0, params=(0.0,)), {"tol": 0}, True, id="exact-identity-tol-0"),
    # A parameter that needs an assignment is left in place instead of failing the pass.
    pytest.param(g(RZ, 0, params=(2 * theta,)), {}, False, id="variable-inside-expression"),
    pytest.param(g(RZZ, 0, 1, params=(Variable("gamma_1") * -1.5,)), {}, False, id="qaoa-cost-gate"),
]


@pytest.mark.parametrize("gate, kwargs, dropped", IDENTITY)
def test_identity_rule(gate, kwargs, dropped):
    source = circuit(g(H, 1), gate, g(H, 1))
    assert kept_indices(remove_identity_gates(source, **kwargs), source) == ([0, 2] if dropped else [0, 1, 2])


@pytest.mark.parametrize("error", [ValueError, MemoryError, KeyboardInterrupt])
def test_only_a_missing_assignment_keeps_a_gate_whose_parameters_fail(error):
    # The scalar system's error for a variable without a value keeps the gate; any other failure of
    # the evaluation leaves the pass.
    class Failing(FailingRZ):
        pass

    Failing.error = error
    with pytest.raises(error):
        remove_identity_gates(circuit(g(Failing, 0, params=(0.0,))))
    Failing.error = scalar.UnboundVariableError
    kept = g(Failing, 0, params=(0.0,))
    assert remove_identity_gates(circuit(kept)).instructions == (kept,)


def test_tol_must_convert_to_float():
    with pytest.raises(TypeError):
        remove_identity_gates(circuit(), None)


def test_pass_order_matters():
    source = circuit(g(H, 0), g(RZ, 0, params=(0.0,)), g(H, 0))
    assert cancel_inverse_gates(remove_identity_gates(source)).instructions == ()
    assert kept_indices(remove_identity_gates(cancel_inverse_gates(source)), source) == [0, 2]


def test_qaoa_like_circuit_passes_through_both():
    gamma, beta = Variable("gamma_1"), Variable("beta_1")
    nodes = [g(H, 0), g(H, 1), g(RZZ, 0, 1, params=(gamma * 2.0,)), g(RX, 0, params=(beta * 2.0,)),
             g(RX, 1, params=(beta * 2.0,)), Measurement(qubits=(0, 1))]
    source = circuit(*nodes)
    assert kept_indices(cancel_inverse_gates(remove_identity_gates(source)), source) == list(range(6))


def test_variable_class_is_imported_when_the_passes_run(monkeypatch):
    # With literals counted as variables, nothing parametric may be evaluated or rewritten.
    rz0, a, b = g(RZ, 0, params=(0.0,)), g(RZ, 0, params=(0.5,)), g(RZ, 0, params=(-0.5,))
    monkeypatch.setattr(scalar, "Variable", Literal)
    assert remove_identity_gates(circuit(rz0)).instructions == (rz0,)
    assert passes._are_inverse_pair(a, b) is False


# ---- Python code that changes the list being swept -------------------------------------------
#
# A pair test that reaches the sweep's list (through the garbage collector's referrers) and empties
# it: a replaced `_are_inverse_pair` meets the rule's own indexing (IndexError), and the module's own
# test, whose instance checks read a replaced module global, cannot change what the sweeps hold.
# Both once loaded from past the list's end; they run in a subprocess.

EMPTYING_PAIR_TEST = """
import gc, json
from velmora.quantum.compiler.passes.digital import passes
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import Gate, H, X

def empty_lists_holding(node):
    for holder in gc.get_referrers(node):
        if type(holder) is list:
            holder.clear()

if {replace_test!r}:
    own = passes._are_inverse_pair
    def emptying(a, b):
        empty_lists_holding(a)
        return own(a, b)
    passes._are_inverse_pair = emptying
else:
    class EmptyingMeta(type):
        def __instancecheck__(cls, node):
            empty_lists_holding(node)
            return isinstance(node, Gate)
    passes.Gate = EmptyingMeta("Gate", (), {{}})

nodes = (H(targets=(0,)), X(targets=(0,)), X(targets=(0,)), H(targets=(0,)))
try:
    kept = passes.cancel_inverse_gates(DigitalCircuit(n_qubits=1, instructions=nodes)).instructions
    print(json.dumps([nodes.index(n) for n in kept]))
except Exception as e:
    print(json.dumps([type(e).__name__, str(e)]))
"""


@pytest.mark.parametrize(
    "replace_test, expected",
    [(True, ["IndexError", "list index out of range"]), (False, [])],
    ids=["replaced pair test", "own pair test"],
)
def test_a_pair_test_that_empties_the_swept_list(replace_test, expected):
    code = EMPTYING_PAIR_TEST.format(replace_test=replace_test)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout.splitlines()[-1]) == expected
