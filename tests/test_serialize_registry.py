"""The serializer registry: registration, the envelope, nested objects and reading back."""

import json
from dataclasses import dataclass
from decimal import Decimal

import pytest

from velmora.quantum import serialize
from velmora.quantum.serialize import Serializer, dumps, loads

SEEN = []  # payloads handed to Box's deserializer


@dataclass
@Serializer.register
class Point:
    x: int
    y: int


@Point.set_serializer
def _point_ser(obj):
    return {"x": obj.x, "y": obj.y}


@Point.set_deserializer
def _point_de(d):
    return Point(d["x"], d["y"])


@dataclass
@Serializer.register
class Box:
    items: list
    meta: dict


@Box.set_serializer
def _box_ser(obj):
    return {"items": list(obj.items), "meta": obj.meta}


@Box.set_deserializer
def _box_de(d):
    SEEN.append(d)
    d["items"] = tuple(d["items"])  # a deserializer may write into its payload
    return Box(list(d["items"]), d["meta"])


def test_register_returns_the_class_and_the_operations_return_fn():
    assert Point.__name__ == "Point" and Point(1, 2) == Point(1, 2)  # dataclass equipped it
    assert _point_ser.__name__ == "_point_ser"
    assert Serializer.codec_of(Point) == (_point_ser, _point_de)
    assert Serializer.register(Point) is Point
    assert Serializer.codec_of(Point) == (_point_ser, _point_de)  # registering again keeps the pair


def test_envelope_and_nested_objects():
    box = Box([Point(1, 2), Point(3, 4)], {"origin": Point(0, 0), "n": Decimal("1.10"), "s": {"__type__": "x"}})
    doc = json.loads(dumps(box))
    assert doc["__class__"] == f"{__name__}.Box"
    assert doc["__payload__"]["items"][0] == {"__class__": f"{__name__}.Point", "__payload__": {"x": 1, "y": 2}}
    SEEN.clear()
    back = loads(dumps(box))
    assert back == box
    # the payload reached the deserializer as a plain dict with its nested objects rebuilt
    (d,) = SEEN
    assert type(d) is dict and type(d["meta"]) is dict
    assert d["meta"]["origin"] == Point(0, 0) and d["meta"]["s"] == {"__type__": "x"}
    assert back.meta["n"].as_tuple() == Decimal("1.10").as_tuple()


def test_module_level_entry_points():
    assert serialize.loads(serialize.dumps([Point(5, 6)], indent=2)) == [Point(5, 6)]


def test_object_hook():
    p = Point(1, 1)
    assert Serializer.object_hook(p) is p
    plain = {"__scalar__": {"__type__": "Literal", "value": "1"}}
    assert Serializer.object_hook(plain) is plain
    raw = json.loads(dumps(Box([Point(7, 8)], {})))
    assert Serializer.object_hook(raw) == Box([Point(7, 8)], {})  # raw nested envelopes rebuilt too
    assert raw["__payload__"]["items"][0]["__class__"].endswith("Point")  # caller's dict untouched


class Unregistered:
    pass


class SubPoint(Point):
    pass


def test_errors():
    with pytest.raises(TypeError, match="Unregistered"):
        dumps({"a": Unregistered()})
    with pytest.raises(TypeError, match="SubPoint"):
        dumps(SubPoint(1, 2))
    with pytest.raises(TypeError, match="not registered"):
        SubPoint.set_serializer(_point_ser)
    with pytest.raises(TypeError):
        Serializer.register(Point(1, 2))
    with pytest.raises(ValueError, match="no.such.Class"):
        loads('{"__class__": "no.such.Class", "__payload__": {}}')


def test_registered_class_without_deserializer():
    @Serializer.register
    class WriteOnly:
        pass

    WriteOnly.set_serializer(lambda obj: {})
    with pytest.raises(TypeError, match="no deserializer"):
        loads(dumps(WriteOnly()))


def test_deep_nesting_raises_recursion_error():
    nested = Point(0, 0)
    for _ in range(50_000):
        nested = [nested]
    with pytest.raises(RecursionError):
        dumps(nested)
    with pytest.raises(RecursionError):
        loads("[" * 50_000 + "]" * 50_000)
    raw = {"__class__": f"{__name__}.Point", "__payload__": {"x": 0, "y": 0}}
    for _ in range(50_000):
        raw = {"__class__": f"{__name__}.Box", "__payload__": {"items": [raw], "meta": {}}}
    with pytest.raises(RecursionError):
        Serializer.object_hook(raw)
