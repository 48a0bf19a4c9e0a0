// The stop hook of the numeric core in an extension module (see signals.h).
#include "bind/signals.h"

#include "core/interrupt.h"

#include <Python.h>

namespace velmora::bind {
namespace {

bool signal_handler_raised() { return PyErr_CheckSignals() < 0; }

// Each extension module carries its own copy of the core, so each installs the hook as it is
// loaded; every module that defines a function links this file through set_interrupted_error.
[[maybe_unused]] const core::StopHook g_previous_hook = core::set_stop_hook(&signal_handler_raised);

}  // namespace

void set_interrupted_error() {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
}

}  // namespace velmora::bind
