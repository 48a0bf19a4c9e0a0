// velmora.quantum.optimizer.gradient: the parameter-shift rule and finite differences, the two
// gradient functions g(f, x) of the variational loop. The shifted points and the differences are
// numpy arrays and scalars, so numpy's rules apply to them (2-D points shift whole rows, a zero
// sine gives nan/inf with numpy's warning, a zero step between plain floats is ZeroDivisionError).
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "core/gate_kinds.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc =
    "Gradient computation for variational quantum circuits.\n"
    "\n"
    "Parameter-shift rule (analytical) for RX, RY, RZ, Phase and U1 gates:\n"
    "\n"
    "    df/dtheta = (f(theta + pi/2) - f(theta - pi/2)) / 2\n"
    "\n"
    "Finite differences are the numerical fallback for gates without known shifts.\n"
    "\n"
    "Both operate on a callable f(x) -> float where x is a flat numpy parameter vector, as managed\n"
    "by ParameterSpec.\n";

const char* kShiftDoc =
    "Compute the gradient of *f* at *x* with the parameter-shift rule.\n"
    "\n"
    "    df/dx_i = (f(x + s*e_i) - f(x - s*e_i)) / (2*sin(s))\n"
    "\n"
    "This is analytically exact for cost functions of the form <psi(x)|O|psi(x)>, O an\n"
    "observable, when every parameterised gate has the form exp(-i*theta/2*P) with P a Pauli\n"
    "operator and each parameter enters one such gate once.\n"
    "\n"
    "Args:\n"
    "    f: Cost function f(x) -> float.\n"
    "    x: Parameter vector of shape (n,).\n"
    "    shift: The shift s; pi/2 for Pauli-rotation gates.\n"
    "\n"
    "Returns:\n"
    "    Gradient vector of shape (n,).\n";

const char* kFiniteDiffDoc =
    "Numerical gradient via finite differences.\n"
    "\n"
    "Args:\n"
    "    eps: Step size for the finite difference (default 1e-4).\n"
    "    method: \"central\" (default), \"forward\" or \"backward\".\n";

const char* kGradientDoc =
    "Compute the gradient of *f* at *x* numerically.\n"
    "\n"
    "Args:\n"
    "    f: Cost function f(x) -> float.\n"
    "    x: Current parameter vector.\n"
    "\n"
    "Returns:\n"
    "    Gradient vector of the same shape as *x*.\n";

ModuleGlobals global;  // this module's globals, read at use time

// `x[i]` and `x[i] = value` for a position of a parameter vector.
nb::object item(nb::handle x, Py_ssize_t i) { return get_item(x, nb::int_(i)); }
void set_entry(nb::handle x, Py_ssize_t i, nb::handle value) { set_item(x, nb::int_(i), value); }

nb::object parameter_shift_gradient(CallArgs& a) {
    nb::handle f = a[0];
    nb::object s = float_arg(a[2]);
    nb::object numpy = global("np");
    nb::object x = asarray_float(numpy, a[1]);
    Py_ssize_t n = py_len(x);
    nb::object grad = numpy.attr("zeros")(n);
    nb::object denom = mul(nb::float_(2.0), numpy.attr("sin")(s));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object x_plus = x.attr("copy")();
        set_entry(x_plus, i, add(item(x_plus, i), s));
        nb::object x_minus = x.attr("copy")();
        set_entry(x_minus, i, sub(item(x_minus, i), s));
        nb::object f_plus = f(x_plus);
        nb::object f_minus = f(x_minus);
        set_entry(grad, i, div(sub(f_plus, f_minus), denom));
    }
    return grad;
}

// ---- FiniteDiffGradient -------------------------------------------------------------------------

nb::object fd_init(CallArgs& a) {
    nb::handle self = a[0];
    nb::object eps = float_arg(a[1]);
    nb::handle method = a[2];
    require_exact(method, &PyUnicode_Type, "method", "str");
    if (!equals(method, nb::str("central")) && !equals(method, nb::str("forward")) &&
        !equals(method, nb::str("backward")))
        raise(PyExc_ValueError, Text("Unknown method ") << repr_of(method) << ".");
    nb::setattr(self, "eps", eps);
    nb::setattr(self, "method", method);
    return nb::object();
}

// The step is read from the instance at each use, in the order of the difference formula: the
// shift before f is called, the divisor after f's values are subtracted, so a step that f
// reassigns is the divisor of that very component. Each read is its own statement: C++ leaves
// the order of a call's arguments open.
nb::object fd_gradient(CallArgs& a) {
    nb::handle self = a[0];
    nb::handle f = a[1];
    nb::object numpy = global("np");
    nb::object x = asarray_float(numpy, a[2]);
    Py_ssize_t n = py_len(x);
    nb::object grad = numpy.attr("zeros")(n);
    auto h = [&]() { return nb::object(self.attr("eps")); };
    // copy[i] + step (sign > 0) or copy[i] - step, the step read now.
    auto move = [&](nb::handle copy, Py_ssize_t i, int sign) {
        nb::object xi = item(copy, i);
        nb::object step = h();
        set_entry(copy, i, sign > 0 ? add(xi, step) : sub(xi, step));
    };

    if (equals(self.attr("method"), nb::str("central"))) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object xp = x.attr("copy")();
            nb::object xm = x.attr("copy")();
            move(xp, i, +1);
            move(xm, i, -1);
            nb::object f_plus = f(xp);
            nb::object f_minus = f(xm);
            nb::object diff = sub(f_plus, f_minus);
            set_entry(grad, i, div(diff, mul(nb::int_(2), h())));
        }
    } else if (equals(self.attr("method"), nb::str("forward"))) {
        nb::object f0 = f(x);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object xp = x.attr("copy")();
            move(xp, i, +1);
            nb::object diff = sub(f(xp), f0);
            set_entry(grad, i, div(diff, h()));
        }
    } else {
        nb::object f0 = f(x);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object xm = x.attr("copy")();
            move(xm, i, -1);
            nb::object diff = sub(f0, f(xm));
            set_entry(grad, i, div(diff, h()));
        }
    }
    return grad;
}

void build_finite_diff(nb::handle m) {
    ClassBuilder b(m, "FiniteDiffGradient");
    b.doc(kFiniteDiffDoc);
    b.field("eps", "float").field("method", "str");
    b.method(def("__init__",
                 {arg("self"), arg_default("eps", nb::float_(1e-4), "float"),
                  arg_default("method", nb::str("central"), "str")},
                 fd_init)
                 .with_returns("None"));
    b.method(def("gradient", {arg("self"), arg("f", "Callable[[NDArray], float]"), arg("x", "NDArray")}, fd_gradient)
                 .with_doc(kGradientDoc)
                 .with_returns("NDArray"));
    b.method(def("__call__", {arg("self"), arg("f", "Callable[[NDArray], float]"), arg("x", "NDArray")},
                 [](CallArgs& a) -> nb::object { return a[0].attr("gradient")(a[1], a[2]); })
                 .with_returns("NDArray"));
    b.make_class();
}

}  // namespace

VELMORA_MODULE(gradient, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_as("numpy", "np");
    m.import_from("typing", {"Callable"});
    m.import_from("numpy.typing", {"NDArray"});

    m.all({"parameter_shift_gradient", "FiniteDiffGradient"});

    // Class names of the one-parameter gates whose angle the two-term shift rule covers.
    nb::object gates = steal_or_throw(PySet_New(nullptr));
    for (const velmora::core::GateKind& k : velmora::core::kGateKinds)
        if (k.n_params == 1 && PySet_Add(gates.ptr(), nb::str(k.name).ptr()) < 0) throw nb::python_error();
    m.attr("_PARAMETER_SHIFT_GATES") = gates;

    // The default shift, pi/2, fixed once at load.
    nb::object half_pi = div(global("np").attr("pi"), nb::int_(2));
    m.def(def("parameter_shift_gradient",
              {arg("f", "Callable[[NDArray], float]"), arg("x", "NDArray"), arg_default("shift", half_pi, "float")},
              parameter_shift_gradient)
              .with_doc(kShiftDoc)
              .with_returns("NDArray"));

    build_finite_diff(m);
}
