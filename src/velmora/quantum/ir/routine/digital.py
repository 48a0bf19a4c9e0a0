"""The digital routine: a digital circuit together with the program it was made from."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from velmora.quantum.ir.digital.circuit import DigitalCircuit

__all__ = ["DigitalRoutine"]


@dataclass(frozen=True, kw_only=True)
class DigitalRoutine:
    """A digital circuit and its source program (None when the circuit was built directly)."""

    source: Any = None
    circuit: DigitalCircuit

    def __post_init__(self) -> None:
        if not isinstance(self.circuit, DigitalCircuit):
            raise TypeError(
                f"circuit must be a DigitalCircuit, got {type(self.circuit).__name__}"
            )
