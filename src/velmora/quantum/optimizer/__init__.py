"""Variational optimisation: parameter specifications, gradients, VQE and the QAOA ansatz."""

import importlib as _importlib

__all__ = []

# The submodules are compiled extensions; a build may not have made all of them yet. A missing
# submodule leaves its name out, while any other import error (a missing dependency) propagates.
for _module, _name in (("knobset", "ParameterSpec"), ("vqe", "VQE"), ("qaoa", "QAOAAnsatz")):
    try:
        globals()[_name] = getattr(_importlib.import_module(f".{_module}", __name__), _name)
    except ModuleNotFoundError as _exc:
        if _exc.name != f"{__name__}.{_module}":
            raise
    else:
        __all__.append(_name)

del _importlib, _module, _name
