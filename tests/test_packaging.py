"""What the package declares: lower bounds that the lowest-versions run installs, and the licence
that the installed distribution carries."""

import re
import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.version import Version

REPO = Path(__file__).resolve().parents[1]
PYPROJECT = tomllib.loads((REPO / "pyproject.toml").read_text())
# The interpreters the package declares (its classifiers), on each of which the bounds must hold.
SUPPORTED = [c.rpartition(" :: ")[2] for c in PYPROJECT["project"]["classifiers"]
             if re.fullmatch(r"Programming Language :: Python :: 3\.\d+", c)]


def applicable(lines, python_version):
    """The requirements of `lines` whose markers hold on that interpreter, one per name."""
    reqs = {}
    for req in map(Requirement, lines):
        if req.marker is None or req.marker.evaluate({"python_version": python_version}):
            assert reqs.setdefault(req.name, req).specifier == req.specifier, \
                f"{req.name} has two bounds on {python_version}"
    return reqs


def floors(lines, python_version):
    found = {}
    for name, req in applicable(lines, python_version).items():
        (floor,) = [Version(s.version) for s in req.specifier if s.operator == ">="]
        found[name] = floor
    return found


@pytest.mark.parametrize("python_version", SUPPORTED)
def test_lowest_constraints_pin_every_lower_bound(python_version):
    project = PYPROJECT["project"]
    requirements = list(project["dependencies"])
    for extra in project["optional-dependencies"].values():
        requirements += extra
    declared = floors(requirements, python_version)
    lines = [line for line in (REPO / "constraints" / "lowest.txt").read_text().splitlines()
             if line and not line.startswith("#")]
    pinned = {}
    for name, req in applicable(lines, python_version).items():
        (pin,) = req.specifier
        assert pin.operator == "=="
        pinned[name] = Version(pin.version)
    assert pinned == declared
    # The build compiles against numpy's headers: its lower bound is the dependency's.
    assert floors(PYPROJECT["build-system"]["requires"], python_version)["numpy"] == declared["numpy"]


def test_pip_is_told_the_interpreters_the_package_runs_on():
    # pydantic.v1, which the records are made with, does not support 3.14: pip must refuse there.
    declared = SpecifierSet(PYPROJECT["project"]["requires-python"])
    assert all(f"{version}.0" in declared for version in SUPPORTED)
    assert [v for v in ("3.10.14", "3.14.0", "3.15.0") if v in declared] == []


def test_the_test_command_runs_on_every_declared_interpreter():
    listed = re.search(r"^SUPPORTED=\((.*)\)$", (REPO / "scripts" / "run-tests").read_text(), re.M)
    assert listed and listed[1].split() == SUPPORTED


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
