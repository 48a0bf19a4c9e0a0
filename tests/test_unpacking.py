"""Every place that unpacks `a, b, ... = item` raises what the interpreter raises for that item."""

import pytest

from velmora.quantum.ir.digital import gate
from velmora.quantum.optimizer.qaoa import QAOAAnsatz


class RefusesIteration:
    def __iter__(self):
        raise TypeError("refuses to be iterated")


BAD_ITEMS = [
    pytest.param(lambda: 5, id="non-iterable"),
    pytest.param(RefusesIteration, id="iter-raises-TypeError"),
    pytest.param(lambda: iter(range(9)), id="too-many"),
    pytest.param(lambda: iter(()), id="too-few"),
]


def interpreter_error(item, n):
    names = ", ".join(f"v{k}" for k in range(n))
    with pytest.raises((TypeError, ValueError)) as info:
        exec(f"{names}, = item", {"item": item})
    return type(info.value), str(info.value)


def qaoa_edge(item):
    QAOAAnsatz(3, [item], 1)


def unitary_pair(item):
    g = gate.UnitaryGate(targets=(0,), unitary=[[(1.0, 0.0)]])
    object.__setattr__(g, "unitary", ((item,),))
    g.matrix()


def rx_params(item):
    class Odd(gate.RX):
        def _eval_params(self, **kwargs):
            return item

    Odd(targets=(0,), params=(0.1,)).matrix()


@pytest.mark.parametrize("make_item", BAD_ITEMS)
@pytest.mark.parametrize("use, n", [(qaoa_edge, 3), (unitary_pair, 2), (rx_params, 1)])
def test_unpacking_errors_match_the_interpreter(use, n, make_item):
    expected = interpreter_error(make_item(), n)
    with pytest.raises((TypeError, ValueError)) as info:
        use(make_item())
    assert (type(info.value), str(info.value)) == expected
