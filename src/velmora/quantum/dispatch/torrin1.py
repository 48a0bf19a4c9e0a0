"""Stand-in for the Torrin-1 device backend: an in-memory device (see ``DeviceBackend``)."""

from __future__ import annotations

from pydantic.v1 import PrivateAttr

from velmora.quantum.dispatch.base import DeviceBackend

__all__ = ["Torrin1Backend"]


class Torrin1Backend(DeviceBackend):
    api_version: str = "v1"

    _prefix: str = PrivateAttr("torrin1")
