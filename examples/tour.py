"""A short tour of velmora.quantum: gates, circuits, checking and simplifying, simulation, QAOA."""
import numpy as np
from numpy.typing import ArrayLike

from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator, ValidationError
from velmora.quantum.compiler.passes.digital.passes import cancel_inverse_gates, remove_identity_gates
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.optimizer import VQE, QAOAAnsatz
from velmora.quantum.optimizer.gradient import FiniteDiffGradient
from velmora.quantum.serialize import dumps, loads
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator
from velmora.quantum.visualization.drawkit import get_circuit_figure

from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.scalar import Variable

np.set_printoptions(precision=4, suppress=True)

print("== Gates")
h = gate.H(targets=(0,))
cx = gate.CX(targets=(0, 1))
rx = gate.RX(targets=(1,), params=(Variable("theta"),))
for g in (h, cx, rx):
    print(f"{g!s:10} {g!r}")

print("\nH matrix:\n", h.matrix())
print("CX matrix (control is the most significant bit):\n", cx.matrix().real)

bound = rx.bind(theta=np.pi / 2)
print("\nRX(theta) bound to pi/2:", bound, "matrix:\n", bound.matrix())
print("adjoint of RX(theta):", rx.adjoint(), "params:", rx.adjoint().params)

u = gate.UnitaryGate.from_array((0,), np.array([[0, 1j], [1j, 0]]))
print("\nUnitary gate:", u, "adjoint matrix:\n", u.adjoint().matrix())

print("\n== A Bell pair, measured")
bell = DigitalCircuit(
    n_qubits=2,
    instructions=(gate.H(targets=(0,)), gate.CX(targets=(0, 1)), Measurement(qubits=(0, 1))),
    name="bell",
)
DigitalCircuitValidator().validate(bell)
result = DigitalStatevectorSimulator(bell, 7).run(shots=1000)
print("counts:", result.counts, "probabilities:", result.probabilities())

print("\n== Copying a measured bit with a classical condition")
flip = ConditionalInstruction(instruction=gate.X(targets=(1,)), condition=ClassicalCondition(clbits=(0,), value=1))
circuit = DigitalCircuit(
    n_qubits=2,
    n_cbits=2,
    instructions=(gate.H(targets=(0,)), Measurement(qubits=(0,)), flip, Measurement(qubits=(1,))),
)
print("instructions:", [str(i) for i in circuit.instructions])
print("counts (the two bits always agree):", DigitalStatevectorSimulator(circuit, 11).run(shots=200).counts)

print("\n== Checking and simplifying")
faulty = DigitalCircuit(n_qubits=1, instructions=(gate.X(targets=(3,)), Measurement(qubits=(0,), bits=(5,))))
try:
    DigitalCircuitValidator().validate(faulty)
except ValidationError as err:
    print(err)
noisy = DigitalCircuit(
    n_qubits=2,
    instructions=(gate.H(targets=(0,)), gate.H(targets=(0,)), gate.RZ(targets=(1,), params=(1e-12,)),
                  gate.CX(targets=(0, 1))),
)
print("before:", [str(i) for i in noisy.instructions])
print("after: ", [str(i) for i in cancel_inverse_gates(remove_identity_gates(noisy)).instructions])

print("\n== QAOA max-cut")
# The "house": a square 0-1-2-3 with a roof vertex 4 joined to 0 and 1. Vertex q is qubit q.
edges = [(0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0), (3, 0, 1.0), (0, 4, 1.0), (1, 4, 1.0)]
ansatz = QAOAAnsatz(5, edges, p=1)
routine, spec, cut_cost = ansatz.build(), ansatz.knobset(), ansatz.max_cut_observable()
print(ansatz, "parameters:", spec.names)


# The eigensolver minimises the negated cut weight. Its own cost samples 1024 shots on a new,
# unseeded simulator at every evaluation, so no two runs agree, and on that noise its stop test
# (no parameter moving by 1e-6) is never met. The optimisers look the cost up on the instance, so
# this one reads it exactly from the state vector instead; with a seeded start vector, and a
# gradient step suited to an exact cost, the run converges to the same optimum every time.
class ExactCostVQE(VQE):
    def cost(self, x: ArrayLike, shots: int | None = None) -> float:
        state = DigitalStatevectorSimulator(routine.circuit).statevector(**self.spec.bind(x))
        return float(np.dot(self.observable, np.abs(state) ** 2))


solver = ExactCostVQE(routine, spec, cut_cost, gradient=FiniteDiffGradient(eps=1e-4), optimizer="gradient_descent")
found = solver.run(x0=spec.random(seed=7))
print(found, found.message)
print("expected cut weight at the optimum found:", round(-found.optimal_value, 3))

# Sample the optimised circuit and keep the best partition among the outcomes. Character q of a
# bitstring is qubit q, and the observable is indexed by int(bitstring, 2).
samples = DigitalStatevectorSimulator(routine.circuit, 2024).run(shots=256, **spec.bind(found.optimal_params))
best = max(samples.counts, key=lambda bits: -cut_cost[int(bits, 2)])
side = [q for q, bit in enumerate(best) if bit == "1"]
print(f"best cut found: {best} (vertices {side} on one side) cuts {-cut_cost[int(best, 2)]:.0f} "
      f"of {len(edges)} edges; seen in {samples.counts[best]} of 256 shots")
print("largest cut of the graph, by enumeration:", -np.min(cut_cost))

print("\n== Writing a circuit as JSON and reading it back")
text = dumps(circuit)
print(text[:120] + " ...")
print("round trip equal:", loads(text) == circuit)

print("\n== Drawing")
try:
    figure = get_circuit_figure(bell)
except ImportError:  # bokeh comes with the drawing extra
    print("drawing needs bokeh: install the package with its drawing extra, python3 -m pip install '.[bokeh]' "
          "in the checkout (or python3 -m pip install bokeh), and run the tour again")
else:
    from bokeh.models.annotations import Title

    title = figure.title
    assert isinstance(title, Title)  # the figure is drawn with a title
    print(f"a bokeh figure of {figure.width}x{figure.height} px titled {title.text!r}; "
          "display_circuit(bell) opens it in a browser")
