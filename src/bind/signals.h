// The interpreter's signals reach long native work. The numeric core asks its stop hook every
// millisecond or so of work (core/interrupt.h); the hook installed here runs the signal handlers
// that are due (PyErr_CheckSignals; the interpreter lock is held throughout) and asks the core to
// stop when one of them raised. The core then unwinds with core::Interrupted, and the function
// type turns that into the exception the handler left pending: KeyboardInterrupt from the default
// SIGINT handler, or whatever a user's handler raised.
//
// The handlers (and, from 3.12, the collector's finalizers) are Python code, which must not run
// while the pool's threads are inside a pass: a handler that forks would leave the child in a pass
// that counts threads it does not have. Inside such a pass the core reads the notice installed
// here instead: on the main thread, around a pass long enough to be asked about inside, this
// module's own pipe is the interpreter's wakeup fd (signal.set_wakeup_fd), into which the
// interpreter's C-level handler writes each signal it catches; a byte there pauses the pass, and
// the hook runs once the threads have left it. The wakeup fd that was set before (an event loop's)
// is set back after the pass and given the bytes that came meanwhile; one that a handler sets
// while ours is (the hook is asked once before the pass opens) stays.
#pragma once

namespace velmora::bind {

// Sets the Python error of a core::Interrupted that reached a function boundary: the pending
// exception of the signal handler, or KeyboardInterrupt when none is pending.
void set_interrupted_error();

}  // namespace velmora::bind
