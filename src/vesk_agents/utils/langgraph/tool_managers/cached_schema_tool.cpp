// The LangChain tool the tool managers make: a StructuredTool whose call
// schema is computed once. LangChain builds a new pydantic model at every
// read of `tool_call_schema`, and an agent reads it several times per model
// call while binding its tools; the schema only changes with the tool's
// name, description or argument schema, so it is kept until one of them does.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

py::object tool_call_schema(Args& a) {
    py::object self = a[0];
    py::object name = self.attr("name"), description = self.attr("description");
    py::object args_schema = self.attr("args_schema");
    py::object cached = self.attr("_call_schema");
    if (!cached.is_none()) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(cached);
        py::object cached_name = entry[0], cached_description = entry[1], cached_args = entry[2];
        if (cached_args.is(args_schema) && cached_name.equal(name) && cached_description.equal(description))
            return entry[3];
    }
    py::object schema = a.global("_STRUCTURED_CALL_SCHEMA")(self);
    self.attr("_call_schema") = py::make_tuple(name, description, args_schema, schema);
    return schema;
}

// What the @tool decorator makes of a function, as this class.
py::object cached_schema_tool(Args& a) {
    py::object func = a[0];
    bool is_coroutine = rt::truthy(a.global("inspect").attr("iscoroutinefunction")(func));
    py::dict kwargs;
    kwargs["name"] = func.attr("__name__");
    kwargs["description"] = py::none();
    kwargs["return_direct"] = false;
    kwargs["args_schema"] = py::none();
    kwargs["infer_schema"] = true;
    kwargs["response_format"] = "content";
    kwargs["parse_docstring"] = false;
    kwargs["error_on_invalid_docstring"] = true;
    py::object none = py::none();
    return a.global("CachedSchemaTool").attr("from_function")(is_coroutine ? none : func, is_coroutine ? func : none,
                                                              **kwargs);
}

void body(rt::Scope& m) {
    m.set("inspect", rt::import("inspect"));
    py::object StructuredTool = rt::import_from("langchain_core.tools", "StructuredTool");
    m.set("StructuredTool", StructuredTool);
    m.set("_STRUCTURED_CALL_SCHEMA", StructuredTool.attr("tool_call_schema").attr("fget"));

    rt::ClassBuilder c = m.cls("CachedSchemaTool", py::make_tuple(StructuredTool), py::dict(),
                               "A structured tool whose call schema is computed once per name, description and "
                               "argument schema.");
    // (name, description, args_schema, schema) of the last computation.
    c.set("_call_schema", rt::import_from("pydantic", "PrivateAttr")(py::arg("default") = py::none()));
    c.property("tool_call_schema", tool_call_schema, nullptr,
               "The schema models are given for calls of this tool, without injected arguments.");
    c.finish();

    m.def("cached_schema_tool", {Param("func")}, cached_schema_tool,
          "The tool the @tool decorator makes of func, with its call schema computed once.");
    m.set_all({"CachedSchemaTool", "cached_schema_tool"});
}

}  // namespace

RT_MODULE("vesk_agents.utils.langgraph.tool_managers.cached_schema_tool", body);
