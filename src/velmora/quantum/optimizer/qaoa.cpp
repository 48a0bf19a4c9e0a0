// velmora.quantum.optimizer.qaoa: the QAOA ansatz of a weighted graph, its parameterised circuit and
// its two diagonal observables. The diagonals are computed by core/maxcut_diagonals; this file
// turns the Python attributes into their input and builds the circuit from the IR classes, which it
// imports only when a circuit is built.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/maxcut_diagonals.h"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;
using velmora::core::WeightedEdge;

namespace {

const char* kModuleDoc =
    "Quantum Approximate Optimisation Algorithm (QAOA) ansatz builder.\n"
    "\n"
    "The cost Hamiltonian of a weighted graph on n qubits (one per vertex) is\n"
    "\n"
    "    H_C = sum over edges (i, j, w) of w * Z_i Z_j\n"
    "\n"
    "and the p-layer QAOA circuit is\n"
    "\n"
    "    |psi(gamma, beta)> = U_B(beta_p) U_C(gamma_p) ... U_B(beta_1) U_C(gamma_1) |+>^n\n"
    "\n"
    "with U_C(gamma) = exp(-i gamma H_C), one ZZ rotation RZZ(2 w gamma) per edge, and the mixer\n"
    "U_B(beta) = exp(-i beta sum_q X_q), one X rotation RX(2 beta) per qubit. Every qubit is measured\n"
    "at the end, qubit q into classical bit q. The angles are the scalar variables gamma_k and beta_k,\n"
    "so one circuit serves every parameter vector.\n"
    "\n"
    "The observables index basis states as the state vector and the measured bitstrings do: qubit 0\n"
    "is the most significant bit, so an outcome bitstring b scores the entry int(b, 2).\n"
    "\n"
    "Example::\n"
    "\n"
    "    from velmora.quantum.optimizer import QAOAAnsatz, VQE\n"
    "\n"
    "    ansatz = QAOAAnsatz(3, [(0, 1, 1.0), (1, 2, 1.0), (0, 2, 1.0)], p=1)\n"
    "    result = VQE(ansatz.build(), ansatz.knobset(), ansatz.cost_observable()).run()\n";

const char* kClassDoc =
    "QAOA circuit ansatz for Ising-model cost Hamiltonians.\n"
    "\n"
    "Args:\n"
    "    n_qubits: Number of qubits (graph vertices).\n"
    "    edges: Weighted edges ``[(i, j, w), ...]``; unweighted graphs pass ``w=1.0`` for every\n"
    "        edge. Each vertex must be a qubit index in ``range(n_qubits)``.\n"
    "    p: Number of QAOA layers (circuit depth parameter).\n";

const char* kCostDoc =
    "Return the diagonal of the cost Hamiltonian H_C in the Z basis.\n"
    "\n"
    "H_C = sum over edges (i, j, w) of w * Z_i Z_j, where Z has the eigenvalue +1 on |0> and -1\n"
    "on |1>. Basis index idx holds qubit q in bit n_qubits-1-q (qubit 0 is the most significant\n"
    "bit), the order of the state vector and of measured bitstrings.\n"
    "\n"
    "Returns:\n"
    "    A float array of shape (2**n_qubits,).\n";

const char* kMaxCutDoc =
    "Return the diagonal for the Max-Cut cost (negated for minimisation).\n"
    "\n"
    "MaxCut(z) = 1/2 * sum over edges (i, j, w) of w * (1 - Z_i Z_j), the total weight of the\n"
    "edges whose ends lie on different sides. The diagonal holds -MaxCut, so the eigensolver's\n"
    "minimisation finds the maximum cut. Basis indices follow the order of cost_observable (qubit 0\n"
    "is the most significant bit).\n"
    "\n"
    "Returns:\n"
    "    A float array of shape (2**n_qubits,).\n";

ModuleGlobals global;  // this module's globals, read at use time

// One past the last layer, `self.p + 1`, as `range(1, self.p + 1)` needs it.
long long layer_stop(nb::handle p) { return index_value(add(p, nb::int_(1))); }

// `lo <= value < hi`, compared as the interpreter compares the objects.
bool in_range(nb::handle value, nb::handle lo, nb::handle hi) {
    // The test is not (value < lo) and value < hi. With n_qubits = 3, vertex 2 passes, while 3
    // fails on the upper end and -1 fails on the lower end.
    return !compare(value, lo, Py_LT) && compare(value, hi, Py_LT);
}

// The message for an edge (i, j, w) with a vertex that is not a qubit of the register.
Text outside_register(nb::handle i, nb::handle j, nb::handle w, const nb::str& n_qubits) {
    return Text("Edge ") << repr_of(nb::make_tuple(i, j, w)) << " has a vertex outside the qubit range [0, "
                         << n_qubits << ").";
}

// ---- constructor and layer names --------------------------------------------------------------

nb::object init(CallArgs& a) {
    nb::handle self = a[0];
    // n_qubits is checked for being an integer only; its sign is checked here through the vertex
    // range and later in diagonal().
    nb::object n_qubits = int_refusing_text(a[1], "n_qubits");
    nb::object p = int_refusing_text(a[3], "p");
    // p must be an integer of at least 1, so p = 0 raises ValueError before any edge is read.
    if (compare(p, nb::int_(1), Py_LT)) raise(PyExc_ValueError, Text("p must be >= 1, got ") << str_of(p) << ".");
    // n_qubits is set before the edges are checked, so an edge that fails leaves the instance with
    // n_qubits but without edges or p.
    nb::setattr(self, "n_qubits", n_qubits);

    // A vertex is a qubit index: one outside [0, n_qubits) is refused here, where the edge can be
    // named, rather than failing later in a gate, the observables or the simulator.
    nb::list edges;
    nb::object zero = nb::int_(0);
    // The edges argument is iterated once, so a generator works, and its contents are stored as a
    // new list of tuples.
    for (nb::handle item : a[2]) {
        // Each edge must unpack into exactly three values; a pair (i, j) without a weight is
        // refused.
        std::vector<nb::object> v = unpack(item, 3);
        nb::object i = int_of(v[0]);
        nb::object j = int_of(v[1]);
        // The weight goes through float(), so an integer weight 1 is stored as 1.0. The vertices
        // go through int_of, and an edge with i equal to j is not refused.
        nb::object weight = steal_or_throw(PyNumber_Float(v[2].ptr()));
        for (nb::handle vertex : {i, j})
            if (!in_range(vertex, zero, n_qubits))
                raise(PyExc_ValueError, outside_register(i, j, weight, str_of(n_qubits)));
        edges.append(nb::make_tuple(i, j, weight));
    }
    nb::setattr(self, "edges", edges);
    nb::setattr(self, "p", p);
    return nb::object();
}

nb::object layer_name(const char* prefix, CallArgs& a) {
    nb::object layer = int_refusing_text(a[1], "layer");
    // The name is the prefix followed by the layer number, so layer 2 gives "gamma_2" or "beta_2".
    return (Text(prefix) << str_of(layer)).str();
}

// ---- parameter names and the ParameterSpec ------------------------------------------------

nb::object parameter_names(CallArgs& a) {
    nb::handle self = a[0];
    // layer_stop gives p + 1, so k runs over 1..p.
    long long end = layer_stop(self.attr("p"));
    nb::list names;
    for (long long k = 1; k < end; ++k) {
        nb::int_ layer(k);
        // The names are fetched through the instance's own _gamma_name and _beta_name, the same
        // calls build() makes for its Variables. For p = 2 the result is gamma_1, beta_1, gamma_2,
        // beta_2, which is 2p names in the order ParameterSpec uses to map vector positions.
        names.append(self.attr("_gamma_name")(layer));
        names.append(self.attr("_beta_name")(layer));
    }
    return names;
}

// ParameterSpec is looked up in this module's globals at each call, and the spec is built from
// parameter_names() as it is now.
nb::object knobset(CallArgs& a) { return global("ParameterSpec")(a[0].attr("parameter_names")()); }

// ---- circuit ---------------------------------------------------------------------------------

nb::object build(CallArgs& a) {
    nb::handle self = a[0];
    // The IR classes are imported here, at each build, rather than when the module loads.
    nb::object DigitalCircuit = import_name("velmora.quantum.ir.digital.circuit", "DigitalCircuit");
    nb::object H = import_name("velmora.quantum.ir.digital.gate", "H");
    nb::object RZZ = import_name("velmora.quantum.ir.digital.gate", "RZZ");
    nb::object RX = import_name("velmora.quantum.ir.digital.gate", "RX");
    nb::object Measurement = import_name("velmora.quantum.ir.digital.measurement", "Measurement");
    nb::object Variable = import_name("velmora.quantum.ir.scalar", "Variable");
    nb::object DigitalRoutine = import_name("velmora.quantum.ir.routine.digital", "DigitalRoutine");
    const char* scalar = "velmora.quantum.ir.scalar";

    nb::object n_obj = self.attr("n_qubits");
    // n and the layer stop are turned into C++ integers for the loops, and the original n_qubits
    // object is kept for the circuit itself.
    long long n = index_value(n_obj);
    nb::object p_obj = self.attr("p");
    long long layer_end = layer_stop(p_obj);
    nb::object edges = self.attr("edges");

    nb::list instructions;
    // One H per qubit prepares the |+>^n start state before the first layer.
    for (long long q = 0; q < n; ++q) instructions.append(H(nb::arg("targets") = nb::make_tuple(q)));
    nb::object two = nb::float_(2.0);
    for (long long k = 1; k < layer_end; ++k) {
        nb::int_ layer(k);
        // Each Variable carries the same name that parameter_names() lists for its layer, so the
        // keys from spec.bind(x) match the circuit's symbols.
        nb::object gamma = Variable(nb::arg("name") = self.attr("_gamma_name")(layer));
        nb::object beta = Variable(nb::arg("name") = self.attr("_beta_name")(layer));
        for (nb::handle item : edges) {
            std::vector<nb::object> v = unpack(item, 3);
            nb::object cast = import_name(scalar, "cast");
            nb::object Mul = import_name(scalar, "Mul");
            // The edge angle is cast(2*w) multiplied by gamma, so an edge of weight 0.5 gets the
            // angle 1.0*gamma_k. The edge's targets are (i, j) as stored.
            nb::object angle = Mul(nb::arg("lhs") = cast(mul(two, v[2])), nb::arg("rhs") = gamma);
            instructions.append(
                RZZ(nb::arg("targets") = nb::make_tuple(v[0], v[1]), nb::arg("params") = nb::make_tuple(angle)));
        }
        for (long long q = 0; q < n; ++q) {
            nb::object Mul = import_name(scalar, "Mul");
            nb::object cast = import_name(scalar, "cast");
            // Every qubit of the layer gets the mixer angle 2*beta_k, with the same product form
            // as the edge angle.
            nb::object angle = Mul(nb::arg("lhs") = cast(two), nb::arg("rhs") = beta);
            instructions.append(
                RX(nb::arg("targets") = nb::make_tuple(q), nb::arg("params") = nb::make_tuple(angle)));
        }
    }
    nb::list qubits;
    for (long long q = 0; q < n; ++q) qubits.append(nb::int_(q));
    // A single Measurement covers all qubits 0..n-1 in order, listed as qubit q into classical bit
    // q in the module doc.
    instructions.append(Measurement(nb::arg("qubits") = to_tuple(qubits)));

    // The circuit name carries p, for example "QAOA_p2".
    nb::str name = (Text("QAOA_p") << p_obj).str();
    nb::object circuit = DigitalCircuit(nb::arg("n_qubits") = n_obj,
                                        nb::arg("instructions") = to_tuple(instructions),
                                        nb::arg("name") = name);
    return DigitalRoutine(nb::arg("source") = nb::none(), nb::arg("circuit") = circuit);
}

// ---- observables -----------------------------------------------------------------------------

using DiagonalKernel = void (*)(std::size_t, std::span<const WeightedEdge>, std::span<double>);

// Reads `n_qubits` and `edges` as they are now, checks every vertex against the register, and
// fills a new `np.zeros(2 ** n_qubits)` with the kernel.
nb::object diagonal(CallArgs& a, DiagonalKernel kernel) {
    nb::handle self = a[0];
    // np.zeros(2 ** n): for a negative or fractional n_qubits the size is no whole number, and
    // numpy refuses it with its own error. A non-negative int shifts instead of raising to a power.
    nb::object n_obj = self.attr("n_qubits");
    // Only a non-negative int takes the shift, so n = 3 gives 1 << 3 = 8 entries. A bool also
    // counts as an int here.
    bool whole = PyLong_Check(n_obj.ptr()) && !compare(n_obj, nb::int_(0), Py_LT);
    nb::object size = whole ? steal_or_throw(PyNumber_Lshift(nb::int_(1).ptr(), n_obj.ptr()))
                            : power(nb::int_(2), n_obj);
    nb::object diag = global("np").attr("zeros")(size);
    // The vertex bound below is n_qubits taken through __index__. For a negative n, which power(2,
    // n) gives as 2**-1 = 0.5, the np.zeros call above is the step that raises.
    nb::object n_int = operator_index(n_obj);
    if (compare(n_int, nb::int_(0), Py_LT))
        raise(PyExc_TypeError, Text("the observable has 2 ** n_qubits entries, not a whole number for n_qubits=")
                                   << str_of(n_int));

    // The attribute may have been reassigned since construction: check what is there now.
    long long n = index_value(n_int);
    // The edges attribute is read again here, so a list changed after construction is what the
    // kernel sees.
    std::vector<WeightedEdge> edges;
    for (nb::handle item : self.attr("edges")) {
        std::vector<nb::object> v = unpack(item, 3);
        long long ij[2];
        for (int k = 0; k < 2; ++k) {
            // Vertices go through __index__, so a float vertex such as 1.0 raises TypeError. An
            // index outside the register raises IndexError here, while __init__ raises ValueError
            // for it.
            nb::object vertex = operator_index(v[k]);
            if (!in_range(vertex, nb::int_(0), n_int))
                raise(PyExc_IndexError, outside_register(v[0], v[1], v[2], (Text() << n).str()));
            ij[k] = index_value(vertex);
        }
        edges.push_back(WeightedEdge{static_cast<std::size_t>(ij[0]), static_cast<std::size_t>(ij[1]), as_double(v[2])});
    }

    Py_buffer view;
    // The vector is taken as a writable, C-contiguous buffer with its format, so the kernel can
    // write the doubles in place.
    if (PyObject_GetBuffer(diag.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
        throw nb::python_error();
    bool is_doubles = view.itemsize == sizeof(double) && view.format && std::string(view.format) == "d";
    std::size_t count = static_cast<std::size_t>(view.len) / sizeof(double);
    // The && makes sure the shift runs only once n is within kMaxDiagonalQubits, so 1 << n cannot
    // overflow. For n = 4 the buffer must then hold exactly 16 doubles.
    bool fits = n <= static_cast<long long>(velmora::core::kMaxDiagonalQubits) &&
                count == (std::size_t{1} << static_cast<std::size_t>(n));
    if (!is_doubles || !fits) {
        // The view is released before raising, so a refused buffer is not left held.
        PyBuffer_Release(&view);
        raise(PyExc_TypeError, "np.zeros(2 ** n_qubits) gave no writable float64 vector of that length");
    }
    try {
        // The kernel fills the whole vector in place from the checked edges; the array returned is
        // the one np.zeros made.
        kernel(static_cast<std::size_t>(n), edges, std::span<double>(static_cast<double*>(view.buf), count));
    } catch (...) {  // a stop for a signal: the new vector is dropped, its buffer view released
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return diag;
}

nb::object text_form(CallArgs& a) {
    nb::handle self = a[0];
    Py_ssize_t n_edges = py_len(self.attr("edges"));
    // For the module doc's triangle example this gives QAOAAnsatz(n_qubits=3, n_edges=3, p=1).
    return (Text("QAOAAnsatz(n_qubits=") << self.attr("n_qubits") << ", n_edges=" << n_edges << ", p="
                                         << self.attr("p") << ")")
        .str();
}

void build_class(nb::handle m) {
    ClassBuilder b(m, "QAOAAnsatz");
    b.doc(kClassDoc);
    b.field("n_qubits", "int").field("edges", "List[Tuple[int, int, float]]").field("p", "int");
    b.method(def("__init__",
                 {arg("self"), arg("n_qubits", "int"), arg("edges", "Sequence[Tuple[int, int, float]]"),
                  arg_default("p", nb::int_(1), "int")},
                 init)
                 .with_returns("None"));
    // The layer names are registered as methods, so parameter_names() and build() both reach them
    // through the instance and stay in step.
    b.method(def("_gamma_name", {arg("self"), arg("layer", "int")},
                 [](CallArgs& a) { return layer_name("gamma_", a); })
                 .with_returns("str"));
    b.method(def("_beta_name", {arg("self"), arg("layer", "int")},
                 [](CallArgs& a) { return layer_name("beta_", a); })
                 .with_returns("str"));
    b.method(def("parameter_names", {arg("self")}, parameter_names)
                 .with_doc("Return parameter names in order: γ_1, β_1, γ_2, β_2, ...")
                 .with_returns("List[str]"));
    b.method(def("knobset", {arg("self")}, knobset)
                 .with_doc("Return a ParameterSpec for the QAOA parameters (gamma_k, beta_k per layer).")
                 .with_returns("ParameterSpec"));
    b.method(def("build", {arg("self")}, build).with_doc("Build and return the QAOA DigitalRoutine."));
    // The two observables share diagonal() and differ only in the kernel that fills the vector.
    b.method(def("cost_observable", {arg("self")},
                 [](CallArgs& a) { return diagonal(a, velmora::core::ising_cost_diagonal); })
                 .with_doc(kCostDoc)
                 .with_returns("NDArray"));
    b.method(def("max_cut_observable", {arg("self")},
                 [](CallArgs& a) { return diagonal(a, velmora::core::max_cut_diagonal); })
                 .with_doc(kMaxCutDoc)
                 .with_returns("NDArray"));
    b.method(def("__repr__", {arg("self")}, text_form).with_returns("str"));
    b.make_class();
}

}  // namespace

VELMORA_MODULE(qaoa, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"List", "Optional", "Sequence", "Tuple", "Union"});
    m.import_as("numpy", "np");
    m.import_from("numpy.typing", {"NDArray"});
    // ParameterSpec is imported from the sibling knobset module into the globals that knobset()
    // reads at call time.
    m.import_from(m.sibling("knobset"), {"ParameterSpec"});

    m.all({"QAOAAnsatz"});
    // The type of one weighted edge (i, j, w), for annotations.
    m.attr("Edge") = m.attr("Tuple")[nb::make_tuple(builtin("int"), builtin("int"), builtin("float"))];
    build_class(m);
}
