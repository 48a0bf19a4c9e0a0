"""The circuit drawing: module frame, layer assignment, layout, the glyph calls a figure is made of,
the figures bokeh builds from them, and the behaviour without bokeh."""

import subprocess
import sys
import types

import bokeh.models
import bokeh.plotting
import pytest

from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.conditional import ClassicalCondition, ConditionalInstruction
from velmora.quantum.ir.digital.gate import CCX, CX, RZZ, SWAP, H, X
from velmora.quantum.ir.digital.measurement import Measurement
from velmora.quantum.visualization import drawkit

INK = "#1E293B"
QUBITS = " 量子比特)"


def h(q):
    return H(targets=(q,))


def x(q):
    return X(targets=(q,))


def cx(a, b):
    return CX(targets=(a, b))


def measure(*qubits):
    return Measurement(qubits=qubits)


def conditional():
    return ConditionalInstruction(instruction=x(0), condition=ClassicalCondition(clbits=(0,), value=1))


def circuit(n, *instructions, name=None):
    return DigitalCircuit(n_qubits=n, instructions=instructions, name=name)


# ---- a figure that records the glyph calls ---------------------------------------------------


class RecordingFigure:
    """Stands in for bokeh's figure: keeps the constructor keywords and every glyph call."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []
        self.grid = types.SimpleNamespace()
        self.axis = types.SimpleNamespace()
        self.title = types.SimpleNamespace()

    def _record(self, method, args, kwargs):
        assert not args, "glyphs take keyword arguments only"
        self.calls.append((method, list(kwargs.items())))

    def line(self, *args, **kwargs):
        self._record("line", args, kwargs)

    def text(self, *args, **kwargs):
        self._record("text", args, kwargs)

    def rect(self, *args, **kwargs):
        self._record("rect", args, kwargs)

    def scatter(self, *args, **kwargs):
        self._record("scatter", args, kwargs)


@pytest.fixture
def recorded(monkeypatch):
    """get_circuit_figure drawing on a RecordingFigure."""
    monkeypatch.setattr(bokeh.plotting, "figure", RecordingFigure)
    return drawkit.get_circuit_figure


def wire(y, end_x, start_x=60):
    return [
        ("line", [("x", [start_x, end_x]), ("y", [y, y]), ("line_color", "#94A3B8"), ("line_width", 1.5)]),
    ]


def wire_label(q, y, x=55):
    return (
        "text",
        [("x", [x]), ("y", [y - 6]), ("text", [f"q{q}"]), ("text_align", "right"), ("text_baseline", "bottom"),
         ("text_font_size", "11px"), ("text_color", INK)],
    )


def wires(ys, end_x):
    calls = []
    for q, y in enumerate(ys):
        calls += wire(y, end_x) + [wire_label(q, y)]
    return calls


def box(x, y, fill):
    return ("rect", [("x", [x]), ("y", [y]), ("width", 42), ("height", 42), ("fill_color", fill),
                     ("line_color", INK), ("line_width", 1)])


def label(x, y, text, size):
    return ("text", [("x", [x]), ("y", [y]), ("text", [text]), ("text_align", "center"),
                     ("text_baseline", "bottom"), ("text_font_size", size), ("text_color", "white"),
                     ("text_font_style", "bold")])


def two_target(x, a, b, text):
    return [
        ("line", [("x", [x, x]), ("y", [min(a, b), max(a, b)]), ("line_color", INK), ("line_width", 2)]),
        ("scatter", [("x", [x]), ("y", [a]), ("size", 10), ("fill_color", INK), ("line_color", INK)]),
        box(x, b, "#F59E0B"),
        label(x, b - 7, text, "10px"),
    ]


def tall_box(x, mid, height, text):
    return [
        ("rect", [("x", [x]), ("y", [mid]), ("width", 42), ("height", height), ("fill_color", "#EF4444"),
                  ("line_color", INK), ("line_width", 1), ("fill_alpha", 0.85)]),
        label(x, mid - 7, text, "9px"),
    ]


def exact(calls):
    """The calls with the type of every number, so that 160 and 160.0 differ."""
    return [(m, [(k, typed(v)) for k, v in kw]) for m, kw in calls]


def typed(v):
    if isinstance(v, (list, tuple)):
        return type(v)(typed(i) for i in v)
    return (type(v).__name__, v) if isinstance(v, (int, float)) else v


# ---- module frame ----------------------------------------------------------------------------


def test_module_frame():
    assert drawkit.__all__ == ["get_circuit_figure", "display_circuit"]
    assert (drawkit.WIRE_SPACING, drawkit.LAYER_WIDTH, drawkit.LEFT_MARGIN, drawkit.TOP_MARGIN,
            drawkit.GATE_SIZE) == (60, 70, 80, 40, 42)
    assert (drawkit.WIRE_COLOR, drawkit.GATE_COLOR_1Q, drawkit.GATE_COLOR_2Q, drawkit.GATE_COLOR_3Q,
            drawkit.MEASURE_COLOR, drawkit.TEXT_COLOR, drawkit.BACKGROUND_COLOR) == (
        "#94A3B8", "#06B6D4", "#F59E0B", "#EF4444", "#10B981", "#1E293B", "#FAFAFA")
    assert drawkit.np.__name__ == "numpy"
    assert drawkit.Dict is not None and drawkit.Tuple is not None


def test_ir_and_bokeh_are_imported_only_when_drawing():
    code = (
        "import sys\n"
        "from velmora.quantum.visualization import drawkit\n"
        "from types import SimpleNamespace\n"
        "mods = ('numpy', 'bokeh', 'velmora.quantum.ir.digital.gate', 'velmora.quantum.ir.digital.measurement')\n"
        "print(sorted(m for m in mods if m in sys.modules))\n"
        "drawkit.get_circuit_figure(SimpleNamespace(n_qubits=1, instructions=(), name=None))\n"
        "print(sorted(m for m in mods if m in sys.modules))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    before, after = out.splitlines()
    assert before == "['numpy']"
    assert after.count("'") == 8


# ---- layer assignment ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "instructions, layers",
    [
        ([], []),
        ([h(0), h(1), cx(0, 1), measure(0)], [0, 0, 1, 2]),
        ([h(0), conditional(), h(0)], [0, 0, 1]),
        ([h(0), measure(0, 1)], [0, 1]),
        ([conditional(), conditional()], [0, 0]),
        ([object(), "not an instruction", h(0)], [0, 0, 0]),
        # An instruction occupies only its own qubits: a wire between two targets stays free.
        ([measure(0, 2), x(1)], [0, 0]),
        ([cx(0, 2), x(1)], [0, 0]),
        ([x(1), cx(2, 0)], [0, 0]),
        ([CCX(targets=(0, 1, 3)), x(2), x(4)], [0, 0, 0]),
        ([h(3), cx(0, 1), x(2), SWAP(targets=(1, 2)), measure(0, 1, 2, 3)], [0, 0, 0, 1, 2]),
    ],
)
def test_assign_layers(instructions, layers):
    assert drawkit._assign_layers(instructions, 5) == layers
    assert drawkit._assign_layers(instructions=iter(instructions), n_qubits=5) == layers


def test_assign_layers_n_qubits():
    assert drawkit._assign_layers([h(0)], 3.0) == [0]
    assert drawkit._assign_layers([h(7)], 0) == [0]  # the count has no effect on the layers

    def never_iterated():
        raise AssertionError("instructions iterated before n_qubits was checked")
        yield

    for bad in ("3", None):
        with pytest.raises(TypeError):
            drawkit._assign_layers(never_iterated(), bad)
    with pytest.raises(TypeError):
        drawkit._assign_layers(5, 2)
    with pytest.raises(TypeError):
        drawkit._assign_layers([h(0)])


def with_targets(gate, targets):
    object.__setattr__(gate, "targets", targets)
    return gate


def test_assign_layers_uses_indices_as_they_are():
    # No bound on an index; equal indices share a wire, unequal ones (1.5 and 1) do not.
    assert drawkit._assign_layers([h(2**70), h(2**70), h(1), with_targets(h(0), (1.5,))], 2) == [0, 1, 0, 0]
    assert drawkit._assign_layers([with_targets(h(0), ("a",)), with_targets(h(0), ("a",))], 1) == [0, 1]
    with pytest.raises(TypeError, match="unhashable"):
        drawkit._assign_layers([with_targets(h(0), ([1],))], 1)


# ---- the glyph calls -------------------------------------------------------------------------


def test_empty_circuit(recorded):
    fig = recorded(circuit(2))
    assert fig.kwargs == {
        "title": "DigitalCircuit (2" + QUBITS, "width": 140, "height": 200, "toolbar_location": "above",
        "background_fill_color": "#FAFAFA", "x_range": (0, 140), "y_range": (0, 200),
    }
    assert list(fig.kwargs) == ["title", "width", "height", "toolbar_location", "background_fill_color",
                                "x_range", "y_range"]
    assert (fig.grid.visible, fig.axis.visible) == (False, False)
    assert (fig.title.text_font_size, fig.title.text_color) == ("14px", INK)
    assert exact(fig.calls) == exact(wires([160, 100], 110))


def test_bell_circuit_glyphs(recorded):
    fig = recorded(circuit(2, h(0), cx(0, 1), measure(0, 1), name="bell"))
    assert fig.kwargs["title"] == "bell (2" + QUBITS
    assert (fig.kwargs["width"], fig.kwargs["height"]) == (350, 200)
    expected = wires([160, 100], 320) + [
        box(115.0, 160, "#06B6D4"), label(115.0, 153, "H", "11px"),
        *two_target(185.0, 160, 100, "CX"),
        box(255.0, 160, "#10B981"), label(255.0, 153, "M", "13px"),
        box(255.0, 100, "#10B981"), label(255.0, 93, "M", "13px"),
    ]
    assert exact(fig.calls) == exact(expected)


def test_three_qubit_geometry(recorded):
    fig = recorded(circuit(3, x(0), x(0), x(2)))
    assert fig.kwargs["height"] == 260
    assert exact(fig.calls[6:]) == exact([
        box(115.0, 220, "#06B6D4"), label(115.0, 213, "X", "11px"),
        box(185.0, 220, "#06B6D4"), label(185.0, 213, "X", "11px"),
        box(115.0, 100, "#06B6D4"), label(115.0, 93, "X", "11px"),
    ])


def test_two_target_gates_put_the_dot_on_the_first_target(recorded):
    fig = recorded(circuit(3, cx(1, 0), RZZ(targets=(0, 2), params=(0.5,))))
    assert exact(fig.calls[6:]) == exact(two_target(115.0, 160, 220, "CX") + two_target(185.0, 220, 100, "RZZ"))


@pytest.mark.parametrize(
    "n, targets, mid, height",
    [
        (3, (0, 1, 2), 160.0, 162),
        # Unevenly spaced targets: the box is centred on the mean of the wires, not halfway.
        (4, (0, 1, 3), 200.0, 222),
        (6, (0, 1, 5), 280.0, 342),
        (4, (3, 0, 1), 200.0, 222),
    ],
)
def test_gate_with_three_targets_is_one_tall_box(recorded, n, targets, mid, height):
    fig = recorded(circuit(n, CCX(targets=targets)))
    assert exact(fig.calls[2 * n:]) == exact(tall_box(115.0, mid, height, "CCX"))


def test_instructions_that_are_not_drawn(recorded):
    fig = recorded(circuit(2, conditional()))
    assert fig.kwargs["width"] == 210
    assert exact(fig.calls) == exact(wires([160, 100], 180))


@pytest.mark.parametrize("name", ["a\x00b", "a\ud800b", 5, True])
def test_title_keeps_the_whole_name(recorded, name):
    assert recorded(circuit(1, name=None)).kwargs["title"] == "DigitalCircuit (1" + QUBITS
    fig = recorded(Partial(n_qubits=1, instructions=(), name=name))
    assert fig.kwargs["title"] == f"{name} (1" + QUBITS


def test_print_node_comes_before_the_targets_are_read(recorded):
    class Failing(H):
        def print_node(self):
            raise KeyError("label")

    with pytest.raises(KeyError):
        recorded(circuit(1, with_targets(Failing(targets=(0,)), ("a",))))


def test_instructions_and_layers_are_paired_as_they_are_walked(recorded, monkeypatch):
    # The list handed to the layer assignment is the one drawn; shortened mid-drawing, the drawing
    # stops where iterating it would.
    kept = []
    real = drawkit._assign_layers
    monkeypatch.setattr(drawkit, "_assign_layers", lambda ins, n: kept.append(ins) or real(ins, n))

    class Clearing(H):
        def print_node(self):
            kept[0].clear()
            return "H"

    fig = recorded(circuit(1, Clearing(targets=(0,)), h(0)))
    assert [m for m, _ in fig.calls] == ["line", "text", "rect", "text"]


def test_gate_forced_to_hold_no_targets(recorded):
    with pytest.raises(ZeroDivisionError):
        recorded(circuit(1, with_targets(h(0), ())))


def test_layer_columns_come_from_the_largest_layer(recorded, monkeypatch):
    monkeypatch.setattr(drawkit, "_assign_layers", lambda instructions, n: [-3] * len(instructions))
    assert recorded(circuit(1, h(0))).kwargs["width"] == 0  # 80 + (-2) * 70 + 60


def test_name_and_assignments_do_not_change_the_figure(recorded):
    base = recorded(circuit(2, h(0), cx(0, 1)))
    for fig in (recorded(circuit(2, h(0), cx(0, 1), name="")), recorded(circuit(2, h(0), cx(0, 1)), theta=0.5)):
        assert (fig.kwargs, fig.calls) == (base.kwargs, base.calls)


def test_constants_are_read_at_each_drawing(recorded, monkeypatch):
    monkeypatch.setattr(drawkit, "GATE_SIZE", 50)
    monkeypatch.setattr(drawkit, "LAYER_WIDTH", 100)
    monkeypatch.setattr(drawkit, "GATE_COLOR_1Q", "#000000")
    fig = recorded(circuit(1, h(0)))
    assert fig.kwargs["width"] == 240
    rect = dict(fig.calls[2][1])
    assert (rect["x"], rect["width"], rect["height"], rect["fill_color"]) == ([130.0], 50, 50, "#000000")


@pytest.mark.parametrize(
    "constant, width, height, start_x, end_x, y",
    [
        # A float constant makes floats of the coordinates computed from it, and only of those.
        ("WIRE_SPACING", 210, 140.0, 60, 180, 100.0),
        ("TOP_MARGIN", 210, 140.0, 60, 180, 100.0),
        ("LAYER_WIDTH", 210.0, 140, 60, 180.0, 100),
        ("LEFT_MARGIN", 210.0, 140, 60.0, 180.0, 100),
    ],
)
def test_a_float_constant_makes_floats_only_where_it_enters(recorded, monkeypatch, constant, width, height,
                                                            start_x, end_x, y):
    monkeypatch.setattr(drawkit, constant, float(getattr(drawkit, constant)))
    fig = recorded(circuit(1, h(0)))
    assert typed([fig.kwargs[k] for k in ("width", "height", "x_range", "y_range")]) == typed(
        [width, height, (0, width), (0, height)])
    assert exact(fig.calls) == exact(wire(y, end_x, start_x) + [wire_label(0, y, start_x - 5),
                                                               box(115.0, y, "#06B6D4"),
                                                               label(115.0, y - 7, "H", "11px")])


def test_a_float_qubit_count_still_makes_the_figure(monkeypatch):
    made = []

    class Kept(RecordingFigure):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

    monkeypatch.setattr(bokeh.plotting, "figure", Kept)
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        drawkit.get_circuit_figure(Partial(n_qubits=2.0, instructions=(h(0),), name="c"))
    [fig] = made
    assert typed([fig.kwargs["title"], fig.kwargs["width"], fig.kwargs["height"]]) == typed(
        ["c (2.0" + QUBITS, 210, 200.0])
    assert fig.title.text_color == INK and fig.calls == []
    # bokeh itself refuses a float height, before the wires are counted.
    monkeypatch.undo()
    with pytest.raises(ValueError, match="height"):
        drawkit.get_circuit_figure(Partial(n_qubits=2.0, instructions=(), name=None))


def test_coordinates_are_exact_ints_of_any_size(recorded, monkeypatch):
    # Past 64 bits the coordinates stay exact ints, and the mean of a tall box is the correctly
    # rounded quotient, as Python arithmetic gives them.
    far = recorded(Partial(n_qubits=1, instructions=(h(10**18),), name=None))
    assert exact(far.calls[2:]) == exact([box(115.0, 100 - 60 * 10**18, "#06B6D4"),
                                          label(115.0, 93 - 60 * 10**18, "H", "11px")])

    spacing = 2**62
    monkeypatch.setattr(drawkit, "WIRE_SPACING", spacing)
    height = 40 + 4 * spacing + 40
    y = [height - 40 - q * spacing for q in range(4)]
    fig = recorded(circuit(4, h(1), CCX(targets=(0, 1, 3))))
    assert typed([fig.kwargs["height"], fig.kwargs["y_range"]]) == typed([height, (0, height)])
    assert exact(fig.calls[:2]) == exact(wire(y[0], 250) + [wire_label(0, y[0])])
    assert exact(fig.calls[8:]) == exact([box(115.0, y[1], "#06B6D4"), label(115.0, y[1] - 7, "H", "11px"),
                                          *tall_box(185.0, (y[0] + y[1] + y[3]) / 3, 3 * spacing + 42, "CCX")])
    monkeypatch.undo()
    monkeypatch.setattr(drawkit, "WIRE_SPACING", spacing)
    assert drawkit.get_circuit_figure(circuit(4, h(1), CCX(targets=(0, 1, 3)))).height == height


def test_uses_the_module_layer_assignment(recorded, monkeypatch):
    monkeypatch.setattr(drawkit, "_assign_layers", lambda instructions, n: [2] * len(instructions))
    fig = recorded(circuit(1, h(0)))
    assert fig.kwargs["width"] == 350
    assert dict(fig.calls[2][1])["x"] == [255.0]


class Partial:
    """A circuit-like object missing some attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


@pytest.mark.parametrize(
    "obj, error",
    [
        (Partial(instructions=(), name=None), AttributeError),
        (Partial(n_qubits=1, name=None), AttributeError),
        (Partial(n_qubits=1, instructions=()), AttributeError),
        (Partial(n_qubits="2", instructions=(), name=None), TypeError),
        (Partial(n_qubits=2.0, instructions=(), name=None), TypeError),
        # Qubit indices beyond 64 bits are refused.
        (Partial(n_qubits=1, instructions=(h(2**70),), name=None), OverflowError),
    ],
)
def test_bad_circuits(recorded, obj, error):
    with pytest.raises(error):
        recorded(obj)


def test_call_shape():
    with pytest.raises(TypeError):
        drawkit.get_circuit_figure(circuit(1), 2)
    with pytest.raises(TypeError):
        drawkit.get_circuit_figure()


# ---- real bokeh figures ----------------------------------------------------------------------


def test_bokeh_figure_holds_one_renderer_per_glyph():
    fig = drawkit.get_circuit_figure(circuit(3, h(0), cx(0, 1), CCX(targets=(0, 1, 2)), measure(2), name="demo"))
    glyphs = [(type(r.glyph).__name__, dict(r.data_source.data)) for r in fig.renderers]
    assert [g for g, _ in glyphs] == ["Line", "Text"] * 3 + ["Rect", "Text", "Line", "Scatter", "Rect", "Text",
                                                             "Rect", "Text", "Rect", "Text"]
    assert glyphs[6] == ("Rect", {"x": [115.0], "y": [220]})
    assert glyphs[13][1] == {"x": [255.0], "y": [153.0], "text": ["CCX"]}
    tall = fig.renderers[12].glyph
    assert (tall.height, tall.fill_alpha, tall.fill_color) == (162, 0.85, "#EF4444")
    assert fig.title.text == "demo (3" + QUBITS
    assert (fig.width, fig.height, fig.x_range.end, fig.y_range.end) == (420, 260, 420, 260)


def test_display_circuit_shows_the_figure(monkeypatch):
    shown = []
    monkeypatch.setattr(bokeh.plotting, "show", shown.append)
    received = []
    real = drawkit.get_circuit_figure

    def traced(c, **kw):
        received.append(kw)
        return real(c, **kw)

    monkeypatch.setattr(drawkit, "get_circuit_figure", traced)
    kwargs = {"theta": 0.5}
    assert drawkit.display_circuit(circuit=circuit(1, h(0)), **kwargs) is None
    assert len(shown) == 1 and len(shown[0].renderers) == 4
    assert received == [kwargs] and received[0] is not kwargs


# ---- without bokeh ---------------------------------------------------------------------------


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"circuit read ({name}) before bokeh was imported")


@pytest.mark.parametrize("missing", ["module", "name"])
def test_figure_without_bokeh(monkeypatch, missing):
    if missing == "module":
        monkeypatch.setitem(sys.modules, "bokeh.plotting", None)
    else:
        monkeypatch.delattr(bokeh.models, "NormalHead")
    with pytest.raises(ImportError) as info:
        drawkit.get_circuit_figure(Untouchable())
    err = info.value
    assert str(err) == "Bokeh is required for digital circuit visualization. Install it with: pip install bokeh"
    assert err.__cause__ is None and isinstance(err.__context__, ImportError)


def test_display_without_bokeh(monkeypatch):
    monkeypatch.setitem(sys.modules, "bokeh.plotting", None)
    monkeypatch.setattr(drawkit, "get_circuit_figure", Untouchable())
    with pytest.raises(ImportError) as info:
        drawkit.display_circuit(circuit(1))
    assert "Bokeh is required" not in str(info.value)
