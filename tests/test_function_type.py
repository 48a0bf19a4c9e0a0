"""The package's function type is built only by the package: instantiating it from Python is refused,
as it is for Python's own function type without arguments."""

import subprocess
import sys
import textwrap


def test_the_function_type_cannot_be_instantiated():
    # In a subprocess: a half-built function object used to crash the interpreter when read.
    code = textwrap.dedent(
        """
        import copy, inspect, pickle
        from velmora.quantum.ir.digital import gate
        function = type(gate.H.matrix)
        for make in (lambda: function(), lambda: object.__new__(function), lambda: function.__new__(function)):
            try:
                f = make()
            except TypeError:
                print("TypeError")
            else:
                print(repr(f), f.__name__, inspect.signature(f), pickle.dumps(f), copy.copy(f))
        matrix = gate.H.matrix
        assert copy.copy(matrix) is matrix and pickle.loads(pickle.dumps(matrix)) is matrix
        print(inspect.signature(matrix), gate.H(targets=(0,)).matrix().shape)
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["TypeError"] * 3 + ["(self) -> 'NDArray' (2, 2)"]
