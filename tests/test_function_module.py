"""`__module__` of the modules' function type: a string on the type (tools that describe the type
read it there), and on each function its own module name, writable and deletable as on a Python
function."""

import typing

from velmora.quantum.optimizer import gradient


def test_type_level_module_is_a_string():
    ftype = type(gradient.parameter_shift_gradient)
    assert isinstance(ftype.__module__, str) and ftype.__module__ == "velmora.quantum"
    assert ftype.__qualname__ == "function"


def test_each_function_keeps_its_own_module():
    fn = gradient.parameter_shift_gradient
    method = gradient.FiniteDiffGradient.gradient
    assert fn.__module__ == method.__module__ == "velmora.quantum.optimizer.gradient"
    assert "return" in typing.get_type_hints(fn)  # annotations resolve in the module named there
    try:
        fn.__module__ = "elsewhere"
        assert fn.__module__ == "elsewhere" and method.__module__ == "velmora.quantum.optimizer.gradient"
        assert "__module__" not in vars(fn)
        del fn.__module__
        assert fn.__module__ is None
        assert type(fn).__module__ == "velmora.quantum"
    finally:
        fn.__module__ = "velmora.quantum.optimizer.gradient"
