// The MemoryError text of state vectors too large to allocate.
#include "bind/state_memory.h"

#include "bind/pyops.h"
#include "core/shot_walk.h"
#include "core/state_buffer.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace velmora::bind {

std::string state_memory_error(unsigned n_qubits, unsigned copies) {
    // Zero copies asks for nothing to allocate, so there is no error text.
    if (copies == 0) return {};
    const auto one = core::state_bytes(n_qubits);
    std::optional<std::uint64_t> total;
    // `total` stays empty when `state_bytes` gives no count or when the product of it and `copies`
    // would pass the uint64 range.
    if (one && *one <= std::numeric_limits<std::uint64_t>::max() / copies) total = *one * copies;
    const std::string refusal = core::memory_refusal(total);
    // An empty refusal means the allocation fits, so no error text is made.
    if (refusal.empty()) return {};
    const std::string what = copies == 1
                                 ? "a state vector of " + std::to_string(n_qubits) + " qubits needs "
                                 : std::to_string(copies) + " state vectors of " + std::to_string(n_qubits) +
                                       " qubits need ";
    // The byte count is built as a Python int, `16 * copies << n`, so it stays exact beyond
    // uint64: 2 copies of 70 qubits give 32 * 2^70.
    nb::object bytes = steal_or_throw(PyNumber_Lshift(nb::int_(16ULL * copies).ptr(), nb::int_(n_qubits).ptr()));
    return what + str(bytes) + " bytes" + refusal;
}

std::string run_memory_needs(const core::ShotWalkPlan& plan) {
    const unsigned n = plan.shape.n_qubits;
    const std::uint64_t bytes = plan.bytes, one = *core::state_bytes(n);  // n < 60 in a plan
    const std::uint64_t states = (plan.states + plan.shape.numpy_states) * one + plan.draw_bytes;
    // States take less than half of the bytes, so the text counts bytes, not state vectors.
    if (states < bytes - states) {
        const std::uint64_t shots = plan.shape.shots;
        return "a run of " + std::to_string(shots) + (shots == 1 ? " shot on " : " shots on ") + std::to_string(n) +
               (n == 1 ? " qubit needs " : " qubits needs ") + std::to_string(bytes) + " bytes";
    }
    // The number of states, cut after two decimals or after the first that is not 0 (the bytes are
    // exact; the small arrays of the draws make the exact fraction long).
    std::string count = std::to_string(bytes / one);
    // Kept in 128 bits because `rest * 10` can pass 64 bits when `one` is 2^63.
    unsigned __int128 rest = bytes % one;
    std::string decimals;
    // For 2.5 states, rest is 0.5 * one, which gives the digit 5 and then rest 0. For 0.004 the
    // loop keeps going past two zeros until the digit 4.
    while (rest != 0 && (decimals.size() < 2 || decimals.find_first_not_of('0') == std::string::npos)) {
        rest *= 10;
        decimals += static_cast<char>('0' + static_cast<int>(rest / one));
        rest %= one;
    }
    // When every digit is 0, find_last_not_of gives npos, and npos + 1 wraps to 0, which erases
    // them all.
    decimals.erase(decimals.find_last_not_of('0') + 1);
    if (!decimals.empty()) count += '.' + decimals;
    const std::string what = bytes == one ? "a state vector of " + std::to_string(n) + " qubits needs "
                                          : count + " state vectors of " + std::to_string(n) + " qubits need ";
    return what + std::to_string(bytes) + " bytes";
}

}  // namespace velmora::bind
