// The state buffer: its size in bytes, the memory guard, the initial state and copies.
// Conventions: core/statevector.h.
#include "core/state_buffer.h"

#include "core/cgroup_memory.h"
#include "core/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <unistd.h>
#define VELMORA_FORKS 1
#endif
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/sysinfo.h>
#endif

namespace velmora::core {
namespace {

using u64 = std::uint64_t;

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
// Where this process's group lies does not change under it; its files are read at each call. Read
// once, without a lock (two threads may both read it; one keeps its reading): a child of fork
// must not find a reading held by a thread it does not have.
const std::vector<CgroupHierarchy>& own_cgroup() {
    static std::atomic<const std::vector<CgroupHierarchy>*> hierarchies{nullptr};
    const std::vector<CgroupHierarchy>* read = hierarchies.load(std::memory_order_acquire);
    if (read) return *read;
    const auto* made = new std::vector<CgroupHierarchy>(cgroup_hierarchies());
    if (hierarchies.compare_exchange_strong(read, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *read;
}
}  // namespace

std::uint64_t cgroup_memory_bytes() {
    // Set by whoever started the process; read once, as the hierarchies are.
    constexpr u64 kUnread = UINT64_MAX;
    static std::atomic<u64> limit{kUnread};
    u64 read = limit.load(std::memory_order_relaxed);
    if (read == kUnread) {
        read = cgroup_memory(own_cgroup()).limit;
        limit.store(read, std::memory_order_relaxed);
    }
    return read;
}

std::optional<std::uint64_t> cgroup_headroom_bytes() {
    if (cgroup_memory_bytes() == 0) return std::nullopt;
    return cgroup_memory(own_cgroup()).headroom;
}

namespace {

// What /proc/self/statm says this process maps: all of it, what is resident, and its private
// writable memory (data and stack), in bytes.
struct OwnPages {
    u64 mapped = 0, resident = 0, data = 0;
};

bool own_pages(OwnPages& pages) {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    const long page_size = sysconf(_SC_PAGESIZE);
    u64 shared = 0, text = 0, library = 0;
    if (!(statm >> pages.mapped >> pages.resident >> shared >> text >> library >> pages.data) || page_size <= 0)
        return false;
    pages.mapped *= static_cast<u64>(page_size);
    pages.resident *= static_cast<u64>(page_size);
    pages.data *= static_cast<u64>(page_size);
    return true;
#else
    (void)pages;
    return false;
#endif
}

u64 swap_bytes() {
#if defined(__linux__)
    struct sysinfo info{};
    if (sysinfo(&info) == 0) return static_cast<u64>(info.totalswap) * info.mem_unit;
#endif
    return 0;
}

// This process's soft limit `resource` (RLIMIT_AS, RLIMIT_DATA); nullopt when it has none.
std::optional<u64> rlimit_of(int resource) {
#if defined(__linux__)
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<u64>(limit.rlim_cur);
#else
    (void)resource;
    return std::nullopt;
#endif
}

// What `limit` leaves beside `used` (all of it when `used` could not be read).
u64 left_beside(u64 limit, bool read, u64 used) { return !read ? limit : used < limit ? limit - used : 0; }

}  // namespace

namespace {

// What the runs in flight have reserved, and the part of it they have not mapped yet.
std::atomic<u64> g_reserved{0}, g_reserved_unmapped{0};
// The calling thread's reservations, innermost first (each links to the one before).
thread_local const MemoryReservation* t_innermost = nullptr;

u64 less(u64 a, u64 b) { return a > b ? a - b : 0; }

// The admission lock, in storage that a child of fork can make afresh.
std::mutex g_admission;
bool g_admission_held_for_fork = false;

#if VELMORA_FORKS
// Fork. The child has only the thread that forked: the runs of the other threads never return
// there, so only that thread's reservations still count, and the admission lock, if another thread
// held it, is never released. The forking thread takes the lock for the fork when it is free (the
// child and the parent then release it); when it is held (by a thread that plans a run, which no
// fork interrupts on its own thread) the child makes a new one.
void take_admission_for_fork() { g_admission_held_for_fork = g_admission.try_lock(); }

void release_admission_after_fork() {
    if (std::exchange(g_admission_held_for_fork, false)) g_admission.unlock();
}

void keep_own_runs_in_child() {
    if (g_admission_held_for_fork) release_admission_after_fork();
    else new (&g_admission) std::mutex;
    u64 reserved = 0, unmapped = 0;
    for (const MemoryReservation* r = t_innermost; r; r = r->outer()) {
        reserved += r->bytes();
        unmapped += r->unmapped();
    }
    g_reserved.store(reserved);
    g_reserved_unmapped.store(unmapped);
}
#endif

// Registers the fork handlers before the first reservation or admission.
void handle_fork_once() {
#if VELMORA_FORKS
    static std::atomic<bool> registered{false};
    if (!registered.load(std::memory_order_acquire) && !registered.exchange(true))
        pthread_atfork(&take_admission_for_fork, &release_admission_after_fork, &keep_own_runs_in_child);
#endif
}

}  // namespace

MemoryReservation::MemoryReservation(std::uint64_t bytes)
    : bytes_(bytes), unmapped_(bytes), outer_((handle_fork_once(), t_innermost)), linked_(true) {
    g_reserved += bytes;
    g_reserved_unmapped += bytes;
    t_innermost = this;
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept { *this = std::move(other); }

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = std::exchange(other.bytes_, 0);
        unmapped_ = std::exchange(other.unmapped_, 0);
        outer_ = std::exchange(other.outer_, nullptr);
        linked_ = std::exchange(other.linked_, false);
        if (t_innermost == &other) t_innermost = this;
    }
    return *this;
}

MemoryReservation::~MemoryReservation() { release(); }

void MemoryReservation::release() {
    g_reserved -= bytes_;
    g_reserved_unmapped -= unmapped_;
    if (linked_ && t_innermost == this) t_innermost = outer_;
    bytes_ = unmapped_ = 0;
    outer_ = nullptr;
    linked_ = false;
}

const MemoryReservation* MemoryReservation::innermost() { return t_innermost; }

void MemoryReservation::mapped(std::uint64_t bytes) {
    const u64 now = std::min(bytes, unmapped_);
    unmapped_ -= now;
    g_reserved_unmapped -= now;
}

std::unique_lock<std::mutex> admission_lock() {
    handle_fork_once();
    return std::unique_lock<std::mutex>(g_admission);
}

MemoryRoom memory_room(bool large, Reservations reservations) {
    MemoryRoom room;
    room.reserved = g_reserved.load();
    room.reserved_unmapped = g_reserved_unmapped.load();
    if (const MemoryReservation* own = t_innermost; own && reservations == Reservations::other_runs) {
        room.reserved = less(room.reserved, own->bytes());
        room.reserved_unmapped = less(room.reserved_unmapped, own->unmapped());
    }
    room.physical = physical_memory_bytes();
    room.cgroup_limit = cgroup_memory_bytes();
    room.large = large;
    // The process's own pages are read only where they count: under an address-space or data
    // limit, and for a large request.
#if defined(__linux__)
    const std::optional<u64> as_limit = rlimit_of(RLIMIT_AS), data_limit = rlimit_of(RLIMIT_DATA);
#else
    const std::optional<u64> as_limit, data_limit;
#endif
    OwnPages pages;
    const bool read = (as_limit || data_limit || large) && own_pages(pages);
    if (as_limit) room.address_space = less(left_beside(*as_limit, read, pages.mapped), room.reserved_unmapped);
    if (data_limit) room.data_space = less(left_beside(*data_limit, read, pages.data), room.reserved_unmapped);
    if (large) {
        if (read) room.resident = pages.resident + room.reserved;
        room.swap = swap_bytes();
        room.headroom = cgroup_headroom_bytes();
        if (room.headroom) room.headroom = less(*room.headroom, room.reserved);
    }
    return room;
}

std::string MemoryRoom::refusal(std::optional<std::uint64_t> bytes) const {
    const std::uint64_t addressable = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (!bytes || *bytes > addressable) return ", more than this machine can address";
    if (physical != 0 && *bytes > physical) {
        return ", more than the " + std::to_string(physical) + " bytes of memory of this machine";
    }
    const bool checked_large = large && *bytes >= kLargeRequest;
    // The readings are what is left once the runs in flight have what they reserved.
    const auto beside = [](u64 held) {
        return held == 0 ? std::string() : " beside the " + std::to_string(held) + " bytes reserved by runs in progress";
    };
    if (checked_large && physical != 0 && resident) {
        const u64 total = physical + swap, left = *resident < total ? total - *resident : 0;
        if (*bytes > left) {
            return ", more than the " + std::to_string(left) + " bytes of this machine's " +
                   (swap != 0 ? "memory and swap" : "memory") + " left beside the " +
                   std::to_string(*resident - reserved) + " bytes this process holds" +
                   (reserved == 0 ? "" : " and the " + std::to_string(reserved) + " bytes reserved by runs in progress");
        }
    }
    if (cgroup_limit != 0 && *bytes > cgroup_limit) {
        return ", more than the " + std::to_string(cgroup_limit) + " bytes of this process's memory limit";
    }
    if (checked_large && headroom && *bytes > *headroom) {
        return ", more than the " + std::to_string(*headroom) + " bytes left under this process's memory limit of " +
               std::to_string(cgroup_limit) + " bytes" + beside(reserved);
    }
    if (address_space && *bytes > *address_space) {
        return ", more than the " + std::to_string(*address_space) + " bytes of address space left to this process" +
               beside(reserved_unmapped);
    }
    if (data_space && *bytes > *data_space) {
        return ", more than the " + std::to_string(*data_space) + " bytes of data space left to this process" +
               beside(reserved_unmapped);
    }
    return {};
}

std::string memory_refusal(std::optional<std::uint64_t> bytes, Reservations reservations) {
    return memory_room(bytes && *bytes >= kLargeRequest, reservations).refusal(bytes);
}

void set_basis_state(amplitude* state, unsigned n_qubits, std::uint64_t index) {
    parallel_pieces(state_dimension(n_qubits), 1, [state](u64 first, u64 last) {
        std::fill(state + first, state + last, amplitude(0.0, 0.0));
    });
    state[index] = amplitude(1.0, 0.0);
}

void copy_state(amplitude* to, const amplitude* from, unsigned n_qubits) {
    parallel_pieces(state_dimension(n_qubits), 1, [to, from](u64 first, u64 last) {
        std::copy(from + first, from + last, to + first);
    });
}

}  // namespace velmora::core
