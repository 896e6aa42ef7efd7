// Plain-function example tools, beside the tool classes' helpers.
//
// Example tools that frameworks make into tools from a plain function
// (LangChain's `tool` decorator, ADK's FunctionTool, FastMCP) are genuine
// Python functions in front of the C++ body: the frameworks read the
// signature, annotations and docstring, and some of them test
// inspect.isfunction or types.FunctionType on the object itself.
#pragma once

#include "example_tools.hpp"

namespace vesk_agents::examples::tools {

// def NAME(params) -> returns: doc, made in the scope and returned unbound
// (for decorating first).
inline py::object python_function(rt::Scope& m, const char* name, rt::Params params, rt::Impl impl,
                                  const char* doc, py::handle returns) {
    return rt::python_function_shim(m.fn(name, std::move(params), impl, doc, returns));
}

// The same, bound in the scope under its name.
inline py::object def_python_function(rt::Scope& m, const char* name, rt::Params params, rt::Impl impl,
                                      const char* doc, py::handle returns) {
    py::object f = python_function(m, name, std::move(params), impl, doc, returns);
    m.set(name, f);
    return f;
}

// The logger of an example tool module: LoggerManager().get_logger(__name__).
// LoggerManager is bound in the module as its import would bind it.
inline py::object managed_logger(rt::Scope& m) {
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    return m.get("LoggerManager")().attr("get_logger")(m.module_name());
}

// add_numbers(a, b) of both arithmetic modules: the sum as decimal text, or
// the reason it could not be formed.
inline py::object add_numbers(rt::Args& a) {
    try {
        PyObject* sum = PyNumber_Add(a[0].ptr(), a[1].ptr());
        if (!sum) throw py::error_already_set();
        return py::str(py::reinterpret_steal<py::object>(sum));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        return py::str("Error: Could not add numbers. Reason: ") + py::str(e.value());
    }
}

}  // namespace vesk_agents::examples::tools
