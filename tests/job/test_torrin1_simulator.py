"""The local Torrin-1 emulator task: argument conversion, the shot records it builds from the
emulator's rows, its record behaviour and its payload through the serializer registry."""

import array
import dataclasses
import json
import math

import numpy as np
import pytest

from velmora.quantum.serialize import Serializer
from velmora.quantum.dispatch.program.job_results import (
    VLMJobResults,
    VLMJobStatusCode,
    VLMShotResult,
    VLMShotStatusCode,
)
from velmora.quantum.job import torrin1_simulator as sim
from velmora.quantum.job.base import Geometry, LocalTask
from velmora.quantum.job.torrin1_simulator import Torrin1SimulatorTask
from velmora.quantum.simulator.codegen.hamiltonian import CompileCache
from velmora.quantum.simulator.ir.emulator import EmulatorProgram, Register

DEFAULT_OPTIONS = dict(
    project_hyperfine=True, solver_name="dop853", atol=1e-14, rtol=1e-07, nsteps=2147483647,
    interaction_picture=False,
)


def program(filling=(1, 0, 1, 1), **drive):
    sites = [(4.0 * i, 0.0) for i in range(len(filling))]
    return EmulatorProgram(Register(Geometry(sites=sites, filling=list(filling))), **drive)


@pytest.fixture
def fake_emulator(monkeypatch):
    """Replaces the code generator and emulator seen by the task module with recorders whose
    emulator returns `rows`."""

    class Log:
        rows = np.zeros((0, 3), dtype=int)
        codegens = []
        runs = []

    class CodeGen:
        def __init__(self, cache):
            Log.codegens.append(cache)

        def emit(self, prog):
            return ("hamiltonian", prog)

    class Gate:
        def __init__(self, hamiltonian):
            self.hamiltonian = hamiltonian

        def run(self, *args, **kwargs):
            Log.runs.append((args, kwargs))
            if isinstance(Log.rows, Exception):
                raise Log.rows
            return Log.rows

    monkeypatch.setattr(sim, "RydbergHamiltonianCodeGen", CodeGen)
    monkeypatch.setattr(sim, "AnalogGate", Gate)
    return Log


def test_record_shape():
    assert [f.name for f in dataclasses.fields(Torrin1SimulatorTask)] == [
        "shots", "emulator_ir", "metadata", "compile_cache", "task_result_ir"]
    assert issubclass(Torrin1SimulatorTask, LocalTask) and not hasattr(sim, "__all__")
    prog = program()
    a = Torrin1SimulatorTask(5, prog, {"k": 1.5})
    assert a == Torrin1SimulatorTask(shots=5, emulator_ir=prog, metadata={"k": 1.5})
    assert a != Torrin1SimulatorTask(6, prog, {"k": 1.5})
    assert repr(a).startswith("Torrin1SimulatorTask(shots=5, emulator_ir=EmulatorProgram(")
    assert repr(a).endswith("metadata={'k': 1.5}, compile_cache=None, task_result_ir=None)")
    with pytest.raises(TypeError):
        hash(a)
    assert a._geometry() is prog.register.geometry and a.result() is None


@pytest.mark.parametrize("shots, expected", [(10, 10), (10.0, 10), (True, 1), (None, None)])
def test_nshots(shots, expected):
    n = Torrin1SimulatorTask(shots, program(), {}).nshots
    assert n == expected and type(n) is type(expected)


@pytest.mark.parametrize("shots", ["10", [10], b"10", memoryview(b"10"), array.array("b", b"10")])
def test_nshots_refuses_non_numbers(shots):
    with pytest.raises(TypeError):
        Torrin1SimulatorTask(shots, program(), {}).nshots


def test_shot_records_from_emulator_rows(fake_emulator):
    fake_emulator.rows = np.array([[0, 1, 1], [1, 1, 0]])
    task = Torrin1SimulatorTask(2, program((1, 0, 1, 1)), {})
    assert task.run() is task
    record = task.result()
    assert record is task.task_result_ir and record.task_status is VLMJobStatusCode.Completed
    assert [s.pre_sequence for s in record.shot_outputs] == [[1, 0, 1, 1]] * 2
    assert [s.post_sequence for s in record.shot_outputs] == [[1, 0, 0, 0], [0, 0, 0, 1]]
    assert all(s.shot_status is VLMShotStatusCode.Completed for s in record.shot_outputs)
    assert fake_emulator.runs == [((2,), DEFAULT_OPTIONS)]
    assert fake_emulator.codegens == [None]


def test_empty_emulator_result(fake_emulator):
    task = Torrin1SimulatorTask(0, program((1, 1, 1)), {}).run()
    assert task.task_result_ir == VLMJobResults(task_status=VLMJobStatusCode.Completed, shot_outputs=[])


@pytest.mark.parametrize(
    "kwargs, passed",
    [
        (dict(nsteps=5e2), dict(nsteps=500)),
        (dict(nsteps=True), dict(nsteps=1)),
        (dict(atol=0, rtol=1), dict(atol=0.0, rtol=1.0)),
        (dict(interaction_picture=[0]), dict(interaction_picture=True)),
        (dict(solver_name="lsoda"), dict(solver_name="lsoda")),
    ],
)
def test_option_conversion(fake_emulator, kwargs, passed):
    Torrin1SimulatorTask(0, program(), {}).run(**kwargs)
    (_, options), = fake_emulator.runs
    assert options == {**DEFAULT_OPTIONS, **passed} and list(options) == list(DEFAULT_OPTIONS)
    for key, value in passed.items():
        assert type(options[key]) is type(value)


class Name(str):
    pass


@pytest.mark.parametrize(
    "kwargs",
    [dict(solver_name=None), dict(solver_name=Name("dop853")), dict(atol="1e-3"), dict(rtol=None),
     dict(nsteps="5"), dict(nsteps=[5]), dict(nsteps=memoryview(b"500")), dict(nsteps=bytearray(b"500"))],
)
def test_bad_options_stop_before_codegen(fake_emulator, kwargs):
    task = Torrin1SimulatorTask(1, program(), {})
    with pytest.raises(TypeError):
        task.run(**kwargs)
    assert fake_emulator.codegens == [] and fake_emulator.runs == [] and task.task_result_ir is None


def test_positional_options(fake_emulator):
    Torrin1SimulatorTask(3, program(), {}).run("lsoda", 1e-9, 1e-5, 100, True)
    assert fake_emulator.runs == [((3,), dict(project_hyperfine=True, solver_name="lsoda", atol=1e-9,
                                             rtol=1e-5, nsteps=100, interaction_picture=True))]


def test_second_run_keeps_first_record(fake_emulator):
    cache = CompileCache()
    fake_emulator.rows = np.array([[1, 1, 1]])
    task = Torrin1SimulatorTask(1, program(), {}, cache)
    first = task.run().result()
    fake_emulator.rows = np.array([[0, 0, 0], [1, 0, 1]])
    second = task.run().result()
    assert first is not second
    assert [s.post_sequence for s in first.shot_outputs] == [[0, 0, 0, 0]]
    assert [s.post_sequence for s in second.shot_outputs] == [[1, 0, 1, 1], [0, 0, 1, 0]]
    assert fake_emulator.codegens == [cache, cache]


@pytest.mark.parametrize(
    "rows, match",
    [
        # a single value would be spread over every filled site by the masked write
        (np.array([[1]]), "1 value for 3 filled sites"),
        (np.array([1, 0]), "1 value for 3 filled sites"),
        # any other misfit is the masked write's own error
        (np.array([[1, 0]]), "cannot assign 2 input values"),
        (np.array([[1, 0, 1, 1]]), "cannot assign 4 input values"),
        (ValueError("solver failed"), "solver failed"),
    ],
)
def test_failed_run_keeps_previous_record(fake_emulator, rows, match):
    previous = VLMJobResults(task_status=VLMJobStatusCode.Completed)
    task = Torrin1SimulatorTask(1, program((1, 0, 1, 1)), {}, task_result_ir=previous)
    fake_emulator.rows = rows
    with pytest.raises(ValueError, match=match):
        task.run()
    assert task.task_result_ir is previous


@pytest.mark.parametrize("filling, rows, post", [((0, 1, 0), np.array([[1], [0]]), [[0, 0, 0], [0, 1, 0]]),
                                                 ((0, 0), np.zeros((2, 0), dtype=int), [[0, 0], [0, 0]])])
def test_rows_that_fit_few_filled_sites(fake_emulator, filling, rows, post):
    fake_emulator.rows = rows
    task = Torrin1SimulatorTask(2, program(filling), {}).run()
    assert [s.post_sequence for s in task.result().shot_outputs] == post


def test_stand_in_emulator_end_to_end():
    # A pi pulse excites every atom; excited atoms are lost, so every filled site reads 0 after.
    task = Torrin1SimulatorTask(3, program((1, 1, 0), rabi=math.pi, duration=1.0), {}).run()
    assert [s.pre_sequence for s in task.result().shot_outputs] == [[1, 1, 0]] * 3
    assert [s.post_sequence for s in task.result().shot_outputs] == [[0, 0, 0]] * 3
    idle = Torrin1SimulatorTask(2, program((1, 1, 0), rabi=0.0), {}).run()
    assert [s.post_sequence for s in idle.result().shot_outputs] == [[1, 1, 0]] * 2
    with pytest.raises(ValueError, match="unknown solver"):
        idle.run(solver_name="euler")


# ---- payload -----------------------------------------------------------------------------------


def completed(n=1):
    shot = VLMShotResult(shot_status=VLMShotStatusCode.Completed, pre_sequence=[1, 0, 1, 1],
                         post_sequence=[0, 0, 1, 0])
    return VLMJobResults(task_status=VLMJobStatusCode.Completed, shot_outputs=[shot] * n)


def test_payload_layout():
    task = Torrin1SimulatorTask(7, program(), {"a": 1}, CompileCache(), completed())
    payload = sim._serialize(task)
    assert list(payload) == ["shots", "emulator_ir", "metadata", "task_result_ir"]
    assert payload["emulator_ir"] is task.emulator_ir and payload["metadata"] is task.metadata
    assert payload["task_result_ir"] == task.task_result_ir.dict()
    assert sim._serialize(Torrin1SimulatorTask(7, program(), {}))["task_result_ir"] is None


def test_direct_round_trip_drops_cache():
    task = Torrin1SimulatorTask(7, program(), {"a": 1}, CompileCache(), completed(2))
    back = sim._deserialize(sim._serialize(task))
    assert back.compile_cache is None and back == dataclasses.replace(task, compile_cache=None)
    assert back.emulator_ir is task.emulator_ir and back.metadata is task.metadata


def test_registry_round_trip():
    for record in (None, completed(2)):
        task = Torrin1SimulatorTask(5, program(rabi=2.0), {"theta": 0.25}, CompileCache(), record)
        text = Serializer.dumps(task)
        expected = dataclasses.replace(task, compile_cache=None)
        assert Serializer.loads(text) == expected
        assert Serializer.object_hook(json.loads(text)) == expected


def test_deserialize_rewrites_payload():
    d = {"shots": 1, "emulator_ir": program(), "metadata": {}, "task_result_ir": {}}
    assert sim._deserialize(d).task_result_ir is None and d["task_result_ir"] is None
    d["task_result_ir"] = completed().dict()
    task = sim._deserialize(d=d)
    assert d["task_result_ir"] is task.task_result_ir and task.task_result_ir == completed()


@pytest.mark.parametrize(
    "drop, add, error",
    [("task_result_ir", {}, KeyError), ("shots", {}, TypeError), (None, {"extra": 1}, TypeError),
     (None, {"task_result_ir": [1]}, TypeError)],
)
def test_deserialize_failures(drop, add, error):
    d = {"shots": 1, "emulator_ir": program(), "metadata": {}, "task_result_ir": None, **add}
    if drop:
        del d[drop]
    with pytest.raises(error):
        sim._deserialize(d)
