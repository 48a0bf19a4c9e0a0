// The C++-backed function type: attributes, descriptor binding, signature and argument binding.
#include "bind/function.h"

#include "bind/rules.h"
#include "bind/signals.h"
#include "bind/stack.h"
#include "core/interrupt.h"

#include <structmember.h>

#include <new>
#include <typeinfo>

namespace velmora::bind {

// An invalid default object is what marks a parameter as required, both here and in the call
// binding.
Param arg(std::string name, std::string annotation) {
    return Param{std::move(name), ParamKind::PositionalOrKeyword, nb::object(), std::move(annotation)};
}
Param arg_default(std::string name, nb::object default_value, std::string annotation) {
    return Param{std::move(name), ParamKind::PositionalOrKeyword, std::move(default_value),
                 std::move(annotation)};
}
// Passing an empty object as the default makes a required keyword-only parameter.
Param kwonly(std::string name, nb::object default_value, std::string annotation) {
    return Param{std::move(name), ParamKind::KeywordOnly, std::move(default_value), std::move(annotation)};
}
Param varargs(std::string name) { return Param{std::move(name), ParamKind::VarPositional, nb::object(), {}}; }
Param varkw(std::string name) { return Param{std::move(name), ParamKind::VarKeyword, nb::object(), {}}; }

// `qualname`, `module`, `doc` and `returns` stay empty; `make_function` turns an empty qualname
// into the plain name.
FunctionDef def(std::string name, std::vector<Param> params, Impl impl) {
    FunctionDef d;
    d.name = std::move(name);
    d.params = std::move(params);
    d.impl = std::move(impl);
    return d;
}

namespace {

// The vectorcall pointer, dict and weak-reference list sit at fixed offsets that `func_members`
// publishes to the type machinery.
struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* signature;    // built on first access
    PyObject* annotations;  // built on first access
    // Owned by the object: allocated in `make_function` and deleted in `func_dealloc`.
    FunctionDef* fdef;
    Py_ssize_t n_positional;  // leading positional-or-keyword parameters
    Py_ssize_t varargs_at;    // index of *args, or -1
    Py_ssize_t varkw_at;      // index of **kwargs, or -1
};

// Created on first use by `get_function_type` and never released.
PyTypeObject* function_type = nullptr;

[[noreturn]] void throw_type_error(const Text& msg) { raise(PyExc_TypeError, msg); }

std::string quoted_list(const std::vector<std::string>& names) {
    // The interpreter's wording: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

// Fills one slot per parameter in this order: positional arguments, a fresh *args tuple and
// **kwargs dict, keywords, then the error checks, then defaults. Example: with params (a, b=1, *,
// c), the call f(5, c=2) gives slots 5, empty, 2; then b takes its default 1.
void bind_arguments(FuncObject* f, CallArgs& call, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    const FunctionDef& d = *f->fdef;
    const std::string& qn = d.qualname;
    Py_ssize_t n_pos = f->n_positional;

    // Positional arguments beyond the positional-or-keyword slots go only to *args, or trigger the
    // count error below.
    for (Py_ssize_t i = 0; i < nargs && i < n_pos; ++i) call.slot(i) = nb::borrow(args[i]);
    if (f->varargs_at >= 0) {
        Py_ssize_t extra = nargs > n_pos ? nargs - n_pos : 0;
        PyObject* tup = PyTuple_New(extra);
        if (!tup) throw nb::python_error();
        // `PyTuple_SET_ITEM` steals a reference, hence the new reference for each borrowed
        // argument.
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(tup, i, Py_NewRef(args[n_pos + i]));
        call.slot(f->varargs_at) = nb::steal(tup);
    }
    if (f->varkw_at >= 0) call.slot(f->varkw_at) = nb::dict();

    Py_ssize_t n_kw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t j = 0; j < n_kw; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        // In vectorcall, keyword values follow the positional ones in `args`, in the order of
        // `kwnames`.
        PyObject* value = args[nargs + j];
        Py_ssize_t len = 0;
        const char* k = PyUnicode_AsUTF8AndSize(key, &len);
        // A name with no UTF-8 form (a lone surrogate) names no parameter; it goes to **kwargs.
        if (!k) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
            PyErr_Clear();
        }
        std::string_view kv = k ? std::string_view(k, static_cast<std::size_t>(len)) : std::string_view();
        nb::str name = nb::borrow<nb::str>(key);
        Py_ssize_t found = -1;
        // Only named parameters match, so a keyword spelled like the *args or **kwargs parameter
        // falls through to **kwargs or to the error.
        for (std::size_t p = 0; k && p < d.params.size(); ++p) {
            const Param& prm = d.params[p];
            if ((prm.kind == ParamKind::PositionalOrKeyword || prm.kind == ParamKind::KeywordOnly) &&
                prm.name == kv) {
                found = static_cast<Py_ssize_t>(p);
                break;
            }
        }
        if (found >= 0) {
            // A slot already filled, whether by position or by an earlier keyword, means a
            // duplicate value.
            if (call.slot(found).is_valid())
                throw_type_error(Text(qn) << "() got multiple values for argument '" << name << "'");
            call.slot(found) = nb::borrow(value);
        } else if (f->varkw_at >= 0) {
            if (PyDict_SetItem(call.slot(f->varkw_at).ptr(), key, value) < 0) throw nb::python_error();
        } else {
            throw_type_error(Text(qn) << "() got an unexpected keyword argument '" << name << "'");
        }
    }

    // Checked after the keywords, so an unexpected or duplicate keyword is reported first.
    // Example: three positional params, one with a default, four given: "takes from 2 to 3
    // positional arguments but 4 were given".
    if (nargs > n_pos && f->varargs_at < 0) {
        Py_ssize_t n_defaults = 0;
        for (Py_ssize_t i = 0; i < n_pos; ++i)
            if (d.params[i].default_value.is_valid()) ++n_defaults;
        std::string takes;
        if (n_defaults > 0)
            takes = "from " + std::to_string(n_pos - n_defaults) + " to " + std::to_string(n_pos) +
                    " positional arguments";
        else
            takes = std::to_string(n_pos) + (n_pos == 1 ? " positional argument" : " positional arguments");
        throw_type_error(qn + "() takes " + takes + " but " + std::to_string(nargs) +
                         (nargs == 1 ? " was given" : " were given"));
    }

    // Only positional-or-keyword slots are checked here. The keyword-only pass reuses this vector,
    // which is still empty because a non-empty one has already thrown.
    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < n_pos; ++i)
        if (!call.slot(i).is_valid() && !d.params[i].default_value.is_valid()) missing.push_back(d.params[i].name);
    if (!missing.empty())
        throw_type_error(qn + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    for (std::size_t p = 0; p < d.params.size(); ++p) {
        const Param& prm = d.params[p];
        if (prm.kind == ParamKind::KeywordOnly && !call.slot(p).is_valid() && !prm.default_value.is_valid())
            missing.push_back(prm.name);
    }
    if (!missing.empty())
        throw_type_error(qn + "() missing " + std::to_string(missing.size()) + " required keyword-only argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    // Defaults are filled only after the missing checks, which rely on empty slots. Each call
    // shares the one default object, as Python functions do.
    for (std::size_t p = 0; p < d.params.size(); ++p)
        if (!call.slot(p).is_valid() && d.params[p].default_value.is_valid())
            call.slot(p) = d.params[p].default_value;
}

// Kinds not listed in the switch become RuntimeError with the exception's message.
void set_builtin_error(const nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
        case nb::exception_type::import_error: type = PyExc_ImportError; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
    }
    PyErr_SetString(type, e.what());
}

}  // namespace

// Must run inside a catch handler, since it rethrows the active exception. Exactly one Python
// error is set on return, whatever was thrown.
void restore_error() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const core::Interrupted&) {
        set_interrupted_error();
    } catch (const nb::builtin_exception& e) {
        set_builtin_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast&) {
        PyErr_SetString(PyExc_TypeError, "argument of an unsupported type");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace {

PyObject* func_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Every C++ level of a recursion passes here: the stack check bounds it by the thread's own
    // stack, the interpreter's check by its recursion limit.
    if (check_stack_room(" while calling a Python object")) return nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    // Stays null on the error path, so the caller sees null together with the error that
    // `restore_error` set.
    PyObject* result = nullptr;
    try {
        CallArgs call(f->fdef->params.size());
        bind_arguments(f, call, args, nargs, kwnames);
        nb::object r = f->fdef->impl(call);
        // An empty result from the implementation means the function returns None.
        result = r.is_valid() ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (...) {
        restore_error();
    }
    // Runs on both paths, balancing the `Py_EnterRecursiveCall` above.
    Py_LeaveRecursiveCall();
    return result;
}

// Garbage collection, as for a Python function: a cycle through the function's __dict__ (or its
// cached signature and annotations) is found and broken. The name and qualified name are strings
// and stay until deallocation; the parameter defaults are visited but kept, since they are part of
// the definition the call binding reads.
int func_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    // Instances of a heap type hold a reference to their type, which must be visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->annotations);
    if (f->fdef)
        for (const Param& p : f->fdef->params) Py_VISIT(p.default_value.ptr());
    return 0;
}

// Leaves `fdef` in place, so `func_traverse` can still read the defaults and a call after clearing
// still binds.
int func_clear(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    return 0;
}

// Untracked first, so the collector never traverses a half-destroyed object. The type reference is
// dropped last, after `tp_free` has used it.
void func_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    delete f->fdef;
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Accessed on the class, with no instance, the function itself comes back. On an instance it
// becomes a bound method, so `self` is passed first.
PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* func_repr(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    // `%U` requires a string; the setters guarantee `qualname` is one.
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject* annotation_object(const std::string& s) { return PyUnicode_FromString(s.c_str()); }

// Built from the string annotations on first read and cached; the return annotation goes under
// "return". On failure the partial dict is released and nothing is cached.
PyObject* func_get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (!f->annotations) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        auto put = [&](const std::string& k, const std::string& v) {
            PyObject* val = annotation_object(v);
            if (!val) return false;
            int rc = PyDict_SetItemString(d, k.c_str(), val);
            Py_DECREF(val);
            return rc == 0;
        };
        for (const Param& p : f->fdef->params)
            if (!p.annotation.empty() && !put(p.name, p.annotation)) { Py_DECREF(d); return nullptr; }
        if (!f->fdef->returns.empty() && !put("return", f->fdef->returns)) { Py_DECREF(d); return nullptr; }
        f->annotations = d;
    }
    return Py_NewRef(f->annotations);
}

// Accepts any value; deleting stores null, so the next read rebuilds the dict from the definition.
int func_set_annotations(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

// Built once from `inspect.Parameter` objects and cached. An error raised by inspect becomes the
// Python error and leaves nothing cached, so the next access tries again.
PyObject* func_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (f->signature) return Py_NewRef(f->signature);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object Parameter = inspect.attr("Parameter");
        nb::object empty = Parameter.attr("empty");
        nb::list params;
        for (const Param& p : f->fdef->params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == ParamKind::VarPositional) kind = "VAR_POSITIONAL";
            else if (p.kind == ParamKind::KeywordOnly) kind = "KEYWORD_ONLY";
            else if (p.kind == ParamKind::VarKeyword) kind = "VAR_KEYWORD";
            nb::object ann = p.annotation.empty() ? empty : nb::object(nb::str(p.annotation.c_str()));
            nb::object dflt = p.default_value.is_valid() ? p.default_value : empty;
            params.append(Parameter(nb::str(p.name.c_str()), Parameter.attr(kind), nb::arg("default") = dflt,
                                    nb::arg("annotation") = ann));
        }
        nb::object ret = f->fdef->returns.empty() ? empty : nb::object(nb::str(f->fdef->returns.c_str()));
        nb::object sig = inspect.attr("Signature")(params, nb::arg("return_annotation") = ret);
        f->signature = sig.release().ptr();
        return Py_NewRef(f->signature);
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

// Pickled, copied and deep-copied by reference, as a Python function is: the qualified name is
// looked up in the module again when the pickle is loaded.
PyObject* func_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FuncObject*>(self)->qualname);
}

// The namespace of the defining module, where the string annotations are resolved
// (typing.get_type_hints reads it); an empty dict while the module is not importable by name.
PyObject* func_get_globals(PyObject* self, void*) {
    // `PyImport_GetModule` gives null with no error set when the module is not in `sys.modules`;
    // that case falls through to an empty dict.
    auto* f = reinterpret_cast<FuncObject*>(self);
    if (f->module && PyUnicode_Check(f->module)) {  // __module__ may have been deleted or replaced
        PyObject* module = PyImport_GetModule(f->module);
        if (module) {
            PyObject* dict = PyModule_Check(module) ? PyModule_GetDict(module) : nullptr;
            Py_XINCREF(dict);
            Py_DECREF(module);
            if (dict) return dict;
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    // A new empty dict each time, so writes to it have no effect on the module.
    return PyDict_New();
}

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __name__ and __qualname__ stay strings, as on a Python function: the repr and __reduce__ read
// them as such.
PyObject* func_get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FuncObject*>(self)->name); }
PyObject* func_get_qualname(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FuncObject*>(self)->qualname);
}

// Deletion arrives as null and is refused with the same TypeError as a non-string value.
int set_str_slot(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}
int func_set_name(PyObject* self, PyObject* value, void*) {
    return set_str_slot(&reinterpret_cast<FuncObject*>(self)->name, value, "__name__");
}
int func_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_str_slot(&reinterpret_cast<FuncObject*>(self)->qualname, value, "__qualname__");
}

// `__module__` is per instance but is read and written through getattro/setattro rather than a
// member descriptor, so that the class-level `__module__` of the type stays a string (as on the
// interpreter's own function type) for tools that read it off the type.
bool is_module_attr(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0;
}

// Only `__module__` bypasses generic lookup; a deleted one reads as None.
PyObject* func_getattro(PyObject* self, PyObject* name) {
    if (!is_module_attr(name)) return PyObject_GenericGetAttr(self, name);
    PyObject* module = reinterpret_cast<FuncObject*>(self)->module;
    return Py_NewRef(module ? module : Py_None);
}

// Any value is stored, including non-strings. This is why `func_get_globals` checks the type
// before using it.
int func_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (!is_module_attr(name)) return PyObject_GenericSetAttr(self, name, value);
    Py_XINCREF(value);  // null deletes, and reading it then gives None
    Py_XSETREF(reinterpret_cast<FuncObject*>(self)->module, value);
    return 0;
}

// PyType_FromSpec reads these three special members to set the type's dict, weak-reference and
// vectorcall offsets. The `__doc__` member reads a null slot as None.
PyMemberDef func_members[] = {
    {"__doc__", T_OBJECT, offsetof(FuncObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FuncObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FuncObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FuncObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef func_getset[] = {
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {"__qualname__", func_get_qualname, func_set_qualname, nullptr, nullptr},
    {"__signature__", func_get_signature, nullptr, nullptr, nullptr},
    {"__globals__", func_get_globals, nullptr, nullptr, nullptr},
    {"__annotations__", func_get_annotations, func_set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The slot and spec arrays are static, so they outlive the call.
PyTypeObject* get_function_type() {
    if (function_type) return function_type;
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(func_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(func_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(func_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(func_descr_get)},
        {Py_tp_repr, reinterpret_cast<void*>(func_repr)},
        {Py_tp_getattro, reinterpret_cast<void*>(func_getattro)},
        {Py_tp_setattro, reinterpret_cast<void*>(func_setattro)},
        {Py_tp_methods, func_methods},
        {Py_tp_members, func_members},
        {Py_tp_getset, func_getset},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "velmora.quantum.function",
        sizeof(FuncObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR
            | Py_TPFLAGS_DISALLOW_INSTANTIATION,  // only make_function builds a complete one
        slots,
    };
    PyObject* tp = PyType_FromSpec(&spec);
    if (!tp) throw nb::python_error();
    function_type = reinterpret_cast<PyTypeObject*>(tp);  // kept for the life of the process
    return function_type;
}

}  // namespace

// `n_pos` is one past the last positional-or-keyword parameter. Example: (a, b, *args, c, **kw)
// gives n_pos 2, *args at 2 and **kw at 4.
nb::object make_function(FunctionDef fdef) {
    PyTypeObject* tp = get_function_type();
    if (fdef.qualname.empty()) fdef.qualname = fdef.name;
    Py_ssize_t n_pos = 0, va = -1, vk = -1;
    for (std::size_t i = 0; i < fdef.params.size(); ++i) {
        switch (fdef.params[i].kind) {
            case ParamKind::PositionalOrKeyword: n_pos = static_cast<Py_ssize_t>(i) + 1; break;
            case ParamKind::VarPositional: va = static_cast<Py_ssize_t>(i); break;
            case ParamKind::VarKeyword: vk = static_cast<Py_ssize_t>(i); break;
            case ParamKind::KeywordOnly: break;
        }
    }
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (!obj) throw nb::python_error();
    // Owned from here on, so a throw below frees the object. `tp_alloc` zeroes the fields, so
    // `func_dealloc` can handle any that are still null.
    nb::object result = nb::steal(obj);
    auto* f = reinterpret_cast<FuncObject*>(obj);
    f->vectorcall = func_vectorcall;
    f->name = PyUnicode_FromString(fdef.name.c_str());
    f->qualname = PyUnicode_FromString(fdef.qualname.c_str());
    f->module = fdef.module.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(fdef.module.c_str());
    f->doc = fdef.doc.empty() ? Py_NewRef(Py_None) : PyUnicode_FromString(fdef.doc.c_str());
    f->n_positional = n_pos;
    f->varargs_at = va;
    f->varkw_at = vk;
    f->fdef = new FunctionDef(std::move(fdef));
    // Checked after `fdef` is stored, so a failed string leaves a complete object for
    // `func_dealloc` to free.
    if (!f->name || !f->qualname || !f->module || !f->doc) throw nb::python_error();
    return result;
}

}  // namespace velmora::bind
