// C entries that one extension module offers another where a call through Python would cost more
// than the work, as tables in the offering module's capsule (bind/capsule.h). Each module's
// namespace stays as it is, and an entry takes and gives plain C types and Python objects only, so
// that nothing of either module's C++ crosses between them. A caller that finds no table goes
// through Python.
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

// The simulator module's table.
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
inline constexpr const char* kRunOutcomesCapsule = "velmora.quantum.simulator.digital.ketrun._C_API";

// The cache module's table.
struct GateMatrixCacheApi {
    // `cache.get(gate, **kwargs)` where `cache.get` is the cache module's own `get` bound to
    // `cache` (the caller checks), with the assignments an exact dict of exact str names that the
    // entry only reads: the same request as the call, its checks of the stack and the recursion
    // included. A new reference, or null with the Python error set.
    PyObject* (*get)(PyObject* cache, PyObject* gate, PyObject* kwargs);
};
using CacheGetFn = decltype(GateMatrixCacheApi::get);
inline constexpr const char* kGateMatrixCacheCapsule = "velmora.quantum.simulator.digital.unitab._C_API";

}  // namespace velmora::bind
