"""The annotations of the package resolve at run time, as tools that read them there need
(pydantic, beartype, typer, documentation generators): typing.get_type_hints succeeds on every public
class, function, method and constructor of every module."""

import importlib
import inspect
import pkgutil
import typing

import pytest

import velmora

# The drawing module imports nothing of the package while it loads (bokeh and the IR modules are
# imported when a drawing is made), so the circuit its functions take is not one of its names.
UNRESOLVED = {
    "velmora.quantum.visualization.drawkit.get_circuit_figure",
    "velmora.quantum.visualization.drawkit.display_circuit",
}


def public_modules():
    return sorted(info.name for info in pkgutil.walk_packages(velmora.__path__, "velmora.")
                  if not any(part.startswith("_") for part in info.name.split(".")))


def annotated(modname):
    """(dotted name, object) of each public class, function, method, property and constructor that
    the module defines itself."""
    module = importlib.import_module(modname)
    for name, value in list(vars(module).items()):
        if name.startswith("_") or getattr(value, "__module__", None) != modname:
            continue
        where = f"{modname}.{name}"
        if not inspect.isclass(value):
            if callable(value):
                yield where, value
            continue
        yield where, value
        yield f"{where}.__init__", value.__init__  # also one the class inherits or a decorator writes
        for attr, member in list(vars(value).items()):
            if attr.startswith("_") and not (attr.startswith("__") and attr.endswith("__")):
                continue
            if isinstance(member, (classmethod, staticmethod)):
                member = member.__func__
            elif isinstance(member, property):
                member = member.fget
            # A Python function or one of the extension modules', not the machinery that the record
            # decorator of pydantic adds.
            own = getattr(member, "__module__", None) == modname
            if attr != "__init__" and own and (inspect.isfunction(member) or type(member).__name__ == "function"):
                yield f"{where}.{attr}", member


@pytest.mark.parametrize("modname", public_modules())
def test_type_hints_resolve_at_run_time(modname):
    failures = []
    for where, obj in annotated(modname):
        try:
            typing.get_type_hints(obj)
        except Exception as exc:  # a name the module imports only for type checkers, or worse
            if where not in UNRESOLVED:
                failures.append(f"{where}: {type(exc).__name__}: {exc}")
        else:
            assert where not in UNRESOLVED, f"{where} resolves now: take it off the list"
    assert not failures, "\n".join(failures)


def test_the_walk_reaches_the_modules_that_lost_their_hints():
    # The platform modules whose annotations once named classes imported only for type checkers.
    walked = {where for modname in public_modules() for where, _ in annotated(modname)}
    assert {
        "velmora.quantum.dispatch.base.DeviceBackend.submit_task",
        "velmora.quantum.dispatch.base.DeviceBackend.validate_task",
        "velmora.quantum.simulator.codegen.hamiltonian.RydbergHamiltonianCodeGen.emit",
        "velmora.quantum.simulator.ir.state_vector.AnalogGate.__init__",
        "velmora.quantum.simulator.ir.state_vector.AnalogGate.run",
        "velmora.quantum.ir.digital.gate.ParametricGate.bind",
        "velmora.quantum.job.torrin1_simulator.Torrin1SimulatorTask.__init__",
    } <= walked
    assert UNRESOLVED <= walked
