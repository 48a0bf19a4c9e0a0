"""Makes the reference implementations in tests/reference importable by name from every test module
(the benchmarks import them the same way)."""

import sys
from pathlib import Path

REFERENCE = str(Path(__file__).resolve().parent / "reference")
if REFERENCE not in sys.path:
    sys.path.insert(0, REFERENCE)
