// Module definition and loading, pinned objects and the probes of the fast paths.
#include "bind/module.h"

#include "bind/rules.h"
#include "bind/stack.h"

#include <memory>
#include <utility>
#include <vector>

namespace velmora::bind {

namespace {

// The module body running on this thread, innermost first: its end actions and whether it ran
// before. A body that imports another module of this library does so through another shared
// library, whose own copy of this state follows that body.
struct BodyRun {
    bool ran_before = false;
    std::vector<std::function<void(bool)>> at_end;
    BodyRun* outer = nullptr;
};
thread_local BodyRun* t_running = nullptr;

// The end actions run with the body's error put aside: releasing an object may run Python code.
void finish(BodyRun& run, bool failed) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    for (auto it = run.at_end.rbegin(); it != run.at_end.rend(); ++it) (*it)(failed);
    PyErr_Restore(type, value, traceback);
}

// A function of the module `module_name`.
nb::object function_of(const std::string& module_name, FunctionDef fdef, std::string qualname) {
    fdef.module = module_name;
    if (!qualname.empty()) fdef.qualname = std::move(qualname);
    return make_function(std::move(fdef));
}

}  // namespace

bool body_ran_before() { return t_running != nullptr && t_running->ran_before; }

void at_body_end(std::function<void(bool failed)> fn) {
    if (t_running) t_running->at_end.push_back(std::move(fn));
    else fn(false);
}

// ---- pins -----------------------------------------------------------------------------------

void Pin::set(nb::handle obj) {
    PyObject* old = ptr_;
    PyObject* now = Py_NewRef(obj.ptr());
    ptr_ = now;
    at_body_end([this, old, now](bool failed) {
        if (failed && ptr_ == now) {
            ptr_ = old;
            Py_DECREF(now);
        } else {
            Py_XDECREF(old);
        }
    });
}

void PinSet::reset() {
    auto old = std::make_shared<std::unordered_set<PyObject*>>(std::move(items_));
    items_.clear();
    at_body_end([this, old](bool failed) {
        if (failed) std::swap(items_, *old);
        for (PyObject* obj : *old) Py_DECREF(obj);
    });
}

void PinSet::insert(nb::handle obj) {
    if (items_.insert(obj.ptr()).second) Py_INCREF(obj.ptr());
}

bool global_is(nb::handle module, const char* name, const Pin& installed) {
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed
    return dict != nullptr && installed.is(dict_get(dict, name));
}

bool method_is(nb::handle self, const char* name, const Pin& installed) {
    PyObject* m = PyObject_GetAttrString(self.ptr(), name);
    if (!m) throw nb::python_error();
    bool own = PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == installed.ptr() && PyMethod_GET_SELF(m) == self.ptr();
    Py_DECREF(m);
    return own;
}

// ---- module globals -------------------------------------------------------------------------

void ModuleGlobals::bind(nb::handle module) {
    module_.set(module);
    name_ = utf8_of(module.attr("__name__"));
}

nb::object ModuleGlobals::operator()(const char* name) const { return module_global(module(), name); }

nb::object ModuleGlobals::function(FunctionDef fdef, std::string qualname) const {
    return function_of(name_, std::move(fdef), std::move(qualname));
}

nb::object ModuleGlobals::nested(const std::string& outer, FunctionDef fdef) const {
    std::string qualname = outer + ".<locals>." + fdef.name;
    return function(std::move(fdef), std::move(qualname));
}

// ---- the module body ------------------------------------------------------------------------

std::string Module::name() const { return utf8_of(attr("__name__")); }

std::string Module::sibling(const char* leaf) const {
    std::string own = name();
    std::size_t dot = own.rfind('.');
    return (dot == std::string::npos ? std::string() : own.substr(0, dot + 1)) + leaf;
}

Module& Module::doc(const char* text) {
    nb::setattr(*this, "__doc__", nb::str(text));
    return *this;
}

Module& Module::all(std::span<const char* const> names) {
    nb::list all;
    for (const char* n : names) all.append(nb::str(n));
    return set("__all__", all);
}

Module& Module::import_from(const std::string& source, std::initializer_list<const char*> names) {
    for (const char* n : names) set(n, import_name(source.c_str(), n));
    return *this;
}

Module& Module::import_as(const std::string& source, const char* alias) {
    // `import a.b as c` binds the submodule itself.
    return set(alias, import_module(source.c_str()));
}

Module& Module::set(const char* name, nb::handle value) {
    nb::setattr(*this, name, value);
    return *this;
}

nb::object Module::def(FunctionDef fdef) {
    std::string key = fdef.name;
    nb::object fn = function(std::move(fdef));
    nb::setattr(*this, key.c_str(), fn);
    return fn;
}

nb::object Module::def(FunctionDef fdef, nb::handle decorator) {
    std::string key = fdef.name;
    nb::object fn = decorator(function(std::move(fdef)));
    nb::setattr(*this, key.c_str(), fn);
    return fn;
}

nb::object Module::function(FunctionDef fdef, std::string qualname) const {
    return function_of(name(), std::move(fdef), std::move(qualname));
}

// ---- loading --------------------------------------------------------------------------------

namespace {

bool in_main_interpreter() { return PyInterpreterState_Get() == PyInterpreterState_Main(); }

// The execution of a module imported from an interpreter other than the main one: the import
// fails with the text the interpreter gives a module that refuses subinterpreters.
int refuse_subinterpreter(PyObject* module) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return -1;
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name);
    Py_DECREF(name);
    return -1;
}

}  // namespace

PyObject* ModuleEntry::definition(int (*exec)(PyObject*)) {
    if (!in_main_interpreter()) {
        // Made without the binding library and without allocating: the definition outlives the
        // interpreter that asked for it.
        if (refusal_.m_name == nullptr) {
            refusal_slots_[0] = {Py_mod_exec, reinterpret_cast<void*>(refuse_subinterpreter)};
            refusal_slots_[1] = {0, nullptr};
            refusal_.m_base = PyModuleDef_HEAD_INIT;
            refusal_.m_name = name_;
            refusal_.m_size = 0;
            refusal_.m_slots = refusal_slots_;
        }
        return PyModuleDef_Init(&refusal_);
    }
    // What the binding library needs before any of its objects is used in this shared library.
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init(name_)) return nullptr;
    if (!definition_)
        definition_ = NB_CALL(module_new)(name_, nullptr, reinterpret_cast<void*>(exec), NB_ABI_MINOR_TAG);
    return definition_;
}

int ModuleEntry::exec(PyObject* module) {
    if (!in_main_interpreter()) return refuse_subinterpreter(module);
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
    if (!nb::detail::internals) return -1;
    prepare_thread();
    BodyRun run;
    run.ran_before = runs_++ > 0;
    run.outer = t_running;
    t_running = &run;
    bool failed = true;
    try {
        Module m(module);
        body_(m);
        failed = false;
    } catch (...) {
        restore_error();
    }
    t_running = run.outer;
    finish(run, failed);
    return failed ? -1 : 0;
}

}  // namespace velmora::bind
