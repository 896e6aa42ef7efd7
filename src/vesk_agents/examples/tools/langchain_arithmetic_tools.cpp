// The arithmetic example tool for graph agents: add_numbers made into a
// LangChain tool by the bare `tool` decorator when the module loads, so its
// argument schema comes from the declared parameters.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Param;

constexpr const char* kAddDoc =
    "Adds two numbers and returns the result as a string.\n\n"
    "    This is a self-contained LangChain tool.\n"
    "    For example:\n"
    "    add_numbers(a=5, b=3)\n"
    "    ";

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Arithmetic example tool for LangChain and LangGraph agents."));
    m.from_import("langchain_core.tools", {"tool"});
    py::handle int_t = rt::type(PyLong_Type);
    py::object fn = tools::python_function(m, "add_numbers", {Param("a").ann(int_t), Param("b").ann(int_t)},
                                           tools::add_numbers, kAddDoc, rt::type(PyUnicode_Type));
    m.set("add_numbers", m.get("tool")(fn));
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.langchain_arithmetic_tools", body);
