"""The example tour runs to its end after either install command of the README: with the drawing
extra it draws the circuit, without it (bokeh hidden from the interpreter) its drawing section
says how to get it."""

import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[1]
TOUR = REPO / "examples" / "tour.py"

# Runs the tour as a script; a None entry in sys.modules makes every import of bokeh fail as it
# does when bokeh is not installed.
RUN = "import runpy, sys\n{hide}runpy.run_path({tour!r}, run_name='__main__')\n"


@pytest.mark.parametrize("with_bokeh, drawing", [
    (True, "a bokeh figure of 350x200 px"),
    (False, "python3 -m pip install '.[bokeh]'"),
])
def test_tour_runs_to_its_end(with_bokeh, drawing):
    if with_bokeh:
        pytest.importorskip("bokeh")
    hide = "" if with_bokeh else "sys.modules['bokeh'] = None\n"
    proc = subprocess.run([sys.executable, "-c", RUN.format(hide=hide, tour=str(TOUR))], cwd=REPO,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    last_section = proc.stdout.split("\n== Drawing\n")[-1]
    assert drawing in last_section, proc.stdout
