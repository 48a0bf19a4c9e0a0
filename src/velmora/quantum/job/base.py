"""Stand-in for the task base classes: the two task bases and the site geometry of a job.

The bases declare no record fields, so the device tasks built on them take only their own fields.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Optional, Sequence, SupportsIndex

__all__ = ["RemoteTask", "LocalTask", "Geometry"]


class RemoteTask:
    """Base of tasks that run on a remote device behind a service."""


class LocalTask:
    """Base of tasks that run on this machine."""


@dataclass
class Geometry:
    """Site layout of a job: one position per site and its filling (1 filled, 0 empty)."""

    sites: Sequence[Any]
    filling: Sequence[SupportsIndex]
    parallel_decoder: Optional[Any] = None
