// Assembles the Python classes of the extension modules: a class namespace (docstring, string
// field annotations, C++ methods and validators in definition order) is created with `type` and,
// for the IR nodes, decorated as a pydantic.v1 frozen record; the class is bound in its module.
#pragma once

#include "bind/function.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velmora::bind {

class ClassBuilder {
public:
    // `bases` is a tuple of classes; an empty handle means no explicit base (object).
    ClassBuilder(nb::handle module, std::string name, nb::object bases = nb::object());

    ClassBuilder& doc(std::string text);
    // A field: its annotation string in `__annotations__`, in declaration order.
    ClassBuilder& field(std::string name, std::string annotation);
    // A field with a class-level default value.
    ClassBuilder& field(std::string name, std::string annotation, nb::object default_value);
    // A function of the class body; its qualified name becomes "Class.name".
    ClassBuilder& method(FunctionDef fdef);
    ClassBuilder& classmethod(FunctionDef fdef);
    ClassBuilder& staticmethod(FunctionDef fdef);
    ClassBuilder& property(FunctionDef getter);
    // A method marked with abc.abstractmethod.
    ClassBuilder& abstract_method(FunctionDef fdef);
    // A pydantic.v1 validator `(cls, v)` on one field, declared as `validator(field, **options)`
    // with the module's global `validator`.
    ClassBuilder& validator(std::string field, FunctionDef fdef, nb::dict options = nb::dict());
    // Any other class attribute.
    ClassBuilder& attr(std::string name, nb::object value);

    // `type(name, bases, namespace)`, bound in the module.
    nb::object make_class();
    // The class decorated by the module's global `dataclass` (pydantic.v1) with frozen=True.
    nb::object make_record();
    // The class decorated by the standard library's dataclasses.dataclass(**options).
    nb::object make_dataclass(nb::dict options = nb::dict());
    // The same, with `inner` (a class decorator such as Serializer.register) applied to the bare
    // class first, as when it is written beneath `@dataclass`: dataclass equips what `inner`
    // returns.
    nb::object make_dataclass(nb::dict options, nb::handle inner);

    const std::string& name() const { return name_; }

private:
    FunctionDef prepare(FunctionDef fdef) const;
    nb::object bind(nb::object cls);

    nb::handle module_;
    std::string module_name_;
    std::string name_;
    nb::object bases_;
    nb::dict ns_;
    nb::dict annotations_;
};

// What `cls.<name>` resolves to along the MRO before any descriptor is bound (borrowed), or null
// when no heap class of the MRO defines it (it then comes from `object`, which cannot be patched).
PyObject* class_lookup(PyTypeObject* cls, PyObject* name);

// `fn.__module__ == module and fn.__qualname__ == qualname`: the function is the one that module
// defines under that name, not a stand-in that was in place when this module loaded.
bool defined_as(nb::handle fn, const std::string& module, const std::string& qualname);

// One class and the attributes a route relies on: what each name resolved to when this module
// loaded. `intact()` tells whether every name still resolves to that. A yes is kept with the
// class's version tag, which the interpreter clears whenever an attribute of the class or of one of
// its bases is set or deleted, and replaces at the next lookup by a number it has not given before;
// so the names are looked up again only after such a change, and a patch that is undone lets the
// class in again.
class ClassProbe {
public:
    ClassProbe() = default;
    ClassProbe(nb::handle cls, std::initializer_list<const char*> names);
    // The class object itself.
    nb::handle cls() const { return cls_; }
    bool is_type_of(PyObject* obj) const { return cls_.is_valid() && Py_TYPE(obj) == type(); }
    // What `name` resolved to at load (empty when nothing, or when `name` is not probed).
    nb::handle installed(const char* name) const;
    // Refuses the class for good: something it relies on was not the module's own at load.
    void disable() { disabled_ = true; }
    bool intact() const;

private:
    PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(cls_.ptr()); }

    nb::object cls_;
    std::vector<std::pair<nb::object, nb::object>> names_;  // interned name, what it resolved to
    bool disabled_ = false;
    mutable unsigned int verified_tag_ = 0;
};

}  // namespace velmora::bind
