// Arithmetic operations for the ADK agent, which makes each plain function
// into a FunctionTool from its signature and docstring.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

constexpr const char* kAddDoc =
    "Adds two integer numbers together and returns the result as a string.\n\n"
    "    For example, to add 5 and 3, you would call this with a=5 and b=3.\n\n"
    "    Args:\n"
    "        a: The first number.\n"
    "        b: The second number.\n\n"
    "    Returns:\n"
    "        The sum of the two numbers as a string, or an error message if addition fails.\n"
    "    ";

constexpr const char* kSumDoc =
    "Adds two integer numbers together and returns the integer result.\n\n"
    "    Used specifically in Google ADK examples where an integer return is expected.\n\n"
    "    Args:\n"
    "        a: The first number.\n"
    "        b: The second number.\n\n"
    "    Returns:\n"
    "        The sum of the two numbers as an integer.\n"
    "    ";

// The trace line goes through print, so it lands wherever sys.stdout points
// at the time; it is written before the addition, which may fail.
py::object sum_numbers(Args& a) {
    py::str line = py::str("Tool executed: sum_numbers({}, {})").format(py::str(a[0]), py::str(a[1]));
    a.global("print")(line);
    PyObject* sum = PyNumber_Add(a[0].ptr(), a[1].ptr());
    if (!sum) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(sum);
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Arithmetic example tools for the Google ADK agent."));
    py::handle int_t = rt::type(PyLong_Type);
    tools::def_python_function(m, "add_numbers", {Param("a").ann(int_t), Param("b").ann(int_t)}, tools::add_numbers,
                               kAddDoc, rt::type(PyUnicode_Type));
    tools::def_python_function(m, "sum_numbers", {Param("a").ann(int_t), Param("b").ann(int_t)}, sum_numbers,
                               kSumDoc, int_t);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.adk_arithmetic_tools", body);
