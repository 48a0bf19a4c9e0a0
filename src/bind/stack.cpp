// The thread's stack bounds are learnt once per thread: from the threading library where it tells
// them (pthread_getattr_np on Linux, the stack address and size on macOS, the thread limits on
// Windows), else conservatively as a fixed budget below the first frame that asks.
#include "bind/stack.h"

#include <cstddef>
#include <cstdint>
#include <exception>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__) || defined(__linux__) || defined(__FreeBSD__)
#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif
#endif

namespace velmora::bind {

namespace {

// Stack kept free below a check: the work one C++ level does before the next check (Python API
// calls, a Python method or two in between, the error unwinding back). Never more than a quarter
// of a small thread's whole stack.
constexpr std::uintptr_t kMargin = 64 * 1024;
// Stack assumed below the first checked frame where the platform does not tell the bounds.
constexpr std::uintptr_t kUnknownBudget = 128 * 1024;

struct ThreadStack {
    std::uintptr_t bottom = 0;  // the stack's lowest address
    std::uintptr_t limit = 0;   // bottom + margin: frames below it fail the check; 0: not learnt yet
};

thread_local ThreadStack t_stack;

inline std::uintptr_t current_frame() {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char marker = 0;
    return reinterpret_cast<std::uintptr_t>(&marker);
#endif
}

// The [low, high) range of the running thread's stack, when the platform tells it.
bool platform_bounds(std::uintptr_t& low, std::uintptr_t& high) {
#if defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = lo;
    high = hi;
    return hi > lo;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    std::size_t size = pthread_get_stacksize_np(self);
    low = high - size;
    return size > 0 && high > size;
#elif defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__FreeBSD__)
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
#else
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
#endif
    void* addr = nullptr;
    std::size_t size = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    low = reinterpret_cast<std::uintptr_t>(addr);
    high = low + size;
    return true;
#else
    (void)low;
    (void)high;
    return false;
#endif
}

void learn(ThreadStack& s, std::uintptr_t here) {
    std::uintptr_t low = 0, high = 0;
    if (!platform_bounds(low, high) || here <= low || here >= high) {
        high = here;
        low = here > kUnknownBudget ? here - kUnknownBudget : 0;
    }
    const std::uintptr_t size = high - low;
    const std::uintptr_t margin = size / 4 < kMargin ? size / 4 : kMargin;
    s.bottom = low;
    s.limit = low + margin;
    // The C++ runtime's data of this thread's exceptions is made at its first use, and the C
    // library aborts the process when it cannot make the thread-local data of a library loaded at
    // run time: made now, a throw when memory has run out (std::bad_alloc) stays a throw.
    // (Read into a volatile: the function is declared pure, and a call whose value goes unused is
    // left out.)
    volatile int made = std::uncaught_exceptions();
    (void)made;
}

}  // namespace

void prepare_thread() {
    ThreadStack& s = t_stack;
    if (s.limit == 0) learn(s, current_frame());
}

int check_stack_room(const char* where) {
    const std::uintptr_t here = current_frame();
    ThreadStack& s = t_stack;
    if (s.limit == 0) learn(s, here);
    // A frame below the whole known stack runs on a stack of its own (a coroutine library's): no
    // judgement is made there.
    if (here >= s.limit || here < s.bottom) return 0;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return -1;
}

}  // namespace velmora::bind
