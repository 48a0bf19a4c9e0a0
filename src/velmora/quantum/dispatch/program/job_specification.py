"""Stand-in for the job description sent to the device: shot count, lattice sites and filling."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Optional, SupportsIndex, Tuple, Union, overload

from pydantic.v1 import BaseModel, Field

__all__ = ["Lattice", "VLMJobSpecification"]


class Lattice(BaseModel):
    sites: List[Tuple[float, float]]
    filling: List[int]

    if TYPE_CHECKING:
        # The record converts each entry of the filling with int(), numpy's integers too.
        def __init__(
            self, *, sites: List[Tuple[float, float]], filling: Union[Tuple[SupportsIndex, ...], List[Any]]
        ) -> None: ...


class VLMJobSpecification(BaseModel):
    nshots: int
    lattice: Lattice
    job_name: Optional[str] = Field(default=None, alias="jobName")

    class Config:
        allow_population_by_field_name = True

    if TYPE_CHECKING:
        # The name is taken under the field's name or its alias; the shot count is converted with int().
        @overload
        def __init__(self, *, nshots: SupportsIndex, lattice: Lattice, job_name: Optional[str] = None) -> None: ...
        @overload
        def __init__(self, *, nshots: SupportsIndex, lattice: Lattice, jobName: Optional[str] = None) -> None: ...
        def __init__(self, **data: Any) -> None: ...
