// Stopping long numeric work from outside. Loops that can run for seconds report the work they
// have done with count_work(); every kPollWork units (about a millisecond: a unit is one amplitude
// or a comparable step) the installed stop hook is asked whether to go on, and when it says stop
// the loop throws Interrupted. The counter is the only cost on the hot path.
//
// Whoever installs the hook decides what a stop means (a pending signal, a cancelled job) and
// keeps the reason; the core only unwinds. Work that writes into a buffer its caller keeps runs
// inside an Uninterruptible scope, so that a stop never leaves such a buffer half-written: the
// hook is then asked again at the next poll after the scope ends.
//
// The hook may run code that must not run while the pool's threads are inside a pass
// (core/parallel.h): the interpreter's signal handlers, which may fork, or its collector. So a pass
// shared with those threads asks it only once they have left: inside the pass, the calling thread
// reads the installed StopNotice instead, a cheap question that runs nothing, and when the notice
// says a stop may be due the pass stops handing out pieces, waits for its threads, asks the hook
// and, if the hook lets it go on, hands out the rest. Without a notice every question due inside a
// pass waits so for the threads.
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

// What a pass shared with the pool's threads reads in place of the stop hook (see above). Called
// on the pass's calling thread only. begin() comes before a pass long enough to be asked about
// inside (the hook is asked just after it, before the pass opens, so that a stop already due is
// seen): false when nothing can be noted on this thread, the pass then asks the hook once it has
// ended. noted(),
// inside the pass at each question due, must run no code of the hook's kind. end(), once the
// threads have left the pass, follows each begin() that returned true.
struct StopNotice {
    bool (*begin)();
    bool (*noted)();
    void (*end)();
};

// Installs the notice (nullptr: none); it must outlive its use. The previous one is returned.
VELMORA_CORE_API const StopNotice* set_stop_notice(const StopNotice* notice);

inline constexpr std::uint64_t kPollWork = std::uint64_t{1} << 20;

namespace detail {
extern VELMORA_CORE_API std::atomic<std::uint64_t> work_since_poll;
VELMORA_CORE_API void poll();

// How the calling thread asks inside a pass shared with the pool's threads: not at all (the work is
// counted once the pass has ended), through the notice, or by pausing the pass at each question.
struct PassQuestions {
    enum Way { after, noted, pause } way = after;
    const StopNotice* notice = nullptr;
    bool stop_noted() const { return notice->noted(); }
    // Once the threads have left the pass, before the hook is asked.
    void end() const {
        if (way == noted) notice->end();
    }
};

// The way for a pass of `work` units over `threads` threads. With a notice this asks the hook first
// when `ask_first` (and may throw Interrupted) and begins the notice.
VELMORA_CORE_API PassQuestions begin_pass_questions(std::uint64_t work, unsigned threads, bool ask_first);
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

// While one of these lives, the hook is not asked; the work is counted as usual. In a child of
// fork only the scopes of the thread that forked still hold.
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
