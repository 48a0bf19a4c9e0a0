"""The serializer registry: registered objects written as JSON and read back.

A class takes part once ``Serializer.register(cls)`` has been called on it (it returns the class,
so it also serves as a class decorator). Registering gives the class two operations,
``cls.set_serializer(fn)`` and ``cls.set_deserializer(fn)``, which install its codec pair and return
``fn`` (so they serve as decorators too): ``fn(obj)`` returns the object's payload, a dict of plain
JSON values and nested objects; ``fn(d)`` builds a new object from such a payload.

Entry points::

    text = dumps(obj)   # or Serializer.dumps(obj); keywords go to json.dumps (indent=...)
    obj = loads(text)   # or Serializer.loads(text); keywords go to json.loads

Envelope. A registered object is written as the JSON object
``{"__class__": "<module>.<qualname>", "__payload__": <payload>}``; nothing else is added, and only
an object with exactly these two keys and a text tag is read as an envelope. Registered objects
anywhere inside a payload (lists, dicts, other payloads) are written the same way, recursively.
On reading, every envelope is decoded innermost first, so a deserializer receives a new dict whose
nested registered objects are already rebuilt; every other JSON object stays a plain dict.

Only the exact registered class is written: an instance of an unregistered subclass, like any
other object JSON cannot represent, raises ``TypeError``. ``decimal.Decimal`` values are written
exactly, under the tag ``decimal.Decimal``. A tag that no class is registered under raises
``ValueError`` on reading. Registering a second class under the same tag (a reloaded module)
makes the newer class the one that is written and read; the older one is no longer. Nesting deeper than the interpreter's recursion
limit raises ``RecursionError``.

What JSON cannot hold changes on the way: tuples come back as lists and non-text dict keys as text
(``{1: x}`` reads back as ``{"1": x}``), so payloads keep text keys and codecs rebuild their tuples.
A plain dict whose only keys are ``"__class__"`` and ``"__payload__"`` is read as an envelope: those
two keys are reserved.
"""

from __future__ import annotations

import json
from decimal import Decimal
from typing import Any, Callable, Dict, Optional, Tuple

__all__ = ["Serializer", "dumps", "loads"]

_CLASS_KEY = "__class__"
_PAYLOAD_KEY = "__payload__"


def _tag(cls: type) -> str:
    return f"{cls.__module__}.{cls.__qualname__}"


def _is_envelope(obj: Any) -> bool:
    return (
        isinstance(obj, dict)
        and len(obj) == 2
        and _CLASS_KEY in obj
        and _PAYLOAD_KEY in obj
        and isinstance(obj[_CLASS_KEY], str)
    )


class Serializer:
    """The registry of serializable classes and their codec pairs (class-level state only)."""

    _classes: Dict[str, type] = {}
    _serializers: Dict[type, Callable[[Any], Any]] = {}
    _deserializers: Dict[type, Callable[[Any], Any]] = {}

    def __init__(self) -> None:
        raise TypeError("Serializer is a registry; use its class operations")

    # -- registration ----------------------------------------------------------------------------

    @classmethod
    def register(cls, target: type) -> type:
        """Register ``target`` and give it ``set_serializer`` and ``set_deserializer``."""
        if not isinstance(target, type):
            raise TypeError(f"Serializer.register expects a class, got {type(target).__name__}")
        cls._classes[_tag(target)] = target
        target.set_serializer = classmethod(_set_serializer)
        target.set_deserializer = classmethod(_set_deserializer)
        return target

    @classmethod
    def _install(cls, table: Dict[type, Callable], target: type, fn: Callable, what: str) -> Callable:
        if cls._classes.get(_tag(target)) is not target:
            raise TypeError(f"{target.__qualname__} is not registered with Serializer")
        if not callable(fn):
            raise TypeError(f"a {what} must be callable, got {type(fn).__name__}")
        table[target] = fn
        return fn

    @classmethod
    def is_registered(cls, target: type) -> bool:
        """Whether ``target`` itself is registered."""
        return cls._classes.get(_tag(target)) is target

    @classmethod
    def codec_of(cls, target: type) -> Tuple[Optional[Callable], Optional[Callable]]:
        """The (serializer, deserializer) installed on ``target``; None where none is."""
        if not cls.is_registered(target):
            return (None, None)
        return (cls._serializers.get(target), cls._deserializers.get(target))

    # -- writing -------------------------------------------------------------------------------

    @classmethod
    def _envelope(cls, obj: Any) -> Dict[str, Any]:
        """The ``default`` hook of the JSON writer: the envelope of a registered object."""
        kind = type(obj)
        fn = cls._serializers.get(kind)
        if fn is None or cls._classes.get(_tag(kind)) is not kind:
            if isinstance(obj, Decimal):
                return {_CLASS_KEY: "decimal.Decimal", _PAYLOAD_KEY: {"value": str(obj)}}
            hint = "" if cls.is_registered(kind) else "; register its class with Serializer.register"
            raise TypeError(f"Object of type {kind.__qualname__} has no serializer{hint}")
        return {_CLASS_KEY: _tag(kind), _PAYLOAD_KEY: fn(obj)}

    @classmethod
    def dumps(cls, obj: Any, **kwargs: Any) -> str:
        """The JSON text of ``obj``; keyword arguments go to ``json.dumps``."""
        return json.dumps(obj, default=cls._envelope, **kwargs)

    # -- reading -------------------------------------------------------------------------------

    @classmethod
    def _decode(cls, tag: str, payload: Any) -> Any:
        if tag == "decimal.Decimal":
            return Decimal(payload["value"])
        target = cls._classes.get(tag)
        if target is None:
            raise ValueError(f"No class is registered under the tag {tag!r}")
        fn = cls._deserializers.get(target)
        if fn is None:
            raise TypeError(f"{target.__qualname__} has no deserializer")
        return fn(payload)

    @classmethod
    def _json_hook(cls, obj: Dict[str, Any]) -> Any:
        # The JSON reader calls this innermost first, so the payload is already decoded.
        if _is_envelope(obj):
            return cls._decode(obj[_CLASS_KEY], obj[_PAYLOAD_KEY])
        return obj

    @classmethod
    def object_hook(cls, obj: Any) -> Any:
        """Rebuild the JSON form of a registered object; anything else is returned unchanged.

        An envelope held in memory may still hold raw envelopes in its payload: they are rebuilt
        first, into new dicts and lists, as reading JSON text would. Objects that are already
        rebuilt pass through untouched.
        """
        if _is_envelope(obj):
            return cls._decode(obj[_CLASS_KEY], _decode_nested(obj[_PAYLOAD_KEY]))
        return obj

    @classmethod
    def loads(cls, text: Any, **kwargs: Any) -> Any:
        """The object written as JSON ``text``; keyword arguments go to ``json.loads``."""
        return json.loads(text, object_hook=cls._json_hook, **kwargs)


def _set_serializer(target: type, fn: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """Install ``fn(obj) -> payload`` as the serializer of this class; returns ``fn``."""
    return Serializer._install(Serializer._serializers, target, fn, "serializer")


def _set_deserializer(target: type, fn: Callable[[Any], Any]) -> Callable[[Any], Any]:
    """Install ``fn(payload) -> object`` as the deserializer of this class; returns ``fn``."""
    return Serializer._install(Serializer._deserializers, target, fn, "deserializer")


def _decode_nested(value: Any) -> Any:
    if isinstance(value, dict):
        if _is_envelope(value):
            return Serializer.object_hook(value)
        return {k: _decode_nested(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_decode_nested(v) for v in value]
    return value


def dumps(obj: Any, **kwargs: Any) -> str:
    """The JSON text of ``obj``, registered objects included; see ``Serializer.dumps``."""
    return Serializer.dumps(obj, **kwargs)


def loads(text: Any, **kwargs: Any) -> Any:
    """The object written as JSON ``text``; see ``Serializer.loads``."""
    return Serializer.loads(text, **kwargs)
