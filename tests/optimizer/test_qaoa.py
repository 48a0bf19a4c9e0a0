"""The QAOA ansatz: constructor rules, layer names, the circuit, the diagonal observables and the
variational loop on small max-cut problems."""

import importlib
import inspect
import subprocess
import sys
from typing import Tuple

import numpy as np
import pytest
from pydantic.v1 import ValidationError

from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis
from velmora.quantum.ir.routine.digital import DigitalRoutine
from velmora.quantum.ir.scalar import Literal, Mul, Variable
from velmora.quantum.optimizer import knobset, qaoa
from velmora.quantum.optimizer.qaoa import QAOAAnsatz

TRIANGLE = [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)]
RING4 = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 1.0)]
# The path 1-0-2: relabelling qubit i as 2-i gives a different graph, so a bit-order slip shows.
PATH3 = [(1, 0, 1.0), (0, 2, 1.0)]


def spins(idx, n):
    """Spin z_q (+1 for |0>, -1 for |1>) of every qubit in basis state idx, read the way measured
    bitstrings are: character q of the n-character bitstring is qubit q."""
    return [1 - 2 * int(c) for c in format(idx, f"0{n}b")] if n else []


def reference_state(circuit, **assignments):
    """The circuit's state vector, qubit 0 most significant, from the gates' own matrices (the
    final measurement is left out)."""
    n = circuit.n_qubits
    psi = np.zeros(2**n, dtype=complex)
    psi[0] = 1.0
    psi = psi.reshape((2,) * n)
    for inst in circuit.instructions:
        if isinstance(inst, Measurement):
            continue
        g = inst.bind(**assignments) if isinstance(inst, gate.ParametricGate) else inst
        k = len(g.targets)
        u = g.matrix().reshape((2,) * (2 * k))
        psi = np.tensordot(u, psi, axes=(list(range(k, 2 * k)), list(g.targets)))
        psi = np.moveaxis(psi, list(range(k)), list(g.targets))
    return psi.reshape(-1)


def exact_expectation(ansatz, observable, x):
    probs = np.abs(reference_state(ansatz.build().circuit, **ansatz.knobset().bind(x))) ** 2
    return float(observable @ probs)


# ---- module and class frame -----------------------------------------------------------------


def test_module_frame():
    assert qaoa.__all__ == ["QAOAAnsatz"]
    assert qaoa.Edge == Tuple[int, int, float]
    assert qaoa.np is np and qaoa.ParameterSpec is knobset.ParameterSpec
    for name in ("List", "Optional", "Sequence", "Tuple", "Union", "NDArray"):
        assert hasattr(qaoa, name)
    assert qaoa.__doc__.splitlines()[0] == "Quantum Approximate Optimisation Algorithm (QAOA) ansatz builder."
    assert QAOAAnsatz.__doc__.startswith("QAOA circuit ansatz for Ising-model cost Hamiltonians.")
    assert QAOAAnsatz.__bases__ == (object,)
    methods = [k for k in vars(QAOAAnsatz) if callable(vars(QAOAAnsatz)[k])]
    assert methods == ["__init__", "_gamma_name", "_beta_name", "parameter_names", "knobset", "build",
                       "cost_observable", "max_cut_observable", "__repr__"]
    assert str(inspect.signature(QAOAAnsatz)) == (
        "(n_qubits: 'int', edges: 'Sequence[Tuple[int, int, float]]', p: 'int' = 1) -> 'None'")
    returns = {name: inspect.signature(getattr(QAOAAnsatz, name)).return_annotation for name in methods}
    assert returns == {"__init__": "None", "_gamma_name": "str", "_beta_name": "str",
                       "parameter_names": "List[str]", "knobset": "ParameterSpec",
                       "build": inspect.Signature.empty, "cost_observable": "NDArray",
                       "max_cut_observable": "NDArray", "__repr__": "str"}
    assert QAOAAnsatz.parameter_names.__doc__ == "Return parameter names in order: γ_1, β_1, γ_2, β_2, ..."
    assert QAOAAnsatz.cost_observable.__doc__.startswith(
        "Return the diagonal of the cost Hamiltonian H_C in the Z basis.")
    assert QAOAAnsatz.max_cut_observable.__doc__.startswith(
        "Return the diagonal for the Max-Cut cost (negated for minimisation).")


def test_ir_is_imported_only_when_a_circuit_is_built():
    code = (
        "import sys\n"
        "from velmora.quantum.optimizer.qaoa import QAOAAnsatz\n"
        "ir = ('velmora.quantum.ir.digital.gate', 'velmora.quantum.ir.digital.measurement',\n"
        "      'velmora.quantum.ir.digital.circuit', 'velmora.quantum.ir.scalar',\n"
        "      'velmora.quantum.ir.routine.digital')\n"
        "a = QAOAAnsatz(2, [(0, 1, 1.0)])\n"
        "a.parameter_names(); a.knobset(); a.cost_observable(); a.max_cut_observable(); repr(a)\n"
        "print(sorted(m for m in ir if m in sys.modules))\n"
        "a.build()\n"
        "print(sorted(m for m in ir if m in sys.modules))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    before, after = out.splitlines()
    assert before == "[]"
    assert after.count("velmora") == 5


# ---- constructor ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs, n_qubits, edges, p",
    [
        ((3, TRIANGLE), {}, 3, TRIANGLE, 1),
        ((3, [[0, 1, 2]]), {}, 3, [(0, 1, 2.0)], 1),
        ((3, [("2", "0", "0.5")]), {}, 3, [(2, 0, 0.5)], 1),  # numeric strings inside an edge
        ((3, np.array([[0, 1, 1], [1.9, 0, -2]])), {}, 3, [(0, 1, 1.0), (1, 0, -2.0)], 1),
        ((3, (e for e in PATH3)), {}, 3, PATH3, 1),
        ((3.9, [(0, 1, 1), (0, 1, 1), (0, 0, 0)]), {"p": 1.9}, 3, [(0, 1, 1.0), (0, 1, 1.0), (0, 0, 0.0)], 1),
        ((True, []), {"p": np.int64(4)}, 1, [], 4),
        ((), {"n_qubits": 0, "edges": [], "p": 2}, 0, [], 2),
    ],
)
def test_constructor_normalises_its_arguments(args, kwargs, n_qubits, edges, p):
    a = QAOAAnsatz(*args, **kwargs)
    assert vars(a) == {"n_qubits": n_qubits, "edges": edges, "p": p}
    assert list(vars(a)) == ["n_qubits", "edges", "p"]
    assert type(a.n_qubits) is int and type(a.p) is int and type(a.edges) is list
    for i, j, w in a.edges:
        assert (type(i), type(j), type(w)) == (int, int, float)


def test_constructor_copies_the_edge_list():
    edges = [(0, 1, 1.0)]
    a = QAOAAnsatz(2, edges)
    edges.append((1, 0, 1.0))
    assert a.edges == [(0, 1, 1.0)] and a.edges is not edges


@pytest.mark.parametrize(
    "args, error, message",
    [
        (("3", []), TypeError, None),
        (("3", [], 0), TypeError, None),  # n_qubits is coerced before p is looked at
        ((3, [], "1"), TypeError, None),
        ((3, [], None), TypeError, None),
        ((3, [], 0), ValueError, "p must be >= 1, got 0."),
        ((3, [], -2), ValueError, "p must be >= 1, got -2."),
        ((3, [], 0.5), ValueError, "p must be >= 1, got 0."),
        ((3, [(0, 1)]), ValueError, "not enough values to unpack (expected 3, got 2)"),
        ((3, [(0, 1, 1.0, 2)]), ValueError, "too many values to unpack (expected 3)"),
        ((3, [5]), TypeError, "cannot unpack non-iterable int object"),
        ((3, 5), TypeError, None),
        ((3, [(0, 1, "heavy")]), ValueError, None),
        ((3, [(0, "one", 1.0)]), ValueError, None),
        ((3, [(0, 1, None)]), TypeError, None),
    ],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as info:
        QAOAAnsatz(*args)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "n_qubits, edge, shown",
    [
        (3, (0, 3, 1.0), "(0, 3, 1.0)"),
        (3, (7, 1, 2), "(7, 1, 2.0)"),
        (3, (-1, 2, 1.0), "(-1, 2, 1.0)"),  # would silently be qubit 2 if wrapped like a list index
        (3, (0, -3, 1.0), "(0, -3, 1.0)"),
        (0, (0, 1, 1.0), "(0, 1, 1.0)"),
        (-2, (0, 1, 1.0), "(0, 1, 1.0)"),
    ],
)
def test_constructor_refuses_a_vertex_outside_the_register(n_qubits, edge, shown):
    with pytest.raises(ValueError) as info:
        QAOAAnsatz(n_qubits, [(0, 1, 1.0), edge] if n_qubits > 1 else [edge])
    assert str(info.value) == f"Edge {shown} has a vertex outside the qubit range [0, {n_qubits})."


def test_self_loop_is_stored_and_refused_by_the_gate_at_build():
    a = QAOAAnsatz(3, [(0, 1, 1.0), (1, 1, 1.0)])
    assert a.edges[1] == (1, 1, 1.0)
    with pytest.raises(ValidationError, match=r"Duplicate qubit indices in targets: \(1, 1\)"):
        a.build()


# ---- layer names, parameter names, knobset --------------------------------------------------


@pytest.mark.parametrize(
    "method, layer, name",
    [("_gamma_name", 3, "gamma_3"), ("_beta_name", 10, "beta_10"), ("_gamma_name", 2.7, "gamma_2"),
     ("_gamma_name", 0, "gamma_0"), ("_beta_name", -1, "beta_-1"), ("_beta_name", True, "beta_1")],
)
def test_layer_names(method, layer, name):
    a = QAOAAnsatz(2, [])
    assert getattr(a, method)(layer) == name
    assert getattr(a, method)(layer=layer) == name


@pytest.mark.parametrize("layer", ["3", None, [1]])
def test_layer_name_refuses_non_numbers(layer):
    with pytest.raises(TypeError):
        QAOAAnsatz(2, [])._gamma_name(layer)


@pytest.mark.parametrize(
    "p, names",
    [(1, ["gamma_1", "beta_1"]),
     (3, ["gamma_1", "beta_1", "gamma_2", "beta_2", "gamma_3", "beta_3"])],
)
def test_parameter_names_and_knobset(p, names):
    a = QAOAAnsatz(3, TRIANGLE, p=p)
    assert a.parameter_names() == names
    spec = a.knobset()
    assert type(spec) is knobset.ParameterSpec and spec.names == names and spec.bounds is None
    x = np.arange(2 * p, dtype=float)
    assert spec.bind(x) == {name: float(i) for i, name in enumerate(names)}  # gamma_k at 2(k-1)
    assert a.parameter_names() is not a.parameter_names()


def test_methods_read_the_attributes_at_each_call(monkeypatch):
    a = QAOAAnsatz(3, TRIANGLE)
    a.p = 2
    a.edges = [(0, 1, 2.0)]
    assert a.parameter_names() == ["gamma_1", "beta_1", "gamma_2", "beta_2"]
    assert repr(a) == "QAOAAnsatz(n_qubits=3, n_edges=1, p=2)"
    assert a.build().circuit.name == "QAOA_p2" and len(a.build().circuit.instructions) == 3 + 2 * 4 + 1
    assert a.cost_observable()[0] == 2.0
    seen = []
    monkeypatch.setattr(qaoa, "ParameterSpec", lambda names: seen.append(names) or "spec")
    assert a.knobset() == "spec" and seen == [["gamma_1", "beta_1", "gamma_2", "beta_2"]]


def test_names_are_taken_through_the_instance():
    class Renamed(QAOAAnsatz):
        def _gamma_name(self, layer):
            return f"cost_{layer}"

        def _beta_name(self, layer):
            return f"mix_{layer}"

    a = Renamed(2, [(0, 1, 1.0)], p=2)
    assert a.parameter_names() == ["cost_1", "mix_1", "cost_2", "mix_2"]
    assert a.knobset().names == a.parameter_names()
    insts = a.build().circuit.instructions
    variables = {g.params[0].rhs.name for g in insts if isinstance(g, gate.ParametricGate)}
    assert variables == {"cost_1", "mix_1", "cost_2", "mix_2"}


# ---- the circuit ----------------------------------------------------------------------------


@pytest.mark.parametrize("p, length", [(1, 10), (3, 22)])
def test_triangle_circuit(p, length):
    routine = QAOAAnsatz(3, TRIANGLE, p=p).build()
    assert type(routine) is DigitalRoutine and routine.source is None
    c = routine.circuit
    assert (c.name, c.n_qubits, c.n_cbits, len(c.instructions)) == (f"QAOA_p{p}", 3, 3, length)
    insts = c.instructions
    assert [(type(g), g.targets) for g in insts[:3]] == [(gate.H, (0,)), (gate.H, (1,)), (gate.H, (2,))]
    for k in range(1, p + 1):
        block = insts[3 + (k - 1) * 6: 3 + k * 6]
        assert [(type(g), g.targets) for g in block] == [
            (gate.RZZ, (0, 1)), (gate.RZZ, (1, 2)), (gate.RZZ, (0, 2)),
            (gate.RX, (0,)), (gate.RX, (1,)), (gate.RX, (2,))]
        angles = [g.params[0] for g in block]
        assert all(len(g.params) == 1 and type(angle) is Mul for g, angle in zip(block, angles))
        assert all(type(angle.lhs) is Literal and angle.lhs() == 2.0 for angle in angles)
        gamma, beta = angles[0].rhs, angles[3].rhs
        assert (type(gamma), gamma.name) == (Variable, f"gamma_{k}")
        assert (type(beta), beta.name) == (Variable, f"beta_{k}")
        # one variable object per layer, shared by all of that layer's gates
        assert all(angle.rhs is gamma for angle in angles[:3])
        assert all(angle.rhs is beta for angle in angles[3:])
        assert block[0]._eval_params(**{f"gamma_{k}": 0.25, f"beta_{k}": 0.5}) == (0.5,)
        assert block[3]._eval_params(**{f"gamma_{k}": 0.25, f"beta_{k}": 0.5}) == (1.0,)
    if p > 1:
        assert insts[3].params[0].rhs is not insts[9].params[0].rhs
    m = insts[-1]
    assert type(m) is Measurement
    assert (m.qubits, m.bits, m.basis) == ((0, 1, 2), (0, 1, 2), MeasurementBasis.Z)


@pytest.mark.parametrize(
    "edges, rzz",
    [
        ([(2, 0, 0.5)], [((2, 0), 1.0)]),  # the edge's own order, 2.0 * w as the literal
        ([(0, 1, 1.0), (0, 1, 1.0)], [((0, 1), 2.0), ((0, 1), 2.0)]),  # repeated edges repeat
        ([(0, 2, 0.0), (1, 2, -1.5)], [((0, 2), 0.0), ((1, 2), -3.0)]),
        ([], []),
    ],
)
def test_cost_gates_follow_the_edge_list(edges, rzz):
    a = QAOAAnsatz(3, edges, p=2)
    insts = a.build().circuit.instructions
    assert len(insts) == 3 + 2 * (len(edges) + 3) + 1
    cost = [g for g in insts if type(g) is gate.RZZ]
    assert [(g.targets, g.params[0].lhs()) for g in cost] == rzz * 2
    assert a.parameter_names() == ["gamma_1", "beta_1", "gamma_2", "beta_2"]  # gamma listed even if unused


def test_each_build_makes_new_objects():
    a = QAOAAnsatz(3, TRIANGLE)
    r1, r2 = a.build(), a.build()
    assert r1 is not r2 and r1.circuit is not r2.circuit
    assert r1.circuit.instructions == r2.circuit.instructions
    assert all(g1 is not g2 for g1, g2 in zip(r1.circuit.instructions, r2.circuit.instructions))
    assert r1.circuit.instructions[3].params[0].rhs is not r2.circuit.instructions[3].params[0].rhs


def test_build_on_an_empty_register_fails_at_the_measurement():
    with pytest.raises(ValidationError, match="Measurement must target at least one qubit."):
        QAOAAnsatz(0, []).build()


def test_build_imports_the_ir_when_called(monkeypatch):
    made = []

    class TracedRX(gate.RX):
        def __init__(self, **kwargs):
            made.append(kwargs["targets"])
            super().__init__(**kwargs)

    monkeypatch.setattr(gate, "RX", TracedRX)
    QAOAAnsatz(2, [(0, 1, 1.0)], p=2).build()
    assert made == [(0,), (1,), (0,), (1,)]


# ---- observables ----------------------------------------------------------------------------


def test_triangle_observables():
    a = QAOAAnsatz(3, TRIANGLE)
    cost, cut = a.cost_observable(), a.max_cut_observable()
    assert cost.dtype == np.float64 and cost.shape == (8,) and cut.shape == (8,)
    assert cost.tolist() == [3.0, -1.0, -1.0, -1.0, -1.0, -1.0, -1.0, 3.0]
    assert cut.tolist() == [-0.0, -2.0, -2.0, -2.0, -2.0, -2.0, -2.0, -0.0]
    assert np.signbit(cut[[0, 7]]).all()


def test_path_observables_put_qubit_0_at_the_most_significant_bit():
    # Edge 0-1 on three qubits: qubit 0 is the first character of a bitstring, so "100" (index 4)
    # cuts the edge and "001" (index 1, qubit 2 set) does not.
    a = QAOAAnsatz(3, [(0, 1, 1.0)])
    assert a.cost_observable().tolist() == [1.0, 1.0, -1.0, -1.0, -1.0, -1.0, 1.0, 1.0]
    cut = a.max_cut_observable()
    assert cut.tolist() == [0.0, 0.0, -1.0, -1.0, -1.0, -1.0, 0.0, 0.0]
    assert np.signbit(cut[[0, 1, 6, 7]]).all()
    assert cut[int("100", 2)] == -1.0 and cut[int("001", 2)] == 0.0


@pytest.mark.parametrize(
    "n, edges",
    [
        (4, [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)]),
        (4, [(3, 0, 0.25), (0, 2, -1.5), (2, 0, 2.0), (1, 1, 0.5)]),
        (5, [(0, 4, 1.0), (4, 1, 3.0), (1, 3, -0.5), (3, 2, 0.125), (0, 4, 1.0)]),
        (2, [(1, 0, float("inf"))]),
    ],
)
def test_observables_score_bitstrings(n, edges):
    a = QAOAAnsatz(n, edges)
    expected_cost, expected_cut = np.zeros(2**n), np.zeros(2**n)
    for idx in range(2**n):
        z = spins(idx, n)
        cost_sum = cut_sum = 0.0
        for i, j, w in edges:
            cost_sum += (w * z[i]) * z[j]
            cut_sum += (w * (1.0 - z[i] * z[j])) / 2.0
        expected_cost[idx], expected_cut[idx] = cost_sum, -cut_sum
    for got, expected in ((a.cost_observable(), expected_cost), (a.max_cut_observable(), expected_cut)):
        np.testing.assert_array_equal(got, expected)  # NaN where an infinite weight meets 0.0
        assert (np.signbit(got) == np.signbit(expected))[~np.isnan(expected)].all()


def test_observable_edge_cases():
    empty = QAOAAnsatz(3, [])
    assert empty.cost_observable().tolist() == [0.0] * 8 and not np.signbit(empty.cost_observable()).any()
    assert np.signbit(empty.max_cut_observable()).all()
    zero = QAOAAnsatz(0, [])
    assert zero.cost_observable().tolist() == [0.0] and zero.max_cut_observable().tolist() == [-0.0]
    a = QAOAAnsatz(4, RING4)
    doubled = QAOAAnsatz(4, [(i, j, 2 * w) for i, j, w in RING4])
    assert (doubled.max_cut_observable() == 2 * a.max_cut_observable()).all()
    assert a.cost_observable() is not a.cost_observable()
    assert -a.max_cut_observable().min() == 4.0  # the alternating colourings cut every edge


@pytest.mark.parametrize(
    "n_qubits, edges, error",
    [
        (3, [(0, 3, 1.0)], IndexError),
        (3, [(-1, 1, 1.0)], IndexError),  # not wrapped to qubit 2
        (3, [(0, 1.0, 1.0)], TypeError),
        (3, [(0, 1)], ValueError),
        (-1, [], TypeError),
        (2.0, [], TypeError),
    ],
)
def test_observables_check_reassigned_attributes(n_qubits, edges, error):
    a = QAOAAnsatz(3, [])
    a.n_qubits, a.edges = n_qubits, edges
    for method in (a.cost_observable, a.max_cut_observable):
        with pytest.raises(error):
            method()


@pytest.mark.parametrize("n_qubits", [-1, 3.0])
def test_observables_leave_a_size_that_is_no_whole_number_to_numpy(n_qubits):
    a = QAOAAnsatz(3, [])
    a.n_qubits = n_qubits
    with pytest.raises(TypeError) as numpy_error:
        np.zeros(2**n_qubits)
    for method in (a.cost_observable, a.max_cut_observable):
        with pytest.raises(TypeError) as err:
            method()
        assert str(err.value) == str(numpy_error.value)


def test_observables_take_no_arguments():
    a = QAOAAnsatz(2, [(0, 1, 1.0)])
    with pytest.raises(TypeError):
        a.cost_observable(1)
    with pytest.raises(TypeError):
        a.max_cut_observable(scale=2)


@pytest.mark.parametrize(
    "args, text",
    [((3, TRIANGLE), "QAOAAnsatz(n_qubits=3, n_edges=3, p=1)"),
     ((5, [], 2), "QAOAAnsatz(n_qubits=5, n_edges=0, p=2)")],
)
def test_repr(args, text):
    assert repr(QAOAAnsatz(*args)) == text


# ---- the observables score the circuit's own state ------------------------------------------


@pytest.mark.parametrize("gamma, beta", [(np.pi / 4, np.pi / 8), (0.3, 0.2), (0.7, 1.1), (2.0, 0.9)])
def test_one_edge_expectation_matches_the_closed_form(gamma, beta):
    # For a lone edge (0, 1) of weight w at p=1, <w Z_0 Z_1> = w sin(4 beta) sin(2 w gamma); the
    # untouched qubit 2 is uncorrelated with both, so scoring the wrong pair of qubits gives about 0.
    for w in (1.0, 0.5):
        a = QAOAAnsatz(3, [(0, 1, w)])
        expected = w * np.sin(4 * beta) * np.sin(2 * w * gamma)
        assert exact_expectation(a, a.cost_observable(), [gamma, beta]) == pytest.approx(expected, abs=1e-12)
        cut = exact_expectation(a, a.max_cut_observable(), [gamma, beta])
        assert cut == pytest.approx(-(w - expected) / 2, abs=1e-12)


def _ketrun():
    try:
        return importlib.import_module("velmora.quantum.simulator.digital.ketrun")
    except ImportError:
        pytest.skip("the state-vector simulator is not built")


def test_simulator_agrees_with_the_observable_order():
    ketrun = _ketrun()
    a = QAOAAnsatz(3, [(0, 1, 1.0)])
    circuit, obs = a.build().circuit, a.cost_observable()
    x = {"gamma_1": np.pi / 4, "beta_1": np.pi / 8}  # <Z_0 Z_1> = 1: outcomes 000, 001, 110, 111 only
    probs = np.abs(ketrun.DigitalStatevectorSimulator(circuit).statevector(**x)) ** 2
    assert float(obs @ probs) == pytest.approx(1.0, abs=1e-12)
    result = ketrun.DigitalStatevectorSimulator(circuit, 7).run(shots=200, **x)
    assert set(result.counts) <= {"000", "001", "110", "111"}
    assert result.expectation(obs) == pytest.approx(1.0, abs=1e-12)
    assert result.expectation(a.max_cut_observable()) == 0.0


# ---- end to end: the eigensolver on small max-cut problems ----------------------------------


def _vqe():
    _ketrun()
    try:
        return importlib.import_module("velmora.quantum.optimizer.vqe").VQE
    except ImportError:
        pytest.skip("the eigensolver is not built")


# At p=1 the best expected cut is 3 on the 4-ring and 1 + 3*sqrt(3)/8 = 1.6495 on the 3-path, while
# a random start averages m/2 (2 and 1): the thresholds demand most of that gap. A single run from a
# random start stays below them rarely: in 10000 runs on the path 7 ended below 1.55 (starts near the
# lines gamma = 0 and pi/2, where the state is uniform and the sampled gradient is mostly noise), in
# 6000 on the ring none below 2.94. Up to three independent runs are made, so the test fails only if
# all three stall (probability about 1e-9).
@pytest.mark.parametrize(
    "n, edges, best, threshold", [(4, RING4, 3.0, 2.9), (3, PATH3, 1 + 3 * np.sqrt(3) / 8, 1.5)])
def test_vqe_finds_a_good_cut(n, edges, best, threshold):
    VQE = _vqe()
    a = QAOAAnsatz(n, edges)
    cut = -a.max_cut_observable()
    runs = []
    for _ in range(3):
        result = VQE(a.build(), a.knobset(), a.max_cut_observable()).run()
        start = exact_expectation(a, cut, result.history[0][0])
        final = exact_expectation(a, cut, result.optimal_params)
        assert final <= best + 1e-9
        # The eigensolver's own 1024-shot estimate scores the same state the same way (standard
        # error below 0.032); a reversed bit order would misjudge the path by about 0.35.
        assert -result.optimal_value == pytest.approx(final, abs=0.2)
        runs.append((final, start))
        if final >= threshold:
            break
    final, start = max(runs)
    assert final >= threshold, runs
    assert final >= start - 0.1, runs
