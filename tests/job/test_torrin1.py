"""The remote Torrin-1 task: its record behaviour, the service calls of each operation, and its
payload through the serializer registry (credentials never written)."""

import dataclasses
import warnings

import pytest

from velmora.quantum.serialize import Serializer
from velmora.quantum.dispatch.base import ValidationError
from velmora.quantum.dispatch.mock import MockBackend
from velmora.quantum.dispatch.program.job_results import (
    VLMJobResults,
    VLMJobStatusCode,
    VLMShotResult,
    VLMShotStatusCode,
)
from velmora.quantum.dispatch.program.job_specification import VLMJobSpecification
from velmora.quantum.dispatch.program.parallel import ParallelDecoder
from velmora.quantum.dispatch.torrin1 import Torrin1Backend
from velmora.quantum.job import torrin1
from velmora.quantum.job.base import Geometry, RemoteTask
from velmora.quantum.job.torrin1 import Torrin1Task

S = VLMJobStatusCode
FINAL = [S.Completed, S.Partial, S.Failed, S.Unaccepted, S.Cancelled]
CREDENTIALS = {"access_key": "AKIA-secret-1", "secret_key": "sk-secret-2", "session_token": "tok-secret-3"}


class RecordingBackend:
    """A backend that logs every call and answers with what the test set."""

    def __init__(self, live=S.Enqueued, results=None, validate_error=None):
        self.calls = []
        self.live = live
        self.results = results
        self.validate_error = validate_error
        self.submitted = 0

    def submit_task(self, task_ir):
        self.calls.append(("submit_task", task_ir))
        self.submitted += 1
        return f"id-{self.submitted}"

    def validate_task(self, task_ir):
        self.calls.append(("validate_task", task_ir))
        if self.validate_error is not None:
            raise self.validate_error

    def task_status(self, task_id):
        self.calls.append(("task_status", task_id))
        return self.live

    def task_results(self, task_id):
        self.calls.append(("task_results", task_id))
        return self.results if self.results is not None else VLMJobResults(task_status=self.live)

    def cancel_task(self, task_id):
        self.calls.append(("cancel_task", task_id))
        return "ignored"

    def names(self):
        return [name for name, _ in self.calls]


@pytest.fixture
def job():
    return VLMJobSpecification(
        nshots=4, lattice={"sites": [(0, 0), (4, 0), (8, 0)], "filling": [1, 0, 1]}, jobName="chain"
    )


def make_task(job, backend=None, task_id=None, status=None, **kw):
    backend = RecordingBackend() if backend is None else backend
    if status is not None:
        kw["task_result_ir"] = VLMJobResults(task_status=status)
    return Torrin1Task(task_id, backend, job, {"depth": 2}, **kw)


def completed_record(n=2):
    shot = dict(shot_status=VLMShotStatusCode.Completed, pre_sequence=[1, 0, 1], post_sequence=[1, 0, 0])
    return VLMJobResults(task_status=S.Completed, shot_outputs=[VLMShotResult(**shot) for _ in range(n)])


# ---- record ------------------------------------------------------------------------------------


def test_record_shape(job):
    fields = [f.name for f in dataclasses.fields(Torrin1Task)]
    assert fields == ["task_id", "backend", "task_ir", "metadata", "parallel_decoder", "task_result_ir"]
    assert issubclass(Torrin1Task, RemoteTask)
    assert not hasattr(torrin1, "__all__") and torrin1.__doc__ is None
    a, b = make_task(job), make_task(job)
    assert a.task_result_ir == b.task_result_ir and a.task_result_ir is not b.task_result_ir
    assert a.task_result_ir.task_status is S.Unsubmitted
    assert repr(a).startswith("Torrin1Task(task_id=None, backend=")
    assert repr(a).index("metadata=") < repr(a).index("parallel_decoder=None") < repr(a).index("task_result_ir=")


def test_equality_hash_and_readonly_nshots(job):
    backend = RecordingBackend()
    a = Torrin1Task("x", backend, job, {}, None, VLMJobResults(task_status=S.Enqueued))
    b = Torrin1Task(task_id="x", backend=backend, task_ir=job, metadata={},
                    task_result_ir=VLMJobResults(task_status=S.Enqueued))
    assert a == b and a != make_task(job, backend, task_id="y")
    Plain = type("Plain", (), {})
    other = Plain()
    other.__dict__.update(vars(a))
    assert a != other
    with pytest.raises(TypeError):
        hash(a)
    assert a.nshots == 4
    with pytest.raises(AttributeError):
        a.nshots = 5


def test_no_credentials_in_text_form(job):
    task = make_task(job, Torrin1Backend(**CREDENTIALS))
    for secret in CREDENTIALS.values():
        assert secret not in repr(task)


# ---- lifecycle ---------------------------------------------------------------------------------


def test_new_task_makes_no_service_call(job):
    task = make_task(job)
    assert task.status() is S.Unsubmitted
    for op in (task.fetch, task.pull):
        with pytest.raises(ValueError, match=r"^Task ID not found\.$"):
            op()
    assert task.result() is task.task_result_ir and task.result().task_status is S.Unsubmitted
    with pytest.warns(UserWarning, match=r"^Cannot cancel task, missing task id\.$"):
        assert task.cancel() is None
    assert task.backend.calls == []


def test_submit_and_resubmit(job):
    task = make_task(job)
    assert task.submit() is task
    assert task.task_id == "id-1" and task.task_result_ir.task_status is S.Enqueued
    assert task.backend.calls == [("submit_task", job)]
    before = task.task_result_ir
    with pytest.raises(ValueError, match=r"^the task is already submitted with id-1$"):
        task.submit()
    assert task.task_result_ir is before and task.backend.names() == ["submit_task"]
    task.task_result_ir = VLMJobResults(task_status=S.Failed)
    task.submit(1)
    assert task.task_id == "id-2" and task.task_result_ir.task_status is S.Enqueued
    assert task.backend.names() == ["submit_task", "submit_task"]


@pytest.mark.parametrize("task_id", [("x", 1), 7, "a\udcff"])
def test_resubmit_message_shows_any_identifier(job, task_id):
    task = make_task(job, task_id=task_id)
    with pytest.raises(ValueError) as caught:
        task.submit()
    assert str(caught.value) == f"the task is already submitted with {task_id}"


def test_failed_submit_changes_nothing(job):
    class Down(RecordingBackend):
        def submit_task(self, task_ir):
            raise ConnectionError("service down")

    task = make_task(job, Down())
    record = task.task_result_ir
    with pytest.raises(ConnectionError):
        task.submit()
    assert task.task_id is None and task.task_result_ir is record


def test_validate(job):
    assert make_task(job).validate() == ""
    rejected = make_task(job, RecordingBackend(validate_error=ValidationError("too many atoms")))
    assert rejected.validate() == "too many atoms"
    odd = make_task(job, RecordingBackend(validate_error=ValidationError("site \udcff")))
    assert odd.validate() == "site \udcff"
    broken = make_task(job, RecordingBackend(validate_error=RuntimeError("boom")))
    with pytest.raises(RuntimeError, match="boom"):
        broken.validate()


@pytest.mark.parametrize("live", [S.Failed, S.Unaccepted, S.Cancelled, S.Enqueued])
def test_fetch_stores_bare_record_for_other_live_status(job, live):
    task = make_task(job, RecordingBackend(live=live), task_id="id-7", status=S.Enqueued)
    assert task.fetch() is task
    assert task.task_result_ir == VLMJobResults(task_status=live) and task.task_result_ir.shot_outputs == []
    assert task.backend.calls == [("task_status", "id-7")]
    task.fetch()
    expected = 1 if live is not S.Enqueued else 2  # a final status is never polled again
    assert task.backend.names().count("task_status") == expected


@pytest.mark.parametrize("live", [S.Completed, S.Partial])
def test_fetch_takes_service_record_when_done(job, live):
    record = completed_record()
    task = make_task(job, RecordingBackend(live=live, results=record), task_id="id-7", status=S.Enqueued)
    assert task.fetch() is task and task.task_result_ir is record
    assert task.backend.calls == [("task_status", "id-7"), ("task_results", "id-7")]


@pytest.mark.parametrize("stored", FINAL)
def test_fetch_returns_at_once_for_final_status(job, stored):
    task = make_task(job, task_id="id-1", status=stored)
    record = task.task_result_ir
    assert task.fetch() is task and task.task_result_ir is record and task.backend.calls == []


def test_fetch_enqueued_without_id_goes_back_to_unsubmitted(job):
    task = make_task(job, status=S.Enqueued)
    task.fetch()
    assert task.task_result_ir.task_status is S.Unsubmitted and task.backend.calls == []
    with pytest.raises(ValueError, match="Task ID not found."):
        task.fetch()


@pytest.mark.parametrize("task_id", [None, "id-3"])
def test_fetch_without_record_fails_on_the_missing_status(job, task_id):
    task = make_task(job, RecordingBackend(live=S.Completed), task_id=task_id)
    task.task_result_ir = None
    with pytest.raises(AttributeError, match="task_status"):
        task.fetch()
    assert task.task_result_ir is None and task.backend.calls == []


def test_result_pulls_until_completed(job):
    backend = RecordingBackend(live=S.Partial)
    task = make_task(job, backend, task_id="id-1", status=S.Partial)
    first = task.result()
    second = task.result()
    assert first is not second and second is task.task_result_ir
    assert backend.calls == [("task_results", "id-1")] * 2
    backend.results = completed_record()
    assert task.result() is backend.results
    assert task.result() is backend.results and len(backend.calls) == 3


def test_result_and_pull_edge_cases(job):
    task = make_task(job, task_id="id-1")
    task.task_result_ir = None
    assert task.result() is None and task.backend.calls == []
    assert task.pull() is task and task.task_result_ir.task_status is S.Enqueued
    assert task.backend.calls == [("task_results", "id-1")]


@pytest.mark.parametrize("stored", list(S) + [None])
def test_result_exists(job, stored):
    task = make_task(job, status=stored)
    if stored is None:
        task.task_result_ir = None
    assert task._result_exists() is (stored in (S.Completed, S.Partial))


def test_status_and_cancel_with_id(job):
    task = make_task(job, RecordingBackend(live=S.Failed), task_id="id-9", status=S.Enqueued)
    assert task.status() is S.Failed
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert task.cancel() is None
    assert task.backend.calls == [("task_status", "id-9"), ("cancel_task", "id-9")]
    assert task.task_result_ir.task_status is S.Enqueued


def test_geometry(job):
    decoder = ParallelDecoder(cluster_sites=[[0, 1]])
    task = make_task(job, parallel_decoder=decoder)
    g = task._geometry()
    assert g == Geometry(sites=job.lattice.sites, filling=[1, 0, 1], parallel_decoder=decoder)
    assert g.parallel_decoder is decoder and task._geometry() is not g


def test_in_memory_device_end_to_end(job):
    task = make_task(job, MockBackend())
    assert task.submit().fetch().task_result_ir.task_status is S.Enqueued
    task.backend.finish(task.task_id)
    result = task.fetch().result()
    assert result.task_status is S.Completed and len(result.shot_outputs) == job.nshots
    assert task._result_exists()


# ---- payload -----------------------------------------------------------------------------------


def test_payload_layout_without_credentials(job):
    task = make_task(job, Torrin1Backend(**CREDENTIALS), task_id="id-4", status=S.Enqueued)
    payload = torrin1._serialze(task)
    assert list(payload) == ["task_id", "task_ir", "metadata", "backend", "parallel_decoder", "task_result_ir"]
    assert payload["task_ir"] == job.dict(by_alias=True, exclude_none=True) and "jobName" in payload["task_ir"]
    assert payload["metadata"] is task.metadata
    assert payload["backend"] == {"Torrin1Backend": {"api_version": "v1"}}
    assert payload["parallel_decoder"] is None
    assert payload["task_result_ir"] == {"task_status": S.Enqueued, "shot_outputs": []}
    text = Serializer.dumps(task)
    for secret in CREDENTIALS.values():
        assert secret not in text


@pytest.mark.parametrize("own_mapping", [False, True])
def test_backend_export_ignoring_exclude_leaks_nothing(job, own_mapping):
    class Careless(MockBackend):
        def dict(self, **kwargs):
            return self.__dict__ if own_mapping else super().dict()

    backend = Careless(**CREDENTIALS)
    payload = torrin1._serialze(make_task(job, backend))
    assert payload["backend"] == {"Careless": {"name": "mock"}}
    # the credentials are left out of a copy, never deleted from the backend itself
    assert backend.access_key == CREDENTIALS["access_key"]


def test_registry_round_trip(job):
    task = make_task(job, MockBackend(**CREDENTIALS), parallel_decoder=ParallelDecoder(cluster_sites=[[0, 2]]))
    task.task_result_ir = completed_record()
    task.task_id = "mock-1"
    back = Serializer.loads(Serializer.dumps(task))
    assert isinstance(back.backend, MockBackend) and back.backend.access_key is None
    assert back == dataclasses.replace(task, backend=MockBackend())
    fresh = Serializer.loads(Serializer.dumps(make_task(job, Torrin1Backend())))
    assert fresh.task_id is None and fresh.task_result_ir == VLMJobResults(task_status=S.Unsubmitted)


def test_deserializer_rewrites_payload(job):
    payload = torrin1._serialze(make_task(job, MockBackend(), task_id="a"))
    payload["backend"] = {"MockBackend": {"name": "m"}, "Torrin1Backend": {"api_version": "v2"}}
    payload["task_result_ir"] = {}
    payload["parallel_decoder"] = {}
    inner = payload["task_ir"]
    task = torrin1._deserializer(d=payload)
    assert type(task.backend) is Torrin1Backend and task.backend.api_version == "v2"
    assert task.task_result_ir is None and task.parallel_decoder is None
    assert payload["backend"] is task.backend and payload["task_ir"] is task.task_ir
    assert payload["task_result_ir"] is None and payload["parallel_decoder"] is None
    inner["nshots"] = 99
    assert task.nshots == 4


@pytest.mark.parametrize(
    "change, error, match",
    [
        ({"backend": {"Other": {}}}, KeyError, "MockBackend"),
        ({"backend": None}, TypeError, None),
        ({"backend": {"MockBackend": None}}, TypeError, "must be a mapping"),
        ({"task_ir": None}, TypeError, "must be a mapping"),
        ({"extra": 1}, TypeError, "extra"),
    ],
)
def test_deserializer_failures(job, change, error, match):
    payload = torrin1._serialze(make_task(job, MockBackend()))
    payload.update(change)
    with pytest.raises(error, match=match):
        torrin1._deserializer(payload)


@pytest.mark.parametrize("key", ["task_ir", "task_result_ir", "backend", "parallel_decoder"])
def test_deserializer_missing_key(job, key):
    payload = torrin1._serialze(make_task(job, MockBackend()))
    del payload[key]
    with pytest.raises(KeyError, match=key):
        torrin1._deserializer(payload)
