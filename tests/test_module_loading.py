"""Loading the extension modules: load errors as raised, retries, fresh imports of removed modules,
imports from other interpreters, one numeric core per process and what each library exports.

Every case runs in its own interpreter, since it changes sys.modules (or could crash the one running it).
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

MODULES = [
    "velmora.quantum.ir.digital.gate",
    "velmora.quantum.ir.digital.measurement",
    "velmora.quantum.ir.digital.conditional",
    "velmora.quantum.ir.digital.serialize",
    "velmora.quantum.simulator.digital.unitab",
    "velmora.quantum.simulator.digital.ketrun",
    "velmora.quantum.compiler.analysis.digital.validate",
    "velmora.quantum.compiler.passes.digital.passes",
    "velmora.quantum.optimizer.knobset",
    "velmora.quantum.optimizer.gradient",
    "velmora.quantum.optimizer.vqe",
    "velmora.quantum.optimizer.qaoa",
    "velmora.quantum.job.torrin1",
    "velmora.quantum.job.torrin1_simulator",
    "velmora.quantum.visualization.drawkit",
]


def run_python(code):
    """Runs `code` in a new interpreter and returns what it printed last, read as JSON."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


FAILED_LOADS = {
    # The registry refuses the codec module's registrations.
    "registry refuses": (
        "velmora.quantum.ir.digital.serialize",
        """
        from velmora.quantum.serialize import Serializer
        saved = Serializer.__dict__["register"]
        def refuse(cls, target):
            raise TypeError("registry closed")
        Serializer.register = classmethod(refuse)
        """,
        "Serializer.register = saved",
    ),
    # numpy cannot be imported while the drawing module loads.
    "numpy blocked": (
        "velmora.quantum.visualization.drawkit",
        """
        sys.modules["numpy"] = None
        """,
        'del sys.modules["numpy"]',
    ),
}


@pytest.mark.parametrize("case", sorted(FAILED_LOADS))
def test_a_load_error_reaches_the_importer_as_raised_and_the_load_can_be_retried(case):
    module, break_it, mend_it = FAILED_LOADS[case]
    out = run_python(
        f"""
        import importlib, json, sys, traceback
        {textwrap.indent(textwrap.dedent(break_it), " " * 8).strip()}
        try:
            importlib.import_module({module!r})
            error = None
        except BaseException as e:
            error = [type(e).__name__, str(e), e.__cause__ is None, traceback.format_exception(e)]
        {mend_it}
        m = importlib.import_module({module!r})
        print(json.dumps([error, m.__name__, sorted(m.__all__) if hasattr(m, "__all__") else None]))
        """
    )
    error, name, exported = out
    assert error is not None
    kind, message, no_cause, trace = error
    assert name == module
    if case == "registry refuses":
        assert (kind, message, no_cause) == ("TypeError", "registry closed", True)
        assert "in refuse" in "".join(trace)  # the raising frame is on the traceback
    else:
        # The interpreter's own error for an import of a module blocked in sys.modules.
        assert kind == "ModuleNotFoundError" and no_cause
        assert message == "import of numpy halted; None in sys.modules"
        assert exported == ["display_circuit", "get_circuit_figure"]


@pytest.fixture(scope="module")
def fresh_imports():
    """Imports every module, then removes each from sys.modules and imports it again."""
    return run_python(
        f"""
        import importlib, json, sys
        modules = {MODULES!r}
        report = {{}}
        for name in modules:
            try:
                old = importlib.import_module(name)
                old_names = sorted(vars(old))
                del sys.modules[name]
                new = importlib.import_module(name)
            except Exception as e:
                report[name] = repr(e)
                continue
            functions = sorted(
                v.__name__ for v in vars(new).values()
                if type(v).__name__ == "function" and getattr(v, "__module__", None) == name
            )
            report[name] = {{
                "new object": new is not old,
                "same names": sorted(vars(new)) == old_names,
                "in sys.modules": sys.modules[name] is new,
                "no old function": all(
                    v is not getattr(old, k, None) for k, v in vars(new).items() if k in functions
                ),
            }}
        print(json.dumps(report))
        """
    )


@pytest.mark.parametrize("module", MODULES)
def test_a_removed_module_imports_again_as_a_new_module(fresh_imports, module):
    assert fresh_imports[module] == {
        "new object": True,
        "same names": True,
        "in sys.modules": True,
        "no old function": True,
    }


def test_a_fresh_import_gives_the_same_results_and_reads_its_own_globals():
    # After every module was imported afresh, the IR classes, codecs, simulator and passes of the
    # new modules work together as the first ones did, seeded results included, and what the
    # modules keep from their load (the pair test the passes trust, the simulator's own methods)
    # refers to the new modules.
    out = run_python(
        f"""
        import importlib, json, sys
        modules = {MODULES!r}

        def work():
            gate = importlib.import_module("velmora.quantum.ir.digital.gate")
            measurement = importlib.import_module("velmora.quantum.ir.digital.measurement")
            ketrun = importlib.import_module("velmora.quantum.simulator.digital.ketrun")
            passes = importlib.import_module("velmora.quantum.compiler.passes.digital.passes")
            from velmora.quantum.ir.digital.circuit import DigitalCircuit
            from velmora.quantum.serialize import dumps, loads
            circuit = DigitalCircuit(n_qubits=2, instructions=(
                gate.H(targets=(0,)), gate.X(targets=(1,)), gate.X(targets=(1,)),
                gate.RY(targets=(1,), params=(0.7,)), measurement.Measurement(qubits=(0, 1)),
            ))
            back = loads(dumps(circuit))
            counts = ketrun.DigitalStatevectorSimulator(back, seed=7).run(shots=200).counts
            kept = len(passes.cancel_inverse_gates(circuit).instructions)
            passes._are_inverse_pair = lambda a, b: False
            patched = len(passes.cancel_inverse_gates(circuit).instructions)
            return [back == circuit, dict(counts), kept, patched]

        for name in modules:
            importlib.import_module(name)
        first = work()
        for name in modules:
            del sys.modules[name]
            importlib.import_module(name)
        print(json.dumps([first, work()]))
        """
    )
    first, again = out
    assert first[0] is True and first[2:] == [3, 5]
    assert again == first


def test_a_failed_fresh_import_leaves_the_loaded_module_working_on_its_own_globals():
    # The second load of the passes fails part way; the module loaded first still reads its own
    # globals, so a pair test patched there takes effect.
    out = run_python(
        """
        import importlib, json, sys
        from velmora.quantum.ir.digital.circuit import DigitalCircuit
        from velmora.quantum.ir.digital.gate import H
        name = "velmora.quantum.compiler.passes.digital.passes"
        blocked = "velmora.quantum.ir.digital.measurement"
        passes = importlib.import_module(name)
        del sys.modules[name]
        saved, sys.modules[blocked] = sys.modules[blocked], None
        try:
            importlib.import_module(name)
            failed = False
        except ImportError:
            failed = True
        sys.modules[blocked] = saved
        circuit = DigitalCircuit(n_qubits=1, instructions=(H(targets=(0,)), H(targets=(0,))))
        cancelled = len(passes.cancel_inverse_gates(circuit).instructions)
        passes._are_inverse_pair = lambda a, b: False
        print(json.dumps([failed, cancelled, len(passes.cancel_inverse_gates(circuit).instructions)]))
        """
    )
    assert out == [True, 0, 2]


# ---- imports from another interpreter ------------------------------------------------------
#
# Every extension module refuses an import from an interpreter other than the main one with
# ImportError, and the main interpreter's modules go on working, whether they were loaded before or
# after the refused import.

# How a subinterpreter is made on this version: the test C API's (the legacy settings, on every
# version), and the interpreters module's with the legacy and the isolated settings.
INTERPRETERS_MODULE = """
    if sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create({setting!r})
    else:
        import _xxsubinterpreters as _interpreters
        interp = _interpreters.create(isolated={isolated!r})
    _interpreters.run_string(interp, code)
    _interpreters.destroy(interp)
    """
SUBINTERPRETERS = {
    "run_in_subinterp": """
        import _testcapi
        _testcapi.run_in_subinterp(code)
        """,
    **{f"interpreters, {setting}": INTERPRETERS_MODULE.format(setting=setting, isolated=setting == "isolated")
       for setting in ("legacy", "isolated")},
}

# Run in the subinterpreter: each extension module loaded from its file, then the package import
# of the report; what each raised is written to `out` as JSON.
SUBINTERPRETER_CODE = """
import importlib.util, json, sys
sys.path[:] = {path!r}
results = {{}}
for name, file in {files!r}:
    spec = importlib.util.spec_from_file_location(name, file)
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
        results[name] = None
    except BaseException as e:
        results[name] = [type(e).__name__, str(e)]
try:
    import velmora.quantum.ir.digital.gate
    results["import"] = None
except BaseException as e:
    results["import"] = [type(e).__name__, str(e)]
with open({out!r}, "w") as f:
    json.dump(results, f)
"""


@pytest.mark.parametrize("main_first", [True, False], ids=["loaded in main first", "refused first"])
@pytest.mark.parametrize("how", sorted(SUBINTERPRETERS))
def test_a_subinterpreter_import_is_refused_and_the_main_interpreter_keeps_working(how, main_first, tmp_path):
    # Both are modules of the interpreter's own tests, which some distributions package apart.
    if how == "run_in_subinterp":
        pytest.importorskip("_testcapi")
    else:
        pytest.importorskip("_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters")
    out = tmp_path / "sub.json"
    payload = f"""
        import importlib, importlib.machinery, importlib.util, json, os, sys
        import numpy as np
        MODULES = {MODULES!r}
        root = os.path.dirname(importlib.util.find_spec("velmora").origin)
        suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
        files = [(m, os.path.join(root, *m.split(".")[1:]) + suffix) for m in MODULES]

        def load_all():
            return [importlib.import_module(m) for m in MODULES]

        if {main_first!r}:
            load_all()
        code = {SUBINTERPRETER_CODE!r}.format(path=sys.path, files=files, out={str(out)!r})
        {textwrap.indent(textwrap.dedent(SUBINTERPRETERS[how]), " " * 8).strip()}

        load_all()
        from velmora.quantum.ir.digital.circuit import DigitalCircuit
        from velmora.quantum.ir.digital.gate import CX, H
        from velmora.quantum.ir.digital.measurement import Measurement
        from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator
        assert np.allclose(H(targets=(0,)).matrix(), np.array([[1, 1], [1, -1]]) / np.sqrt(2))
        circuit = DigitalCircuit(n_qubits=2, instructions=(H(targets=(0,)), CX(targets=(0, 1)),
                                 Measurement(qubits=(0, 1))))
        counts = DigitalStatevectorSimulator(circuit, seed=7).run(shots=64).counts
        assert set(counts) <= {{"00", "11"}} and sum(counts.values()) == 64, counts
        print(json.dumps("main ok"))
        """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(payload)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == '"main ok"'
    refused = json.loads(out.read_text())
    for name in MODULES:
        assert refused[name] == ["ImportError", f"module {name} does not support loading in subinterpreters"]
    kind, message = refused["import"]
    assert kind == "ImportError" and message.endswith("does not support loading in subinterpreters"), message


# ---- one numeric core per process ---------------------------------------------------------------

# A threaded pass in the simulator, then passes in the QAOA and eigensolver modules: the threads of
# the process after each (the interpreter's own, the pool's and nothing else with BLAS on one thread).
ONE_POOL = """
import json, os
import numpy as np
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import H
from velmora.quantum.optimizer.qaoa import QAOAAnsatz
from velmora.quantum.optimizer.vqe import VQE
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator

def threads():
    return len(os.listdir("/proc/self/task"))

n = 18
DigitalStatevectorSimulator(DigitalCircuit(n, [H([q]) for q in range(n)])).statevector()
after_simulator = threads()
ansatz = QAOAAnsatz(n, [(q, (q + 1) % n, 1.0) for q in range(n)])
observable = ansatz.cost_observable()
after_qaoa = threads()
VQE(ansatz.build(), ansatz.knobset(), observable).cost(np.array([0.3, 0.2]), shots=100)
print(json.dumps([after_simulator, after_qaoa, threads()]))
"""


def test_the_modules_share_one_thread_pool():
    env = dict(os.environ, VELMORA_NUM_THREADS="8", OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1",
               MKL_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", ONE_POOL], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    after_simulator, after_qaoa, after_vqe = json.loads(proc.stdout)
    assert 1 < after_simulator <= 8
    assert after_qaoa == after_vqe == after_simulator


def dynamic_symbols(path, which):
    """The names of the library's dynamic symbol table, "--defined-only" or "--undefined-only"."""
    done = subprocess.run(["nm", "-D", which, str(path)], capture_output=True, text=True, check=True)
    return {line.split()[-1] for line in done.stdout.splitlines() if line.strip()}


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_modules_export_only_their_entry_and_one_library_exports_the_core():
    for name in MODULES:
        path = importlib.util.find_spec(name).origin
        leaf = name.rpartition(".")[2]
        assert dynamic_symbols(path, "--defined-only") == {f"PyInit_{leaf}"}, path
        # Modules reach each other through capsules, never by loading a library by hand.
        assert not dynamic_symbols(path, "--undefined-only") & {"dlopen", "dlsym"}, path
    package = Path(importlib.util.find_spec("velmora").origin).parent
    libraries = [path for path in package.rglob("*.so*")
                 if any(re.match(r"_ZN?\w*7velmora4core", s) for s in dynamic_symbols(path, "--defined-only"))]
    assert len(libraries) == 1, libraries
