// The MemoryError text of state vectors too large to allocate.
#include "bind/state_memory.h"

#include "bind/pyops.h"
#include "core/statevector.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace velmora::bind {

std::string state_memory_error(unsigned n_qubits, unsigned copies) {
    if (copies == 0) return {};
    const auto one = core::state_bytes(n_qubits);
    std::optional<std::uint64_t> total;
    if (one && *one <= std::numeric_limits<std::uint64_t>::max() / copies) total = *one * copies;
    const std::string refusal = core::memory_refusal(total);
    if (refusal.empty()) return {};
    const std::string what = copies == 1
                                 ? "a state vector of " + std::to_string(n_qubits) + " qubits needs "
                                 : std::to_string(copies) + " state vectors of " + std::to_string(n_qubits) +
                                       " qubits need ";
    nb::object bytes = steal_or_throw(PyNumber_Lshift(nb::int_(16ULL * copies).ptr(), nb::int_(n_qubits).ptr()));
    return what + str(bytes) + " bytes" + refusal;
}

}  // namespace velmora::bind
