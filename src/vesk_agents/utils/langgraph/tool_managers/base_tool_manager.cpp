// The common base of the tool managers. A tool manager turns one kind of
// resource (remote agents, local sub-agents) into LangChain tools in three
// steps: register the resources, convert each into a tool, hand the tools out.
// The graph agent rebuilds its tool list from get_tools() after every
// registration, so a manager's tools are always those of its latest one.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

py::object init(Args& a) {
    a[0].attr("created_tools") = py::list();
    return py::none();
}

// The abstract operations have an empty body; no subclass calls it.
py::object nothing(Args&) { return py::none(); }

// A shallow copy: the caller may change its list, the tools are shared.
py::object get_tools(Args& a) {
    PyObject* copy = PySequence_List(py::object(a[0].attr("created_tools")).ptr());
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

// Emptied in place: whoever holds the list itself sees it empty. The
// registered resources stay.
py::object clear_tools(Args& a) {
    py::object self = a[0];
    self.attr("created_tools").attr("clear")();
    py::object cls_name = self.attr("__class__").attr("__name__");
    a.global("logger").attr("debug")(py::str("{}: Cleared all tools").format(cls_name));
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Base class for LangGraph tool managers.\n\n"
                             "Tool managers convert different capabilities (A2A, delegation) into unified LangChain "
                             "tools."));
    m.set("ABC", rt::import_from("abc", "ABC"));
    m.set("abstractmethod", rt::import_from("abc", "abstractmethod"));
    m.set("Any", rt::import_from("typing", "Any"));
    m.set("List", rt::import_from("typing", "List"));
    m.set("BaseTool", rt::import_from("langchain_core.tools", "BaseTool"));
    m.set("LoggerManager", rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager"));
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));

    py::object List = m.get("List");
    py::object tools_t = List[m.get("BaseTool")];
    rt::ClassBuilder c = m.cls("BaseLangGraphToolManager", py::make_tuple(m.get("ABC")), py::dict(),
                               "Base class for managing specialized tools in LangGraph agents.\n\n"
                               "Every tool manager follows one pattern:\n"
                               "1. Register resources (agents, agent cards and the like).\n"
                               "2. Convert the resources to LangChain tools.\n"
                               "3. Give access to the created tools.");
    c.def("__init__", {Param("self")}, init, "Initialize the tool manager.");
    c.abstract_method("register_resources", {Param("self"), Param("resources").ann(List[m.get("Any")])}, nothing,
                      "Register resources and convert them to LangChain tools.\n\n"
                      "Args:\n"
                      "    resources: The resources to register.\n\n"
                      "Returns:\n"
                      "    The tools created from the resources.",
                      tools_t);
    c.def("get_tools", {Param("self")}, get_tools,
          "Get all created tools.\n\n"
          "Returns:\n"
          "    A new list holding the created tools.",
          tools_t);
    c.def("clear_tools", {Param("self")}, clear_tools, "Clear all created tools.", py::none());
    c.abstract_method("get_resource_names", {Param("self")}, nothing,
                      "Get names of all registered resources.\n\n"
                      "Returns:\n"
                      "    The names of the registered resources.",
                      List[rt::type(PyUnicode_Type)]);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.langgraph.tool_managers.base_tool_manager", body);
