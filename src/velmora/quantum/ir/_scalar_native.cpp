// velmora.quantum.ir._scalar_native: the evaluation rules of the scalar expression nodes. The node
// classes of velmora.quantum.ir.scalar take their `_evaluate` (and Add, Mul and Div their `_apply`)
// from here, and the scalar module registers what its `__call__` and its cast of a float rely on;
// other modules evaluate scalars through this module's capsule (bind/scalar_api.h).
//
// A walk evaluates a node of a class whose `_evaluate` is one of these rules in place, without a
// call through Python; any other node, method or value is reached through Python as the nested
// calls of the rules would reach it. The interpreter's recursion count moves as those nested calls
// would move it, so a deep tree fails with the interpreter's RecursionError where they would.
#include "bind/capsule.h"
#include "bind/function.h"
#include "bind/module.h"
#include "bind/pyops.h"
#include "bind/rules.h"
#include "bind/scalar_api.h"
#include "bind/stack.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace velmora::bind;

namespace {

const char* kModuleDoc =
    "Evaluation rules of the scalar expression nodes.\n"
    "\n"
    "The node classes of velmora.quantum.ir.scalar use these functions as their _evaluate and\n"
    "_apply methods; other modules evaluate scalars through the module's C interface.\n";

// The rules, in the order of kRuleNames: what `_evaluate` does for each kind of node.
enum class Rule { Value, Variable, Negative, Binary, Extremum, Count };
constexpr const char* kRuleNames[] = {"evaluate_value", "evaluate_variable", "evaluate_negative",
                                      "evaluate_binary", "evaluate_extremum"};
constexpr std::size_t kRuleCount = static_cast<std::size_t>(Rule::Count);
// The operations of the binary nodes, in the order of kOpNames: what `_apply` does.
enum class Op { Add, Mul, Div, Count };
constexpr const char* kOpNames[] = {"add", "mul", "div"};
constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Count);

// Made once per process and never released: the classes keep them as their methods, whichever
// run of this module's body made them.
PyObject* g_rules[kRuleCount] = {};
PyObject* g_ops[kOpCount] = {};
PyObject *g_min = nullptr, *g_max = nullptr;
PyObject *s_evaluate, *s_apply, *s_pick, *s_call, *s_float, *s_name, *s_expr, *s_lhs, *s_rhs, *s_scalars, *s_name_attr,
    *s_path, *s_getattr;

// What the scalar module registered: its `Scalar.__call__`, its error for an unbound variable, and
// what casting a float reads, as they were when its body ended. Replaced by each registration and
// never freed: a walk that began before may still be reading it.
struct Registration {
    nb::object module_name, globals;  // the module's dotted name and namespace
    nb::object call, unbound_error;
    std::vector<std::pair<nb::object, nb::object>> cast_globals;  // name, value
    nb::object literal_class;
    // Attributes of Literal that making a literal reads, with what each resolved to.
    std::vector<std::pair<nb::object, nb::object>> literal_attributes;
    // The class's version tag when the attributes were last found as they were: the interpreter
    // clears it when an attribute of the class or of a base is set or deleted.
    mutable unsigned int verified_tag = 0;
};
Registration* g_registration = nullptr;

nb::object interned(const char* s) { return steal_or_throw(PyUnicode_InternFromString(s)); }

// A class whose instances read attributes the plain way and have no instance dict: what its MRO
// holds for a name is what the instance gives.
bool plain_class(PyTypeObject* t) { return t->tp_getattro == PyObject_GenericGetAttr && t->tp_dictoffset == 0; }

int rule_of(PyObject* fn) {
    for (std::size_t i = 0; i < kRuleCount; ++i)
        if (fn != nullptr && fn == g_rules[i]) return static_cast<int>(i);
    return -1;
}

int op_of(PyObject* fn) {
    for (std::size_t i = 0; i < kOpCount; ++i)
        if (fn != nullptr && fn == g_ops[i]) return static_cast<int>(i);
    return -1;
}

// ---- one evaluation --------------------------------------------------------------------------

// A node's value: an existing object (the one the rules return, such as a literal's own float),
// or a new float `d` made only when someone needs the object.
struct Value {
    nb::object obj;
    double d = 0.0;

    static Value of(nb::object o) {
        Value v;
        if (PyFloat_CheckExact(o.ptr())) v.d = PyFloat_AS_DOUBLE(o.ptr());
        v.obj = std::move(o);
        return v;
    }
    static Value fresh(double d) {
        Value v;
        v.d = d;
        return v;
    }
    bool is_float() const { return !obj.is_valid() || PyFloat_CheckExact(obj.ptr()); }
    nb::object object() const { return obj.is_valid() ? obj : steal_or_throw(PyFloat_FromDouble(d)); }
};

struct Walk {
    PyObject* env;              // the assignments every node of the walk reads
    nb::object env_copy;        // owns `env` once copied
    bool copy_before_use;       // `env` is the caller's: other code gets a copy, as `node(**env)` gives
    bool pure = true;           // nothing but the rules ran, over plain numbers
    int plain_keys = -1;        // whether every name in `env` is an exact str (-1: not looked at yet)
    PyThreadState* ts = PyThreadState_Get();
    unsigned depth = 0;         // frames the walk stands for now

    Walk(PyObject* e, bool callers) : env(e), copy_before_use(callers) {}

    // The assignments as other code may see them (and change them: later reads see the change).
    PyObject* shared_env() {
        pure = false;
        if (copy_before_use) {
            env_copy = steal_or_throw(PyDict_Copy(env));
            env = env_copy.ptr();
            copy_before_use = false;
        }
        return env;
    }

    // A lookup in a dict of exact str names runs no code of anyone's.
    bool keys_are_plain() {
        if (plain_keys < 0) {
            plain_keys = 1;
            PyObject *key = nullptr, *value = nullptr;
            for (Py_ssize_t pos = 0; PyDict_Next(env, &pos, &key, &value);)
                if (!PyUnicode_CheckExact(key)) plain_keys = 0;
        }
        return plain_keys == 1;
    }
};

// One Python frame's worth of the interpreter's recursion count, for the frame of a rule, or of the
// generator of a min or max, that the walk stands for; and, every few levels, a check of the
// machine stack (a level of the walk uses far less than the check's margin).
class Frame {
public:
    explicit Frame(Walk& w) : w_(w) {
        if ((w_.depth++ & 7) == 0 && check_stack_room(" while calling a Python object")) {
            --w_.depth;
            throw nb::python_error();
        }
#if PY_VERSION_HEX >= 0x030C0000
        PyThreadState* ts = w_.ts;
        // While an overflow is being handled the interpreter allows 50 frames more.
        const int floor = ts->recursion_headroom ? -50 : 0;
        if (ts->py_recursion_remaining-- <= floor) {
            ++ts->py_recursion_remaining;
            --w_.depth;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            throw nb::python_error();
        }
#else
        if (Py_EnterRecursiveCall("")) {
            --w_.depth;
            throw nb::python_error();
        }
#endif
    }
    ~Frame() {
        --w_.depth;
#if PY_VERSION_HEX >= 0x030C0000
        ++w_.ts->py_recursion_remaining;
#else
        Py_LeaveRecursiveCall();
#endif
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

private:
    Walk& w_;
};

// `node.<name>`: a slot is read through its descriptor, which runs no code.
nb::object field(Walk& w, PyObject* node, PyObject* name) {
    PyTypeObject* t = Py_TYPE(node);
    if (plain_class(t)) {
        PyObject* d = _PyType_Lookup(t, name);
        if (d != nullptr && Py_IS_TYPE(d, &PyMemberDescr_Type))
            return steal_or_throw(Py_TYPE(d)->tp_descr_get(d, node, reinterpret_cast<PyObject*>(t)));
    }
    w.pure = false;
    return steal_or_throw(PyObject_GetAttr(node, name));
}

// Raises `error_type(message)` as `raise ... from None` inside the handler of `context` does.
[[noreturn]] void raise_from_none(PyObject* error_type, nb::handle message, nb::handle context) {
    nb::object error = steal_or_throw(PyObject_CallOneArg(error_type, message.ptr()));
    if (PyExceptionInstance_Check(error.ptr())) {
        if (context.is_valid()) PyException_SetContext(error.ptr(), nb::borrow(context).release().ptr());
        PyException_SetCause(error.ptr(), nullptr);  // sets __suppress_context__
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
        Py_INCREF(type);
        PyErr_Restore(type, error.release().ptr(), nullptr);
    } else {
        PyErr_SetObject(PyExc_TypeError, nb::str("exceptions must derive from BaseException").ptr());
    }
    throw nb::python_error();
}

// The pending error as an exception object (cleared).
nb::object take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
#endif
}

Value evaluate(Walk& w, PyObject* node);

// The scalar module's error for a variable without a value (a ValueError).
PyObject* unbound_error() {
    return g_registration != nullptr ? g_registration->unbound_error.ptr() : PyExc_ValueError;
}

Value rule_value(Walk& w, PyObject* node) { return Value::of(field(w, node, s_float)); }

Value rule_variable(Walk& w, PyObject* node) {
    nb::object name = field(w, node, s_name);
    nb::object value;
    if (PyDict_CheckExact(w.env)) {
        if (!PyUnicode_CheckExact(name.ptr()) || !w.keys_are_plain()) w.pure = false;
        PyObject* found = PyDict_GetItemWithError(w.env, name.ptr());
        if (found == nullptr) {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object key_error = steal_or_throw(PyObject_CallOneArg(PyExc_KeyError, name.ptr()));
            raise_from_none(unbound_error(),
                            steal_or_throw(PyUnicode_FromFormat("variable %R has no assigned value", name.ptr())),
                            key_error);
        }
        value = nb::borrow(found);
    } else {
        PyObject* found = PyObject_GetItem(w.shared_env(), name.ptr());
        if (found == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
            nb::object key_error = take_error();
            raise_from_none(unbound_error(),
                            steal_or_throw(PyUnicode_FromFormat("variable %R has no assigned value", name.ptr())),
                            key_error);
        }
        value = nb::steal(found);
    }
    // float(value): a float is itself; ints, bools and text convert without running anyone's code.
    if (PyFloat_CheckExact(value.ptr())) return Value::of(value);
    if (!PyLong_CheckExact(value.ptr()) && !PyBool_Check(value.ptr()) && !PyUnicode_CheckExact(value.ptr()))
        w.pure = false;
    PyObject* converted = PyNumber_Float(value.ptr());
    if (converted == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw nb::python_error();
        nb::object cause = take_error();
        raise_from_none(PyExc_TypeError,
                        steal_or_throw(PyUnicode_FromFormat("value assigned to variable %R is not a real number: %R",
                                                            name.ptr(), value.ptr())),
                        cause);
    }
    return Value::of(nb::steal(converted));
}

Value rule_negative(Walk& w, PyObject* node) {
    nb::object expr = field(w, node, s_expr);
    Value v = evaluate(w, expr.ptr());
    if (v.is_float()) return Value::fresh(-v.d);
    w.pure = false;
    return Value::of(steal_or_throw(PyNumber_Negative(v.obj.ptr())));
}

nb::object apply_op(Op op, PyObject* a, PyObject* b) {
    switch (op) {
        case Op::Add: return steal_or_throw(PyNumber_Add(a, b));
        case Op::Mul: return steal_or_throw(PyNumber_Multiply(a, b));
        default: return steal_or_throw(PyNumber_TrueDivide(a, b));
    }
}

Value rule_binary(Walk& w, PyObject* node) {
    // `self._apply(self.lhs._evaluate(env), self.rhs._evaluate(env))`: the method first.
    PyTypeObject* t = Py_TYPE(node);
    const int op = plain_class(t) ? op_of(_PyType_Lookup(t, s_apply)) : -1;
    nb::object apply;
    if (op < 0) {
        w.pure = false;
        apply = steal_or_throw(PyObject_GetAttr(node, s_apply));
    }
    nb::object lhs = field(w, node, s_lhs);
    Value a = evaluate(w, lhs.ptr());
    nb::object rhs = field(w, node, s_rhs);
    Value b = evaluate(w, rhs.ptr());
    if (op < 0) return Value::of(steal_or_throw(PyObject_CallFunctionObjArgs(apply.ptr(), a.object().ptr(), b.object().ptr(), nullptr)));
    const Op o = static_cast<Op>(op);
    // Float arithmetic as the interpreter does it; a division by zero raises the interpreter's error.
    if (a.is_float() && b.is_float() && !(o == Op::Div && b.d == 0.0))
        return Value::fresh(o == Op::Add ? a.d + b.d : o == Op::Mul ? a.d * b.d : a.d / b.d);
    if (!a.is_float() || !b.is_float()) w.pure = false;
    return Value::of(apply_op(o, a.object().ptr(), b.object().ptr()));
}

Value rule_extremum(Walk& w, PyObject* node) {
    nb::object scalars = field(w, node, s_scalars);
    if (!PyTuple_CheckExact(scalars.ptr())) w.pure = false;
    if (!truth(scalars)) {
        nb::object type_name =
            steal_or_throw(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(node)), s_name_attr));
        raise(PyExc_ValueError, Text() << str_of(type_name) << " of no scalars has no value");
    }
    // `type(self)._pick(s._evaluate(env) for s in self.scalars)`.
    PyTypeObject* t = Py_TYPE(node);
    PyObject* pick = nullptr;
    if (Py_IS_TYPE(t, &PyType_Type) && PyTuple_CheckExact(scalars.ptr())) {
        PyObject* p = _PyType_Lookup(t, s_pick);
        if (p != nullptr && (p == g_min || p == g_max)) pick = p;
    }
    if (pick == nullptr) {
        nb::object pick_fn = steal_or_throw(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), s_pick));
        nb::object items = field(w, node, s_scalars);
        nb::object each = steal_or_throw(PyObject_CallFunctionObjArgs(
            import_name("operator", "methodcaller").ptr(), s_evaluate, w.shared_env(), nullptr));
        nb::object values = steal_or_throw(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(&PyMap_Type), each.ptr(), items.ptr(), nullptr));
        return Value::of(steal_or_throw(PyObject_CallOneArg(pick_fn.ptr(), values.ptr())));
    }
    // min() and max() keep the first item and replace it only by one strictly less (greater).
    const bool least = pick == g_min;
    Frame generator(w);
    Value best;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(scalars.ptr()); ++j) {
        Value v = evaluate(w, PyTuple_GET_ITEM(scalars.ptr(), j));
        bool replace = j == 0;
        if (!replace && v.is_float() && best.is_float()) {
            replace = least ? v.d < best.d : v.d > best.d;
        } else if (!replace) {
            w.pure = false;
            int r = PyObject_RichCompareBool(v.object().ptr(), best.object().ptr(), least ? Py_LT : Py_GT);
            if (r < 0) throw nb::python_error();
            replace = r > 0;
        }
        if (replace) best = std::move(v);
    }
    return best;
}

Value apply_rule(Walk& w, PyObject* node, Rule rule) {
    Frame frame(w);  // the frame of the rule's `_evaluate`
    switch (rule) {
        case Rule::Value: return rule_value(w, node);
        case Rule::Variable: return rule_variable(w, node);
        case Rule::Negative: return rule_negative(w, node);
        case Rule::Binary: return rule_binary(w, node);
        default: return rule_extremum(w, node);
    }
}

// `node._evaluate(env)`.
Value evaluate(Walk& w, PyObject* node) {
    PyTypeObject* t = Py_TYPE(node);
    if (plain_class(t)) {
        const int rule = rule_of(_PyType_Lookup(t, s_evaluate));
        if (rule >= 0) return apply_rule(w, node, static_cast<Rule>(rule));
    }
    nb::object method = steal_or_throw(PyObject_GetAttr(node, s_evaluate));
    PyObject* env = w.shared_env();
    return Value::of(steal_or_throw(PyObject_CallOneArg(method.ptr(), env)));
}

// ---- the capsule's entries -------------------------------------------------------------------

int api_call(PyObject* node, PyObject* env, PyObject** out, int* pure) {
    const Registration* r = g_registration;
    if (r == nullptr || _PyType_Lookup(Py_TYPE(node), s_call) != r->call.ptr()) return 0;
    try {
        Walk w(env, true);
        Frame call(w);  // the frame of `Scalar.__call__`
        *out = evaluate(w, node).object().release().ptr();
        *pure = w.pure ? 1 : 0;
        return 1;
    } catch (...) {
        restore_error();
        return -1;
    }
}

// `sys.modules[name]` is the registered module, a plain module (no import is made).
bool module_in_place(const Registration& r) {
    PyObject* modules = PyImport_GetModuleDict();
    if (modules == nullptr || !PyDict_CheckExact(modules)) return false;
    PyObject* found = PyDict_GetItemWithError(modules, r.module_name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw nb::python_error();
    return found != nullptr && Py_IS_TYPE(found, &PyModule_Type) && PyModule_GetDict(found) == r.globals.ptr();
}

// `from <module> import cast` finds the module's own cast; cast(x) for a float x reads nothing
// but what the module defined; the literal it makes calls and evaluates by the rules here.
bool literal_is_plain(const Registration& r);

bool cast_is_plain(const Registration& r) {
    if (!module_in_place(r)) return false;
    PyObject* globals = r.globals.ptr();
    for (const auto& [name, value] : r.cast_globals) {
        PyObject* now = PyDict_GetItemWithError(globals, name.ptr());
        if (now == nullptr && PyErr_Occurred()) throw nb::python_error();
        if (now != value.ptr()) return false;
    }
    // A package would be asked for a submodule, and a module __getattr__ for a missing name.
    for (PyObject* absent : {s_path, s_getattr}) {
        if (PyDict_GetItemWithError(globals, absent) != nullptr) return false;
        if (PyErr_Occurred()) throw nb::python_error();
    }
    return literal_is_plain(r);
}

// Making a literal reads what Literal held at registration, and the literal calls and evaluates
// by the rules here.
bool literal_is_plain(const Registration& r) {
    auto* t = reinterpret_cast<PyTypeObject*>(r.literal_class.ptr());
    if (!plain_class(t)) return false;
    // A class whose attributes nothing looked up since its last change has no tag yet: a lookup
    // gives it one.
    if (!PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) _PyType_Lookup(t, s_call);
    const bool tagged = PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
    if (tagged && r.verified_tag != 0 && t->tp_version_tag == r.verified_tag) return true;
    for (const auto& [name, value] : r.literal_attributes)
        if (_PyType_Lookup(t, name.ptr()) != value.ptr()) return false;
    PyObject* value = _PyType_Lookup(t, s_float);
    if (_PyType_Lookup(t, s_call) != r.call.ptr() ||
        rule_of(_PyType_Lookup(t, s_evaluate)) != static_cast<int>(Rule::Value) || value == nullptr ||
        !Py_IS_TYPE(value, &PyMemberDescr_Type))
        return false;
    r.verified_tag = tagged ? t->tp_version_tag : 0;
    return true;
}

int api_casts_back(const double* values, int n) {
    const Registration* r = g_registration;
    if (r == nullptr) return 0;
    for (int i = 0; i < n; ++i)
        if (values[i] != values[i]) return 0;  // NaN
    try {
        return cast_is_plain(*r) ? 1 : 0;
    } catch (...) {
        restore_error();
        return -1;
    }
}

const ScalarApi kApi = {api_call, api_casts_back};

// ---- the module ------------------------------------------------------------------------------

// A rule as the method a class holds: `(self, env)`, the frame of `_evaluate` included.
nb::object rule_method(CallArgs& a, Rule rule) {
    Walk w(a[1].ptr(), false);
    return apply_rule(w, a[0].ptr(), rule).object();
}

nb::object interned_name(nb::handle name) {
    PyObject* key = PyUnicode_FromObject(name.ptr());
    if (key == nullptr) throw nb::python_error();
    PyUnicode_InternInPlace(&key);
    return nb::steal(key);
}

nb::object register_module(CallArgs& a) {
    auto r = std::make_unique<Registration>();
    r->module_name = nb::borrow(a[0]);
    r->globals = nb::borrow(a[1]);
    r->call = nb::borrow(a[2]);
    r->unbound_error = nb::borrow(a[3]);
    require_exact(a[1], &PyDict_Type, "namespace", "dict");
    for (nb::handle name : a[4]) {
        nb::object key = interned_name(name);
        nb::object value = dict_get(a[1], key);
        if (!value.is_valid()) raise(PyExc_KeyError, Text() << repr_of(key));
        r->cast_globals.emplace_back(key, value);
    }
    r->literal_class = dict_get(a[1], "Literal");
    if (!r->literal_class.is_valid() || !PyType_Check(r->literal_class.ptr()))
        raise(PyExc_TypeError, "the namespace holds no Literal class");
    auto* literal = reinterpret_cast<PyTypeObject*>(r->literal_class.ptr());
    for (nb::handle name : a[5]) {
        nb::object key = interned_name(name);
        r->literal_attributes.emplace_back(key, nb::borrow(_PyType_Lookup(literal, key.ptr())));
    }
    g_registration = r.release();
    return nb::none();
}

void make_once() {
    if (s_evaluate != nullptr) return;
    for (auto [slot, text] : {std::pair{&s_evaluate, "_evaluate"}, {&s_apply, "_apply"}, {&s_pick, "_pick"},
                              {&s_call, "__call__"}, {&s_float, "_float"}, {&s_name, "name"}, {&s_expr, "expr"},
                              {&s_lhs, "lhs"}, {&s_rhs, "rhs"}, {&s_scalars, "scalars"}, {&s_name_attr, "__name__"},
                              {&s_path, "__path__"}, {&s_getattr, "__getattr__"}})
        *slot = interned(text).release().ptr();
    g_min = builtin("min").release().ptr();
    g_max = builtin("max").release().ptr();
}

}  // namespace

VELMORA_MODULE(_scalar_native, m) {
    m.doc(kModuleDoc);
    make_once();
    for (std::size_t i = 0; i < kRuleCount; ++i) {
        if (g_rules[i] == nullptr) {
            const Rule rule = static_cast<Rule>(i);
            FunctionDef fdef = def(kRuleNames[i], {arg("self"), arg("env")},
                                   [rule](CallArgs& a) { return rule_method(a, rule); });
            fdef.module = m.name();
            g_rules[i] = make_function(fdef).release().ptr();
        }
        m.set(kRuleNames[i], g_rules[i]);
    }
    for (std::size_t i = 0; i < kOpCount; ++i) {
        if (g_ops[i] == nullptr) {
            const Op op = static_cast<Op>(i);
            FunctionDef fdef = def(kOpNames[i], {arg("self"), arg("a"), arg("b")},
                                   [op](CallArgs& a) { return apply_op(op, a[1].ptr(), a[2].ptr()); });
            fdef.module = m.name();
            g_ops[i] = make_function(fdef).release().ptr();
        }
        m.set(kOpNames[i], g_ops[i]);
    }
    m.def(def("register",
              {arg("module_name"), arg("namespace"), arg("call"), arg("unbound_error"), arg("cast_globals"),
               arg("literal_attributes")},
              register_module)
              .with_doc("Register the scalar module: its Scalar.__call__, the error of an unbound variable, the\n"
                        "module globals that casting a float reads and the attributes of Literal that making a\n"
                        "literal reads."));
    publish_api(m.ptr(), kScalarApiCapsule, &kApi);
}
