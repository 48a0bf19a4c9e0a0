// Layer assignment of the circuit drawing: which column each instruction goes into. Layer 0 is the
// leftmost column.
#pragma once

#include "core/export.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::core {

// Greedy layer assignment. Each instruction is placed, in circuit order, into the first layer after
// the last layer used on any wire it occupies (layer 0 when none of them is used yet, and always
// when it occupies no wire); then each of its wires records that layer.
//
// Wires are numbered by the caller from 0 up, one number per distinct wire; the assigner keeps one
// last-layer entry per wire. Which wires an instruction occupies is the caller's choice: the
// drawing gives a gate its targets and a measurement its measured qubits, so a wire between two
// targets stays free.
class VELMORA_CORE_API LayerAssigner {
public:
    // The layer of the next instruction, which occupies `wires` (a wire may repeat); records it on
    // those wires.
    std::int64_t place(std::span<const std::size_t> wires);

private:
    std::vector<std::int64_t> last_layer_;  // per wire; -1: not used yet
};

}  // namespace velmora::core
