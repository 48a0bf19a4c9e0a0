// The stop hook of long numeric work (see interrupt.h).
#include "core/interrupt.h"

namespace velmora::core {
namespace {
std::atomic<StopHook> g_hook{nullptr};
std::atomic<int> g_uninterruptible{0};

void ask_hook() {
    detail::work_since_poll.store(0, std::memory_order_relaxed);
    if (g_uninterruptible.load(std::memory_order_relaxed) > 0) return;
    const StopHook hook = g_hook.load(std::memory_order_relaxed);
    if (hook && hook()) throw Interrupted{};
}
}  // namespace

namespace detail {
std::atomic<std::uint64_t> work_since_poll{0};
void poll() { ask_hook(); }
}  // namespace detail

StopHook set_stop_hook(StopHook hook) { return g_hook.exchange(hook); }

void poll_now() { ask_hook(); }

Uninterruptible::Uninterruptible() { g_uninterruptible.fetch_add(1, std::memory_order_relaxed); }

Uninterruptible::~Uninterruptible() { g_uninterruptible.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace velmora::core
