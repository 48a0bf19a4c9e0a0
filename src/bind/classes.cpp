// Class assembly for the extension modules.
#include "bind/classes.h"

#include "bind/module.h"
#include "bind/pyops.h"
#include "bind/rules.h"

namespace velmora::bind {

// Bases default to an empty tuple so that `type()` always gets a tuple. Setting `__module__` and
// `__qualname__` up front makes the class report its module and name as a class statement in that
// module would.
ClassBuilder::ClassBuilder(nb::handle module, std::string name, nb::object bases)
    : module_(module), name_(std::move(name)), bases_(bases.is_valid() ? bases : nb::tuple()) {
    module_name_ = utf8_of(module_.attr("__name__"));
    ns_["__module__"] = nb::str(module_name_.c_str());
    ns_["__qualname__"] = nb::str(name_.c_str());
}

ClassBuilder& ClassBuilder::doc(std::string text) {
    ns_["__doc__"] = nb::str(text.c_str());
    return *this;
}

// One `annotations_` dict is put into the namespace, and only on the first field; later fields add
// to that same dict object, so the namespace sees them. A repeated name replaces its annotation
// but keeps its first position.
ClassBuilder& ClassBuilder::field(std::string name, std::string annotation) {
    annotations_[name.c_str()] = nb::str(annotation.c_str());
    if (!ns_.contains("__annotations__")) ns_["__annotations__"] = annotations_;
    return *this;
}

// The default becomes a class attribute under the field's name, which is where a dataclass
// decorator reads defaults.
ClassBuilder& ClassBuilder::field(std::string name, std::string annotation, nb::object default_value) {
    field(name, std::move(annotation));
    ns_[name.c_str()] = default_value;
    return *this;
}

// Gives each function the qualified name and module that a def in the class body would have. For
// example, "apply" in class "Circuit" becomes "Circuit.apply", which is what repr and pickling by
// reference read.
FunctionDef ClassBuilder::prepare(FunctionDef fdef) const {
    fdef.qualname = name_ + "." + fdef.name;
    fdef.module = module_name_;
    return fdef;
}

// The name is copied before `fdef` is moved into `prepare`, because a moved-from string may be
// empty. A second entry of the same name replaces the first, as in a class body.
ClassBuilder& ClassBuilder::method(FunctionDef fdef) {
    std::string key = fdef.name;
    ns_[key.c_str()] = make_function(prepare(std::move(fdef)));
    return *this;
}

// The C++ function is wrapped by the builtin decorator, as `@classmethod` would wrap it, so the
// descriptor binding comes from the builtin.
ClassBuilder& ClassBuilder::classmethod(FunctionDef fdef) {
    std::string key = fdef.name;
    nb::object fn = make_function(prepare(std::move(fdef)));
    ns_[key.c_str()] = builtin("classmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(FunctionDef fdef) {
    std::string key = fdef.name;
    nb::object fn = make_function(prepare(std::move(fdef)));
    ns_[key.c_str()] = builtin("staticmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::property(FunctionDef getter) {
    std::string key = getter.name;
    nb::object fn = make_function(prepare(std::move(getter)));
    ns_[key.c_str()] = builtin("property")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::abstract_method(FunctionDef fdef) {
    std::string key = fdef.name;
    nb::object fn = make_function(prepare(std::move(fdef)));
    ns_[key.c_str()] = import_name("abc", "abstractmethod")(fn);
    return *this;
}

// The caller's `options` dict is never written to: `allow_reuse` goes into a copy.
ClassBuilder& ClassBuilder::validator(std::string field, FunctionDef fdef, nb::dict options) {
    std::string key = fdef.name;
    nb::object fn = make_function(prepare(std::move(fdef)));
    if (body_ran_before()) {
        // The record library refuses a second validator of one qualified name unless told that it
        // is reused: a module body that runs again (a fresh import) makes its validators again.
        options = nb::borrow<nb::dict>(steal_or_throw(PyDict_Copy(options.ptr())));
        options["allow_reuse"] = nb::bool_(true);
    }
    // `validator` is looked up in the module's globals at this call, so the module must already
    // have it bound when the class is assembled.
    nb::object decorator = module_global(module_, "validator")(nb::str(field.c_str()), **options);
    ns_[key.c_str()] = decorator(fn);
    return *this;
}

ClassBuilder& ClassBuilder::attr(std::string name, nb::object value) {
    ns_[name.c_str()] = value;
    return *this;
}

// Every `make_*` ends here, so the module attribute holds the final decorated class, not the bare
// one.
nb::object ClassBuilder::bind(nb::object cls) {
    nb::setattr(module_, name_.c_str(), cls);
    return cls;
}

nb::object ClassBuilder::make_class() {
    nb::object cls = builtin("type")(nb::str(name_.c_str()), bases_, ns_);
    return bind(cls);
}

// Uses the module's global `dataclass`, not the standard library's; the module must bind it before
// the class is built.
nb::object ClassBuilder::make_record() {
    nb::object cls = builtin("type")(nb::str(name_.c_str()), bases_, ns_);
    nb::object dataclass = module_global(module_, "dataclass");
    nb::dict kw;
    kw["frozen"] = nb::bool_(true);
    return bind(dataclass(**kw)(cls));
}

nb::object ClassBuilder::make_dataclass(nb::dict options) {
    nb::object cls = builtin("type")(nb::str(name_.c_str()), bases_, ns_);
    return bind(import_name("dataclasses", "dataclass")(**options)(cls));
}

// `inner` runs on the bare class, and `dataclass` then decorates whatever `inner` returned.
nb::object ClassBuilder::make_dataclass(nb::dict options, nb::handle inner) {
    nb::object cls = builtin("type")(nb::str(name_.c_str()), bases_, ns_);
    nb::object decorated = inner(cls);
    return bind(import_name("dataclasses", "dataclass")(**options)(decorated));
}

// Walks the MRO in order and returns the first hit, borrowed from that base's dict. Static types
// and bases without a dict are skipped. A missing or non-tuple MRO gives null. An error from the
// dict lookup itself is raised, not taken as "absent".
PyObject* class_lookup(PyTypeObject* cls, PyObject* name) {
    PyObject* mro = cls->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (!PyType_HasFeature(base, Py_TPFLAGS_HEAPTYPE) || base->tp_dict == nullptr) continue;
        PyObject* value = PyDict_GetItemWithError(base->tp_dict, name);
        if (value) return value;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return nullptr;
}

// Missing or non-string `__module__` or `__qualname__` attributes give false rather than raising.
bool defined_as(nb::handle fn, const std::string& module, const std::string& qualname) {
    if (!fn.is_valid()) return false;
    nb::object m = attr_if_present(fn, "__module__"), q = attr_if_present(fn, "__qualname__");
    return m.is_valid() && q.is_valid() && PyUnicode_Check(m.ptr()) && PyUnicode_Check(q.ptr()) &&
           utf8_of(m) == module && utf8_of(q) == qualname;
}

// Names are interned once here. `intact()` compares what each name resolves to now with the
// pointer recorded here, by identity.
ClassProbe::ClassProbe(nb::handle cls, std::initializer_list<const char*> names) : cls_(nb::borrow(cls)) {
    for (const char* n : names) {
        nb::object name = steal_or_throw(PyUnicode_InternFromString(n));
        nb::object installed = nb::borrow(class_lookup(type(), name.ptr()));
        names_.emplace_back(name, installed);
    }
}

// Linear search comparing UTF-8 forms; the handle is borrowed from `names_` and lives as long as
// the probe.
nb::handle ClassProbe::installed(const char* name) const {
    for (const auto& [n, v] : names_)
        if (utf8_of(n) == name) return v;
    return nb::handle();
}

// Zero in `verified_tag_` means "not verified", so a class that has no valid tag is rechecked on
// every call. Example: setting an attribute on the class clears its tag. The next call gets a
// fresh tag, finds it differs from the stored one, and compares every name again; if the patch was
// undone, the pointers match and the new tag is kept.
bool ClassProbe::intact() const {
    if (disabled_ || !cls_.is_valid()) return false;
    PyTypeObject* t = type();
    // A class whose attributes nothing has looked up since its last change has no tag yet: the
    // interpreter's lookup gives it one.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && !names_.empty()) _PyType_Lookup(t, names_[0].first.ptr());
    const bool tagged = PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
    if (tagged && verified_tag_ != 0 && t->tp_version_tag == verified_tag_) return true;
    for (const auto& [name, installed] : names_)
        if (class_lookup(t, name.ptr()) != installed.ptr()) return false;
    verified_tag_ = tagged ? t->tp_version_tag : 0;
    return true;
}

}  // namespace velmora::bind
