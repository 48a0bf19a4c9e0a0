"""Stand-in for the dispatch base module: the backends' validation error and an in-memory device.

``DeviceBackend`` talks to no service: it keeps its jobs in memory for the life of the backend
object, gives them identifiers "<prefix>-1", "<prefix>-2", ... in submission order, and leaves them
``Enqueued`` until ``finish`` is called. A finished ``Completed`` or ``Partial`` job reports one shot
record per shot in which every filled site stays filled. The three credential fields are optional,
never shown in the record's text form, and never used.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from pydantic.v1 import BaseModel, Field, PrivateAttr

from velmora.quantum.dispatch.program.job_results import (
    VLMJobResults,
    VLMJobStatusCode,
    VLMShotResult,
    VLMShotStatusCode,
)
from velmora.quantum.dispatch.program.job_specification import VLMJobSpecification

__all__ = ["ValidationError", "DeviceBackend"]

_FINAL = ("Completed", "Partial", "Failed", "Unaccepted", "Cancelled")


class ValidationError(Exception):
    """A backend does not accept a job."""


class DeviceBackend(BaseModel):
    access_key: Optional[str] = Field(default=None, repr=False)
    secret_key: Optional[str] = Field(default=None, repr=False)
    session_token: Optional[str] = Field(default=None, repr=False)

    _prefix: str = PrivateAttr("job")
    # task id -> [the submitted VLMJobSpecification, its status]
    _jobs: Dict[str, List[Any]] = PrivateAttr(default_factory=dict)

    def validate_task(self, task_ir: VLMJobSpecification) -> None:
        if task_ir.nshots <= 0:
            raise ValidationError(f"nshots must be positive, got {task_ir.nshots}")
        if len(task_ir.lattice.filling) != len(task_ir.lattice.sites):
            raise ValidationError("lattice filling must have one entry per site")

    def submit_task(self, task_ir: VLMJobSpecification) -> str:
        self.validate_task(task_ir)
        task_id = f"{self._prefix}-{len(self._jobs) + 1}"
        self._jobs[task_id] = [task_ir, VLMJobStatusCode.Enqueued]
        return task_id

    def _job(self, task_id: str) -> List[Any]:
        try:
            return self._jobs[task_id]
        except KeyError:
            raise ValueError(f"unknown task id {task_id!r}") from None

    def task_status(self, task_id: str) -> VLMJobStatusCode:
        return self._job(task_id)[1]

    def task_results(self, task_id: str) -> VLMJobResults:
        task_ir, status = self._job(task_id)
        shots = []
        if status in (VLMJobStatusCode.Completed, VLMJobStatusCode.Partial):
            filling = list(task_ir.lattice.filling)
            shot = VLMShotResult(
                shot_status=VLMShotStatusCode.Completed, pre_sequence=filling, post_sequence=filling
            )
            shots = [shot.copy(deep=True) for _ in range(task_ir.nshots)]
        return VLMJobResults(task_status=status, shot_outputs=shots)

    def cancel_task(self, task_id: str) -> None:
        job = self._job(task_id)
        if job[1].name not in _FINAL:
            job[1] = VLMJobStatusCode.Cancelled

    def finish(self, task_id: str, status: VLMJobStatusCode = VLMJobStatusCode.Completed) -> None:
        """Move a job to ``status`` as the device would (a test hook of the in-memory device)."""
        self._job(task_id)[1] = status
