"""Stand-in for the Rydberg Hamiltonian code generator and its compile cache."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Dict, Optional, SupportsIndex, Tuple

from velmora.quantum.simulator.ir.emulator import EmulatorProgram

__all__ = ["CompileCache", "RydbergHamiltonian", "RydbergHamiltonianCodeGen"]


@dataclass(frozen=True)
class RydbergHamiltonian:
    """Uncoupled two-level atoms, one per filled site, under a constant drive."""

    n_atoms: SupportsIndex
    rabi: float
    detuning: float
    duration: float


@dataclass
class CompileCache:
    """Hamiltonians already emitted, keyed by the program's drive and filling."""

    # (rabi, detuning, duration, filling) -> the Hamiltonian emitted for them
    entries: Dict[Tuple[float, float, float, Tuple[int, ...]], RydbergHamiltonian] = field(default_factory=dict)


class RydbergHamiltonianCodeGen:
    def __init__(self, compile_cache: Optional[CompileCache] = None) -> None:
        self.compile_cache = compile_cache

    def emit(self, program: EmulatorProgram) -> RydbergHamiltonian:
        filling = tuple(int(f) for f in program.register.geometry.filling)
        key = (program.rabi, program.detuning, program.duration, filling)
        if self.compile_cache is not None and key in self.compile_cache.entries:
            return self.compile_cache.entries[key]
        hamiltonian = RydbergHamiltonian(sum(filling), program.rabi, program.detuning, program.duration)
        if self.compile_cache is not None:
            self.compile_cache.entries[key] = hamiltonian
        return hamiltonian
