"""Stand-in for the analog emulator: samples uncoupled driven two-level atoms with a seeded generator.

Each atom is excited with the Rabi probability Omega^2 / W^2 * sin^2(W t / 2), W^2 = Omega^2 + Delta^2;
``run`` returns a (shots, atoms) integer array, 1 for an excited atom.
"""

from __future__ import annotations

import operator
from typing import SupportsIndex

import numpy as np
from numpy.typing import NDArray

from velmora.quantum.simulator.codegen.hamiltonian import RydbergHamiltonian

__all__ = ["AnalogGate"]

_SOLVERS = ("dop853", "lsoda")


class AnalogGate:
    def __init__(self, hamiltonian: RydbergHamiltonian, seed: SupportsIndex = 0) -> None:
        self.hamiltonian = hamiltonian
        self.seed: int = operator.index(seed)

    def excitation_probability(self) -> float:
        h = self.hamiltonian
        w2 = h.rabi**2 + h.detuning**2
        if w2 == 0.0:
            return 0.0
        return float(h.rabi**2 / w2 * np.sin(np.sqrt(w2) * h.duration / 2) ** 2)

    def run(
        self,
        shots: SupportsIndex,
        project_hyperfine: bool = True,
        solver_name: str = "dop853",
        atol: float = 1e-14,
        rtol: float = 1e-7,
        nsteps: SupportsIndex = 2**31 - 1,
        interaction_picture: bool = False,
    ) -> NDArray[np.int_]:
        if solver_name not in _SOLVERS:
            raise ValueError(f"unknown solver {solver_name!r}")
        rng = np.random.default_rng(self.seed)
        draws = rng.uniform(size=(shots, self.hamiltonian.n_atoms))
        return (draws < self.excitation_probability()).astype(int)
