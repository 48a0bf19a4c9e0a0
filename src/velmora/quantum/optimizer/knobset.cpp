// velmora.quantum.optimizer.knobset: ParameterSpec, the ordered parameter names that turn a flat
// float vector into the name-to-float assignments a simulation run hands to symbolic gate angles.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc =
    "Named parameter vectors for variational circuits.\n"
    "\n"
    "A ParameterSpec names the entries of a flat parameter vector, so that an optimiser can work\n"
    "on plain float arrays while the simulator receives named assignments for the symbolic gate\n"
    "parameters.\n";

const char* kClassDoc =
    "Maps a flat numpy parameter vector to named Scalar assignments.\n"
    "\n"
    "Args:\n"
    "    names: Parameter names in vector order, any iterable of them (kept as a list): element i\n"
    "        of a parameter vector is the value of ``names[i]``.\n"
    "    bounds: Optional (n, 2) array of (lower, upper) bounds per parameter. It is stored as\n"
    "        given; no optimiser clips parameters to it.\n";

ModuleGlobals global;  // this module's globals, read at use time

nb::object spec_init(CallArgs& a) {
    nb::handle self = a[0];
    nb::object names = to_list(a[1]);
    nb::setattr(self, "names", names);
    // The count is taken once from the list that to_list gives, so n is the number of names at
    // construction; names appended later leave n unchanged, and bind's shape check keeps using the
    // old count.
    nb::setattr(self, "n", nb::int_(PyList_GET_SIZE(names.ptr())));
    // Bounds are stored as given: neither their shape nor their values are checked against the
    // names.
    nb::setattr(self, "bounds", a[2]);
    return nb::object();
}

nb::object spec_bind(CallArgs& a) {
    nb::handle self = a[0];
    nb::object vec = asarray_float(global("np"), a[1]);
    nb::object shape = vec.attr("shape");
    // Only a shape of exactly (n,) passes. With n = 3, a (3, 1) array has shape (3, 1) and is
    // refused, and a plain scalar has shape () and is refused too.
    if (!equals(shape, nb::make_tuple(self.attr("n"))))
        raise(PyExc_ValueError,
              Text("Expected parameter vector of length ") << str_of(self.attr("n")) << ", got " << str_of(shape) << ".");

    // {names[i]: float(vec[i])}: each element read through numpy, which raises its own IndexError
    // for a name past the end of the vector (names grown after construction).
    nb::dict out;
    nb::object names = self.attr("names");
    std::size_t i = 0;
    // Names are walked in list order and paired with vector positions 0, 1, 2 and so on. A name
    // listed twice keeps the value of its later position, and the dict then has fewer entries than
    // n.
    for (nb::handle name : names) {
        // float() turns the numpy element into a plain Python float, so the assignments hold no
        // numpy scalars.
        nb::object value = builtin("float")(vec[nb::int_(i)]);
        if (PyDict_SetItem(out.ptr(), name.ptr(), value.ptr()) < 0) throw nb::python_error();
        ++i;
    }
    return out;
}

nb::object spec_args_from(CallArgs& a) {
    // tolist() gives a list only for a 1-D array. A 0-d array, such as np.asarray(1.5), gives a
    // bare float and is refused below, while a 2-D array gives a list of lists that passes. The
    // length is never checked against n.
    nb::object values = asarray_float(global("np"), a[1]).attr("tolist")();
    if (!PyList_CheckExact(values.ptr()))
        raise(PyExc_TypeError, Text("args_from() must return a list, got ") << type_name_of(values));
    return values;
}

// The length is the n attribute as it is at the call, not the current length of names.
nb::object spec_zeros(CallArgs& a) { return global("np").attr("zeros")(a[0].attr("n")); }

nb::object spec_random(CallArgs& a) {
    nb::handle self = a[0];
    nb::object seed = optional_int(a[1], "seed");
    nb::object numpy = global("np");
    // default_rng(None) seeds from fresh entropy, so two unseeded calls differ, while the same
    // integer seed gives the same vector each time.
    nb::object rng = numpy.attr("random").attr("default_rng")(seed);
    nb::object two_pi = mul(nb::int_(2), numpy.attr("pi"));
    // uniform draws from the half-open interval [0, 2*pi), one value per parameter.
    return rng.attr("uniform")(nb::int_(0), two_pi, nb::arg("size") = self.attr("n"));
}

// This returns the stored n rather than len(names), so the two can disagree once names has been
// grown.
nb::object spec_len(CallArgs& a) { return a[0].attr("n"); }

nb::object spec_repr(CallArgs& a) {
    return (Text("ParameterSpec(") << repr_of(a[0].attr("names")) << ")").str();
}

void build_parameter_spec(nb::handle m) {
    ClassBuilder b(m, "ParameterSpec");
    b.doc(kClassDoc);
    b.field("names", "List[str]").field("n", "int").field("bounds", "Optional[NDArray]");
    b.method(def("__init__",
                 {arg("self"), arg("names", "Iterable[str]"), arg_default("bounds", nb::none(), "Optional[NDArray]")},
                 spec_init)
                 .with_returns("None"));
    b.method(def("bind", {arg("self"), arg("x", "NDArray")}, spec_bind)
                 .with_doc("Return the assignments {name: value} for the parameter vector *x*.")
                 .with_returns("Dict[str, float]"));
    b.method(def("args_from", {arg("self"), arg("x", "NDArray")}, spec_args_from)
                 .with_doc("Return the values of *x* as a list of plain floats, in vector order.")
                 .with_returns("List[float]"));
    b.method(def("zeros", {arg("self")}, spec_zeros)
                 .with_doc("Return a zero parameter vector.")
                 .with_returns("NDArray"));
    b.method(def("random", {arg("self"), arg_default("seed", nb::none(), "Optional[int]")}, spec_random)
                 .with_doc("Return a parameter vector drawn uniformly from [0, 2*pi).\n"
                           "\n"
                           "A new generator is made from *seed* at every call; without a seed every\n"
                           "call draws different values.")
                 .with_returns("NDArray"));
    b.method(def("__len__", {arg("self")}, spec_len).with_returns("int"));
    b.method(def("__repr__", {arg("self")}, spec_repr).with_returns("str"));
    b.make_class();
}

}  // namespace

VELMORA_MODULE(knobset, m) {
    global.bind(m);
    m.doc(kModuleDoc);

    m.import_from("typing", {"Dict", "Iterable", "List", "Optional", "Sequence"});
    m.import_as("numpy", "np");
    m.import_from("numpy.typing", {"NDArray"});

    m.all({"ParameterSpec"});
    build_parameter_spec(m);
}
