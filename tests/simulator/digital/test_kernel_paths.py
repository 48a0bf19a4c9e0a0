"""The gate kernels come in one build per instruction set (SSE2, AVX2, AVX-512), chosen when the
module loads; VELMORA_KERNELS forces one (a path the machine lacks falls back to the widest it has
below it, an unknown name to the default). Every path must give the same states, up to the sign of
a zero, and so the same seeded outcomes. The variable is read at load, so each path runs in a
subprocess of its own.
"""

import os
import subprocess
import sys
import textwrap

CODE = textwrap.dedent(
    """
    import hashlib
    import numpy as np
    from velmora.quantum.ir.digital.circuit import DigitalCircuit
    from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
    from velmora.quantum.ir.digital import gate as g
    from velmora.quantum.ir.digital.measurement import Measurement
    from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

    n = 9
    rng = np.random.default_rng(5)
    kinds = [(cls, 1, 0) for cls in (g.H, g.X, g.Y, g.Z, g.S, g.T, g.SX)]
    kinds += [(cls, 1, 1) for cls in (g.RX, g.RY, g.RZ, g.Phase)] + [(g.U3, 1, 3)]
    kinds += [(cls, 2, 0) for cls in (g.CX, g.CY, g.CZ, g.SWAP)] + [(cls, 3, 0) for cls in (g.CCX, g.CSWAP)]
    kinds += [(cls, 2, 1) for cls in (g.CRX, g.CRY, g.CRZ, g.CPhase, g.RXX, g.RYY, g.RZZ)]
    kinds += [(g.UnitaryGate, 2, 0), (g.UnitaryGate, 3, 0)]
    gates = []
    for layer in range(4):
        # Every other layer favours the lowest qubits, the lowest bits of a state index.
        pool = [n - 1, n - 2, n - 3] * 3 + list(range(n)) if layer % 2 else list(range(n))
        for cls, arity, n_params in kinds:
            targets = []
            while len(targets) < arity:
                q = pool[rng.integers(len(pool))]
                if q not in targets:
                    targets.append(q)
            targets = tuple(targets)
            if cls is g.UnitaryGate:
                z = rng.normal(size=(2**arity, 2**arity)) + 1j * rng.normal(size=(2**arity, 2**arity))
                gates.append(g.UnitaryGate.from_array(targets, np.linalg.qr(z)[0]))
            elif n_params:
                gates.append(cls(targets=targets, params=tuple(float(x) for x in rng.uniform(0.1, 6.0, n_params))))
            else:
                gates.append(cls(targets=targets))

    state = DigitalStatevectorSimulator(DigitalCircuit(n_qubits=n, instructions=tuple(gates))).statevector()
    print(hashlib.sha256((state + 0.0).tobytes()).hexdigest())  # + 0.0: a negative zero counts as 0

    mid = list(gates[:40]) + [Measurement(qubits=(n - 1,), bits=(0,))]
    mid.append(ConditionalInstruction(instruction=g.RX(targets=(n - 2,), params=(0.7,)),
                                      condition=ClassicalCondition(clbits=(0,), value=1)))
    mid += list(gates[40:80]) + [Measurement(qubits=tuple(range(n)))]
    result = DigitalStatevectorSimulator(DigitalCircuit(n_qubits=n, instructions=tuple(mid)), seed=11).run(300)
    print(result.memory)
    """
)


def run_with(kernels):
    env = dict(os.environ)
    env.pop("VELMORA_KERNELS", None)
    if kernels is not None:
        env["VELMORA_KERNELS"] = kernels
    done = subprocess.run([sys.executable, "-c", CODE], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_every_kernel_path_gives_the_same_states_and_outcomes():
    default = run_with(None)
    assert len(default.splitlines()) == 2
    for kernels in ("sse2", "avx2", "avx512", "AVX2", "no-such-path"):
        assert run_with(kernels) == default, kernels
