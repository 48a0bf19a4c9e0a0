// velmora.quantum.job.torrin1: the remote task of the Torrin-1 neutral-atom device and its payload
// codec. Every service call goes through the task's backend; the codec leaves the backend's
// credentials out of the payload by name.
#include "bind/classes.h"
#include "bind/pyops.h"
#include "bind/rules.h"

#include <string>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

// Builds the Python dataclass Torrin1Task, a RemoteTask whose service calls (submit, validate,
// status, results, cancel) all go to the object in its backend field, with the latest known
// outcome kept in task_result_ir. The task's progress lives in task_result_ir.task_status. submit
// sets it to Enqueued, fetch refreshes it from the live status, and pull replaces the whole record
// with the backend's results. A codec turns the task into a plain mapping and back. It writes the
// backend under its class name, and the deserializer uses that key to choose between
// Torrin1Backend and MockBackend. kCredentialFields lists the field names that the codec keeps out
// of the payload.
const char* const kCredentialFields[] = {"access_key", "secret_key", "session_token"};

ModuleGlobals global;  // this module's globals, read at use time

// A member of VLMJobStatusCode, read from the class at each use.
nb::object status_code(const char* member) { return global("VLMJobStatusCode").attr(member); }

// Only task_status is passed, so every other field of the new record takes VLMJobResults' own
// default.
nb::object new_result(nb::handle code) {
    return global("VLMJobResults")(nb::arg("task_status") = code);
}

// The stored status: `task_result_ir.task_status`.
nb::object stored_status(nb::handle self) { return self.attr("task_result_ir").attr("task_status"); }

// Unless force is true, a task that already has an id raises ValueError naming that id. A
// successful submit replaces any earlier results with a fresh Enqueued record and returns self so
// calls can chain.
nb::object submit(CallArgs& a) {
    nb::handle self = a[0];
    bool force = truth(a[1]);
    nb::object task_id = self.attr("task_id");
    if (!force && !task_id.is_none())
        raise(PyExc_ValueError, Text("the task is already submitted with ") << str_of(task_id));
    // The backend is called before any attribute is set, so if submit_task raises, the task keeps
    // its old id and results.
    nb::object new_id = self.attr("backend").attr("submit_task")(self.attr("task_ir"));
    nb::setattr(self, "task_id", new_id);
    nb::setattr(self, "task_result_ir", new_result(status_code("Enqueued")));
    return nb::borrow(self);
}

nb::object validate(CallArgs& a) {
    nb::handle self = a[0];
    try {
        self.attr("backend").attr("validate_task")(self.attr("task_ir"));
    } catch (nb::python_error& e) {
        // Only ValidationError becomes a returned message. Every other exception propagates
        // unchanged.
        if (!e.matches(global("ValidationError"))) throw;
        return nb::str(e.value());
    }
    // An empty string means the backend accepted task_ir.
    return nb::str("");
}

// A stored status of Unsubmitted raises, and the five final statuses return self without
// contacting the backend. Any other status costs one status() call, plus a task_results call when
// the live status is Completed or Partial.
nb::object fetch(CallArgs& a) {
    nb::handle self = a[0];
    nb::object stored = stored_status(self);
    if (stored.is(status_code("Unsubmitted"))) raise(PyExc_ValueError, "Task ID not found.");
    for (const char* final_code : {"Completed", "Partial", "Failed", "Unaccepted", "Cancelled"})
        if (equals(stored, status_code(final_code))) return nb::borrow(self);
    nb::object live = self.attr("status")();
    if (equals(live, status_code("Completed")) || equals(live, status_code("Partial"))) {
        nb::object results = self.attr("backend").attr("task_results")(self.attr("task_id"));
        nb::setattr(self, "task_result_ir", results);
    } else {
        // For a live status that is not yet final, the stored record is replaced by one that holds
        // only that status, so partial results stored earlier are dropped.
        nb::setattr(self, "task_result_ir", new_result(live));
    }
    return nb::borrow(self);
}

// Unlike fetch, this downloads results whatever the stored status is. It needs only a task id.
nb::object pull(CallArgs& a) {
    nb::handle self = a[0];
    nb::object task_id = self.attr("task_id");
    if (task_id.is_none()) raise(PyExc_ValueError, "Task ID not found.");
    nb::object results = self.attr("backend").attr("task_results")(task_id);
    nb::setattr(self, "task_result_ir", results);
    return nb::borrow(self);
}

// The task pulls again on each call while the stored status is anything but Completed; for
// example, a Partial record is refreshed every time. A task with no record or no id returns
// task_result_ir as it is, and the short-circuit means stored_status is never read on a None
// record.
nb::object result(CallArgs& a) {
    nb::handle self = a[0];
    if (!self.attr("task_result_ir").is_none() && !self.attr("task_id").is_none() &&
        compare(stored_status(self), status_code("Completed"), Py_NE))
        self.attr("pull")();
    return self.attr("task_result_ir");
}

nb::object status(CallArgs& a) {
    nb::handle self = a[0];
    nb::object task_id = self.attr("task_id");
    // A task with no id is Unsubmitted without contacting the backend. Otherwise the live status
    // is returned and task_result_ir is not updated.
    if (task_id.is_none()) return status_code("Unsubmitted");
    return self.attr("backend").attr("task_status")(task_id);
}

nb::object cancel(CallArgs& a) {
    nb::handle self = a[0];
    nb::object task_id = self.attr("task_id");
    // Without an id, cancelling only warns and returns None.
    if (task_id.is_none()) {
        global("warnings").attr("warn")(nb::str("Cannot cancel task, missing task id."));
        return nb::object();
    }
    // The stored status is not changed here, so fetch or pull must be called to see the
    // cancellation recorded.
    self.attr("backend").attr("cancel_task")(task_id);
    return nb::object();
}

nb::object nshots(CallArgs& a) { return a[0].attr("task_ir").attr("nshots"); }

// The task's parallel_decoder, which may be None, is passed through alongside the lattice's sites
// and filling.
nb::object geometry(CallArgs& a) {
    nb::handle self = a[0];
    nb::object sites = self.attr("task_ir").attr("lattice").attr("sites");
    nb::object filling = self.attr("task_ir").attr("lattice").attr("filling");
    nb::object decoder = self.attr("parallel_decoder");
    return global("Geometry")(nb::arg("sites") = sites, nb::arg("filling") = filling,
                              nb::arg("parallel_decoder") = decoder);
}

// True only for a stored record whose status is Completed or Partial. A None record gives False.
nb::object result_exists(CallArgs& a) {
    nb::handle self = a[0];
    if (self.attr("task_result_ir").is_none()) return nb::bool_(false);
    nb::object stored = stored_status(self);
    if (equals(stored, status_code("Completed"))) return nb::bool_(true);
    return nb::bool_(equals(stored, status_code("Partial")));
}

// ---- payload codec ---------------------------------------------------------------------------

// Export a record field by truth: `obj.<name>.dict()` when the field is true, else None.
nb::object export_if_true(nb::handle obj, const char* name) {
    if (!truth(obj.attr(name))) return nb::none();
    return obj.attr(name).attr("dict")();
}

// The backend's export, which `exclude` already rids of the credential fields. Should a backend
// ignore `exclude`, its credentials are left out of a new mapping: the payload never holds them,
// and the backend's own mapping is never written.
nb::object without_credentials(nb::object exported) {
    // An export that is not a dict is returned untouched.
    if (!PyDict_Check(exported.ptr())) return exported;
    nb::object kept = exported;
    for (const char* name : kCredentialFields) {
        nb::str key(name);
        if (!contains(kept, key)) continue;
        // The copy is made only on the first credential found, so an export with no credentials is
        // returned without copying.
        if (kept.is(exported)) kept = steal_or_throw(PyDict_Copy(exported.ptr()));
        if (PyDict_DelItem(kept.ptr(), key.ptr()) < 0) throw nb::python_error();
    }
    return kept;
}

// Builds the payload keys task_id, task_ir, metadata, backend, parallel_decoder and
// task_result_ir. task_ir is exported by alias with None values dropped, and metadata is stored as
// it is.
nb::object serialize_task(CallArgs& a) {
    nb::handle obj = a[0];
    nb::dict payload;
    payload["task_id"] = obj.attr("task_id");
    nb::dict by_alias;
    by_alias["by_alias"] = nb::bool_(true);
    by_alias["exclude_none"] = nb::bool_(true);
    payload["task_ir"] = obj.attr("task_ir").attr("dict")(**by_alias);
    payload["metadata"] = obj.attr("metadata");
    // Credentials are left out by name: the payload never holds them.
    nb::object backend = obj.attr("backend");
    // The backend's class name becomes the key that deserialize_task looks for, for example
    // {"Torrin1Backend": {...}}.
    nb::str backend_name(backend.attr("__class__").attr("__name__"));
    // The set of credential names passed to the backend's dict() as exclude.
    nb::object credentials = steal_or_throw(PySet_New(nullptr));
    for (const char* name : kCredentialFields)
        if (PySet_Add(credentials.ptr(), nb::str(name).ptr()) < 0) throw nb::python_error();
    nb::dict backend_entry;
    backend_entry[backend_name] = without_credentials(backend.attr("dict")(nb::arg("exclude") = credentials));
    payload["backend"] = backend_entry;
    payload["parallel_decoder"] = export_if_true(obj, "parallel_decoder");
    payload["task_result_ir"] = export_if_true(obj, "task_result_ir");
    return payload;
}

// Rewrites d in place, replacing each exported sub-mapping with the object built from it. The
// mutated d then supplies the keyword arguments for Torrin1Task.
nb::object deserialize_task(CallArgs& a) {
    nb::handle d = a[0];
    nb::str task_ir("task_ir"), task_result_ir("task_result_ir"), backend("backend"),
        parallel_decoder("parallel_decoder");

    set_item(d, task_ir, call_with_mapping(global("VLMJobSpecification"), get_item(d, task_ir)));

    nb::object record = truth(get_item(d, task_result_ir))
                            ? call_with_mapping(global("VLMJobResults"), get_item(d, task_result_ir))
                            : nb::none();
    set_item(d, task_result_ir, record);

    nb::str device_key("Torrin1Backend"), mock_key("MockBackend");
    nb::object rebuilt;
    // When the key Torrin1Backend is absent, the mapping under MockBackend is used to build the
    // backend.
    if (contains(get_item(d, backend), device_key))
        rebuilt = call_with_mapping(global("Torrin1Backend"), get_item(get_item(d, backend), device_key));
    else
        rebuilt = call_with_mapping(global("MockBackend"), get_item(get_item(d, backend), mock_key));
    set_item(d, backend, rebuilt);

    nb::object decoder = truth(get_item(d, parallel_decoder))
                             ? call_with_mapping(global("ParallelDecoder"), get_item(d, parallel_decoder))
                             : nb::none();
    set_item(d, parallel_decoder, decoder);

    return call_with_mapping(global("Torrin1Task"), d);
}

// A factory rather than a shared default gives each new task its own Unsubmitted record.
nb::object default_result(CallArgs&) { return new_result(status_code("Unsubmitted")); }

void build_task(nb::handle m) {
    ClassBuilder b(m, "Torrin1Task", nb::make_tuple(global("RemoteTask")));
    nb::object factory = global.function(def("<lambda>", {}, default_result), "Torrin1Task.<lambda>");
    // The fields with defaults, parallel_decoder and task_result_ir, come last, because a
    // dataclass requires fields without defaults to precede them.
    b.field("task_id", "Optional[str]")
        .field("backend", "Union[Torrin1Backend, MockBackend]")
        .field("task_ir", "VLMJobSpecification")
        .field("metadata", "Dict[str, ParamType]")
        .field("parallel_decoder", "Optional[ParallelDecoder]", nb::none())
        .field("task_result_ir", "VLMJobResults",
               global("field")(nb::arg("default_factory") = factory));
    b.method(def("submit", {arg("self"), arg_default("force", nb::bool_(false), "bool")}, submit)
                 .with_returns("'Torrin1Task'"))
        .method(def("validate", {arg("self")}, validate).with_returns("str"))
        .method(def("fetch", {arg("self")}, fetch).with_returns("'Torrin1Task'"))
        .method(def("pull", {arg("self")}, pull).with_returns("'Torrin1Task'"))
        .method(def("result", {arg("self")}, result).with_returns("VLMJobResults"))
        .method(def("status", {arg("self")}, status).with_returns("VLMJobStatusCode"))
        .method(def("cancel", {arg("self")}, cancel).with_returns("None"))
        .property(def("nshots", {arg("self")}, nshots))
        .method(def("_geometry", {arg("self")}, geometry).with_returns("Geometry"))
        .method(def("_result_exists", {arg("self")}, result_exists).with_returns("bool"));

    // `Serializer.register` sits beneath `dataclass`: the registry receives the bare class and
    // `dataclass` equips what the registry returns.
    b.make_dataclass(nb::dict(), global("Serializer").attr("register"));
}

// Must run after build_task, since Torrin1Task is read from the module globals to attach the
// serializer and deserializer.
void install_codec(Module& m) {
    nb::object cls = global("Torrin1Task");
    m.def(def("_serialze", {arg("obj")}, serialize_task), cls.attr("set_serializer"));
    m.def(def("_deserializer", {arg("d")}, deserialize_task), cls.attr("set_deserializer"));
}

}  // namespace

// global.bind comes first and the imports follow, because build_task and every method look up
// names such as RemoteTask, field and Serializer in the module globals at call time.
VELMORA_MODULE(torrin1, m) {
    global.bind(m);

    m.import_as("warnings", "warnings");
    m.import_from("dataclasses", {"dataclass", "field"});
    m.import_from("beartype.typing", {"Any", "Dict", "Optional", "Union"});
    m.import_from("velmora.quantum.serialize", {"Serializer"});
    m.import_from("velmora.quantum.job.base", {"Geometry", "RemoteTask"});
    m.import_from("velmora.quantum.constructor.base", {"ParamType"});
    m.import_from("velmora.quantum.dispatch.base", {"ValidationError"});
    m.import_from("velmora.quantum.dispatch.mock", {"MockBackend"});
    m.import_from("velmora.quantum.dispatch.torrin1", {"Torrin1Backend"});
    m.import_from("velmora.quantum.dispatch.program.parallel", {"ParallelDecoder"});
    m.import_from("velmora.quantum.dispatch.program.job_results", {"VLMJobResults", "VLMJobStatusCode"});
    m.import_from("velmora.quantum.dispatch.program.job_specification", {"VLMJobSpecification"});

    build_task(m);
    install_codec(m);
}
