// The machine-stack guard of the C++ code that Python calls. Every C++ level of a recursion over
// caller-built input (a scalar tree, nested payloads, a method that a subclass overrides and
// calls back through super()) passes through a function call of ours, which checks the running
// thread's remaining stack first: deep input ends in RecursionError, on any thread whatever its
// stack size, before the stack runs out. The interpreter's own recursion limit still applies.
#pragma once

#include <Python.h>

namespace velmora::bind {

// 0 when the running thread has a safety margin of stack left below the caller's frame;
// otherwise sets RecursionError "maximum recursion depth exceeded<where>" and returns -1, as
// Py_EnterRecursiveCall does (`where` reads like " while calling a Python object").
int check_stack_room(const char* where);

// Makes the running thread's data that the check and a C++ throw use (the stack's bounds, this
// library's thread-local data, the C++ runtime's exception data), as the first check on a thread
// does: called when a module loads, so that nothing is first made when memory has run out.
void prepare_thread();

}  // namespace velmora::bind
