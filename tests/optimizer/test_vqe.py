"""The variational eigensolver: result record, cost, gradients, the three optimisers."""

import importlib
import inspect
import re
import sys
import types

import numpy as np
import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import RX, RZZ, CustomGate, Gate, H, X
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.ir.routine.digital import DigitalRoutine
from velmora.quantum.ir.scalar import Mul, Variable, cast
from velmora.quantum.optimizer import gradient as gradient_module
from velmora.quantum.optimizer import knobset as knobset_module
from velmora.quantum.optimizer import vqe as vqe_module
from velmora.quantum.optimizer.gradient import FiniteDiffGradient, parameter_shift_gradient
from velmora.quantum.optimizer.knobset import ParameterSpec
from velmora.quantum.optimizer.vqe import VQE, VQEResult

SIMULATOR = "velmora.quantum.simulator.digital.ketrun"


# ---- circuits ---------------------------------------------------------------------------------------


def routine_of(n_qubits, instructions, n_cbits=None):
    circuit = DigitalCircuit(n_qubits=n_qubits, instructions=tuple(instructions), n_cbits=n_cbits)
    return DigitalRoutine(source=None, circuit=circuit)


def rx_routine():
    """One qubit, RX(theta), measured into one bit: cost -cos(theta) with observable [-1, 1]."""
    return routine_of(1, [RX(targets=(0,), params=(Variable(name="theta"),)), Measurement(qubits=(0,))])


def two_rx_routine():
    """Two independent rotations, so each of the two parameters has its own exact shift rule."""
    gates = [RX(targets=(q,), params=(Variable(name=name),)) for q, name in enumerate(("a", "b"))]
    return routine_of(2, gates + [Measurement(qubits=(0, 1))])


TWO_RX_OBSERVABLE = [-1.0, 0.5, 0.25, 1.0]


def qaoa_routine(n_qubits, edges, p):
    """The QAOA circuit: H layer, then per layer RZZ(2*w*gamma) per edge and RX(2*beta) per qubit."""
    gates = [H(targets=(q,)) for q in range(n_qubits)]
    for k in range(1, p + 1):
        gamma, beta = Variable(name=f"gamma_{k}"), Variable(name=f"beta_{k}")
        gates += [RZZ(targets=(i, j), params=(Mul(lhs=cast(2.0 * w), rhs=gamma),)) for i, j, w in edges]
        gates += [RX(targets=(q,), params=(Mul(lhs=cast(2.0), rhs=beta),)) for q in range(n_qubits)]
    names = [name for k in range(1, p + 1) for name in (f"gamma_{k}", f"beta_{k}")]
    routine = routine_of(n_qubits, gates + [Measurement(qubits=tuple(range(n_qubits)))])
    return routine, ParameterSpec(names)


def ising_diagonal(n_qubits, edges):
    """sum w * z_i * z_j, qubit q being bit q of the basis index."""
    idx = np.arange(2**n_qubits)
    z = [1 - 2 * ((idx >> q) & 1) for q in range(n_qubits)]
    return sum(w * z[i] * z[j] for i, j, w in edges).astype(float)


# ---- a simulator stand-in with exact probabilities --------------------------------------------------


class ExactResult:
    def __init__(self, probs):
        self.probs = probs

    def probabilities(self):
        return dict(self.probs)


class ExactSimulator:
    """Exact outcome probabilities of a circuit whose measurements all come last."""

    created = []

    def __init__(self, circuit, seed=None):
        self.circuit, self.seed, self.runs = circuit, seed, []
        ExactSimulator.created.append(self)

    def run(self, shots=1024, **assignments):
        self.runs.append((shots, assignments))
        n = self.circuit.n_qubits
        psi = np.zeros(2**n, dtype=complex)
        psi[0] = 1.0
        psi = psi.reshape([2] * n)
        for gate in self.circuit.instructions:
            if not isinstance(gate, Gate):
                continue
            if hasattr(gate, "params"):
                values = gate._eval_params(**assignments)
                gate = type(gate)(targets=gate.targets, params=tuple(cast(v) for v in values))
            k, targets = len(gate.targets), list(gate.targets)
            u = gate.matrix().reshape([2] * (2 * k))
            psi = np.moveaxis(np.tensordot(u, psi, axes=(list(range(k, 2 * k)), targets)), list(range(k)), targets)
        probs = np.abs(psi.reshape(-1)) ** 2
        return ExactResult({format(i, f"0{n}b"): p for i, p in enumerate(probs) if p > 1e-15})


@pytest.fixture
def exact_sim(monkeypatch):
    """Installs the stand-in where the eigensolver imports its simulator from."""
    ExactSimulator.created = []
    module = types.ModuleType(SIMULATOR)
    module.DigitalStatevectorSimulator = ExactSimulator
    monkeypatch.setitem(sys.modules, SIMULATOR, module)
    return ExactSimulator


# ---- module and record ------------------------------------------------------------------------------


def test_module_frame_and_package_exports():
    import velmora.quantum.optimizer as optimizer

    assert vqe_module.__all__ == ["VQEResult", "VQE"]
    assert vqe_module.__doc__.splitlines()[0] == "Variational Quantum Eigensolver (VQE)."
    assert vqe_module.parameter_shift_gradient is gradient_module.parameter_shift_gradient
    assert vqe_module.FiniteDiffGradient is gradient_module.FiniteDiffGradient
    assert vqe_module.ParameterSpec is knobset_module.ParameterSpec
    assert optimizer.VQE is VQE and optimizer.ParameterSpec is ParameterSpec
    assert {"ParameterSpec", "VQE"} <= set(optimizer.__all__)
    assert list(inspect.signature(VQE.run).parameters) == ["self", "x0", "shots", "max_iter", "optimizer_kwargs"]
    assert VQE.cost.__doc__.splitlines()[0] == "Evaluate ⟨ψ(x)|H|ψ(x)⟩."


@pytest.mark.parametrize(
    "kwargs, attr, expected",
    [
        (dict(n_iterations=3.0), "n_iterations", 3),
        (dict(n_evaluations=np.int64(7)), "n_evaluations", 7),
        (dict(optimal_value=np.float64(-0.5)), "optimal_value", -0.5),
        (dict(optimal_value=2), "optimal_value", 2.0),
        (dict(converged=[]), "converged", False),
        (dict(), "message", ""),
    ],
)
def test_result_conversions(kwargs, attr, expected):
    base = dict(optimal_params=np.zeros(1), optimal_value=0.0, history=[], converged=True, n_iterations=1,
                n_evaluations=1)
    result = VQEResult(**{**base, **kwargs})
    value = getattr(result, attr)
    assert value == expected and type(value) is type(expected)


class ListSub(list):
    pass


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "kwargs",
    [dict(history=()), dict(history=None), dict(history=ListSub()), dict(message=None), dict(message=b"x"),
     dict(message=StrSub("x")), dict(n_iterations="3"), dict(n_evaluations=None), dict(optimal_value="x")],
)
def test_result_rejects_wrong_types_and_sets_nothing(kwargs):
    base = dict(optimal_params=np.zeros(1), optimal_value=0.0, history=[], converged=True, n_iterations=1,
                n_evaluations=1, message="m")
    record = object.__new__(VQEResult)
    with pytest.raises(TypeError):
        record.__init__(**{**base, **kwargs})
    assert vars(record) == {}


def test_result_keeps_params_and_history_and_prints_three_fields():
    params, history = np.array([1.0]), [(np.array([1.0]), -1.0)]
    result = VQEResult(params, -1, history, True, 12, 40, "done")
    assert result.optimal_params is params and result.history is history
    assert repr(result) == "VQEResult(optimal_value=-1.000000, converged=True, n_iter=12)"


# ---- construction -----------------------------------------------------------------------------------


def test_construction_defaults():
    routine, spec = rx_routine(), ParameterSpec(["theta"])
    v = VQE(routine, spec, [-1, 1])
    assert v.routine is routine and v.spec is spec
    assert v.observable.dtype == np.float64 and v.observable.tolist() == [-1.0, 1.0]
    assert (v.shots, v.optimizer, v._n_evals) == (1024, "adam", 0)
    observable = np.array([-1.0, 1.0])
    assert VQE(routine, spec, observable).observable is observable
    gradient = object()
    assert VQE(routine, spec, observable, gradient=gradient).gradient_fn is gradient


def test_construction_argument_rules():
    routine, spec = rx_routine(), ParameterSpec(["theta"])
    v = VQE(routine, spec, [-1, 1], shots=10.9, optimizer="ADAM")
    assert v.shots == 10 and type(v.shots) is int and v.optimizer == "ADAM"
    for bad in (dict(optimizer=None), dict(optimizer=StrSub("adam")), dict(shots="10")):
        with pytest.raises(TypeError):
            VQE(routine, spec, [-1, 1], **bad)


# ---- sound behaviour: the default gradient is right for QAOA circuits --------------------------------

EDGE = [(0, 1, 1.0)]
EDGE_GRADIENT = [1.2987, 1.0398]  # exact gradient of the Ising cost at gamma 0.4, beta 0.3


def test_default_gradient_is_central_differences_with_a_wide_step():
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1])
    assert type(v.gradient_fn) is FiniteDiffGradient
    assert (v.gradient_fn.eps, v.gradient_fn.method) == (0.12, "central")
    assert VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1]).gradient_fn is not v.gradient_fn


def test_default_gradient_finds_the_qaoa_slope_where_the_shift_rule_sees_none(exact_sim):
    routine, spec = qaoa_routine(2, EDGE, 1)
    observable = ising_diagonal(2, EDGE)
    default = VQE(routine, spec, observable).gradient([0.4, 0.3])
    assert default == pytest.approx(EDGE_GRADIENT, rel=0.05)
    # every QAOA angle enters with a factor 2: the pi/2 shift moves the cost by a full period
    shifted = VQE(routine, spec, observable, gradient=parameter_shift_gradient).gradient([0.4, 0.3])
    assert np.abs(shifted).max() < 1e-12


def test_default_gradient_at_1024_shots_on_the_simulator():
    routine, spec = qaoa_routine(2, EDGE, 1)
    v = VQE(routine, spec, ising_diagonal(2, EDGE))
    estimates = np.array([v.gradient([0.4, 0.3]) for _ in range(16)])
    assert estimates.mean(axis=0) == pytest.approx(EDGE_GRADIENT, abs=0.25)
    assert v._n_evals == 16 * 4


def test_adam_with_the_default_gradient_descends_on_a_qaoa_circuit():
    edges = [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)]
    routine, spec = qaoa_routine(3, edges, 1)
    result = VQE(routine, spec, ising_diagonal(3, edges)).run(x0=[0.8, 1.4], max_iter=20)
    start = result.history[0][1]
    # the triangle's cost runs from 3 down to -1, which QAOA p=1 nearly reaches
    assert start > 0.0 and result.optimal_value < -0.5


# ---- sound behaviour: a shot count below one is refused -----------------------------------------------


@pytest.mark.parametrize("shots", [0, -3, 0.5])
def test_construction_refuses_non_positive_shots(shots):
    with pytest.raises(ValueError) as err:
        VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], shots=shots)
    assert str(err.value) == f"shots must be positive, got {int(shots)}."


@pytest.mark.parametrize(
    "call",
    [
        lambda v: v.cost([1.0], shots=0),
        lambda v: v.gradient([1.0], shots=-1),
        lambda v: v.run(x0=[1.0], shots=0),
        lambda v: v._run_adam(np.ones(1), 0, 3),
    ],
)
def test_calls_refuse_non_positive_shots_before_simulating(exact_sim, call):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1])
    v._n_evals = 5
    with pytest.raises(ValueError, match="shots must be positive, got "):
        call(v)
    assert exact_sim.created == [] and v._n_evals == 5


def test_a_reassigned_shot_count_is_refused_too(exact_sim):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1])
    v.shots = 0
    for call in (lambda: v.cost([1.0]), lambda: v.gradient([1.0]), lambda: v.run(x0=[1.0])):
        with pytest.raises(ValueError, match="shots must be positive, got 0."):
            call()
    assert exact_sim.created == []


# ---- sound behaviour: one classical bit per qubit -------------------------------------------------------


@pytest.mark.parametrize("n_cbits", [1, 3])
def test_cost_refuses_a_circuit_with_another_number_of_classical_bits(exact_sim, n_cbits):
    routine = routine_of(2, [X(targets=(0,)), Measurement(qubits=(0,), bits=(0,))], n_cbits=n_cbits)
    v = VQE(routine, ParameterSpec([]), [0.0, 1.0, 2.0, 3.0])
    with pytest.raises(ValueError) as err:
        v.cost([])
    assert str(err.value) == (
        f"VQE needs one classical bit per qubit: the circuit has {n_cbits} classical bits and 2 qubits."
    )
    assert exact_sim.created == []


# ---- cost and gradient ------------------------------------------------------------------------------


def test_cost_runs_a_new_unseeded_simulator_per_evaluation(exact_sim):
    routine = rx_routine()
    v = VQE(routine, ParameterSpec(["theta"]), [-1, 1], shots=77)
    assert v.cost([np.pi]) == pytest.approx(1.0)
    assert v.cost(np.array([0.0]), shots=5.9) == pytest.approx(-1.0)
    first, second = exact_sim.created
    assert first is not second and first.circuit is routine.circuit and first.seed is None
    assert first.runs == [(77, {"theta": np.pi})] and second.runs == [(5, {"theta": 0.0})]
    assert type(v.cost([1.0])) is float
    assert v._n_evals == 3


def test_cost_failures_after_counting_stay_counted(exact_sim):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1])
    with pytest.raises(ValueError, match="Expected parameter vector of length 1, got"):
        v.cost([1.0, 2.0])
    assert v._n_evals == 1
    clash = VQE(rx_routine(), ParameterSpec(["shots"]), [-1, 1])
    with pytest.raises(TypeError, match="got multiple values for keyword argument 'shots'"):
        clash.cost([1.0])
    wrong_length = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1, 0])
    with pytest.raises(ValueError):
        wrong_length.cost([1.0])


def test_cost_honours_a_simulator_patched_into_the_module_table(monkeypatch):
    seen = []

    class Fixed:
        def __init__(self, circuit):
            seen.append(circuit)

        def run(self, shots, **assignments):
            return ExactResult({"1": 0.25, "0": 0.75})

    module = types.ModuleType(SIMULATOR)
    module.DigitalStatevectorSimulator = Fixed
    monkeypatch.setitem(sys.modules, SIMULATOR, module)
    assert VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1]).cost([0.0]) == -0.5
    assert len(seen) == 1


def test_cost_takes_its_assignments_from_any_mapping(exact_sim):
    """A ParameterSpec may bind to a mapping that is not a dict; it reaches the run as keywords."""
    v = VQE(rx_routine(), types.SimpleNamespace(bind=lambda x: types.MappingProxyType({"theta": x[0]})), [-1, 1],
            shots=5)
    assert v.cost([np.pi]) == pytest.approx(1.0)
    assert exact_sim.created[0].runs == [(5, {"theta": np.pi})]
    v.spec = types.SimpleNamespace(bind=lambda x: [("theta", 1.0)])
    with pytest.raises(TypeError, match=r"run\(\) argument after \*\* must be a mapping, not list"):
        v.cost([1.0])


# ---- the cost on the simulator, scored from its outcomes ----------------------------------------------


@pytest.fixture
def seeded_simulators(monkeypatch):
    """Every simulator made from now on draws from a generator of seed 11, so that costs compare."""
    default_rng = np.random.default_rng
    monkeypatch.setattr(np.random, "default_rng", lambda seed=None: default_rng(11))


class FixedRotation:
    """A matrix function that cannot be hashed: its gate is asked for in every shot (the plain loop)."""

    __hash__ = None

    def __call__(self):
        return RX(targets=(0,), params=(0.9,)).matrix()


def mid_circuit_routine():
    theta = Variable(name="theta")
    return routine_of(2, [RX(targets=(0,), params=(theta,)), Measurement(qubits=(0,)), H(targets=(1,)),
                          RX(targets=(1,), params=(theta,)), Measurement(qubits=(0, 1))])


def plain_loop_routine():
    return routine_of(2, [H(targets=(0,)), RX(targets=(1,), params=(Variable(name="theta"),)),
                          CustomGate(targets=(1,), name="r", matrix_fn=FixedRotation()), Measurement(qubits=(0, 1))])


COST_CASES = {
    "qaoa, 5 qubits": lambda: qaoa_routine(5, [(0, 1, 1.0), (1, 2, 0.5), (2, 3, 1.0), (3, 4, 2.0), (4, 0, 1.0)], 1)
    + ([-1.5, 0.25, 3.0, 0.5] * 8, [0.4, 1.1]),
    "mid-circuit measurement": lambda: (mid_circuit_routine(), ParameterSpec(["theta"]), [0.5, -1.0, 2.0, 0.125],
                                        [1.3]),
    "plain shot loop": lambda: (plain_loop_routine(), ParameterSpec(["theta"]), [0.5, -1.0, 2.0, 0.125], [0.7]),
}


@pytest.mark.parametrize("case", COST_CASES)
def test_the_cost_is_the_score_of_the_results_probabilities(seeded_simulators, monkeypatch, case):
    """Scored from the run's outcomes, or from probabilities() of a result the cost has to make
    (its class patched), the cost is the same number."""
    routine, spec, observable, x = COST_CASES[case]()
    scored = VQE(routine, spec, observable, shots=999).cost(x)
    result_class = importlib.import_module(SIMULATOR).SimulationResult
    own = result_class.probabilities
    calls = []
    monkeypatch.setattr(result_class, "probabilities", lambda self: calls.append(self) or own(self))
    assert VQE(routine, spec, observable, shots=999).cost(x) == scored
    assert len(calls) == 1 and calls[0].shots == 999 and len(calls[0].memory) == 999
    monkeypatch.setattr(result_class, "probabilities", own)
    assert VQE(routine, spec, observable, shots=999).cost(x) == scored and len(calls) == 1


def test_a_result_class_replaced_during_the_run_gets_the_runs_outcomes(seeded_simulators, monkeypatch):
    """The simulator module's result class is read when the shots are done: one put in its place
    by the run's own code makes the result, with every shot's bitstring in order."""
    module = importlib.import_module(SIMULATOR)
    own = module.SimulationResult
    made = []

    class Recording(module.SimulationResult):
        def __init__(self, **fields):
            super().__init__(**fields)
            made.append(self)

    def matrix():
        if not made:
            monkeypatch.setattr(module, "SimulationResult", Recording)
        return X(targets=(0,)).matrix()

    theta = Variable(name="theta")
    routine = routine_of(2, [H(targets=(0,)), RX(targets=(1,), params=(theta,)), Measurement(qubits=(0,)),
                             CustomGate(targets=(1,), name="x", matrix_fn=matrix), Measurement(qubits=(0, 1))])
    cost = VQE(routine, ParameterSpec(["theta"]), [0.5, -1.0, 2.0, 0.125], shots=300).cost([0.8])
    monkeypatch.setattr(module, "SimulationResult", own)
    expected = module.DigitalStatevectorSimulator(routine.circuit, seed=11).run(300, theta=0.8)
    assert len(made) == 1 and made[0].memory == expected.memory and made[0].counts == expected.counts
    assert list(made[0].counts) == list(expected.counts)
    probabilities = np.zeros(4)
    for bitstring, p in expected.probabilities().items():
        probabilities[int(bitstring, 2)] = p
    assert cost == float(np.dot([0.5, -1.0, 2.0, 0.125], probabilities))


def test_gradient_reads_the_shot_count_once(exact_sim):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], shots=64)

    def meddling_gradient(f, x):
        values = []
        for shots in (1, 2):
            values.append(f(x))
            v.shots = shots
        return np.array(values)

    v.gradient_fn = meddling_gradient
    v.gradient([0.0])
    assert [sim.runs[0][0] for sim in exact_sim.created] == [64, 64]
    v.gradient([0.0], shots=9)
    assert [sim.runs[0][0] for sim in exact_sim.created[2:]] == [9, 9]


# ---- the score: numpy's dot, bit for bit ---------------------------------------------------------


def score_case(name, n_qubits, rng):
    """(observable, outcome probabilities) of one case; the probabilities leave most outcomes out."""
    dim = 2**n_qubits
    counts = np.bincount(rng.integers(0, dim, 1024 if "1000" not in name else 1000), minlength=dim)
    probs = counts / counts.sum()
    cut = -rng.integers(0, 3 * n_qubits // 2 + 1, dim).astype(float)  # max-cut values
    observable = {
        "max-cut, 1024 shots": cut,
        "half-integer weights": cut / 2 + rng.integers(-3, 4, dim),
        "small dyadic observable": cut * 2.0**-1000,
        "max-cut, 1000 shots": cut,
        "random observable": rng.normal(size=dim),
        "exact products, past 53 bits in the sum": cut * (2.0**40 + 1),
        "exact products, 2**60 apart": np.where(np.arange(dim) % 2, 2.0**60, 3.0),
        "products past 53 bits": cut * (1 + 2.0**-50),
        "subnormal observable": cut * 2.0**-1070,
        "infinite entry at an unseen outcome": np.where(probs == 0, np.inf, cut),
        "infinite entry at a seen outcome": np.where(probs > 0, -np.inf, cut),
        "nan entry": np.where(np.arange(dim) == 1, np.nan, cut),
        "all weight on zero entries": np.where(probs > 0, 0.0, cut),
        "a sum of zero": np.where(np.arange(dim) < dim // 2, 1.0, -1.0),
    }[name]
    if name == "a sum of zero":
        probs = (probs + probs[::-1]) / 2
    return observable, probs


SCORE_CASES = [
    "max-cut, 1024 shots", "half-integer weights", "small dyadic observable", "max-cut, 1000 shots",
    "random observable", "exact products, past 53 bits in the sum", "exact products, 2**60 apart",
    "products past 53 bits", "subnormal observable", "infinite entry at an unseen outcome",
    "infinite entry at a seen outcome", "nan entry", "all weight on zero entries", "a sum of zero",
]


def install_probabilities(monkeypatch, probabilities):
    """Installs a simulator whose every run reports these outcome probabilities."""

    class Preset:
        def __init__(self, circuit):
            pass

        def run(self, shots, **assignments):
            return types.SimpleNamespace(probabilities=lambda: probabilities)

    module = types.ModuleType(SIMULATOR)
    module.DigitalStatevectorSimulator = Preset
    monkeypatch.setitem(sys.modules, SIMULATOR, module)


def outcomes_of(probs, n_qubits):
    return {format(i, f"0{n_qubits}b"): p for i, p in enumerate(probs.tolist()) if p}


def same_float(a, b):
    return np.array(a).tobytes() == np.array(b).tobytes() or (np.isnan(a) and np.isnan(b))


@pytest.mark.parametrize("name", SCORE_CASES)
def test_the_score_is_numpy_dot_of_observable_and_probabilities(monkeypatch, name):
    n_qubits = 15  # 2**15 entries: BLAS's dot product runs on its threads
    observable, probs = score_case(name, n_qubits, np.random.default_rng(n_qubits))
    install_probabilities(monkeypatch, outcomes_of(probs, n_qubits))
    v = VQE(routine_of(n_qubits, [Measurement(qubits=tuple(range(n_qubits)))]), ParameterSpec([]), observable)
    with np.errstate(invalid="ignore"):
        assert same_float(v.cost([]), float(np.dot(v.observable, probs)))


@pytest.mark.parametrize(
    "probs",
    [
        {"01": 0.25, "11": 0.75},
        {"01": 0.25, "1": 0.5, "11": 0.25},  # two keys of one index: the later one stays
        {"0b11": 0.5, "1_0": 0.25, " 01 ": 0.25},  # what int(key, 2) reads besides plain digits
        {"01": 1, "10": 0.5},  # not a float: numpy's assignment converts it
        {"10": 0.5, "01": 0.25, "0b11": 0.25, "00": 0.125},  # plain outcomes before and after another
        types.MappingProxyType({"10": 0.125, "00": 0.875}),
        {"101": 0.5},  # past the end: numpy's IndexError
        {"2": 0.5},  # no binary number: int()'s ValueError
    ],
)
def test_the_probabilities_land_where_int_of_the_bitstring_says(monkeypatch, probs):
    install_probabilities(monkeypatch, probs)
    observable = [1.0, 10.0, 100.0, 1000.0]
    v = VQE(routine_of(2, [Measurement(qubits=(0, 1))]), ParameterSpec([]), observable)
    vector = np.zeros(4)
    try:
        for key, p in probs.items():
            vector[int(key, 2)] = p
    except (IndexError, ValueError) as err:
        with pytest.raises(type(err), match=re.escape(str(err))):
            v.cost([])
    else:
        assert v.cost([]) == float(np.dot(observable, vector))


def test_the_score_calls_a_dot_patched_into_numpy(exact_sim, monkeypatch):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1.0, 1.0])
    calls = []
    monkeypatch.setattr(np, "dot", lambda a, b: calls.append((a, b)) or 0.125)
    assert v.cost([np.pi]) == 0.125 and calls[0][1].tolist() == pytest.approx([0.0, 1.0])


@pytest.mark.parametrize(
    "form",
    [
        lambda obs: obs.astype(np.float32),
        lambda obs: obs.astype(">f8"),  # not in the machine's byte order
        lambda obs: np.repeat(obs, 2)[::2],  # a strided view
        lambda obs: obs.reshape(1, -1),
        lambda obs: obs[:-1],
        lambda obs: np.ma.masked_array(obs),
        lambda obs: obs.astype(np.int64),
    ],
)
def test_the_score_of_other_observables_follows_numpy(monkeypatch, form):
    n_qubits = 14
    observable, probs = score_case("max-cut, 1024 shots", n_qubits, np.random.default_rng(5))
    install_probabilities(monkeypatch, outcomes_of(probs, n_qubits))
    v = VQE(routine_of(n_qubits, [Measurement(qubits=tuple(range(n_qubits)))]), ParameterSpec([]), observable)
    v.observable = form(observable)
    try:
        expected = float(np.dot(v.observable, probs))
    except (TypeError, ValueError, DeprecationWarning) as err:  # numpy < 2.5 deprecates float() of (1,)
        with pytest.raises(type(err), match=re.escape(str(err))):
            v.cost([])
    else:
        assert same_float(v.cost([]), expected)


# ---- on the simulator: deterministic outcomes ------------------------------------------------------


def test_cost_on_the_simulator_reads_classical_bit_0_as_the_high_bit():
    routine = routine_of(2, [X(targets=(0,)), Measurement(qubits=(0, 1))])
    assert VQE(routine, ParameterSpec([]), [0.0, 1.0, 2.0, 3.0]).cost([]) == 2.0
    assert VQE(rx_routine(), ParameterSpec(["theta"]), [-1.0, 1.0]).cost([np.pi]) == 1.0


def test_shift_rule_gradient_of_one_rotation_is_exact():
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1.0, 1.0], gradient=parameter_shift_gradient)
    assert v.gradient([np.pi / 2]).tolist() == [1.0]  # the cost at 0 and pi is certain
    assert v._n_evals == 2


@pytest.mark.parametrize(
    "optimizer, first_step",
    [("adam", 0.1 * 1.0 / (1.0 + 1e-8)), ("gradient_descent", 0.1 * 1.0)],
)
def test_first_optimiser_step(optimizer, first_step):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1.0, 1.0], gradient=parameter_shift_gradient,
            optimizer=optimizer)
    x0 = np.array([np.pi / 2])
    result = v.run(x0=x0, max_iter=1)
    (start, _), (moved, _) = result.history
    assert start.tolist() == [np.pi / 2] and start is not x0
    assert moved == pytest.approx([np.pi / 2 - first_step], abs=1e-15)
    assert result.optimal_params is not moved and np.array_equal(result.optimal_params, moved)
    assert x0.tolist() == [np.pi / 2]
    assert result.n_evaluations == 1 + 1 * (2 * 1 + 1)


class QuadraticVQE(VQE):
    """Exact cost sum((x - c)**2) + 0.1*x0*x1 and its gradient, so the iterates are deterministic."""

    CENTRE = np.array([0.7, -1.3])

    def cost(self, x, shots=None):
        self._n_evals += 1
        return float(np.sum((x - self.CENTRE) ** 2) + 0.1 * x[0] * x[1])

    def gradient(self, x, shots=None):
        return 2 * (x - self.CENTRE) + 0.1 * x[::-1]


def adam_iterates(vqe, x, steps, lr=0.1, beta1=0.9, beta2=0.999, eps=1e-8):
    m = v = np.zeros_like(x)
    points = [x]
    for t in range(1, steps + 1):
        g = vqe.gradient(x)
        m = beta1 * m + (1 - beta1) * g
        v = beta2 * v + (1 - beta2) * g**2
        x = x - lr * (m / (1 - beta1**t)) / (np.sqrt(v / (1 - beta2**t)) + eps)
        points.append(x)
    return points


def descent_iterates(vqe, x, steps, lr=0.1):
    points = [x]
    for _ in range(steps):
        x = x - lr * vqe.gradient(x)
        points.append(x)
    return points


@pytest.mark.parametrize(
    "optimizer, options, iterates",
    [
        ("adam", {}, adam_iterates),
        ("adam", dict(lr=0.05, beta1=0.8, beta2=0.99, eps=1e-3), adam_iterates),
        ("gradient_descent", {}, descent_iterates),
        ("gradient_descent", dict(lr=0.3), descent_iterates),
    ],
)
def test_iterates_follow_the_update_rule_step_by_step(optimizer, options, iterates):
    v = QuadraticVQE(None, ParameterSpec(["a", "b"]), [0.0], optimizer=optimizer)
    x0 = np.array([2.0, 0.5])
    result = v.run(x0=x0, max_iter=6, tol=0.0, **options)
    expected = iterates(v, x0, 6, **options)
    assert [x.tolist() for x, _ in result.history] == [x.tolist() for x in expected]
    assert [val for _, val in result.history] == [v.cost(x) for x in expected]
    assert result.optimal_params.tolist() == expected[-1].tolist() and result.n_evaluations == 7


@pytest.mark.parametrize("optimizer", ["adam", "gradient_descent"])
def test_optimisers_look_cost_and_gradient_up_at_each_use(optimizer):
    v = QuadraticVQE(None, ParameterSpec(["a", "b"]), [0.0], optimizer=optimizer)
    gradient, later_gradients = v.gradient, []

    def swap_after_first_gradient(x, shots=None):
        v.cost = lambda x, shots=None: 42.0
        v.gradient = lambda x, shots=None: later_gradients.append(x.tolist()) or np.ones_like(x)
        return gradient(x)

    v.gradient = swap_after_first_gradient
    result = v.run(x0=[2.0, 0.5], max_iter=3, tol=0.0)
    assert [val for _, val in result.history][1:] == [42.0, 42.0, 42.0]
    assert later_gradients == [x.tolist() for x, _ in result.history[1:3]]


@pytest.mark.parametrize("optimizer", ["adam", "gradient_descent"])
@pytest.mark.parametrize("max_iter", [0, 1, 3])
def test_evaluation_count_when_the_limit_is_reached(optimizer, max_iter):
    v = VQE(two_rx_routine(), ParameterSpec(["a", "b"]), TWO_RX_OBSERVABLE, shots=32,
            gradient=parameter_shift_gradient, optimizer=optimizer)
    v._n_evals = 99
    result = v.run(x0=[0.5, 1.0], max_iter=max_iter, tol=0.0)
    n = 2
    assert result.n_evaluations == 1 + max_iter * (2 * n + 1)
    assert len(result.history) == max_iter + 1
    assert (result.converged, result.n_iterations, result.message) == (False, max_iter, "Maximum iterations reached.")
    assert result.optimal_params is not result.history[-1][0]
    assert np.array_equal(result.optimal_params, result.history[-1][0])
    assert result.optimal_value == result.history[-1][1]


@pytest.mark.parametrize(
    "optimizer, message", [("adam", "Converged (parameter change < tol)."), ("gradient_descent", "Converged.")]
)
def test_evaluation_count_on_convergence(optimizer, message):
    v = VQE(two_rx_routine(), ParameterSpec(["a", "b"]), TWO_RX_OBSERVABLE, shots=32,
            gradient=parameter_shift_gradient, optimizer=optimizer)
    result = v.run(x0=[0.5, 1.0], max_iter=10, tol=10.0)
    assert (result.converged, result.n_iterations, result.message) == (True, 1, message)
    assert result.n_evaluations == 1 + 1 * (2 * 2 + 1) and len(result.history) == 2
    # a zero gradient leaves the point where it is and stops at once
    v.gradient_fn = lambda f, x: np.zeros(len(x))
    result = v.run(x0=[0.5, 1.0])
    assert result.converged and result.n_iterations == 1 and result.n_evaluations == 2
    assert np.array_equal(result.history[0][0], result.history[1][0])


def test_max_iter_zero_and_negative():
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1.0, 1.0])
    x0 = np.array([np.pi])
    result = v.run(x0=x0, max_iter=0)
    (start, value), = result.history
    assert start.tolist() == [np.pi] and start is not x0 and value == 1.0
    assert (result.optimal_value, result.converged, result.n_iterations, result.n_evaluations) == (1.0, False, 0, 1)
    assert result.message == "Maximum iterations reached."
    assert v.run(x0=x0, max_iter=-2.5).n_iterations == -2


# ---- run: selection and options ---------------------------------------------------------------------


class CountingSpec(ParameterSpec):
    def __init__(self, names):
        super().__init__(names)
        self.draws = 0

    def random(self, seed=None):
        self.draws += 1
        return super().random(seed)


def test_unknown_optimizer_resets_the_count_and_draws_a_start_first(exact_sim):
    spec = CountingSpec(["theta"])
    v = VQE(rx_routine(), spec, [-1, 1], optimizer="ADAM")
    v.cost([0.0])
    with pytest.raises(ValueError) as err:
        v.run()
    assert str(err.value) == "Unknown optimizer 'ADAM'. Choose 'adam', 'gradient_descent', or 'scipy_minimize'."
    assert v._n_evals == 0 and spec.draws == 1


def test_run_without_a_start_draws_a_new_one_each_time(exact_sim):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1])
    first, second = (v.run(max_iter=0).history[0][0] for _ in range(2))
    assert first.shape == (1,) and not np.array_equal(first, second)


@pytest.mark.parametrize("optimizer", ["adam", "gradient_descent"])
def test_iterative_optimisers_refuse_unknown_options_before_evaluating(exact_sim, optimizer):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], optimizer=optimizer)
    with pytest.raises(TypeError, match="unexpected keyword argument 'method'"):
        v.run(x0=[1.0], method="L-BFGS-B")
    with pytest.raises(TypeError):
        v.run(x0=[1.0], lr="fast")
    assert exact_sim.created == []


def test_options_reach_the_optimiser(exact_sim):
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], gradient=lambda f, x: np.ones(len(x)),
            optimizer="gradient_descent")
    result = v.run(x0=[1.0], max_iter=1, lr=0.5)
    assert result.history[1][0].tolist() == [0.5]


# ---- the library optimiser --------------------------------------------------------------------------


def test_scipy_minimize_end_to_end(exact_sim):
    pytest.importorskip("scipy.optimize")
    gradient_calls = []

    def counting_gradient(f, x):
        gradient_calls.append(1)
        return parameter_shift_gradient(f, x)

    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], gradient=counting_gradient, optimizer="scipy_minimize")
    result = v.run(x0=[1.0], max_iter=50)
    assert result.converged is True and type(result.message) is str
    assert result.optimal_value == pytest.approx(-1.0) and type(result.optimal_value) is float
    assert result.n_evaluations == len(result.history) + 2 * len(gradient_calls)
    assert all(val == pytest.approx(-np.cos(x[0])) for x, val in result.history)


class FakeResult(dict):
    __getattr__ = dict.__getitem__


def test_scipy_call_shape_and_result_without_nit(exact_sim, monkeypatch):
    scipy_optimize = pytest.importorskip("scipy.optimize")
    calls = []

    def fake_minimize(fun, x0, **kwargs):
        calls.append((x0, kwargs))
        fun(x0)
        fun(x0 + 1.0)
        return FakeResult(x=np.array([7.0]), fun=np.float64(-0.5), success=1, message="fake")

    monkeypatch.setattr(scipy_optimize, "minimize", fake_minimize)
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], optimizer="scipy_minimize")
    x0 = np.array([0.0])
    result = v.run(x0=x0, max_iter=7, lr=0.3)
    (passed, kwargs), = calls
    assert passed is x0
    assert list(kwargs) == ["jac", "method", "options", "lr"]
    assert kwargs["method"] == "L-BFGS-B" and kwargs["options"] == {"maxiter": 7} and kwargs["lr"] == 0.3
    assert callable(kwargs["jac"])
    assert (result.optimal_value, result.converged, result.n_iterations) == (-0.5, True, 2)
    assert result.n_evaluations == 2 and result.message == "fake"
    assert result.optimal_params.tolist() == [7.0] and len(result.history) == 2

    v.run(x0=x0, method="Powell")
    assert calls[-1][1]["method"] == "Powell"
    for reserved in ("jac", "options"):
        with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{reserved}'"):
            v.run(x0=x0, **{reserved: None})
    assert len(calls) == 2


def test_scipy_result_is_read_in_the_order_of_the_record(exact_sim, monkeypatch):
    scipy_optimize = pytest.importorskip("scipy.optimize")
    reads = []

    class Result(dict):
        def __getattr__(self, name):
            reads.append(name)
            return self[name]

        def get(self, key, default=None):
            reads.append(f"get {key}")
            return super().get(key, default)

    monkeypatch.setattr(scipy_optimize, "minimize",
                        lambda fun, x0, **kw: Result(x=x0, fun=0.0, success=True, message="m"))
    VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], optimizer="scipy_minimize").run(x0=[0.0])
    assert reads == ["x", "fun", "success", "get nit", "message"]


def test_scipy_missing_raises_the_install_hint(exact_sim, monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.optimize", None)
    v = VQE(rx_routine(), ParameterSpec(["theta"]), [-1, 1], optimizer="scipy_minimize")
    with pytest.raises(ImportError) as err:
        v.run(x0=[1.0])
    assert str(err.value) == (
        "scipy is required for optimizer='scipy_minimize'. Install with: pip install scipy"
    )
    assert isinstance(err.value.__context__, ImportError)
    assert v._n_evals == 0 and exact_sim.created == []
