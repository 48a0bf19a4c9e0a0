"""The digital circuit container: register sizes, an ordered tuple of instructions and a name.

The container stores what it is given and checks only its own fields; whether the instructions fit
the registers is the circuit validator's business.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, Iterable, Optional, SupportsIndex, Tuple, TypeVar

__all__ = ["DigitalCircuit", "Instruction"]

# One element of a circuit: a gate, a Measurement or a ConditionalInstruction. The container
# accepts any object; the simulator, the validator and the passes tell the kinds apart.
Instruction = Any

_Codec = TypeVar("_Codec", bound=Callable[[Any], Any])


def _register_size(field: str, value: Any) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{field} must be an int, got bool")
    try:
        size = operator.index(value)
    except TypeError:
        raise TypeError(f"{field} must be an int, got {type(value).__name__}: {value!r}") from None
    if size < 0:
        raise ValueError(f"{field} must be non-negative, got {size}")
    return size


def _qubits_used(instructions: Iterable[Instruction]) -> int:
    """One more than the largest qubit index that the instructions name (0 for none)."""
    top = -1
    for inst in instructions:
        for attr in ("targets", "qubits"):
            for q in getattr(inst, attr, None) or ():
                if isinstance(q, int) and not isinstance(q, bool):
                    top = max(top, q)
    return top + 1


@dataclass(frozen=True)
class DigitalCircuit:
    """A digital circuit: qubits, classical bits and the instructions in order.

    Every argument may be omitted or None: ``instructions`` then is empty, ``n_qubits`` is one more
    than the largest qubit index the instructions name, and ``n_cbits`` equals ``n_qubits``.
    """

    if TYPE_CHECKING:
        # What a type checker sees: each field with the type it holds once the circuit is built,
        # and the constructor the dataclass writes from the fields below.
        n_qubits: int
        instructions: Tuple[Instruction, ...]
        n_cbits: int
        name: Optional[str]

        def __init__(
            self,
            n_qubits: Optional[SupportsIndex] = None,
            instructions: Optional[Iterable[Instruction]] = (),
            n_cbits: Optional[SupportsIndex] = None,
            name: Optional[str] = None,
        ) -> None: ...

        # Given by the serializer registry when the circuit codec registers the class.
        @classmethod
        def set_serializer(cls, fn: _Codec) -> _Codec: ...

        @classmethod
        def set_deserializer(cls, fn: _Codec) -> _Codec: ...

    else:
        n_qubits: Optional[int] = None
        instructions: Tuple[Instruction, ...] = ()
        n_cbits: Optional[int] = None
        name: Optional[str] = None

    def __post_init__(self) -> None:
        instructions = () if self.instructions is None else tuple(self.instructions)
        if self.n_qubits is None:
            n_qubits = _qubits_used(instructions)
        else:
            n_qubits = _register_size("n_qubits", self.n_qubits)
        n_cbits = n_qubits if self.n_cbits is None else _register_size("n_cbits", self.n_cbits)
        if self.name is not None and not isinstance(self.name, str):
            raise TypeError(f"name must be a str or None, got {type(self.name).__name__}")
        object.__setattr__(self, "instructions", instructions)
        object.__setattr__(self, "n_qubits", n_qubits)
        object.__setattr__(self, "n_cbits", n_cbits)

    def __str__(self) -> str:
        title = "DigitalCircuit" if self.name is None else f"DigitalCircuit {self.name!r}"
        lines = [
            f"{title}: {self.n_qubits} qubits, {self.n_cbits} classical bits, "
            f"{len(self.instructions)} instructions"
        ]
        lines += [f"  {i}: {inst}" for i, inst in enumerate(self.instructions)]
        return "\n".join(lines)
