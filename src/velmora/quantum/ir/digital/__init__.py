"""The digital (gate-based) circuit IR: gates, measurements, classical control and circuits.

Importing the package loads the IR's JSON codecs (``serialize``), so every digital IR object can be
written and read back with ``velmora.quantum.serialize.dumps`` and ``loads`` as soon as any part of
the package is imported. The codec module imports the node modules and the circuit container by
their full names and nothing imports the package namespace back, so there is no import cycle.
"""

from . import serialize  # noqa: F401  (loading it registers the codecs)
