// Passes shared across cores (see parallel.h). For now every pass runs on the calling thread.
#include "core/parallel.h"

#include <atomic>

namespace velmora::core {
namespace {
std::atomic<unsigned> g_threads{0};
}

unsigned pass_threads() {
    const unsigned t = g_threads.load(std::memory_order_relaxed);
    return t ? t : 1;
}

void set_pass_threads(unsigned threads) { g_threads.store(threads, std::memory_order_relaxed); }

namespace detail {
void run_pieces(std::uint64_t count, std::uint64_t cost, PieceFn fn, void* context) {
    in_pieces(count, cost, [&](std::uint64_t first, std::uint64_t last) { fn(context, first, last); });
}
}  // namespace detail

}  // namespace velmora::core
