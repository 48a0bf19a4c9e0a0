"""Inverse-gate cancellation written out plainly, by full sweeps: the reference the pass's tests
compare against, and the benchmark's plain implementation. Quadratic on a mirror circuit, which it
unwinds one layer per sweep."""


def naive_cancel(nodes, is_pair):
    """Full sweeps until one drops nothing: the rule written out plainly."""
    nodes = list(nodes)
    while True:
        out, i, changed = [], 0, False
        while i < len(nodes):
            if i + 1 < len(nodes) and is_pair(nodes[i], nodes[i + 1]):
                i, changed = i + 2, True
            else:
                out.append(nodes[i])
                i += 1
        nodes = out
        if not changed:
            return nodes
