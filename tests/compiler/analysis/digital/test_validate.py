"""The digital circuit validator: exact reports, options, overrides through self, deep expressions."""

import os
import subprocess
import sys
import textwrap

import pytest

from velmora.quantum.compiler.analysis.digital import validate as validate_module
from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator, ValidationError
from velmora.quantum.ir import scalar
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CX, RX, RZ, H, X
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis
from velmora.quantum.ir.scalar import AssignedVariable, Literal, Max, Min, Variable

Z_, X_, Y_ = MeasurementBasis.Z, MeasurementBasis.X, MeasurementBasis.Y


def circuit(*instructions, n_qubits=4, n_cbits=4):
    return DigitalCircuit(n_qubits=n_qubits, instructions=instructions, n_cbits=n_cbits, name="c")


def measure(*qubits, bits=None, basis=Z_):
    return Measurement(qubits=qubits, bits=bits, basis=basis)


def if_bits(gate, *clbits, value=0):
    return ConditionalInstruction(instruction=gate, condition=ClassicalCondition(clbits=clbits, value=value))


def report(*entries):
    lines = [f"Circuit validation failed ({len(entries)} error(s)):"]
    lines += [f"  [{k}] {e}" for k, e in enumerate(entries, 1)]
    return "\n".join(lines)


def failure(validator, circ):
    with pytest.raises(ValidationError) as info:
        validator.validate(circ)
    return info.value


# ---- reports -------------------------------------------------------------------------------------

theta, alpha, beta = Variable("theta"), Variable("alpha"), Variable("beta")

FAULTY = [
    pytest.param(
        circuit(H(targets=(0,)), H(targets=(1,)), H(targets=(2,)), CX(targets=(0, 5))), {},
        ["Instruction 3 (CX[0,5]): qubit 5 out of range [0, 4)."],
        id="gate-target-out-of-range",
    ),
    pytest.param(
        circuit(measure(6, bits=(0,)), n_cbits=1), {},
        ["Instruction 0 (Measure): qubit 6 out of range [0, 4)."],
        id="measured-qubit-out-of-range",
    ),
    pytest.param(
        circuit(measure(0, 1), n_cbits=1), {},
        ["Instruction 0 (Measure): classical bit 1 out of range [0, 1)."],
        id="default-bits-are-the-qubits",
    ),
    pytest.param(
        circuit(if_bits(X(targets=(7,)), 0)), {},
        ["Instruction 0 (if ClassicalCondition(c[0] == 0): X[7]): qubit 7 out of range [0, 4)."],
        id="conditional-target-out-of-range",
    ),
    pytest.param(
        circuit(H(targets=(1,)), measure(0), H(targets=(0,))), {},
        ["Instruction 2 (H[0]): qubit 0 was already measured at instruction 1."],
        id="gate-after-measurement",
    ),
    pytest.param(
        circuit(H(targets=(1,)), measure(0), H(targets=(0,))), {"allow_mid_circuit_measurement": True},
        [],
        id="gate-after-measurement-allowed",
    ),
    pytest.param(
        circuit(H(targets=(0,)), measure(1), H(targets=(2,)), H(targets=(3,)), if_bits(X(targets=(1,)), 1, 2)), {},
        ["Instruction 4 (if ClassicalCondition(c[1,2] == 0): X[1]): qubit 1 was already measured at instruction 1."],
        id="conditional-on-measured-qubit",
    ),
    pytest.param(
        circuit(H(targets=(0,)), measure(1), H(targets=(2,)), H(targets=(3,)), if_bits(X(targets=(1,)), 1, 2)),
        {"allow_mid_circuit_measurement": True},
        ["Instruction 4 (Conditional): condition reads classical bit 2 before it is written by a measurement."],
        id="condition-reads-unwritten-bit",
    ),
    pytest.param(
        circuit(if_bits(X(targets=(0,)), 4)), {},
        ["Instruction 0 (Conditional): classical bit 4 out of range [0, 4)."],
        id="condition-bit-out-of-range",
    ),
    pytest.param(
        circuit(if_bits(X(targets=(0,)), 4)), {"allow_mid_circuit_measurement": True},
        ["Instruction 0 (Conditional): classical bit 4 out of range [0, 4)."],
        id="condition-bit-out-of-range-no-read-entry",
    ),
    pytest.param(
        # The qubit is named against its latest measurement, the bit against its first write.
        circuit(H(targets=(1,)), measure(0), H(targets=(1,)), measure(0), H(targets=(1,)), measure(0)), {},
        [
            "Instruction 3 (Measure): qubit 0 was already measured at instruction 1.",
            "Instruction 3 (Measure): classical bit 0 is written more than once; first write was at instruction 1.",
            "Instruction 5 (Measure): qubit 0 was already measured at instruction 3.",
            "Instruction 5 (Measure): classical bit 0 is written more than once; first write was at instruction 1.",
        ],
        id="repeated-measurement-latest-vs-first",
    ),
    pytest.param(
        circuit(H(targets=(3,)), measure(0, bits=(0,)), H(targets=(3,)), measure(1, bits=(0,)), H(targets=(3,)),
                measure(2, bits=(0,))), {},
        [
            "Instruction 3 (Measure): classical bit 0 is written more than once; first write was at instruction 1.",
            "Instruction 5 (Measure): classical bit 0 is written more than once; first write was at instruction 1.",
        ],
        id="bit-written-by-three-qubits",
    ),
    pytest.param(
        circuit(measure(0, 1, bits=(2, 2))), {},
        ["Instruction 0 (Measure): classical bit 2 is written more than once; first write was at instruction 0."],
        id="one-measurement-writes-a-bit-twice",
    ),
    pytest.param(
        circuit(measure(0, basis=X_)), {"supported_measurement_bases": [Z_]},
        ["Instruction 0 (Measure): unsupported measurement basis X; supported bases are ['Z']."],
        id="unsupported-basis",
    ),
    pytest.param(
        circuit(measure(0), measure(1, basis=Y_)), {"supported_measurement_bases": ()},
        [
            "Instruction 0 (Measure): unsupported measurement basis Z; supported bases are [].",
            "Instruction 1 (Measure): unsupported measurement basis Y; supported bases are [].",
        ],
        id="no-basis-supported",
    ),
    pytest.param(
        circuit(measure(0, basis=Y_), measure(0, basis=Y_)), {"supported_measurement_bases": [Z_, X_]},
        [
            "Instruction 0 (Measure): unsupported measurement basis Y; supported bases are ['X', 'Z'].",
            "Instruction 1 (Measure): unsupported measurement basis Y; supported bases are ['X', 'Z'].",
            "Instruction 1 (Measure): qubit 0 was already measured at instruction 0.",
            "Instruction 1 (Measure): classical bit 0 is written more than once; first write was at instruction 0.",
        ],
        id="basis-then-qubit-then-bit",
    ),
    pytest.param(
        circuit(RX(targets=(0,), params=(theta + theta,)), RZ(targets=(1,), params=(beta * alpha,))), {},
        [
            "Instruction 0 (RX): param 0 contains unresolved variables: ['theta', 'theta']",
            "Instruction 1 (RZ): param 0 contains unresolved variables: ['alpha', 'beta']",
        ],
        id="unresolved-parameters-sorted-with-repeats",
    ),
    pytest.param(
        circuit(*[H(targets=(0,))] * 7, if_bits(RX(targets=(1,), params=(-theta / 2,)), 0)), {},
        ["Instruction 7 (RX): param 0 contains unresolved variables: ['theta']"],
        id="parameter-inside-conditional",
    ),
    pytest.param(
        circuit(RX(targets=(0,), params=(Max([Literal(1), Min([beta, alpha])]),))), {},
        ["Instruction 0 (RX): param 0 contains unresolved variables: ['alpha', 'beta']"],
        id="parameter-inside-min-max",
    ),
    pytest.param(
        circuit(RX(targets=(0,), params=(Literal(2) * 3 - 1,)), RX(targets=(0,), params=(AssignedVariable("a", 1),))),
        {},
        [],
        id="literals-and-assigned-variables-resolve",
    ),
    pytest.param(
        circuit(RX(targets=(0,), params=(theta,))), {"validate_params": False},
        [],
        id="parameter-check-off",
    ),
    pytest.param(
        circuit("barrier", None, CX(targets=(0, 9))), {},
        ["Instruction 2 (CX[0,9]): qubit 9 out of range [0, 4)."],
        id="other-elements-count-for-indices",
    ),
    pytest.param(
        # The range check runs first, so its entry leads although its instruction comes later.
        circuit(measure(0), H(targets=(0,)), RX(targets=(1,), params=(theta,)), H(targets=(1,)), H(targets=(2,)),
                H(targets=(4,))),
        {},
        [
            "Instruction 5 (H[4]): qubit 4 out of range [0, 4).",
            "Instruction 1 (H[0]): qubit 0 was already measured at instruction 0.",
            "Instruction 2 (RX): param 0 contains unresolved variables: ['theta']",
        ],
        id="groups-in-check-order",
    ),
]


@pytest.mark.parametrize("circ, options, entries", FAULTY)
def test_report(circ, options, entries):
    validator = DigitalCircuitValidator(**options)
    if not entries:
        assert validator.validate(circ) is None
        return
    error = failure(validator, circ)
    assert error.args == (report(*entries),)
    assert str(error) == report(*entries)


def test_report_layout():
    text = str(failure(DigitalCircuitValidator(), circuit(H(targets=(5,)), H(targets=(6,)))))
    assert text == (
        "Circuit validation failed (2 error(s)):\n"
        "  [1] Instruction 0 (H[5]): qubit 5 out of range [0, 4).\n"
        "  [2] Instruction 1 (H[6]): qubit 6 out of range [0, 4)."
    )


@pytest.mark.parametrize("circ", [circuit(), circuit(H(targets=(0,)), CX(targets=(0, 1)), measure(0, 1, 2, 3))])
def test_valid_circuits_pass_repeatedly(circ):
    validator = DigitalCircuitValidator()
    assert validator.validate(circ) is None
    assert validator.validate(circuit=circ) is None


def test_validation_error_is_not_a_value_error():
    assert ValidationError.__bases__ == (Exception,)
    with pytest.raises(ValidationError):
        try:
            DigitalCircuitValidator().validate(circuit(H(targets=(9,))))
        except ValueError:  # must not catch it
            pytest.fail("caught by except ValueError")


# ---- options -------------------------------------------------------------------------------------


@pytest.mark.parametrize("given, stored", [(0, False), ("", False), ([], False), ("no", True), (1, True)])
def test_flags_store_truth_values(given, stored):
    v = DigitalCircuitValidator(validate_params=given, allow_mid_circuit_measurement=given)
    assert v.validate_params is stored and v.allow_mid_circuit_measurement is stored


def test_default_bases_and_copy_of_given_iterable():
    assert DigitalCircuitValidator().supported_measurement_bases == {Z_, X_, Y_}
    given = [Z_, Z_]
    v = DigitalCircuitValidator(True, given, False)
    given.append(X_)
    assert v.supported_measurement_bases == {Z_}


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize(
    "kwargs, error",
    [({"supported_measurement_bases": 3}, TypeError), ({"allow_mid_circuit_measurement": NoTruth()}, ZeroDivisionError)],
)
def test_constructor_failures(kwargs, error):
    with pytest.raises(error):
        DigitalCircuitValidator(**kwargs)


def test_options_are_read_at_validation_time():
    circ = circuit(measure(0), H(targets=(0,)), RX(targets=(0,), params=(theta,)))
    v = DigitalCircuitValidator()
    assert str(failure(v, circ)).startswith("Circuit validation failed (3 error(s)):")
    v.validate_params = False
    v.allow_mid_circuit_measurement = True
    assert v.validate(circ) is None
    v.supported_measurement_bases = set()
    assert "unsupported measurement basis Z; supported bases are []." in str(failure(v, circ))


def test_basis_entry_reads_the_basis_before_the_supported_set(monkeypatch):
    reads = []

    class Probe:  # stands in for a measurement whose basis is read through a property
        qubits = bits = (0,)

        @property
        def basis(self):
            reads.append("basis")
            return X_

    class Logging(DigitalCircuitValidator):
        @property
        def supported_measurement_bases(self):
            reads.append("bases")
            return self._bases

        @supported_measurement_bases.setter
        def supported_measurement_bases(self, value):
            self._bases = value

    monkeypatch.setattr(validate_module, "Measurement", Probe)
    entries = Logging(supported_measurement_bases=[Z_])._check_measurement_semantics(circuit(Probe()))
    assert entries == ["Instruction 0 (Measure): unsupported measurement basis X; supported bases are ['Z']."]
    # membership test (basis, then the set), the sorted list, then the basis value in the text
    assert reads == ["basis", "bases", "bases", "basis"]


# ---- calls through self and names read at use time -----------------------------------------------


def test_checks_are_called_through_self():
    class Extra(DigitalCircuitValidator):
        def _check_qubit_bounds(self, circ):
            return (f"custom {n}" for n in range(2))  # any iterable of strings

        def _check_param_completeness(self, circ):
            raise AssertionError("must not run when validate_params is false")

    error = failure(Extra(validate_params=False), circuit(H(targets=(9,))))
    assert str(error) == report("custom 0", "custom 1")


def test_find_variables_override_steers_walk_and_check():
    seen = []

    class Tracing(DigitalCircuitValidator):
        def _find_variables(self, s):
            seen.append(type(s).__name__)
            if isinstance(s, Literal):
                return [f"lit{s.value}"]
            return super()._find_variables(s)

    param = Literal(2) * theta + Literal(1)
    error = failure(Tracing(), circuit(RX(targets=(0,), params=(param,))))
    assert seen == ["Add", "Mul", "Literal", "Variable", "Literal"]
    assert str(error) == report("Instruction 0 (RX): param 0 contains unresolved variables: ['lit1', 'lit2', 'theta']")


def test_scalar_classes_are_imported_when_the_walk_runs(monkeypatch):
    bound = AssignedVariable("a", 1.0)
    v = DigitalCircuitValidator()
    assert v._find_variables(bound) == []
    monkeypatch.setattr(scalar, "Variable", AssignedVariable)
    assert v._find_variables(bound) == ["a"]


def test_validation_error_is_read_from_the_module_at_raise_time(monkeypatch):
    class Mine(ValidationError):
        pass

    monkeypatch.setattr(validate_module, "ValidationError", Mine)
    with pytest.raises(Mine):
        DigitalCircuitValidator().validate(circuit(H(targets=(9,))))


def test_data_errors_propagate():
    with pytest.raises(AttributeError):
        DigitalCircuitValidator().validate(object())
    # A supported basis without `value` fails when the basis message is built.
    with pytest.raises(AttributeError):
        DigitalCircuitValidator(supported_measurement_bases=["Z"]).validate(circuit(measure(0, basis=X_)))


# ---- deep expressions ----------------------------------------------------------------------------

DEEP_WALK = textwrap.dedent(
    """
    import sys
    from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator
    from velmora.quantum.ir.scalar import Literal, Variable

    class Sub(DigitalCircuitValidator):
        def _find_variables(self, s):
            return super()._find_variables(s)

    expr = Variable("x")
    for _ in range(200_000):
        expr = expr + Literal(1)
    sys.setrecursionlimit(10**7)  # the walk must not rely on the interpreter's limit
    for validator in (DigitalCircuitValidator(), Sub()):
        try:
            validator._find_variables(expr)
        except RecursionError:
            print("RecursionError")
    """
)


def test_absurdly_deep_expression_raises_recursion_error_without_crashing():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", DEEP_WALK], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["RecursionError", "RecursionError"]


def test_moderately_deep_expression_is_walked():
    expr = Variable("x")
    for k in range(300):
        expr = expr + Variable(f"v{k}")
    assert len(DigitalCircuitValidator()._find_variables(expr)) == 301


# An entry whose text empties the report's list of entries while the report is written: the report
# walks the list as iterating it would and stops there (this once read past the list's end).
SHRINKING_REPORT = textwrap.dedent(
    """
    import gc
    from velmora.quantum.compiler.analysis.digital.validate import DigitalCircuitValidator, ValidationError
    from velmora.quantum.ir.digital.circuit import DigitalCircuit

    class Clears:
        def __format__(self, spec):
            for holder in gc.get_referrers(self):
                if type(holder) is list:
                    holder.clear()
            return "first"

    class Checks(DigitalCircuitValidator):
        def _check_qubit_bounds(self, circ):
            return [Clears(), "second", "third"]

    try:
        Checks().validate(DigitalCircuit(n_qubits=1, instructions=()))
    except ValidationError as e:
        print(repr(str(e)))
    """
)


def test_an_entry_that_empties_the_list_while_the_report_is_written():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", SHRINKING_REPORT], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == repr("Circuit validation failed (3 error(s)):\n  [1] first")
