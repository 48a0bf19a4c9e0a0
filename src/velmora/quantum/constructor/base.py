"""Stand-in for the constructor base module: the value type of task metadata."""

from __future__ import annotations

from decimal import Decimal
from typing import Union

__all__ = ["ParamType"]

ParamType = Union[float, Decimal, int, str]
