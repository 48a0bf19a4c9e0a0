"""Stand-in for the analog program of the emulator: a register of atoms under one constant drive.

``EmulatorProgram`` is registered with the serializer registry: its payload holds the register's
sites and filling and the three drive values.
"""

from __future__ import annotations

import operator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Callable, TypeVar

from velmora.quantum.job.base import Geometry
from velmora.quantum.serialize import Serializer

__all__ = ["Register", "EmulatorProgram"]

_Codec = TypeVar("_Codec", bound=Callable[[Any], Any])


@dataclass
class Register:
    geometry: Geometry


@dataclass
@Serializer.register
class EmulatorProgram:
    """Every atom is driven with Rabi frequency ``rabi`` and detuning ``detuning`` for ``duration``."""

    register: Register
    rabi: float = 1.0
    detuning: float = 0.0
    duration: float = 1.0

    if TYPE_CHECKING:  # given by the registry

        @classmethod
        def set_serializer(cls, fn: _Codec) -> _Codec: ...

        @classmethod
        def set_deserializer(cls, fn: _Codec) -> _Codec: ...


@EmulatorProgram.set_serializer
def _serialize(obj: EmulatorProgram) -> dict:
    geometry = obj.register.geometry
    return {
        "sites": [list(site) for site in geometry.sites],
        "filling": [operator.index(f) for f in geometry.filling],
        "rabi": obj.rabi,
        "detuning": obj.detuning,
        "duration": obj.duration,
    }


@EmulatorProgram.set_deserializer
def _deserialize(d: dict) -> EmulatorProgram:
    geometry = Geometry(sites=[tuple(site) for site in d["sites"]], filling=list(d["filling"]))
    return EmulatorProgram(Register(geometry), d["rabi"], d["detuning"], d["duration"])
