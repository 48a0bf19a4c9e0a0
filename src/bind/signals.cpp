// The stop hook of the numeric core in an extension module (see signals.h).
#include "bind/signals.h"

#include "core/interrupt.h"

#include <Python.h>

namespace velmora::bind {
namespace {

bool signal_handler_raised() { return PyErr_CheckSignals() < 0; }

// The core is one library per process: the first extension module loaded installs the hook, and a
// module loaded later finds it installed and puts it back (every module that defines a function
// links this file through set_interrupted_error). Modules load with the interpreter lock held, and
// the hook is asked with it held, so nothing asks the hook in between.
[[maybe_unused]] const bool g_hook_installed = [] {
    if (const core::StopHook first = core::set_stop_hook(&signal_handler_raised)) core::set_stop_hook(first);
    return true;
}();

}  // namespace

void set_interrupted_error() {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace velmora::bind
