"""The digital simulator's algorithm written the straightforward way in numpy: the reference the
simulator's tests compare outcomes and states against, and the benchmarks time.

`NumpyModel` makes a new array per gate by tensordot and moveaxis, draws one `Generator.choice` over
all basis states per measurement, projects with a mask, and simulates the whole circuit again for
every shot.
"""

import numpy as np

from velmora.quantum.ir.digital.conditional import ConditionalInstruction
from velmora.quantum.ir.digital.gate import Gate, H, ParametricGate, S, Sdg
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis
from velmora.quantum.ir.scalar import cast


class NumpyModel:
    """The simulator's algorithm in plain numpy, one pass over the whole circuit per shot."""

    def __init__(self, circuit, seed=None):
        self.circuit = circuit
        self.rng = np.random.default_rng(seed)

    @staticmethod
    def matrix(gate, **kw):
        if isinstance(gate, ParametricGate):
            values = gate._eval_params(**kw)
            gate = type(gate)(targets=gate.targets, params=tuple(cast(v) for v in values))
        return gate.matrix()

    def init_state(self):
        state = np.zeros(2**self.circuit.n_qubits, dtype=complex)
        state[0] = 1.0
        return state

    def apply_gate(self, state, gate, **kw):
        n = self.circuit.n_qubits
        k = len(gate.targets)
        mat = self.matrix(gate, **kw).reshape([2] * (2 * k))
        targets = list(gate.targets)
        out = np.tensordot(mat, state.reshape([2] * n), axes=(list(range(k, 2 * k)), targets))
        remaining = [q for q in range(n) if q not in targets]
        dest = [0] * n
        for i, t in enumerate(targets):
            dest[t] = i
        for j, q in enumerate(remaining):
            dest[q] = k + j
        return np.moveaxis(out, dest, list(range(n))).reshape(2**n)

    def rotate(self, state, meas, back):
        if meas.basis is MeasurementBasis.X:
            steps = [H]
        elif meas.basis is MeasurementBasis.Y:
            steps = [H, S] if back else [Sdg, H]
        else:
            return
        for q in meas.qubits:
            for cls in steps:
                state[:] = self.apply_gate(state, cls(targets=(q,)))

    def apply_measurement(self, state, meas, cbits):
        n = self.circuit.n_qubits
        self.rotate(state, meas, back=False)
        probs = np.abs(state) ** 2
        probs = probs / probs.sum()
        bits = format(self.rng.choice(2**n, p=probs), f"0{n}b")
        for q, b in zip(meas.qubits, meas.bits or meas.qubits):
            cbits[b] = int(bits[q])
        sv = state.reshape([2] * n)
        idx = [slice(None)] * n
        for q in meas.qubits:
            idx[q] = int(bits[q])
        mask = np.zeros([2] * n, dtype=complex)
        mask[tuple(idx)] = 1.0
        sv *= mask
        norm = np.sqrt(np.sum(np.abs(sv) ** 2))
        if norm > 1e-12:
            sv /= norm
        state[:] = sv.reshape(2**n)
        self.rotate(state, meas, back=True)

    def statevector(self, **kw):
        state = self.init_state()
        for inst in self.circuit.instructions:
            if isinstance(inst, Gate):
                state = self.apply_gate(state, inst, **kw)
        return state

    def run(self, shots, **kw):
        memory = []
        for _ in range(shots):
            state = self.init_state()
            cbits = [0] * self.circuit.n_cbits
            for inst in self.circuit.instructions:
                if isinstance(inst, ConditionalInstruction):
                    if inst.condition.evaluate(cbits):
                        state = self.apply_gate(state, inst.instruction, **kw)
                elif isinstance(inst, Gate):
                    state = self.apply_gate(state, inst, **kw)
                elif isinstance(inst, Measurement):
                    self.apply_measurement(state, inst, cbits)
            memory.append("".join(str(b) for b in cbits))
        return memory
