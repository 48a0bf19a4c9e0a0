// velmora.quantum.simulator.digital.ketrun: the digital state-vector simulator and its result.
//
// The simulator's methods keep the observable behaviour of the plain algorithm (a new array per
// gate by tensor contraction, one generator draw per measurement, the register per shot), while
// the work is done by the numeric core in place:
//   * statevector() applies every gate to one state buffer.
//   * run() walks the shots through a tree of the circuit's deterministic pieces. Between two
//     measurements a shot is a function of the outcomes drawn so far, so the tree keeps, for every
//     outcome history met, the state that enters the next measurement (rotated into its basis)
//     and the cumulative distribution of its draw. A shot then costs one draw and one search per
//     measurement once its path has been seen. Gates after the last measurement are checked (cache
//     lookup, matrix size, targets) but only applied when a later measurement reads the state.
//     Every draw, cache request that can add an entry and exception happens at the same point of
//     the same shot as in the plain algorithm.
// Anything outside the plain case (a subclass overriding a method, a replaced cache or generator,
// arrays of another kind, a condition of another class) goes through the plain algorithm written
// with numpy calls.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "bind/state_memory.h"
#include "core/interrupt.h"
#include "core/statevector.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;
namespace core = velmora::core;

namespace {

const char* kModuleDoc =
    "State-vector simulator for digital (gate-based) quantum circuits.\n"
    "\n"
    "The simulator keeps the full amplitude vector of the circuit's qubits (qubit 0 is the most\n"
    "significant bit of a basis index), applies gates to it, samples measurements shot by shot\n"
    "and applies classically conditioned gates when their condition holds.\n";

ModuleGlobals global;  // this module's globals, read at use time

// The functions of the simulator class as created here; a method found on an instance that is
// not one of these (a subclass or an instance attribute overrides it) makes the simulator take
// the plain path that calls through `self`.
Pin g_init_state_fn;
Pin g_apply_gate_fn;
Pin g_apply_measurement_fn;
// The gate-matrix cache class and its `get`, as imported at load.
Pin g_cache_class;
Pin g_cache_get_fn;
// The gate module's H, S and Sdg and its ParametricGate, as imported at load.
Pin g_rotation_classes[3];
Pin g_parametric_gate_class;
// The conditional module's ClassicalCondition and its `evaluate`, as imported at load.
Pin g_condition_class;
Pin g_condition_evaluate_fn;

const char* kApplyGateQualname = "DigitalStatevectorSimulator._apply_gate";

// Largest qubit count handled by the core (2^n amplitudes of 16 bytes must be addressable).
constexpr long long kMaxQubits = 62;

// Work counted for one instruction or one shot besides its kernels (core/interrupt.h), so that
// loops over many cheap steps also stop for signals.
constexpr std::uint64_t kStepWork = 64;

// ---- small Python helpers -------------------------------------------------------------------

nb::object full_slice() { return steal_or_throw(PySlice_New(nullptr, nullptr, nullptr)); }

// `[item] * count`.
nb::object repeated_list(nb::handle item, nb::handle count) {
    nb::list one;
    one.append(item);
    return mul(one, count);
}

nb::object call_with_kwargs(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwargs) {
    nb::tuple tuple = make_tuple_of(args);
    return steal_or_throw(PyObject_Call(fn.ptr(), tuple.ptr(), kwargs.ptr()));
}

// A qubit count the core handles: an exact int in [0, 62].
bool fast_qubit_count(nb::handle n_obj, unsigned& n) {
    if (!PyLong_CheckExact(n_obj.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
    if (overflow || v < 0 || v > kMaxQubits) return false;
    n = static_cast<unsigned>(v);
    return true;
}

// MemoryError naming the bytes, raised before `copies` states of `n_obj` qubits are allocated.
void guard_state_memory(nb::handle n_obj, unsigned copies = 1) {
    if (!PyLong_Check(n_obj.ptr())) return;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
    if (v < 0 && !overflow) return;
    std::string message;
    if (overflow || v > 4096) {
        message = "a state vector of " + str(n_obj) + " qubits needs 16 * 2**" + str(n_obj) +
                  " bytes, more than this machine can address";
    } else {
        message = state_memory_error(static_cast<unsigned>(v), copies);
    }
    if (!message.empty()) raise(PyExc_MemoryError, message);
}

// MemoryError naming the bytes, raised before the first shot when the per-shot results cannot be
// held: two references per shot, one in the run's list and one in the result's copy of it.
void guard_results_memory(nb::handle shots) {
    constexpr long long per_shot = 2 * sizeof(PyObject*);
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(shots.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw nb::python_error();
    std::optional<std::uint64_t> bytes;
    if (!overflow && count <= std::numeric_limits<long long>::max() / per_shot)
        bytes = static_cast<std::uint64_t>(count) * per_shot;
    std::string refusal = core::memory_refusal(bytes);
    if (refusal.empty()) return;
    raise(PyExc_MemoryError, "the per-shot results of " + str(shots) + " shots need " +
                                 str(mul(shots, nb::int_(per_shot))) + " bytes" + refusal);
}

// ---- numpy arrays ---------------------------------------------------------------------------

PyTypeObject* ndarray_type() {
    static PyObject* type = nb::object(numpy().attr("ndarray")).release().ptr();  // kept for the process
    return reinterpret_cast<PyTypeObject*>(type);
}

using StateArray = nb::ndarray<core::amplitude, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A writable view of `obj` when it is exactly a numpy complex128 vector of `dim` contiguous
// amplitudes; nullptr otherwise.
core::amplitude* state_data(nb::handle obj, std::uint64_t dim) {
    if (Py_TYPE(obj.ptr()) != ndarray_type()) return nullptr;
    StateArray view;
    if (!nb::try_cast(obj, view, false)) return nullptr;
    if (view.shape(0) != dim) return nullptr;
    return view.data();
}

// A new uninitialised complex128 vector of 2^n amplitudes, after the memory guard.
nb::object new_state(unsigned n, core::amplitude** data) {
    guard_state_memory(nb::int_(n));
    nb::dict kw;
    kw["dtype"] = numpy().attr("complex128");
    nb::object arr = numpy().attr("empty")(nb::int_(core::state_dimension(n)), **kw);
    *data = state_data(arr, core::state_dimension(n));
    return arr;
}

[[noreturn]] void raise_axis_error(long long axis, unsigned ndim) {
    nb::object exc = numpy().attr("exceptions").attr("AxisError")(axis, ndim);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

// A target that is an int outside [-n, n) has no axis in the state tensor: numpy's AxisError.
void check_target_axes(nb::handle targets, nb::handle n_obj) {
    if (!PyLong_CheckExact(n_obj.ptr())) return;
    long long n = PyLong_AsLongLong(n_obj.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    for (nb::handle t : targets) {
        PyObject* idx = PyNumber_Index(t.ptr());
        if (!idx) {
            PyErr_Clear();
            continue;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        if (overflow || v >= n || v < -n) raise_axis_error(overflow ? (overflow > 0 ? n : -n - 1) : v,
                                                           static_cast<unsigned>(n < 0 ? 0 : n));
    }
}

// The gate application written with numpy, exactly the contraction the simulator is defined by:
// the matrix reshaped to 2k axes (k the length the gate's targets report), the state to n axes,
// tensordot over the targets (as read once into a list), the axes moved back into qubit order,
// flattened. Used for inputs outside the core's domain; numpy raises whatever it raises for them,
// a shape mismatch among them when the targets iterate to another count than they report.
nb::object apply_gate_numpy(nb::handle state, nb::handle mat, nb::handle targets_obj, Py_ssize_t k, nb::handle n_obj) {
    nb::object np = numpy();
    nb::object mat_t = mat.attr("reshape")(repeated_list(nb::int_(2), nb::int_(2 * k)));
    nb::object sv = state.attr("reshape")(repeated_list(nb::int_(2), n_obj));
    nb::object targets = to_list(targets_obj);
    if (py_len(targets) == k) check_target_axes(targets, n_obj);
    nb::list in_axes;
    for (Py_ssize_t j = k; j < 2 * k; ++j) in_axes.append(j);
    nb::object out = np.attr("tensordot")(mat_t, sv, nb::arg("axes") = nb::make_tuple(in_axes, targets));
    nb::object range_n = to_list(builtin("range")(n_obj));
    nb::list remaining;
    for (nb::handle q : range_n)
        if (!contains(targets, q)) remaining.append(q);
    nb::object dest = repeated_list(nb::int_(0), n_obj);
    for (Py_ssize_t i = 0; i < k; ++i) set_item(dest, get_item(targets, nb::int_(i)), nb::int_(i));
    Py_ssize_t n_remaining = py_len(remaining);
    for (Py_ssize_t j = 0; j < n_remaining; ++j) set_item(dest, remaining[j], nb::int_(k + j));
    out = np.attr("moveaxis")(out, dest, range_n);
    nb::object dim = power(nb::int_(2), n_obj);
    return out.attr("reshape")(dim);
}

// Copies a gate result back into the state buffer `arr` (the slice assignment of the plain
// algorithm).
void assign_state(nb::handle arr, nb::handle result) {
    set_item(arr, full_slice(), result);
}

// ---- gate preparation -----------------------------------------------------------------------

// One gate ready for the core: the matrix entries (kept alive by `owner`), the targets and the
// matrix kind. A gate whose matrix or targets the core does not take keeps the objects for the
// numpy algorithm instead (`numpy_path`).
struct GateOp {
    nb::object owner;
    const core::amplitude* matrix = nullptr;
    std::vector<unsigned> targets;
    core::MatrixKind kind = core::MatrixKind::dense;
    bool numpy_path = false;
    nb::object mat_obj;
    nb::object targets_obj;  // the gate's targets, read once (an exact tuple, or a list of them)
    Py_ssize_t k = 0;        // the number of targets they report (len)
};

using MatrixArray = nb::ndarray<const core::amplitude, nb::c_contig, nb::device::cpu>;

// The checks of the contraction that concern the matrix, in its order: the number of targets,
// then the matrix reshaped to 2k axes of length 2 (numpy's ValueError for a wrong size). The
// targets are read once, here: their reported length and the list they iterate to are what every
// later check and the kernel use, and a list of another length goes the numpy way, which refuses it.
GateOp prepare_matrix(nb::handle gate, nb::handle mat) {
    GateOp op;
    nb::object targets = gate.attr("targets");
    Py_ssize_t k = py_len(targets);
    // An exact tuple iterates to what it reports and cannot change; anything else is copied.
    op.targets_obj = PyTuple_CheckExact(targets.ptr()) ? targets : to_list(targets);
    op.k = k;
    op.mat_obj = nb::borrow(mat);
    bool consistent = PySequence_Fast_GET_SIZE(op.targets_obj.ptr()) == k;
    if (consistent && Py_TYPE(mat.ptr()) == ndarray_type() && k <= 24) {
        std::uint64_t want = std::uint64_t{1} << (2 * k);
        nb::object size = mat.attr("size");
        if (nb::cast<std::uint64_t>(size) == want) {
            MatrixArray view;
            if (nb::try_cast(mat, view, false)) {
                op.owner = nb::borrow(mat);
                op.matrix = view.data();
            } else {
                nb::object owner;
                ComplexArray converted = as_complex_array(mat, owner);
                op.owner = owner;
                op.matrix = converted.data();
            }
            op.kind = core::classify_matrix(op.matrix, static_cast<unsigned>(k));
            return op;
        }
    }
    // Raises numpy's error for a wrong size; anything that reshapes goes the numpy way.
    mat.attr("reshape")(repeated_list(nb::int_(2), nb::int_(2 * k)));
    op.numpy_path = true;
    return op;
}

// The target checks, after the state passed its own reshape: an int target outside [-n, n) is
// numpy's AxisError; targets in [0, n) without repeats go to the core, others the numpy way.
void prepare_targets(GateOp& op, unsigned n) {
    if (op.numpy_path) return;
    op.targets.clear();
    for (nb::handle t : op.targets_obj) {
        PyObject* idx = PyNumber_Index(t.ptr());
        if (!idx) {
            PyErr_Clear();
            op.numpy_path = true;
            return;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
        Py_DECREF(idx);
        long long nn = n;
        if (overflow || v >= nn || v < -nn) raise_axis_error(overflow ? (overflow > 0 ? nn : -nn - 1) : v, n);
        if (v < 0) {
            op.numpy_path = true;
            return;
        }
        op.targets.push_back(static_cast<unsigned>(v));
    }
    if (core::check_targets(n, op.targets) != core::TargetError::none) op.numpy_path = true;
}

// Applies a prepared gate to the state buffer `arr` (2^n amplitudes at `data`) in place.
void apply_op(const GateOp& op, nb::handle arr, core::amplitude* data, unsigned n) {
    if (!op.numpy_path) {
        core::apply_matrix(data, n, op.targets, op.matrix, op.kind);
        return;
    }
    nb::object result = apply_gate_numpy(arr, op.mat_obj, op.targets_obj, op.k, nb::int_(n));
    assign_state(arr, result);
}

// The TypeError of binding `self._apply_gate(state, gate, **kwargs)` when an assignment is named
// like one of its parameters.
void check_gate_keywords(nb::handle kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        const char* k = PyUnicode_AsUTF8(key);
        if (!k) throw nb::python_error();
        if (std::strcmp(k, "state") == 0 || std::strcmp(k, "gate") == 0 || std::strcmp(k, "self") == 0)
            raise(PyExc_TypeError, std::string(kApplyGateQualname) + "() got multiple values for argument '" + k + "'");
    }
}

// ---- SimulationResult -----------------------------------------------------------------------

const char* kResultDoc =
    "Outcome of a shot run of the digital state-vector simulator.\n"
    "\n"
    "Attributes:\n"
    "    counts: Bitstring to the number of shots that produced it, in order of first occurrence.\n"
    "    memory: The bitstring of every shot, in shot order.\n"
    "    shots: Number of shots.\n"
    "    n_qubits: Number of qubits of the simulated circuit.\n"
    "    n_cbits: Number of classical bits, the length of every bitstring.\n"
    "\n"
    "A bitstring holds one character \"0\" or \"1\" per classical bit, classical bit 0 first.\n";

nb::object expand_counts(nb::handle counts) {
    require_exact(counts, &PyDict_Type, "counts", "dict");
    nb::list out;
    nb::object items = to_list(nb::borrow(counts).attr("items")());
    for (nb::handle item : items) {
        nb::object repeated = repeated_list(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
        steal_or_throw(PyNumber_InPlaceAdd(out.ptr(), repeated.ptr()));
    }
    return out;
}

// (bitstring, count) of one item of `counts.items()`, unpacked as `for k, v in ...` does.
std::pair<nb::object, nb::object> unpack_pair(nb::handle item) {
    nb::object pair = to_tuple(item);
    Py_ssize_t len = PyTuple_GET_SIZE(pair.ptr());
    if (len > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (len < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(len) + ")");
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

nb::object result_init(CallArgs& a) {
    nb::handle self = a[0], counts = a[1], memory = a[5];
    require_exact(counts, &PyDict_Type, "counts", "dict");
    nb::object shots = int_refusing_text(a[2], "shots");
    nb::object n_qubits = int_refusing_text(a[3], "n_qubits");
    nb::object n_cbits = int_refusing_text(a[4], "n_cbits");
    if (!memory.is_none() && !PyList_CheckExact(memory.ptr()))
        raise(PyExc_TypeError, "memory must be a list or None, got " + type_name_of(memory));
    nb::setattr(self, "counts", counts);
    nb::object mem = memory.is_none() ? self.attr("_expand_counts")(counts) : to_list(memory);
    nb::setattr(self, "memory", mem);
    nb::setattr(self, "shots", shots);
    nb::setattr(self, "n_qubits", n_qubits);
    nb::setattr(self, "n_cbits", n_cbits);
    return nb::object();
}

nb::object result_expectation(CallArgs& a) {
    nb::handle self = a[0], observable = a[1];
    nb::object total = nb::float_(0.0);
    nb::object int_type = builtin("int");
    nb::object items = self.attr("counts").attr("items")();
    for (nb::handle item : items) {
        auto [bitstring, count] = unpack_pair(item);
        nb::object idx = int_type(bitstring, 2);
        nb::object value = steal_or_throw(PyNumber_Float(get_item(observable, idx).ptr()));
        nb::object term = mul(value, count);
        total = steal_or_throw(PyNumber_InPlaceAdd(total.ptr(), term.ptr()));
    }
    return div(total, self.attr("shots"));
}

nb::object result_most_common(CallArgs& a) {
    nb::handle self = a[0];
    nb::object n = int_refusing_text(a[1], "n");
    nb::object pairs = to_list(self.attr("counts").attr("items")());
    nb::dict kw;
    kw["key"] = import_name("operator", "itemgetter")(1);
    kw["reverse"] = nb::bool_(true);
    pairs.attr("sort")(**kw);
    nb::object cut = steal_or_throw(PySlice_New(nullptr, n.ptr(), nullptr));
    return get_item(pairs, cut);
}

nb::object result_probabilities(CallArgs& a) {
    nb::handle self = a[0];
    nb::dict out;
    nb::object items = self.attr("counts").attr("items")();
    for (nb::handle item : items) {
        auto [bitstring, count] = unpack_pair(item);
        nb::object shots = self.attr("shots");
        set_item(out, bitstring, div(count, shots));
    }
    return out;
}

nb::object result_repr(CallArgs& a) {
    nb::handle self = a[0];
    nb::object top = self.attr("most_common")(5);
    std::string shots_text = utf8_of(format_of(self.attr("shots")));
    std::string top_text = utf8_of(format_of(top));
    std::string text = "SimulationResult(shots=" + shots_text + ", top=" + top_text + ")";
    return nb::str(text.c_str(), text.size());
}

void build_simulation_result(nb::handle m) {
    ClassBuilder b(m, "SimulationResult");
    b.doc(kResultDoc);
    b.field("counts", "Dict[str, int]")
        .field("memory", "List[str]")
        .field("shots", "int")
        .field("n_qubits", "int")
        .field("n_cbits", "int");
    b.method(def("__init__",
                 {arg("self"), arg("counts", "Dict[str, int]"), arg("shots", "int"), arg("n_qubits", "int"),
                  arg("n_cbits", "int"), arg_default("memory", nb::none(), "Optional[List[str]]")},
                 result_init)
                 .with_returns("None"));
    b.staticmethod(def("_expand_counts", {arg("counts", "Dict[str, int]")},
                       [](CallArgs& a) { return expand_counts(a[0]); })
                       .with_doc("Rebuild a per-shot list from counts, equal outcomes grouped together.")
                       .with_returns("List[str]"));
    b.method(def("expectation", {arg("self"), arg("observable", "NDArray")}, result_expectation)
                 .with_doc("Expectation value of a diagonal observable over the sampled outcomes.\n"
                           "\n"
                           "``observable[i]`` is the value of basis state ``i``, where a bitstring is read\n"
                           "as a base-2 number with classical bit 0 as the most significant bit. The sum\n"
                           "is divided by ``shots``.")
                 .with_returns("float"));
    b.method(def("most_common", {arg("self"), arg_default("n", nb::int_(1), "int")}, result_most_common)
                 .with_doc("The ``n`` most frequent outcomes as (bitstring, count) pairs; ties keep the\n"
                           "order in which the outcomes first occurred.")
                 .with_returns("List[Tuple[str, int]]"));
    b.method(def("probabilities", {arg("self")}, result_probabilities)
                 .with_doc("Each outcome's count divided by ``shots``.")
                 .with_returns("Dict[str, float]"));
    b.method(def("__repr__", {arg("self")}, result_repr).with_returns("str"));
    b.make_class();
}

// ---- the simulator: plain-path building blocks ----------------------------------------------

nb::object sim_init(CallArgs& a) {
    nb::handle self = a[0], circuit = a[1];
    nb::object seed = optional_int(a[2], "seed");
    nb::setattr(self, "_circuit", circuit);
    nb::setattr(self, "_rng", global("np").attr("random").attr("default_rng")(seed));
    nb::setattr(self, "_cache", global("GateMatrixCache")());
    return nb::object();
}

// _init_state(): np.zeros(2 ** n, dtype=complex) with element 0 set to 1, after the memory guard.
nb::object init_state(nb::handle self) {
    nb::object n_obj = self.attr("_circuit").attr("n_qubits");
    guard_state_memory(n_obj);
    nb::object dim = power(nb::int_(2), n_obj);
    nb::dict kw;
    kw["dtype"] = builtin("complex");
    nb::object state = global("np").attr("zeros")(dim, **kw);
    set_item(state, nb::int_(0), nb::float_(1.0));
    return state;
}

// _apply_gate(state, gate, **kwargs): a new array; `state` is only read.
nb::object apply_gate(CallArgs& a) {
    nb::handle self = a[0], state = a[1], gate = a[2];
    nb::dict kwargs = a.kwargs(3);
    nb::object n_obj = self.attr("_circuit").attr("n_qubits");
    nb::object mat = call_with_kwargs(self.attr("_cache").attr("get"), {gate}, kwargs);
    GateOp op = prepare_matrix(gate, mat);
    unsigned n = 0;
    core::amplitude* in = nullptr;
    if (!op.numpy_path && fast_qubit_count(n_obj, n)) in = state_data(state, core::state_dimension(n));
    if (!in) return apply_gate_numpy(state, mat, op.targets_obj, op.k, n_obj);
    prepare_targets(op, n);
    if (op.numpy_path) return apply_gate_numpy(state, mat, op.targets_obj, op.k, n_obj);
    core::amplitude* out = nullptr;
    nb::object result = new_state(n, &out);
    core::copy_state(out, in, n);
    core::apply_matrix(out, n, op.targets, op.matrix, op.kind);
    return result;
}

// The generator's uniform doubles, taken straight from its bit generator: the same values, in
// the same order, as Generator.random() gives, so a draw equals Generator.choice's.
struct BitGen {
    void* state;
    std::uint64_t (*next_uint64)(void*);
    std::uint32_t (*next_uint32)(void*);
    double (*next_double)(void*);
    std::uint64_t (*next_raw)(void*);
};

class UniformSource {
public:
    explicit UniformSource(nb::handle rng) {
        bit_generator_ = rng.attr("bit_generator");
        capsule_ = bit_generator_.attr("capsule");
        bitgen_ = static_cast<BitGen*>(PyCapsule_GetPointer(capsule_.ptr(), "BitGenerator"));
        if (!bitgen_) throw nb::python_error();
    }
    double next() { return bitgen_->next_double(bitgen_->state); }

private:
    nb::object bit_generator_;
    nb::object capsule_;
    BitGen* bitgen_ = nullptr;
};

bool is_exact_generator(nb::handle rng) {
    return Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject*>(numpy().attr("random").attr("Generator").ptr());
}

// A measured qubit read as character q of the n-digit outcome text: Python's indexing of a str.
unsigned outcome_digit_position(long long q, unsigned n) {
    long long nn = n;
    if (q < -nn || q >= nn) raise(PyExc_IndexError, "string index out of range");
    return static_cast<unsigned>(q < 0 ? q + nn : q);
}

long long index_value(nb::handle obj) {
    nb::object idx = operator_index(obj);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow) v = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
    return v;
}

// The measurement's pairing: `bits`, or `qubits` when bits is None or empty.
nb::object measurement_bits(nb::handle meas) {
    nb::object bits = meas.attr("bits");
    if (!truth(bits)) bits = meas.attr("qubits");
    return bits;
}

enum class Basis { Z, X, Y };

Basis basis_of(nb::handle meas) {
    nb::object basis = meas.attr("basis");
    nb::object enum_cls = global("MeasurementBasis");
    if (basis.is(enum_cls.attr("X"))) return Basis::X;
    if (basis.is(enum_cls.attr("Y"))) return Basis::Y;
    return Basis::Z;
}

// _apply_measurement written with numpy calls, for states and generators outside the core's
// domain: rotate through self._apply_gate, normalise the squared magnitudes, draw with
// self._rng.choice, write the register, project with a mask, renormalise above 1e-12, rotate back.
void apply_measurement_numpy(nb::handle self, nb::handle state, nb::handle meas, nb::handle cbits) {
    nb::object np = numpy();
    nb::object n_obj = self.attr("_circuit").attr("n_qubits");
    Basis basis = basis_of(meas);
    nb::object all = full_slice();
    auto rotate = [&](const char* gate_name, nb::handle q) {
        nb::object gate = global(gate_name)(nb::arg("targets") = nb::make_tuple(q));
        nb::object result = self.attr("_apply_gate")(state, gate);
        set_item(state, all, result);
    };
    // The qubits are read for the basis change only when there is one (X or Y), so a Z-basis
    // measurement with unusable qubits fails after its draw.
    if (basis != Basis::Z) {
        for (nb::handle q : meas.attr("qubits")) {
            if (basis == Basis::X) rotate("H", q);
            if (basis == Basis::Y) {
                rotate("Sdg", q);
                rotate("H", q);
            }
        }
    }
    nb::object probs = power(np.attr("abs")(state), nb::int_(2));
    probs = div(probs, probs.attr("sum")());
    nb::object pop = power(nb::int_(2), n_obj);
    nb::object outcome = self.attr("_rng").attr("choice")(pop, nb::arg("p") = probs);
    nb::object digits_format = from_utf8("0" + str(n_obj) + "b");
    nb::object bits_text = steal_or_throw(PyObject_Format(outcome.ptr(), digits_format.ptr()));
    auto digit = [&](nb::handle q) { return int_of(get_item(bits_text, q)); };
    nb::object qubits = meas.attr("qubits");
    nb::object bits = measurement_bits(meas);
    nb::object pairs = builtin("zip")(qubits, bits);
    for (nb::handle pair : pairs) {
        nb::object q = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), b = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
        set_item(cbits, b, digit(q));
    }
    nb::object sv = state.attr("reshape")(repeated_list(nb::int_(2), n_obj));
    nb::object idx = repeated_list(all, n_obj);
    for (nb::handle q : qubits) set_item(idx, q, digit(q));
    nb::dict kw;
    kw["dtype"] = builtin("complex");
    nb::object mask = np.attr("zeros")(repeated_list(nb::int_(2), n_obj), **kw);
    set_item(mask, to_tuple(idx), nb::float_(1.0));
    sv = steal_or_throw(PyNumber_InPlaceMultiply(sv.ptr(), mask.ptr()));
    nb::object squares = power(np.attr("abs")(sv), nb::int_(2));
    nb::object norm = np.attr("sqrt")(np.attr("sum")(squares));
    if (compare(norm, nb::float_(core::kCollapseNormThreshold), Py_GT))
        sv = steal_or_throw(PyNumber_InPlaceTrueDivide(sv.ptr(), norm.ptr()));
    set_item(state, all, sv.attr("reshape")(pop));
    for (nb::handle q : qubits) {
        if (basis == Basis::X) rotate("H", q);
        if (basis == Basis::Y) {
            rotate("H", q);
            rotate("S", q);
        }
    }
}

// ---- in-place rotations ---------------------------------------------------------------------

// The basis-change gates H, S and Sdg of one run. The first rotation of each kind builds the gate
// and asks the cache for its matrix (that request may add the cache entry); later rotations on a
// qubit in range reuse that matrix, since the cache answers every one-qubit gate of a class with
// one array. A qubit out of range is built and checked like the plain path (validation error for
// a negative index, AxisError beyond the register). When the module's H, S or Sdg has been
// replaced by another class, every rotation builds its gate and asks the cache, as the plain
// path does (the cache may key such a class by the gate itself), and so does every rotation when
// the cache is not this module's GateMatrixCache (`reuse` false).
class RotationGates {
public:
    RotationGates(nb::handle cache_get, unsigned n, bool reuse = true) : cache_get_(cache_get), n_(n), reuse_(reuse) {}

    GateOp op(const char* name, long long q, nb::handle q_obj) {
        int which = name[0] == 'H' ? 0 : (std::strcmp(name, "S") == 0 ? 1 : 2);
        bool in_range = q >= 0 && q < static_cast<long long>(n_);
        if (in_range && templates_[which].matrix) {
            GateOp op = templates_[which];
            op.targets.assign(1, static_cast<unsigned>(q));
            return op;
        }
        nb::object gate = global(name)(nb::arg("targets") = nb::make_tuple(q_obj));
        nb::object mat = cache_get_(gate);
        GateOp op = prepare_matrix(gate, mat);
        prepare_targets(op, n_);
        bool standard = g_rotation_classes[which].is_type_of(gate);
        if (reuse_ && in_range && standard && !op.numpy_path) templates_[which] = op;
        return op;
    }

private:
    nb::handle cache_get_;
    unsigned n_;
    bool reuse_;
    GateOp templates_[3];
};

// The failure of a draw whose probabilities the generator refuses. When the squared magnitudes sum
// to 0 (a zero state), the plain algorithm's `probs / probs.sum()` has divided 0 by 0 before the
// draw: the same division on a one-element array gives numpy's floating-point report for it under
// the caller's error settings (a RuntimeWarning by default, an exception under "raise").
[[noreturn]] void refuse_probabilities(core::ProbabilityError err, const core::amplitude* data, std::uint64_t dim) {
    if (err == core::ProbabilityError::contains_nan) {
        std::vector<double> squares(dim);
        for (std::uint64_t i = 0; i < dim; ++i) {
            double m = core::magnitude(data[i]);
            squares[i] = m * m;
        }
        if (core::pairwise_sum(squares.data(), dim) == 0.0) {
            nb::object zero = numpy().attr("zeros")(1);
            numpy().attr("divide")(zero, zero);
        }
    }
    raise(PyExc_ValueError, core::probability_error_message(err));
}

// True when `cache` is this module's GateMatrixCache with its own `get`, whose answers for a class
// of fixed gates do not change between requests.
bool own_cache(nb::handle cache) {
    return g_cache_class.is_type_of(cache) && method_is(cache, "get", g_cache_get_fn);
}

// _apply_measurement(state, meas, cbits) on a numpy complex128 state of 2^n amplitudes, in place.
void apply_measurement_fast(nb::handle self, nb::handle state, core::amplitude* data, unsigned n,
                            nb::handle meas, nb::handle cbits) {
    nb::object cache = self.attr("_cache");
    nb::object cache_get = cache.attr("get");
    RotationGates rotations(cache_get, n, own_cache(cache));
    nb::object qubits_obj = meas.attr("qubits");
    std::vector<nb::object> qubit_objs;
    std::vector<long long> qubits;
    for (nb::handle q : qubits_obj) {
        qubit_objs.push_back(nb::borrow(q));
        qubits.push_back(index_value(q));
    }
    Basis basis = basis_of(meas);
    // The state is the caller's: a stop comes between two steps that each leave it whole, as
    // between the slice assignments of the plain algorithm, never inside one.
    auto rotate = [&](const char* name, std::size_t i) {
        GateOp op = rotations.op(name, qubits[i], qubit_objs[i]);
        {
            core::Uninterruptible whole;
            apply_op(op, state, data, n);
        }
        core::poll_now();
    };
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        if (basis == Basis::X) rotate("H", i);
        if (basis == Basis::Y) {
            rotate("Sdg", i);
            rotate("H", i);
        }
    }
    std::uint64_t dim = core::state_dimension(n);
    std::vector<double> cdf(dim);
    core::measurement_probabilities(data, n, cdf.data());
    core::ProbabilityError err = core::check_probabilities(cdf);
    if (err != core::ProbabilityError::none) refuse_probabilities(err, data, dim);
    core::build_cdf(cdf, cdf);
    UniformSource uniform(self.attr("_rng"));
    std::uint64_t outcome = core::sample_index(cdf, uniform.next());
    nb::object bits = measurement_bits(meas);
    nb::object pairs = builtin("zip")(qubits_obj, bits);
    std::size_t i = 0;
    for (nb::handle pair : pairs) {
        unsigned q = outcome_digit_position(qubits[i++], n);
        nb::object value = nb::int_(core::qubit_value(outcome, n, q));
        set_item(cbits, PyTuple_GET_ITEM(pair.ptr(), 1), value);
    }
    std::vector<unsigned> measured;
    for (long long q : qubits) measured.push_back(outcome_digit_position(q, n));
    {
        core::Uninterruptible whole;
        core::collapse(data, n, measured, outcome);
    }
    core::poll_now();
    for (std::size_t j = 0; j < qubits.size(); ++j) {
        if (basis == Basis::X) rotate("H", j);
        if (basis == Basis::Y) {
            rotate("H", j);
            rotate("S", j);
        }
    }
}

// True when every measured qubit is an int, so that its errors (an index beyond the register)
// arise where the plain algorithm raises them. Raises nothing: qubits that cannot be read or
// iterated send the measurement the plain way, which fails on them where the algorithm does.
bool int_qubits(nb::handle meas) {
    try {
        for (nb::handle q : meas.attr("qubits"))
            if (!PyLong_Check(q.ptr())) return false;
        return true;
    } catch (nb::python_error&) {
        return false;
    }
}

nb::object apply_measurement(CallArgs& a) {
    nb::handle self = a[0], state = a[1], meas = a[2], cbits = a[3];
    require_exact(cbits, &PyList_Type, "cbits", "list");
    nb::object n_obj = self.attr("_circuit").attr("n_qubits");
    unsigned n = 0;
    core::amplitude* data = nullptr;
    // A register of no qubits goes the plain way: its outcome text is "0", one digit for none.
    if (fast_qubit_count(n_obj, n) && n > 0 && is_exact_generator(self.attr("_rng")) &&
        method_is(self, "_apply_gate", g_apply_gate_fn) && int_qubits(meas))
        data = state_data(state, core::state_dimension(n));
    if (data) apply_measurement_fast(self, state, data, n, meas, cbits);
    else apply_measurement_numpy(self, state, meas, cbits);
    return nb::object();
}

// ---- statevector ----------------------------------------------------------------------------

nb::object statevector_plain(nb::handle self, nb::object state, nb::dict kwargs) {
    nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate");
    nb::object apply = self.attr("_apply_gate");
    for (nb::handle inst : self.attr("_circuit").attr("instructions")) {
        core::count_work(kStepWork);
        if (is_instance(inst, conditional)) continue;
        if (is_instance(inst, gate_cls)) state = call_with_kwargs(apply, {state, inst}, nb::dict(kwargs));
    }
    return state;
}

nb::object statevector(CallArgs& a) {
    nb::handle self = a[0];
    nb::dict kwargs = a.kwargs(1);
    if (!method_is(self, "_init_state", g_init_state_fn) || !method_is(self, "_apply_gate", g_apply_gate_fn))
        return statevector_plain(self, self.attr("_init_state")(), kwargs);
    nb::object state = init_state(self);
    nb::object circuit = self.attr("_circuit");
    nb::object n_obj = circuit.attr("n_qubits");
    unsigned n = 0;
    core::amplitude* data = nullptr;
    if (fast_qubit_count(n_obj, n)) data = state_data(state, core::state_dimension(n));
    if (!data) return statevector_plain(self, state, kwargs);
    nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate");
    nb::object cache_get = self.attr("_cache").attr("get");
    for (nb::handle inst : circuit.attr("instructions")) {
        core::count_work(kStepWork);
        if (is_instance(inst, conditional) || !is_instance(inst, gate_cls)) continue;
        check_gate_keywords(kwargs);
        nb::object mat = call_with_kwargs(cache_get, {inst}, kwargs);
        GateOp op = prepare_matrix(inst, mat);
        prepare_targets(op, n);
        apply_op(op, state, data, n);
    }
    return state;
}

// ---- run ------------------------------------------------------------------------------------

// The plain shot loop, calling the simulator's methods through `self`.
void run_plain(nb::handle self, long long shots, nb::dict kwargs, nb::dict counts, nb::list memory) {
    nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate"),
               measurement = global("Measurement");
    nb::object circuit = self.attr("_circuit");
    for (long long s = 0; s < shots; ++s) {
        core::count_work(kStepWork);
        nb::object state = self.attr("_init_state")();
        nb::object cbits = repeated_list(nb::int_(0), circuit.attr("n_cbits"));
        for (nb::handle inst : circuit.attr("instructions")) {
            core::count_work(kStepWork);
            if (is_instance(inst, conditional)) {
                if (truth(inst.attr("condition").attr("evaluate")(cbits)))
                    state = call_with_kwargs(self.attr("_apply_gate"), {state, inst.attr("instruction")}, nb::dict(kwargs));
            } else if (is_instance(inst, gate_cls)) {
                state = call_with_kwargs(self.attr("_apply_gate"), {state, inst}, nb::dict(kwargs));
            } else if (is_instance(inst, measurement)) {
                self.attr("_apply_measurement")(state, inst, cbits);
            }
        }
        std::string text;
        for (nb::handle b : cbits) text += str(b);
        nb::str bitstring(text.c_str());
        memory.append(bitstring);
        nb::object previous = nb::borrow(PyDict_GetItemWithError(counts.ptr(), bitstring.ptr()));
        if (!previous.is_valid() && PyErr_Occurred()) throw nb::python_error();
        counts[bitstring] = previous.is_valid() ? add(previous, nb::int_(1)) : nb::int_(1);
    }
}

// The shot tree of a run. A node is either a measurement about to be drawn (the state rotated
// into its basis and the cumulative distribution of the draw) or the end of the circuit (the
// bitstring). The children of a measurement node are keyed by the values of the measured qubits,
// which is all the collapse and the register depend on.
struct Node {
    bool is_end = false;
    std::size_t pos = 0;            // instruction index of the measurement
    std::vector<std::uint8_t> reg;  // the register on arrival
    // measurement node
    nb::object state;  // numpy array after the rotation into the measured basis
    core::amplitude* data = nullptr;
    std::vector<double> cdf;
    std::uint64_t mask = 0;  // bits of the measured qubits in a basis index
    std::unordered_map<std::uint64_t, Node*> children;
    bool stored = false;  // reachable again from the root
    // end node
    std::size_t slot = 0;  // index of its bitstring
};

// A measurement instruction read once per run.
struct MeasInfo {
    bool parsed = false;
    std::vector<nb::object> qubit_objs;
    std::vector<long long> qubits;
    std::vector<nb::object> bit_objs;  // paired with qubits (zip stops at the shorter)
    std::vector<long long> bits;       // their values, for the entries that are ints
    std::vector<bool> bit_is_int;
    Basis basis = Basis::Z;
};

// A classical-bit index as list assignment takes it: an int, or an object with __index__.
long long register_index(nb::handle b) {
    if (!PyIndex_Check(b.ptr()))
        raise(PyExc_TypeError, "list indices must be integers or slices, not " + type_name_of(b));
    return index_value(b);
}

// What the tree keeps of its measurement nodes besides the root: 16 MiB, or two states when they
// are larger, and never more than 256 MiB. Past it, the node of a new path lives only until the
// shot has built the next node from it, and later shots on that path compute it again, with the
// same kernels in the same order, so the amplitudes are the same.
std::uint64_t tree_budget(unsigned n) {
    constexpr std::uint64_t floor = std::uint64_t{16} << 20, cap = std::uint64_t{256} << 20;
    const auto one = core::state_bytes(n);
    if (!one || *one > cap / 2) return cap;
    return std::max(floor, 2 * *one);
}

// States a run holds at its peak, counting a measurement node (its state and the doubles of its
// draw) as a state and a half: the root, the node a shot stands on and the one it builds from it,
// and what the tree keeps.
unsigned run_state_copies(unsigned n) {
    const std::uint64_t one = *core::state_bytes(n);
    return 5 + static_cast<unsigned>((tree_budget(n) + one - 1) / one);
}

class ShotTree {
public:
    ShotTree(nb::handle self, nb::dict kwargs, unsigned n)
        : self_(self), kwargs_(kwargs), n_(n), dim_(core::state_dimension(n)),
          cache_get_(self.attr("_cache").attr("get")), rotations_(cache_get_, n), uniform_(self.attr("_rng")),
          budget_(tree_budget(n)) {
        circuit_ = self.attr("_circuit");
        // A shot begins with its state, then its register, then the instructions: their failures
        // come in that order. The state is the first of those the run holds at its peak.
        guard_state_memory(nb::int_(n_));
        guard_state_memory(nb::int_(n_), run_state_copies(n_));
        register_size_ = static_cast<std::size_t>(py_len(repeated_list(nb::int_(0), circuit_.attr("n_cbits"))));
        conditional_ = global("ConditionalInstruction");
        gate_cls_ = global("Gate");
        measurement_ = global("Measurement");
        for (nb::handle inst : circuit_.attr("instructions")) {
            Kind kind = Kind::skip;
            if (is_instance(inst, conditional_)) kind = Kind::conditional;
            else if (is_instance(inst, gate_cls_)) kind = Kind::gate;
            else if (is_instance(inst, measurement_)) kind = Kind::measurement;
            instructions_.push_back(nb::borrow(inst));
            kinds_.push_back(kind);
            // Nothing here may fail ahead of the shot: a node that cannot be inspected makes
            // the run take the plain loop, which fails on it at its turn.
            if (kind == Kind::gate) shareable_ = shareable_ && shareable_gate(inst);
            if (kind == Kind::conditional) {
                PyObject* guarded = PyObject_GetAttrString(inst.ptr(), "instruction");
                if (!guarded) PyErr_Clear();
                shareable_ = shareable_ && guarded && shareable_gate(guarded) && plain_condition(inst);
                Py_XDECREF(guarded);
            }
            if (kind == Kind::measurement) shareable_ = shareable_ && int_qubits(inst);
        }
        meas_.resize(instructions_.size());
    }

    // False when a shot's path cannot be shared with later shots: a gate whose matrix the cache
    // does not keep (it is computed again at every request, so it may differ from shot to shot),
    // or a measured qubit that is not an int (the plain algorithm fails on it only after the draw).
    // The run then takes the plain shot loop.
    bool shareable() const { return shareable_; }

    // Runs one shot; returns the index of its bitstring.
    std::size_t shot() {
        if (!root_) {
            root_holder_ = make_root();
            root_ = root_holder_.get();
            root_->stored = true;
        }
        std::unique_ptr<Node> temporary;  // the node the shot stands on, when the tree does not keep it
        Node* cur = root_;
        while (!cur->is_end) {
            std::uint64_t outcome = core::sample_index(cur->cdf, uniform_.next());
            std::uint64_t key = outcome & cur->mask;
            auto found = cur->children.find(key);
            if (found != cur->children.end()) {
                cur = found->second;
                continue;
            }
            std::unique_ptr<Node> child = make_child(*cur, outcome);
            Node* next = child.get();
            std::uint64_t cost = child->is_end ? 0 : dim_ * (sizeof(core::amplitude) + sizeof(double));
            if (cur->stored && used_ + cost <= budget_) {
                used_ += cost;
                next->stored = true;
                cur->children.emplace(key, next);
                nodes_.push_back(std::move(child));
            } else {
                temporary = std::move(child);  // the node it was built from is no longer needed
            }
            cur = next;
        }
        std::size_t slot = cur->slot;
        ++slot_counts_[slot];
        return slot;
    }

    const std::vector<nb::object>& slot_strings() const { return slot_strings_; }
    const std::vector<std::uint64_t>& slot_counts() const { return slot_counts_; }

private:
    enum class Kind { skip, conditional, gate, measurement };

    // The state a shot carries between measurements, computed only when something reads it. The
    // base is the initial state, or the parent's rotated state collapsed onto an outcome; the
    // pending gates follow.
    struct LazyState {
        const Node* parent = nullptr;
        std::uint64_t outcome = 0;
        std::vector<unsigned> measured;  // collapsed qubits
        std::vector<GateOp> pending;
        nb::object arr;
        core::amplitude* data = nullptr;
    };

    void materialise(LazyState& ls) {
        if (!ls.arr.is_valid()) {
            ls.arr = new_state(n_, &ls.data);
            if (ls.parent) {
                core::copy_state(ls.data, ls.parent->data, n_);
                core::collapse(ls.data, n_, ls.measured, ls.outcome);
            } else {
                core::set_basis_state(ls.data, n_, 0);
            }
        }
        for (const GateOp& op : ls.pending) apply_op(op, ls.arr, ls.data, n_);
        ls.pending.clear();
    }

    void push(LazyState& ls, GateOp op) {
        if (!op.numpy_path) {
            ls.pending.push_back(std::move(op));
            return;
        }
        materialise(ls);
        apply_op(op, ls.arr, ls.data, n_);
    }

    // One gate application of the shot: the keyword check, the cache request and the checks of
    // the contraction happen now; the arithmetic when the state is next read.
    void apply_gate_lazy(LazyState& ls, nb::handle gate) {
        check_gate_keywords(kwargs_);
        nb::object mat = call_with_kwargs(cache_get_, {gate}, kwargs_);
        GateOp op = prepare_matrix(gate, mat);
        prepare_targets(op, n_);
        push(ls, std::move(op));
    }

    MeasInfo& measurement_info(std::size_t pos) {
        MeasInfo& info = meas_[pos];
        if (info.parsed) return info;
        nb::handle meas = instructions_[pos];
        for (nb::handle q : meas.attr("qubits")) {
            info.qubit_objs.push_back(nb::borrow(q));
            info.qubits.push_back(index_value(q));
        }
        nb::object bits = measurement_bits(meas);
        nb::object pairs = builtin("zip")(meas.attr("qubits"), bits);
        for (nb::handle pair : pairs) {
            nb::handle b = PyTuple_GET_ITEM(pair.ptr(), 1);
            info.bit_objs.push_back(nb::borrow(b));
            int overflow = 0;
            long long v = PyLong_CheckExact(b.ptr()) ? PyLong_AsLongLongAndOverflow(b.ptr(), &overflow) : 0;
            info.bits.push_back(v);
            info.bit_is_int.push_back(PyLong_CheckExact(b.ptr()) && !overflow);
        }
        info.basis = basis_of(meas);
        info.parsed = true;
        return info;
    }

    // A condition that is the conditional module's own ClassicalCondition with its own
    // `evaluate`: a pure function of the register, so one evaluation serves every shot that
    // reaches it with that register. Any other condition (which may keep state or write into the
    // live register) is evaluated in every shot by the plain loop.
    static bool plain_condition(nb::handle inst) {
        PyObject* cond = PyObject_GetAttrString(inst.ptr(), "condition");
        if (!cond) {
            PyErr_Clear();
            return false;
        }
        bool plain = g_condition_class.is_type_of(cond);
        if (plain) {
            try {
                plain = method_is(cond, "evaluate", g_condition_evaluate_fn);
            } catch (nb::python_error&) {
                plain = false;
            }
        }
        Py_DECREF(cond);
        return plain;
    }

    // A gate whose matrix the cache keeps for later requests: a parametric gate (keyed by its
    // evaluated parameters) or one that can be hashed (the cache keys the others by class or by
    // the gate itself, and computes an unhashable one at every request).
    static bool shareable_gate(nb::handle gate) {
        int parametric = PyObject_IsInstance(gate.ptr(), g_parametric_gate_class.ptr());
        if (parametric == 1) return true;
        if (parametric < 0) {
            PyErr_Clear();
            return false;
        }
        if (PyObject_Hash(gate.ptr()) != -1) return true;
        PyErr_Clear();
        return false;
    }

    std::unique_ptr<Node> make_root() {
        std::vector<std::uint8_t> reg(register_size_, 0);
        LazyState ls;
        return run_segment(0, std::move(reg), ls);
    }

    std::unique_ptr<Node> make_child(const Node& parent, std::uint64_t outcome) {
        MeasInfo& info = meas_[parent.pos];
        std::vector<std::uint8_t> reg = parent.reg;
        long long len = static_cast<long long>(reg.size());
        for (std::size_t i = 0; i < info.bit_objs.size(); ++i) {
            unsigned q = outcome_digit_position(info.qubits[i], n_);
            long long b = info.bit_is_int[i] ? info.bits[i] : register_index(info.bit_objs[i]);
            if (b < -len || b >= len) raise(PyExc_IndexError, "list assignment index out of range");
            reg[static_cast<std::size_t>(b < 0 ? b + len : b)] = static_cast<std::uint8_t>(core::qubit_value(outcome, n_, q));
        }
        LazyState ls;
        ls.parent = &parent;
        ls.outcome = outcome;
        for (long long q : info.qubits) ls.measured.push_back(outcome_digit_position(q, n_));
        for (std::size_t i = 0; i < info.qubits.size(); ++i) {
            if (info.basis == Basis::X) push(ls, rotations_.op("H", info.qubits[i], info.qubit_objs[i]));
            if (info.basis == Basis::Y) {
                push(ls, rotations_.op("H", info.qubits[i], info.qubit_objs[i]));
                push(ls, rotations_.op("S", info.qubits[i], info.qubit_objs[i]));
            }
        }
        return run_segment(parent.pos + 1, std::move(reg), ls);
    }

    // Runs the instructions from `pos` up to the next measurement (or the end) for a shot with
    // register `reg` and state `ls`.
    std::unique_ptr<Node> run_segment(std::size_t pos, std::vector<std::uint8_t> reg, LazyState& ls) {
        for (; pos < instructions_.size(); ++pos) {
            core::count_work(kStepWork);
            nb::handle inst = instructions_[pos];
            switch (kinds_[pos]) {
                case Kind::skip: break;
                case Kind::conditional: {
                    nb::list cbits;
                    for (std::uint8_t v : reg) cbits.append(nb::int_(v));
                    if (truth(inst.attr("condition").attr("evaluate")(cbits)))
                        apply_gate_lazy(ls, inst.attr("instruction"));
                    break;
                }
                case Kind::gate: apply_gate_lazy(ls, inst); break;
                case Kind::measurement: return make_measurement_node(pos, std::move(reg), ls);
            }
        }
        auto node = std::make_unique<Node>();
        node->is_end = true;
        node->reg = std::move(reg);
        node->slot = slot_of(node->reg);
        return node;
    }

    std::unique_ptr<Node> make_measurement_node(std::size_t pos, std::vector<std::uint8_t> reg, LazyState& ls) {
        MeasInfo& info = measurement_info(pos);
        for (std::size_t i = 0; i < info.qubits.size(); ++i) {
            if (info.basis == Basis::X) push(ls, rotations_.op("H", info.qubits[i], info.qubit_objs[i]));
            if (info.basis == Basis::Y) {
                push(ls, rotations_.op("Sdg", info.qubits[i], info.qubit_objs[i]));
                push(ls, rotations_.op("H", info.qubits[i], info.qubit_objs[i]));
            }
        }
        materialise(ls);
        auto node = std::make_unique<Node>();
        node->pos = pos;
        node->reg = std::move(reg);
        node->state = ls.arr;
        node->data = ls.data;
        node->cdf.resize(dim_);
        core::measurement_probabilities(node->data, n_, node->cdf.data());
        core::ProbabilityError err = core::check_probabilities(node->cdf);
        if (err != core::ProbabilityError::none) refuse_probabilities(err, node->data, dim_);
        core::build_cdf(node->cdf, node->cdf);
        long long nn = n_;
        for (long long q : info.qubits)
            if (q >= -nn && q < nn) node->mask |= std::uint64_t{1} << (n_ - 1 - static_cast<unsigned>(q < 0 ? q + nn : q));
        return node;
    }

    std::size_t slot_of(const std::vector<std::uint8_t>& reg) {
        std::string text;
        text.reserve(reg.size());
        for (std::uint8_t v : reg) text.push_back(static_cast<char>('0' + v));
        auto found = slots_.find(text);
        if (found != slots_.end()) return found->second;
        std::size_t slot = slot_strings_.size();
        slot_strings_.push_back(nb::str(text.c_str(), text.size()));
        slot_counts_.push_back(0);
        slots_.emplace(std::move(text), slot);
        return slot;
    }

    nb::handle self_;
    nb::dict kwargs_;
    unsigned n_;
    std::uint64_t dim_;
    nb::object circuit_, conditional_, gate_cls_, measurement_;
    std::size_t register_size_ = 0;
    bool shareable_ = true;
    nb::object cache_get_;
    RotationGates rotations_;
    UniformSource uniform_;
    std::vector<nb::object> instructions_;
    std::vector<Kind> kinds_;
    std::vector<MeasInfo> meas_;
    std::unique_ptr<Node> root_holder_;
    Node* root_ = nullptr;
    std::deque<std::unique_ptr<Node>> nodes_;
    std::uint64_t budget_;    // tree_budget(n)
    std::uint64_t used_ = 0;  // bytes of the stored measurement nodes below the root
    std::unordered_map<std::string, std::size_t> slots_;
    std::vector<nb::object> slot_strings_;
    std::vector<std::uint64_t> slot_counts_;
};

bool run_fast_eligible(nb::handle self, unsigned& n) {
    if (!method_is(self, "_init_state", g_init_state_fn) || !method_is(self, "_apply_gate", g_apply_gate_fn) ||
        !method_is(self, "_apply_measurement", g_apply_measurement_fn))
        return false;
    if (!is_exact_generator(self.attr("_rng"))) return false;
    if (!own_cache(self.attr("_cache"))) return false;
    return fast_qubit_count(self.attr("_circuit").attr("n_qubits"), n) && n > 0;
}

nb::object make_result(nb::handle self, nb::handle shots, nb::handle counts, nb::handle memory) {
    nb::object circuit = self.attr("_circuit");
    return global("SimulationResult")(nb::arg("counts") = counts, nb::arg("shots") = shots,
                                      nb::arg("n_qubits") = circuit.attr("n_qubits"),
                                      nb::arg("n_cbits") = circuit.attr("n_cbits"), nb::arg("memory") = memory);
}

nb::object run(CallArgs& a) {
    nb::handle self = a[0];
    nb::object shots = int_refusing_text(a[1], "shots");
    nb::dict kwargs = a.kwargs(2);
    if (compare(shots, nb::int_(0), Py_LT))
        raise(PyExc_ValueError, "shots must be non-negative, got " + str(shots) + ".");
    long long count = index_value(shots);
    nb::dict counts;
    nb::list memory;
    unsigned n = 0;
    if (count > 0) guard_results_memory(shots);
    if (count > 0 && run_fast_eligible(self, n)) {
        ShotTree tree(self, kwargs, n);
        if (!tree.shareable()) {
            run_plain(self, count, kwargs, counts, memory);
            return make_result(self, shots, counts, memory);
        }
        for (long long s = 0; s < count; ++s) {
            core::count_work(kStepWork);
            std::size_t slot = tree.shot();
            if (PyList_Append(memory.ptr(), tree.slot_strings()[slot].ptr()) < 0) throw nb::python_error();
        }
        for (std::size_t slot = 0; slot < tree.slot_strings().size(); ++slot)
            counts[tree.slot_strings()[slot]] = nb::int_(tree.slot_counts()[slot]);
    } else if (count > 0) {
        run_plain(self, count, kwargs, counts, memory);
    }
    return make_result(self, shots, counts, memory);
}

// ---- class assembly -------------------------------------------------------------------------

const char* kSimulatorDoc =
    "State-vector simulator for digital circuits.\n"
    "\n"
    "Keeps the 2**n complex amplitudes of the circuit's qubits, qubit 0 being the most significant\n"
    "bit of a basis index. ``run`` samples the circuit shot by shot (mid-circuit measurements,\n"
    "classically conditioned gates); ``statevector`` returns the state that the circuit's plain\n"
    "gates produce. Keyword arguments of both are assignments for the circuit's variables.\n"
    "\n"
    "Args:\n"
    "    circuit: The circuit to simulate, held by reference.\n"
    "    seed: Seed of the simulator's random generator; None draws fresh entropy.\n";

void build_simulator(nb::handle m) {
    ClassBuilder b(m, "DigitalStatevectorSimulator");
    b.doc(kSimulatorDoc);
    b.method(def("__init__", {arg("self"), arg("circuit", "DigitalCircuit"), arg_default("seed", nb::none(), "Optional[int]")},
                 sim_init)
                 .with_returns("None"));
    b.method(def("run", {arg("self"), arg_default("shots", nb::int_(1024), "int"), varkw("kwargs")}, run)
                 .with_doc("Simulate the circuit ``shots`` times and return the counts and bitstrings.\n"
                           "\n"
                           "Every shot starts from the all-zero state with a register of zeros; a\n"
                           "measurement draws one outcome from the simulator's generator and collapses\n"
                           "the state; a conditional gate is applied when its condition holds on the\n"
                           "register. Keyword arguments are the variable assignments.")
                 .with_returns("SimulationResult"));
    b.method(def("statevector", {arg("self"), varkw("kwargs")}, statevector)
                 .with_doc("The state vector that the circuit's gates produce from the all-zero state.\n"
                           "\n"
                           "Measurements and conditional instructions are skipped and nothing is drawn\n"
                           "from the generator. Keyword arguments are the variable assignments.")
                 .with_returns("NDArray"));
    b.method(def("_init_state", {arg("self")}, [](CallArgs& a) { return init_state(a[0]); })
                 .with_doc("A new state vector with every qubit 0.")
                 .with_returns("NDArray"));
    b.method(def("_apply_gate", {arg("self"), arg("state", "NDArray"), arg("gate", "Gate"), varkw("kwargs")}, apply_gate)
                 .with_doc("Return a new state vector: ``gate`` applied to ``state``, which is not changed.")
                 .with_returns("NDArray"));
    b.method(def("_apply_measurement",
                 {arg("self"), arg("state", "NDArray"), arg("meas", "Measurement"), arg("cbits", "List[int]")},
                 apply_measurement)
                 .with_doc("Measure ``meas.qubits`` of ``state`` in place and write the outcomes into ``cbits``.")
                 .with_returns("None"));
    nb::object cls = b.make_class();
    nb::object ns = cls.attr("__dict__");
    g_init_state_fn.set(ns["_init_state"]);
    g_apply_gate_fn.set(ns["_apply_gate"]);
    g_apply_measurement_fn.set(ns["_apply_measurement"]);
}

}  // namespace

VELMORA_MODULE(ketrun, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Dict", "List", "Optional", "Tuple"});
    m.import_as("numpy", "np");
    m.import_from("numpy.typing", {"NDArray"});
    m.import_from("velmora.quantum.ir.digital.circuit", {"DigitalCircuit"});
    m.import_from("velmora.quantum.ir.digital.conditional", {"ConditionalInstruction"});
    m.import_from("velmora.quantum.ir.digital.gate", {"Gate", "H", "S", "Sdg"});
    m.import_from("velmora.quantum.ir.digital.measurement", {"Measurement", "MeasurementBasis"});
    m.import_from("velmora.quantum.simulator.digital.unitab", {"GateMatrixCache"});
    m.all({"DigitalStatevectorSimulator", "SimulationResult"});

    nb::object cache_class = m.attr("GateMatrixCache");
    g_cache_class.set(cache_class);
    g_cache_get_fn.set(cache_class.attr("__dict__")["get"]);
    const char* rotation_names[3] = {"H", "S", "Sdg"};
    for (int i = 0; i < 3; ++i) g_rotation_classes[i].set(m.attr(rotation_names[i]));
    g_parametric_gate_class.set(import_name("velmora.quantum.ir.digital.gate", "ParametricGate"));
    nb::object condition_class = import_name("velmora.quantum.ir.digital.conditional", "ClassicalCondition");
    g_condition_evaluate_fn.set(condition_class.attr("__dict__")["evaluate"]);
    g_condition_class.set(condition_class);

    build_simulation_result(m);
    build_simulator(m);
}
