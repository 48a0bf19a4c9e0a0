// The extension modules as Python modules: how one is defined and loaded, and what it keeps.
//
// VELMORA_MODULE(name, m) { ... } defines the module `name`; its body runs once for every module
// object the import system makes, as a Python module's body runs: an import after the module was
// removed from sys.modules makes a new module object and runs the body again. An error raised by
// the body reaches the importer as it was raised (type, message, traceback), and a module whose
// load failed can be imported again once the cause is gone.
//
// The body reads as the module's table of contents, in the order a Python module would state it:
//
//     VELMORA_MODULE(knobset, m) {
//         global.bind(m);
//         m.doc(kModuleDoc);
//         m.import_from("typing", {"Dict", "List"});
//         m.import_as("numpy", "np");
//         m.all({"ParameterSpec"});
//         m.def(def("helper", {arg("x")}, helper));
//         build_parameter_spec(m);
//     }
//
// Objects kept in C++ statics between calls (the module itself, classes and functions it
// installed, imported modules) are Pins: a body that runs again replaces what the earlier run
// pinned, and a body that fails leaves the pins as they were before it started.
#pragma once

#include "bind/function.h"

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_set>

namespace velmora::bind {

// ---- objects kept between calls ------------------------------------------------------------

// One Python object a module keeps from its load on. The reference is never released at exit
// (a C++ static outlives the interpreter); a later `set` replaces it, and when that happens in a
// module body that then fails, the earlier object is put back.
class Pin {
public:
    void set(nb::handle obj);
    PyObject* ptr() const { return ptr_; }
    nb::handle get() const { return ptr_; }
    // Whether `obj` is the pinned object itself.
    bool is(nb::handle obj) const { return ptr_ != nullptr && obj.ptr() == ptr_; }
    bool is_type_of(nb::handle obj) const { return is(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))); }

private:
    PyObject* ptr_ = nullptr;
};

// A set of pinned objects (classes, mostly), refilled by each run of the module body.
class PinSet {
public:
    // Empties the set; inside a module body that fails, the earlier members come back.
    void reset();
    void insert(nb::handle obj);
    bool contains(nb::handle obj) const { return items_.count(obj.ptr()) != 0; }

private:
    std::unordered_set<PyObject*> items_;
};

// ---- probes of the fast paths --------------------------------------------------------------
//
// A fast path may skip calling through Python only while the object it would call is still the
// one the module installed: nothing rebound the name, no subclass or instance attribute overrides it.

// `module.<name>` is `installed` (a missing name is not).
bool global_is(nb::handle module, const char* name, const Pin& installed);
// `self.<name>` is the function `installed` bound to `self` (errors of the lookup propagate).
bool method_is(nb::handle self, const char* name, const Pin& installed);

// Runs `body`, a probe of whether a fast path applies, and gives its result; when the probe raises
// one of the `expected` errors (those that mean "take the other path"), gives `fallback` instead.
// Any other error propagates: a KeyboardInterrupt or MemoryError raised in a user's __index__ or
// __hash__ is never dropped.
template <class T, class Body>
T probe(std::initializer_list<PyObject*> expected, T fallback, Body body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        for (PyObject* type : expected)
            if (e.matches(type)) return fallback;
        throw;
    }
}

// ---- the module's own globals --------------------------------------------------------------

// The globals of one extension module, read at use time so that patches and later rebinding take
// effect. A module keeps one in a static named `global`, binds it first in its body and reads a
// global as `global("Gate")`. After a fresh import it refers to the newest module object.
class ModuleGlobals {
public:
    void bind(nb::handle module);
    nb::object operator()(const char* name) const;
    nb::handle module() const { return module_.get(); }
    // The module's dotted name, as it was when the body ran.
    const std::string& name() const { return name_; }
    // `self.module.<name>` is still `installed`.
    bool still(const char* name, const Pin& installed) const { return global_is(module(), name, installed); }
    // A function defined in this module, not bound to any name: `qualname` defaults to its name.
    nb::object function(FunctionDef fdef, std::string qualname = {}) const;
    // A function made by a nested `def` inside `outer` (qualified "outer.<locals>.name").
    nb::object nested(const std::string& outer, FunctionDef fdef) const;

private:
    Pin module_;
    std::string name_;
};

// ---- the module body -----------------------------------------------------------------------

// The module object a body fills in. It is the nb::module_ itself, with the statements of a
// module body as methods.
class Module : public nb::module_ {
public:
    explicit Module(PyObject* m) : nb::module_(nb::borrow<nb::module_>(m)) {}

    // The dotted name, and the dotted name of a module beside this one in its package.
    std::string name() const;
    std::string sibling(const char* leaf) const;

    // The module docstring.
    Module& doc(const char* text);
    // `__all__`, as a list of the given names.
    Module& all(std::span<const char* const> names);
    Module& all(std::initializer_list<const char*> names) {
        return all(std::span<const char* const>(names.begin(), names.size()));
    }
    // `from source import a, b`.
    Module& import_from(const std::string& source, std::initializer_list<const char*> names);
    // `import source as alias` (the submodule itself, as that statement binds it).
    Module& import_as(const std::string& source, const char* alias);
    // `name = value`.
    Module& set(const char* name, nb::handle value);
    // `def name(...)` at module level: the function, bound under its name in the module.
    nb::object def(FunctionDef fdef);
    // The same beneath `@decorator`: the name is bound to what the decorator returns.
    nb::object def(FunctionDef fdef, nb::handle decorator);
    // A function defined in this module but bound by the caller (as what a decorator returns).
    nb::object function(FunctionDef fdef, std::string qualname = {}) const;
};

// Whether the module body that is running now already ran in this process (a fresh import of a
// module that was removed from sys.modules, or a retry after a failed load). Outside a body: false.
bool body_ran_before();

// Runs `fn(failed)` when the module body that is running now ends (`failed`: it raised), or at
// once with `false` outside a body.
void at_body_end(std::function<void(bool failed)> fn);

// One extension module: its definition for the import system and the execution of its body.
//
// The modules load in the main interpreter only. The binding library keeps its per-interpreter state
// where every call of this shared library reads it, and objects pinned between calls belong to one
// interpreter, so an import from any other interpreter fails with ImportError before the binding
// library or a pin is touched (whether or not the interpreter checks extensions for isolation
// itself), and the main interpreter's modules go on working.
class ModuleEntry {
public:
    using Body = void (*)(Module&);
    ModuleEntry(const char* name, Body body) : name_(name), body_(body) {}
    // The PyModuleDef_Init result handed to the import system (made once, in the main
    // interpreter); in another interpreter, a definition whose execution refuses the load.
    PyObject* definition(int (*exec)(PyObject*));
    // Runs the body on a new module object: 0, or -1 with the body's error set.
    int exec(PyObject* module);

private:
    const char* name_;
    Body body_;
    PyObject* definition_ = nullptr;
    // The definition handed to other interpreters: static storage, nothing allocated there.
    PyModuleDef_Slot refusal_slots_[2] = {};
    PyModuleDef refusal_ = {};
    int runs_ = 0;
};

}  // namespace velmora::bind

// Defines the extension module `name` (the last part of its dotted name); the block that follows
// is its body, with `variable` the Module being filled in.
#define VELMORA_MODULE(name, variable)                                                         \
    static void velmora_module_body_##name(::velmora::bind::Module&);                          \
    static ::velmora::bind::ModuleEntry velmora_module_entry_##name(#name,                     \
                                                                    velmora_module_body_##name); \
    static int velmora_module_exec_##name(PyObject* m) { return velmora_module_entry_##name.exec(m); } \
    extern "C" NB_EXPORT PyObject* PyInit_##name(void);                                        \
    extern "C" PyObject* PyInit_##name(void) {                                                 \
        return velmora_module_entry_##name.definition(velmora_module_exec_##name);             \
    }                                                                                          \
    void velmora_module_body_##name(::velmora::bind::Module& variable)
