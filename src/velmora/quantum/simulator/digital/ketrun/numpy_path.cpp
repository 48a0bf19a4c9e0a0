// The simulator's algorithm written with numpy calls, step for step, for inputs outside the numeric
// core's domain: numpy raises whatever it raises for them, at the point where the algorithm does.
#include "ketrun.h"

#include "core/interrupt.h"

#include <span>

namespace velmora::ketrun {

// A target that is an int outside [-n, n) has no axis in the state tensor: numpy's AxisError.
static void check_target_axes(nb::handle targets, nb::handle n_obj) {
    if (!PyLong_CheckExact(n_obj.ptr())) return;
    long long n = PyLong_AsLongLong(n_obj.ptr());
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return;
    }
    for (nb::handle t : targets) target_axis(t, n);
}

// The contraction the simulator is defined by: the matrix reshaped to 2k axes (k the length the
// gate's targets report), the state to n axes, tensordot over the targets (as read once into a
// list), the axes moved back into qubit order, flattened. A shape mismatch when the targets iterate
// to another count than they report is numpy's.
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

// Rotate through self._apply_gate, normalise the squared magnitudes, draw with self._rng.choice,
// write the register, project with a mask, renormalise above 1e-12, rotate back.
void apply_measurement_numpy(nb::handle self, nb::handle state, nb::handle meas, nb::handle cbits) {
    nb::object np = numpy();
    nb::object n_obj = self.attr("_circuit").attr("n_qubits");
    core::Basis basis = basis_of(meas);
    nb::object all = full_slice();
    auto rotate = [&](std::span<const core::Rotation> gates, nb::handle q) {
        for (core::Rotation r : gates) {
            nb::object gate = global(core::rotation_name(r))(nb::arg("targets") = nb::make_tuple(q));
            nb::object result = self.attr("_apply_gate")(state, gate);
            set_item(state, all, result);
        }
    };
    // The qubits are read for the basis change only when there is one (X or Y), so a Z-basis
    // measurement with unusable qubits fails after its draw.
    if (basis != core::Basis::Z)
        for (nb::handle q : meas.attr("qubits")) rotate(core::rotation_into(basis), q);
    nb::object probs = power(np.attr("abs")(state), nb::int_(2));
    probs = div(probs, probs.attr("sum")());
    nb::object pop = power(nb::int_(2), n_obj);
    nb::object outcome = self.attr("_rng").attr("choice")(pop, nb::arg("p") = probs);
    nb::str digits_format = (Text("0") << str_of(n_obj) << "b").str();
    nb::object bits_text = steal_or_throw(PyObject_Format(outcome.ptr(), digits_format.ptr()));
    auto digit = [&](nb::handle q) { return int_of(get_item(bits_text, q)); };
    nb::object qubits = meas.attr("qubits");
    nb::object bits = measurement_bits(meas);
    nb::object pairs = builtin("zip")(qubits, bits);
    for (nb::handle pair : pairs) {
        std::vector<nb::object> q_b = unpack(pair, 2);
        set_item(cbits, q_b[1], digit(q_b[0]));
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
    for (nb::handle q : qubits) rotate(core::rotation_back(basis), q);
}

// statevector() calling the simulator's methods through `self`: every plain gate in order.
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

namespace {

// The shot's bitstring, the str of each register entry in turn: written straight into the str where
// the register is a list whose every entry is an exact int 0 or 1 (their str is their digit), so
// that a wide register makes no str per bit.
nb::str bitstring_of(nb::handle cbits) {
    PyObject* list = cbits.ptr();
    bool digits = PyList_CheckExact(list);
    const Py_ssize_t width = digits ? PyList_GET_SIZE(list) : 0;
    nb::object str = steal_or_throw(PyUnicode_New(width, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(str.ptr());
    for (Py_ssize_t i = 0; digits && i < width; ++i) {
        PyObject* b = PyList_GET_ITEM(list, i);
        int overflow = 0;
        const long v = PyLong_CheckExact(b) ? PyLong_AsLongAndOverflow(b, &overflow) : -1;
        digits = !overflow && (v == 0 || v == 1);
        out[i] = static_cast<Py_UCS1>('0' + v);
    }
    if (digits) return nb::borrow<nb::str>(str);
    str.reset();
    Text text;
    for (nb::handle b : cbits) text << str_of(b);
    return text.str();
}

}  // namespace

void run_plain(nb::handle self, long long shots, nb::dict kwargs, nb::dict counts, nb::list memory,
               const GeneratorMark& start, const std::string& needs) {
    nb::object conditional = global("ConditionalInstruction"), gate_cls = global("Gate"),
               measurement = global("Measurement");
    nb::object circuit = self.attr("_circuit");
    // Memory refused to the loop's own bookkeeping fails an admitted run as a whole.
    const auto refused = [&] {
        start.restore();
        raise(PyExc_MemoryError, needs + ", admitted, and the system refused more memory while it ran");
    };
    // What the loop itself keeps of a shot.
    const auto keep = [&](nb::handle cbits) {
        try {
            nb::str bitstring = bitstring_of(cbits);
            memory.append(bitstring);
            nb::object previous = dict_get(counts, bitstring);
            counts[bitstring] = previous.is_valid() ? add(previous, nb::int_(1)) : nb::int_(1);
        } catch (nb::python_error& e) {
            if (needs.empty() || !e.matches(PyExc_MemoryError)) throw;
            refused();
        }
    };
    try {
        for (long long s = 0; s < shots; ++s) {
            core::count_work(kStepWork);
            nb::object state = self.attr("_init_state")();
            nb::object cbits = repeated_list(nb::int_(0), circuit.attr("n_cbits"));
            for (nb::handle inst : circuit.attr("instructions")) {
                core::count_work(kStepWork);
                if (is_instance(inst, conditional)) {
                    if (truth(inst.attr("condition").attr("evaluate")(cbits)))
                        state = call_with_kwargs(self.attr("_apply_gate"), {state, inst.attr("instruction")},
                                                 nb::dict(kwargs));
                } else if (is_instance(inst, gate_cls)) {
                    state = call_with_kwargs(self.attr("_apply_gate"), {state, inst}, nb::dict(kwargs));
                } else if (is_instance(inst, measurement)) {
                    self.attr("_apply_measurement")(state, inst, cbits);
                }
            }
            keep(cbits);
        }
    } catch (const core::Interrupted&) {
        start.restore();
        throw;
    } catch (nb::python_error& e) {
        // An Exception is the error of the shot that met it; anything else is a stop from outside.
        if (!e.matches(PyExc_Exception)) start.restore();
        throw;
    } catch (const std::bad_alloc&) {
        if (needs.empty()) throw;
        refused();
    }
}

}  // namespace velmora::ketrun
