// GoogleNamePreprocessor: the name rules of Google models and ADK agents. A
// name must begin with a letter or "_" (else a fixed prefix goes in front),
// tool names keep only ASCII letters, digits, "_" and "-" and at most 63
// characters, agent names keep Unicode word characters.
#include "name_rules.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace rules = vesk_agents::name_rules;

// A str is tested on its code points in place; another sequence has its first item asked for
// isalpha() and then compared with "_". So "_x" and "élan" pass, while "9a" and the empty text do
// not.
bool starts_with_letter_or_underscore(py::handle name) {
    if (PyUnicode_Check(name.ptr())) return rules::starts_with_letter_or_underscore(rules::CodePoints(name));
    // An empty value has to stop here, because fetching item 0 below would raise.
    if (!rt::truthy(name)) return false;
    py::object first = py::reinterpret_borrow<py::object>(name)[py::int_(0)];
    if (rt::truthy(first.attr(rt::name("isalpha"))())) return true;
    // The comparison gives -1 when it raised, so that case is told apart from "not equal" before
    // the result is used.
    int underscore = PyObject_RichCompareBool(first.ptr(), rt::name("_").ptr(), Py_EQ);
    if (underscore < 0) throw py::error_already_set();
    return underscore == 1;
}

// A name that passes is returned as the same object, with no log record. Otherwise a warning is
// logged and the prefix goes in front: "9lives" with "Tool_" becomes "Tool_9lives".
py::object ensure_name_starts_with_letter_or_underscore(Args& a) {
    py::object self = a[0];
    py::object prefix_fix = a[1];
    py::object name = a[2];
    if (starts_with_letter_or_underscore(name)) return name;
    // The text speaks of an agent for tool names too.
    PyObject* shown = PyObject_Format(name.ptr(), nullptr);
    if (!shown) throw py::error_already_set();
    py::object message = py::str("Invalid agent name: ") + py::reinterpret_steal<py::str>(shown) +
                         py::str(". Agent name should start with a letter or an underscore.");
    a.global("logger").attr(rt::name("warning"))(message);
    // The prefix itself passes the same rule, with "_" as its own prefix.
    py::handle rule = rt::name("_ensure_name_starts_with_letter_or_underscore");
    // The recursion ends because the inner prefix "_" passes the test at once. A prefix "1x" would
    // itself become "_1x" before it is joined to the name; "Tool_" comes back unchanged.
    py::object prefix = rt::call_method(self, rule, rt::name("_"), prefix_fix);
    return prefix + name;
}

py::object common_process(Args& a) {
    py::object self = a[0];
    // With the table set in body, a name type other than "tool" or "agent" raises KeyError here.
    py::object settings = self.attr(rt::name("NAME_SETTINGS"))[a[1]];
    py::object prefix_fix = settings[rt::name("prefix_fix")];
    py::object regex = settings[rt::name("regex")];
    // The prefix test must see the name before substitution. For the tool name " a" the space
    // fails the test, giving "Tool_ a" and then "Tool__a"; substituting first would turn the space
    // into "_", and the prefix would never be added.
    py::object name =
        rt::call_method(self, rt::name("_ensure_name_starts_with_letter_or_underscore"), prefix_fix, a[2]);
    name = rt::call_method(self, rt::name("regex_substitute"), name, regex, rt::name("_"));
    return rt::call_method(self, rt::name("clean_up_name"), name);
}

py::object sanitize_agent_name(Args& a) {
    return rt::call_method(a[0], rt::name("_common_process"), rt::name("agent"), a[1]);
}

// The cut comes last, so the five characters of an added "Tool_" count toward the limit too.
py::object sanitize_tool_name(Args& a) {
    py::object name = rt::call_method(a[0], rt::name("_common_process"), rt::name("tool"), a[1]);
    return rules::head(name, a[0].attr(rt::name("CUT_OFF_INDEX")));
}

// Interned texts, so that the base's substitution knows its patterns by
// identity.
py::dict settings(py::handle prefix_fix, py::handle regex) {
    // These two keys are the ones common_process reads back, so they must change together.
    py::dict entry;
    entry[rt::name("prefix_fix")] = prefix_fix;
    entry[rt::name("regex")] = regex;
    return entry;
}

void body(rt::Scope& m) {
    // This call also binds the module's logger, which the warning about a bad first character
    // looks up.
    py::object base = rules::bind_rule_module_imports(m);
    py::object str_type = rt::import("builtins").attr("str");

    rt::ClassBuilder c = m.cls("GoogleNamePreprocessor", py::make_tuple(base), py::dict(),
                               "Name rules of Google models and Google ADK agents.");
    py::dict name_settings;
    name_settings[rt::name("tool")] = settings(rt::name("Tool_"), rt::name("[^a-zA-Z0-9_-]"));
    name_settings[rt::name("agent")] = settings(rt::name("Agent_"), rt::name("\\W"));
    c.set("NAME_SETTINGS", name_settings);
    c.set("CUT_OFF_INDEX", py::int_(63));
    c.def("_ensure_name_starts_with_letter_or_underscore",
          {Param("self"), Param("prefix_fix").ann(str_type), Param("name").ann(str_type)},
          ensure_name_starts_with_letter_or_underscore,
          "Put the prefix in front of a name that does not begin with a letter or an underscore.", str_type);
    c.def("_common_process", {Param("self"), Param("name_type").ann(str_type), Param("name").ann(str_type)},
          common_process, "Apply the rule of one name type (\"tool\" or \"agent\").", str_type);
    c.def("sanitize_agent_name", {Param("self"), Param("name").ann(str_type)}, sanitize_agent_name,
          "Make an agent name valid for Google.", str_type);
    c.def("sanitize_tool_name", {Param("self"), Param("name").ann(str_type)}, sanitize_tool_name,
          "Make a tool name valid for Google: at most 63 characters, since Google rejects 64.", str_type);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.name_preprocessor.google_name_preprocessor", body);
