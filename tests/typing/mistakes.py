"""Mistakes a type checker must report against the package's stubs, one per line marked with the
error code expected there. The file is only type-checked, never run."""

from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator
from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.optimizer import QAOAAnsatz
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

bell = DigitalCircuit(n_qubits=2, instructions=(gate.H(targets=(0,)), gate.CX(targets=(0, 1))))

gate.H(target=(0,))  # expect: call-arg
gate.RX(targets=(0,), params=("theta",))  # expect: arg-type
gate.H(targets=(0,)).matrix(0)  # expect: call-arg
gate.Gate(targets=(0,))  # expect: abstract
DigitalStatevectorSimulator(bell).run(shots="many")  # expect: arg-type
DigitalStatevectorSimulator(bell, seed=1.5)  # expect: arg-type
DigitalCircuitValidator(validate_param=False)  # expect: call-arg
QAOAAnsatz(3, [(0, 1)])  # expect: list-item

result = DigitalStatevectorSimulator(bell, 7).run(shots=10)
print(result.count)  # expect: attr-defined
shots: str = result.shots  # expect: assignment
