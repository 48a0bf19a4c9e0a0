"""Stand-in for the job result records: status codes, shot records and the job outcome."""

from __future__ import annotations

from enum import Enum
from typing import TYPE_CHECKING, Any, List, SupportsIndex, Tuple, Union

from pydantic.v1 import BaseModel

__all__ = ["VLMJobStatusCode", "VLMShotStatusCode", "VLMShotResult", "VLMJobResults"]


class VLMJobStatusCode(str, Enum):
    Unsubmitted = "Unsubmitted"
    Enqueued = "Enqueued"
    Executing = "Executing"
    Completed = "Completed"
    Partial = "Partial"
    Failed = "Failed"
    Unaccepted = "Unaccepted"
    Cancelled = "Cancelled"

    if TYPE_CHECKING:
        # Calling the enum looks a member up by its value; str's constructor is not what runs.
        def __new__(cls, value: object) -> VLMJobStatusCode: ...


class VLMShotStatusCode(str, Enum):
    Completed = "Completed"
    Failed = "Failed"

    if TYPE_CHECKING:
        def __new__(cls, value: object) -> VLMShotStatusCode: ...


class VLMShotResult(BaseModel):
    shot_status: VLMShotStatusCode
    pre_sequence: List[int]
    post_sequence: List[int]

    if TYPE_CHECKING:
        # The record converts each entry of a sequence with int(), numpy's integers too.
        def __init__(
            self,
            *,
            shot_status: VLMShotStatusCode,
            pre_sequence: Union[Tuple[SupportsIndex, ...], List[Any]],
            post_sequence: Union[Tuple[SupportsIndex, ...], List[Any]],
        ) -> None: ...


class VLMJobResults(BaseModel):
    task_status: VLMJobStatusCode
    shot_outputs: List[VLMShotResult] = []
