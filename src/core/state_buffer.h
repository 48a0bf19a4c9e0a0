// The state buffer: the amplitude type, the size of an n-qubit state in amplitudes and in bytes,
// the memory guard that says whether such a state can be allocated, the initial state and copies.
// Conventions (index order, exactness against numpy, interruption): core/statevector.h.
#pragma once

#include "core/export.h"

#include <complex>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::core {

using amplitude = std::complex<double>;

// Number of amplitudes of an n-qubit state, 2^n (n < 64).
constexpr std::uint64_t state_dimension(unsigned n_qubits) { return std::uint64_t{1} << n_qubits; }

// Bytes of one n-qubit state vector, 16 * 2^n; nullopt when that does not fit in 64 bits (n >= 60).
VELMORA_CORE_API std::optional<std::uint64_t> state_bytes(unsigned n_qubits);

// Physical memory of this machine in bytes; 0 when the system does not tell.
VELMORA_CORE_API std::uint64_t physical_memory_bytes();

// The memory limit of this process's control group: the least over its group and the group's
// ancestors, cgroup v2 and v1 (core/cgroup_memory.h); 0 when there is none or the system does not
// tell. Read once.
VELMORA_CORE_API std::uint64_t cgroup_memory_bytes();

// What that limit leaves now beside the usage: the least of limit - usage over the same groups
// (inactive file pages count as free); nullopt when there is no limit.
VELMORA_CORE_API std::optional<std::uint64_t> cgroup_headroom_bytes();

// Requests of this many bytes and more are also checked against what the process already holds
// and what its cgroup's limit leaves: reading those takes tens of microseconds, more than writing
// a state of a few MiB, and a process that close to its limit fails in the interpreter's own
// allocations as soon.
inline constexpr std::uint64_t kLargeRequest = std::uint64_t{16} << 20;

// What bounds a request for memory now, as read from the system at one moment.
struct VELMORA_CORE_API MemoryRoom {
    std::uint64_t physical = 0;      // the machine's physical memory; 0: unknown
    std::uint64_t swap = 0;          // and its swap
    std::uint64_t cgroup_limit = 0;  // the process's cgroup limit; 0: none
    std::optional<std::uint64_t> address_space;  // left under RLIMIT_AS; nullopt: no limit
    std::optional<std::uint64_t> data_space;     // private writable memory left under RLIMIT_DATA
    // Read for large requests only (`large`):
    bool large = false;
    std::optional<std::uint64_t> resident;  // what this process holds in memory now
    std::optional<std::uint64_t> headroom;  // what the cgroup's limit leaves beside its usage
    // What the runs in flight in this process have reserved (MemoryReservation), already taken from
    // the readings above: all of it from the resident memory and the cgroup's headroom, the part not
    // mapped yet from the address and data space.
    std::uint64_t reserved = 0;
    std::uint64_t reserved_unmapped = 0;

    // Empty when `bytes` (nullopt: more than 64 bits can count) can be allocated at once; otherwise
    // why not, worded to follow "... need(s) N bytes": the request overflows the address space, or
    // exceeds the machine's physical memory, the machine's memory and swap less what the process
    // holds, the cgroup limit, what that limit leaves, or the address or data space left (ulimit -v,
    // ulimit -d: private anonymous mappings count against both). The readings of
    // large requests count only for requests of kLargeRequest bytes and more.
    std::string refusal(std::optional<std::uint64_t> bytes) const;
    bool fits(std::uint64_t bytes) const { return refusal(bytes).empty(); }
};

// Whose reservations the readings take as held: every run's (the check of a run about to reserve),
// or every run's but the innermost reservation of the calling thread (the check of one allocation
// of the run in progress there, which that reservation counted).
enum class Reservations { every_run, other_runs };

// The readings now, less what runs in flight have reserved; `large` adds those of large requests.
VELMORA_CORE_API MemoryRoom memory_room(bool large, Reservations reservations = Reservations::other_runs);

// memory_room(...).refusal(bytes), reading what a request of that size is checked against.
VELMORA_CORE_API std::string memory_refusal(std::optional<std::uint64_t> bytes,
                                            Reservations reservations = Reservations::other_runs);

// What a run counted before it started, reserved until it returns: the memory checks of other runs
// in this process (memory_room) take it as held, so that a second run checked while the first has
// not yet allocated everything it counted cannot take the same memory. The part the run has since
// mapped (mapped()) is in the address and data space that the readings see, and is taken from
// them once only.
class VELMORA_CORE_API MemoryReservation {
public:
    MemoryReservation() = default;
    explicit MemoryReservation(std::uint64_t bytes);
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation();

    // `bytes` of the reservation are now mapped by the run (the most that is left, when more).
    void mapped(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t unmapped() const { return unmapped_; }

    // The innermost reservation made on the calling thread and not yet ended (nullptr: none), and
    // the one made there before this one.
    static const MemoryReservation* innermost();
    const MemoryReservation* outer() const { return outer_; }

private:
    void release();
    std::uint64_t bytes_ = 0, unmapped_ = 0;
    const MemoryReservation* outer_ = nullptr;  // the thread's innermost before this one
    bool linked_ = false;                       // this is on its thread's chain
};

// Held while a run reads the room, plans and reserves: the checks of two runs never interleave,
// so that both cannot count the same memory as free. In a child of fork it is free, and only the
// reservations of the thread that forked are held.
VELMORA_CORE_API std::unique_lock<std::mutex> admission_lock();


// Writes the basis state `index`: amplitude 1 there and 0 elsewhere (index 0: every qubit 0).
VELMORA_CORE_API void set_basis_state(amplitude* state, unsigned n_qubits, std::uint64_t index = 0);

// Copies the 2^n amplitudes of `from` into `to` (buffers that do not overlap).
VELMORA_CORE_API void copy_state(amplitude* to, const amplitude* from, unsigned n_qubits);

}  // namespace velmora::core
