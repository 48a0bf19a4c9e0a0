// Entries that one extension module's library exports under a C name for another module, where a
// call through Python would cost more than the work: each module's namespace stays as it is, and
// an entry takes and gives plain C types and Python objects only, so that nothing of either
// module's C++ crosses between them. A caller that does not find an entry goes through Python.
//
// The simulator's run for a caller that reads nothing of its result but the outcomes' counts (the
// eigensolver, which scores their probabilities): the simulator module hands the outcomes over
// without making the result and its lists when the result would be its own, unpatched, result
// class, whose probabilities() are then each count divided by the shots.
//
// The gate-matrix cache's `get` for the simulator, which asks it once per gate of a run.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace velmora::bind {

// Receives each distinct bitstring of a run ("0" or "1" per classical bit, bit 0 first) with its
// count, in order of first occurrence.
struct OutcomeSink {
    void* context;
    void (*outcome)(void* context, const char* text, std::size_t size, std::uint64_t count);
};

struct RunOutcomesApi {
    // 1 when `run` is the simulator class's own `run` bound to `sim`, 0 otherwise (nothing raised).
    int (*is_own_run)(PyObject* run, PyObject* sim);
    // `sim.run(shots, **kwargs)` for an own `run` (the call's keywords a new dict of exact str
    // names), the same run to the last read. Returns 1 when the result it would make is the
    // module's own result class as the module made it, with an exact int `shots` of at most 2^53:
    // no result is made, and its outcomes went to `sink`. Returns 0 with the result in `*result`
    // (a new reference) otherwise, and -1 with the Python error set when the run raised.
    int (*run)(PyObject* sim, PyObject* shots, PyObject* kwargs, const OutcomeSink* sink, PyObject** result);
};

// The symbol of the simulator module's library that gives the table: a function of no argument
// returning a pointer to it.
inline constexpr const char* kRunOutcomesSymbol = "velmora_run_outcomes_api";

// `cache.get(gate, **kwargs)` where `cache.get` is the cache module's own `get` bound to `cache`
// (the caller checks), with the assignments an exact dict of exact str names that the entry only
// reads: the same request as the call, its checks of the stack and the recursion included. A new
// reference, or null with the Python error set.
using CacheGetFn = PyObject* (*)(PyObject* cache, PyObject* gate, PyObject* kwargs);
inline constexpr const char* kCacheGetSymbol = "velmora_gate_matrix_cache_get";

// The entry `symbol` of the library that the module `module` (imported already) was loaded from,
// or null when the module has no file or its library no such entry.
void* module_entry(const char* module, const char* symbol);

}  // namespace velmora::bind

// A symbol of an extension module's library that other code finds by name (dlsym, ctypes).
#if defined(_WIN32)
#define VELMORA_EXPORT __declspec(dllexport)
#else
#define VELMORA_EXPORT __attribute__((visibility("default")))
#endif
