// The glue between the circuit's Python objects and the walk of a run's shots (core/shot_walk.h):
// the walk decides which nodes the shots need and where their states live; this file computes
// them, asking the cache, evaluating conditions and raising the errors the plain algorithm raises.
#include "ketrun.h"

#include "bind/state_memory.h"
#include "core/admission.h"
#include "core/gate_kinds.h"
#include "core/interrupt.h"
#include "core/shot_walk.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <memory>
#include <span>
#include <string>

namespace velmora::ketrun {

namespace {

// The str of a bitstring's text, ASCII digits.
nb::object digits_str(std::string_view text) {
    nb::object str = steal_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(str.ptr()), text.data(), text.size());
    return str;
}

// The result's counts: each bitstring's str with its count, in slot order, in a dict sized for
// them from the start, so that filling it never grows its table.
nb::dict counts_dict(const std::vector<nb::object>& strs, const std::vector<std::uint64_t>& counts) {
    nb::dict out = nb::borrow<nb::dict>(steal_or_throw(_PyDict_NewPresized(static_cast<Py_ssize_t>(strs.size()))));
    for (std::size_t slot = 0; slot < strs.size(); ++slot) {
        nb::object count = steal_or_throw(PyLong_FromUnsignedLongLong(counts[slot]));
        if (PyDict_SetItem(out.ptr(), strs[slot].ptr(), count.ptr()) != 0) throw nb::python_error();
    }
    return out;
}

// A measurement instruction read once per run.
struct MeasInfo {
    bool parsed = false;
    std::vector<nb::object> qubit_objs;
    std::vector<long long> qubits;
    std::vector<nb::object> pair_qubits;  // the qubit of each pair that zip gives
    std::vector<nb::object> bit_objs;     // and its bit (zip stops at the shorter)
    std::vector<long long> bits;          // their values, for the entries that are ints
    std::vector<char> bit_is_int;
    // When every measured qubit has its digit in the outcome text: those digits, on which a
    // child's state is collapsed.
    bool positions_known = false;
    std::vector<unsigned> positions;
    // When every pair is an int qubit with its digit and an int bit within the register: what a
    // child writes into its register, (digit, register position) per pair.
    bool writes_known = false;
    std::vector<core::RegisterWrite> writes;
    // The bits of a basis index that the children's keys keep: the measured qubits in range and
    // the qubit of each pair that zip gives (the register reads those, whatever zip paired).
    std::uint64_t mask = 0;
    core::Basis basis = core::Basis::Z;
};

// How a node's state was computed, for the walk to compute it again: from the start of the
// circuit, or from the parent's state collapsed onto `key`; then `ops` in order.
struct Steps {
    bool from_start = false;
    std::span<const unsigned> collapsed;  // the parent measurement's digits (MeasInfo::positions)
    std::uint64_t key = 0;
    std::vector<GateOp> ops;
};

// The nodes of a run's shots, computed from the circuit's instructions. Between measurements the
// state is lazy: gates are checked when they are met (cache request, matrix size, targets) and
// applied when a measurement reads the state, so that the gates after the last measurement are
// checked but never applied, and an end node takes no state. A gate the core leaves to numpy is
// applied at once, on a numpy copy of the state, which is then copied back: numpy and whatever it
// calls see arrays of their own, never the walk's buffers.
class CircuitShots final : public core::ShotWalkBuilder {
public:
    CircuitShots(nb::handle self, nb::dict kwargs, unsigned n)
        : kwargs_(kwargs), n_(n), cache_get_(self.attr("_cache").attr("get")), requests_(cache_get_, kwargs),
          rotations_(cache_get_, n),
          uniform_(self.attr("_rng")), gates_(self.attr("_cache")) {
        nb::object circuit = self.attr("_circuit");
        // A shot begins with its state, then its register, then the instructions: their failures
        // come in that order. What the run holds besides that state depends on its measurements,
        // and is checked once they are known.
        guard_state_memory(nb::int_(n_));
        register_size_ = static_cast<std::size_t>(py_len(repeated_list(nb::int_(0), circuit.attr("n_cbits"))));
        nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate"),
                   measurement = global("Measurement");
        unsettle_all();
        for (nb::handle inst : circuit.attr("instructions")) {
            Kind kind = Kind::skip;
            if (is_instance(inst, conditional)) kind = Kind::conditional;
            else if (is_instance(inst, gate_cls)) kind = Kind::gate;
            else if (is_instance(inst, measurement)) kind = Kind::measurement;
            instructions_.push_back(nb::borrow(inst));
            kinds_.push_back(kind);
            // Nothing here may fail ahead of the shot: a node that cannot be inspected makes
            // the run take the plain loop, which fails on it at its turn.
            if (kind == Kind::gate) {
                shareable_ = shareable_ && shareable_gate(inst);
                gates_.count(inst, n_);
                unsettle(inst);
            }
            if (kind == Kind::conditional) {
                nb::object guarded = attr_if_present(inst, "instruction");
                shareable_ = shareable_ && guarded.is_valid() && shareable_gate(guarded) && plain_condition(inst);
                if (guarded.is_valid()) gates_.count(guarded, n_);
                else gates_.count_unknown();
                if (guarded.is_valid()) unsettle(guarded);
                else unsettle_all();
            }
            std::size_t qubits = 0;
            if (kind == Kind::measurement) {
                const bool ints = int_qubits(inst);
                shareable_ = shareable_ && ints;
                numpy_measurement_ = numpy_measurement_ || !ints;
                qubits = probe({PyExc_AttributeError, PyExc_TypeError}, std::size_t{0},
                               [&] { return static_cast<std::size_t>(py_len(inst.attr("qubits"))); });
                measured_qubits_ += qubits;
                const std::size_t drawn = drawn_qubits(inst, qubits);
                drawn_qubits_ += drawn;
                if (measurements_ != 0) later_drawn_qubits_ += drawn;
                count_written_bits(inst, measurements_ != 0);
                if (measurements_ == 0) gates_.after_root();
                ++measurements_;
                last_measurement_ = instructions_.size() - 1;
            }
            meas_qubits_.push_back(qubits);
        }
        // A reading for each measurement, made now: nothing of it is allocated once the check has
        // counted the run.
        meas_.resize(instructions_.size());
        for (std::size_t pos = 0; pos < instructions_.size(); ++pos)
            if (kinds_[pos] == Kind::measurement) meas_[pos] = std::make_unique<MeasInfo>();
        // The steps of each segment, from its first instruction to the next measurement: a gate
        // each, and up to two rotations per qubit into the next measurement's basis.
        segment_ops_.assign(instructions_.size() + 1, 0);
        for (std::size_t pos = instructions_.size(); pos-- > 0;)
            segment_ops_[pos] = kinds_[pos] == Kind::measurement ? 2 * meas_qubits_[pos]
                                                                 : segment_ops_[pos + 1] + (kinds_[pos] != Kind::skip);
        // From the last instruction that is not skipped on, nothing follows a measurement.
        idle_from_ = instructions_.size();
        while (idle_from_ > 0 && kinds_[idle_from_ - 1] == Kind::skip) --idle_from_;
    }

    // False when a shot's path cannot be shared with other shots: a gate whose matrix the cache
    // does not keep (it is computed again at every request, so it may differ from shot to shot),
    // or a measured qubit that is not an int (the plain algorithm fails on it only after the draw).
    // The run then takes the plain shot loop.
    bool shareable() const { return shareable_; }

    // What the plain loop holds, counted as the walk counts its own: a shot's state and the new
    // state of a gate (numpy's two arrays beside them where a gate may be left to numpy; where a
    // measurement's qubits are not all ints, its numpy draw's probabilities and a mask of the
    // state's size), what the gates allocate, per shot its bitstring (a str of the register's
    // width, its own) in the run's list and the result's copy, per distinct bitstring its count, a
    // shot's register and text while they are made, and the interpreter's room.
    core::ShotWalkPlan plain_plan(std::uint64_t shots) const {
        using u128 = unsigned __int128;
        const u128 state = u128{16} << n_, width = register_size_;
        const std::uint64_t states = 2 + (gates_.numpy_gates() ? 1 : 0) + (numpy_measurement_ ? 2 : 0);
        const u128 text = (49 + width + 15) / 16 * 16 + (49 + width > 512 ? 16 : 0);
        const core::ShotWalkShape shape = this->shape(shots);
        const u128 distinct = std::min<u128>(shots, shape.outcome_limit);
        const u128 bytes = states * state + gates_.bytes() + shots * (text + 32) + distinct * 128 +
                           (16 * width + text) + (std::uint64_t{1} << 20) + core::pool_pending_bytes(n_);
        core::ShotWalkPlan plan;
        plan.shape = shape;
        plan.shape.numpy_states = 0;
        plan.states = states;
        plan.bytes = bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
        return plan;
    }

    // What the walk of `shots` holds.
    core::ShotWalkShape shape(std::uint64_t shots) const {
        core::ShotWalkShape s;
        s.n_qubits = n_;
        s.measurements = measurements_;
        s.shots = shots;
        s.register_bits = register_size_;
        // The bitstrings differ only in the bits the measurements write, and a path's outcomes are
        // at most two per measured qubit.
        std::size_t free_bits = register_size_;
        if (written_known_) free_bits = std::min({free_bits, written_.size() + unknown_bits_, drawn_qubits_});
        s.outcome_limit = powers_of_two(free_bits);
        s.gate_bytes = gates_.bytes();
        s.instructions = instructions_.size();
        s.measured_qubits = measured_qubits_;
        s.numpy_states = gates_.numpy_gates() ? 3 : 0;
        for (std::size_t pos = last_measurement_ + 1; measurements_ != 0 && pos < kinds_.size(); ++pos)
            s.scratch_after_last = s.scratch_after_last || kinds_[pos] != Kind::skip;
        return s;
    }

    // The same run once its root is known to have `support` children: each followed by what the
    // measurements after the first may still write (a bit per register position they write and
    // per entry of another kind, two outcomes per measured qubit at most). Its gates are those after
    // the first measurement once the root is `computed`; before, what computing the root may take
    // or what the gates after it may, whichever is more.
    core::ShotWalkShape narrowed(const core::ShotWalkShape& shape, std::uint64_t support, bool computed) const {
        std::size_t later_bits = 0;
        if (measurements_ > 1) {
            later_bits = register_size_;
            if (written_known_)
                later_bits = std::min({later_bits, later_written_.size() + later_unknown_bits_, later_drawn_qubits_});
        }
        const std::uint64_t later = powers_of_two(later_bits);
        core::ShotWalkShape s = shape;
        s.outcome_limit = std::min(shape.outcome_limit, support > UINT64_MAX / later ? UINT64_MAX : support * later);
        s.gate_bytes = computed ? gates_.bytes_after_root() : std::max(gates_.bytes_of_root(), gates_.bytes_after_root());
        return s;
    }

    core::WalkNode root(core::amplitude* state) override {
        Lazy ls;
        ls.root_state = state;
        ls.from_start = true;
        ls.ops.reserve(segment_ops_[0]);
        return run_segment(0, core::Register(register_size_, 0), ls);
    }

    core::WalkNode child(const core::WalkNode& parent, std::uint64_t key, core::ChildState& at) override {
        const MeasInfo& info = *meas_[parent.pos];
        core::Register reg = parent.reg;
        if (info.writes_known) {
            for (const core::RegisterWrite& w : info.writes)
                reg[w.bit] = static_cast<std::uint8_t>(core::qubit_value(key, n_, w.qubit));
        } else {
            const auto len = static_cast<long long>(reg.size());
            for (std::size_t i = 0; i < info.bit_objs.size(); ++i) {
                unsigned q = outcome_digit_of(info.pair_qubits[i], n_);
                long long b = info.bit_is_int[i] ? info.bits[i] : register_index(info.bit_objs[i]);
                std::optional<long long> pos = index_position(b, len);
                if (!pos) raise(PyExc_IndexError, "list assignment index out of range");
                reg[static_cast<std::size_t>(*pos)] = static_cast<std::uint8_t>(core::qubit_value(key, n_, q));
            }
        }
        Lazy ls;
        ls.at = &at;
        ls.key = key;
        // The steps of the segment, and the rotations back from the measured basis.
        const std::size_t steps = segment_ops_[parent.pos + 1] + core::rotation_back(info.basis).size() * info.qubits.size();
        if (steps != 0) ls.ops.reserve(steps);
        if (!info.positions_known)  // the error of the first qubit without its digit
            for (long long q : info.qubits) outcome_digit_position(q, n_);
        ls.collapsed = info.positions;
        rotate(ls, info, core::rotation_back(info.basis));
        return run_segment(parent.pos + 1, std::move(reg), ls);
    }

    void replay(const core::WalkNode& node, core::amplitude* state) override {
        const auto& steps = *std::static_pointer_cast<const Steps>(node.steps);
        if (steps.from_start) core::set_basis_state(state, n_, 0);
        else core::collapse(state, n_, steps.collapsed, steps.key);
        for (const GateOp& op : steps.ops) apply(op, state);
    }

    void uniforms(double* out, std::size_t count) override {
        block_start_ = uniform_.state();
        if (!run_start_.taken()) run_start_ = GeneratorMark(uniform_.bit_generator(), block_start_);
        uniform_.fill(out, count);
    }

    void rewind(std::uint64_t drawn) override { uniform_.restore(block_start_, drawn); }

    void restart() override { run_start_.restore(); }

    void refuse(core::ProbabilityError error, bool zero) override { refuse_probabilities(error, zero); }

    bool fatal(const std::exception_ptr& error) override {
        try {
            std::rethrow_exception(error);
        } catch (nb::python_error& e) {
            // An Exception the user's code raised is the node's error, a MemoryError among them;
            // anything else is a stop from outside (Ctrl-C, an exit a signal handler asks for, a
            // cancellation such as asyncio.CancelledError or a test runner's timeout), which
            // stops the walk now.
            return !e.matches(PyExc_Exception);
        } catch (...) {
            return true;  // the walk's own: memory the C++ heap refused, nothing a shot raises
        }
    }

    void ended(std::uint64_t first, std::span<const std::uint64_t> slots, const core::Bitstrings&) override {
        std::copy(slots.begin(), slots.end(), kept_->shot_slots.get() + first);
        core::count_work(slots.size());
    }

    // Each shot's place among the walk's bitstrings, kept in `kept` until the walk is done: the
    // Python objects made of them are counted then, by the bitstrings the shots ended in.
    void make_memory(long long shots, KeptOutcomes& kept) {
        kept_ = &kept;
        kept_->shots = static_cast<std::size_t>(shots);
        kept_->shot_slots = std::make_unique_for_overwrite<std::uint64_t[]>(kept_->shots);
    }

private:
    enum class Kind { skip, conditional, gate, measurement };

    // The state a shot carries between measurements, computed only when something reads it: the
    // initial state, or the parent's collapsed onto the outcome, then the steps not yet applied.
    // A measurement node keeps them (Steps); an end node, which no shot leaves, drops them.
    struct Lazy {
        core::ChildState* at = nullptr;         // where a child is built
        core::amplitude* root_state = nullptr;  // where the root is built
        bool from_start = false;
        std::span<const unsigned> collapsed;
        std::uint64_t key = 0;
        std::vector<GateOp> ops;
        std::size_t applied = 0;  // the steps applied so far
        bool based = false;       // the initial or collapsed state is written
        core::amplitude* data() const { return at ? at->target : root_state; }
    };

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
    // evaluated parameters), a gate of a class whose matrix the class fixes (keyed by the class),
    // or one that can be hashed (keyed by the gate itself; an unhashable one is computed at every
    // request).
    static bool shareable_gate(nb::handle gate) {
        if (g_fixed_gate_classes.contains(reinterpret_cast<PyObject*>(Py_TYPE(gate.ptr())))) return true;
        if (is_instance(gate, g_parametric_gate_class.get())) return true;
        // Unhashable is a TypeError, as the cache takes it.
        return probe({PyExc_TypeError}, false, [&] {
            if (PyObject_Hash(gate.ptr()) == -1) throw nb::python_error();
            return true;
        });
    }

    static std::uint64_t powers_of_two(std::size_t bits) { return bits >= 63 ? UINT64_MAX : std::uint64_t{1} << bits; }

    // The qubits `gate` may change no longer hold a measured value: those of a tuple of ints in
    // range, every qubit for targets read any other way.
    void unsettle(nb::handle gate) {
        if (settled_count_ == 0) return;  // nothing measured holds its value: no target to read
        const bool named = probe({PyExc_Exception}, false, [&] {
            nb::object targets = gate.attr("targets");
            if (!PyTuple_CheckExact(targets.ptr())) return false;
            std::vector<unsigned> positions;
            for (nb::handle t : targets) {
                const std::optional<long long> p = plain_index_position(t, n_);
                if (!p) return false;
                positions.push_back(static_cast<unsigned>(*p));
            }
            for (unsigned p : positions)
                if (settled_[p]) {
                    settled_[p] = 0;
                    --settled_count_;
                }
            return true;
        });
        if (!named) unsettle_all();
    }

    // Of the `qubits` that `meas` measures, those whose outcome is drawn (all of them when the
    // measurement cannot be read so); its Z-measured qubits hold their values from now on.
    std::size_t drawn_qubits(nb::handle meas, std::size_t qubits) {
        std::vector<unsigned> positions;
        const bool z = probe({PyExc_Exception}, false, [&] {
            for (nb::handle q : meas.attr("qubits")) {
                const std::optional<long long> p = plain_index_position(q, n_);
                if (!p) return false;
                positions.push_back(static_cast<unsigned>(*p));
            }
            return basis_of(meas) == core::Basis::Z;
        });
        if (!z || positions.size() != qubits) {
            unsettle_all();  // whatever it measured may now hold another basis's value
            return qubits;
        }
        std::size_t drawn = 0;
        for (unsigned p : positions) drawn += !settled_[p];
        for (unsigned p : positions)
            if (!settled_[p]) {
                settled_[p] = 1;
                ++settled_count_;
            }
        return drawn;
    }

    // The classical bits `meas` writes: the register positions among its bits (its qubits when it
    // has none) that zip pairs with a qubit, and one bit for each entry that is not an int; those
    // of a measurement after the first (`later`) also apart. A measurement that cannot be read so
    // leaves the bound to the register's width.
    void count_written_bits(nb::handle meas, bool later) {
        written_known_ = written_known_ && probe({PyExc_Exception}, false, [&] {
            nb::object bits = measurement_bits(meas);
            const Py_ssize_t pairs = std::min(py_len(meas.attr("qubits")), py_len(bits));
            Py_ssize_t i = 0;
            for (nb::handle b : bits) {
                if (i++ == pairs) break;
                int overflow = 0;
                const long long v = PyLong_CheckExact(b.ptr()) ? PyLong_AsLongLongAndOverflow(b.ptr(), &overflow) : 0;
                if (!PyLong_CheckExact(b.ptr()) || overflow) {
                    ++unknown_bits_;
                    later_unknown_bits_ += later;
                } else if (std::optional<long long> pos = index_position(v, static_cast<long long>(register_size_))) {
                    written_.insert(*pos);
                    if (later) later_written_.insert(*pos);
                }
            }
            return true;
        });
    }

    // Applies one gate to a state of the walk: in the core, or through numpy on a copy.
    void apply(const GateOp& op, core::amplitude* state) {
        if (!op.numpy_path) {
            core::apply_matrix(state, n_, op.targets, op.matrix, op.kind);
            return;
        }
        core::amplitude* copy = nullptr;
        nb::object arr = new_state(n_, &copy, false);
        core::copy_state(copy, state, n_);
        apply_op(op, arr, copy, n_);
        core::copy_state(state, copy, n_);
    }

    void materialise(Lazy& ls) {
        if (!ls.based) {
            if (!ls.at) {
                core::set_basis_state(ls.root_state, n_, 0);
            } else {
                ls.at->touched = true;
                core::collapse_into(ls.at->parent, ls.at->target, n_, ls.collapsed, ls.key);
            }
            ls.based = true;
        }
        // The gates the core applies go together, so that runs of them can share passes over
        // the state (core::apply_matrices); one left to numpy goes alone.
        while (ls.applied < ls.ops.size()) {
            if (ls.ops[ls.applied].numpy_path) {
                apply(ls.ops[ls.applied], ls.data());
                ++ls.applied;
                continue;
            }
            steps_.clear();
            std::size_t end = ls.applied;
            for (; end < ls.ops.size() && !ls.ops[end].numpy_path && steps_.size() < kStepsAtOnce; ++end)
                steps_.push_back(ls.ops[end].step());
            core::apply_matrices(ls.data(), n_, steps_);
            ls.applied = end;
        }
    }

    void push(Lazy& ls, GateOp op) {
        const bool now = op.numpy_path;
        ls.ops.push_back(std::move(op));
        if (now) materialise(ls);
    }

    // The basis rotation of every measured qubit in turn.
    void rotate(Lazy& ls, const MeasInfo& info, std::span<const core::Rotation> gates) {
        if (gates.empty()) return;
        for (std::size_t i = 0; i < info.qubits.size(); ++i)
            for (core::Rotation r : gates) push(ls, rotations_.op(r, info.qubits[i], info.qubit_objs[i]));
    }

    // One gate application of the shot: the keyword check, the cache request and the checks of
    // the contraction happen now; the arithmetic when the state is next read.
    void apply_gate_lazy(Lazy& ls, nb::handle gate) {
        // The assignments do not change during the run: once they passed, they pass again.
        if (!keywords_checked_) {
            check_gate_keywords(kwargs_);
            keywords_checked_ = true;
        }
        nb::object mat = requests_(gate);
        GateOp op = prepare_matrix(gate, mat);
        prepare_targets(op, n_);
        push(ls, std::move(op));
    }

    MeasInfo& measurement_info(std::size_t pos) {
        MeasInfo& info = *meas_[pos];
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
        info.positions_known = true;
        for (long long q : info.qubits) {
            std::optional<long long> p = index_position(q, n_);
            info.positions_known = info.positions_known && p.has_value();
            if (p) info.positions.push_back(static_cast<unsigned>(*p));
        }
        // The writes of a child, when they call no code of the user's and raise nothing.
        info.writes_known = true;
        for (std::size_t i = 0; i < info.pair_qubits.size() && info.writes_known; ++i) {
            const std::optional<long long> digit = plain_index_position(info.pair_qubits[i], n_);
            std::optional<long long> position;
            if (info.bit_is_int[i]) position = index_position(info.bits[i], static_cast<long long>(register_size_));
            info.writes_known = digit && position;
            if (info.writes_known)
                info.writes.push_back({static_cast<unsigned>(*digit), static_cast<std::size_t>(*position)});
        }
        auto keep = [&](long long q) {
            if (std::optional<long long> p = index_position(q, n_)) info.mask |= std::uint64_t{1} << (n_ - 1 - static_cast<unsigned>(*p));
        };
        for (long long q : info.qubits) keep(q);
        for (const nb::object& q : info.pair_qubits) {
            int overflow = 0;
            const long long v = PyLong_CheckExact(q.ptr()) ? PyLong_AsLongLongAndOverflow(q.ptr(), &overflow) : -1;
            if (PyLong_CheckExact(q.ptr()) && !overflow) keep(v);
        }
        info.basis = basis_of(meas);
        info.parsed = true;
        return info;
    }

    // Runs the instructions from `pos` up to the next measurement (or the end) for a shot with
    // register `reg` and state `ls`.
    core::WalkNode run_segment(std::size_t pos, core::Register reg, Lazy& ls) {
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
        core::WalkNode node;
        node.is_end = true;
        node.reg = std::move(reg);
        return node;
    }

    core::WalkNode measurement_node(std::size_t pos, core::Register reg, Lazy& ls) {
        const MeasInfo& info = measurement_info(pos);
        rotate(ls, info, core::rotation_into(info.basis));
        materialise(ls);
        core::WalkNode node;
        node.pos = pos;
        node.reg = std::move(reg);
        node.mask = info.mask;
        // Its children end the circuit and take nothing but their registers: the walk writes them.
        node.leaves = pos + 1 >= idle_from_ && core::rotation_back(info.basis).empty() && info.writes_known &&
                      info.positions_known;
        node.leaf_writes = info.writes;
        auto steps = std::make_shared<Steps>();
        steps->from_start = ls.from_start;
        steps->collapsed = ls.collapsed;
        steps->key = ls.key;
        steps->ops = std::move(ls.ops);
        node.steps = std::move(steps);
        return node;
    }

    nb::dict kwargs_;
    unsigned n_;
    nb::object cache_get_;
    CacheRequests requests_;
    bool keywords_checked_ = false;
    RotationGates rotations_;
    UniformSource uniform_;
    nb::object block_start_;  // the bit generator's state before the block's uniforms
    GeneratorMark run_start_; // and before the run's
    std::size_t register_size_ = 0;
    std::size_t measurements_ = 0;
    std::size_t last_measurement_ = 0;  // the position of the last measurement instruction
    bool shareable_ = true;
    bool numpy_measurement_ = false;  // a measurement's qubits are not all ints
    std::size_t measured_qubits_ = 0;  // over all measurements
    std::vector<std::size_t> meas_qubits_;    // per instruction: the qubits a measurement measures
    std::vector<std::size_t> segment_ops_;    // per instruction: the steps up to the next measurement
    std::size_t idle_from_ = 0;               // the instructions from here on are all skipped
    std::vector<nb::object> instructions_;
    std::vector<Kind> kinds_;
    std::vector<std::unique_ptr<MeasInfo>> meas_;  // per instruction: a measurement's reading
    KeptOutcomes* kept_ = nullptr;  // the shots' bitstrings, kept in C++ while the walk runs
    // The bound on distinct bitstrings: the register positions the measurements write, and
    // entries of other kinds, each a bit of its own.
    bool written_known_ = true;
    std::set<long long> written_;
    std::size_t unknown_bits_ = 0;
    std::set<long long> later_written_;  // the same of the measurements after the first
    std::size_t later_unknown_bits_ = 0;
    // The measured qubits whose outcome is drawn: a qubit measured in the Z basis and untouched
    // since (no gate, guarded or not, names it) gives its earlier outcome again, and adds nothing.
    std::size_t drawn_qubits_ = 0;
    std::size_t later_drawn_qubits_ = 0;
    std::vector<char> settled_;  // per qubit: it holds the value its last Z measurement gave
    std::size_t settled_count_ = 0;  // the qubits set in settled_

    void unsettle_all() {
        settled_.assign(n_, 0);
        settled_count_ = 0;
    }
    GateMemory gates_;  // what the gates may allocate while the run goes on
    static constexpr std::size_t kStepsAtOnce = 256;
    std::vector<core::GateStep> steps_;  // the gates materialise() hands to the core at once
};

core::ShotWalkFigures g_last_run;  // what the last run's walk did, for benchmarks

// What this process maps, for the count a run reports (0 where it cannot be read).
std::uint64_t mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// What the root's children must be able to take off a run's count for the root to be computed
// before its plan.
constexpr std::uint64_t kNarrowingWorth = std::uint64_t{1} << 20;

// What the process may still hold of a walk once it is given back: the heap's memory of its small
// buffers, and the interpreter's allocations while it ran.
constexpr std::uint64_t kWalkLeftovers = std::uint64_t{1} << 20;

}  // namespace

std::uint64_t g_last_check = 0;

void KeptOutcomes::to_python(nb::dict& counts_out, nb::list& memory_out) {
    std::vector<nb::object> strs;
    strs.reserve(counts.size());
    for (std::size_t slot = 0; slot < counts.size(); ++slot) strs.push_back(digits_str(texts[slot]));
    counts_out = counts_dict(strs, counts);
    nb::object list = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(shots)));
    for (std::size_t i = 0; i < shots; ++i) {
        PyObject* text = strs[static_cast<std::size_t>(shot_slots[i])].ptr();
        Py_INCREF(text);
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), text);
    }
    memory_out = nb::borrow<nb::list>(list);
    shot_slots.reset();
}

bool run_walk(nb::handle self, long long shots, nb::dict kwargs, unsigned n, nb::dict& counts, nb::list& memory,
              core::Admission& admission, std::string& plain_needs, KeptOutcomes* kept) {
    g_last_run = {};
    g_last_check = 0;
    CircuitShots circuit(self, kwargs, n);
    if (!circuit.shareable()) {
        // The plain loop through this module's methods.
        const core::ShotWalkPlan plain = circuit.plain_plan(static_cast<std::uint64_t>(shots));
        if (!admission.admit(plain.bytes)) raise(PyExc_MemoryError, run_memory_needs(plain) + admission.refusal(plain.bytes));
        g_last_check = plain.bytes;
        plain_needs = run_memory_needs(plain);
        return false;
    }
    const std::uint64_t machine = core::machine_memory_bytes();
    const core::ShotWalkShape shape = circuit.shape(static_cast<std::uint64_t>(shots));
    // The root's children may bound the distinct bitstrings far below what the shape counts (a
    // deterministic circuit measured into a wide register). Where they may lower the count by more
    // than 1 MiB, the run is admitted in two steps: first what it needs to compute its root (the
    // least plan that its root could allow, or the whole plan where that fits), then, the root
    // computed without a draw, the plan its children allow; the walk starts from that root.
    const auto least = [machine](const core::ShotWalkShape& s) {
        return core::plan_shot_walk(s, machine, [](std::uint64_t) { return false; });
    };
    // The gates before the first measurement are counted at their first call: what they made is
    // held once the root is computed, and the second step's readings show it.
    std::optional<core::ShotWalkPlan> narrowest;
    if (shape.measurements != 0) {
        narrowest = least(circuit.narrowed(shape, 1, false));
        const std::optional<core::ShotWalkPlan> counted = least(shape), after = least(circuit.narrowed(shape, 1, true));
        if (narrowest && counted && after && counted->bytes - after->bytes <= kNarrowingWorth) narrowest.reset();
    }
    // The memory check: the plan as what the system allows now lets it be, and its reservation.
    std::optional<core::ShotWalkPlan> plan;
    bool admitted = false, rooting = false;
    admission.admit([&](const core::Admission::Fits& fits) -> std::optional<std::uint64_t> {
        plan = core::plan_shot_walk(shape, machine, fits);
        admitted = plan && plan->fits;
        rooting = narrowest && (admitted || fits(narrowest->bytes));
        if (!admitted && !rooting) return std::nullopt;
        return admitted ? plan->bytes : narrowest->bytes;
    });
    // The refusal of the shape's plan, as the readings of the check say.
    const auto refusal_of_plan = [&] {
        if (plan) return run_memory_needs(*plan) + admission.refusal(plan->bytes);
        std::string text = state_memory_error(n, 4);
        if (text.empty())
            text = "a run on " + std::to_string(n) + " qubits needs more bytes than this machine can address";
        return text;
    };
    if (!admitted && !rooting) raise(PyExc_MemoryError, refusal_of_plan());
    const std::uint64_t state = *core::state_bytes(n);
    std::optional<core::WalkRoot> root;
    std::uint64_t root_made = 0;  // what computing the root left mapped beside its state
    if (rooting) {
        // A run that its first count refused is refused as that count says wherever its root
        // cannot be computed; one it admitted fails as its walk would.
        root.emplace();
        try {
            root->state = core::MappedArray<core::amplitude>(static_cast<std::size_t>(core::state_dimension(n)));
        } catch (const std::bad_alloc&) {
            if (!admitted) raise(PyExc_MemoryError, refusal_of_plan());
            std::string refusal = core::memory_refusal(plan->bytes);
            if (refusal.empty()) refusal = ", which the system did not map";
            raise(PyExc_MemoryError, run_memory_needs(*plan) + refusal);
        }
        admission.mapped(state);
        std::uint64_t support = 0;
        const std::uint64_t mapped_before = mapped_bytes();
        try {
            root->node = circuit.root(root->state.data());
            const std::uint64_t mask = root->node.is_end ? 0 : root->node.mask;
            support = core::root_support(root->state.data(), n, mask, std::min(shape.shots, shape.outcome_limit));
        } catch (const core::Interrupted&) {
            throw;
        } catch (const std::bad_alloc&) {
            if (!admitted) raise(PyExc_MemoryError, refusal_of_plan());
            raise(PyExc_MemoryError, run_memory_needs(*plan) + ", admitted, and the system refused more memory while it ran");
        } catch (nb::python_error& e) {
            if (admitted || !e.matches(PyExc_Exception)) throw;  // a stop from outside goes through
            raise(PyExc_MemoryError, refusal_of_plan());
        } catch (...) {
            if (admitted) throw;
            raise(PyExc_MemoryError, refusal_of_plan());
        }
        const std::uint64_t mapped_after = mapped_bytes();
        root_made = mapped_after - std::min(mapped_after, mapped_before);
        // The second step: what the reservation holds is the run's; beyond it, what the readings
        // leave beside the root's state, which they show mapped.
        admitted = admission.grow([&](const core::Admission::Fits& fits) -> std::optional<std::uint64_t> {
            plan = core::plan_shot_walk(circuit.narrowed(shape, support, true), machine, fits);
            if (!plan || !plan->fits) return std::nullopt;
            return plan->bytes;
        });
        if (!admitted) {
            // Named as a refusal before the root: its state given back, the readings read again.
            const std::string fallback = plan ? admission.refusal(plan->bytes) : std::string();
            root.reset();
            admission.release();
            if (!plan) raise(PyExc_MemoryError, refusal_of_plan());
            std::string refusal = core::memory_refusal(plan->bytes, core::Reservations::every_run);
            raise(PyExc_MemoryError, run_memory_needs(*plan) + (refusal.empty() ? fallback : refusal));
        }
    }
    // Everything the walk holds is allocated before the first draw.
    KeptOutcomes own;
    KeptOutcomes& outcomes = kept ? *kept : own;
    circuit.make_memory(shots, outcomes);
    std::optional<core::ShotWalk> walk;
    try {
        walk.emplace(*plan, circuit, std::move(root));
    } catch (const std::bad_alloc&) {
        std::string refusal = core::memory_refusal(plan->bytes);
        if (refusal.empty()) refusal = ", which the system did not map";
        raise(PyExc_MemoryError, run_memory_needs(*plan) + refusal);
    }
    // The pool, the draw and the block are mapped now: the address and data space show them.
    admission.mapped(plan->states * state + plan->draw_bytes + plan->block_bytes - (rooting ? state : 0));
    try {
        walk->run();
    } catch (const std::bad_alloc&) {  // the generator is back where the run found it
        raise(PyExc_MemoryError, run_memory_needs(*plan) + ", admitted, and the system refused more memory while it ran");
    }
    core::ShotWalkFigures figures = walk->figures();
    outcomes.texts = walk->take_texts();
    outcomes.counts = walk->take_slot_counts();
    walk.reset();
    // The second stage: the walk has given back its states, its draw and its block, and holds
    // its bitstrings and each shot's place among them; the result made of them (result_bytes) is
    // counted now that the distinct bitstrings are known. The run takes the larger of the two
    // stages. Where the result does not fit, the run is refused as a refusal before the first draw
    // would refuse it, with the generator put back.
    // Beside them the cache's new entries stay, and what the heap keeps of the walk's small
    // buffers and the interpreter's allocations meanwhile, within the walk's room.
    const std::uint64_t held = outcomes.texts.allocated_bytes() + outcomes.counts.capacity() * sizeof(std::uint64_t) +
                               outcomes.shots * sizeof(std::uint64_t) + plan->shape.gate_bytes + kWalkLeftovers;
    const std::optional<std::uint64_t> result =
        core::result_bytes(outcomes.counts.size(), plan->shape.register_bits, plan->shape.shots);
    core::ShotWalkPlan whole = *plan;
    whole.bytes = result && *result <= UINT64_MAX - held ? std::max(plan->bytes, held + *result) : UINT64_MAX;
    if (!result || !admission.admit(*result)) {
        const std::string refusal = result ? admission.refusal(*result) : std::string();
        circuit.restart();
        raise(PyExc_MemoryError, run_memory_needs(whole) + refusal);
    }
    // What the run takes: the whole of it, and what its root's gates made.
    g_last_check = whole.bytes + root_made;
    figures.bytes = whole.bytes;
    g_last_run = figures;
    if (kept) {
        kept->kept = true;
        return true;
    }
    own.to_python(counts, memory);
    return true;
}

// ---- figures for benchmarks and tests (TestApi) -----------------------------------------------

namespace {

void test_shot_walk_limits(std::uint64_t block_bytes, std::uint64_t share_bytes) {
    core::set_shot_walk_limits(block_bytes, share_bytes);
}

std::uint64_t test_last_memory_check() { return g_last_check; }

void test_shot_walk_last_run(std::uint64_t* figures) {
    const core::ShotWalkFigures& f = g_last_run;
    const std::uint64_t values[] = {f.bytes, f.states, f.share, f.blocks, f.nodes, f.replays};
    std::copy(std::begin(values), std::end(values), figures);
}

}  // namespace

const TestApi g_test_api{test_shot_walk_limits, test_last_memory_check, test_shot_walk_last_run};

}  // namespace velmora::ketrun
