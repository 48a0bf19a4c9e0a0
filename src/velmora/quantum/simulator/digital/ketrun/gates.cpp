// State arrays, memory guards, gate preparation for the numeric core and the basis rotations.
#include "ketrun.h"

#include "bind/state_memory.h"
#include "core/gate_kinds.h"

#include <algorithm>
#include <cstring>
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

[[noreturn]] void raise_axis_error(nb::handle axis, long long ndim) {
    nb::object exc = numpy().attr("exceptions").attr("AxisError")(axis, ndim < 0 ? 0 : ndim);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

}  // namespace

core::amplitude* state_data(nb::handle obj, std::uint64_t dim) {
    ArrayView<core::amplitude> view = array_view<core::amplitude>(obj);
    if (!view || view.ndim() != 1 || view.shape(0) != dim) return nullptr;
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

nb::object targets_of(nb::handle obj) {
    static PyObject* const name = PyUnicode_InternFromString("targets");
    if (!name) throw nb::python_error();
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), name));
}

// The targets are read once, here: their reported length and the list they iterate to are what
// every later check and the kernel use, and a list of another length goes the numpy way, which
// refuses it.
GateOp prepare_matrix(nb::handle gate, nb::handle mat) {
    GateOp op;
    nb::object targets = targets_of(gate);
    Py_ssize_t k = py_len(targets);
    // An exact tuple iterates to what it reports and cannot change; anything else is copied.
    op.targets_obj = PyTuple_CheckExact(targets.ptr()) ? targets : to_list(targets);
    op.k = k;
    op.mat_obj = nb::borrow(mat);
    bool consistent = PySequence_Fast_GET_SIZE(op.targets_obj.ptr()) == k;
    if (consistent && is_exact_ndarray(mat) && k <= 24) {
        std::uint64_t want = std::uint64_t{1} << (2 * k);
        // The array's size: from the view's shape when it is one (numpy's `size` is that
        // product), else as numpy reports it.
        ArrayView<const core::amplitude> view = array_view<const core::amplitude>(mat);
        std::uint64_t size = 1;
        if (view) {
            for (std::size_t axis = 0; axis < view.ndim(); ++axis) size *= view.shape(axis);
        } else {
            size = nb::cast<std::uint64_t>(mat.attr("size"));
        }
        if (size == want) {
            if (view) {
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
    // An exact tuple, or the list of prepare_matrix that nothing else holds, of at most 24 items.
    PyObject* const seq = op.targets_obj.ptr();
    if (PySequence_Fast_GET_SIZE(seq) > static_cast<Py_ssize_t>(Targets::kMost)) {
        op.numpy_path = true;
        return;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        nb::handle t = PySequence_Fast_GET_ITEM(seq, i);
        std::optional<long long> axis;
        int overflow = 0;
        const long long v = PyLong_CheckExact(t.ptr()) ? PyLong_AsLongLongAndOverflow(t.ptr(), &overflow) : 0;
        if (PyLong_CheckExact(t.ptr()) && !overflow && index_position(v, n)) axis = v;  // an int on an axis
        else axis = target_axis(t, n);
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

CacheRequests::CacheRequests(nb::handle get, nb::dict kwargs) : get_(nb::borrow(get)), kwargs_(kwargs) {
    if (!PyMethod_Check(get.ptr()) || !g_cache_get_fn.is(PyMethod_GET_FUNCTION(get.ptr()))) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return;
    nb::object names = steal_or_throw(PyTuple_New(PyDict_GET_SIZE(kwargs.ptr())));
    stack_.assign(2, nullptr);
    pos = 0;
    for (Py_ssize_t i = 0; PyDict_Next(kwargs.ptr(), &pos, &key, &value); ++i) {
        PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(key));
        stack_.push_back(value);
    }
    function_ = nb::borrow(PyMethod_GET_FUNCTION(get.ptr()));
    instance_ = nb::borrow(PyMethod_GET_SELF(get.ptr()));
    stack_[0] = instance_.ptr();
    names_ = names;
}

nb::object CacheRequests::operator()(nb::handle gate) {
    if (!names_.is_valid()) return call_with_kwargs(get_, {gate}, kwargs_);
    if (g_cache_get_entry) return steal_or_throw(g_cache_get_entry(instance_.ptr(), gate.ptr(), kwargs_.ptr()));
    stack_[1] = gate.ptr();
    return steal_or_throw(PyObject_Vectorcall(function_.ptr(), stack_.data(), 2, names_.ptr()));
}

bool own_cache(nb::handle cache) {
    return g_cache_class.is_type_of(cache) && method_is(cache, "get", g_cache_get_fn);
}

// ---- what the gates allocate ----------------------------------------------------------------

namespace {

using u64 = std::uint64_t;

// A cache entry beside its matrix's numbers and the store's table: the key's tuple, the array
// object with its shape and strides, and the blocks' rounding and the holes that the computation's
// temporaries leave among them. Measured with the store's table, on CPython 3.11, 3.12 and 3.13
// with numpy 1.25, 2.5 and 2.1: 345 to 398 bytes an entry of a one-qubit gate, where this count
// (and the table's) gives 375 to 420.
constexpr u64 kEntryBytes = 232;
// An evaluated parameter: a float and its place in the key's tuple of values.
constexpr u64 kBytesPerParameter = 32;
// Fixed gates of the gate module and one's the gate module computes without temporaries of the
// matrix's size (its own parametric gates, UnitaryGate); CustomGate (its function's array, then its
// complex copy); any other class.
enum GatePath { kFixedPath, kStandardPath, kCustomPath, kOtherPath };

bool is_text(nb::handle obj, const char* text) {
    return PyUnicode_Check(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

GatePath path_of_class(nb::handle type) {
    if (!is_text(type.attr("__module__"), "velmora.quantum.ir.digital.gate")) return kOtherPath;
    nb::object name = type.attr("__name__");
    for (const core::GateKind& kind : core::kGateKinds)
        if (is_text(name, kind.name)) return kind.n_params == 0 ? kFixedPath : kStandardPath;
    if (is_text(name, "UnitaryGate")) return kStandardPath;
    if (is_text(name, "CustomGate")) return kCustomPath;
    return kOtherPath;
}

// A block of the C heap for `bytes`: its header and the rounding, to a page from 4 KiB on.
u64 heap_block(u64 bytes) {
    return bytes < 4096 ? (bytes + 16 + 15) / 16 * 16 : (bytes + 16 + 4095) / 4096 * 4096;
}

// The table of a dict of `size` slots (a power of two) holding keys other than str: an index of 1
// to 8 bytes a slot and an entry of 24 bytes for each of its usable two thirds, with its header.
u64 dict_table_bytes(u64 size) {
    const u64 index = size <= (u64{1} << 7) ? 1 : size <= (u64{1} << 15) ? 2 : size <= (u64{1} << 31) ? 4 : 8;
    return 48 + size * index + (2 * size / 3) * 24;
}

// What the store grows by when `added` entries join those it holds, from the table it has now: a
// dict whose table is full (two thirds of its slots used) grows to the power of two at or above
// three times its entries, the old table given back once copied into the new one. The most held at
// once is the last table grown to beside the one before it. A store that is not a dict is counted
// as a dict grown from empty.
u64 store_growth(nb::handle store, u64 added) {
    if (added == 0) return 0;
    u64 used = 0, size = 0;
    if (PyDict_CheckExact(store.ptr())) {
        used = static_cast<u64>(PyDict_Size(store.ptr()));
        // The table's size, read from what the dict says it takes (sys.getsizeof without the
        // collector's header): the largest table that fits in it.
        const u64 taken = probe({PyExc_Exception}, u64{0}, [&] { return nb::cast<u64>(store.attr("__sizeof__")()); });
        for (u64 s = 8; s <= (u64{1} << 40) && dict_table_bytes(s) <= taken; s *= 2) size = s;
    }
    const u64 now = size != 0 ? dict_table_bytes(size) : 0;
    u64 most = now;
    for (const u64 total = used + added; total > 2 * size / 3 && size < (u64{1} << 60);) {
        const u64 full = 2 * size / 3;  // the entries when the table is full
        u64 grown = 8;
        while (grown < 3 * full) grown *= 2;
        most = std::max(most, dict_table_bytes(grown) + (size != 0 ? dict_table_bytes(size) : 0));
        size = grown;
    }
    return most - now;
}

}  // namespace

GateMemory::GateMemory(nb::handle cache)
    : store_(probe({PyExc_Exception}, nb::object(nb::none()), [&] { return nb::object(cache.attr("_cache")); })) {}

void GateMemory::count(nb::handle gate, unsigned n) {
    nb::handle type = reinterpret_cast<PyObject*>(Py_TYPE(gate.ptr()));
    auto known = classes_.find(type.ptr());
    if (known == classes_.end()) {
        ClassInfo info;
        info.path = probe({PyExc_Exception}, kOtherPath, [&] { return path_of_class(type); });
        info.gate_module = probe({PyExc_Exception}, false, [&] {
            return is_text(type.attr("__module__"), "velmora.quantum.ir.digital.gate");
        });
        info.parametric = is_instance(gate, g_parametric_gate_class.get());
        kept_.push_back(nb::borrow(type));  // the pointers counted stay those objects
        known = classes_.emplace(type.ptr(), info).first;
    }
    const ClassInfo info = known->second;
    const auto path = static_cast<GatePath>(info.path);
    nb::object targets = probe({PyExc_Exception}, nb::object(), [&] { return targets_of(gate); });
    numpy_gates_ = numpy_gates_ || may_go_to_numpy(info.gate_module, targets, n);
    // The cache keys a fixed gate by its class: one entry serves every gate of the class. A gate met
    // again after the first measurement is counted again for what follows the root, unless it was
    // counted there already.
    PyObject* const key = path == kFixedPath ? type.ptr() : gate.ptr();
    const bool first = counted_.insert(key).second;
    const bool later = later_ && (first || root_counted_.erase(key) == 1);
    if (!later_ && first) root_counted_.insert(key);
    if (!first && !later) return;
    kept_.push_back(nb::borrow(gate));
    Totals cost;
    const Py_ssize_t k =
        targets.is_valid() ? probe({PyExc_Exception}, Py_ssize_t{0}, [&] { return py_len(targets); }) : 0;
    if (k >= 29) {
        // From 29 targets on (2^62 bytes a matrix) beyond any machine, without overflowing the sums.
        cost.held = UINT64_MAX / 8;
    } else {
        cost = gate_cost(gate, type, info, path, static_cast<unsigned>(k));
    }
    if (first) all_.add(cost);
    if (first && !later_) root_.add(cost);
    if (later) after_root_.add(cost);
}

// What `gate` (of `k` targets) may allocate: nothing when the cache holds its matrix already.
GateMemory::Totals GateMemory::gate_cost(nb::handle gate, nb::handle type, const ClassInfo& info, int path,
                                         unsigned k) const {
    Totals cost;
    const u64 matrix = heap_block(u64{16} << (2 * k));
    // What computing it holds at once beside the matrix kept: the function's array of a custom gate,
    // anything another class's code makes.
    const u64 computing = path == kCustomPath ? matrix : path == kOtherPath ? 2 * matrix : 0;
    // A parametric gate is kept under its evaluated parameters, which only the run evaluates; a
    // gate that cannot be hashed is computed again at every request and never kept.
    const bool parametric = info.parametric;
    const bool hashable = parametric || probe({PyExc_Exception}, false, [&] {
        if (PyObject_Hash(gate.ptr()) == -1) throw nb::python_error();
        return true;
    });
    if (!hashable) {
        cost.transient = computing + matrix + (path == kCustomPath ? matrix : 0);
        return cost;
    }
    const bool cached = !parametric && probe({PyExc_Exception}, false, [&] {
        return path == kFixedPath ? contains(store_, type) : contains(store_, nb::make_tuple(type, gate));
    });
    if (cached) return cost;
    static PyObject* const params_name = PyUnicode_InternFromString("params");
    if (!params_name) throw nb::python_error();
    const u64 params = parametric ? probe({PyExc_Exception}, u64{4}, [&] {
        return static_cast<u64>(py_len(steal_or_throw(PyObject_GetAttr(gate.ptr(), params_name))));
    }) : 0;
    // A custom gate's matrix in another order is copied into C order when the gate is applied, and
    // the copy stays with the gate's step while its node is on the path.
    cost.held = kEntryBytes + kBytesPerParameter * params + matrix + (path == kCustomPath ? matrix : 0);
    cost.reordered = path == kCustomPath ? matrix : 0;
    cost.transient = computing;
    cost.entries = 1;
    return cost;
}

void GateMemory::Totals::add(const Totals& cost) {
    held = std::min(UINT64_MAX / 8, held + cost.held);
    reordered = std::min(held, reordered + cost.reordered);
    transient = std::max(transient, cost.transient);
    entries += cost.entries;
}

u64 GateMemory::Totals::bytes(nb::handle store, bool reorder) const {
    return std::min(UINT64_MAX / 4, held - (reorder ? 0 : reordered) + transient + store_growth(store, entries));
}


// Whether the gate's matrix or targets may send it to numpy: a class of the gate module (whose
// matrices are complex arrays: a custom gate's function goes through numpy.array) with targets an
// exact tuple of distinct ints of the register never does. Such a gate takes a copy of the state
// and numpy's two arrays. `targets` is empty when reading them raised.
bool GateMemory::may_go_to_numpy(bool gate_module, nb::handle targets, unsigned n) const {
    if (!gate_module || !targets.is_valid() || !PyTuple_CheckExact(targets.ptr())) return true;
    std::uint64_t seen = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(targets.ptr()); ++i) {
        PyObject* t = PyTuple_GET_ITEM(targets.ptr(), i);
        if (!PyLong_CheckExact(t)) return true;
        int overflow = 0;
        const long long q = PyLong_AsLongLongAndOverflow(t, &overflow);
        if (overflow || q < 0 || q >= static_cast<long long>(n) || (seen >> q & 1)) return true;
        seen |= std::uint64_t{1} << q;
    }
    return false;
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
