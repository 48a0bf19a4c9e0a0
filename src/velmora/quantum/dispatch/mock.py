"""Stand-in for the mock backend: the same operations and record behaviour as ``Torrin1Backend``."""

from __future__ import annotations

from pydantic.v1 import PrivateAttr

from velmora.quantum.dispatch.base import DeviceBackend

__all__ = ["MockBackend"]


class MockBackend(DeviceBackend):
    name: str = "mock"

    _prefix: str = PrivateAttr("mock")
