// State arrays, memory guards, gate preparation for the numeric core and the basis rotations.
#include "ketrun.h"

#include "bind/state_memory.h"

#include <limits>

namespace velmora::ketrun {

// Largest qubit count handled by the core (2^n amplitudes of 16 bytes must be addressable).
constexpr long long kMaxQubits = 62;

const char* kApplyGateQualname = "DigitalStatevectorSimulator._apply_gate";

// ---- small Python helpers -------------------------------------------------------------------

nb::object full_slice() { return steal_or_throw(PySlice_New(nullptr, nullptr, nullptr)); }

nb::object repeated_list(nb::handle item, nb::handle count) {
    nb::list one;
    one.append(item);
    return mul(one, count);
}

nb::object call_with_kwargs(nb::handle fn, std::initializer_list<nb::handle> args, nb::handle kwargs) {
    nb::tuple tuple = make_tuple_of(args);
    return steal_or_throw(PyObject_Call(fn.ptr(), tuple.ptr(), kwargs.ptr()));
}

bool fast_qubit_count(nb::handle n_obj, unsigned& n) {
    if (!PyLong_CheckExact(n_obj.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
    if (overflow || v < 0 || v > kMaxQubits) return false;
    n = static_cast<unsigned>(v);
    return true;
}

void guard_state_memory(nb::handle n_obj, unsigned copies) {
    if (!PyLong_Check(n_obj.ptr())) return;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
    if (v < 0 && !overflow) return;
    if (overflow || v > 4096)
        raise(PyExc_MemoryError, Text("a state vector of ") << str_of(n_obj) << " qubits needs 16 * 2**"
                                                            << str_of(n_obj)
                                                            << " bytes, more than this machine can address");
    std::string message = state_memory_error(static_cast<unsigned>(v), copies);
    if (!message.empty()) raise(PyExc_MemoryError, message);
}

// Two references per shot: one in the run's list and one in the result's copy of it.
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
    raise(PyExc_MemoryError, Text("the per-shot results of ") << str_of(shots) << " shots need "
                                                              << str_of(mul(shots, nb::int_(per_shot)))
                                                              << " bytes" << refusal);
}

// ---- numpy arrays ---------------------------------------------------------------------------

namespace {

using StateArray = nb::ndarray<core::amplitude, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using MatrixArray = nb::ndarray<const core::amplitude, nb::c_contig, nb::device::cpu>;

[[noreturn]] void raise_axis_error(nb::handle axis, long long ndim) {
    nb::object exc = numpy().attr("exceptions").attr("AxisError")(axis, ndim < 0 ? 0 : ndim);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

}  // namespace

core::amplitude* state_data(nb::handle obj, std::uint64_t dim) {
    if (!is_exact_ndarray(obj)) return nullptr;
    StateArray view;
    if (!nb::try_cast(obj, view, false)) return nullptr;
    if (view.shape(0) != dim) return nullptr;
    return view.data();
}

nb::object aligned_state_array(nb::handle np, const char* fill, nb::handle dim, nb::handle dtype) {
    constexpr std::uint64_t kLine = 64, kSpare = kLine / sizeof(core::amplitude) - 1;
    nb::dict kw;
    kw["dtype"] = dtype;
    nb::object make = np.attr(fill);
    std::uint64_t size = 0;
    if (nb::try_cast(dim, size, false) && size <= std::numeric_limits<std::uint64_t>::max() - kSpare) {
        nb::object wide = make(nb::int_(size + kSpare), **kw);
        if (core::amplitude* data = state_data(wide, size + kSpare)) {
            const auto address = reinterpret_cast<std::uintptr_t>(data);
            if (address % sizeof(core::amplitude) == 0) {
                const std::uint64_t skip = (kLine - address % kLine) % kLine / sizeof(core::amplitude);
                nb::object bounds = nb::steal(PySlice_New(nb::int_(skip).ptr(), nb::int_(skip + size).ptr(), nullptr));
                if (!bounds.is_valid()) throw nb::python_error();
                return wide[bounds];
            }
        }
    }
    return make(dim, **kw);
}

nb::object new_state(unsigned n, core::amplitude** data, bool guarded) {
    if (guarded) guard_state_memory(nb::int_(n));
    nb::object arr = aligned_state_array(numpy(), "empty", nb::int_(core::state_dimension(n)),
                                         numpy().attr("complex128"));
    *data = state_data(arr, core::state_dimension(n));
    return arr;
}

// ---- gate preparation -----------------------------------------------------------------------

std::optional<long long> target_axis(nb::handle target, long long n) {
    // A target that is no integer (TypeError) is left to numpy.
    nb::object idx = probe({PyExc_TypeError}, nb::object(), [&] { return operator_index(target); });
    if (!idx.is_valid()) return std::nullopt;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (overflow || !index_position(v, n)) raise_axis_error(idx, n);
    return v;
}

// The targets are read once, here: their reported length and the list they iterate to are what
// every later check and the kernel use, and a list of another length goes the numpy way, which
// refuses it.
GateOp prepare_matrix(nb::handle gate, nb::handle mat) {
    GateOp op;
    nb::object targets = gate.attr("targets");
    Py_ssize_t k = py_len(targets);
    // An exact tuple iterates to what it reports and cannot change; anything else is copied.
    op.targets_obj = PyTuple_CheckExact(targets.ptr()) ? targets : to_list(targets);
    op.k = k;
    op.mat_obj = nb::borrow(mat);
    bool consistent = PySequence_Fast_GET_SIZE(op.targets_obj.ptr()) == k;
    if (consistent && is_exact_ndarray(mat) && k <= 24) {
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

void prepare_targets(GateOp& op, unsigned n) {
    if (op.numpy_path) return;
    op.targets.clear();
    for (nb::handle t : op.targets_obj) {
        std::optional<long long> axis = target_axis(t, n);
        if (!axis || *axis < 0) {
            op.numpy_path = true;
            return;
        }
        op.targets.push_back(static_cast<unsigned>(*axis));
    }
    if (core::check_targets(n, op.targets) != core::TargetError::none) op.numpy_path = true;
}

void apply_op(const GateOp& op, nb::handle arr, core::amplitude* data, unsigned n) {
    if (!op.numpy_path) {
        core::apply_matrix(data, n, op.targets, op.matrix, op.kind);
        return;
    }
    nb::object result = apply_gate_numpy(arr, op.mat_obj, op.targets_obj, op.k, nb::int_(n));
    set_item(arr, full_slice(), result);
}

void check_gate_keywords(nb::handle kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) continue;
        // Compared as Python text: a name with a NUL or a lone surrogate is just another name.
        auto is = [key](const char* name) { return PyUnicode_CompareWithASCIIString(key, name) == 0; };
        if (is("state") || is("gate") || is("self"))
            raise(PyExc_TypeError, Text(kApplyGateQualname) << "() got multiple values for argument '"
                                                            << nb::borrow<nb::str>(key) << "'");
    }
}

bool own_cache(nb::handle cache) {
    return g_cache_class.is_type_of(cache) && method_is(cache, "get", g_cache_get_fn);
}

// ---- basis rotations ------------------------------------------------------------------------

// The first rotation of each kind builds the gate and asks the cache for its matrix (that request
// may add the cache entry); later rotations on a qubit in range reuse that matrix, since the cache
// answers every one-qubit gate of a class with one array. A qubit out of range is built and checked
// like the plain path (validation error for a negative index, AxisError beyond the register). When
// the module's H, S or Sdg is no longer the gate module's class, every rotation builds its gate
// and asks the cache, as the plain path does (the cache may key such a class by the gate itself),
// and so does every rotation when the cache is not this module's GateMatrixCache (`reuse` false).
GateOp RotationGates::op(core::Rotation rotation, long long q, nb::handle q_obj) {
    const auto which = static_cast<std::size_t>(rotation);
    const char* name = core::rotation_name(rotation);
    bool in_range = q >= 0 && q < static_cast<long long>(n_);
    if (in_range && templates_[which].matrix) {
        GateOp op = templates_[which];
        op.targets.assign(1, static_cast<unsigned>(q));
        return op;
    }
    bool standard = global.still(name, g_rotation_classes[which]);
    nb::object gate = global(name)(nb::arg("targets") = nb::make_tuple(q_obj));
    nb::object mat = cache_get_(gate);
    GateOp op = prepare_matrix(gate, mat);
    prepare_targets(op, n_);
    if (reuse_ && in_range && standard && !op.numpy_path) templates_[which] = op;
    return op;
}

}  // namespace velmora::ketrun
