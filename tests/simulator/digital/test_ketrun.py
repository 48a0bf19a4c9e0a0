"""The state-vector simulator and its result, checked against a plain numpy model of the algorithm.

`NumpyModel` (tests/reference/numpy_model.py) is the simulator written the straightforward way: a new
array per gate by tensordot and moveaxis, one `Generator.choice` over all basis states per
measurement, a mask projection, and the whole circuit simulated again for every shot. The simulator
must draw the same outcomes from the same seed, leave the generator at the same place, and produce
the same states.
"""

import inspect
import math
from types import SimpleNamespace

import numpy as np
import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import (
    CCX,
    CPhase,
    CRX,
    CX,
    RXX,
    RY,
    RZ,
    RZZ,
    SWAP,
    U3,
    CustomGate,
    Gate,
    H,
    RX,
    S,
    Sdg,
    T,
    UnitaryGate,
    X,
    Y,
)
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis
from velmora.quantum.ir.scalar import Variable
from velmora.quantum.simulator.digital import ketrun
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator, SimulationResult
from velmora.quantum.simulator.digital.unitab import GateMatrixCache
from numpy_model import NumpyModel

Sim = DigitalStatevectorSimulator
theta, phi = Variable("theta"), Variable("phi")


# ---- circuits ----------------------------------------------------------------------------------


def M(qubits, bits=None, basis="Z"):
    return Measurement(qubits=qubits, bits=bits, basis=basis)


def If(gate, clbits, value, operator="=="):
    return ConditionalInstruction(instruction=gate, condition=ClassicalCondition(clbits=clbits, value=value, operator=operator))


def circuit(n, *instructions, n_cbits=None):
    return DigitalCircuit(n_qubits=n, instructions=instructions, n_cbits=n_cbits)


def random_unitary(k, seed):
    rng = np.random.default_rng(seed)
    q, r = np.linalg.qr(rng.normal(size=(2**k, 2**k)) + 1j * rng.normal(size=(2**k, 2**k)))
    return q * (np.diag(r) / np.abs(np.diag(r)))


def layered(n, depth, seed, measure_every=None):
    """Random layers of one- and two-qubit gates (fixed and parametric), optionally measured."""
    rng = np.random.default_rng(seed)
    out = []
    for layer in range(depth):
        for q in range(n):
            kind = rng.integers(5)
            if kind == 0:
                out.append(H(targets=(q,)))
            elif kind == 1:
                out.append(RX(targets=(q,), params=(float(rng.uniform(0, 6)),)))
            elif kind == 2:
                out.append(RY(targets=(q,), params=(theta,)))
            elif kind == 3:
                out.append(T(targets=(q,)))
            else:
                out.append(U3(targets=(q,), params=(phi, 0.3, theta)))
        for q in range(layer % 2, n - 1, 2):
            a, b = (q, q + 1) if rng.integers(2) else (q + 1, q)
            pair = [CX(targets=(a, b)), RZZ(targets=(a, b), params=(phi,)), CRX(targets=(a, b), params=(0.7,)), SWAP(targets=(a, b))]
            out.append(pair[rng.integers(4)])
        if measure_every and layer % measure_every == measure_every - 1:
            q = int(rng.integers(n))
            out.append(M((q,), basis=["Z", "X", "Y"][layer % 3]))
            out.append(If(X(targets=((q + 1) % n,)), (q,), 1))
    return out


ASSIGN = dict(theta=0.41, phi=-1.3)

CIRCUITS = {
    "bell": circuit(2, H(targets=(0,)), CX(targets=(0, 1)), M((0, 1))),
    "ghz5": circuit(5, H(targets=(0,)), *[CX(targets=(i, i + 1)) for i in range(4)], M(tuple(range(5)))),
    "one_qubit_ry": circuit(1, RY(targets=(0,), params=(theta,)), M((0,))),
    "x_then_bits_swapped": circuit(2, X(targets=(0,)), M((0, 1), bits=(1, 0))),
    "same_bit_twice": circuit(3, X(targets=(2,)), M((1, 2), bits=(0, 0)), n_cbits=1),
    "teleport": circuit(
        3,
        RY(targets=(0,), params=(theta,)),
        RZ(targets=(0,), params=(phi,)),
        H(targets=(1,)),
        CX(targets=(1, 2)),
        CX(targets=(0, 1)),
        H(targets=(0,)),
        M((0, 1)),
        If(X(targets=(2,)), (1,), 1),
        If(Y(targets=(2,)), (0,), 1),
        M((2,)),
    ),
    "conditional_before_measurement": circuit(2, If(X(targets=(0,)), (0,), 0), H(targets=(1,)), M((0, 1))),
    "x_and_y_bases": circuit(
        3,
        H(targets=(0,)),
        H(targets=(1,)),
        S(targets=(1,)),
        RX(targets=(2,), params=(theta,)),
        M((0,), basis="X"),
        M((1,), basis="Y"),
        M((2,), basis="Y"),
        M((0, 1, 2)),
        n_cbits=3,
    ),
    "repeated_measurement": circuit(2, H(targets=(0,)), CX(targets=(0, 1)), M((0,)), M((1,)), H(targets=(1,)), M((1,), bits=(0,))),
    "unitary_three_targets": circuit(
        4, H(targets=(3,)), UnitaryGate.from_array((2, 0, 1), random_unitary(3, 7)), M((0, 1, 2, 3))
    ),
    "no_measurement": circuit(3, H(targets=(0,)), CX(targets=(0, 2))),
    "no_classical_bits": circuit(2, H(targets=(0,)), CX(targets=(0, 1)), n_cbits=0),
    "ccx_cphase_rxx": circuit(
        3, H(targets=(0,)), H(targets=(1,)), CCX(targets=(0, 1, 2)), CPhase(targets=(2, 0), params=(phi,)),
        RXX(targets=(1, 2), params=(theta,)), M((2, 0), bits=(0, 1)), If(H(targets=(1,)), (0, 1), 2, "!="), M((1,), bits=(2,)),
    ),
    "layers_6q_mid": circuit(6, *layered(6, 6, seed=1, measure_every=2), M(tuple(range(6)))),
    "layers_9q_terminal": circuit(9, *layered(9, 5, seed=2), M(tuple(range(9)))),
    "layers_12q_mid": circuit(12, *layered(12, 4, seed=3, measure_every=3), M(tuple(range(0, 12, 2)))),
}


@pytest.mark.parametrize("name", sorted(CIRCUITS))
@pytest.mark.parametrize("seed", [0, 11])
def test_runs_match_the_numpy_model(name, seed):
    c = CIRCUITS[name]
    sim, model = Sim(c, seed=seed), NumpyModel(c, seed=seed)
    shots = 40 if c.n_qubits >= 9 else 150
    first = sim.run(shots, **ASSIGN)
    assert first.memory == model.run(shots, **ASSIGN)
    # statevector() draws nothing; a second run continues the stream.
    np.testing.assert_allclose(sim.statevector(**ASSIGN), model.statevector(**ASSIGN), atol=1e-12)
    second = sim.run(shots=shots, **ASSIGN)
    assert second.memory == model.run(shots, **ASSIGN)
    assert sim._rng.random() == model.rng.random()
    # Counts follow the memory, keys in order of first occurrence.
    expected = {}
    for b in first.memory:
        expected[b] = expected.get(b, 0) + 1
    assert list(first.counts.items()) == list(expected.items())
    assert (first.shots, first.n_qubits, first.n_cbits) == (shots, c.n_qubits, c.n_cbits)


def test_a_19_qubit_run_through_the_walk_matches_the_numpy_model():
    # Measurements in the three bases, of several qubits, into other bits, and a conditional gate,
    # on states of 8 MiB. What the tree keeps depends on the memory the machine can spare: runs that
    # keep part of it or nothing are in test_ketrun_limits.
    n = 19
    c = circuit(
        n, *[H(targets=(q,)) for q in range(5)], RX(targets=(5,), params=(theta,)),
        M((0,)), CX(targets=(0, 5)), M((1,), basis="X"), If(X(targets=(2,)), (0,), 1),
        M((2, 3), basis="Y"), H(targets=(4,)), M((4, 5), bits=(6, 7)), M(tuple(range(8))),
    )
    sim, model = Sim(c, seed=7), NumpyModel(c, seed=7)
    assert sim.run(6, **ASSIGN).memory == model.run(6, **ASSIGN)
    assert sim._rng.random() == model.rng.random()


def random_circuit(rng):
    """Gates, measurements over random qubit subsets in random bases, and conditional gates."""
    n = int(rng.integers(1, 8))
    out = []
    for _ in range(int(rng.integers(1, 25))):
        r, q = rng.random(), int(rng.integers(n))
        if r < 0.35:
            out.append([H, X, S, T, Y][rng.integers(5)](targets=(q,)))
        elif r < 0.55:
            out.append([RX, RY, RZ][rng.integers(3)](targets=(q,), params=([theta, phi, 0.3][rng.integers(3)],)))
        elif r < 0.7 and n > 1:
            p = (q + 1 + int(rng.integers(n - 1))) % n
            out.append([CX(targets=(q, p)), RZZ(targets=(q, p), params=(phi,)), CRX(targets=(p, q), params=(theta,))][rng.integers(3)])
        elif r < 0.87:
            qubits = tuple(int(x) for x in rng.permutation(n)[: int(rng.integers(1, n + 1))])
            bits = tuple(int(x) for x in rng.integers(0, n, size=len(qubits)))
            out.append(M(qubits, bits=bits, basis=["Z", "X", "Y"][rng.integers(3)]))
        else:
            out.append(If(X(targets=(q,)), (int(rng.integers(n)),), int(rng.integers(2))))
    return circuit(n, *out)


@pytest.mark.parametrize("seed", range(4))
def test_random_circuits_match_the_numpy_model(seed):
    rng = np.random.default_rng(seed)
    for _ in range(10):
        c = random_circuit(rng)
        sim, model = Sim(c, seed=seed), NumpyModel(c, seed=seed)
        assert sim.run(40, **ASSIGN).memory == model.run(40, **ASSIGN)
        np.testing.assert_allclose(sim.statevector(**ASSIGN), model.statevector(**ASSIGN), atol=1e-12)
        assert sim._rng.random() == model.rng.random()


def test_stream_is_shared_with_python_side_draws():
    c = CIRCUITS["teleport"]
    sim, model = Sim(c, seed=5), NumpyModel(c, seed=5)
    for shots in (3, 1, 17):
        assert sim._rng.random() == model.rng.random()
        assert sim._rng.integers(1000) == model.rng.integers(1000)
        assert sim.run(shots, **ASSIGN).memory == model.run(shots, **ASSIGN)


def test_same_seed_repeats_and_new_seed_differs():
    c = CIRCUITS["layers_6q_mid"]
    a, b = Sim(c, seed=3), Sim(c, seed=3)
    ra, rb = a.run(60, **ASSIGN), b.run(60, **ASSIGN)
    assert ra.memory == rb.memory
    assert a.run(60, **ASSIGN).memory != ra.memory
    assert Sim(c, seed=3.7).run(60, **ASSIGN).memory == ra.memory


class PlainSimulator(DigitalStatevectorSimulator):
    """Overrides a method, so every step goes through `self` like the plain algorithm."""

    def _apply_gate(self, state, gate, **kwargs):
        self.applied = getattr(self, "applied", 0) + 1
        return super()._apply_gate(state, gate, **kwargs)


@pytest.mark.parametrize("name", ["teleport", "x_and_y_bases", "layers_6q_mid", "ccx_cphase_rxx"])
def test_shared_prefix_keeps_draws_and_cache_entries(name):
    c = CIRCUITS[name]
    fast, plain = Sim(c, seed=9), PlainSimulator(c, seed=9)
    assert fast.run(80, **ASSIGN).memory == plain.run(80, **ASSIGN).memory
    assert plain.applied >= 80 * sum(isinstance(i, Gate) for i in c.instructions)
    assert list(fast._cache._cache) == list(plain._cache._cache)
    for f, p in zip(fast._cache._cache.values(), plain._cache._cache.values()):
        np.testing.assert_array_equal(f, p)
    assert fast._rng.random() == plain._rng.random()


def wide_layers(n):
    """Gates on the low qubits, which large states apply block by block, between gates that reach
    the high ones: diagonals (taken into the blocks) and others (applied alone)."""
    out = [H(targets=(q,)) for q in range(n)]
    out += [RZZ(targets=(q, (q + 5) % n), params=(theta,)) for q in range(n)]
    out += [RX(targets=(q,), params=(0.3 + 0.1 * q,)) for q in range(n)]
    out += [CPhase(targets=(0, n - 1), params=(phi,)), RZ(targets=(1,), params=(theta,)), S(targets=(0,))]
    out += [CX(targets=(0, n - 2)), RXX(targets=(n - 3, n - 1), params=(phi,)), SWAP(targets=(1, n - 4))]
    out += [U3(targets=(q,), params=(0.2, theta, 0.1 * q)) for q in range(n - 6, n)]
    return out


class Marked(np.ndarray):
    """A matrix of another array class: the simulator leaves such a gate to numpy."""


class MarkingCache(GateMatrixCache):
    def get(self, gate, **kwargs):
        matrix = super().get(gate, **kwargs)
        return matrix.view(Marked) if isinstance(gate, (SWAP, S)) else matrix


def test_gates_applied_together_give_the_bytes_of_one_at_a_time():
    # statevector() hands the gates to the core together (a gate left to numpy in between), while
    # _apply_gate applies one: every amplitude must meet the same operations in the same order.
    n = 17
    c = circuit(n, *wide_layers(n))
    for cache in (GateMatrixCache, MarkingCache):
        sim = Sim(c)
        sim._cache = cache()
        state = sim._init_state()
        for gate in c.instructions:
            state = sim._apply_gate(state, gate, **ASSIGN)
        assert sim.statevector(**ASSIGN).tobytes() == state.tobytes()


def test_a_run_whose_gates_go_together_draws_what_one_at_a_time_draws():
    n = 17
    c = circuit(n, *wide_layers(n), M((0, 3)), If(RX(targets=(1,), params=(theta,)), (0,), 1), *wide_layers(n)[n:],
                M(tuple(range(n))), n_cbits=n)
    fast, plain = Sim(c, seed=4), PlainSimulator(c, seed=4)
    assert fast.run(12, **ASSIGN).memory == plain.run(12, **ASSIGN).memory
    assert fast._rng.random() == plain._rng.random()


def test_many_measurement_paths_beyond_the_kept_states():
    # 2**9 outcome paths of 15-qubit states: more than the simulator keeps between shots.
    c = circuit(15, *[H(targets=(q,)) for q in range(15)], *[M((q,)) for q in range(9)], M((14, 12)), n_cbits=15)
    fast, plain = Sim(c, seed=6), PlainSimulator(c, seed=6)
    assert fast.run(150).memory == plain.run(150).memory
    assert fast._rng.random() == plain._rng.random()


def test_replaced_basis_change_class_is_asked_for_every_rotation(monkeypatch):
    class LabelledH(H):
        pass

    monkeypatch.setattr(ketrun, "H", LabelledH)
    c = circuit(3, H(targets=(0,)), M((0, 1, 2), basis="X"), M((1, 2), basis="X"))
    fast, plain = Sim(c, seed=1), PlainSimulator(c, seed=1)
    assert fast.run(5).memory == plain.run(5).memory
    assert list(fast._cache._cache) == list(plain._cache._cache)


class DriftingMatrix:
    """An unhashable matrix function whose rotation angle grows at every call."""

    __hash__ = None

    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        t = 0.7 * self.calls
        return np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])


def test_gate_matrix_the_cache_does_not_keep_is_requested_in_every_shot():
    fn = DriftingMatrix()
    c = circuit(2, H(targets=(1,)), M((1,)), CustomGate(targets=(0,), name="drift", matrix_fn=fn), M((0,)))
    ours = Sim(c, seed=2).run(30).memory
    assert fn.calls == 30
    fn.calls = 0
    assert ours == NumpyModel(c, seed=2).run(30)


class EverySecondCall(ClassicalCondition):
    """Holds at every second evaluation, whatever the register."""

    def evaluate(self, cbits):
        calls = self.__dict__.setdefault("calls", [])
        calls.append(1)
        return len(calls) % 2 == 0


class MarksTheRegister(ClassicalCondition):
    """Writes classical bit 1 of the live register and never holds."""

    def evaluate(self, cbits):
        cbits[1] = 1
        return False


@pytest.mark.parametrize("condition", [EverySecondCall, MarksTheRegister])
def test_condition_is_evaluated_on_the_live_register_in_every_shot(condition):
    # A condition of another class may keep state or write into the register it is given.
    def build():
        guarded = If(X(targets=(0,)), (0,), 1)
        object.__setattr__(guarded, "condition", condition(clbits=(0,), value=1))
        return circuit(2, H(targets=(1,)), guarded, M((0,), bits=(0,)), n_cbits=2)

    assert Sim(build(), seed=3).run(6).memory == NumpyModel(build(), seed=3).run(6)


def test_failure_in_a_late_branch_happens_after_the_same_draws():
    # The conditional gate needs an unassigned variable; it is reached in the first shot whose
    # measurement gives 1, and the run fails there with the generator at the same place.
    c = circuit(2, H(targets=(0,)), M((0,)), If(RX(targets=(1,), params=(Variable("late"),)), (0,), 1), M((1,)))
    sim, model = Sim(c, seed=4), NumpyModel(c, seed=4)
    with pytest.raises(ValueError, match="late"):
        sim.run(50)
    with pytest.raises(ValueError, match="late"):
        model.run(50)
    assert sim._rng.random() == model.rng.random()
    assert set(sim._cache._cache) == {H}


# ---- statevector and gate application ------------------------------------------------------


@pytest.mark.parametrize(
    "n, gates, index",
    [
        (2, [X(targets=(0,))], 2),
        (2, [X(targets=(1,))], 1),
        (2, [X(targets=(0,)), CX(targets=(0, 1))], 3),
        (2, [X(targets=(0,)), CX(targets=(1, 0))], 2),
        (3, [X(targets=(2,)), CX(targets=(2, 0))], 5),
        (3, [], 0),
    ],
)
def test_bit_order(n, gates, index):
    expected = np.zeros(2**n, dtype=complex)
    expected[index] = 1
    np.testing.assert_array_equal(Sim(circuit(n, *gates)).statevector(), expected)


def test_two_qubit_gate_reads_its_first_target_as_high_bit():
    u = random_unitary(2, 3)
    c = circuit(3, H(targets=(0,)), RY(targets=(1,), params=(0.3,)), RX(targets=(2,), params=(1.1,)), UnitaryGate.from_array((2, 0), u))
    np.testing.assert_allclose(Sim(c).statevector(), NumpyModel(c).statevector(), atol=1e-14)


def test_statevector_skips_measurements_and_conditionals_and_draws_nothing():
    c = circuit(1, H(targets=(0,)), M((0,)), If(X(targets=(0,)), (0,), 1))
    sim = Sim(c, seed=2)
    state = sim.statevector()
    np.testing.assert_allclose(state, [2**-0.5, 2**-0.5])
    assert sim._rng.random() == np.random.default_rng(2).random()
    assert sim.statevector() is not state


def test_apply_gate_returns_a_new_array_and_leaves_the_input():
    c = circuit(3)
    sim = Sim(c)
    state = np.exp(1j * np.arange(8)) / np.sqrt(8)
    keep = state.copy()
    out = sim._apply_gate(state, RZZ(targets=(2, 0), params=(theta,)), theta=0.7)
    assert out is not state and out.dtype == complex and out.shape == (8,)
    np.testing.assert_array_equal(state, keep)
    np.testing.assert_allclose(out, NumpyModel(c).apply_gate(keep, RZZ(targets=(2, 0), params=(0.7,))), atol=1e-15)


@pytest.mark.parametrize(
    "state",
    [
        np.arange(4, dtype=float),  # a real vector: the contraction still gives complex amplitudes
        np.arange(8, dtype=complex)[::2],  # a strided view
        np.arange(4, dtype=complex).reshape(2, 2),  # any array of the right size
    ],
)
def test_apply_gate_on_other_arrays_follows_numpy(state):
    c = circuit(2)
    out = Sim(c)._apply_gate(state, H(targets=(1,)))
    np.testing.assert_allclose(out, NumpyModel(c).apply_gate(np.asarray(state), H(targets=(1,))))


def test_assignments_reach_parametric_gates():
    c = circuit(1, RX(targets=(0,), params=(theta,)))
    np.testing.assert_allclose(Sim(c).statevector(theta=0.5), [np.cos(0.25), -1j * np.sin(0.25)])


def test_large_state_matches_the_model():
    c = circuit(14, *layered(14, 3, seed=8))
    np.testing.assert_allclose(Sim(c).statevector(**ASSIGN), NumpyModel(c).statevector(**ASSIGN), atol=1e-12)


# ---- keyword collisions and argument rules -------------------------------------------------


GATE_COLLISION = "DigitalStatevectorSimulator._apply_gate\\(\\) got multiple values for argument '{}'"


@pytest.mark.parametrize("name", ["state", "gate"])
def test_state_and_gate_assignments_fail_at_the_first_gate(name):
    with_gate = circuit(1, M((0,)), H(targets=(0,)))
    for call in (lambda s: s.statevector(**{name: 1.0}), lambda s: s.run(3, **{name: 1.0})):
        with pytest.raises(TypeError, match=GATE_COLLISION.format(name)):
            call(Sim(with_gate))
        call(Sim(circuit(1, M((0,)))))  # no gate: accepted
    # A conditional gate collides only when its condition holds.
    assert Sim(circuit(1, If(X(targets=(0,)), (0,), 1))).run(2, **{name: 1}).memory == ["0", "0"]
    with pytest.raises(TypeError, match=GATE_COLLISION.format(name)):
        Sim(circuit(1, If(X(targets=(0,)), (0,), 0))).run(2, **{name: 1})


@pytest.mark.parametrize("name", ["state\x00x", "gate\x00", "\ud800", "selfish"])
def test_names_that_only_resemble_the_parameters_are_assignments(name):
    c = circuit(1, H(targets=(0,)), M((0,)))
    assert np.array_equal(Sim(c).statevector(**{name: 1}), Sim(c).statevector())
    assert Sim(c, seed=3).run(4, **{name: 1}).memory == Sim(c, seed=3).run(4).memory


def test_self_and_shots_keywords():
    sim = Sim(circuit(1, M((0,))))
    for call in (sim.statevector, sim.run):
        with pytest.raises(TypeError, match="got multiple values for argument 'self'"):
            call(self=1)
    assert sim.run(shots=3).shots == 3
    with pytest.raises(TypeError, match="got multiple values for argument 'shots'"):
        sim.run(2, shots=3)


@pytest.mark.parametrize(
    "shots, expected",
    [(0, 0), (2.9, 2), (True, 1), (np.int64(3), 3)],
)
def test_shot_count_conversion(shots, expected):
    r = Sim(CIRCUITS["bell"], seed=1).run(shots)
    assert r.shots == expected and len(r.memory) == expected and sum(r.counts.values()) == expected
    assert type(r.shots) is int


@pytest.mark.parametrize("shots, error", [(None, TypeError), ("5", TypeError), ([3], TypeError), (float("nan"), ValueError)])
def test_bad_shot_counts_fail_before_any_shot(shots, error):
    sim = Sim(CIRCUITS["bell"], seed=1)
    with pytest.raises(error):
        sim.run(shots)
    assert sim._rng.random() == np.random.default_rng(1).random()
    assert sim._cache._cache == {}


def test_negative_shots_are_refused():
    sim = Sim(CIRCUITS["bell"], seed=1)
    with pytest.raises(ValueError, match=r"^shots must be non-negative, got -3\.$"):
        sim.run(shots=-3.5)
    r = sim.run(shots=0)
    assert (r.counts, r.memory, r.shots) == ({}, [], 0)


@pytest.mark.parametrize("seed, same_as", [(3.7, 3), (True, 1), (np.int32(8), 8), (None, None)])
def test_seed_conversion(seed, same_as):
    sim = Sim(circuit(1), seed)
    assert sim._circuit.n_qubits == 1 and isinstance(sim._cache, GateMatrixCache)
    if same_as is not None:
        assert sim._rng.random() == np.random.default_rng(same_as).random()


@pytest.mark.parametrize("seed", ["3", b"3", [1]])
def test_seed_that_is_not_a_number(seed):
    with pytest.raises(TypeError):
        Sim(circuit(1), seed)


def test_module_and_method_surface():
    assert ketrun.__all__ == ["DigitalStatevectorSimulator", "SimulationResult"]
    public = {k for k in vars(ketrun) if not k.startswith("__")}
    assert public == {
        "Dict", "List", "Optional", "Tuple", "np", "NDArray", "DigitalCircuit", "ConditionalInstruction",
        "Gate", "H", "S", "Sdg", "Measurement", "MeasurementBasis", "GateMatrixCache",
        "DigitalStatevectorSimulator", "SimulationResult", "_C_API", "_C_TEST_API",
    }
    methods = [k for k in vars(Sim) if not k.startswith("__") or k == "__init__"]
    assert methods == ["__init__", "run", "statevector", "_init_state", "_apply_gate", "_apply_measurement"]
    assert str(inspect.signature(Sim.run)) == "(self, shots: 'int' = 1024, **kwargs) -> 'SimulationResult'"
    assert str(inspect.signature(Sim.__init__)) == "(self, circuit: 'DigitalCircuit', seed: 'Optional[int]' = None) -> 'None'"
    sim = Sim(circuit(1), 0)
    assert list(vars(sim)) == ["_circuit", "_rng", "_cache"]
    assert type(sim._rng) is np.random.Generator


# ---- measurement -------------------------------------------------------------------------


def test_apply_measurement_register_must_be_a_list():
    sim = Sim(circuit(1))
    for cbits in ((0,), None, type("L", (list,), {})([0])):
        with pytest.raises(TypeError):
            sim._apply_measurement(sim._init_state(), M((0,)), cbits)


@pytest.mark.parametrize(
    "amplitudes, after",
    [([1e-13, 0], [1e-13, 0]), ([1e-11, 0], [1, 0]), ([0, 3j], [0, 1j])],
)
def test_collapse_renormalises_only_above_1e_12(amplitudes, after):
    sim, model = Sim(circuit(1), seed=0), NumpyModel(circuit(1), seed=0)
    state, expected = np.array(amplitudes, dtype=complex), np.array(amplitudes, dtype=complex)
    cbits, model_cbits = [7], [7]
    assert sim._apply_measurement(state, M((0,)), cbits) is None
    model.apply_measurement(expected, M((0,)), model_cbits)
    assert cbits == model_cbits == [int(after[1] != 0)]
    np.testing.assert_array_equal(state, expected)  # bit for bit, as numpy divides
    np.testing.assert_allclose(state, after, rtol=1e-15, atol=0)


@pytest.mark.parametrize(
    "prep, basis",
    [([H(targets=(0,))], "X"), ([H(targets=(0,)), S(targets=(0,))], "Y")],
)
def test_eigenstate_of_the_measured_basis_gives_0_and_survives(prep, basis):
    c = circuit(1, *prep)
    sim = Sim(c, seed=1)
    before = sim.statevector()
    for _ in range(20):
        state, cbits = before.copy(), [1]
        sim._apply_measurement(state, M((0,), basis=basis), cbits)
        assert cbits == [0]
        np.testing.assert_allclose(state, before, atol=1e-15)
    assert Sim(circuit(1, *prep, M((0,), basis=basis), M((0,), basis=basis))).run(30).counts == {"0": 30}


def test_a_replaced_cache_is_asked_for_every_rotation():
    class LoggingCache(GateMatrixCache):
        def get(self, gate, **kwargs):
            self.log = getattr(self, "log", []) + [str(gate)]
            return super().get(gate, **kwargs)

    sim = Sim(circuit(2), seed=0)
    sim._cache = LoggingCache()
    sim._apply_measurement(sim._init_state(), M((0, 1), basis="Y"), [0, 0])
    assert sim._cache.log == ["Sdg[0]", "H[0]", "Sdg[1]", "H[1]", "H[0]", "S[0]", "H[1]", "S[1]"]


@pytest.mark.parametrize("seed", range(4))
def test_apply_measurement_matches_the_model(seed):
    c = circuit(4, *layered(4, 2, seed))
    start = NumpyModel(c).statevector(**ASSIGN)
    for basis in ("Z", "X", "Y"):
        sim, model = Sim(c, seed=seed), NumpyModel(c, seed=seed)
        ours, theirs = start.copy(), start.copy()
        ca, cb = [0] * 4, [0] * 4
        sim._apply_measurement(ours, M((3, 1), bits=(0, 2), basis=basis), ca)
        model.apply_measurement(theirs, M((3, 1), bits=(0, 2), basis=basis), cb)
        assert ca == cb
        np.testing.assert_allclose(ours, theirs, atol=1e-14)


@pytest.mark.parametrize(
    "qubits, error", [(("a",), TypeError), ((5,), IndexError), ((-1,), None), ((0, -2), None), (5, TypeError)]
)
def test_apply_measurement_on_unvalidated_nodes_follows_the_model(qubits, error):
    # A node that never went through validation: the indices behave as in the plain algorithm,
    # and a failure after the draw leaves the generator advanced as there.
    meas = SimpleNamespace(qubits=qubits, bits=None, basis=MeasurementBasis.Z)
    results = []
    for sim in (Sim(circuit(2), seed=1), NumpyModel(circuit(2), seed=1)):
        state, cbits = np.array([0.6, 0, 0, 0.8], dtype=complex), [0, 0]
        apply = sim._apply_measurement if isinstance(sim, Sim) else sim.apply_measurement
        if error:
            with pytest.raises(error):
                apply(state, meas, cbits)
        else:
            apply(state, meas, cbits)
        rng = sim._rng if isinstance(sim, Sim) else sim.rng
        results.append((cbits, state.tolist(), rng.random()))
    assert results[0] == results[1]


def test_measurement_collapses_the_state_for_later_instructions():
    bell = Sim(circuit(2, H(targets=(0,)), CX(targets=(0, 1)), M((0,)), M((1,))), seed=3).run(200)
    assert set(bell.counts) == {"00", "11"}
    feedback = circuit(2, H(targets=(0,)), M((0,), bits=(0,)), If(X(targets=(1,)), (0,), 1), M((1,), bits=(1,)))
    assert set(Sim(feedback, seed=1).run(200).counts) == {"00", "11"}


def test_measured_bits_and_register_edges():
    assert Sim(circuit(2, X(targets=(0,)), M((0,), bits=(1,)))).run(5).counts == {"01": 5}
    assert Sim(circuit(2, X(targets=(0,)), M((0, 1), bits=(1, 0)))).run(5).counts == {"01": 5}
    assert Sim(circuit(2, H(targets=(0,)), n_cbits=0)).run(4).counts == {"": 4}
    assert Sim(circuit(3, H(targets=(0,)))).run(4).counts == {"000": 4}


# ---- bad input ---------------------------------------------------------------------------


def bad_measurement(qubits):
    meas = M((0,))
    object.__setattr__(meas, "qubits", qubits)
    return meas


def bad_unitary(n_targets, size):
    # A record built without validation: a matrix whose size does not fit its targets.
    g = UnitaryGate.from_array((0,), np.eye(2))
    object.__setattr__(g, "targets", tuple(range(n_targets)))
    object.__setattr__(g, "unitary", tuple(tuple((float(i == j), 0.0) for j in range(size)) for i in range(size)))
    return g


# Out-of-range targets: numpy's AxisError, which is also the IndexError that the model's
# tensordot raises there.
@pytest.mark.parametrize(
    "instructions, error, match, in_statevector",
    [
        ([H(targets=(3,))], np.exceptions.AxisError, "axis 3 is out of bounds for array of dimension 2", True),
        ([CX(targets=(0, 5))], np.exceptions.AxisError, "axis 5", True),
        ([CX(targets=(0, 2**70))], np.exceptions.AxisError, f"axis {2**70} is out of bounds", True),
        ([M((2,))], IndexError, None, False),
        ([M((2,), basis="X")], np.exceptions.AxisError, "axis 2", False),
        ([M((0,), bits=(4,))], IndexError, None, False),
        ([H(targets=(0,)), bad_measurement(("a",))], TypeError, None, False),  # fails after the draw
        ([H(targets=(3,)), bad_measurement(5)], np.exceptions.AxisError, "axis 3", True),  # the gate fails first
        ([If(X(targets=(0,)), (3,), 1)], IndexError, None, False),
        ([bad_unitary(1, 4)], ValueError, "cannot reshape array of size 16 into shape", True),
        ([CustomGate(targets=(0, 1), name="c", matrix_fn=lambda: np.eye(3))], ValueError, "cannot reshape", True),
        ([UnitaryGate.from_array((0,), np.zeros((2, 2))), M((0,))], ValueError, "^Probabilities contain NaN$", False),
    ],
)
@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_bad_circuits_raise_what_the_model_raises(instructions, error, match, in_statevector):
    c = circuit(2, *instructions)
    sim, model = Sim(c, seed=0), NumpyModel(c, seed=0)
    with pytest.raises(error, match=match):
        sim.run(3)
    with pytest.raises(IndexError if error is np.exceptions.AxisError else error):
        model.run(3)
    assert sim._rng.random() == model.rng.random()
    if in_statevector:
        with pytest.raises(error, match=match):
            sim.statevector()


@pytest.mark.parametrize("through_run", [True, False])
def test_zero_state_reports_the_division_as_numpy_does(through_run):
    c = circuit(1, UnitaryGate.from_array((0,), np.zeros((2, 2))), M((0,)))

    def measure():
        sim = Sim(c, seed=0)
        if through_run:
            sim.run(2)
        else:
            sim._apply_measurement(np.zeros(2, dtype=complex), M((0,)), [0])

    with pytest.warns(RuntimeWarning, match="invalid value encountered in divide"):
        with pytest.raises(ValueError, match="^Probabilities contain NaN$"):
            measure()
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        measure()


def test_measurement_in_a_register_of_no_qubits_follows_the_model():
    # With no qubits the outcome text is "0": qubit 0 reads a digit and writes the register, and
    # the projection then fails on its index list.
    c = circuit(0, M((0,)), n_cbits=1)
    sim, model = Sim(c, seed=2), NumpyModel(c, seed=2)
    for run in (sim.run, model.run):
        with pytest.raises(IndexError, match="list assignment index out of range"):
            run(2)
    ours, theirs = [5], [5]
    for apply, cbits in ((sim._apply_measurement, ours), (model.apply_measurement, theirs)):
        with pytest.raises(IndexError, match="list assignment index out of range"):
            apply(np.ones(1, dtype=complex), M((0,)), cbits)
    assert ours == theirs == [0]
    assert sim._rng.random() == model.rng.random()


def test_apply_gate_bad_input():
    sim = Sim(circuit(2))
    with pytest.raises(np.exceptions.AxisError):
        sim._apply_gate(sim._init_state(), H(targets=(2,)))
    with pytest.raises(ValueError, match="cannot reshape array of size 3"):
        sim._apply_gate(np.zeros(3, complex), H(targets=(0,)))
    with pytest.raises(AttributeError, match="reshape"):
        sim._apply_gate([1, 0, 0, 0], H(targets=(0,)))


@pytest.mark.parametrize("n", [40, 200, 10**6])
def test_too_many_qubits_is_a_memory_error_before_allocating(n):
    sim = Sim(circuit(n, H(targets=(0,)), M((0,))))
    for call in (sim.statevector, sim._init_state, lambda: sim.run(1)):
        with pytest.raises(MemoryError, match="bytes") as info:
            call()
        if n == 40:
            assert str(16 * 2**40) in str(info.value)
    # Each shot makes its state before it reads the register or the instructions.
    with pytest.raises(MemoryError):
        Sim(SimpleNamespace(n_qubits=n, n_cbits=None, instructions=None)).run(1)
    assert sim._cache._cache == {}


# ---- SimulationResult ------------------------------------------------------------------


def test_result_construction_rules():
    counts = {"00": 2, "11": 1}
    r = SimulationResult(counts, 3.9, True, np.int64(2))
    assert r.counts is counts and r.memory == ["00", "00", "11"]
    assert (r.shots, r.n_qubits, r.n_cbits) == (3, 1, 2) and type(r.shots) is int
    given = ["11", "00"]
    r = SimulationResult(counts=counts, shots=3, n_qubits=2, n_cbits=2, memory=given)
    assert r.memory == given and r.memory is not given
    assert SimulationResult(counts, 3, 2, 2, memory=[]).memory == []
    assert list(vars(r)) == ["counts", "memory", "shots", "n_qubits", "n_cbits"]


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(counts=__import__("collections").Counter(a=1)),
        dict(counts=None),
        dict(counts=[("0", 1)]),
        dict(shots="3"),
        dict(shots=None),
        dict(n_qubits=b"1"),
        dict(n_cbits=[1]),
        dict(memory=("0",)),
        dict(memory=type("L", (list,), {})(["0"])),
    ],
)
def test_result_argument_type_errors(kwargs):
    args = dict(counts={"0": 1}, shots=1, n_qubits=1, n_cbits=1, memory=None) | kwargs
    with pytest.raises(TypeError):
        SimulationResult(**args)


def test_expand_counts():
    assert SimulationResult._expand_counts({"a": 2, "b": 0, "c": -1, "d": True}) == ["a", "a", "d"]
    with pytest.raises(TypeError, match="can't multiply sequence"):
        SimulationResult._expand_counts({"a": 1.5})
    with pytest.raises(TypeError):
        SimulationResult._expand_counts([("a", 1)])


def test_result_queries():
    r = SimulationResult({"01": 3, "10": 3, "11": 1}, 7, 2, 2)
    assert r.most_common(2) == [("01", 3), ("10", 3)]
    assert r.most_common() == [("01", 3)] and r.most_common(0) == [] and r.most_common(-1) == [("01", 3), ("10", 3)]
    assert r.most_common(2.7) == [("01", 3), ("10", 3)] and r.most_common(99) == r.most_common(3)
    with pytest.raises(TypeError):
        r.most_common("2")
    assert SimulationResult({"0": 1, "1": 3}, 4, 1, 1).probabilities() == {"0": 0.25, "1": 0.75}
    assert SimulationResult({"0": 1, "1": 3}, 8, 1, 1).probabilities() == {"0": 0.125, "1": 0.375}
    assert SimulationResult({"10": 1}, 1, 2, 2).expectation(np.array([0.0, 0.0, 5.0, 0.0])) == 5.0
    assert SimulationResult({"10": 3, "00": 1}, 8, 2, 2).expectation([1, 0, 3, 0]) == 10 / 8
    assert repr(SimulationResult({"00": 520, "11": 504}, 1024, 2, 2)) == "SimulationResult(shots=1024, top=[('00', 520), ('11', 504)])"
    top6 = SimulationResult({str(i): i for i in range(6)}, 15, 1, 1)
    assert repr(top6) == "SimulationResult(shots=15, top=[('5', 5), ('4', 4), ('3', 3), ('2', 2), ('1', 1)])"


def test_result_queries_read_the_attributes_and_fail_like_python():
    empty = SimulationResult({}, 0, 1, 1)
    assert empty.probabilities() == {} and empty.most_common() == [] and repr(empty) == "SimulationResult(shots=0, top=[])"
    with pytest.raises(ZeroDivisionError):
        empty.expectation([1.0])
    assert SimulationResult({}, 5, 1, 1).expectation([1.0]) == 0.0
    r = SimulationResult({"1": 2}, 2, 1, 1)
    with pytest.raises(ZeroDivisionError):
        SimulationResult({"1": 2}, 0, 1, 1).probabilities()
    with pytest.raises(IndexError):
        r.expectation(np.array([1.0]))
    with pytest.raises(ValueError):
        SimulationResult({"2": 1}, 1, 1, 1).expectation([0, 0, 0])
    r.shots = 4
    assert r.probabilities() == {"1": 0.5}

    class Override(SimulationResult):
        def most_common(self, n=1):
            return ["custom", n]

    assert repr(Override({}, 0, 1, 1)) == "SimulationResult(shots=0, top=['custom', 5])"


class _Count(int):
    pass


@pytest.mark.parametrize(
    "counts, shots",
    [
        ({"01": 3, "10": 997, "11": 0}, 1000),
        ({"0": 2**53, "1": 1}, 2**53 + 1),  # counts past a double's integers: int's own division
        ({"0": -3, "1": 7}, -6),
        ({"0": True, "1": 2}, 3),
        ({"0": _Count(1), "1": 2}, 3),
        ({"0": 1, ("1",): 2}, 3),
        ({"0": 1.5}, 2),
        ({"0": 1}, 2.0),
        ({"0": 1}, True),
    ],
)
def test_result_probabilities_are_count_over_shots_item_by_item(counts, shots):
    got = SimulationResult(dict(counts), 1, 1, 1, memory=[])
    got.shots = shots
    want = {k: v / shots for k, v in counts.items()}
    assert list(got.probabilities().items()) == list(want.items())
    assert [math.copysign(1, v) for v in got.probabilities().values()] == [math.copysign(1, v) for v in want.values()]


def test_result_probabilities_read_shots_once_per_outcome():
    reads = []

    class Counted(SimulationResult):
        @property
        def shots(self):
            reads.append(1)
            return 4 * len(reads)

        @shots.setter
        def shots(self, value):
            pass

    assert Counted({"0": 1, "1": 8, "10": 8}, 4, 1, 1, memory=[]).probabilities() == {"0": 0.25, "1": 1.0, "10": 8 / 12}
    assert len(reads) == 3

    class Fallback(SimulationResult):
        def __getattr__(self, name):
            return 5

    r = Fallback({"0": 1}, 2, 1, 1)
    del r.__dict__["shots"]
    assert r.probabilities() == {"0": 0.2}
    r = SimulationResult({"0": 1}, 2, 1, 1)
    del r.shots
    with pytest.raises(AttributeError):
        r.probabilities()
