// BaseNamePreprocessor: the abstract base of the per-provider name rules,
// with the two steps they share (a regular-expression substitution and the
// clean-up of underscores).
#include "name_rules.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace rules = vesk_agents::name_rules;

// Has two routes to one result: known patterns on plain strings run natively, and everything else
// goes to Python's `re`, which also raises the errors for unsuitable arguments.
py::object regex_substitute(Args& a) {
    py::object name = a[1];
    py::object regex = a[2];
    py::object replacement = a[3];
    if (PyUnicode_Check(name.ptr()) && PyUnicode_Check(regex.ptr()) && PyUnicode_Check(replacement.ptr()) &&
        PyUnicode_FindChar(replacement.ptr(), '\\', 0, PY_SSIZE_T_MAX, 1) == -1) {
        // Known patterns run here; a backslash in the replacement would be a
        // template for `re`.
        rules::Pattern pattern = rules::known_pattern(regex);
        if (pattern != rules::Pattern::Other) {
            rules::CodePoints text(name);
            // Without a match the same string object is returned, so a name that needs no change
            // costs no new string.
            if (!rules::has_match(pattern, text)) return name;
            return rules::to_str(rules::substitute(pattern, text, rules::CodePoints(replacement)));
        }
    }
    // re.sub takes pattern, replacement and text, whereas this method takes the name first, so the
    // order is changed here.
    return a.global("re").attr(rt::name("sub"))(regex, replacement, name);
}

// "a__b___" is merged to "a_b_" and then stripped to "a_b"; "___" is merged to "_", stripped to
// nothing and returned as "_".
py::object clean_up_name(Args& a) {
    // Called through the instance, so a subclass that overrides regex_substitute also changes this
    // step.
    py::object name = rt::call_method(a[0], rt::name("regex_substitute"), a[1], rt::name("_{2,}"), rt::name("_"));
    // An overridden substitution may return something that is not a str; its own rstrip is used
    // then, with the same rule for an empty result.
    if (!PyUnicode_Check(name.ptr())) {
        name = name.attr(rt::name("rstrip"))(rt::name("_"));
        return rt::truthy(name) ? name : py::reinterpret_borrow<py::object>(rt::name("_"));
    }
    rules::CodePoints text(name);
    std::size_t end = rules::length_without_trailing_underscores(text);
    // The result is never empty.
    if (end == 0) return py::reinterpret_borrow<py::object>(rt::name("_"));
    if (end == text.size) return name;
    PyObject* stripped = PyUnicode_Substring(name.ptr(), 0, static_cast<Py_ssize_t>(end));
    if (!stripped) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(stripped);
}

// Shared body of both abstract methods; it is reached when a subclass calls up to the base
// version.
py::object not_implemented(Args&) { rt::raise(PyExc_NotImplementedError); }

void body(rt::Scope& m) {
    // regex_substitute finds `re` through the module, so it must be bound under this name.
    m.set("re", rt::import("re"));
    m.from_import("abc", {"ABC", "abstractmethod"});
    py::object abc = m.get("ABC");
    py::object str_type = rt::import("builtins").attr("str");

    // Deriving from ABC is what enforces the abstract methods: a subclass can be instantiated only
    // after it defines both sanitize_agent_name and sanitize_tool_name.
    rt::ClassBuilder c = m.cls("BaseNamePreprocessor", py::make_tuple(abc), py::dict(),
                               "Base of the rules that make agent and tool names valid for a model provider.");
    c.def("regex_substitute",
          {Param("self"), Param("name").ann(str_type), Param("regex").ann(str_type),
           Param("replacement").ann(str_type)},
          regex_substitute, "Replace every match of the pattern in the name by the replacement.", str_type);
    c.def("clean_up_name", {Param("self"), Param("name").ann(str_type)}, clean_up_name,
          "Merge runs of underscores and remove trailing ones; an empty result becomes \"_\".", str_type);
    c.abstract_method("sanitize_agent_name", {Param("self"), Param("name").ann(str_type)}, not_implemented,
                      "Make an agent name valid for the provider.", str_type);
    c.abstract_method("sanitize_tool_name", {Param("self"), Param("name").ann(str_type)}, not_implemented,
                      "Make a tool name valid for the provider.", str_type);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.name_preprocessor.base_name_preprocessor", body);
