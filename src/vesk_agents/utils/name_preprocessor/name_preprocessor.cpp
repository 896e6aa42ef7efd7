// NamePreprocessor: the facade the agents use. Built from a provider name,
// it picks the rules of that provider once and forwards both operations.
#include "name_rules.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace rules = vesk_agents::name_rules;

// The provider has to be stored first, since _get_preprocessor reads it from the object. Assigning
// provider later does not replace the preprocessor chosen here.
py::object init(Args& a) {
    a[0].attr(rt::name("provider")) = a[1];
    a[0].attr(rt::name("preprocessor")) = rt::call_method(a[0], rt::name("_get_preprocessor"));
    return py::none();
}

// Walks the table in order and instantiates the class of the first equal key, so each call gives a
// new object. "openai-compatible" yields an OpenAINamePreprocessor; "OpenAI" differs in case,
// equals no key and falls through to Google's.
py::object get_preprocessor(Args& a) {
    py::object self = a[0];
    py::object provider = self.attr(rt::name("provider"));
    // Equality with each key, so a text-valued enumeration member matches its
    // text and any value, hashable or not, is accepted.
    py::object table = self.attr(rt::name("PROVIDER_TO_NAME_PREPROCESSOR_MAP"));
    for (py::handle item : table.attr(rt::name("items"))()) {
        py::object entry = py::reinterpret_borrow<py::object>(item);
        // A provider whose comparison raises gives -1 here, and that error is passed on instead of
        // being read as a match.
        int same = PyObject_RichCompareBool(provider.ptr(), py::object(entry[py::int_(0)]).ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        // The second part of the entry is a class, so the call builds an instance without
        // arguments.
        if (same) return entry[py::int_(1)]();
    }
    return a.global("GoogleNamePreprocessor")();
}

// The result depends on the object chosen at construction: the OpenAI rules hand the name back as
// it is, while the Google rules may prefix and rewrite it.
py::object sanitize_agent_name(Args& a) {
    return rt::call_method(a[0].attr(rt::name("preprocessor")), rt::name("sanitize_agent_name"), a[1]);
}

py::object sanitize_tool_name(Args& a) {
    return rt::call_method(a[0].attr(rt::name("preprocessor")), rt::name("sanitize_tool_name"), a[1]);
}

void body(rt::Scope& m) {
    m.from_import("vesk_agents.utils.name_preprocessor.base_name_preprocessor", {"BaseNamePreprocessor"});
    m.from_import("vesk_agents.utils.name_preprocessor.google_name_preprocessor", {"GoogleNamePreprocessor"});
    m.from_import("vesk_agents.utils.name_preprocessor.openai_name_preprocessor", {"OpenAINamePreprocessor"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));
    // The base serves only as the return annotation of _get_preprocessor. The facade has no base
    // class and offers the same two operations by forwarding.
    py::object base = m.get("BaseNamePreprocessor");
    py::object google = m.get("GoogleNamePreprocessor");
    py::object openai = m.get("OpenAINamePreprocessor");
    py::object str_type = rt::import("builtins").attr("str");

    rt::ClassBuilder c = m.cls("NamePreprocessor", py::tuple(), py::dict(),
                               "Makes agent and tool names valid for the model provider of an agent.");
    py::dict table;
    // Both OpenAI keys share one class, so a change to its rules reaches both providers.
    table["openai"] = openai;
    table["openai-compatible"] = openai;
    table["google"] = google;
    c.set("PROVIDER_TO_NAME_PREPROCESSOR_MAP", table);
    c.def("__init__", {Param("self"), Param("provider").ann(str_type)}, init,
          "Choose the rules of the provider; any provider outside the table gets Google's.");
    c.def("_get_preprocessor", {Param("self")}, get_preprocessor, "A new rule object for the provider.", base);
    c.def("sanitize_agent_name", {Param("self"), Param("name").ann(str_type)}, sanitize_agent_name,
          "Make an agent name valid for the provider.", str_type);
    c.def("sanitize_tool_name", {Param("self"), Param("name").ann(str_type)}, sanitize_tool_name,
          "Make a tool name valid for the provider.", str_type);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.name_preprocessor.name_preprocessor", body);
