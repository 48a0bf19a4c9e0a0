// Measurement in place on the core's path, and the glue between the circuit's Python objects and the
// shot tree (core/shot_tree.h): the tree decides which nodes a shot needs; this file computes them,
// asking the cache, evaluating conditions and raising errors at the same point of the same shot as
// the plain algorithm.
#include "ketrun.h"

#include "core/interrupt.h"
#include "core/shot_tree.h"

#include <numpy/random/bitgen.h>

#include <memory>
#include <span>
#include <string>

namespace velmora::ketrun {

namespace {

// The generator's uniform doubles, taken straight from its bit generator (numpy's bitgen_t, which
// the bit generator's capsule holds): the same values, in the same order, as Generator.random()
// gives, so a draw equals Generator.choice's.
class UniformSource {
public:
    explicit UniformSource(nb::handle rng) {
        bit_generator_ = rng.attr("bit_generator");
        capsule_ = bit_generator_.attr("capsule");
        bitgen_ = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule_.ptr(), "BitGenerator"));
        if (!bitgen_) throw nb::python_error();
    }
    double next() { return bitgen_->next_double(bitgen_->state); }
    core::ShotTree::Uniform stream() const { return {bitgen_->next_double, bitgen_->state}; }

private:
    nb::object bit_generator_;
    nb::object capsule_;
    bitgen_t* bitgen_ = nullptr;
};

// A measured qubit read as character q of the n-digit outcome text: Python's indexing of a str.
unsigned outcome_digit_position(long long q, unsigned n) {
    std::optional<long long> pos = index_position(q, n);
    if (!pos) raise(PyExc_IndexError, "string index out of range");
    return static_cast<unsigned>(*pos);
}

// Character q of the outcome text for a qubit as a pair of the register write holds it: an int or
// an object with __index__, as str indexing takes it.
unsigned outcome_digit_of(nb::handle q, unsigned n) {
    if (!PyIndex_Check(q.ptr()))
        raise(PyExc_TypeError, Text("string indices must be integers, not '") << type_name_of(q) << "'");
    return outcome_digit_position(index_clamped(q), n);
}

// A classical-bit index as list assignment takes it: an int, or an object with __index__.
long long register_index(nb::handle b) {
    if (!PyIndex_Check(b.ptr()))
        raise(PyExc_TypeError, Text("list indices must be integers or slices, not ") << type_name_of(b));
    return index_clamped(b);
}

// The failure of a draw whose probabilities the generator refuses. When the squared magnitudes sum
// to 0 (a zero state), the plain algorithm's `probs / probs.sum()` has divided 0 by 0 before the
// draw: the same division on a one-element array gives numpy's floating-point report for it under
// the caller's error settings (a RuntimeWarning by default, an exception under "raise").
[[noreturn]] void refuse_probabilities(core::ProbabilityError err, const core::amplitude* data, unsigned n) {
    if (err == core::ProbabilityError::contains_nan) {
        if (core::squared_norm(data, n) == 0.0) {
            nb::object zero = numpy().attr("zeros")(1);
            numpy().attr("divide")(zero, zero);
        }
    }
    raise(PyExc_ValueError, core::probability_error_message(err));
}

}  // namespace

// ---- measurement ----------------------------------------------------------------------------

nb::object measurement_bits(nb::handle meas) {
    nb::object bits = meas.attr("bits");
    if (!truth(bits)) bits = meas.attr("qubits");
    return bits;
}

core::Basis basis_of(nb::handle meas) {
    nb::object basis = meas.attr("basis");
    nb::object enum_cls = global("MeasurementBasis");
    if (basis.is(enum_cls.attr("X"))) return core::Basis::X;
    if (basis.is(enum_cls.attr("Y"))) return core::Basis::Y;
    return core::Basis::Z;
}

bool is_exact_generator(nb::handle rng) {
    return Py_TYPE(rng.ptr()) == reinterpret_cast<PyTypeObject*>(numpy().attr("random").attr("Generator").ptr());
}

// Every measured qubit an int, so that its errors (an index beyond the register) arise where the
// plain algorithm raises them. Qubits that cannot be read or iterated (AttributeError, TypeError)
// send the measurement the plain way, which fails on them where the algorithm does.
bool int_qubits(nb::handle meas) {
    return probe({PyExc_AttributeError, PyExc_TypeError}, false, [&] {
        for (nb::handle q : meas.attr("qubits"))
            if (!PyLong_Check(q.ptr())) return false;
        return true;
    });
}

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
        qubits.push_back(index_clamped(q));
    }
    core::Basis basis = basis_of(meas);
    // The state is the caller's: a stop comes between two steps that each leave it whole, as
    // between the slice assignments of the plain algorithm, never inside one.
    auto rotate = [&](std::span<const core::Rotation> gates, std::size_t i) {
        for (core::Rotation r : gates) {
            GateOp op = rotations.op(r, qubits[i], qubit_objs[i]);
            {
                core::Uninterruptible whole;
                apply_op(op, state, data, n);
            }
            core::poll_now();
        }
    };
    for (std::size_t i = 0; i < qubits.size(); ++i) rotate(core::rotation_into(basis), i);
    // One draw: the probabilities are computed again from the state rather than kept beside it.
    core::StreamedDraw draw;
    core::ProbabilityError err = draw.prepare(data, n, core::StreamedDraw::coarse_block_log2(n));
    if (err != core::ProbabilityError::none) refuse_probabilities(err, data, n);
    UniformSource uniform(self.attr("_rng"));
    std::uint64_t outcome = draw.sample(uniform.next());
    nb::object bits = measurement_bits(meas);
    nb::object pairs = builtin("zip")(qubits_obj, bits);
    for (nb::handle pair : pairs) {
        std::vector<nb::object> q_b = unpack(pair, 2);
        unsigned q = outcome_digit_of(q_b[0], n);
        nb::object value = nb::int_(core::qubit_value(outcome, n, q));
        set_item(cbits, q_b[1], value);
    }
    std::vector<unsigned> measured;
    for (long long q : qubits) measured.push_back(outcome_digit_position(q, n));
    {
        core::Uninterruptible whole;
        core::collapse(data, n, measured, outcome);
    }
    core::poll_now();
    for (std::size_t j = 0; j < qubits.size(); ++j) rotate(core::rotation_back(basis), j);
}

// ---- the shot tree's nodes ------------------------------------------------------------------

namespace {

// A measurement instruction read once per run.
struct MeasInfo {
    bool parsed = false;
    std::vector<nb::object> qubit_objs;
    std::vector<long long> qubits;
    std::vector<nb::object> pair_qubits;  // the qubit of each pair that zip gives
    std::vector<nb::object> bit_objs;     // and its bit (zip stops at the shorter)
    std::vector<long long> bits;       // their values, for the entries that are ints
    std::vector<bool> bit_is_int;
    core::Basis basis = core::Basis::Z;
};

// The nodes of a run's shot tree, computed from the circuit's instructions. Between measurements
// the state is lazy: gates after the last measurement are checked (cache request, matrix size,
// targets) but only applied when a later measurement reads the state. Every draw, cache request
// that can add an entry and exception happens at the same point of the same shot as in the plain
// algorithm. States are numpy arrays: the root's and those of the measurement nodes the tree keeps
// are made for them; the nodes it does not keep, and gates after the last measurement that the core
// leaves to numpy, share one spare array, made before the first draw and handed on from node to
// node. So a run the memory check admits allocates no state after it has drawn but for nodes the
// tree means to keep (which it does without when they cannot be had); what numpy allocates for a
// gate it applies is not counted.
class CircuitShots final : public core::ShotTree::Builder {
public:
    CircuitShots(nb::handle self, nb::dict kwargs, unsigned n)
        : kwargs_(kwargs), n_(n), cache_get_(self.attr("_cache").attr("get")),
          rotations_(cache_get_, n), uniform_(self.attr("_rng")) {
        nb::object circuit = self.attr("_circuit");
        // A shot begins with its state, then its register, then the instructions: their failures
        // come in that order. What the run holds besides that state depends on its measurements,
        // and is checked once they are known.
        guard_state_memory(nb::int_(n_));
        register_size_ = static_cast<std::size_t>(py_len(repeated_list(nb::int_(0), circuit.attr("n_cbits"))));
        nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate"),
                   measurement = global("Measurement");
        for (nb::handle inst : circuit.attr("instructions")) {
            Kind kind = Kind::skip;
            if (is_instance(inst, conditional)) kind = Kind::conditional;
            else if (is_instance(inst, gate_cls)) kind = Kind::gate;
            else if (is_instance(inst, measurement)) kind = Kind::measurement;
            instructions_.push_back(nb::borrow(inst));
            kinds_.push_back(kind);
            // Nothing here may fail ahead of the shot: a node that cannot be inspected makes
            // the run take the plain loop, which fails on it at its turn.
            if (kind == Kind::gate) shareable_ = shareable_ && shareable_gate(inst);
            if (kind == Kind::conditional) {
                nb::object guarded = attr_if_present(inst, "instruction");
                shareable_ = shareable_ && guarded.is_valid() && shareable_gate(guarded) && plain_condition(inst);
            }
            if (kind == Kind::measurement) {
                shareable_ = shareable_ && int_qubits(inst);
                ++measurements_;
                last_measurement_ = instructions_.size() - 1;
            }
        }
        meas_.resize(instructions_.size());
    }

    // Every shot meets every measurement instruction (a conditional guards a gate only).
    std::size_t measurements() const { return measurements_; }

    // False when a shot's path cannot be shared with later shots: a gate whose matrix the cache
    // does not keep (it is computed again at every request, so it may differ from shot to shot),
    // or a measured qubit that is not an int (the plain algorithm fails on it only after the draw).
    // The run then takes the plain shot loop.
    bool shareable() const { return shareable_; }

    std::unique_ptr<core::ShotNode> root(core::DrawStore store) override {
        LazyState ls;
        ls.store = store;
        return run_segment(0, std::vector<std::uint8_t>(register_size_, 0), ls);
    }

    std::unique_ptr<core::ShotNode> child(core::ShotNode& parent, std::uint64_t outcome, core::DrawStore store,
                                          bool reuse_parent) override {
        MeasInfo& info = meas_[parent.pos];
        std::vector<std::uint8_t> reg = parent.reg;
        const auto len = static_cast<long long>(reg.size());
        for (std::size_t i = 0; i < info.bit_objs.size(); ++i) {
            unsigned q = outcome_digit_of(info.pair_qubits[i], n_);
            long long b = info.bit_is_int[i] ? info.bits[i] : register_index(info.bit_objs[i]);
            std::optional<long long> pos = index_position(b, len);
            if (!pos) raise(PyExc_IndexError, "list assignment index out of range");
            reg[static_cast<std::size_t>(*pos)] = static_cast<std::uint8_t>(core::qubit_value(outcome, n_, q));
        }
        LazyState ls;
        ls.parent = &parent;
        ls.reuse_parent = reuse_parent;
        ls.store = store;
        ls.outcome = outcome;
        for (long long q : info.qubits) ls.measured.push_back(outcome_digit_position(q, n_));
        rotate(ls, info, core::rotation_back(info.basis));
        return run_segment(parent.pos + 1, std::move(reg), ls);
    }

    // The state array of the nodes the tree will not keep, made before the first draw: a run that
    // the memory check admits has what each shot needs before it draws anything.
    void make_spare() {
        if (measurements_ >= 2 && !spare_) spare_ = own(new_state(n_, &spare_data_));
    }

    // A node the tree did not keep: its state, when nothing else holds it, serves the next such node.
    void release(std::unique_ptr<core::ShotNode> node) override { give_back(node->owner, node->data); }

    core::ShotTree::Uniform uniform() const { return uniform_.stream(); }

private:
    enum class Kind { skip, conditional, gate, measurement };

    // The state a shot carries between measurements, computed only when something reads it. The
    // base is the initial state, or the parent's rotated state collapsed onto an outcome (in the
    // parent's own array when the parent is not needed afterwards); the pending gates follow.
    struct LazyState {
        core::ShotNode* parent = nullptr;
        bool reuse_parent = false;
        core::DrawStore store = core::DrawStore::cdf;  // how a measurement node reached keeps its draw
        bool keepable = true;  // false once the memory to keep the node reached could not be had
        std::uint64_t outcome = 0;
        std::vector<unsigned> measured;  // collapsed qubits
        std::vector<GateOp> pending;
        std::shared_ptr<void> owner;  // the state array (a new reference to a numpy array)
        core::amplitude* data = nullptr;
        nb::handle arr() const { return static_cast<PyObject*>(owner.get()); }
    };

    // Keeps a state array that no node holds any more as the spare one.
    void give_back(std::shared_ptr<void>& owner, core::amplitude* data) {
        if (!owner || owner.use_count() != 1) return;
        spare_ = std::move(owner);
        spare_data_ = data;
    }

    static std::shared_ptr<void> own(nb::object arr) {
        return std::shared_ptr<void>(arr.release().ptr(), [](void* a) { Py_DECREF(static_cast<PyObject*>(a)); });
    }

    // Whether `ls` leads to a node past the root that the tree means to keep.
    static bool to_keep(const LazyState& ls) { return ls.parent && ls.store == core::DrawStore::cdf; }

    // A state array for `ls`: a new one for the root and for a node the tree means to keep, and
    // for a node it does not keep the spare one (made before the first draw, and handed back by
    // the last such node). A node to be kept that cannot have its memory is built as one the tree
    // does not keep.
    void new_state_for(LazyState& ls) {
        if (to_keep(ls)) {
            try {
                ls.owner = own(new_state(n_, &ls.data, false));  // the tree has asked for the memory
                return;
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_MemoryError)) throw;
            }
            ls.store = core::DrawStore::once;
            ls.keepable = false;
        }
        if (ls.parent && spare_) {
            ls.owner = std::move(spare_);
            ls.data = spare_data_;
            return;
        }
        ls.owner = own(new_state(n_, &ls.data));
    }

    // A condition that is the conditional module's own ClassicalCondition with its own
    // `evaluate`: a pure function of the register, so one evaluation serves every shot that
    // reaches it with that register. Any other condition (which may keep state or write into the
    // live register) is evaluated in every shot by the plain loop.
    static bool plain_condition(nb::handle inst) {
        nb::object cond = attr_if_present(inst, "condition");
        if (!cond.is_valid() || !g_condition_class.is_type_of(cond)) return false;
        return probe({PyExc_AttributeError}, false, [&] { return method_is(cond, "evaluate", g_condition_evaluate_fn); });
    }

    // A gate whose matrix the cache keeps for later requests: a parametric gate (keyed by its
    // evaluated parameters) or one that can be hashed (the cache keys the others by class or by
    // the gate itself, and computes an unhashable one at every request).
    static bool shareable_gate(nb::handle gate) {
        if (is_instance(gate, g_parametric_gate_class.get())) return true;
        // Unhashable is a TypeError, as the cache takes it.
        return probe({PyExc_TypeError}, false, [&] {
            if (PyObject_Hash(gate.ptr()) == -1) throw nb::python_error();
            return true;
        });
    }

    void materialise(LazyState& ls) {
        if (!ls.owner && ls.reuse_parent) {
            ls.owner = ls.parent->owner;
            ls.data = ls.parent->data;
            core::collapse(ls.data, n_, ls.measured, ls.outcome);
        }
        if (!ls.owner) {
            new_state_for(ls);
            if (ls.parent) {
                core::copy_state(ls.data, ls.parent->data, n_);
                core::collapse(ls.data, n_, ls.measured, ls.outcome);
            } else {
                core::set_basis_state(ls.data, n_, 0);
            }
        }
        for (const GateOp& op : ls.pending) apply_op(op, ls.arr(), ls.data, n_);
        ls.pending.clear();
    }

    void push(LazyState& ls, GateOp op) {
        if (!op.numpy_path) {
            ls.pending.push_back(std::move(op));
            return;
        }
        materialise(ls);
        apply_op(op, ls.arr(), ls.data, n_);
    }

    // The basis rotation of every measured qubit in turn.
    void rotate(LazyState& ls, const MeasInfo& info, std::span<const core::Rotation> gates) {
        for (std::size_t i = 0; i < info.qubits.size(); ++i)
            for (core::Rotation r : gates) push(ls, rotations_.op(r, info.qubits[i], info.qubit_objs[i]));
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
            info.qubits.push_back(index_clamped(q));
        }
        nb::object bits = measurement_bits(meas);
        nb::object pairs = builtin("zip")(meas.attr("qubits"), bits);
        for (nb::handle pair : pairs) {
            std::vector<nb::object> q_b = unpack(pair, 2);
            info.pair_qubits.push_back(q_b[0]);
            nb::handle b = q_b[1];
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

    // Runs the instructions from `pos` up to the next measurement (or the end) for a shot with
    // register `reg` and state `ls`.
    std::unique_ptr<core::ShotNode> run_segment(std::size_t pos, std::vector<std::uint8_t> reg, LazyState& ls) {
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
                case Kind::measurement: return measurement_node(pos, std::move(reg), ls);
            }
        }
        auto node = std::make_unique<core::ShotNode>();
        node->is_end = true;
        node->reg = std::move(reg);
        give_back(ls.owner, ls.data);  // a state used past the last measurement
        return node;
    }

    std::unique_ptr<core::ShotNode> measurement_node(std::size_t pos, std::vector<std::uint8_t> reg, LazyState& ls) {
        MeasInfo& info = measurement_info(pos);
        rotate(ls, info, core::rotation_into(info.basis));
        materialise(ls);
        auto node = std::make_unique<core::ShotNode>();
        node->pos = pos;
        node->reg = std::move(reg);
        node->data = ls.data;
        node->owner = std::move(ls.owner);
        std::vector<unsigned> measured;
        for (long long q : info.qubits)
            if (std::optional<long long> p = index_position(q, n_)) measured.push_back(static_cast<unsigned>(*p));
        core::ProbabilityError err;
        try {
            err = node->prepare_draw(n_, measured, ls.store);
        } catch (const std::bad_alloc&) {
            if (!to_keep(ls)) throw;
            // No room for the cdf of a node to be kept: it draws as a node the tree does not keep.
            ls.keepable = false;
            err = node->prepare_draw(n_, measured, core::DrawStore::once);
        }
        node->keepable = ls.keepable;
        node->last = pos == last_measurement_;
        if (err != core::ProbabilityError::none) refuse_probabilities(err, node->data, n_);
        return node;
    }

    nb::dict kwargs_;
    unsigned n_;
    nb::object cache_get_;
    RotationGates rotations_;
    UniformSource uniform_;
    std::size_t register_size_ = 0;
    std::size_t measurements_ = 0;
    std::size_t last_measurement_ = 0;  // the position of the last measurement instruction
    bool shareable_ = true;
    std::vector<nb::object> instructions_;
    std::vector<Kind> kinds_;
    std::vector<MeasInfo> meas_;
    std::shared_ptr<void> spare_;  // the state of a node the tree did not keep, for the next one
    core::amplitude* spare_data_ = nullptr;
};

core::ShotTreeFigures g_last_run;  // what the last run's tree kept, for benchmarks

}  // namespace

bool run_tree(nb::handle self, long long shots, nb::dict kwargs, unsigned n, nb::dict counts, nb::list memory) {
    g_last_run = {};
    CircuitShots circuit(self, kwargs, n);
    if (!circuit.shareable()) {
        // The plain loop through this module's methods: the shot's state and a gate's new array,
        // and the two arrays of numpy's contraction for a gate outside the core's domain.
        guard_state_memory(nb::int_(n), 3);
        return false;
    }
    guard_run_memory(n, core::shot_run_bytes(n, circuit.measurements()));
    if (shots > 0) circuit.make_spare();
    core::ShotTree tree(n, circuit, circuit.uniform());
    std::vector<nb::object> bitstrings;  // one Python str per slot, shared by the shots that end there
    for (long long s = 0; s < shots; ++s) {
        core::count_work(kStepWork);
        std::size_t slot = tree.shot();
        for (std::size_t k = bitstrings.size(); k < tree.slot_texts().size(); ++k)
            bitstrings.push_back(nb::str(tree.slot_texts()[k].data(), tree.slot_texts()[k].size()));
        if (PyList_Append(memory.ptr(), bitstrings[slot].ptr()) < 0) throw nb::python_error();
    }
    for (std::size_t slot = 0; slot < bitstrings.size(); ++slot)
        counts[bitstrings[slot]] = nb::int_(tree.slot_counts()[slot]);
    g_last_run = tree.figures();
    return true;
}

}  // namespace velmora::ketrun

// The shot tree of the last run in this process that took the tree's path (all zero when that run
// could not share its shots' paths, or failed): its floor and budget, the measurement nodes it kept
// and the bytes of all the nodes it kept. Read by benchmarks and tests through the C interface of
// this module's library; nothing in the package calls it.
#if defined(_WIN32)
#define VELMORA_EXPORT __declspec(dllexport)
#else
#define VELMORA_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VELMORA_EXPORT void velmora_shot_tree_last_run(
    std::uint64_t* floor, std::uint64_t* budget, std::uint64_t* kept_nodes, std::uint64_t* kept_bytes) {
    const velmora::core::ShotTreeFigures& f = velmora::ketrun::g_last_run;
    *floor = f.floor;
    *budget = f.budget;
    *kept_nodes = f.kept_nodes;
    *kept_bytes = f.kept_bytes;
}
