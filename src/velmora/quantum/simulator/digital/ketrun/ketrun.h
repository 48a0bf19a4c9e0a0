// What the parts of the simulator module share: the objects pinned at load, gate preparation for
// the numeric core, the plain algorithm written with numpy calls, and the glue of the shots' walk.
//
//   ketrun.cpp            the module body, SimulationResult, and the simulator's methods, which
//                         choose between the two paths below
//   ketrun/gates.cpp      state arrays, memory guards, gate preparation and the basis rotations
//   ketrun/numpy_path.cpp the plain algorithm written with numpy calls, for anything outside the
//                         core's domain (a subclass overriding a method, a replaced cache or
//                         generator, arrays of another kind, a condition of another class)
//   ketrun/shots.cpp      the generator's bit stream and measurement in place
//   ketrun/walk.cpp       the glue between the circuit's Python objects and the walk of a run's
//                         shots over their outcomes (core/shot_walk.h)
#pragma once

#include "bind/module.h"
#include "bind/module_links.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/admission.h"
#include "core/parallel.h"
#include "core/shot_walk.h"
#include "core/statevector.h"

#include <numpy/random/bitgen.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::ketrun {

namespace nb = nanobind;
namespace core = velmora::core;
using namespace velmora::bind;

// ---- what the module pinned at load ----------------------------------------------------------

extern ModuleGlobals global;  // this module's globals, read at use time

// The functions of the simulator class as created here; a method found on an instance that is
// not one of these (a subclass or an instance attribute overrides it) makes the simulator take
// the plain path that calls through `self`.
extern Pin g_init_state_fn;
extern Pin g_apply_gate_fn;
extern Pin g_apply_measurement_fn;
// The gate-matrix cache class and its `get`, as imported at load, and the cache module's entry
// for that `get` (bind/module_links.h; null when not found).
extern Pin g_cache_class;
extern Pin g_cache_get_fn;
extern CacheGetFn g_cache_get_entry;
// The gate module's H, S and Sdg (indexed by core::Rotation) and its ParametricGate.
extern Pin g_rotation_classes[3];
extern Pin g_parametric_gate_class;
// The gate module's classes whose matrix the class fixes, which the cache keys by class.
extern PinSet g_fixed_gate_classes;
// The conditional module's ClassicalCondition and its `evaluate`.
extern Pin g_condition_class;
extern Pin g_condition_evaluate_fn;

// Work counted for one instruction or one shot besides its kernels (core/interrupt.h), so that
// loops over many cheap steps also stop for signals.
constexpr std::uint64_t kStepWork = 64;

// ---- small Python helpers (gates.cpp) --------------------------------------------------------

nb::object full_slice();
// `[item] * count`.
nb::object repeated_list(nb::handle item, nb::handle count);
nb::object call_with_kwargs(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwargs);
// `obj.targets`, by a name made once.
nb::object targets_of(nb::handle obj);
// A qubit count the core handles: an exact int in [0, 62].
bool fast_qubit_count(nb::handle n_obj, unsigned& n);
// MemoryError naming the bytes, raised before `copies` states of `n_obj` qubits are allocated.
void guard_state_memory(nb::handle n_obj, unsigned copies = 1);
// MemoryError naming the bytes, raised before the first shot when the per-shot results cannot be held.
void guard_results_memory(nb::handle shots);

// ---- state arrays (gates.cpp) ----------------------------------------------------------------

// A writable view of `obj` when it is exactly a numpy complex128 vector of `dim` contiguous
// amplitudes; nullptr otherwise.
core::amplitude* state_data(nb::handle obj, std::uint64_t dim);
// A new uninitialised complex128 vector of 2^n amplitudes, after the memory guard.
// `guarded` false leaves the check to the allocation itself (numpy's MemoryError), for a caller
// that has counted the memory and handles the failure.
nb::object new_state(unsigned n, core::amplitude** data, bool guarded = true);
// np.<fill>(dim, dtype=dtype) for fill "zeros" or "empty" and a complex dtype, its amplitudes
// starting on a 64-byte boundary: numpy's large arrays start 16 bytes past one, where every 512-bit
// access of the wide kernels would straddle two cache lines. The array is a slice of one a few
// elements longer (or the plain array when its data is not a vector of amplitudes).
nb::object aligned_state_array(nb::handle np, const char* fill, nb::handle dim, nb::handle dtype);

// ---- gate preparation (gates.cpp) ------------------------------------------------------------

// A gate's targets for the core, held in place: a gate the core takes has at most 24.
class Targets {
public:
    static constexpr std::size_t kMost = 24;
    void clear() { size_ = 0; }
    void push_back(unsigned q) { items_[size_++] = q; }
    void assign(std::size_t count, unsigned q) {
        size_ = 0;
        for (std::size_t i = 0; i < count; ++i) push_back(q);
    }
    std::size_t size() const { return size_; }
    operator std::span<const unsigned>() const { return {items_.data(), size_}; }

private:
    std::array<unsigned, kMost> items_;
    std::size_t size_ = 0;
};

// One gate ready for the core: the matrix entries (kept alive by `owner`), the targets and the
// matrix kind. A gate whose matrix or targets the core does not take keeps the objects for the
// numpy algorithm instead (`numpy_path`).
struct GateOp {
    nb::object owner;
    const core::amplitude* matrix = nullptr;
    Targets targets;
    core::MatrixKind kind = core::MatrixKind::dense;
    bool numpy_path = false;
    nb::object mat_obj;
    nb::object targets_obj;  // the gate's targets, read once (an exact tuple, or a list of them)
    Py_ssize_t k = 0;        // the number of targets they report (len)

    // The gate as core::apply_matrices takes it (when the core applies it).
    core::GateStep step() const { return {matrix, targets, kind}; }
};

// A gate target as the contraction reads it: an integer (operator.index) naming an axis of the
// n-axis state tensor, in [-n, n); numpy's AxisError outside. nullopt for a target that is not an
// integer, which numpy reports in its own way.
std::optional<long long> target_axis(nb::handle target, long long n);

// The checks of the contraction that concern the matrix, in its order: the number of targets, then
// the matrix reshaped to 2k axes of length 2 (numpy's ValueError for a wrong size).
GateOp prepare_matrix(nb::handle gate, nb::handle mat);
// The target checks, after the state passed its own reshape: an int target outside [-n, n) is
// numpy's AxisError; targets in [0, n) without repeats go to the core, others the numpy way.
void prepare_targets(GateOp& op, unsigned n);
// Applies a prepared gate to the state buffer `arr` (2^n amplitudes at `data`) in place.
void apply_op(const GateOp& op, nb::handle arr, core::amplitude* data, unsigned n);
// The TypeError of binding `self._apply_gate(state, gate, **kwargs)` when an assignment is named
// like one of its parameters.
void check_gate_keywords(nb::handle kwargs);

// The requests `get(gate, **kwargs)` of one run or statevector(), for `get` looked up once and the
// call's own assignments, which nothing else holds (they stay as they are between requests). When
// `get` is this module's cache's own method bound to an instance and every name is an exact str,
// its function is called with the instance, the gate and the assignments as keywords, as the bound
// method passes them on, with the names' tuple made once instead of at every request; or, where
// the cache module's library gives its entry, that entry with the assignments' dict.
class CacheRequests {
public:
    CacheRequests(nb::handle get, nb::dict kwargs);
    nb::object operator()(nb::handle gate);

private:
    nb::object get_;
    nb::dict kwargs_;
    nb::object function_, instance_;  // the bound method's parts
    nb::object names_;                // the assignments' names; empty: the call unpacks the dict
    std::vector<PyObject*> stack_;    // the instance, the gate, then the values (held by kwargs_)
};

// True when `cache` is this module's GateMatrixCache with its own `get`, whose answers for a class
// of fixed gates do not change between requests.
bool own_cache(nb::handle cache);

// What the gates of a run may allocate while it goes on, counted before it starts (gates.cpp):
// the entries the cache may add, each whole (its key with the evaluated parameters, the matrix
// array and its buffer) with the store's growth to hold them; the matrices a gate's path makes
// beside the one the cache keeps (a custom gate's function gives one, and its copy in C order may
// be held with the gate's step; a gate of another module may make any: two are counted), of which
// only the largest is held at once; and whether a gate may be left to numpy.
class GateMemory {
public:
    // `cache` is the simulator's cache, whose store (`_cache`) tells what it holds already.
    explicit GateMemory(nb::handle cache);
    // Counts `gate` of a circuit on `n` qubits (once per gate, or per class for a fixed gate).
    void count(nb::handle gate, unsigned n);
    // A gate that cannot be read (a conditional instruction without one) may go anywhere.
    void count_unknown() { numpy_gates_ = true; }
    // The gates counted from now on come after the first measurement: computing the root, which
    // asks for those before it, leaves what they make held, where the process's readings show it.
    void after_root() { later_ = true; }
    // All of it, in bytes; what the gates before the first measurement likely allocate while the
    // root is computed (a custom gate's function's array and its copy in C order not both: the
    // first is given back once the matrix is made, unless the function keeps it; the root that
    // meets more fails as a refusal, before any draw); what those after it may still allocate once
    // it is.
    std::uint64_t bytes() const { return all_.bytes(store_); }
    std::uint64_t bytes_of_root() const { return root_.bytes(store_, false); }
    std::uint64_t bytes_after_root() const { return after_root_.bytes(store_); }
    // A gate may be left to numpy: a copy of the state and numpy's two arrays.
    bool numpy_gates() const { return numpy_gates_; }

private:
    bool may_go_to_numpy(bool gate_module, nb::handle targets, unsigned n) const;

    // What a gate's class tells, read at its first gate.
    struct ClassInfo {
        int path = 0;              // the path its matrix is computed by (gates.cpp)
        bool gate_module = false;  // a class of the gate module
        bool parametric = false;   // an instance of ParametricGate
    };
    // What some gates may allocate.
    struct Totals {
        std::uint64_t held = 0;       // the new entries and the matrices kept beside them
        std::uint64_t transient = 0;  // the most a gate's computation holds at once beside that
        std::uint64_t entries = 0;    // entries the store may gain
        std::uint64_t reordered = 0;  // of `held`, custom gates' matrices copied into C order
        void add(const Totals& cost);
        std::uint64_t bytes(nb::handle store, bool reorder = true) const;
    };
    Totals gate_cost(nb::handle gate, nb::handle type, const ClassInfo& info, int path, unsigned k) const;

    nb::object store_;
    Totals all_, root_, after_root_;
    bool later_ = false;
    bool numpy_gates_ = false;
    std::unordered_set<PyObject*> counted_;
    std::unordered_set<PyObject*> root_counted_;  // counted before the first measurement, not yet after it
    std::unordered_map<PyObject*, ClassInfo> classes_;
    std::vector<nb::object> kept_;                // the objects counted stay alive while counted
};

// The basis-change gates H, S and Sdg of one run (see gates.cpp).
class RotationGates {
public:
    RotationGates(nb::handle cache_get, unsigned n, bool reuse = true) : cache_get_(cache_get), n_(n), reuse_(reuse) {}
    GateOp op(core::Rotation rotation, long long q, nb::handle q_obj);

private:
    nb::handle cache_get_;
    unsigned n_;
    bool reuse_;
    GateOp templates_[3];
};

// ---- measurements (shots.cpp) ----------------------------------------------------------------

// The generator's uniform doubles, taken straight from its bit generator (numpy's bitgen_t, which
// the bit generator's capsule holds): the same values, in the same order, as Generator.random()
// gives, so a draw equals Generator.choice's.
class UniformSource {
public:
    explicit UniformSource(nb::handle rng);
    double next();
    void fill(double* out, std::size_t count);
    // The bit generator's state (a new dict), and putting it back followed by `skip` draws.
    nb::object state() const;
    void restore(nb::handle state, std::uint64_t skip);
    nb::handle bit_generator() const { return bit_generator_; }

private:
    nb::object bit_generator_;
    nb::object capsule_;
    bitgen_t* bitgen_ = nullptr;
};

// Where a run found the generator, put back when a stop from outside (KeyboardInterrupt, a
// cancellation, a signal handler's error) ends the run: the bit generator and its state, taken
// before the first draw. Empty (nothing to put back) for a generator that is not numpy's own.
class GeneratorMark {
public:
    GeneratorMark() = default;
    GeneratorMark(nb::handle bit_generator, nb::handle state)
        : bit_generator_(nb::borrow(bit_generator)), state_(nb::borrow(state)) {}
    // The mark of `rng` now, when it is exactly numpy's Generator.
    static GeneratorMark of(nb::handle rng);
    bool taken() const { return state_.is_valid(); }
    // Puts the state back. An error pending meanwhile (a signal handler's) stays the one reported;
    // one that putting back raises is dropped.
    void restore() const noexcept;

private:
    nb::object bit_generator_, state_;
};

// A measured qubit read as character q of the n-digit outcome text: Python's indexing of a str
// (IndexError beyond it); for a qubit as a pair of the register write holds it: an int or an
// object with __index__ (TypeError otherwise).
unsigned outcome_digit_position(long long q, unsigned n);
unsigned outcome_digit_of(nb::handle q, unsigned n);
// A classical-bit index as list assignment takes it: an int, or an object with __index__.
long long register_index(nb::handle b);
// The ValueError of a draw whose probabilities the generator refuses. When the squared magnitudes
// sum to 0 (a zero state), the plain algorithm's `probs / probs.sum()` has divided 0 by 0 before
// the draw: the same division on a one-element array gives numpy's floating-point report for it
// under the caller's error settings (a RuntimeWarning by default, an exception under "raise").
[[noreturn]] void refuse_probabilities(core::ProbabilityError err, bool zero_state);

// The measurement's pairing: `bits`, or `qubits` when bits is None or empty.
nb::object measurement_bits(nb::handle meas);
// `meas.basis` compared by identity with MeasurementBasis.X and .Y; anything else is Z.
core::Basis basis_of(nb::handle meas);
bool is_exact_generator(nb::handle rng);
// True when every measured qubit is an int (raises nothing).
bool int_qubits(nb::handle meas);
// _apply_measurement on a numpy complex128 state of 2^n amplitudes, in place.
void apply_measurement_fast(nb::handle self, nb::handle state, core::amplitude* data, unsigned n,
                            nb::handle meas, nb::handle cbits);
// ---- the shots of a run, walked over their outcomes (walk.cpp) ----------------------------------

// A walked run's outcomes kept in C++, for a caller that may not need its result (the entry of
// bind/module_links.h): each distinct bitstring's text and count, in order of first occurrence,
// and each shot's bitstring as its place among them.
struct KeptOutcomes {
    bool kept = false;  // the walk ran and filled these
    core::Bitstrings texts;              // the walk's, by slot
    std::vector<std::uint64_t> counts;  // by slot
    std::unique_ptr<std::uint64_t[]> shot_slots;  // one per shot, each written when its shot ends
    std::size_t shots = 0;
    // The result's counts and per-shot list made of them, as the walk makes them otherwise: a str
    // per distinct bitstring, shared by its key in `counts_out` and by its shots in `memory_out`.
    // The per-shot places are given back once the list holds them.
    void to_python(nb::dict& counts_out, nb::list& memory_out);
};

// The shots of run() walked depth first over their outcomes (core/shot_walk.h), when every shot's
// path can be shared with other shots; false (nothing run) otherwise, for the plain loop. Either
// way the memory the run takes is checked first (MemoryError naming the bytes when it does not
// fit) and reserved in `admission`, which the caller holds until the result is made; for the plain
// loop, `plain_needs` is set to the text of its count. `memory`
// and `counts` are replaced by the list of the shots' bitstrings and their counts; with `kept`,
// both are left as they are and the outcomes go to `kept` instead (what the run holds is the same).
bool run_walk(nb::handle self, long long shots, nb::dict kwargs, unsigned n, nb::dict& counts, nb::list& memory,
              core::Admission& admission, std::string& plain_needs, KeptOutcomes* kept = nullptr);
// The bytes the last memory check of a run or of statevector() admitted (0: none), for benchmarks
// and tests (TestApi).
extern std::uint64_t g_last_check;

// What benchmarks and tests read and set of the runs, through ctypes: a table in the module's
// `_C_TEST_API` capsule (walk.cpp). Nothing in the package calls it.
struct TestApi {
    // Sets the bytes of a block of shots and the share of the pool for the runs that follow (0:
    // the defaults).
    void (*shot_walk_limits)(std::uint64_t block_bytes, std::uint64_t share_bytes);
    // g_last_check.
    std::uint64_t (*last_memory_check)();
    // What the walk of the last run in this process that took it did (all zero when that run
    // could not share its shots' paths, or failed), as six numbers: the bytes the memory check
    // counted, the state buffers of its pool, its share, the blocks, the nodes built and the nodes
    // computed again.
    void (*shot_walk_last_run)(std::uint64_t* figures);
};
extern const TestApi g_test_api;
inline constexpr const char* kTestApiCapsule = "velmora.quantum.simulator.digital.ketrun._C_TEST_API";

// ---- the plain algorithm written with numpy calls (numpy_path.cpp) --------------------------

nb::object apply_gate_numpy(nb::handle state, nb::handle mat, nb::handle targets_obj, Py_ssize_t k, nb::handle n_obj);
void apply_measurement_numpy(nb::handle self, nb::handle state, nb::handle meas, nb::handle cbits);
nb::object statevector_plain(nb::handle self, nb::object state, nb::dict kwargs);
// The shot loop through `self`'s methods. A stop from outside ends it with the generator put back
// to `start`. `needs` is the text of what an admitted loop was counted to need ("a run of ... needs
// N bytes"): memory the loop's own bookkeeping is then refused is that run's MemoryError, raised
// with the generator put back, as the walk raises it. Empty for a loop nothing counted.
void run_plain(nb::handle self, long long shots, nb::dict kwargs, nb::dict counts, nb::list memory,
               const GeneratorMark& start, const std::string& needs);

}  // namespace velmora::ketrun
