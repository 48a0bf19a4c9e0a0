// Enumeration classes created from C++ the way a class statement creates them: the metaclass is
// found from the bases and asked for its namespace, the members are assigned into it in order,
// and the class is bound in its module. Header-only; no module state.
#pragma once

#include "bind/rules.h"

#include <string>
#include <utility>
#include <vector>

namespace velmora::bind {

// `class name(*bases): """doc"""; key = value; ...` in `module`. `bases` is a tuple such as
// (str, Enum); an empty `doc` leaves the docstring to the metaclass. Errors of the enumeration
// machinery (a duplicate member name, a value the mixin rejects) propagate as Python errors.
inline nb::object make_enum(nb::handle module, const std::string& name, nb::tuple bases, const std::string& doc,
                            const std::vector<std::pair<std::string, nb::object>>& members) {
    nb::str py_name(name.c_str());
    // types.prepare_class resolves the most derived metaclass and calls its __prepare__.
    nb::object prepared = import_name("types", "prepare_class")(py_name, bases);
    nb::object meta = prepared[0];
    nb::object ns = prepared[1];
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py_name;
    if (!doc.empty()) ns["__doc__"] = nb::str(doc.c_str());
    for (const auto& [key, value] : members) ns[nb::str(key.c_str())] = value;
    nb::object cls = meta(py_name, bases, ns);
    nb::setattr(module, name.c_str(), cls);
    return cls;
}

}  // namespace velmora::bind
