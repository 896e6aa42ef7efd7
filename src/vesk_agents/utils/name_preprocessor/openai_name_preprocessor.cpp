// OpenAINamePreprocessor: the name rules of OpenAI and OpenAI-compatible
// models. Tool names keep only ASCII letters, digits, "_" and "-" and at
// most 64 characters; agent names pass unchanged.
#include "name_rules.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace rules = vesk_agents::name_rules;

py::object sanitize_agent_name(Args& a) { return a[1]; }

// Substitution and clean-up run before the cut, so the limit applies to the finished name. There
// is no first-character test here, unlike in the Google rules.
py::object sanitize_tool_name(Args& a) {
    py::object self = a[0];
    // Each character outside the set becomes one underscore, so "a.b" turns into "a_b". The method
    // is found through self and comes from the base class.
    py::object name =
        rt::call_method(self, rt::name("regex_substitute"), a[1], rt::name("[^a-zA-Z0-9_-]"), rt::name("_"));
    name = rt::call_method(self, rt::name("clean_up_name"), name);
    return rules::head(name, self.attr(rt::name("CUT_OFF_INDEX")));
}

void body(rt::Scope& m) {
    py::object base = rules::bind_rule_module_imports(m);
    py::object str_type = rt::import("builtins").attr("str");

    rt::ClassBuilder c = m.cls("OpenAINamePreprocessor", py::make_tuple(base), py::dict(),
                               "Name rules of OpenAI and OpenAI-compatible models.");
    // The limit is a class attribute read through self, so a subclass can set another one without
    // overriding sanitize_tool_name.
    c.set("CUT_OFF_INDEX", py::int_(64));
    c.def("sanitize_agent_name", {Param("self"), Param("name").ann(str_type)}, sanitize_agent_name,
          "Return the agent name unchanged: OpenAI sets no rule for agent names.", str_type);
    c.def("sanitize_tool_name", {Param("self"), Param("name").ann(str_type)}, sanitize_tool_name,
          "Make a tool name valid for OpenAI: at most 64 characters.", str_type);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.name_preprocessor.openai_name_preprocessor", body);
