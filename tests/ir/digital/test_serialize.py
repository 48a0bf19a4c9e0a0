"""The JSON codecs of the digital IR: registration, payload shapes, scalar expressions, read errors."""

import json
import os
import subprocess
import sys
from decimal import Decimal
from pathlib import Path

import pytest
from pydantic.v1 import ValidationError

import velmora
import velmora.quantum.ir.digital.serialize as codec
from velmora.quantum.ir.digital import gate as g
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.measurement import Measurement, MeasurementBasis
from velmora.quantum.ir.scalar import (
    Add,
    AssignedVariable,
    Div,
    Literal,
    Max,
    Min,
    Mul,
    Negative,
    Scalar,
    Variable,
    cast,
)
from velmora.quantum.serialize import Serializer, dumps, loads

FIXED = {
    1: ["H", "X", "Y", "Z", "S", "Sdg", "T", "Tdg", "SX", "SXdg"],
    2: ["CX", "CY", "CZ", "SWAP"],
    3: ["CCX", "CSWAP"],
}
PARAMETRIC = {
    "RX": (1, 1), "RY": (1, 1), "RZ": (1, 1), "Phase": (1, 1), "U1": (1, 1), "U2": (1, 2),
    "U3": (1, 3), "U": (1, 3), "CRX": (2, 1), "CRY": (2, 1), "CRZ": (2, 1), "CPhase": (2, 1),
    "RXX": (2, 1), "RYY": (2, 1), "RZZ": (2, 1),
}  # name: (targets, params)
THETA = Variable("theta")
PARAM_POOL = (Mul(Literal(2), THETA), Literal(Decimal("0.125")), AssignedVariable("phi", 1.5))

X_MATRIX = (((0.0, 0.0), (1.0, 0.0)), ((1.0, 0.0), (0.0, 0.0)))


def _targets(n):
    return tuple(range(3, 3 - n, -1))  # (3,), (3, 2), (3, 2, 1): order must survive


def _samples():
    out = []
    for n, names in FIXED.items():
        out += [getattr(g, name)(targets=_targets(n)) for name in names]
    for name, (n, k) in PARAMETRIC.items():
        out.append(getattr(g, name)(targets=_targets(n), params=PARAM_POOL[:k]))
    cond = ConditionalInstruction(
        instruction=g.RZ(targets=(1,), params=(-THETA,)),
        condition=ClassicalCondition(clbits=(1, 0), value=2, operator="!="),
    )
    out += [
        g.UnitaryGate(targets=(0,), unitary=X_MATRIX),
        Measurement(qubits=(2, 0), bits=(1, 1), basis=MeasurementBasis.Y),
        cond.condition,
        cond,
        DigitalCircuit(
            n_qubits=4, n_cbits=2, name="demo",
            instructions=(g.H(targets=(0,)), cond, Measurement(qubits=(0, 1))),
        ),
    ]
    return out


SAMPLES = _samples()
REGISTERED = [type(obj) for obj in SAMPLES]


def envelope(obj):
    return json.loads(dumps(obj))


def payload(obj):
    return envelope(obj)["__payload__"]


# ---- registration -------------------------------------------------------------------------------


def test_registration_covers_the_36_classes_and_nothing_else():
    assert len(set(REGISTERED)) == 36
    pairs = [Serializer.codec_of(cls) for cls in REGISTERED]
    assert all(ser is not None and de is not None for ser, de in pairs)
    # every class has a pair of its own
    assert len({de for _, de in pairs}) == 36
    for cls in (g.CustomGate, g.Gate, g.ParametricGate, MeasurementBasis):
        assert Serializer.codec_of(cls) == (None, None)


def test_module_defines_only_private_names():
    assert not hasattr(codec, "__all__")
    own = [k for k in vars(codec) if not k.startswith("__")]
    assert all(k.startswith("_") for k in own if k not in {"Any", "Dict", "List", "Tuple", "Serializer"})
    assert codec._cls is g.RZZ  # the last class of the last gate loop
    assert codec._make_std_serializer is not codec._make_std_serializer2
    assert codec._serialize_scalar.__doc__ == "Serialize a Scalar node to a JSON-compatible nested dict."
    ser, de = codec._make_std_serializer(g.H)
    assert (ser.__qualname__, de.__qualname__) == ("_make_std_serializer.<locals>._ser",
                                                   "_make_std_serializer.<locals>._deser")
    assert codec._make_std_serializer(g.H) != (ser, de)  # a new pair at every call


def run_fresh(code):
    """Runs `code` in a fresh interpreter that finds the package where this one found it."""
    root = Path(velmora.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(root))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


def test_importing_one_node_module_registers_every_codec():
    run_fresh(
        "import velmora.quantum.ir.digital.gate as g\n"
        "from velmora.quantum.serialize import dumps, loads\n"
        "c = loads(dumps(g.CX(targets=(1, 0))))\n"
        "assert c == g.CX(targets=(1, 0)), c\n"
    )


def test_load_sequence_order_and_names_bound_to_decorator_results():
    # A spy registry records every call; set_serializer/set_deserializer return a marker, which the
    # codec module must bind under the function's name for the classes with named codecs.
    order = [*FIXED[1], *FIXED[2], *FIXED[3], *PARAMETRIC, "UnitaryGate", "Measurement",
             "ClassicalCondition", "ConditionalInstruction", "DigitalCircuit"]
    run_fresh(
        "from velmora.quantum.serialize import Serializer\n"
        "log = []\n"
        "register = Serializer.register.__func__\n"
        "def spy(cls, target):\n"
        "    log.append(('register', target.__name__))\n"
        "    out = register(cls, target)\n"
        "    for op in ('set_serializer', 'set_deserializer'):\n"
        "        real = getattr(target, op)\n"
        "        def install(fn, real=real, op=op):\n"
        "            log.append((op, target.__name__))\n"
        "            real(fn)\n"
        "            return ('marker', fn.__name__)\n"
        "        setattr(target, op, install)\n"
        "    return out\n"
        "Serializer.register = classmethod(spy)\n"
        "import velmora.quantum.ir.digital.serialize as codec\n"
        f"order = {order!r}\n"
        "expected = [(op, n) for n in order for op in ('register', 'set_serializer', 'set_deserializer')]\n"
        "assert log == expected, log\n"
        "for name in ('_unitary', '_measurement', '_classical_condition', '_conditional_instruction',\n"
        "             '_circuit'):\n"
        "    for part in ('_serializer', '_deserializer'):\n"
        "        assert getattr(codec, name + part) == ('marker', name + part), name + part\n"
        "assert codec._cls.__name__ == 'RZZ' and codec._ser.__name__ == 'serializer'\n"
    )


def test_each_gate_loop_reads_all_its_classes_before_registering():
    # The loop runs over a tuple of the group's classes: a class removed from the gate module
    # while the group is being registered is still registered, as read when the loop began.
    run_fresh(
        "from velmora.quantum.serialize import Serializer\n"
        "register = Serializer.register.__func__\n"
        "def spy(cls, target):\n"
        "    if target.__name__ == 'H':\n"
        "        import velmora.quantum.ir.digital.gate as g\n"
        "        del g.SXdg, g.RZZ\n"
        "    return register(cls, target)\n"
        "Serializer.register = classmethod(spy)\n"
        "try:\n"
        "    import velmora.quantum.ir.digital.serialize\n"
        "except Exception as e:\n"
        "    e = e.__cause__ or e  # the extension loader may wrap the error in ImportError\n"
        "    assert isinstance(e, AttributeError) and 'RZZ' in str(e), repr(e)\n"
        "else:\n"
        "    raise AssertionError('load did not fail')\n"
        "names = {c.__name__ for c in Serializer._classes.values()}\n"
        "assert {'SXdg', 'CCX', 'CSWAP'} <= names and 'RX' not in names, names\n"
    )


# ---- round trips ---------------------------------------------------------------------------------


@pytest.mark.parametrize("obj", SAMPLES, ids=lambda o: type(o).__name__)
def test_round_trip_through_json(obj):
    back = loads(dumps(obj))
    assert type(back) is type(obj)
    assert back == obj
    assert back is not obj


def test_custom_gate_is_not_serializable():
    custom = g.CustomGate(targets=(0,), name="mine", matrix_fn=lambda: None)
    with pytest.raises(TypeError, match="CustomGate"):
        dumps(DigitalCircuit(n_qubits=1, instructions=(custom,)))


SCALARS = [
    Literal(Decimal("1.50E+3")),
    Literal(Decimal("-0.0")),
    Literal(Decimal("NaN")),
    Literal(Decimal("3.14159265358979323846264338327950288")),
    Variable("θ"),
    AssignedVariable("x", Decimal("0.1")),
    Negative(Variable("a")),
    Add(Mul(Literal(2), Variable("a")), Div(Variable("b"), Literal(3))),
    Min([]),
    Max([Variable("a"), Literal(1), Negative(AssignedVariable("c", 2))]),
]


@pytest.mark.parametrize("expr", SCALARS, ids=repr)
def test_scalar_round_trip_keeps_exact_digits(expr):
    back = loads(dumps(g.RX(targets=(0,), params=(expr,)))).params[0]
    assert back == expr and type(back) is type(expr)
    if isinstance(expr, Literal):
        assert back.value.as_tuple() == expr.value.as_tuple()


@pytest.mark.parametrize(
    "expr, expected",
    [
        (Literal(Decimal("1.50E+3")), {"__type__": "Literal", "value": "1.50E+3"}),
        (AssignedVariable("x", 0.25), {"__type__": "AssignedVariable", "name": "x", "value": "0.25"}),
        (Variable("a"), {"__type__": "Variable", "name": "a"}),
        (Negative(Variable("a")), {"__type__": "Negative", "expr": {"__type__": "Variable", "name": "a"}}),
        (
            Div(Variable("a"), Literal(2)),
            {"__type__": "Div", "lhs": {"__type__": "Variable", "name": "a"},
             "rhs": {"__type__": "Literal", "value": "2"}},
        ),
        (Min([]), {"__type__": "Min", "scalars": []}),
        (Max([Variable("a")]), {"__type__": "Max", "scalars": [{"__type__": "Variable", "name": "a"}]}),
    ],
)
def test_scalar_payload(expr, expected):
    out = codec._serialize_scalar(expr)
    assert out == expected
    assert list(out) == list(expected)


# ---- exact payloads ------------------------------------------------------------------------------


PAYLOADS = [
    (g.H(targets=(3,)), {"targets": [3]}),
    (g.CX(targets=(1, 0)), {"targets": [1, 0]}),
    (g.CSWAP(targets=(2, 0, 1)), {"targets": [2, 0, 1]}),
    (
        g.U2(targets=(0,), params=(THETA, 0.5)),
        {"targets": [0], "params": [{"__scalar__": {"__type__": "Variable", "name": "theta"}},
                                    {"__scalar__": {"__type__": "Literal", "value": "0.5"}}]},
    ),
    (g.UnitaryGate(targets=(0,), unitary=X_MATRIX),
     {"targets": [0], "unitary": [[[0.0, 0.0], [1.0, 0.0]], [[1.0, 0.0], [0.0, 0.0]]]}),
    (Measurement(qubits=(0, 2)), {"qubits": [0, 2], "bits": [0, 2], "basis": "Z"}),
    (Measurement(qubits=(1,), bits=(0,), basis="X"), {"qubits": [1], "bits": [0], "basis": "X"}),
    (ClassicalCondition(clbits=(0, 1), value=3), {"clbits": [0, 1], "value": 3, "operator": "=="}),
    (
        ConditionalInstruction(instruction=g.X(targets=(1,)), condition=ClassicalCondition(clbits=(0,), value=1)),
        {"instruction": {"__class__": "velmora.quantum.ir.digital.gate.X", "__payload__": {"targets": [1]}},
         "condition": {"__class__": "velmora.quantum.ir.digital.conditional.ClassicalCondition",
                       "__payload__": {"clbits": [0], "value": 1, "operator": "=="}}},
    ),
    (
        DigitalCircuit(n_qubits=2, instructions=(g.Z(targets=(1,)),)),
        {"n_qubits": 2, "n_cbits": 2, "name": None,
         "instructions": [{"__class__": "velmora.quantum.ir.digital.gate.Z", "__payload__": {"targets": [1]}}]},
    ),
]


@pytest.mark.parametrize("obj, expected", PAYLOADS, ids=lambda v: type(v).__name__)
def test_exact_payload(obj, expected):
    env = envelope(obj)
    assert env["__class__"] == f"{type(obj).__module__}.{type(obj).__qualname__}"
    assert env["__payload__"] == expected
    assert list(env["__payload__"]) == list(expected)  # key order


def test_fixed_gates_share_one_payload_shape():
    assert payload(g.H(targets=(3,))) == payload(g.X(targets=(3,)))
    assert payload(g.CX(targets=(0, 1))) == payload(g.SWAP(targets=(0, 1)))


def test_serializers_copy_without_changing_the_node():
    cond = ConditionalInstruction(instruction=g.X(targets=(0,)), condition=ClassicalCondition(clbits=(0,), value=0))
    ser, _ = Serializer.codec_of(ConditionalInstruction)
    out = ser(cond)
    assert out["instruction"] is cond.instruction and out["condition"] is cond.condition
    circ = DigitalCircuit(n_qubits=1, instructions=(cond,))
    ser, _ = Serializer.codec_of(DigitalCircuit)
    out = ser(circ)
    assert type(out["instructions"]) is list and out["instructions"][0] is cond


# ---- parameter lists -----------------------------------------------------------------------------


def test_plain_numbers_in_params_are_written_as_floats_and_read_through_cast():
    out = codec._serialize_params([2, 0.5, Literal(1)])
    assert out == [2.0, 0.5, {"__scalar__": {"__type__": "Literal", "value": "1"}}]
    assert type(out[0]) is float
    wrapper_with_extra = {"__scalar__": {"__type__": "Variable", "name": "t"}, "note": 1}
    assert codec._deserialize_params([2.0, wrapper_with_extra]) == (cast(2.0), Variable("t"))


@pytest.mark.parametrize("bad", [(1.0,), None, type("L", (list,), {})([1.0])])
def test_params_must_be_exactly_a_list(bad):
    with pytest.raises(TypeError):
        codec._deserialize_params(bad)


class OddScalar(Scalar):
    """A node kind that the codec does not know."""

    __slots__ = ()

    def __init__(self):
        self._init_fields()


def test_unencodable_params():
    with pytest.raises(TypeError):  # not a Scalar: the float conversion refuses it
        codec._serialize_params([object()])
    with pytest.raises(TypeError) as info:  # a Scalar of an unknown kind, nested in an expression
        codec._serialize_params([Add(Variable("a"), OddScalar())])
    assert str(info.value) == f"Cannot serialize Scalar of type {OddScalar}"


# ---- scalar read errors --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tag, text", [("literal", "literal"), (" Literal", " Literal"), (3, "3"), (None, "None")]
)
def test_unknown_scalar_tag(tag, text):
    with pytest.raises(ValueError) as info:
        codec._deserialize_scalar({"__type__": tag, "value": "1"})
    assert str(info.value) == "Unknown Scalar type: " + text


@pytest.mark.parametrize("bad, cls_text", [(1.5, "<class 'float'>"), (None, "<class 'NoneType'>"), (3, "<class 'int'>")])
def test_unencodable_scalar(bad, cls_text):
    with pytest.raises(TypeError) as info:
        codec._serialize_scalar(bad)
    assert str(info.value) == "Cannot serialize Scalar of type " + cls_text


@pytest.mark.parametrize(
    "d, key",
    [
        ({}, "__type__"),
        ({"__type__": "AssignedVariable", "value": "1"}, "name"),
        ({"__type__": "Add", "rhs": {}}, "lhs"),
        ({"__type__": "Add", "lhs": {"__type__": "Variable", "name": "a"}}, "rhs"),
        ({"__type__": "Negative", "expr": {"__type__": "Literal"}}, "value"),
    ],
)
def test_missing_scalar_entry(d, key):
    with pytest.raises(KeyError) as info:
        codec._deserialize_scalar(d)
    assert info.value.args == (key,)


def test_literal_value_given_as_json_number_is_read_exactly():
    node = codec._deserialize_scalar({"__type__": "Literal", "value": 0.1, "extra": 1})
    assert node.value == Decimal(0.1)  # the exact binary value, not "0.1"


# ---- reading gates -------------------------------------------------------------------------------


def _deser(cls):
    return Serializer.codec_of(cls)[1]


@pytest.mark.parametrize("cls", sorted(set(REGISTERED), key=lambda c: c.__name__), ids=lambda c: c.__name__)
@pytest.mark.parametrize("bad", [None, type("D", (dict,), {})(targets=[0]), [("targets", [0])]])
def test_every_deserializer_wants_exactly_a_dict(cls, bad):
    with pytest.raises(TypeError):
        _deser(cls)(bad)


@pytest.mark.parametrize(
    "cls, d, message",
    [
        (g.CX, {"targets": [4]}, "CX gate requires exactly 2 qubits (control, target)."),
        (g.H, {"targets": [0, 1, 2]}, "H gate requires exactly 1 qubit."),
        (g.H, {"targets": []}, "Gate must act on at least one qubit."),
        (g.RX, {"targets": [0], "params": []}, "RX gate requires exactly 1 parameter (theta)."),
        (g.CRZ, {"targets": [0], "params": [1.0]}, "CRZ gate requires exactly 2 qubits."),
        (g.UnitaryGate, {"targets": [0], "unitary": []}, "Unitary must be non-empty."),
        (g.UnitaryGate, {"targets": [0], "unitary": [[[1, 0]] * 3] * 3}, "Unitary size must be a power of 2, got 3"),
        (Measurement, {"qubits": []}, "Measurement must target at least one qubit."),
        (Measurement, {"qubits": [0, 1], "bits": [0]}, "bits length 1 must match qubits length 2."),
        (ClassicalCondition, {"clbits": [0, 1], "value": 4}, "ClassicalCondition value 4 does not fit in 2 bits."),
        (ClassicalCondition, {"clbits": [0], "value": 0, "operator": None},
         "ClassicalCondition operator must be '==' or '!=', got 'None'."),
    ],
)
def test_read_values_are_validated_again(cls, d, message):
    with pytest.raises(ValidationError) as info:
        _deser(cls)(d)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "cls, d, key",
    [
        (g.H, {}, "targets"),
        (g.RX, {"params": [1.0]}, "targets"),
        (g.RX, {"targets": [0]}, "params"),
        (g.UnitaryGate, {}, "targets"),
        (g.UnitaryGate, {"targets": [0]}, "unitary"),
        (Measurement, {"bits": [0]}, "qubits"),
        (ClassicalCondition, {"value": 1}, "clbits"),
        (ClassicalCondition, {"clbits": [0]}, "value"),
        (DigitalCircuit, {"instructions": []}, "n_qubits"),
    ],
)
def test_missing_required_key(cls, d, key):
    with pytest.raises(KeyError) as info:
        _deser(cls)(d)
    assert info.value.args == (key,)


def test_fixed_gate_reader_ignores_extra_keys_and_keeps_a_given_tuple():
    assert _deser(g.CZ)({"targets": [2, 0], "params": [1.0], "x": None}) == g.CZ(targets=(2, 0))
    # what reaches the constructor: a given tuple as it is, any other iterable as a new tuple
    de = codec._make_std_serializer(lambda **kw: kw)[1]
    targets = (1, "2")
    assert de({"targets": targets})["targets"] is targets
    assert de({"targets": [1, "2"]}) == {"targets": (1, "2")}


def test_parametric_reader_takes_class_from_the_codec_pair():
    d = {"targets": [0], "params": [{"__scalar__": {"__type__": "Variable", "name": "a"}}], "class": "RY"}
    assert type(_deser(g.RZ)(d)) is g.RZ


@pytest.mark.parametrize(
    "cell, pair",
    [([1, 0], (1.0, 0.0)), (["0.5", "-1e-3"], (0.5, -0.001)), ([1.0, 0.0, 5.0], (1.0, 0.0)), ([True, False], (1.0, 0.0))],
)
def test_unitary_entries_are_read_as_float_pairs(cell, pair):
    gate = _deser(g.UnitaryGate)({"targets": [0], "unitary": [[cell]]})
    assert gate.unitary == ((pair,),)
    assert all(type(x) is float for x in gate.unitary[0][0])


@pytest.mark.parametrize("cell, error", [([1.0], IndexError), (1.0, TypeError), (["one", 0], ValueError)])
def test_bad_unitary_entry(cell, error):
    with pytest.raises(error):
        _deser(g.UnitaryGate)({"targets": [0], "unitary": [[cell]]})


def test_unitary_size_is_not_compared_with_targets():
    eye4 = [[[1.0 if r == c else 0.0, 0.0] for c in range(4)] for r in range(4)]
    assert len(_deser(g.UnitaryGate)({"targets": [5], "unitary": eye4}).unitary) == 4


def test_unitary_writer_requires_pairs():
    from types import SimpleNamespace

    ser = Serializer.codec_of(g.UnitaryGate)[0]
    with pytest.raises(ValueError, match="too many values to unpack"):
        ser(SimpleNamespace(targets=(0,), unitary=(((1.0, 0.0, 2.0),),)))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        ser(SimpleNamespace(targets=(0,), unitary=(((1.0,),),)))


# ---- reading measurements and conditions --------------------------------------------------------


@pytest.mark.parametrize(
    "d, expected",
    [
        ({"qubits": [0, 2]}, Measurement(qubits=(0, 2), bits=(0, 2))),
        ({"qubits": [0, 2], "bits": None}, Measurement(qubits=(0, 2))),
        ({"qubits": [1], "basis": "X"}, Measurement(qubits=(1,), basis=MeasurementBasis.X)),
    ],
)
def test_measurement_defaults(d, expected):
    assert _deser(Measurement)(d) == expected


@pytest.mark.parametrize("basis", ["x", None, "W"])
def test_measurement_basis_must_be_a_member_value(basis):
    with pytest.raises(ValueError):
        _deser(Measurement)({"qubits": [0], "basis": basis})


@pytest.mark.parametrize("value, read", [(2.9, 2), ("3", 3), (True, 1), (1, 1)])
def test_condition_value_is_converted_with_int(value, read):
    cond = _deser(ClassicalCondition)({"clbits": [0, 1], "value": value})
    assert cond.value == read and cond.operator == "=="


@pytest.mark.parametrize("value, error", [("x", ValueError), (None, TypeError), (float("inf"), OverflowError)])
def test_condition_value_that_is_not_an_integer(value, error):
    with pytest.raises(error):
        _deser(ClassicalCondition)({"clbits": [0], "value": value})


@pytest.fixture
def hook_calls(monkeypatch):
    """Records every value handed to Serializer.object_hook."""
    calls = []
    real = Serializer.object_hook

    def spy(value):
        calls.append(value)
        return real(value)

    monkeypatch.setattr(Serializer, "object_hook", spy)
    return calls


def test_conditional_instruction_keeps_decoded_objects(hook_calls):
    gate, cond = g.X(targets=(1,)), ClassicalCondition(clbits=(0,), value=1)
    out = _deser(ConditionalInstruction)({"instruction": gate, "condition": cond})
    assert out.instruction is gate and out.condition is cond
    assert hook_calls == [gate, cond]  # both values go to the hook whatever their type


def test_conditional_instruction_decodes_raw_envelopes_and_reads_condition_last(hook_calls):
    raw_gate = envelope(g.Y(targets=(0,)))
    with pytest.raises(KeyError) as info:
        _deser(ConditionalInstruction)({"instruction": raw_gate})
    assert info.value.args == ("condition",) and hook_calls == [raw_gate]
    raw_cond = envelope(ClassicalCondition(clbits=(0,), value=0))
    out = _deser(ConditionalInstruction)({"instruction": raw_gate, "condition": raw_cond})
    assert out == ConditionalInstruction(instruction=g.Y(targets=(0,)), condition=ClassicalCondition(clbits=(0,), value=0))


# ---- reading circuits ---------------------------------------------------------------------------


def test_circuit_defaults():
    assert _deser(DigitalCircuit)({"n_qubits": 3}) == DigitalCircuit(n_qubits=3, instructions=(), n_cbits=None)
    out = _deser(DigitalCircuit)({"n_qubits": 1, "name": None, "instructions": []})
    assert out.name is None and out.instructions == ()
    with pytest.raises(TypeError):
        _deser(DigitalCircuit)({"n_qubits": 1, "instructions": None})


def test_circuit_decodes_mappings_only_then_reads_n_qubits(hook_calls):
    ready = g.H(targets=(0,))
    raw = envelope(g.S(targets=(1,)))
    out = _deser(DigitalCircuit)({"n_qubits": 2, "instructions": [raw, ready]})
    assert out.instructions == (g.S(targets=(1,)), ready) and out.instructions[1] is ready
    assert hook_calls == [raw]
    hook_calls.clear()
    with pytest.raises(KeyError):
        _deser(DigitalCircuit)({"instructions": [raw, ready, raw]})
    assert hook_calls == [raw, raw]


def test_circuit_round_trip_with_nested_conditionals_and_symbols():
    circ = DigitalCircuit(
        n_qubits=3,
        name=None,
        instructions=(
            g.U3(targets=(2,), params=(THETA, Literal(Decimal("1E-30")), Min([THETA, Literal(1)]))),
            Measurement(qubits=(2,), bits=(0,)),
            ConditionalInstruction(
                instruction=g.UnitaryGate(targets=(0, 1), unitary=tuple(
                    tuple(((1.0 if r == c else 0.0), 0.0) for c in range(4)) for r in range(4))),
                condition=ClassicalCondition(clbits=(0,), value=1),
            ),
        ),
    )
    back = loads(dumps(circ, indent=1))
    assert back == circ
    assert back.instructions[0].params[1].value.as_tuple() == Decimal("1E-30").as_tuple()


# ---- deferred imports ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "module, call",
    [
        ("velmora.quantum.ir.scalar", lambda: codec._serialize_scalar(1.5)),
        ("velmora.quantum.ir.scalar", lambda: codec._deserialize_scalar({})),
        ("decimal", lambda: codec._deserialize_scalar({})),
        ("velmora.quantum.ir.scalar", lambda: codec._serialize_params([1.0])),
        ("velmora.quantum.ir.scalar", lambda: codec._deserialize_params([])),
        ("velmora.quantum.serialize", lambda: _deser(ConditionalInstruction)({})),
        ("velmora.quantum.serialize", lambda: _deser(DigitalCircuit)({})),
    ],
)
def test_imports_happen_at_each_call_before_the_payload_is_read(monkeypatch, module, call):
    monkeypatch.setitem(sys.modules, module, None)  # any import of it now fails
    with pytest.raises(ImportError):
        call()


def test_registry_class_is_fetched_at_each_call(monkeypatch):
    import velmora.quantum.serialize as registry

    class Stub:
        object_hook = staticmethod(lambda value: ("hooked", value))

    monkeypatch.setattr(registry, "Serializer", Stub)
    out = _deser(DigitalCircuit)({"n_qubits": 1, "instructions": [{"a": 1}]})
    assert out.instructions == (("hooked", {"a": 1}),)


# ---- malformed JSON text -------------------------------------------------------------------------


def _env(obj_cls, payload_):
    return {"__class__": f"{obj_cls.__module__}.{obj_cls.__qualname__}", "__payload__": payload_}


WRAP = lambda s: {"targets": [0], "params": [{"__scalar__": s}]}  # noqa: E731


@pytest.mark.parametrize(
    "doc, error",
    [
        (_env(g.H, [0]), TypeError),  # payload not an object
        (_env(g.H, {"targets": 5}), TypeError),
        (_env(g.H, {"targets": [[0]]}), ValidationError),
        (_env(g.RX, {"targets": [0], "params": {"a": 1}}), TypeError),
        (_env(g.RX, WRAP(None)), TypeError),
        (_env(g.RX, WRAP({"__type__": "Min", "scalars": None})), TypeError),
        (_env(g.RX, WRAP({"__type__": "Add", "lhs": [], "rhs": {}})), TypeError),
        (_env(g.RX, WRAP({"__type__": "Literal", "value": [1]})), ValueError),
        (_env(g.RX, WRAP({"__type__": "Literal", "value": "1e99999999999999999999"})), ArithmeticError),
        (_env(g.UnitaryGate, {"targets": [0], "unitary": [None]}), TypeError),
        (_env(g.UnitaryGate, {"targets": [0], "unitary": [[[10 ** 400, 0]]]}), OverflowError),
        (_env(Measurement, {"qubits": None}), TypeError),
        (_env(Measurement, {"qubits": [0], "bits": 7}), TypeError),
        (_env(ClassicalCondition, {"clbits": [0], "value": [1]}), TypeError),
        (_env(ClassicalCondition, {"clbits": [0], "value": "9" * 5000}), ValueError),
        (_env(ConditionalInstruction, {"instruction": 1, "condition": "x"}), ValidationError),
        (_env(DigitalCircuit, {"n_qubits": 1, "instructions": [_env(g.CX, {"targets": [0]})]}), ValidationError),
        (_env(DigitalCircuit, {"n_qubits": "2"}), TypeError),
    ],
)
def test_malformed_text_raises_instead_of_crashing(doc, error):
    with pytest.raises(error):
        loads(json.dumps(doc))


def test_huge_numbers_survive_a_round_trip():
    circ = DigitalCircuit(
        n_qubits=10 ** 30,
        instructions=(
            g.H(targets=(10 ** 25,)),
            g.RZ(targets=(0,), params=(Literal(Decimal("1E+999999")),)),
            ConditionalInstruction(instruction=g.X(targets=(0,)),
                                   condition=ClassicalCondition(clbits=tuple(range(80)), value=2 ** 79)),
        ),
    )
    assert loads(dumps(circ)) == circ


# ---- deep nesting --------------------------------------------------------------------------------


def _deep_negative(depth):
    node = Variable("a")
    for _ in range(depth):
        node = Negative(node)
    return node


def test_deep_scalar_raises_recursion_error():
    deep = _deep_negative(20_000)
    with pytest.raises(RecursionError):
        codec._serialize_scalar(deep)
    with pytest.raises(RecursionError):
        dumps(g.RX(targets=(0,), params=(deep,)))
    d = {"__type__": "Variable", "name": "a"}
    for _ in range(20_000):
        d = {"__type__": "Negative", "expr": d}
    with pytest.raises(RecursionError):
        codec._deserialize_scalar(d)


def test_moderately_deep_scalar_round_trips():
    expr = _deep_negative(100)
    assert loads(dumps(g.RY(targets=(0,), params=(expr,)))).params[0] == expr


def test_deep_scalar_under_a_raised_recursion_limit_fails_cleanly():
    # A raised interpreter limit must not let native recursion run off the machine stack, with or
    # without a Python override of the module function between levels; a tree as deep as the
    # default limit still round-trips.
    run_fresh(
        "import sys\n"
        "sys.setrecursionlimit(10 ** 6)\n"
        "import velmora.quantum.ir.digital.serialize as codec\n"
        "from velmora.quantum.ir.scalar import Negative, Variable\n"
        "def tree(n):\n"
        "    node, d = Variable('a'), {'__type__': 'Variable', 'name': 'a'}\n"
        "    for _ in range(n):\n"
        "        node, d = Negative(node), {'__type__': 'Negative', 'expr': d}\n"
        "    return node, d\n"
        "node, d = tree(1000)\n"
        "back = codec._deserialize_scalar(codec._serialize_scalar(node))\n"
        "for _ in range(1000):\n"  # compared level by level: == on such a tree recurses itself
        "    assert type(back) is Negative\n"
        "    back = back.expr\n"
        "assert back == Variable('a')\n"
        "node, d = tree(50_000)\n"
        "ser, de = codec._serialize_scalar, codec._deserialize_scalar\n"
        "for override in (False, True):\n"
        "    if override:\n"
        "        codec._serialize_scalar = lambda s: ser(s)\n"
        "        codec._deserialize_scalar = lambda d: de(d)\n"
        "    for call, arg in ((ser, node), (de, d)):\n"
        "        try:\n"
        "            call(arg)\n"
        "        except RecursionError:\n"
        "            pass\n"
        "        else:\n"
        "            raise AssertionError('no RecursionError')\n"
    )
