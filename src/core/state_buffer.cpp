// The state buffer: its size in bytes, the memory guard, the initial state and copies.
// Conventions: core/statevector.h.
#include "core/state_buffer.h"

#include "core/cgroup_memory.h"
#include "core/interrupt.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <limits>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

// Smaller requests are not checked against the cgroup's headroom: reading the group's files takes
// tens of microseconds, more than writing a state of a few MiB, and a group that close to its limit
// fails in the interpreter's own allocations as soon.
constexpr u64 kHeadroomCheckedFrom = u64{16} << 20;

}  // namespace

std::optional<std::uint64_t> state_bytes(unsigned n_qubits) {
    if (n_qubits >= 60) return std::nullopt;
    return std::uint64_t{16} << n_qubits;
}

std::uint64_t physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    }
#endif
    return 0;
}

namespace {
// Where this process's group lies does not change under it; its files are read at each call.
const std::vector<CgroupHierarchy>& own_cgroup() {
    static const std::vector<CgroupHierarchy> hierarchies = cgroup_hierarchies();
    return hierarchies;
}
}  // namespace

std::uint64_t cgroup_memory_bytes() {
    // Set by whoever started the process; read once.
    static const std::uint64_t limit = cgroup_memory(own_cgroup()).limit;
    return limit;
}

std::optional<std::uint64_t> cgroup_headroom_bytes() {
    if (cgroup_memory_bytes() == 0) return std::nullopt;
    return cgroup_memory(own_cgroup()).headroom;
}

std::optional<std::uint64_t> address_space_left() {
#if defined(__linux__)
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::uint64_t pages = 0;
    std::ifstream statm("/proc/self/statm");
    const long page_size = sysconf(_SC_PAGESIZE);
    if (!(statm >> pages) || page_size <= 0) return static_cast<std::uint64_t>(limit.rlim_cur);
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(page_size);
    return mapped < limit.rlim_cur ? static_cast<std::uint64_t>(limit.rlim_cur) - mapped : 0;
#else
    return std::nullopt;
#endif
}

std::string memory_refusal(std::optional<std::uint64_t> bytes) {
    const std::uint64_t addressable = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (!bytes || *bytes > addressable) return ", more than this machine can address";
    const std::uint64_t memory = physical_memory_bytes();
    if (memory != 0 && *bytes > memory) {
        return ", more than the " + std::to_string(memory) + " bytes of memory of this machine";
    }
    const std::uint64_t cgroup = cgroup_memory_bytes();
    if (cgroup != 0 && *bytes > cgroup) {
        return ", more than the " + std::to_string(cgroup) + " bytes of this process's memory limit";
    }
    const auto headroom = *bytes >= kHeadroomCheckedFrom ? cgroup_headroom_bytes() : std::nullopt;
    if (headroom && *bytes > *headroom) {
        return ", more than the " + std::to_string(*headroom) + " bytes left under this process's memory limit of " +
               std::to_string(cgroup) + " bytes";
    }
    const auto left = address_space_left();
    if (left && *bytes > *left) {
        return ", more than the " + std::to_string(*left) + " bytes of address space left to this process";
    }
    return {};
}

void set_basis_state(amplitude* state, unsigned n_qubits, std::uint64_t index) {
    in_pieces(state_dimension(n_qubits), 1, [state](u64 first, u64 last) {
        std::fill(state + first, state + last, amplitude(0.0, 0.0));
    });
    state[index] = amplitude(1.0, 0.0);
}

void copy_state(amplitude* to, const amplitude* from, unsigned n_qubits) {
    in_pieces(state_dimension(n_qubits), 1, [to, from](u64 first, u64 last) {
        std::copy(from + first, from + last, to + first);
    });
}

}  // namespace velmora::core
