// BaseTool: a LangChain tool that runs only asynchronously. The author
// implements _arun; callers use arun or await the tool object itself, and a
// dictionary input reaches _arun spread into keyword arguments. Every
// synchronous entry point warns on the root logger and raises.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

[[noreturn]] void refuse(const std::string& warning, const std::string& error) {
    rt::import("logging").attr("getLogger")().attr("warning")(py::str(warning));
    rt::raise(PyExc_NotImplementedError, error);
}

std::string name_of(py::handle self) { return rt::text(self.attr("name")); }

py::object run_sync(Args& a) {
    std::string name = name_of(a[0]);
    refuse("BaseTool " + name + " _run called, but not implemented.",
           "Tool " + name + " does not support sync execution.");
}

rt::Coro arun_base(Args a) {
    std::string name = name_of(a[0]);
    refuse("BaseTool " + name + " _arun called, but not implemented.",
           "Tool " + name + " does not support async execution.");
    co_return py::none();
}

py::object run(Args& a) {
    std::string name = name_of(a[0]);
    refuse(
           "BaseTool '" + name + "' synchronous 'run' method was called but is not implemented. Use 'arun' instead.",
           "Tool " + name + " does not support sync execution. Please use the 'arun' method.");
}

// A dictionary is spread into keyword arguments; anything else is the one
// positional argument. arun's own keyword arguments never reach _arun.
rt::Coro arun(Args a) {
    py::object self = a[0], tool_input = a[1];
    py::object method = self.attr("_arun");
    PyObject* r = PyDict_Check(tool_input.ptr())
                      ? PyObject_Call(method.ptr(), py::tuple().ptr(), tool_input.ptr())
                      : PyObject_CallOneArg(method.ptr(), tool_input.ptr());
    if (!r) throw py::error_already_set();
    py::object result = co_await py::reinterpret_steal<py::object>(r);
    co_return result;
}

rt::Coro call(Args a) {
    py::object result = co_await a[0].attr("arun")(a[1]);
    co_return result;
}

void body(rt::Scope& m) {
    m.from_import("typing", {"Any", "Optional"});
    m.set("logging", rt::import("logging"));
    m.set("LangchainBaseTool", rt::import_from("langchain_core.tools", "BaseTool"));
    py::object Any = m.get("Any");
    py::handle str_t = rt::type(PyUnicode_Type);

    rt::ClassBuilder c = m.cls("BaseTool", py::make_tuple(m.get("LangchainBaseTool")), py::dict(),
                               "Base class for tools that run only asynchronously.\n\n"
                               "Implement the asynchronous _arun; run the tool with arun or by awaiting a call of the\n"
                               "tool itself. A dictionary input reaches _arun as keyword arguments.");
    c.field("name", str_t, py::str(""));
    c.field("description", str_t, py::str(""));
    c.field("args_schema", m.get("Optional")[Any], py::none());
    c.field("return_direct", rt::type(PyBool_Type), py::bool_(false));
    py::object cls = c.finish();

    // Methods join after the class is made: pydantic keeps the model's
    // namespace to fields and would take a C++ method named with an
    // underscore for a private attribute.
    rt::Params any_args = {Param("self"), rt::star("_args").ann(Any), rt::starstar("_kwargs").ann(Any)};
    rt::add_method(cls, "_run", any_args, run_sync, "Refuse synchronous execution.", Any);
    rt::add_method(cls, "_arun", any_args, arun_base, "Run the tool; tools override this.", Any);
    rt::add_method(cls, "run", {Param("self"), Param("tool_input").ann(Any), rt::starstar("_kwargs").ann(Any)}, run,
                   "Refuse synchronous execution: use arun.", Any);
    rt::add_method(cls, "arun", {Param("self"), Param("tool_input").ann(Any), rt::starstar("_kwargs").ann(Any)}, arun,
                   "Run the tool with the input: a dictionary as keyword arguments, else as one argument.", Any);
    rt::add_method(cls, "__call__", {Param("self"), Param("tool_input").ann(Any)}, call,
                   "Run the tool with the input (see arun).", Any);
    rt::import("abc").attr("update_abstractmethods")(cls);
}

}  // namespace

RT_MODULE("vesk_agents.tools.base", body);
