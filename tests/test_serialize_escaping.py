"""Plain dicts shaped like the registry's envelope: written escaped, read back as the same dicts."""

import json
from decimal import Decimal

import pytest

import velmora.quantum.ir.digital  # noqa: F401  (registers the IR codecs)
from velmora.quantum.dispatch.mock import MockBackend
from velmora.quantum.dispatch.program.job_specification import VLMJobSpecification
from velmora.quantum.ir.digital import gate as g
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.job.torrin1 import Torrin1Task
from velmora.quantum.serialize import Serializer, dumps, loads

H_TAG = "velmora.quantum.ir.digital.gate.H"


def env(tag, payload):
    return {"__class__": tag, "__payload__": payload}


def nested_escapes(depth):
    # each level looks exactly like the escaped form of the level below
    d = env("note", "x")
    for _ in range(depth):
        d = env("builtins.dict", [["__class__", d], ["__payload__", [d]]])
    return d


@pytest.mark.parametrize(
    "data",
    [
        env("note", "x"),
        env(H_TAG, {"targets": [0]}),
        env("decimal.Decimal", {"value": "1.5"}),
        {"__payload__": 1, "__class__": "reversed"},
        [env("a", [env("b", None)]), {"k": env("c", {"d": env("e", 0)})}],
        env("builtins.dict", [["__class__", "x"], ["__payload__", 1]]),
        env("builtins.dict", "not pairs"),
        nested_escapes(6),
    ],
    ids=["note", "names-H", "names-Decimal", "key-order", "nested", "escaped-look", "escaped-bad", "escapes-of-escapes"],
)
def test_envelope_shaped_plain_data_round_trips(data):
    text = dumps(data)
    back = loads(text)
    assert back == data
    assert json.dumps(back) == json.dumps(data)  # same keys in the same order at every level


def test_registered_objects_inside_an_envelope_shaped_dict():
    data = {"m": env("note", [g.H(targets=(1,)), Decimal("2.50"), env(H_TAG, g.X(targets=(0,)))])}
    back = loads(dumps(data))
    assert back == data
    assert back["m"]["__payload__"][1].as_tuple() == Decimal("2.50").as_tuple()


def test_task_metadata_shaped_like_an_envelope():
    job = VLMJobSpecification(nshots=2, lattice={"sites": [(0, 0)], "filling": [1]})
    task = Torrin1Task("t-1", MockBackend(), job, env("note", "x"))
    text = dumps(task)
    back = loads(text)
    assert back.metadata == {"__class__": "note", "__payload__": "x"}
    assert back == task
    assert Serializer.object_hook(json.loads(text)) == task  # raw nested escapes decoded too


@Serializer.register
class Wrapped:
    """A class whose codec's payload has the envelope's shape itself."""

    def __init__(self, inner):
        self.inner = inner

    def __eq__(self, other):
        return type(other) is Wrapped and other.inner == self.inner


Wrapped.set_serializer(lambda obj: env("note", obj.inner))
Wrapped.set_deserializer(lambda d: Wrapped(d["__payload__"]))


def test_codec_payload_shaped_like_an_envelope():
    obj = Wrapped([env(H_TAG, {"targets": [0]}), g.H(targets=(0,))])
    text = dumps([obj])
    assert loads(text) == [obj]
    assert Serializer.object_hook(json.loads(text)[0]) == obj


def test_data_without_such_dicts_is_written_as_before():
    circuit = DigitalCircuit(
        n_qubits=2,
        instructions=(
            g.H(targets=(0,)),
            ConditionalInstruction(instruction=g.X(targets=(1,)), condition=ClassicalCondition(clbits=(0,), value=1)),
        ),
        name="c",
    )
    data = {"c": circuit, "near": [env(1, 2), {"__class__": "x", "__payload__": 1, "more": 2}], "d": Decimal("0.1")}
    expected = (
        '{"c": {"__class__": "velmora.quantum.ir.digital.circuit.DigitalCircuit", "__payload__": '
        '{"n_qubits": 2, "n_cbits": 2, "name": "c", "instructions": ['
        '{"__class__": "velmora.quantum.ir.digital.gate.H", "__payload__": {"targets": [0]}}, '
        '{"__class__": "velmora.quantum.ir.digital.conditional.ConditionalInstruction", "__payload__": '
        '{"instruction": {"__class__": "velmora.quantum.ir.digital.gate.X", "__payload__": {"targets": [1]}}, '
        '"condition": {"__class__": "velmora.quantum.ir.digital.conditional.ClassicalCondition", "__payload__": '
        '{"clbits": [0], "value": 1, "operator": "=="}}}}]}}, '
        '"near": [{"__class__": 1, "__payload__": 2}, {"__class__": "x", "__payload__": 1, "more": 2}], '
        '"d": {"__class__": "decimal.Decimal", "__payload__": {"value": "0.1"}}}'
    )
    assert dumps(data) == expected
    assert loads(expected) == data


def test_escaping_keeps_the_writers_errors():
    loop = [env("note", 1)]
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular"):
        dumps(loop)
    with pytest.raises(ValueError, match="pairs"):
        loads(json.dumps(env("builtins.dict", {"__class__": "x"})))
