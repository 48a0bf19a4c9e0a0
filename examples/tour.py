"""A short tour of velmora.quantum: gates, their matrices and adjoints."""
import numpy as np

from velmora.quantum.ir.digital import gate
from velmora.quantum.ir.scalar import Variable

np.set_printoptions(precision=4, suppress=True)

print("== Gates")
h = gate.H(targets=(0,))
cx = gate.CX(targets=(0, 1))
rx = gate.RX(targets=(1,), params=(Variable("theta"),))
for g in (h, cx, rx):
    print(f"{g!s:10} {g!r}")

print("\nH matrix:\n", h.matrix())
print("CX matrix (control is the most significant bit):\n", cx.matrix().real)

bound = rx.bind(theta=np.pi / 2)
print("\nRX(theta) bound to pi/2:", bound, "matrix:\n", bound.matrix())
print("adjoint of RX(theta):", rx.adjoint(), "params:", rx.adjoint().params)

u = gate.UnitaryGate.from_array((0,), np.array([[0, 1j], [1j, 0]]))
print("\nUnitary gate:", u, "adjoint matrix:\n", u.adjoint().matrix())
