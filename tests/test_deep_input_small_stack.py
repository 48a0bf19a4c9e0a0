"""Deep caller-built input on a thread with a small stack ends in a result or an exception.

Each run happens in a fresh interpreter: a machine-stack overflow kills it (a negative return code),
where the calls must instead return or raise. The interpreter's recursion limit is left as it is in
one run and raised far beyond the stack's reach in the other, so the stack check alone must hold.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import velmora

SCRIPT = r"""
import sys
import threading

import velmora.quantum.ir.digital  # registers the codecs
from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator, ValidationError
from velmora.quantum.compiler.passes.digital.passes import cancel_inverse_gates, remove_identity_gates
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import RX
from velmora.quantum.ir.scalar import Literal, Negative, Variable
from velmora.quantum.serialize import Serializer, dumps, loads
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

raised = sys.argv[1] == "raised"
if raised:
    sys.setrecursionlimit(10 ** 6)
DEPTH = 2000
RX_TAG = "velmora.quantum.ir.digital.gate.RX"


def expression(leaf, depth=DEPTH):
    for _ in range(depth):
        leaf = Negative(leaf)
    return leaf


def scalar_payload(depth):
    d = {"__type__": "Literal", "value": "0.5"}
    for _ in range(depth):
        d = {"__type__": "Negative", "expr": d}
    return d


def rx_text(depth):
    inner = '{"__type__": "Negative", "expr": ' * depth + '{"__type__": "Literal", "value": "0.5"}' + "}" * depth
    return '{"__class__": "%s", "__payload__": {"targets": [0], "params": [{"__scalar__": %s}]}}' % (RX_TAG, inner)


def circuit(param):
    gates = (RX(targets=(0,), params=(param,)), RX(targets=(0,), params=(param,)))
    return DigitalCircuit(n_qubits=1, instructions=gates)


class Walker(DigitalCircuitValidator):
    # Python frames between the native levels of the walk
    def _find_variables(self, s):
        return super()._find_variables(s)


number, unknown = expression(Literal(0.5)), expression(Variable("a"))
raw = {"__class__": RX_TAG, "__payload__": {"targets": [0], "params": [{"__scalar__": scalar_payload(DEPTH)}]}}
cases = {
    "dumps": lambda: dumps(RX(targets=(0,), params=(number,))),
    "object_hook": lambda: Serializer.object_hook(raw),
    "validate": lambda: DigitalCircuitValidator().validate(circuit(unknown)),
    "validate_subclass": lambda: Walker().validate(circuit(unknown)),
    "remove_identity_gates": lambda: remove_identity_gates(circuit(number)),
    "cancel_inverse_gates": lambda: cancel_inverse_gates(circuit(number)),
    "run": lambda: DigitalStatevectorSimulator(circuit(unknown), seed=1).run(8, a=0.25),
    "statevector": lambda: DigitalStatevectorSimulator(circuit(number)).statevector(),
}
# The JSON reader's own recursion fits 256 KiB only where the interpreter stops it in time: 960
# levels under the default limit, 2000 levels only before 3.13, whose native recursion limit lets
# the reader itself go deeper than that stack holds.
if not raised:
    cases["loads_960"] = lambda: loads(rx_text(960))
if not raised and sys.version_info < (3, 13):
    cases["loads_2000"] = lambda: loads(rx_text(DEPTH))


def run_all():
    for name, call in cases.items():
        try:
            call()
            outcome = "result"
        except (RecursionError, ValidationError) as e:
            outcome = type(e).__name__
        print(name, outcome, flush=True)


threading.stack_size(256 * 1024)
worker = threading.Thread(target=run_all)
worker.start()
worker.join()
"""


@pytest.mark.parametrize("limit", ["default", "raised"])
def test_deep_input_on_a_256k_thread_never_overflows(limit):
    env = dict(os.environ, PYTHONPATH=str(Path(velmora.__file__).resolve().parents[1]))
    run = subprocess.run([sys.executable, "-c", SCRIPT, limit], capture_output=True, text=True, env=env)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr)
    outcomes = dict(line.split() for line in run.stdout.splitlines())
    expected = {"dumps", "object_hook", "validate", "validate_subclass", "remove_identity_gates",
                "cancel_inverse_gates", "run", "statevector"}
    if limit == "default":
        expected |= {"loads_960", "loads_2000"} if sys.version_info < (3, 13) else {"loads_960"}
    assert set(outcomes) == expected
    # The codec walks 2000 levels natively: far more than 256 KiB hold.
    assert outcomes["dumps"] == outcomes["object_hook"] == "RecursionError"
