// The stop hook of the numeric core in an extension module and its notice (see signals.h).
#include "bind/signals.h"

#include "core/interrupt.h"

#include <Python.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#define VELMORA_WAKEUP_PIPE 1
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace velmora::bind {
namespace {

bool signal_handler_raised() { return PyErr_CheckSignals() < 0; }

#if VELMORA_WAKEUP_PIPE

// The pipe the interpreter writes the number of each signal it catches into while a pass runs on
// the pool's threads, made at the first such pass, non-blocking both ways.
int g_pipe[2] = {-1, -1};
// The wakeup fd that was set before ours (-1: none) while ours is, and the bytes read from ours
// meanwhile, handed on to it when it is set back (an event loop learns its signals from them).
int g_previous = -1;
unsigned char g_read[256];
std::size_t g_read_count = 0;
PyObject* g_set_wakeup_fd = nullptr;  // signal.set_wakeup_fd, which takes only non-blocking fds

bool set_flags(int fd, int fd_flags, int status_flags) {
    const int fdf = fcntl(fd, F_GETFD), sf = fcntl(fd, F_GETFL);
    return fdf >= 0 && sf >= 0 && fcntl(fd, F_SETFD, fdf | fd_flags) == 0 && fcntl(fd, F_SETFL, sf | status_flags) == 0;
}

bool make_pipe(int fds[2]) {
    if (pipe(fds) != 0) return false;
    if (set_flags(fds[0], FD_CLOEXEC, O_NONBLOCK) && set_flags(fds[1], FD_CLOEXEC, O_NONBLOCK)) return true;
    close(fds[0]);
    close(fds[1]);
    return false;
}

// A child of fork shares the pipe with its parent, which would read the child's signals (or the
// child the parent's): the child puts a pipe of its own at the same numbers, where a wakeup fd set
// to ours keeps pointing.
void renew_pipe_in_child() {
    if (g_pipe[0] < 0) return;
    int fresh[2];
    if (!make_pipe(fresh)) return;
    for (int end : {0, 1}) {
        if (dup2(fresh[end], g_pipe[end]) >= 0) set_flags(g_pipe[end], FD_CLOEXEC, 0);
        close(fresh[end]);
    }
}

// Signal handlers run on the main thread of the main interpreter only, and only there can the
// wakeup fd be set. The main thread is the process's first, or in a child of fork the one that
// forked: the child's only thread, whose id is the process's.
bool on_main_thread() {
#if defined(__linux__)
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
#elif defined(__APPLE__)
    return pthread_main_np() != 0;
#else
    return true;
#endif
}

// Keeps the error being raised, if any, aside while this module calls into the interpreter.
class ErrorAside {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ErrorAside() : saved_(PyErr_GetRaisedException()) {}
    ~ErrorAside() {
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_SetRaisedException(saved_);
    }

private:
    PyObject* saved_;
#else
    ErrorAside() { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~ErrorAside() {
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_Restore(type_, value_, traceback_);
    }

private:
    PyObject *type_, *value_, *traceback_;
#endif
};

// Calls signal.set_wakeup_fd(fd): the fd it replaces, or -2 when the call failed (its error
// cleared; an error already set is kept).
int set_wakeup_fd(int fd) {
    const ErrorAside aside;
    PyObject* number = PyLong_FromLong(fd);
    PyObject* previous = number ? PyObject_CallOneArg(g_set_wakeup_fd, number) : nullptr;
    Py_XDECREF(number);
    const long result = previous ? PyLong_AsLong(previous) : -2;
    Py_XDECREF(previous);
    return result >= -1 ? static_cast<int>(result) : -2;
}

bool load_set_wakeup_fd() {
    if (g_set_wakeup_fd) return true;
    const ErrorAside aside;
    PyObject* module = PyImport_ImportModule("_signal");
    g_set_wakeup_fd = module ? PyObject_GetAttrString(module, "set_wakeup_fd") : nullptr;
    Py_XDECREF(module);
    return g_set_wakeup_fd != nullptr;
}

bool begin_notice() {
    if (!on_main_thread() || !PyGILState_Check() || PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
    if (!load_set_wakeup_fd()) return false;
    if (g_pipe[0] < 0) {
        static std::atomic<bool> registered{false};
        if (!registered.exchange(true)) pthread_atfork(nullptr, nullptr, &renew_pipe_in_child);
        if (!make_pipe(g_pipe)) return false;
    }
    const int previous = set_wakeup_fd(g_pipe[1]);
    if (previous == -2) return false;
    g_previous = previous;
    g_read_count = 0;
    return true;
}

// Reads what the pipe holds; whether it held anything.
bool drain() {
    bool any = false;
    unsigned char bytes[64];
    for (;;) {
        const ssize_t got = read(g_pipe[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return any;
        any = true;
        for (ssize_t i = 0; i < got && g_read_count < sizeof g_read; ++i) g_read[g_read_count++] = bytes[i];
    }
}

bool noted() { return drain(); }

void end_notice() {
    const int ours = set_wakeup_fd(g_previous);
    if (ours != g_pipe[1] && ours >= 0) set_wakeup_fd(ours);  // set by someone else meanwhile: theirs stays
    drain();
    const int to = ours == g_pipe[1] ? g_previous : ours;
    if (to >= 0 && g_read_count > 0) {
        ssize_t put = 0;
        do put = write(to, g_read, g_read_count);
        while (put < 0 && errno == EINTR);
    }
    g_read_count = 0;
    g_previous = -1;
}

const core::StopNotice g_notice{&begin_notice, &noted, &end_notice};

#endif  // VELMORA_WAKEUP_PIPE

// The core is one library per process: the first extension module loaded installs the hook and
// the notice, and a module loaded later finds them installed and puts them back (every module that
// defines a function links this file through set_interrupted_error). Modules load with the
// interpreter lock held, and the hook and the notice are asked with it held, so nothing asks them
// in between.
[[maybe_unused]] const bool g_hook_installed = [] {
    if (const core::StopHook first = core::set_stop_hook(&signal_handler_raised)) core::set_stop_hook(first);
#if VELMORA_WAKEUP_PIPE
    if (const core::StopNotice* first = core::set_stop_notice(&g_notice)) core::set_stop_notice(first);
#endif
    return true;
}();

}  // namespace

void set_interrupted_error() {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace velmora::bind
