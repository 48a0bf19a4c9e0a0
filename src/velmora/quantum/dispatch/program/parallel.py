"""Stand-in for the parallel decoder record of a parallelised job."""

from __future__ import annotations

from typing import List

from pydantic.v1 import BaseModel

__all__ = ["ParallelDecoder"]


class ParallelDecoder(BaseModel):
    """Which sites of the parallelised lattice belong to which copy of the job."""

    cluster_sites: List[List[int]] = []
