"""What the package declares: lower bounds that the lowest-versions run installs, and the licence
that the installed distribution carries."""

import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

REPO = Path(__file__).resolve().parents[1]


def test_lowest_constraints_pin_every_lower_bound():
    project = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]
    requirements = list(project["dependencies"])
    for extra in project["optional-dependencies"].values():
        requirements += extra
    floors = {}
    for text in requirements:
        req = Requirement(text)
        (floor,) = [s.version for s in req.specifier if s.operator == ">="]
        assert floors.setdefault(req.name, floor) == floor, f"{req.name} has two lower bounds"
    pins = {}
    for line in (REPO / "constraints" / "lowest.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, version = line.split("==")
            pins[name] = version
    assert pins.keys() == floors.keys()
    assert {n: Version(v) for n, v in pins.items()} == {n: Version(v) for n, v in floors.items()}


def test_installed_distribution_carries_the_licence():
    try:
        dist = metadata.distribution("velmora-quantum")
    except metadata.PackageNotFoundError:
        pytest.skip("the package is used from the source tree, not installed")
    assert dist.metadata["License-Expression"] == "Apache-2.0"
    assert dist.metadata.get_all("License-File") == ["LICENSE"]
    assert not [c for c in dist.metadata.get_all("Classifier") if c.startswith("License ::")]
    (licence,) = [f for f in dist.files if f.name == "LICENSE"]
    assert licence.read_text() == (REPO / "LICENSE").read_text()
