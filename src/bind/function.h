// A Python callable written in C++ that behaves like a function defined in a class body: it has
// a name, a qualified name, a module, a docstring, string annotations and an inspectable
// signature, binds to instances like a function, and binds its arguments the way the interpreter
// does (same TypeError texts for missing, surplus, duplicate and unknown arguments).
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::bind {

namespace nb = nanobind;

enum class ParamKind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    nb::object default_value;  // empty handle: required
    std::string annotation;    // string annotation; empty: none
};

// Positional-or-keyword parameter, required or with a default.
Param arg(std::string name, std::string annotation = {});
Param arg_default(std::string name, nb::object default_value, std::string annotation = {});
// Keyword-only parameter (after `*` or `*args`).
Param kwonly(std::string name, nb::object default_value, std::string annotation = {});
// `*name` and `**name`.
Param varargs(std::string name = "args");
Param varkw(std::string name = "kwargs");

// The arguments of one call, bound to the parameters in declaration order. A `*args` slot holds a
// tuple and a `**kwargs` slot a dict (both always present when declared).
class CallArgs {
public:
    explicit CallArgs(std::size_t n) : slots_(n) {}
    nb::handle operator[](std::size_t i) const { return slots_[i]; }
    nb::object& slot(std::size_t i) { return slots_[i]; }
    nb::dict kwargs(std::size_t i) const { return nb::borrow<nb::dict>(slots_[i]); }
    nb::tuple args(std::size_t i) const { return nb::borrow<nb::tuple>(slots_[i]); }
    std::size_t size() const { return slots_.size(); }

private:
    std::vector<nb::object> slots_;
};

using Impl = std::function<nb::object(CallArgs&)>;

struct FunctionDef {
    std::string name;
    std::string qualname;  // defaults to `name`
    std::string module;
    std::string doc;       // empty: no docstring
    std::vector<Param> params;
    std::string returns;   // return annotation string; empty: none
    Impl impl;

    FunctionDef& with_doc(std::string d) { doc = std::move(d); return *this; }
    FunctionDef& with_returns(std::string r) { returns = std::move(r); return *this; }
};

FunctionDef def(std::string name, std::vector<Param> params, Impl impl);

// Creates the callable. Raises (nb::python_error) if the type cannot be created.
nb::object make_function(FunctionDef fdef);

// Inside a catch block: sets the Python error for the C++ exception being handled (a Python
// error as it was raised, the binding library's errors as their Python types).
void restore_error() noexcept;

}  // namespace velmora::bind
