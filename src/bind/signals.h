// The interpreter's signals reach long native work. The numeric core asks its stop hook every
// millisecond or so of work (core/interrupt.h); the hook installed here runs the signal handlers
// that are due (PyErr_CheckSignals; the interpreter lock is held throughout) and asks the core to
// stop when one of them raised. The core then unwinds with core::Interrupted, and the function
// type turns that into the exception the handler left pending: KeyboardInterrupt from the default
// SIGINT handler, or whatever a user's handler raised.
#pragma once

namespace velmora::bind {

// Sets the Python error of a core::Interrupted that reached a function boundary: the pending
// exception of the signal handler, or KeyboardInterrupt when none is pending.
void set_interrupted_error();

}  // namespace velmora::bind
