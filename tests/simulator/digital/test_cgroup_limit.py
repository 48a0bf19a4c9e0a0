"""A process in a memory-limited control group below the hierarchy's root gets a MemoryError that
names the limit before a state is allocated, instead of being killed by the kernel.

The cases make a child group of this process's own cgroup v1 memory group and run a subprocess in
it; they are skipped where that is not permitted (no v1 memory controller, not root, a read-only
cgroup file system).
"""

import contextlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator
from circuits import rounds_circuit

LIMIT = 256 * 2**20
REFERENCE = Path(__file__).parents[2] / "reference"

CHILD = """
import os, sys
from pathlib import Path
Path(sys.argv[1], "cgroup.procs").write_text(str(os.getpid()))
import numpy as np
from velmora.quantum.ir.digital.circuit import DigitalCircuit
from velmora.quantum.ir.digital.gate import H
from velmora.quantum.simulator.digital.ketrun import DigitalStatevectorSimulator as Sim

held = np.ones(int(sys.argv[3]) * 2**20, dtype=np.uint8)  # pages touched, charged to the group
try:
    Sim(DigitalCircuit(n_qubits=int(sys.argv[2]), instructions=(H(targets=(0,)),))).statevector()
    print("allocated")
except MemoryError as e:
    print(e)
"""


def own_v1_memory_group():
    """This process's folder in the cgroup v1 memory hierarchy, or None."""
    paths = [line.split(":", 2)[2] for line in Path("/proc/self/cgroup").read_text().splitlines()
             if "memory" in line.split(":")[1].split(",")]
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        fstype, options = fields[fields.index("-") + 1], fields[-1].split(",")
        root, point = fields[3].rstrip("/"), fields[4]
        if paths and fstype == "cgroup" and "memory" in options and (paths[0] + "/").startswith(root + "/"):
            return Path(point + paths[0][len(root):].rstrip("/"))
    return None


def remove(*folders):
    for folder in folders:
        with contextlib.suppress(OSError):
            folder.rmdir()


@pytest.fixture
def limited_group():
    """A group limited to LIMIT bytes with an unlimited group inside it; removed afterwards."""
    try:
        own = own_v1_memory_group()
    except OSError:
        own = None
    if own is None:
        pytest.skip("no cgroup v1 memory controller")
    group = own / f"velmora-test-{os.getpid()}"
    try:
        group.mkdir()
        (group / "memory.limit_in_bytes").write_text(str(LIMIT))
        (group / "inner").mkdir()
    except OSError as e:
        remove(group / "inner", group)
        pytest.skip(f"no memory-limited cgroup can be made here: {e}")
    yield group
    remove(group / "inner", group)


@pytest.mark.parametrize(
    "where, n, held_mib, text",
    [
        # 512 MiB in a group of 256 MiB.
        ("", 25, 0, "a state vector of 25 qubits needs 536870912 bytes, more than the 268435456 bytes of "
                    "this process's memory limit"),
        # 128 MiB within the limit, set on the parent, which the process already fills beyond half.
        ("inner", 23, 160, "a state vector of 23 qubits needs 134217728 bytes, more than the "),
    ],
    ids=["above the limit of the group", "above what the parent's limit leaves"],
)
def test_a_cgroup_limit_is_a_memory_error_before_allocating(limited_group, where, n, held_mib, text):
    done = subprocess.run([sys.executable, "-c", CHILD, str(limited_group / where), str(n), str(held_mib)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr}"
    assert done.stdout.startswith(text)
    if where:
        assert done.stdout.rstrip().endswith(f"bytes left under this process's memory limit of {LIMIT} bytes")


RUN_IN_GROUP = """
import os, sys
from pathlib import Path
Path(sys.argv[1], "cgroup.procs").write_text(str(os.getpid()))
from velmora.quantum.simulator.digital import ketrun
sys.path.insert(0, sys.argv[2])
from circuits import rounds_circuit
from ketrun_test_api import walk_figures
memory = ketrun.DigitalStatevectorSimulator(rounds_circuit(22, 4), seed=5).run(20).memory
print(walk_figures()[1], " ".join(memory))
"""


def test_a_run_takes_the_pool_that_the_cgroup_leaves(limited_group):
    # Four mid-circuit measurements on 22 qubits: a state per level and the draw's squared
    # magnitudes (354 MiB) do not fit in the group's 256 MiB beside the interpreter; two states
    # (128 MiB) do, and give the same bitstrings.
    expected = DigitalStatevectorSimulator(rounds_circuit(22, 4), seed=5).run(20).memory
    done = subprocess.run([sys.executable, "-c", RUN_IN_GROUP, str(limited_group), str(REFERENCE)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr}"
    pool, memory = done.stdout.split(" ", 1)
    assert 2 <= int(pool) < 5 and memory.split() == expected
