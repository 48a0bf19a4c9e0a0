// The stop hook of long numeric work and its notice inside shared passes (see interrupt.h).
#include "core/interrupt.h"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace velmora::core {
namespace {
std::atomic<StopHook> g_hook{nullptr};
std::atomic<const StopNotice*> g_notice{nullptr};
std::atomic<int> g_uninterruptible{0};
// The calling thread's own Uninterruptible scopes, which are all a child of fork keeps.
thread_local int t_uninterruptible = 0;

void ask_hook() {
    detail::work_since_poll.store(0, std::memory_order_relaxed);
    if (g_uninterruptible.load(std::memory_order_relaxed) > 0) return;
    const StopHook hook = g_hook.load(std::memory_order_relaxed);
    if (hook && hook()) throw Interrupted{};
}

#if defined(__unix__) || defined(__APPLE__)
// The child of a fork has only the thread that forked: the scopes of the others never end there.
void keep_own_scopes_in_child() { g_uninterruptible.store(t_uninterruptible, std::memory_order_relaxed); }
#endif

void handle_fork_once() {
#if defined(__unix__) || defined(__APPLE__)
    static std::atomic<bool> registered{false};
    if (!registered.load(std::memory_order_acquire) && !registered.exchange(true))
        pthread_atfork(nullptr, nullptr, &keep_own_scopes_in_child);
#endif
}
}  // namespace

namespace detail {
std::atomic<std::uint64_t> work_since_poll{0};
void poll() { ask_hook(); }

PassQuestions begin_pass_questions(std::uint64_t work, unsigned threads, bool ask_first) {
    if (!g_hook.load(std::memory_order_relaxed) || g_uninterruptible.load(std::memory_order_relaxed) > 0) return {};
    const StopNotice* notice = g_notice.load(std::memory_order_acquire);
    if (!notice) return {PassQuestions::pause, nullptr};
    // A pass of about a millisecond or less on its threads is asked about once it has ended.
    if (work / (threads ? threads : 1) < kPollWork) return {};
    // Begun first, so that a signal that comes while the hook is asked (its handlers and the
    // collector run code that may let another thread send one) is noted too.
    if (!notice->begin()) {
        if (ask_first) ask_hook();
        return {};
    }
    if (ask_first) {
        try {
            ask_hook();
        } catch (...) {
            notice->end();
            throw;
        }
    }
    return {PassQuestions::noted, notice};
}
}  // namespace detail

StopHook set_stop_hook(StopHook hook) { return g_hook.exchange(hook); }

const StopNotice* set_stop_notice(const StopNotice* notice) { return g_notice.exchange(notice); }

void poll_now() { ask_hook(); }

Uninterruptible::Uninterruptible() {
    handle_fork_once();
    ++t_uninterruptible;
    g_uninterruptible.fetch_add(1, std::memory_order_relaxed);
}

Uninterruptible::~Uninterruptible() {
    g_uninterruptible.fetch_sub(1, std::memory_order_relaxed);
    --t_uninterruptible;
}

}  // namespace velmora::core
