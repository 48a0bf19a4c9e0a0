// Passes over a state shared across cores. A pass is cut into consecutive pieces of an index range;
// the pieces run on a pool of threads made once per process, the calling thread among them. Each
// index is handled by exactly one piece and a piece computes its outputs exactly as a single thread
// would, so the results do not depend on the number of threads.
//
// Only the calling thread counts work and asks about a stop (core/interrupt.h): the pool's threads
// never do. Between its pieces it counts the work of every piece finished, its own and the
// others', so the questions come as often for the same work as on one thread. The stop hook itself
// is asked only while none of the threads is inside the pass: inside it the caller reads the
// installed notice, and when a question is due there (and the notice says a stop may be wanted)
// the pass stops handing out pieces, waits for its threads, asks the hook, and hands out the rest
// if the hook lets it go on. When the hook asks to stop, the pieces already started are finished,
// the rest are not run, and Interrupted is thrown.
//
// The number of threads: set_pass_threads() when called with a non-zero count (tests, benchmarks),
// else VELMORA_NUM_THREADS, else OMP_NUM_THREADS, else the CPUs this process may use (its affinity
// mask and its cgroup's CPU quota), read at the first pass that asks (core/thread_count.h). 1 runs
// every pass on the calling thread. The threads are made at the first pass that uses them and kept
// for the life of the process (a child of fork makes its own, and a pass that was running on the
// forking thread ends there on that thread alone); one that cannot be made is done without. A
// piece is at most about kPollWork work units.
#pragma once

#include "core/export.h"

#include "core/interrupt.h"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace velmora::core {

// Work (in count_work units, about one amplitude each) from which a pass is shared across threads.
inline constexpr std::uint64_t kParallelWork = std::uint64_t{1} << 15;

// The number of threads a pass may use now (at least 1).
VELMORA_CORE_API unsigned pass_threads();

// Sets that number for the passes that follow (0: back to what the environment says).
VELMORA_CORE_API void set_pass_threads(unsigned threads);

// The bytes of memory that making the pool's threads for pass_threads() would still map (their
// stacks, guard pages and the room beside them); 0 once they exist, or when no more will be made.
VELMORA_CORE_API std::uint64_t pool_pending_bytes();

// The same for a run on a state of n qubits: 0 when no pass over such a state is shared, so that the
// pool is counted only where the run may make it.
inline std::uint64_t pool_pending_bytes(unsigned n_qubits) {
    return n_qubits < 64 && (std::uint64_t{1} << n_qubits) >= kParallelWork ? pool_pending_bytes() : 0;
}

namespace detail {
using PieceFn = void (*)(void* context, std::uint64_t first, std::uint64_t last);
VELMORA_CORE_API void run_pieces(std::uint64_t count, std::uint64_t cost, PieceFn fn, void* context);
}  // namespace detail

// Calls body(first, last) over consecutive pieces covering [0, count), counting `cost` work units
// per index on the calling thread. When count * cost reaches kParallelWork and more than one
// thread is allowed, pieces run at once on the pool; body must then be safe to call concurrently
// on disjoint ranges, must not throw, and must not touch the interpreter. Nor should it allocate
// (a thread's first allocation makes it an arena of its own) or use a thread_local variable (a
// thread's first use of one in a loaded module allocates it, and the process aborts if that fails).
template <class Body>
void parallel_pieces(std::uint64_t count, std::uint64_t cost, Body&& body) {
    using B = std::remove_reference_t<Body>;
    detail::run_pieces(
        count, cost,
        [](void* context, std::uint64_t first, std::uint64_t last) { (*static_cast<B*>(context))(first, last); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace velmora::core
