"""Stand-in for the parallel decoder record of a parallelised job."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, SupportsIndex, Tuple, Union

from pydantic.v1 import BaseModel

__all__ = ["ParallelDecoder"]


class ParallelDecoder(BaseModel):
    """Which sites of the parallelised lattice belong to which copy of the job."""

    cluster_sites: List[List[int]] = []

    if TYPE_CHECKING:
        # The record converts each site of each cluster with int(), numpy's integers too.
        def __init__(
            self, *, cluster_sites: Union[Tuple[Union[Tuple[SupportsIndex, ...], List[Any]], ...], List[Any]] = ...
        ) -> None: ...
