// Unit tests of the drawing's layer assignment: which column each instruction goes into, given the
// wires it occupies.
// A standalone program: prints one line per failure and a closing "N passed, N failed" line, and
// exits non-zero when a test failed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness.h"
#include "core/circuit_layout.h"

using namespace velmora::core;

namespace {

using Wires = std::vector<std::size_t>;
using Layers = std::vector<std::int64_t>;

Layers assign(const std::vector<Wires>& circuit) {
    LayerAssigner a;
    Layers out;
    for (const Wires& w : circuit) out.push_back(a.place(w));
    return out;
}

TEST(layers_of_small_circuits) {
    struct Case {
        std::vector<Wires> circuit;
        Layers layers;
    };
    const Case cases[] = {
        {{}, {}},
        // H 0, H 1, CX (0,1), measure 0.
        {{{0}, {1}, {0, 1}, {0}}, {0, 0, 1, 2}},
        // CX on (0, 2) leaves wire 1 free for a later gate on it.
        {{{0, 2}, {1}}, {0, 0}},
        // An instruction occupying no wire goes into layer 0 and blocks nothing.
        {{{0}, {}, {0}}, {0, 0, 1}},
        {{{}, {}}, {0, 0}},
        // A measurement of separate wires waits for the latest of them only.
        {{{0}, {0}, {0, 3}, {1, 2}}, {0, 1, 2, 0}},
        // A wire repeated within one instruction counts once.
        {{{1, 1}, {1}}, {0, 1}},
        // Wires first seen in any order, far past the ones used so far.
        {{{7}, {2, 7}, {5}}, {0, 1, 0}},
    };
    for (const Case& c : cases) CHECK(assign(c.circuit) == c.layers);
}

}  // namespace

int main() { return harness::run_all(); }
