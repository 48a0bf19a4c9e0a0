// velmora.quantum.optimizer.vqe: the variational eigensolver. Every cost evaluation simulates the
// routine's circuit on a new simulator and scores the sampled outcome distribution against a
// diagonal observable; Adam, gradient descent or scipy's minimiser drive the parameters.
#include "bind/capsule.h"
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/module_links.h"
#include "bind/rules.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc =
    "Variational Quantum Eigensolver (VQE).\n"
    "\n"
    "Minimises the expectation value <psi(x)|H|psi(x)> of a diagonal observable H over the\n"
    "parameters x of a parameterised digital circuit. The cost is evaluated on the local\n"
    "state-vector simulator: every evaluation samples the circuit and weights the observable's\n"
    "entries with the measured outcome probabilities.\n";

// Central differences on a sampled cost: the step trades the shot noise of the two estimates,
// which the difference divides by 2h, against the damping sin(w*h)/(w*h) of a cost component of
// frequency w. Measured on QAOA circuits at 1024 shots (2 to 10 qubits, p = 1 and 2; rings,
// 3-regular graphs and the five-vertex house graph; Ising and max-cut observables; 120 random
// points each), the relative RMS error against the exact gradient was about 1.0 at h = 0.01,
// 0.2 at 0.06, 0.11 at 0.12 (the minimum; 0.1 to 0.16 stay within 15% of it), 0.14 at 0.2 and
// 0.24 at 0.25. FiniteDiffGradient's own default, 1e-4, gives about 100.
constexpr double kSampledStep = 0.12;

const char* kVQEDoc =
    "Variational Quantum Eigensolver.\n"
    "\n"
    "Args:\n"
    "    routine: The DigitalRoutine whose circuit is simulated at every cost evaluation. The\n"
    "        circuit must measure into as many classical bits as it has qubits.\n"
    "    spec: ParameterSpec mapping parameter vectors to the circuit's variables.\n"
    "    observable: Diagonal of the observable H in the computational basis, indexed by\n"
    "        int(bitstring, 2) of the measured outcomes (classical bit 0 is the most significant\n"
    "        bit); length 2**n_qubits.\n"
    "    shots: Number of shots of every cost evaluation; must be positive.\n"
    "    gradient: Gradient function g(f, x). Default: central finite differences with step\n"
    "        0.12, FiniteDiffGradient(eps=0.12). The cost is a sampled estimate, so the step is wide\n"
    "        on purpose: at 1024 shots the noise of two estimates divided by 2*1e-4 (the\n"
    "        FiniteDiffGradient default) is a hundred times the gradient itself. A wider step damps\n"
    "        the slope of a cost component of frequency w by sin(w*h)/(w*h); on QAOA circuits at\n"
    "        1024 shots (2 to 10 qubits, p = 1 and 2) the step 0.12 gave the smallest error, about\n"
    "        10% of the exact gradient's size. The two-term rule parameter_shift_gradient is exact\n"
    "        only when each parameter enters one rotation exp(-i*theta/2*P) once; in a QAOA circuit\n"
    "        every parameter enters several gates with a factor 2, and that rule returns zero\n"
    "        there. Pass it explicitly for circuits where it holds; more shots allow a smaller step.\n"
    "    optimizer: \"adam\", \"gradient_descent\" or \"scipy_minimize\".\n"
    "\n"
    "With n parameters, one iteration of Adam or gradient descent costs 2n + 1 cost evaluations\n"
    "with the default gradient or parameter_shift_gradient.\n";

const char* kScipyHint = "scipy is required for optimizer='scipy_minimize'. Install with: pip install scipy";

ModuleGlobals global;  // this module's globals, read at use time

// A simulation of zero or fewer shots has no outcome to score; refusing it keeps a run from
// reporting a cost of 0.0 for every parameter vector.
void require_positive_shots(nb::handle shots) {
    nb::object count = int_of(shots);
    if (compare(count, nb::int_(0), Py_LE))
        raise(PyExc_ValueError, Text("shots must be positive, got ") << str_of(count) << ".");
}

// The interpreter's name of a callable in call errors: "module.qualname()".
Text function_str(nb::handle func) {
    nb::object qualname = nb::getattr(func, "__qualname__", nb::none());
    if (!PyUnicode_Check(qualname.ptr())) return Text() << str_of(func);
    nb::object module = nb::getattr(func, "__module__", nb::none());
    Text out;
    if (!module.is_none() && !(PyUnicode_Check(module.ptr()) && str(module) == "builtins")) out << str_of(module) << ".";
    return out << str_of(qualname) << "()";
}

// func(*args, **named, **extra): `extra` is any mapping (a dict, or an object with keys() and
// item access, as the interpreter's `**` takes it); a key that `named` already holds is the
// interpreter's TypeError for a keyword given twice, raised before the call.
nb::object call_with_extra_kwargs(nb::handle func, nb::tuple args, nb::dict named, nb::handle extra) {
    nb::dict merged;
    for (auto [k, v] : named) merged[k] = v;
    auto add_keyword = [&](nb::handle k, nb::handle v) {
        if (contains(merged, k))
            raise(PyExc_TypeError, function_str(func) << " got multiple values for keyword argument '" << str_of(k) << "'");
        merged[k] = v;
    };
    if (PyDict_Check(extra.ptr())) {
        for (auto [k, v] : nb::borrow<nb::dict>(extra)) add_keyword(k, v);
    } else if (nb::hasattr(extra, "keys")) {
        for (nb::handle k : extra.attr("keys")()) add_keyword(k, get_item(extra, k));
    } else {
        raise(PyExc_TypeError, function_str(func) << " argument after ** must be a mapping, not " << type_name_of(extra));
    }
    return steal_or_throw(PyObject_Call(func.ptr(), args.ptr(), merged.ptr()));
}

// ---- VQEResult ----------------------------------------------------------------------------------

nb::object result_init(CallArgs& a) {
    nb::handle self = a[0];
    nb::object optimal_value = float_arg(a[2]);
    nb::handle history = a[3];
    require_exact(history, &PyList_Type, "history", "list");
    nb::object converged = nb::bool_(truth(a[4]));
    nb::object n_iterations = int_refusing_text(a[5], "n_iterations");
    nb::object n_evaluations = int_refusing_text(a[6], "n_evaluations");
    require_exact(a[7], &PyUnicode_Type, "message", "str");
    nb::setattr(self, "optimal_params", a[1]);
    nb::setattr(self, "optimal_value", optimal_value);
    nb::setattr(self, "history", history);
    nb::setattr(self, "converged", converged);
    nb::setattr(self, "n_iterations", n_iterations);
    nb::setattr(self, "n_evaluations", n_evaluations);
    nb::setattr(self, "message", a[7]);
    return nb::object();
}

nb::object result_repr(CallArgs& a) {
    nb::handle self = a[0];
    nb::str value = format_of(self.attr("optimal_value"), ".6f");
    return (Text("VQEResult(optimal_value=") << value << ", converged=" << str_of(self.attr("converged"))
                                             << ", n_iter=" << str_of(self.attr("n_iterations")) << ")")
        .str();
}

void build_result(nb::handle m) {
    ClassBuilder b(m, "VQEResult");
    b.doc("Result of a VQE optimisation run.\n"
          "\n"
          "Attributes:\n"
          "    optimal_params: The parameter vector the optimiser reports.\n"
          "    optimal_value: The cost at that vector.\n"
          "    history: (parameter vector, cost) pairs recorded by the optimiser.\n"
          "    converged: Whether the optimiser declared convergence.\n"
          "    n_iterations: Number of iterations performed.\n"
          "    n_evaluations: Number of cost evaluations, gradient estimates included.\n"
          "    message: Termination message.\n");
    b.field("optimal_params", "NDArray")
        .field("optimal_value", "float")
        .field("history", "List[Tuple[NDArray, float]]")
        .field("converged", "bool")
        .field("n_iterations", "int")
        .field("n_evaluations", "int")
        .field("message", "str");
    b.method(def("__init__",
                 {arg("self"), arg("optimal_params", "NDArray"), arg("optimal_value", "float"),
                  arg("history", "List[Tuple[NDArray, float]]"), arg("converged", "bool"),
                  arg("n_iterations", "int"), arg("n_evaluations", "int"),
                  arg_default("message", nb::str(""), "str")},
                 result_init)
                 .with_returns("None"));
    b.method(def("__repr__", {arg("self")}, result_repr).with_returns("str"));
    b.make_class();
}

// ---- VQE ----------------------------------------------------------------------------------------

nb::object vqe_init(CallArgs& a) {
    nb::handle self = a[0];
    nb::object shots = int_refusing_text(a[4], "shots");
    require_exact(a[6], &PyUnicode_Type, "optimizer", "str");
    require_positive_shots(shots);
    nb::setattr(self, "routine", a[1]);
    nb::setattr(self, "spec", a[2]);
    nb::setattr(self, "observable", asarray_float(global("np"), a[3]));
    nb::setattr(self, "shots", shots);
    nb::object gradient = nb::borrow(a[5]);
    if (gradient.is_none()) gradient = global("FiniteDiffGradient")(nb::float_(kSampledStep), nb::str("central"));
    nb::setattr(self, "gradient_fn", gradient);
    nb::setattr(self, "optimizer", a[6]);
    nb::setattr(self, "_n_evals", nb::int_(0));
    return nb::object();
}

// int(key, 2) for an exact str of 1 to 62 characters "0"/"1" (what a simulation run produces);
// -1 for anything else, which then goes through int() itself (signs, underscores, blanks, errors).
long long plain_bitstring_index(const char* chars, std::size_t len) {
    if (len < 1 || len > 62) return -1;
    long long index = 0;
    for (std::size_t c = 0; c < len; ++c) {
        if (chars[c] != '0' && chars[c] != '1') return -1;
        index = (index << 1) | (chars[c] - '0');
    }
    return index;
}

long long plain_bitstring_index(nb::handle key) {
    if (!PyUnicode_CheckExact(key.ptr()) || PyUnicode_KIND(key.ptr()) != PyUnicode_1BYTE_KIND) return -1;
    return plain_bitstring_index(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(key.ptr())),
                                 static_cast<std::size_t>(PyUnicode_GET_LENGTH(key.ptr())));
}

// The float64 entries of numpy's own 1-D, C-contiguous, aligned array, or null for anything else
// (another dtype, byte order, shape or array type). Nothing but numpy's buffer export runs; its
// refusal of a request it cannot serve (ValueError, BufferError) means "no", any other error
// propagates.
class FloatVector {
public:
    explicit FloatVector(nb::handle obj) {
        if (!is_exact_ndarray(obj)) return;
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_BufferError))
                throw nb::python_error();
            PyErr_Clear();
            return;
        }
        held_ = true;
        bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
        if (view_.ndim == 1 && view_.itemsize == sizeof(double) && view_.format && std::string(view_.format) == "d" &&
            aligned) {
            data_ = static_cast<double*>(view_.buf);
            size_ = static_cast<std::size_t>(view_.len) / sizeof(double);
        }
    }
    ~FloatVector() {
        if (held_) PyBuffer_Release(&view_);
    }
    FloatVector(const FloatVector&) = delete;
    FloatVector& operator=(const FloatVector&) = delete;
    double* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    double* data_ = nullptr;
    std::size_t size_ = 0;
};

// The probability a direct write takes from an outcome: a float (its stored value, as numpy's
// assignment reads it) under a plain bitstring inside the vector.
bool plain_outcome(PyObject* key, PyObject* p, Py_ssize_t size, long long& index) {
    if (!PyFloat_Check(p)) return false;
    index = plain_bitstring_index(key);
    return index >= 0 && index < size;
}

// prob_vec[int(bitstring, 2)] = p for every outcome. In-range indices with float probabilities
// are written straight into the new zero vector; anything else goes through numpy's indexing,
// which raises what it raises (IndexError past the end). A dict is read in place while its
// outcomes are plain (as a simulation result gives them); at the first other one the loop starts
// again over items(), as the generic loop reads any mapping, writing the same values again.
// The entries of `prob_vec` when it is numpy's own 1-D float64 array, with their number in `size`;
// null otherwise. Only numpy's own array is written directly: the cast would run (and silence) the
// code of any other object that `np.zeros` might give once the name is rebound.
double* plain_vector(nb::handle prob_vec, Py_ssize_t& size) {
    size = 0;
    ArrayView<double> view = array_view<double>(prob_vec);
    if (!view || view.ndim() != 1) return nullptr;
    size = static_cast<Py_ssize_t>(view.shape(0));
    return view.data();
}

void fill_probabilities(nb::handle prob_vec, nb::handle probs) {
    Py_ssize_t size = 0;
    double* data = plain_vector(prob_vec, size);
    if (data && PyDict_CheckExact(probs.ptr())) {
        PyObject *key, *p;
        Py_ssize_t pos = 0;
        long long index = 0;
        bool all_plain = true;
        while (PyDict_Next(probs.ptr(), &pos, &key, &p)) {
            if (!plain_outcome(key, p, size, index)) {
                all_plain = false;
                break;
            }
            data[index] = PyFloat_AS_DOUBLE(p);
        }
        if (all_plain) return;
    }
    nb::object base2 = nb::int_(2);
    for (nb::handle pair : probs.attr("items")()) {
        std::vector<nb::object> key_p = unpack(pair, 2);
        nb::object key = key_p[0], p = key_p[1];
        if (data && PyFloat_Check(p.ptr())) {
            long long i = plain_bitstring_index(key);
            if (i >= 0 && i < size) {
                data[i] = PyFloat_AsDouble(p.ptr());
                continue;
            }
        }
        nb::object idx = nb::object(builtin("int")(key, base2));
        set_item(prob_vec, idx, p);
    }
}

// ---- a run's outcomes without its result --------------------------------------------------------
//
// The cost reads nothing of the simulator's result but its probabilities. Where the run is the
// simulator's own and its result would be the simulator module's own result class, the module
// hands over the outcomes instead of making the result (bind/module_links.h), and the
// probabilities are what that result's probabilities() gives: each count divided by the shots.

// The simulator module's table (its capsule), kept once found; null while it is not found (a module
// put in its place, say), and the cost then calls the simulator as any caller would. Only that
// module's own `run` is handed over, so the table is looked for once the module is loaded: a cost
// on another simulator imports nothing.
const RunOutcomesApi* run_outcomes_api() {
    static const RunOutcomesApi* api = nullptr;
    if (!api) {
        PyObject* loaded = PyImport_GetModule(nb::str("velmora.quantum.simulator.digital.ketrun").ptr());
        if (!loaded && PyErr_Occurred()) throw nb::python_error();
        if (loaded) api = import_api_as<RunOutcomesApi>(kRunOutcomesCapsule);
        Py_XDECREF(loaded);
    }
    return api;
}

// The keywords of `run(shots=..., **assignments)` as the call binds them, when binding them can
// raise nothing and run no code: an exact dict whose names are exact strs other than the
// parameters' own. Empty otherwise.
nb::object plain_run_keywords(nb::handle assignments) {
    if (!PyDict_CheckExact(assignments.ptr())) return nb::object();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(assignments.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return nb::object();
        if (PyUnicode_CompareWithASCIIString(key, "self") == 0 || PyUnicode_CompareWithASCIIString(key, "shots") == 0)
            return nb::object();
    }
    return steal_or_throw(PyDict_Copy(assignments.ptr()));
}

// The outcomes handed over: their texts end to end, and where each ends.
struct Outcomes {
    std::string chars;
    std::vector<std::size_t> ends;
    std::vector<std::uint64_t> counts;

    static void add(void* context, const char* text, std::size_t size, std::uint64_t count) {
        auto* self = static_cast<Outcomes*>(context);
        self->chars.append(text, size);
        self->ends.push_back(self->chars.size());
        self->counts.push_back(count);
    }
    std::size_t size() const { return counts.size(); }
    std::string_view text(std::size_t k) const {
        const std::size_t begin = k == 0 ? 0 : ends[k - 1];
        return std::string_view(chars).substr(begin, ends[k] - begin);
    }
};

// prob_vec[int(bitstring, 2)] = count / shots for every outcome, as fill_probabilities writes
// the probabilities of a result of the simulator module's own class.
void fill_outcomes(nb::handle prob_vec, const Outcomes& outcomes, double shots) {
    Py_ssize_t size = 0;
    if (double* data = plain_vector(prob_vec, size)) {
        std::vector<long long> indices(outcomes.size());
        bool all_plain = true;
        for (std::size_t k = 0; all_plain && k < indices.size(); ++k) {
            const std::string_view text = outcomes.text(k);
            indices[k] = plain_bitstring_index(text.data(), text.size());
            all_plain = indices[k] >= 0 && indices[k] < size;
        }
        if (all_plain) {
            for (std::size_t k = 0; k < indices.size(); ++k)
                data[indices[k]] = static_cast<double>(outcomes.counts[k]) / shots;
            return;
        }
    }
    nb::dict probs;
    for (std::size_t k = 0; k < outcomes.size(); ++k) {
        const std::string_view text = outcomes.text(k);
        nb::object key = steal_or_throw(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        set_item(probs, key, nb::float_(static_cast<double>(outcomes.counts[k]) / shots));
    }
    fill_probabilities(prob_vec, probs);
}

// ---- the score, without a BLAS call where its value is known -----------------------------------
//
// np.dot of two float64 vectors is BLAS's ddot, whose order of summation (lanes, blocks, threads
// and fused products) depends on the library, the processor and the thread count; above some
// length it hands the work to BLAS's own threads, which then spin for a while and take cores from
// the simulator. Its value is known without it when every product obs[i] * p[i] and every partial
// sum of them is exact and the sum is not zero: each product is then the same whether rounded or
// fused, each partial sum of any grouping is exact, and every order gives the exact sum. (A zero
// sum is left to the call: its sign depends on where the summation starts.) That holds for
// probabilities of a power-of-two shot count against an observable of small dyadic values
// (integer or half-integer weights), for instance. All values involved are kept normal, so a
// flush-to-zero mode could change none of them.

// x = (-1)^negative * m * 2^e with m odd, for a finite, nonzero x that is a normal double.
struct Dyadic {
    std::uint64_t m;
    int e;
    bool negative;
};

bool dyadic_of(double x, Dyadic& out) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int field = static_cast<int>((bits >> 52) & 0x7ff);
    if (field == 0 || field == 0x7ff) return false;  // zero, subnormal or not finite
    std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    int shift = std::countr_zero(m);
    out = Dyadic{m >> shift, field - 1075 + shift, (bits >> 63) != 0};
    return true;
}

constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;  // integers below it are exact doubles

// The exact value of sum(obs[i] * p[i]) when it is not zero and every way of summing it gives
// that value; nothing otherwise (a product that rounds, a sum past 53 bits, a non-finite
// observable entry, which a zero probability turns into nan).
std::optional<double> exact_score(const double* obs, const double* p, std::size_t size) {
    struct Term {
        std::uint64_t m;
        int e;
        bool negative;
    };
    std::vector<Term> terms;
    for (std::size_t i = 0; i < size; ++i) {
        if (!std::isfinite(obs[i]) || !std::isfinite(p[i])) return std::nullopt;
        if (p[i] == 0.0 || obs[i] == 0.0) continue;  // a zero product adds nothing to a nonzero sum
        Dyadic a, b;
        if (!dyadic_of(obs[i], a) || !dyadic_of(p[i], b)) return std::nullopt;
        unsigned __int128 m = static_cast<unsigned __int128>(a.m) * b.m;  // odd: exact iff below 2^53
        int e = a.e + b.e;
        if (m >= kExactLimit || e < -1022 || e > 1023 - 53) return std::nullopt;
        terms.push_back(Term{static_cast<std::uint64_t>(m), e, a.negative != b.negative});
    }
    int low = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) low = t == 0 ? terms[t].e : std::min(low, terms[t].e);
    // Every partial sum is a multiple of 2^low no larger than the sum of the magnitudes.
    std::uint64_t magnitude = 0;
    std::int64_t total = 0;
    for (const Term& t : terms) {
        int shift = t.e - low;
        if (shift >= 53 || t.m > (kExactLimit >> shift)) return std::nullopt;
        std::uint64_t scaled = t.m << shift;
        magnitude += scaled;
        if (magnitude > kExactLimit) return std::nullopt;
        total += t.negative ? -static_cast<std::int64_t>(scaled) : static_cast<std::int64_t>(scaled);
    }
    if (total == 0) return std::nullopt;
    return std::ldexp(static_cast<double>(total), low);
}

Pin g_numpy_dot;  // numpy.dot, as numpy defined it

// Below this many entries BLAS keeps the call on the calling thread, where it costs less than the
// check; the value is the same either way.
constexpr std::size_t kExactScoreMinimum = std::size_t{1} << 13;

// float(np.dot(observable, prob_vec)): the exact score when numpy's own dot would be called on
// two numpy float64 vectors of one length and its value is known (see exact_score), the call
// otherwise. `np.dot` is looked up once, as the call would.
nb::object score(nb::handle np, nb::handle observable, nb::handle prob_vec) {
    nb::object dot = np.attr("dot");
    if (g_numpy_dot.is(dot)) {
        FloatVector probs(prob_vec);
        if (probs.data() && probs.size() >= kExactScoreMinimum) {
            FloatVector obs(observable);
            std::optional<double> exact;
            if (obs.data() && obs.size() == probs.size()) exact = exact_score(obs.data(), probs.data(), probs.size());
            if (exact) return nb::float_(*exact);
        }
    }
    return steal_or_throw(PyNumber_Float(dot(observable, prob_vec).ptr()));
}

nb::object vqe_cost(CallArgs& a) {
    nb::handle self = a[0];
    nb::handle x = a[1];
    nb::object shots = optional_int(a[2], "shots");
    nb::object n_shots = shots.is_none() ? nb::object(self.attr("shots")) : shots;
    require_positive_shots(n_shots);

    nb::object simulator_cls = import_name("velmora.quantum.simulator.digital.ketrun", "DigitalStatevectorSimulator");
    nb::setattr(self, "_n_evals", add(self.attr("_n_evals"), nb::int_(1)));
    nb::object assignments = self.attr("spec").attr("bind")(x);

    // Outcomes are scored at int(bitstring, 2) in a vector sized by the qubits: with a different
    // number of classical bits the entries would not belong to the outcomes that land on them.
    nb::object circuit = self.attr("routine").attr("circuit");
    nb::object n_cbits = circuit.attr("n_cbits");
    nb::object n_qubits = circuit.attr("n_qubits");
    if (!equals(n_cbits, n_qubits))
        raise(PyExc_ValueError, Text("VQE needs one classical bit per qubit: the circuit has ") << str_of(n_cbits)
                                    << " classical bits and " << str_of(n_qubits) << " qubits.");

    nb::object sim = simulator_cls(circuit);
    nb::object run = sim.attr("run");
    nb::object result;
    Outcomes outcomes;
    bool handed_over = false;
    if (const RunOutcomesApi* api = run_outcomes_api();
        api && PyLong_CheckExact(n_shots.ptr()) && api->is_own_run(run.ptr(), sim.ptr())) {
        if (nb::object keywords = plain_run_keywords(assignments); keywords.is_valid()) {
            const OutcomeSink sink{&outcomes, &Outcomes::add};
            PyObject* made = nullptr;
            const int status = api->run(sim.ptr(), n_shots.ptr(), keywords.ptr(), &sink, &made);
            if (status < 0) throw nb::python_error();
            handed_over = status == 1;
            if (!handed_over) result = nb::steal(made);
        }
    }
    if (!handed_over && !result.is_valid()) {
        nb::dict named;
        named["shots"] = n_shots;
        result = call_with_extra_kwargs(run, nb::tuple(), named, assignments);
    }
    nb::object probs = handed_over ? nb::object() : nb::object(result.attr("probabilities")());

    nb::object np = global("np");
    nb::object dim = power(nb::int_(2), n_qubits);
    nb::object prob_vec = np.attr("zeros")(dim);
    if (handed_over) fill_outcomes(prob_vec, outcomes, static_cast<double>(PyLong_AsLongLong(n_shots.ptr())));
    else fill_probabilities(prob_vec, probs);
    return score(np, self.attr("observable"), prob_vec);
}

nb::object vqe_gradient(CallArgs& a) {
    nb::object self = nb::borrow(a[0]);
    nb::object shots = optional_int(a[2], "shots");
    nb::object fixed_shots = shots.is_none() ? nb::object(self.attr("shots")) : shots;
    require_positive_shots(fixed_shots);
    nb::object f = global.nested("VQE.gradient", def("f", {arg("z")}, [self, fixed_shots](CallArgs& c) -> nb::object {
        return self.attr("cost")(c[0], nb::arg("shots") = fixed_shots);
    }));
    return self.attr("gradient_fn")(f, a[1]);
}

nb::object vqe_run(CallArgs& a) {
    nb::handle self = a[0];
    nb::object shots = optional_int(a[2], "shots");
    nb::object max_iter = int_refusing_text(a[3], "max_iter");
    nb::handle optimizer_kwargs = a[4];
    nb::object run_shots = shots.is_none() ? nb::object(self.attr("shots")) : shots;
    require_positive_shots(run_shots);

    nb::setattr(self, "_n_evals", nb::int_(0));
    nb::object x0 = nb::borrow(a[1]);
    if (x0.is_none()) x0 = self.attr("spec").attr("random")();
    x0 = asarray_float(global("np"), x0);

    static const char* const kChoices[][2] = {
        {"adam", "_run_adam"}, {"gradient_descent", "_run_gradient_descent"}, {"scipy_minimize", "_run_scipy"}};
    for (const auto& choice : kChoices) {
        if (!equals(self.attr("optimizer"), nb::str(choice[0]))) continue;
        nb::object method = self.attr(choice[1]);
        return call_with_extra_kwargs(method, nb::make_tuple(x0, run_shots, max_iter), nb::dict(), optimizer_kwargs);
    }
    raise(PyExc_ValueError, Text("Unknown optimizer ") << repr_of(self.attr("optimizer"))
                                                       << ". Choose 'adam', 'gradient_descent', or 'scipy_minimize'.");
}

nb::object make_result(nb::handle params, nb::handle value, nb::handle history, bool converged, nb::handle n_iterations,
                       nb::handle n_evaluations, const char* message) {
    return global("VQEResult")(nb::arg("optimal_params") = params, nb::arg("optimal_value") = value,
                               nb::arg("history") = history, nb::arg("converged") = nb::bool_(converged),
                               nb::arg("n_iterations") = n_iterations, nb::arg("n_evaluations") = n_evaluations,
                               nb::arg("message") = message);
}

// np.max(np.abs(x_new - x)) < tol: only the change of the parameters decides convergence.
bool parameters_settled(nb::handle np, nb::handle x_new, nb::handle x, nb::handle tol) {
    nb::object step = np.attr("max")(np.attr("abs")(sub(x_new, x)));
    return compare(step, tol, Py_LT);
}

void record(nb::list& history, nb::handle x, nb::handle val) { history.append(nb::make_tuple(x.attr("copy")(), val)); }

// The iteration range 1..max_iter as C++ integers: a count beyond long long is no loop anyone
// can finish, and a negative one runs no iteration.
long long iteration_limit(nb::handle max_iter) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(max_iter.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow > 0) return std::numeric_limits<long long>::max();
    if (overflow < 0) return 0;
    return n;
}

// The optimisers look `cost` and `gradient` up on the instance at every use, as `self.cost(...)`
// does, so an attribute that replaces either one mid-run takes effect at its next use.
nb::object run_adam(CallArgs& a) {
    nb::handle self = a[0];
    nb::handle x0 = a[1];
    nb::object shots = int_refusing_text(a[2], "shots");
    nb::object max_iter = int_refusing_text(a[3], "max_iter");
    nb::object lr = float_arg(a[4]);
    double beta1 = as_double(a[5]);
    double beta2 = as_double(a[6]);
    nb::object eps = float_arg(a[7]);
    nb::object tol = float_arg(a[8]);

    nb::object np = global("np");
    nb::object x = x0.attr("copy")();
    nb::object m = np.attr("zeros_like")(x);
    nb::object v = np.attr("zeros_like")(x);
    nb::list history;
    nb::object val = self.attr("cost")(x, nb::arg("shots") = shots);
    record(history, x, val);

    long long limit = iteration_limit(max_iter);
    for (long long t = 1; t <= limit; ++t) {
        nb::object g = self.attr("gradient")(x, nb::arg("shots") = shots);
        m = add(mul(beta1, m), mul(1.0 - beta1, g));
        nb::object g2 = power(g, nb::int_(2));
        v = add(mul(beta2, v), mul(1.0 - beta2, g2));
        nb::object m_hat = div(m, nb::float_(1.0 - std::pow(beta1, static_cast<double>(t))));
        nb::object v_hat = div(v, nb::float_(1.0 - std::pow(beta2, static_cast<double>(t))));
        nb::object denom = add(np.attr("sqrt")(v_hat), eps);
        nb::object x_new = sub(x, div(mul(lr, m_hat), denom));
        nb::object val_new = self.attr("cost")(x_new, nb::arg("shots") = shots);
        record(history, x_new, val_new);
        if (parameters_settled(np, x_new, x, tol))
            return make_result(x_new, val_new, history, true, nb::int_(t), self.attr("_n_evals"),
                               "Converged (parameter change < tol).");
        x = x_new;
        val = val_new;
    }
    return make_result(x, val, history, false, max_iter, self.attr("_n_evals"), "Maximum iterations reached.");
}

nb::object run_gradient_descent(CallArgs& a) {
    nb::handle self = a[0];
    nb::handle x0 = a[1];
    nb::object shots = int_refusing_text(a[2], "shots");
    nb::object max_iter = int_refusing_text(a[3], "max_iter");
    nb::object lr = float_arg(a[4]);
    nb::object tol = float_arg(a[5]);

    nb::object np = global("np");
    nb::object x = x0.attr("copy")();
    nb::list history;
    nb::object val = self.attr("cost")(x, nb::arg("shots") = shots);
    record(history, x, val);

    long long limit = iteration_limit(max_iter);
    for (long long t = 1; t <= limit; ++t) {
        nb::object g = self.attr("gradient")(x, nb::arg("shots") = shots);
        nb::object x_new = sub(x, mul(lr, g));
        nb::object val_new = self.attr("cost")(x_new, nb::arg("shots") = shots);
        record(history, x_new, val_new);
        if (parameters_settled(np, x_new, x, tol))
            return make_result(x_new, val_new, history, true, nb::int_(t), self.attr("_n_evals"), "Converged.");
        x = x_new;
        val = val_new;
    }
    return make_result(x, val, history, false, max_iter, self.attr("_n_evals"), "Maximum iterations reached.");
}

nb::object run_scipy(CallArgs& a) {
    nb::object self = nb::borrow(a[0]);
    nb::handle x0 = a[1];
    nb::object shots = int_refusing_text(a[2], "shots");
    nb::object max_iter = int_refusing_text(a[3], "max_iter");
    require_exact(a[4], &PyUnicode_Type, "method", "str");
    nb::handle kwargs = a[5];

    nb::object minimize;
    try {
        minimize = import_name("scipy.optimize", "minimize");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        raise_in_context(PyExc_ImportError, kScipyHint, e);
    }

    nb::list history;
    nb::object f = global.nested("VQE._run_scipy", def("_f", {arg("x")}, [self, shots, history](CallArgs& c) -> nb::object {
        nb::object val = self.attr("cost")(c[0], nb::arg("shots") = shots);
        nb::list h = history;
        record(h, c[0], val);
        return val;
    }));
    nb::object g = global.nested("VQE._run_scipy", def("_g", {arg("x")}, [self, shots](CallArgs& c) -> nb::object {
        return self.attr("gradient")(c[0], nb::arg("shots") = shots);
    }));

    nb::dict options;
    options["maxiter"] = max_iter;
    nb::dict named;
    named["jac"] = g;
    named["method"] = a[4];
    named["options"] = options;
    nb::object res = call_with_extra_kwargs(minimize, nb::make_tuple(f, x0), named, kwargs);

    // The result is read field by field in the record's order.
    nb::object params = res.attr("x");
    nb::object fun = steal_or_throw(PyNumber_Float(res.attr("fun").ptr()));
    bool success = truth(res.attr("success"));
    nb::object n_iterations = res.attr("get")("nit", nb::int_(static_cast<Py_ssize_t>(history.size())));
    nb::object n_evaluations = self.attr("_n_evals");
    nb::object message = res.attr("message");
    return global("VQEResult")(nb::arg("optimal_params") = params, nb::arg("optimal_value") = fun,
                               nb::arg("history") = history, nb::arg("converged") = nb::bool_(success),
                               nb::arg("n_iterations") = n_iterations, nb::arg("n_evaluations") = n_evaluations,
                               nb::arg("message") = message);
}

void build_vqe(nb::handle m) {
    ClassBuilder b(m, "VQE");
    b.doc(kVQEDoc);
    b.field("spec", "ParameterSpec")
        .field("observable", "NDArray")
        .field("shots", "int")
        .field("gradient_fn", "Callable")
        .field("optimizer", "str");
    b.method(def("__init__",
                 {arg("self"), arg("routine"), arg("spec", "ParameterSpec"), arg("observable", "NDArray"),
                  arg_default("shots", nb::int_(1024), "int"), arg_default("gradient", nb::none(), "Optional[Callable]"),
                  arg_default("optimizer", nb::str("adam"), "str")},
                 vqe_init)
                 .with_returns("None"));
    b.method(def("cost", {arg("self"), arg("x", "NDArray"), arg_default("shots", nb::none(), "Optional[int]")}, vqe_cost)
                 .with_doc("Evaluate \u27e8\u03c8(x)|H|\u03c8(x)\u27e9.\n"
                           "\n"
                           "Simulates the circuit with the assignments of *x* on a new, unseeded simulator\n"
                           "for *shots* shots (default: the instance's) and returns the observable weighted\n"
                           "by the sampled outcome probabilities.")
                 .with_returns("float"));
    b.method(def("gradient", {arg("self"), arg("x", "NDArray"), arg_default("shots", nb::none(), "Optional[int]")},
                 vqe_gradient)
                 .with_doc("Compute the gradient of the cost function at *x*.\n"
                           "\n"
                           "Calls the gradient function as g(f, x) with f the cost at *shots* shots\n"
                           "(default: the instance's, read once).")
                 .with_returns("NDArray"));
    b.method(def("_run_adam",
                 {arg("self"), arg("x0", "NDArray"), arg("shots", "int"), arg("max_iter", "int"),
                  arg_default("lr", nb::float_(0.1), "float"), arg_default("beta1", nb::float_(0.9), "float"),
                  arg_default("beta2", nb::float_(0.999), "float"), arg_default("eps", nb::float_(1e-8), "float"),
                  arg_default("tol", nb::float_(1e-6), "float")},
                 run_adam)
                 .with_returns("VQEResult"));
    b.method(def("_run_gradient_descent",
                 {arg("self"), arg("x0", "NDArray"), arg("shots", "int"), arg("max_iter", "int"),
                  arg_default("lr", nb::float_(0.1), "float"), arg_default("tol", nb::float_(1e-6), "float")},
                 run_gradient_descent)
                 .with_returns("VQEResult"));
    b.method(def("_run_scipy",
                 {arg("self"), arg("x0", "NDArray"), arg("shots", "int"), arg("max_iter", "int"),
                  arg_default("method", nb::str("L-BFGS-B"), "str"), varkw("kwargs")},
                 run_scipy)
                 .with_returns("VQEResult"));
    b.method(def("run",
                 {arg("self"), arg_default("x0", nb::none(), "Optional[NDArray]"),
                  arg_default("shots", nb::none(), "Optional[int]"), arg_default("max_iter", nb::int_(100), "int"),
                  varkw("optimizer_kwargs")},
                 vqe_run)
                 .with_doc("Run the VQE optimisation.\n"
                           "\n"
                           "Starts from *x0* (default: spec.random(), a new random vector each run),\n"
                           "with *shots* shots per evaluation (default: the instance's) and at most\n"
                           "*max_iter* iterations; further keywords are options of the optimiser.")
                 .with_returns("VQEResult"));
    b.make_class();
}

}  // namespace

VELMORA_MODULE(vqe, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Callable", "Dict", "List", "Optional", "Tuple", "Union"});
    m.import_as("numpy", "np");
    g_numpy_dot.set(m.attr("np").attr("dot"));
    m.import_from("numpy.typing", {"NDArray"});
    m.import_from(m.sibling("gradient"), {"parameter_shift_gradient", "FiniteDiffGradient"});
    m.import_from(m.sibling("knobset"), {"ParameterSpec"});

    m.all({"VQEResult", "VQE"});
    build_result(m);
    build_vqe(m);
}
