// Stopping long numeric work from outside. Loops that can run for seconds report the work they
// have done with count_work(); every kPollWork units (about a millisecond: a unit is one amplitude
// or a comparable step) the installed stop hook is asked whether to go on, and when it says stop
// the loop throws Interrupted. The counter is the only cost on the hot path.
//
// Whoever installs the hook decides what a stop means (a pending signal, a cancelled job) and
// keeps the reason; the core only unwinds. Work that writes into a buffer its caller keeps runs
// inside an Uninterruptible scope, so that a stop never leaves such a buffer half-written: the
// hook is then asked again at the next poll after the scope ends.
#pragma once

#include "core/export.h"

#include <atomic>
#include <cstdint>

namespace velmora::core {

// Thrown by count_work() and poll_now() when the stop hook asks to stop.
struct VELMORA_CORE_API Interrupted {};

// Answers true when long work must stop. Called only from count_work() and poll_now().
using StopHook = bool (*)();

// Installs the hook (nullptr: never stop). The previous hook is returned.
VELMORA_CORE_API StopHook set_stop_hook(StopHook hook);

inline constexpr std::uint64_t kPollWork = std::uint64_t{1} << 20;

namespace detail {
extern VELMORA_CORE_API std::atomic<std::uint64_t> work_since_poll;
VELMORA_CORE_API void poll();
}  // namespace detail

// Counts `work` units; past kPollWork since the last question, asks the hook.
inline void count_work(std::uint64_t work) {
    // A plain load and store: a lost update among threads only moves the next question.
    const std::uint64_t done = detail::work_since_poll.load(std::memory_order_relaxed) + work;
    detail::work_since_poll.store(done, std::memory_order_relaxed);
    if (done >= kPollWork) [[unlikely]] detail::poll();
}

// Asks the hook now, whatever the count (between the steps of an uninterruptible sequence).
VELMORA_CORE_API void poll_now();

// While one of these lives, the hook is not asked; the work is counted as usual.
class VELMORA_CORE_API Uninterruptible {
public:
    Uninterruptible();
    ~Uninterruptible();
    Uninterruptible(const Uninterruptible&) = delete;
    Uninterruptible& operator=(const Uninterruptible&) = delete;
};

// Splits [0, count) into consecutive pieces of about kPollWork / cost units and calls
// body(first, last) for each in order, counting `cost` units per index.
template <class Body>
void in_pieces(std::uint64_t count, std::uint64_t cost, Body&& body) {
    const std::uint64_t piece = cost >= kPollWork ? 1 : kPollWork / (cost ? cost : 1);
    for (std::uint64_t first = 0; first < count;) {
        const std::uint64_t last = count - first > piece ? first + piece : count;
        body(first, last);
        count_work((last - first) * cost);
        first = last;
    }
}

}  // namespace velmora::core
