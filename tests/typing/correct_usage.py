"""Correct code, written as a user would: type checkers must accept all of it against the package's
stubs (tests/typing/test_stubs.py runs mypy and pyright over it), and it runs."""

import dataclasses
import sys
from typing import TYPE_CHECKING, Any, Callable, Dict, List, TypeVar

import numpy as np
from numpy.typing import NDArray

from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator, ValidationError
from velmora.quantum.compiler.passes.digital.passes import cancel_inverse_gates, remove_identity_gates
from velmora.quantum.dispatch.mock import MockBackend
from velmora.quantum.dispatch.program.job_specification import Lattice, VLMJobSpecification
from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis
from velmora.quantum.ir.routine.digital import DigitalRoutine
from velmora.quantum.ir.scalar import Scalar, Variable, cast
from velmora.quantum.job.base import Geometry
from velmora.quantum.job.torrin1 import Torrin1Task
from velmora.quantum.job.torrin1_simulator import Torrin1SimulatorTask
from velmora.quantum.optimizer import VQE, ParameterSpec, QAOAAnsatz
from velmora.quantum.optimizer.gradient import FiniteDiffGradient, parameter_shift_gradient
from velmora.quantum.serialize import Serializer, dumps, loads
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator, SimulationResult
from velmora.quantum.simulator.ir.emulator import EmulatorProgram, Register
from velmora.quantum.visualization.drawkit import get_circuit_figure

# Gates: the records convert what they are given.
h = gate.H(targets=(0,))
cx = gate.CX(targets=[0, 1])
swap = gate.SWAP(targets=[1, 2])
rx = gate.RX(targets=(1,), params=[Variable("theta")])
rz = gate.RZ(targets=[0], params=[0.25])
name: str = Variable("t").name
real: NDArray[np.float64] = cx.matrix().real
assert real.shape == (4, 4)
bound = rx.bind(theta=np.pi / 2)
same_class: gate.RX = bound  # bind returns a gate of its own class
angle: Scalar = 2 * Variable("a") + Variable("b") / 2 - 0.5
assert gate.RY(targets=(0,), params=(angle,)).bind(a=np.float64(0.25), b=1).params[0]() == 0.5
u3 = gate.U3(targets=[0], params=[Variable("t"), 0, np.pi])
unitary = gate.UnitaryGate.from_array((0,), [[0, 1j], [1j, 0]])
adjoint_matrix: NDArray[np.complex128] = unitary.adjoint().matrix()

# A Bell pair, measured.
measure = Measurement(qubits=[0, 1], basis="Z")
first_bit: int = measure.bits[0]
assert measure.basis is MeasurementBasis.Z and first_bit == 0
bell = DigitalCircuit(n_qubits=2, instructions=(h, cx.__class__(targets=(0, 1)), measure), name="bell")
dimension: int = 2**bell.n_qubits
assert dimension == 4
DigitalCircuitValidator().validate(bell)
simulator = DigitalStatevectorSimulator(bell, 7)
result: SimulationResult = simulator.run(shots=1000)
counts: Dict[str, int] = result.counts
probabilities: Dict[str, float] = result.probabilities()
parity: float = result.expectation([1.0, -1.0, -1.0, 1.0])
assert parity == 1.0
amplitudes: NDArray[np.complex128] = DigitalStatevectorSimulator(DigitalCircuit(n_qubits=1, instructions=(h,))).statevector()
assert abs(amplitudes[0]) > 0.7

# numpy integers as indices, counts and seeds; lists built in code as well as literal ones.
k = np.int64(2)
qubits: List[int] = [0, 1]
layer: List[np.int64] = [k - 1]
wide = DigitalCircuit(n_qubits=k + 1, instructions=(
    gate.Z(targets=[np.int64(2)]), gate.X(targets=layer), gate.CX(targets=[1, k]),
    Measurement(qubits=qubits, bits=(k - 1, 0)), Measurement(qubits=(k,))))
wide_counts = DigitalStatevectorSimulator(wide, seed=np.int64(5)).run(shots=np.int64(10)).counts
assert wide_counts == {"101": 10}  # qubit 1 flipped, copied to qubit 2; bit 0 holds qubit 1

# A classically conditioned gate.
flip = ConditionalInstruction(instruction=gate.X(targets=(1,)), condition=ClassicalCondition(clbits=[0], value=1))
unless = ClassicalCondition(clbits=(0,), value=np.int64(1), operator="!=")
assert unless.evaluate([0])
copied = DigitalCircuit(n_qubits=2, n_cbits=2, instructions=(h, Measurement(qubits=(0,)), flip, Measurement(qubits=[1])))
assert set(DigitalStatevectorSimulator(copied, 11).run(shots=50).counts) <= {"00", "11"}

# The records are dataclasses: a changed copy keeps its class, and the fields can be listed.
moved: gate.H = dataclasses.replace(h, targets=(1,))
assert moved.targets == (1,) and dataclasses.is_dataclass(moved)
assert [field.name for field in dataclasses.fields(measure)] == ["qubits", "bits", "basis"]
assert dataclasses.asdict(flip)["condition"] == {"clbits": (0,), "value": 1, "operator": "=="}
unless_set: ClassicalCondition = dataclasses.replace(unless, operator="==")
# mypy checks the changes against the stored fields: the stored types, where the constructor takes more.
reangled: gate.RZ = dataclasses.replace(rz, params=(cast(0.5),))
assert reangled.params[0]() == 0.5
if sys.version_info >= (3, 13):
    import copy

    reversed_cx: gate.CX = copy.replace(cx, targets=(1, 0))

# Checking and simplifying.
try:
    DigitalCircuitValidator().validate(DigitalCircuit(n_qubits=1, instructions=(gate.X(targets=(3,)),)))
except ValidationError as err:
    message: str = str(err)
noisy = DigitalCircuit(n_qubits=2, instructions=(h, h, rz, gate.CX(targets=(0, 1))))
simplified: DigitalCircuit = cancel_inverse_gates(remove_identity_gates(noisy, tol=1e-9))
assert len(simplified.instructions) == 2

# QAOA on a triangle, optimised by the variational eigensolver.
ansatz = QAOAAnsatz(3, [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)], p=k - 1)
routine: DigitalRoutine = ansatz.build()
spec = ansatz.knobset()
cut_cost: NDArray[np.float64] = ansatz.max_cut_observable()
found = VQE(routine, spec, list(cut_cost), shots=256).run(x0=[0.1, 0.2], max_iter=5)
optimum: NDArray[np.float64] = found.optimal_params
best_value: float = -found.optimal_value
assignments: Dict[str, float] = spec.bind(found.optimal_params)
samples = DigitalStatevectorSimulator(routine.circuit, 2024).run(shots=64, **assignments)
best = max(samples.counts, key=lambda bits: -cut_cost[int(bits, 2)])
side: List[int] = [q for q, bit in enumerate(best) if bit == "1"]
slope: NDArray[np.float64] = parameter_shift_gradient(lambda x: float(np.sum(np.sin(x))), [0.0, 0.5])
assert slope.shape == (2,)
descent = VQE(routine, spec, cut_cost, shots=8, gradient=FiniteDiffGradient(method="forward"), optimizer="gradient_descent")
assert descent.run(max_iter=1).n_iterations == 1
bounded = ParameterSpec(["gamma", "beta"], bounds=[(0.0, np.pi), (0.0, np.pi / 2)])
assert len(bounded) == 2
weights = ParameterSpec(f"w{i}" for i in range(3))  # any iterable of names, kept as a list
assert weights.names == ["w0", "w1", "w2"]

# Writing a circuit as JSON and reading it back; a record's codec is the registry's.
assert loads(dumps(copied)) == copied
install_serializer = gate.H.set_serializer
assert callable(install_serializer) and callable(Measurement.set_deserializer)

# A class of the user's own in the registry, declaring for type checkers the two methods that
# registering adds, as the serializer's documentation shows.
Codec = TypeVar("Codec", bound=Callable[[Any], Any])


@Serializer.register
class Point:
    def __init__(self, x: float) -> None:
        self.x = x

    if TYPE_CHECKING:  # given by Serializer.register

        @classmethod
        def set_serializer(cls, fn: Codec) -> Codec: ...

        @classmethod
        def set_deserializer(cls, fn: Codec) -> Codec: ...


@Point.set_serializer
def point_payload(point: Point) -> Dict[str, Any]:
    return {"x": point.x}


@Point.set_deserializer
def point_from_payload(payload: Dict[str, Any]) -> Point:
    return Point(payload["x"])


assert point_payload(Point(2.0)) == {"x": 2.0}  # the codec keeps its own signature
assert loads(dumps([Point(1.5)]))[0].x == 1.5

# The device task on the in-memory mock backend, and the emulator task.
meta = {"depth": 2}
job = VLMJobSpecification(nshots=3, lattice=Lattice(sites=[(0.0, 0.0)], filling=[1]))
# numpy integers as counts; the job's name under the field's name or its alias.
named = VLMJobSpecification(nshots=k, lattice=Lattice(sites=[(0.0, 0.0)], filling=[k - 1]), job_name="sweep")
aliased = VLMJobSpecification(nshots=3, lattice=job.lattice, jobName="sweep")
assert named.nshots == 2 and named.job_name == aliased.job_name == "sweep"
backend = MockBackend()
task: Torrin1Task = Torrin1Task(None, backend, job, meta).submit()
program = EmulatorProgram(Register(Geometry(sites=[(0.0, 0.0)], filling=[1])))
emulated = Torrin1SimulatorTask(4, program, meta)
assert emulated.result() is None
outcome = emulated.run().result()
assert outcome is not None and len(outcome.shot_outputs) == 4
several = Torrin1SimulatorTask(shots=np.int64(4), emulator_ir=program, metadata=meta).run()
assert several.nshots == 4
spread = EmulatorProgram(Register(Geometry(sites=[(0.0, 0.0), (4.0, 0.0)], filling=[k - 1, np.int64(0)])))
assert loads(dumps(spread)).register.geometry.filling == [1, 0]

# Drawing.
figure = get_circuit_figure(bell)
size = (figure.width, figure.height)
