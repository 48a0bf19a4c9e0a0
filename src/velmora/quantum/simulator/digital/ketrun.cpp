// velmora.quantum.simulator.digital.ketrun: the digital state-vector simulator and its result.
//
// The simulator's methods keep the observable behaviour of the plain algorithm (a new array per
// gate by tensor contraction, one generator draw per measurement, the register per shot), while
// the work is done by the numeric core in place:
//   * statevector() applies every gate to one state buffer.
//   * run() walks the shots depth first over the tree of their outcomes (core/shot_walk.h): each
//     distinct path of a block of shots is computed once, and a shot costs one draw per measurement.
// Anything outside the plain case (a subclass overriding a method, a replaced cache or generator,
// arrays of another kind, a condition of another class) goes through the plain algorithm written
// with numpy calls. The parts are listed in ketrun/ketrun.h.
#include "ketrun/ketrun.h"

#include "bind/capsule.h"
#include "bind/classes.h"
#include "bind/function.h"
#include "bind/module_links.h"
#include "bind/stack.h"
#include "core/gate_kinds.h"
#include "core/interrupt.h"

#include <string>

namespace velmora::ketrun {

ModuleGlobals global;
Pin g_init_state_fn;
Pin g_apply_gate_fn;
Pin g_apply_measurement_fn;
Pin g_cache_class;
Pin g_cache_get_fn;
CacheGetFn g_cache_get_entry = nullptr;
Pin g_rotation_classes[3];
Pin g_parametric_gate_class;
PinSet g_fixed_gate_classes;
Pin g_condition_class;
Pin g_condition_evaluate_fn;

namespace {

// The module's SimulationResult as it made it: the attributes that making one and its
// probabilities() read. Made by each run of the module body and never freed: it holds Python
// objects, which must not be released after the interpreter has ended (as a static's destructor
// would at exit).
const ClassProbe* g_result_probe = nullptr;

const char* kModuleDoc =
    "State-vector simulator for digital (gate-based) quantum circuits.\n"
    "\n"
    "The simulator keeps the full amplitude vector of the circuit's qubits (qubit 0 is the most\n"
    "significant bit of a basis index), applies gates to it, samples measurements shot by shot\n"
    "and applies classically conditioned gates when their condition holds.\n";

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

nb::object result_init(CallArgs& a) {
    nb::handle self = a[0], counts = a[1], memory = a[5];
    require_exact(counts, &PyDict_Type, "counts", "dict");
    nb::object shots = int_refusing_text(a[2], "shots");
    nb::object n_qubits = int_refusing_text(a[3], "n_qubits");
    nb::object n_cbits = int_refusing_text(a[4], "n_cbits");
    if (!memory.is_none() && !PyList_CheckExact(memory.ptr()))
        raise(PyExc_TypeError, Text("memory must be a list or None, got ") << type_name_of(memory));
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
        std::vector<nb::object> pair = unpack(item, 2);  // for bitstring, count in counts.items()
        nb::object &bitstring = pair[0], &count = pair[1];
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

// `self.<name>` when reading it runs no code and gives the same object every time while nothing
// else runs: the class reads attributes generically and defines nothing under that name (no
// descriptor stands in for the instance's value), and the instance holds it. Empty otherwise,
// with nothing raised.
nb::object plain_instance_value(nb::handle self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, name) != nullptr) return nb::object();
    PyObject* value = PyObject_GenericGetAttr(self.ptr(), name);
    if (!value) {
        // Not set: the plain loop reads it where it would, and fails there.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(value);
}

// An int that is a double exactly, in [0, 2^53].
bool exact_count(PyObject* v, double& out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || n < 0 || n > (1LL << 53)) return false;
    out = static_cast<double>(n);
    return true;
}

// probabilities() of a result whose loop runs no code of its own: exact str bitstrings with exact
// int counts in an exact dict, and `shots` an exact positive int that reading it cannot change.
// Every count / shots is then int's true division of two ints that are doubles exactly, which is
// the correctly rounded quotient of the doubles. Empty when the plain loop is needed.
nb::object plain_probabilities(nb::handle self, nb::handle counts) {
    if (!PyDict_CheckExact(counts.ptr())) return nb::object();
    static PyObject* const shots_name = PyUnicode_InternFromString("shots");
    if (!shots_name) throw nb::python_error();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    double count = 0.0;
    while (PyDict_Next(counts.ptr(), &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !exact_count(value, count)) return nb::object();
    if (PyDict_GET_SIZE(counts.ptr()) == 0) return nb::dict();  // shots is never read
    nb::object shots_obj = plain_instance_value(self, shots_name);
    double shots = 0.0;
    if (!shots_obj.is_valid() || !exact_count(shots_obj.ptr(), shots) || shots == 0.0) return nb::object();
    nb::dict out;
    pos = 0;
    while (PyDict_Next(counts.ptr(), &pos, &key, &value)) {
        exact_count(value, count);
        nb::object p = steal_or_throw(PyFloat_FromDouble(count / shots));
        if (PyDict_SetItem(out.ptr(), key, p.ptr()) != 0) throw nb::python_error();
    }
    return out;
}

nb::object result_probabilities(CallArgs& a) {
    nb::handle self = a[0];
    nb::object counts = self.attr("counts");
    if (nb::object plain = plain_probabilities(self, counts); plain.is_valid()) return plain;
    nb::dict out;
    nb::object items = counts.attr("items")();
    for (nb::handle item : items) {
        std::vector<nb::object> pair = unpack(item, 2);
        nb::object &bitstring = pair[0], &count = pair[1];
        nb::object shots = self.attr("shots");
        set_item(out, bitstring, div(count, shots));
    }
    return out;
}

nb::object result_repr(CallArgs& a) {
    nb::handle self = a[0];
    nb::object top = self.attr("most_common")(5);
    return (Text("SimulationResult(shots=") << format_of(self.attr("shots")) << ", top=" << format_of(top) << ")").str();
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
    nb::object cls = b.make_class();
    g_result_probe = new ClassProbe(cls, {"__new__", "__init__", "__getattribute__", "__getattr__", "__setattr__",
                                          "__delattr__", "__del__", "__dict__", "_expand_counts", "probabilities",
                                          "counts", "memory", "shots", "n_qubits", "n_cbits"});
}

// ---- the simulator ---------------------------------------------------------------------------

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
    nb::object state = aligned_state_array(global("np"), "zeros", dim, builtin("complex"));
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

// The memory statevector() takes on n qubits, checked and reserved before its state is made: the
// state (its own guard first, as _init_state's), what the gates allocate (the cache's new entries,
// numpy's arrays for a gate that may be left to numpy) and the interpreter's room.
void admit_statevector(core::Admission& admission, nb::handle self, nb::handle circuit, unsigned n) {
    g_last_check = 0;
    guard_state_memory(nb::int_(n));
    GateMemory gates(self.attr("_cache"));
    nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate");
    for (nb::handle inst : circuit.attr("instructions"))
        if (!is_instance(inst, conditional) && is_instance(inst, gate_cls)) gates.count(inst, n);
    const std::uint64_t state = *core::state_bytes(n);  // n <= 62 and its state fits: n < 60
    const unsigned __int128 need = static_cast<unsigned __int128>(state) * (gates.numpy_gates() ? 4 : 1) +
                                   gates.bytes() + (std::uint64_t{1} << 20) + core::pool_pending_bytes(n);
    const std::uint64_t bytes = need > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(need);
    if (!admission.admit(bytes))
        raise(PyExc_MemoryError, Text("a state vector of ") << n << (n == 1 ? " qubit" : " qubits")
                                                            << " and what its gates allocate need "
                                                            << std::to_string(bytes) << " bytes"
                                                            << admission.refusal(bytes));
    g_last_check = bytes;
}

constexpr std::size_t kPendingGates = 256;

nb::object statevector(CallArgs& a) {
    nb::handle self = a[0];
    nb::dict kwargs = a.kwargs(1);
    if (!method_is(self, "_init_state", g_init_state_fn) || !method_is(self, "_apply_gate", g_apply_gate_fn))
        return statevector_plain(self, self.attr("_init_state")(), kwargs);
    nb::object circuit = self.attr("_circuit");
    nb::object n_obj = circuit.attr("n_qubits");
    unsigned n = 0;
    core::Admission admission;
    const bool counted = fast_qubit_count(n_obj, n);
    if (counted) admit_statevector(admission, self, circuit, n);
    nb::object state = init_state(self);
    core::amplitude* data = nullptr;
    if (fast_qubit_count(n_obj, n)) data = state_data(state, core::state_dimension(n));
    // The state is in what the process maps now: other runs' checks read it there.
    if (counted) admission.mapped(*core::state_bytes(n));
    if (!data) return statevector_plain(self, state, kwargs);
    nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate");
    CacheRequests cache_get(self.attr("_cache").attr("get"), kwargs);
    // The gates of one or two targets that the core applies wait until another gate comes, the
    // circuit ends or kPendingGates wait, and then go together: runs of them share a pass over the
    // state (core::apply_matrices). Nothing reads the state in between, and the matrices they hold
    // meanwhile are small (a larger gate, whose matrix the cache may not keep, goes at once).
    std::vector<GateOp> pending;
    std::vector<core::GateStep> steps;
    auto flush = [&] {
        steps.clear();
        for (const GateOp& op : pending) steps.push_back(op.step());
        core::apply_matrices(data, n, steps);
        pending.clear();
    };
    for (nb::handle inst : circuit.attr("instructions")) {
        core::count_work(kStepWork);
        if (is_instance(inst, conditional) || !is_instance(inst, gate_cls)) continue;
        check_gate_keywords(kwargs);
        nb::object mat = cache_get(inst);
        GateOp op = prepare_matrix(inst, mat);
        prepare_targets(op, n);
        if (!op.numpy_path && op.targets.size() <= 2) {
            pending.push_back(std::move(op));
            if (pending.size() >= kPendingGates) flush();
            continue;
        }
        flush();
        apply_op(op, state, data, n);
    }
    flush();
    return state;
}

// ---- run ------------------------------------------------------------------------------------

bool run_fast_eligible(nb::handle self, unsigned& n) {
    if (!method_is(self, "_init_state", g_init_state_fn) || !method_is(self, "_apply_gate", g_apply_gate_fn) ||
        !method_is(self, "_apply_measurement", g_apply_measurement_fn))
        return false;
    if (!is_exact_generator(self.attr("_rng"))) return false;
    if (!own_cache(self.attr("_cache"))) return false;
    return fast_qubit_count(self.attr("_circuit").attr("n_qubits"), n) && n > 0;
}

// What the result of a run is made of, read as run() reads it once its shots are done: the
// circuit's qubit and bit counts and the module's global SimulationResult.
struct ResultParts {
    nb::object cls, n_qubits, n_cbits;
};

ResultParts result_parts(nb::handle self) {
    nb::object circuit = self.attr("_circuit");
    ResultParts parts;
    parts.cls = global("SimulationResult");
    parts.n_qubits = circuit.attr("n_qubits");
    parts.n_cbits = circuit.attr("n_cbits");
    return parts;
}

nb::object make_result(const ResultParts& parts, nb::handle shots, nb::handle counts, nb::handle memory) {
    return parts.cls(nb::arg("counts") = counts, nb::arg("shots") = shots, nb::arg("n_qubits") = parts.n_qubits,
                     nb::arg("n_cbits") = parts.n_cbits, nb::arg("memory") = memory);
}

// Whether the result made of `parts` would be the module's own, whose probabilities() are each
// count divided by `shots` in doubles: the class and its attributes are as the module made them,
// and `shots` is an exact int that a double holds exactly. Making it would then raise only what
// its __init__ raises for the counts given to it, which this raises in the same order.
bool result_is_own(const ResultParts& parts, nb::handle shots) {
    if (!g_result_probe || !g_result_probe->cls().is(parts.cls) || Py_TYPE(parts.cls.ptr()) != &PyType_Type ||
        !g_result_probe->intact())
        return false;
    if (!PyLong_CheckExact(shots.ptr())) return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(shots.ptr(), &overflow);
    if (overflow != 0 || value < 0 || value > (1LL << 53)) return false;
    int_refusing_text(parts.n_qubits, "n_qubits");
    int_refusing_text(parts.n_cbits, "n_cbits");
    return true;
}

// run() up to its result. With `sink`, a result that would be the module's own is not made: its
// outcomes go to `sink`, and the return is empty.
nb::object run_core(nb::handle self, nb::handle shots_arg, nb::dict kwargs, const OutcomeSink* sink) {
    nb::object shots = int_refusing_text(shots_arg, "shots");
    if (compare(shots, nb::int_(0), Py_LT))
        raise(PyExc_ValueError, Text("shots must be non-negative, got ") << str_of(shots) << ".");
    long long count = index_clamped(shots);
    nb::dict counts;
    nb::list memory;
    unsigned n = 0;
    if (count > 0) guard_results_memory(shots);
    // What the run counted stays reserved until its result is made.
    core::Admission admission;
    std::string plain_needs;
    KeptOutcomes kept;
    bool done = count <= 0 || (run_fast_eligible(self, n) && run_walk(self, count, kwargs, n, counts, memory, admission,
                                                                       plain_needs, sink ? &kept : nullptr));
    if (!done) {
        // The generator the loop draws from, when reading it runs no code: a stop puts it back.
        static PyObject* const rng_name = PyUnicode_InternFromString("_rng");
        if (!rng_name) throw nb::python_error();
        nb::object rng = plain_instance_value(self, rng_name);
        run_plain(self, count, kwargs, counts, memory, rng.is_valid() ? GeneratorMark::of(rng) : GeneratorMark(),
                  plain_needs);
    }
    const ResultParts parts = result_parts(self);
    if (sink && result_is_own(parts, shots)) {
        if (kept.kept) {
            for (std::size_t slot = 0; slot < kept.counts.size(); ++slot) {
                const std::string_view text = kept.texts[slot];
                sink->outcome(sink->context, text.data(), text.size(), kept.counts[slot]);
            }
            return nb::object();
        }
        // The plain loop's counts: exact str bitstrings of one byte a character and exact int counts.
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        bool plain = true;
        while (plain && PyDict_Next(counts.ptr(), &pos, &key, &value))
            plain = PyUnicode_CheckExact(key) && PyUnicode_KIND(key) == PyUnicode_1BYTE_KIND && PyLong_CheckExact(value);
        if (plain) {
            pos = 0;
            while (PyDict_Next(counts.ptr(), &pos, &key, &value)) {
                const std::uint64_t c = PyLong_AsUnsignedLongLong(value);
                if (c == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) throw nb::python_error();
                sink->outcome(sink->context, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key)),
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)), c);
            }
            return nb::object();
        }
    }
    if (kept.kept) kept.to_python(counts, memory);
    return make_result(parts, shots, counts, memory);
}

nb::object run(CallArgs& a) { return run_core(a[0], a[1], a.kwargs(2), nullptr); }

// ---- the run's outcomes for another module (bind/module_links.h) ----------------------------

Pin g_run_fn;  // the class's own `run`

int is_own_run(PyObject* run, PyObject* sim) {
    return PyMethod_Check(run) && PyMethod_GET_FUNCTION(run) == g_run_fn.ptr() && PyMethod_GET_SELF(run) == sim;
}

// As the call of the bound method would: the stack and recursion checks of a call, the outcomes or
// the result, and the error of either as the interpreter's.
int run_outcomes(PyObject* sim, PyObject* shots, PyObject* kwargs, const OutcomeSink* sink, PyObject** result) {
    *result = nullptr;
    if (check_stack_room(" while calling a Python object")) return -1;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return -1;
    int status = -1;
    try {
        nb::object made = run_core(sim, shots, nb::borrow<nb::dict>(kwargs), sink);
        status = made.is_valid() ? 0 : 1;
        *result = made.release().ptr();
    } catch (...) {
        restore_error();
    }
    Py_LeaveRecursiveCall();
    return status;
}

}  // namespace

const RunOutcomesApi g_run_outcomes_api{is_own_run, run_outcomes};

namespace {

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
    g_run_fn.set(ns["run"]);
    g_init_state_fn.set(ns["_init_state"]);
    g_apply_gate_fn.set(ns["_apply_gate"]);
    g_apply_measurement_fn.set(ns["_apply_measurement"]);
}

}  // namespace
}  // namespace velmora::ketrun

VELMORA_MODULE(ketrun, m) {
    using namespace velmora::ketrun;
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
    const GateMatrixCacheApi* cache_api = import_api_as<GateMatrixCacheApi>(kGateMatrixCacheCapsule);
    g_cache_get_entry = cache_api ? cache_api->get : nullptr;
    for (core::Rotation r : {core::Rotation::H, core::Rotation::S, core::Rotation::Sdg})
        g_rotation_classes[static_cast<std::size_t>(r)].set(m.attr(core::rotation_name(r)));
    g_parametric_gate_class.set(import_name("velmora.quantum.ir.digital.gate", "ParametricGate"));
    nb::object gate_module = import_module("velmora.quantum.ir.digital.gate");
    g_fixed_gate_classes.reset();
    for (const core::GateKind& kind : core::kGateKinds)
        if (kind.n_params == 0) g_fixed_gate_classes.insert(gate_module.attr(kind.name));
    nb::object condition_class = import_name("velmora.quantum.ir.digital.conditional", "ClassicalCondition");
    g_condition_evaluate_fn.set(condition_class.attr("__dict__")["evaluate"]);
    g_condition_class.set(condition_class);

    build_simulation_result(m);
    build_simulator(m);
    publish_api(m.ptr(), kRunOutcomesCapsule, &g_run_outcomes_api);
    publish_api(m.ptr(), kTestApiCapsule, &g_test_api);
}
