"""Variational optimisation: parameter names and vectors, gradients, VQE and the QAOA ansatz."""

from .knobset import ParameterSpec
from .qaoa import QAOAAnsatz
from .vqe import VQE

__all__ = ["ParameterSpec", "VQE", "QAOAAnsatz"]
