"""What the simulator module offers benchmarks and tests beside its Python interface: a table of C
entries in its `_C_TEST_API` capsule, called here through ctypes.

    set_walk_limits(block_bytes, share_bytes)  the bytes of a block of shots and the share of the
                                               pool for the runs that follow (0: the defaults)
    last_memory_check()                        the bytes the last memory check of a run or of
                                               statevector() admitted (0: none, or a refusal)
    walk_figures()                             what the last run's walk did: the bytes counted, the
                                               states in the pool, the share, the blocks, the nodes
                                               built and the nodes computed again
"""

import ctypes

from velmora.quantum.simulator.digital import ketrun

_CAPSULE = b"velmora.quantum.simulator.digital.ketrun._C_TEST_API"


class _Table(ctypes.Structure):
    _fields_ = [
        ("shot_walk_limits", ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_uint64)),
        ("last_memory_check", ctypes.CFUNCTYPE(ctypes.c_uint64)),
        ("shot_walk_last_run", ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint64))),
    ]


# PyCapsule_GetPointer with its own prototype (ctypes.pythonapi's entry is shared by every user).
_capsule_pointer = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object, ctypes.c_char_p)(
    ("PyCapsule_GetPointer", ctypes.pythonapi)
)
_TABLE = _Table.from_address(_capsule_pointer(ketrun._C_TEST_API, _CAPSULE))


def set_walk_limits(block_bytes, share_bytes):
    _TABLE.shot_walk_limits(block_bytes, share_bytes)


def last_memory_check():
    return _TABLE.last_memory_check()


def walk_figures():
    figures = (ctypes.c_uint64 * 6)()
    _TABLE.shot_walk_last_run(figures)
    return list(figures)
