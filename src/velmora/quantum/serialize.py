"""The serializer registry: registered objects written as JSON and read back.

``Serializer.register(cls)`` registers a class and returns it, so it also serves as a class
decorator. It gives the class ``cls.set_serializer(fn)`` and ``cls.set_deserializer(fn)``, which
install its codec pair and return ``fn`` (decorators too): ``fn(obj)`` returns the object's payload,
a dict of JSON values and nested objects; ``fn(d)`` builds a new object from such a payload.

    text = dumps(obj)   # or Serializer.dumps; keywords go to json.dumps
    obj = loads(text)   # or Serializer.loads; keywords go to json.loads

A registered object is written as ``{"__class__": "<module>.<qualname>", "__payload__": payload}``,
and registered objects inside a payload are written the same way. Reading decodes innermost first,
so a deserializer gets a new dict whose nested objects are already rebuilt; any JSON object other
than an envelope (exactly those two keys, a text tag) stays a plain dict. A plain dict of that very
shape, anywhere in the data or in a payload, is written escaped, as the envelope
``{"__class__": "builtins.dict", "__payload__": [[key, value], ...]}``, and read back as the dict:
``loads(dumps(x)) == x`` for plain JSON data, and no plain data ever reads back as a registered
object. Data without such a dict is written exactly as if there were no escaping. ``decimal.Decimal``
values (task metadata) are written exactly, and integers of other types (numpy's) as their values. Only the registered class itself is written: an
unregistered subclass, like anything else JSON cannot hold, raises ``TypeError``; an unknown tag
raises ``ValueError``. Registering a class under a tag already taken (a reloaded module) replaces
the older class. Tuples come back as lists, so codecs rebuild their own tuples.

Type checkers do not see the two class methods, which registering adds while the program runs: a
class whose codecs are installed declares them for checkers under ``TYPE_CHECKING``, as the
package's own ``velmora.quantum.simulator.ir.emulator.EmulatorProgram`` does. The declarations
exist for checkers only, so registering still gives the class its methods::

    from typing import TYPE_CHECKING, Any, Callable, Dict, TypeVar

    from velmora.quantum.serialize import Serializer

    Codec = TypeVar("Codec", bound=Callable[[Any], Any])

    @Serializer.register
    class Point:
        def __init__(self, x: float) -> None:
            self.x = x

        if TYPE_CHECKING:  # given by Serializer.register
            @classmethod
            def set_serializer(cls, fn: Codec) -> Codec: ...

            @classmethod
            def set_deserializer(cls, fn: Codec) -> Codec: ...

    @Point.set_serializer
    def point_payload(point: Point) -> Dict[str, Any]:
        return {"x": point.x}

    @Point.set_deserializer
    def point_from_payload(payload: Dict[str, Any]) -> Point:
        return Point(payload["x"])

The type variable says what the registry does: each method returns the function it was given, so
the codec keeps its own signature for the code that calls it.
"""

from __future__ import annotations

import json
import numbers
import operator
from decimal import Decimal
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

__all__ = ["Serializer", "dumps", "loads"]

_CLASS, _PAYLOAD = "__class__", "__payload__"
_DECIMAL = "decimal.Decimal"
_DICT = "builtins.dict"  # an escaped plain dict of the envelope's shape
_CONTAINERS = (dict, list, tuple)  # what the JSON writer writes as objects and arrays

_Class = TypeVar("_Class", bound=type)


def _tag(cls: type) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def _is_envelope(obj: Any) -> bool:
    return isinstance(obj, dict) and len(obj) == 2 and isinstance(obj.get(_CLASS), str) and _PAYLOAD in obj


class Serializer:
    """The registry of serializable classes and their codec pairs (class-level state only)."""

    _classes: Dict[str, type] = {}  # tag -> class
    _codecs: Dict[type, Dict[str, Callable[[Any], Any]]] = {}  # class -> {"ser": fn, "de": fn}

    @classmethod
    def register(cls, target: _Class) -> _Class:
        """Register ``target`` and give it ``set_serializer`` and ``set_deserializer`` (which type
        checkers see where the class declares them: see the module's documentation)."""
        if not isinstance(target, type):
            raise TypeError(f"Serializer.register expects a class, got {type(target).__name__}")
        cls._classes[_tag(target)] = target
        cls._codecs.setdefault(target, {})
        setattr(target, "set_serializer", classmethod(_set_serializer))
        setattr(target, "set_deserializer", classmethod(_set_deserializer))
        return target

    @classmethod
    def codec_of(cls, target: type) -> Tuple[Optional[Callable[[Any], Any]], Optional[Callable[[Any], Any]]]:
        """The (serializer, deserializer) installed on ``target``; None where there is none."""
        codec = cls._codecs.get(target, {}) if cls._classes.get(_tag(target)) is target else {}
        return codec.get("ser"), codec.get("de")

    @classmethod
    def dumps(cls, obj: Any, **kwargs: Any) -> str:
        """The JSON text of ``obj``; keyword arguments go to ``json.dumps``."""
        return json.dumps(_escaped(obj), default=_envelope, **kwargs)

    @classmethod
    def loads(cls, text: Any, **kwargs: Any) -> Any:
        """The object written as JSON ``text``; keyword arguments go to ``json.loads``."""
        # The reader calls the hook innermost first, so every payload arrives already decoded.
        return json.loads(text, object_hook=lambda d: _decode(d) if _is_envelope(d) else d, **kwargs)

    @classmethod
    def object_hook(cls, obj: Any) -> Any:
        """Rebuild the JSON form of a registered object; anything else is returned unchanged.

        Raw envelopes still inside the payload are rebuilt first, into new dicts and lists, as
        reading JSON text would; the caller's dicts are not changed.
        """
        return _decode({_CLASS: obj[_CLASS], _PAYLOAD: _decode_nested(obj[_PAYLOAD])}) if _is_envelope(obj) else obj


# The two operations a registered class gets (as class methods); each returns ``fn``.
def _set_serializer(cls, fn: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """Install ``fn(obj)``, which returns the payload of an object of this class."""
    return _install(cls, "ser", fn)


def _set_deserializer(cls, fn: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """Install ``fn(payload)``, which builds an object of this class from its payload."""
    return _install(cls, "de", fn)


def _install(owner: type, kind: str, fn: Callable[[Any], Any]) -> Callable[[Any], Any]:
    # A subclass inherits the two operations but is not registered by that.
    if Serializer._classes.get(_tag(owner)) is not owner:
        raise TypeError(f"{owner.__qualname__} is not registered with Serializer")
    if not callable(fn):
        raise TypeError(f"a codec function must be callable, got {type(fn).__name__}")
    Serializer._codecs[owner][kind] = fn
    return fn


def _envelope(obj: Any) -> Dict[str, Any]:
    """The ``default`` hook of the JSON writer."""
    if isinstance(obj, Decimal):
        return {_CLASS: _DECIMAL, _PAYLOAD: {"value": str(obj)}}
    if isinstance(obj, numbers.Integral):  # an integer of another type (numpy's): its value
        return operator.index(obj)  # type: ignore[return-value]
    ser, _ = Serializer.codec_of(type(obj))
    if ser is None:
        raise TypeError(f"Object of type {type(obj).__qualname__} has no serializer")
    return {_CLASS: _tag(type(obj)), _PAYLOAD: _escaped(ser(obj))}


def _escaped(value: Any) -> Any:
    """``value`` with every plain dict of the envelope's shape in it escaped; ``value`` itself when
    it holds none. Registered objects are left for the writer, which escapes their payloads in turn.

    The walk keeps its own stack, so only the JSON writer's recursion limits the depth; a container
    met again inside itself is left alone for the writer to report as a circular reference.
    """
    if not isinstance(value, _CONTAINERS) or not _holds_envelope_shape(value):
        return value
    # A frame: [container, its values, index of the value being visited, rebuilt values or None].
    stack: List[List[Any]] = [[value, _values(value), 0, None]]
    on_path = {id(value)}
    while True:
        frame = stack[-1]
        children = frame[1]
        for i in range(frame[2], len(children)):
            child = children[i]
            if isinstance(child, _CONTAINERS) and id(child) not in on_path:
                frame[2] = i
                on_path.add(id(child))
                stack.append([child, _values(child), 0, None])
                break
        else:
            stack.pop()
            node, _, _, rebuilt = frame
            on_path.discard(id(node))
            done = _finished(node, rebuilt)
            if not stack:
                return done
            parent = stack[-1]
            if done is not node:
                siblings = parent[3]
                if siblings is None:
                    siblings = parent[3] = list(parent[1])
                siblings[parent[2]] = done
            parent[2] += 1


def _holds_envelope_shape(value: Any) -> bool:
    """Whether a plain dict of the envelope's shape is in ``value`` (each container looked at once)."""
    todo, seen = [value], {id(value)}
    while todo:
        node = todo.pop()
        if isinstance(node, dict):
            if _is_envelope(node):
                return True
            node = node.values()
        for child in node:
            if isinstance(child, _CONTAINERS) and id(child) not in seen:
                seen.add(id(child))
                todo.append(child)
    return False


def _values(container: Any) -> list:
    return list(container.values()) if isinstance(container, dict) else list(container)


def _finished(node: Any, rebuilt: Optional[list]) -> Any:
    """The container to write for ``node``, given its rebuilt values (None: all unchanged)."""
    if not isinstance(node, dict):
        return node if rebuilt is None else rebuilt
    if rebuilt is not None:
        node = dict(zip(node.keys(), rebuilt))
    if _is_envelope(node):
        return {_CLASS: _DICT, _PAYLOAD: [[k, v] for k, v in node.items()]}
    return node


def _decode(envelope: Dict[str, Any]) -> Any:
    tag, payload = envelope[_CLASS], envelope[_PAYLOAD]
    if tag == _DECIMAL:
        return Decimal(payload["value"])
    if tag == _DICT:
        if not (isinstance(payload, list) and all(isinstance(p, list) and len(p) == 2 for p in payload)):
            raise ValueError("An escaped dict must hold a list of [key, value] pairs")
        return dict(payload)
    target = Serializer._classes.get(tag)
    if target is None:
        raise ValueError(f"No class is registered under the tag {tag!r}")
    _, de = Serializer.codec_of(target)
    if de is None:
        raise TypeError(f"{target.__qualname__} has no deserializer")
    return de(payload)


def _decode_nested(value: Any) -> Any:
    if isinstance(value, dict):
        return Serializer.object_hook(value) if _is_envelope(value) else {k: _decode_nested(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode_nested(v) for v in value]
    return value


def dumps(obj: Any, **kwargs: Any) -> str:
    """The JSON text of ``obj``, registered objects included; see ``Serializer.dumps``."""
    return Serializer.dumps(obj, **kwargs)


def loads(text: Any, **kwargs: Any) -> Any:
    """The object written as JSON ``text``; see ``Serializer.loads``."""
    return Serializer.loads(text, **kwargs)
