// velmora.quantum.job.torrin1_simulator: the local task that runs a Torrin-1 analog program on the
// emulator and records the outcome in the device's job-results shape, and its payload codec.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {


ModuleGlobals global;  // this module's globals, read at use time

nb::object geometry(CallArgs& a) { return a[0].attr("emulator_ir").attr("register").attr("geometry"); }

nb::object result(CallArgs& a) { return a[0].attr("task_result_ir"); }

nb::object nshots(CallArgs& a) {
    nb::object shots = a[0].attr("shots");
    if (shots.is_none()) return shots;
    return int_refusing_text(shots, "shots");
}

nb::object run(CallArgs& a) {
    nb::handle self = a[0];
    // Argument conversions come first, before any code generation.
    nb::object atol = float_arg(a[2]);
    nb::object rtol = float_arg(a[3]);
    nb::object nsteps = int_refusing_text(a[4], "nsteps");
    nb::object interaction_picture = nb::bool_(truth(a[5]));
    require_exact(a[1], &PyUnicode_Type, "solver_name", "str");

    nb::object codegen = global("RydbergHamiltonianCodeGen")(self.attr("compile_cache"));
    nb::object hamiltonian = codegen.attr("emit")(self.attr("emulator_ir"));

    nb::dict options;
    options["solver_name"] = a[1];
    options["atol"] = atol;
    options["rtol"] = rtol;
    options["nsteps"] = nsteps;
    options["interaction_picture"] = interaction_picture;
    nb::object shots_array = global("AnalogGate")(hamiltonian).attr("run")(
        self.attr("shots"), nb::arg("project_hyperfine") = nb::bool_(true), **options);

    nb::object geometry = self.attr("emulator_ir").attr("register").attr("geometry");
    nb::object np = global("np");
    nb::object filling = np.attr("asarray")(geometry.attr("filling"), nb::arg("dtype") = builtin("int"));
    nb::object filled = steal_or_throw(PyObject_RichCompare(filling.ptr(), nb::int_(1).ptr(), Py_EQ));
    long long n_filled = index_value(np.attr("count_nonzero")(filled));
    // One scratch row serves every shot: each shot rewrites all filled positions and the empty
    // ones are never written, so no value carries over from one record to the next.
    nb::object full_shot = np.attr("zeros_like")(filling, nb::arg("dtype") = builtin("int"));

    nb::object completed = global("VLMShotStatusCode").attr("Completed");
    nb::list shot_outputs;
    nb::object every = steal_or_throw(PySlice_New(nullptr, nullptr, nullptr));
    for (nb::handle shot : get_item(shots_array, every)) {
        nb::object post = sub(nb::int_(1), shot);
        // The masked write refuses a shot that does not fit the filled sites, except a single
        // value, which it would spread over all of them (or drop when none is filled): that shot
        // is refused here, so no record claims outcomes the emulator did not report.
        if (n_filled != 1 && index_value(np.attr("size")(post)) == 1)
            raise(PyExc_ValueError, Text("an emulator shot holds 1 value for ") << n_filled << " filled sites");
        set_item(full_shot, filled, post);
        shot_outputs.append(global("VLMShotResult")(nb::arg("shot_status") = completed,
                                                    nb::arg("pre_sequence") = filling.attr("tolist")(),
                                                    nb::arg("post_sequence") = full_shot.attr("tolist")()));
    }
    nb::object record = global("VLMJobResults")(nb::arg("task_status") = global("VLMJobStatusCode").attr("Completed"),
                                                nb::arg("shot_outputs") = shot_outputs);
    nb::setattr(self, "task_result_ir", record);
    return nb::borrow(self);
}

// ---- payload codec ---------------------------------------------------------------------------

// The compile cache is local to this process and is never written.
nb::object serialize_task(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict payload;
    payload["shots"] = obj.attr("shots");
    payload["emulator_ir"] = obj.attr("emulator_ir");
    payload["metadata"] = obj.attr("metadata");
    payload["task_result_ir"] = truth(obj.attr("task_result_ir")) ? obj.attr("task_result_ir").attr("dict")()
                                                                  : nb::none();
    return payload;
}

nb::object deserialize_task(CallArgs& a) {
    nb::handle d = a[0];
    nb::str key("task_result_ir");
    nb::object record =
        truth(get_item(d, key)) ? call_with_mapping(global("VLMJobResults"), get_item(d, key)) : nb::none();
    set_item(d, key, record);
    return call_with_mapping(global("Torrin1SimulatorTask"), d);
}

void build_task(nb::handle m) {
    ClassBuilder b(m, "Torrin1SimulatorTask", nb::make_tuple(global("LocalTask")));
    b.field("shots", "int")
        .field("emulator_ir", "EmulatorProgram")
        .field("metadata", "Dict[str, ParamType]")
        .field("compile_cache", "Optional[CompileCache]", nb::none())
        .field("task_result_ir", "Optional[VLMJobResults]", nb::none());
    b.method(def("_geometry", {arg("self")}, geometry).with_returns("Geometry"))
        .method(def("result", {arg("self")}, result).with_returns("VLMJobResults"))
        .property(def("nshots", {arg("self")}, nshots).with_returns("int"))
        .method(def("run",
                    {arg("self"), arg_default("solver_name", nb::str("dop853"), "str"),
                     arg_default("atol", nb::float_(1e-14), "float"), arg_default("rtol", nb::float_(1e-07), "float"),
                     arg_default("nsteps", nb::int_(2147483647), "int"),
                     arg_default("interaction_picture", nb::bool_(false), "bool")},
                    run)
                    .with_returns("Torrin1SimulatorTask"));

    // `Serializer.register` sits beneath `dataclass`: the registry receives the bare class and
    // `dataclass` equips what the registry returns.
    b.make_dataclass(nb::dict(), global("Serializer").attr("register"));
}

void install_codec(Module& m) {
    nb::object cls = global("Torrin1SimulatorTask");
    m.def(def("_serialize", {arg("obj")}, serialize_task), cls.attr("set_serializer"));
    m.def(def("_deserialize", {arg("d")}, deserialize_task), cls.attr("set_deserializer"));
}

}  // namespace

VELMORA_MODULE(torrin1_simulator, m) {
    global.bind(m);

    m.import_from("typing", {"Optional"});
    m.import_from("dataclasses", {"dataclass"});
    m.import_as("numpy", "np");
    m.import_from("beartype.typing", {"Any", "Dict"});
    m.import_from("velmora.quantum.serialize", {"Serializer"});
    m.import_from("velmora.quantum.job.base", {"Geometry", "LocalTask"});
    m.import_from("velmora.quantum.constructor.base", {"ParamType"});
    m.import_from("velmora.quantum.simulator.ir.emulator", {"EmulatorProgram"});
    m.import_from("velmora.quantum.simulator.ir.state_vector", {"AnalogGate"});
    m.import_from("velmora.quantum.dispatch.program.job_results",
                {"VLMJobResults", "VLMJobStatusCode", "VLMShotResult", "VLMShotStatusCode"});
    m.import_from("velmora.quantum.simulator.codegen.hamiltonian", {"CompileCache", "RydbergHamiltonianCodeGen"});

    build_task(m);
    install_codec(m);
}
