"""Stand-in for the job description sent to the device: shot count, lattice sites and filling."""

from __future__ import annotations

from typing import List, Optional, Tuple

from pydantic.v1 import BaseModel, Field

__all__ = ["Lattice", "VLMJobSpecification"]


class Lattice(BaseModel):
    sites: List[Tuple[float, float]]
    filling: List[int]


class VLMJobSpecification(BaseModel):
    nshots: int
    lattice: Lattice
    job_name: Optional[str] = Field(default=None, alias="jobName")

    class Config:
        allow_population_by_field_name = True
