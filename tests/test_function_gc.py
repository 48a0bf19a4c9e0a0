"""The functions the modules create from C++ take part in garbage collection as Python functions
do: a reference cycle through a function's __dict__ is freed."""

import gc
import weakref

from velmora.quantum.ir.digital import serialize
from velmora.quantum.ir.digital.gate import RX


def test_cycle_through_a_function_dict_is_freed():
    ser, deser = serialize._make_parametric_serializer(RX)  # two new functions
    assert gc.is_tracked(ser) and gc.is_tracked(deser)
    ser.me = ser  # the function, its __dict__, the function
    deser.box = [deser, ser]  # through a list held in the __dict__
    refs = [weakref.ref(ser), weakref.ref(deser)]
    del ser, deser
    gc.collect()
    assert [r() for r in refs] == [None, None]
