// The MemoryError text of state vectors too large to allocate.
#include "bind/state_memory.h"

#include "bind/pyops.h"
#include "core/statevector.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace velmora::bind {

std::string state_memory_error(unsigned n_qubits, unsigned copies) {
    if (copies == 0) return {};
    const std::string what = copies == 1
                                 ? "a state vector of " + std::to_string(n_qubits) + " qubits needs "
                                 : std::to_string(copies) + " state vectors of " + std::to_string(n_qubits) +
                                       " qubits need ";
    nb::object bytes = steal_or_throw(PyNumber_Lshift(nb::int_(16ULL * copies).ptr(), nb::int_(n_qubits).ptr()));
    const std::string needed = what + str(bytes) + " bytes";
    const auto one = core::state_bytes(n_qubits);
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (!one || *one > limit / copies) return needed + ", more than this machine can address";
    const std::uint64_t total = *one * copies;
    const std::uint64_t memory = core::physical_memory_bytes();
    if (memory != 0 && total > memory)
        return needed + ", more than the " + std::to_string(memory) + " bytes of memory of this machine";
    return {};
}

}  // namespace velmora::bind
