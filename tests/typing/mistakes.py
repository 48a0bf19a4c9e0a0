"""Mistakes a type checker must report against the package's stubs, one per line marked with mypy's
error code expected there (`# expect mypy: code` where pyright cannot see the mistake). The file is
only type-checked, never run."""

import dataclasses

import numpy as np

from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator
from velmora.quantum.dispatch.program.job_specification import Lattice, VLMJobSpecification
from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.ir.scalar import Variable
from velmora.quantum.job.base import Geometry
from velmora.quantum.job.torrin1_simulator import Torrin1SimulatorTask
from velmora.quantum.optimizer import VQE, QAOAAnsatz
from velmora.quantum.optimizer.gradient import FiniteDiffGradient
from velmora.quantum.serialize import Serializer
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator
from velmora.quantum.simulator.ir.emulator import EmulatorProgram, Register

bell = DigitalCircuit(n_qubits=2, instructions=(gate.H(targets=(0,)), gate.CX(targets=(0, 1))))

gate.H(target=(0,))  # expect: call-arg
gate.RX(targets=(0,), params=("theta",))  # expect: arg-type
gate.H(targets=(0,)).matrix(0)  # expect: call-arg
# pyright holds a method abstract only in a class whose metaclass is ABCMeta; the gates' is type.
gate.Gate(targets=(0,))  # expect mypy: abstract
DigitalStatevectorSimulator(bell).run(shots="many")  # expect: arg-type
DigitalStatevectorSimulator(bell, seed=1.5)  # expect: arg-type
DigitalCircuitValidator(validate_param=False)  # expect: call-arg
QAOAAnsatz(3, [(0, 1)])  # expect: list-item

result = DigitalStatevectorSimulator(bell, 7).run(shots=10)
print(result.count)  # expect: attr-defined
shots: str = result.shots  # expect: assignment

# A record takes a tuple or a list, not any iterable.
gate.CX(targets=np.array([0, 1]))  # expect: arg-type
gate.H(targets=range(1))  # expect: arg-type
# Fixed choices.
ansatz = QAOAAnsatz(2, [(0, 1, 1.0)])
VQE(ansatz.build(), ansatz.knobset(), ansatz.cost_observable(), optimizer="adm")  # expect: arg-type
FiniteDiffGradient(method="centre")  # expect: arg-type
ClassicalCondition(clbits=(0,), value=1, operator="=")  # expect: arg-type
Measurement(qubits=(0,), basis="W")  # expect: arg-type
Variable("a") + "b"  # expect: operator
# The emulator task holds no result before it runs.
program = EmulatorProgram(Register(Geometry(sites=[(0.0, 0.0)], filling=[1])))
print(Torrin1SimulatorTask(4, program, {}).result().shot_outputs)  # expect: union-attr
Torrin1SimulatorTask(2.5, program, {})  # expect: arg-type

# Records: a keyword that is no field (which the record would drop without a word), a frozen field
# assigned, and a changed copy of a field the record does not have (pyright reads the changes that
# dataclasses.replace takes as Any).
VLMJobSpecification(nshots=3, lattice=Lattice(sites=[(0.0, 0.0)], filling=[1]), jobname="x")  # expect: call-overload
gate.H(targets=(0,)).targets = (1,)  # expect: misc
dataclasses.replace(gate.H(targets=(0,)), target=(1,))  # expect mypy: call-arg
# mypy checks dataclasses.replace against the stored field types (tuples of int, of Scalar), not what
# the constructor converts: it refuses these, which run.
cx = gate.CX(targets=(0, 1))
dataclasses.replace(cx, targets=[1, 0])  # expect mypy: arg-type
dataclasses.replace(cx, targets=(np.int64(1), 0))  # expect mypy: arg-type
dataclasses.replace(gate.RZ(targets=(0,), params=(0.5,)), params=[0.25])  # expect mypy: arg-type


# A registered class that does not declare the methods registering adds (as the serializer's
# documentation shows): checkers do not see them.
@Serializer.register
class Undeclared:
    pass


Undeclared.set_serializer(lambda obj: {})  # expect: attr-defined
