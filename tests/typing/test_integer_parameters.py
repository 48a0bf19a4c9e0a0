"""Integer parameters take any integer-like, numpy's integers included, as the README says.

The walk reads what type checkers read (the stubs of the extension modules and the platform modules
without one) and finds every public parameter whose annotation still names `int`, a type alias of
the package expanded. Each of them is either shown here to be refused by the run time when given a
numpy integer, or named with the reason it stays `int`.
"""

import ast
import dataclasses
import importlib
from pathlib import Path

import numpy as np
import pytest
from pydantic.v1 import BaseModel

import velmora
from velmora.quantum.dispatch.mock import MockBackend
from velmora.quantum.dispatch.program.job_specification import Lattice, VLMJobSpecification
from velmora.quantum.job.base import Geometry
from velmora.quantum.job.torrin1 import Torrin1Task
from velmora.quantum.job.torrin1_simulator import Torrin1SimulatorTask
from velmora.quantum.serialize import dumps
from velmora.quantum.simulator.ir.emulator import EmulatorProgram, Register

PACKAGE = Path(velmora.__file__).resolve().parent  # the package the suite runs against


def emulator_task(metadata):
    program = EmulatorProgram(Register(Geometry(sites=[(0.0, 0.0)], filling=[1])))
    return Torrin1SimulatorTask(4, program, metadata)


def device_task(metadata):
    job = VLMJobSpecification(nshots=4, lattice=Lattice(sites=[(0.0, 0.0)], filling=[1]))
    return Torrin1Task(None, MockBackend(), job, metadata)


# Parameters that stay `int` although the run time takes numpy's integers there, each with its reason.
KEPT = {
    # Free values of the task (ParamType): kept as given and read back from `task.metadata` as that
    # type (a numpy integer is written into the task's JSON as its value and read back as an int).
    "velmora.quantum.job.torrin1.Torrin1Task.__init__(metadata)":
        "a free value of the task's metadata (ParamType), read back as that type from task.metadata",
    "velmora.quantum.job.torrin1_simulator.Torrin1SimulatorTask.__init__(metadata)":
        "a free value of the task's metadata (ParamType), read back as that type from task.metadata",
    "velmora.quantum.optimizer.vqe.VQE.cost(shots)":
        "subclasses override it (the tour's eigensolver reads its cost from the state vector); the optimisers "
        "pass an int or None, and an override declared to take Optional[int] must still fit",
    "velmora.quantum.optimizer.vqe.VQE.gradient(shots)": "subclasses override it, as VQE.cost",
    "velmora.quantum.simulator.digital.ketrun.SimulationResult.__init__(counts)":
        "kept as given: the result's counts is that very dict, Dict[str, int] to its readers, and a dict is "
        "invariant in its values",
    "velmora.quantum.simulator.codegen.hamiltonian.CompileCache.__init__(entries)":
        "the keys are what the code generator makes (the filling's entries converted with int()), and a dict is "
        "invariant in its keys: a wider key type would refuse the caches callers hold",
}


def sources():
    """(dotted module name, path) of every stub and of every platform module that has none."""
    found = {}
    for suffix in (".pyi", ".py"):
        for path in sorted(PACKAGE.rglob(f"*{suffix}")):
            rel = path.relative_to(PACKAGE.parent).with_suffix("")
            parts = rel.parts[:-1] if rel.name == "__init__" else rel.parts
            found.setdefault(".".join(parts), path)
    return sorted(found.items())


def type_aliases():
    """Name -> annotation of each module-level type alias of the package (`ParamType = Union[...]`)."""
    aliases = {}
    for _, path in sources():
        for node in ast.parse(path.read_text()).body:
            if (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
                    and isinstance(node.value, (ast.Subscript, ast.BinOp))):
                aliases[node.targets[0].id] = node.value
    return aliases


def names_int(annotation, aliases, seen=()):
    for node in ast.walk(annotation):
        if isinstance(node, ast.Name):
            if node.id == "int":
                return True
            if node.id in aliases and node.id not in seen and names_int(aliases[node.id], aliases, seen + (node.id,)):
                return True
    return False


def public(name):
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__"))


def body_nodes(body):
    """The statements of a body, those under `if` (TYPE_CHECKING, version checks) included."""
    for node in body:
        if isinstance(node, ast.If):
            yield from body_nodes(node.body)
            yield from body_nodes(node.orelse)
        else:
            yield node


def parameters(modname, path):
    """(place, annotation) of each public parameter a type checker reads in the module: those of its
    functions and methods, and for a class whose constructor the checkers write from its fields (a
    dataclass, a pydantic model), the fields."""
    for node in body_nodes(ast.parse(path.read_text()).body):
        if isinstance(node, ast.FunctionDef) and public(node.name):
            yield from function_parameters(f"{modname}.{node.name}", node, method=False)
        elif isinstance(node, ast.ClassDef) and public(node.name):
            members = list(body_nodes(node.body))
            for member in members:
                if isinstance(member, ast.FunctionDef) and public(member.name):
                    static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in member.decorator_list)
                    yield from function_parameters(f"{modname}.{node.name}.{member.name}", member, not static)
            if any(isinstance(m, ast.FunctionDef) and m.name == "__init__" for m in members):
                continue
            cls = getattr(importlib.import_module(modname), node.name)
            if dataclasses.is_dataclass(cls) or issubclass(cls, BaseModel):
                for member in members:
                    if (isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name)
                            and public(member.target.id) and "ClassVar" not in ast.unparse(member.annotation)):
                        yield f"{modname}.{node.name}.__init__({member.target.id})", member.annotation


def function_parameters(where, node, method):
    args = node.args
    listed = args.posonlyargs + args.args
    for arg in (listed[1:] if method else listed) + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]:
        if arg.annotation is not None:
            yield f"{where}({arg.arg})", arg.annotation


@pytest.fixture(scope="module")
def still_int():
    aliases = type_aliases()
    return sorted({place for modname, path in sources() for place, annotation in parameters(modname, path)
                   if names_int(annotation, aliases)})


def test_every_parameter_left_int_is_refused_or_has_its_reason(still_int):
    unexplained = [place for place in still_int if place not in KEPT]
    assert not unexplained, "type these as SupportsIndex, or say why they stay int:\n" + "\n".join(unexplained)
    stale = sorted(set(KEPT) - set(still_int))
    assert not stale, "no longer annotated int, take them off the tables:\n" + "\n".join(stale)


def test_numpy_integers_in_a_task_are_written_as_their_values():
    task = Torrin1SimulatorTask(shots=np.int64(4), emulator_ir=emulator_task({}).emulator_ir, metadata={"depth": np.int64(2)})
    text = dumps(task)
    assert '"depth": 2' in text and "int64" not in text
    assert dumps(device_task({"depth": np.uint8(3)}))


def test_the_walk_reads_each_kind_of_place():
    # A stub's method and constructor, a record's constructor declared for type checkers, a
    # dataclass's fields and a platform module's method: each read, and each now an integer-like.
    read = {place: ast.unparse(annotation)
            for modname, path in sources() for place, annotation in parameters(modname, path)}
    for place in ("velmora.quantum.simulator.digital.ketrun.DigitalStatevectorSimulator.run(shots)",
                  "velmora.quantum.job.torrin1_simulator.Torrin1SimulatorTask.__init__(shots)",
                  "velmora.quantum.dispatch.program.job_specification.VLMJobSpecification.__init__(nshots)",
                  "velmora.quantum.simulator.codegen.hamiltonian.RydbergHamiltonian.__init__(n_atoms)",
                  "velmora.quantum.simulator.ir.state_vector.AnalogGate.run(shots)"):
        assert read[place] == "SupportsIndex", place
