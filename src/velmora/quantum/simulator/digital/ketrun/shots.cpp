// Measurement in place on the core's path: the generator's uniform doubles, the outcome's digits
// and register writes as Python reads them, and the measurement of a caller's state.
#include "ketrun.h"

#include "core/interrupt.h"

#include <span>
#include <string>

namespace velmora::ketrun {

namespace {
// numpy's bit generator behind `rng`, as its capsule holds it.
bitgen_t* bit_generator_of(nb::handle capsule) {
    auto* bitgen = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.ptr(), "BitGenerator"));
    if (!bitgen) throw nb::python_error();
    return bitgen;
}
}  // namespace

UniformSource::UniformSource(nb::handle rng)
    : bit_generator_(rng.attr("bit_generator")), capsule_(bit_generator_.attr("capsule")),
      bitgen_(bit_generator_of(capsule_)) {}

double UniformSource::next() { return bitgen_->next_double(bitgen_->state); }

void UniformSource::fill(double* out, std::size_t count) {
    double (*next_double)(void*) = bitgen_->next_double;
    void* state = bitgen_->state;
    for (std::size_t i = 0; i < count; ++i) out[i] = next_double(state);
}

nb::object UniformSource::state() const { return bit_generator_.attr("state"); }

void UniformSource::restore(nb::handle state, std::uint64_t skip) {
    nb::setattr(bit_generator_, "state", state);
    for (std::uint64_t i = 0; i < skip; ++i) next();
}

GeneratorMark GeneratorMark::of(nb::handle rng) {
    if (!is_exact_generator(rng)) return {};
    UniformSource uniform(rng);
    return GeneratorMark(uniform.bit_generator(), uniform.state());
}

void GeneratorMark::restore() const noexcept {
    if (!taken()) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject_SetAttrString(bit_generator_.ptr(), "state", state_.ptr()) != 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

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

void refuse_probabilities(core::ProbabilityError err, bool zero_state) {
    if (err == core::ProbabilityError::contains_nan && zero_state) {
        nb::object zero = numpy().attr("zeros")(1);
        numpy().attr("divide")(zero, zero);
    }
    raise(PyExc_ValueError, core::probability_error_message(err));
}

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
    if (err != core::ProbabilityError::none)
        refuse_probabilities(err, err == core::ProbabilityError::contains_nan && core::squared_norm(data, n) == 0.0);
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

}  // namespace velmora::ketrun
