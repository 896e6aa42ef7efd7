// The MCP client of Google ADK agents: wraps the tools of MCP servers as ADK
// function tools and their resources as records whose content is read on
// demand. Every tool call and every resource read opens its own session,
// initialises it, makes one request and closes it before the answer is
// converted; nothing is pooled, so concurrent calls never share a session.
// Each request, the opening of its session included, is bounded by its
// server's `timeout`: a server that never answers raises the time-out's
// error (naming the server, the request and the time) instead of holding
// the run for ever.
#include "runtime/runtime.hpp"

#include <exception>

namespace {

using rt::Args;
using rt::Param;

constexpr const char* kAdkMissing =
    "Google ADK is required to use GoogleADKMCPClient. Install it with: pip install google-adk";

py::object builtin(PyTypeObject& t) { return py::reinterpret_borrow<py::object>(rt::type(t)); }

// dict[str, Any], the type of a tool's arguments and of its result.
py::object str_any_dict() {
    return builtin(PyDict_Type)[py::make_tuple(builtin(PyUnicode_Type), rt::import_from("typing", "Any"))];
}

// async with create_session(config) as session:
//     await session.initialize()
//     result = await session.<method>(*arguments)
// The session is closed before the result is handed back, also when a step
// fails; the failure then passes on unchanged unless __aexit__ replaces it.
rt::Coro one_request(py::object create_session, py::object config, const char* method, py::tuple arguments) {
    py::tuple entered = co_await rt::async_enter(create_session(config));
    py::object session = entered[1];
    py::object result;
    std::exception_ptr failure;
    try {
        co_await session.attr("initialize")();
        result = co_await session.attr(method)(*arguments);
    } catch (...) {
        failure = rt::caught();
    }
    py::object swallowed = co_await rt::async_exit(entered[0], failure);
    if (failure && !rt::truthy(swallowed)) std::rethrow_exception(failure);
    co_return failure ? py::object(py::none()) : result;
}

// The awaitable of one_request within the time bound of the server of
// `config`, named `server`; `waiting_for` says what the request awaits.
py::object bounded_request(Args& a, py::object config, py::object server, py::str waiting_for, const char* method,
                           py::tuple arguments) {
    py::object request = rt::coroutine_object(one_request(a.global("create_session"), config, method, arguments),
                                              "GoogleADKMCPClient.one_request");
    return a.global("within_timeout")(request, config, server, waiting_for);
}

// mcp_tool_function(**arguments): calls the MCP tool on its server with the
// model's keyword arguments, unchanged, and converts the result once the
// session is closed.
rt::Coro mcp_tool_function(Args a) {
    py::tuple captured = a.data();
    py::object client = captured[0], tool = captured[1], config = captured[2], server = captured[3];
    py::object name = tool.attr("name");
    py::object result = co_await bounded_request(a, config, server,
                                                 py::str("answer the call of tool '") + py::str(name) + py::str("'"),
                                                 "call_tool", py::make_tuple(name, a[0]));
    co_return client.attr("_convert_call_tool_result")(result);
}

// _process_tool(self, tool, config): one ADK function tool per MCP tool,
// named after it and described by its description. The tool's input schema is
// not passed on: the function takes any keyword arguments.
py::object process_tool(Args& a) {
    py::object self = a[0], tool = a[1], config = a[2];
    py::object dict_type = str_any_dict();
    py::object fn = rt::local_function(a, "mcp_tool_function", {rt::starstar("arguments").ann(dict_type)},
                                   mcp_tool_function, dict_type,
                                   py::make_tuple(self, tool, config, self.attr("_server_name")(config)));
    py::object name = tool.attr("name");
    py::object description = tool.attr("description");
    fn.attr("__name__") = name;
    fn.attr("__doc__") = !description.is_none() && rt::truthy(description)
                             ? description
                             : py::object(py::str("MCP tool: ") + py::str(name));
    return rt::call(a.global("FunctionTool"), {}, {{"func", fn}});
}

// read_resource_content(): reads the resource from its server in a session of
// its own and returns its first content as a Part.
rt::Coro read_resource_content(Args a) {
    py::tuple captured = a.data();
    py::object resource = captured[0], config = captured[1], server = captured[2];
    py::object uri = resource.attr("uri");
    py::object result = co_await bounded_request(a, config, server,
                                                 py::str("read resource '") + py::str(uri) + py::str("'"),
                                                 "read_resource", py::make_tuple(uri));
    py::object content = result.attr("contents")[py::int_(0)];
    py::object part = a.global("Part");
    if (rt::isinstance(content, a.global("TextResourceContents"))) {
        co_return rt::call(part.attr("from_text"), {}, {{"text", content.attr("text")}});
    }
    if (rt::isinstance(content, a.global("BlobResourceContents"))) {
        // validate=True: a blob with characters outside the base64 alphabet is
        // refused instead of being decoded with those characters dropped.
        py::object data = rt::call(rt::import("base64").attr("b64decode"), {content.attr("blob")},
                                   {{"validate", py::bool_(true)}});
        co_return rt::call(part.attr("from_bytes"), {}, {{"data", data}, {"mime_type", resource.attr("mime_type")}});
    }
    rt::raise(PyExc_ValueError, rt::cat({"Unsupported content type for URI ", uri}));
    co_return py::none();
}

// _process_resource(self, resource, config): the resource's listing as a
// dictionary; its content is read only when read_content is awaited.
rt::Coro process_resource(Args a) {
    py::object self = a[0], resource = a[1], config = a[2];
    py::object read_content = rt::local_function(a, "read_resource_content", {}, read_resource_content, py::handle(),
                                             py::make_tuple(resource, config, self.attr("_server_name")(config)));
    py::object uri = resource.attr("uri");
    py::object annotations = resource.attr("annotations");
    py::dict metadata;
    metadata["uri"] = uri;
    metadata["annotations"] = rt::truthy(annotations) ? annotations.attr("model_dump")() : py::object(py::none());
    py::dict record;
    record["uri"] = py::str(uri);
    record["name"] = resource.attr("name");
    record["description"] = resource.attr("description");
    record["mime_type"] = resource.attr("mime_type");
    record["read_content"] = read_content;
    record["metadata"] = metadata;
    co_return record;
}

// _convert_call_tool_result(self, call_tool_result): the ADK tool result
// dictionary of a successful call; an error result raises RuntimeError.
py::object convert_call_tool_result(Args& a) {
    py::object self = a[0], call_result = a[1];
    py::tuple parts = self.attr("_separate_contents")(call_result.attr("content"));
    py::object texts = parts[0], others = parts[1];
    if (rt::truthy(call_result.attr("isError"))) {
        py::object message = self.attr("_format_error_message")(texts);
        rt::raise(PyExc_RuntimeError, rt::cat({"MCP tool execution failed: ", message}));
    }
    py::dict converted;
    converted["status"] = py::str("success");
    py::ssize_t count = py::len(texts);
    if (count == 0) {
        converted["result"] = py::str("Tool executed successfully");
    } else if (count == 1) {
        converted["result"] = py::object(texts[py::int_(0)]).attr("text");
    } else {
        py::list values;
        for (py::handle content : texts) values.append(content.attr("text"));
        converted["result"] = values;
    }
    py::list artifacts;
    for (py::handle content : others) {
        py::object artifact = self.attr("_format_artifact")(content);
        if (rt::truthy(artifact)) artifacts.append(artifact);
    }
    if (py::len(artifacts) > 0) converted["artifacts"] = artifacts;
    return converted;
}

// _separate_contents(contents): (text contents, every other content), each in order.
py::object separate_contents(Args& a) {
    py::object text_type = a.global("TextContent");
    py::list texts, others;
    for (py::handle content : a[0]) (rt::isinstance(content, text_type) ? texts : others).append(content);
    return py::make_tuple(texts, others);
}

// _format_artifact(content): an image or an embedded resource as an artifact
// dictionary; None for any other content. An embedded blob keeps only its URI.
py::object format_artifact(Args& a) {
    py::object content = a[0];
    py::dict artifact;
    if (rt::isinstance(content, a.global("ImageContent"))) {
        artifact["type"] = py::str("image");
        artifact["data"] = content.attr("data");
        artifact["mime_type"] = content.attr("mimeType");
        return artifact;
    }
    if (rt::isinstance(content, a.global("EmbeddedResource"))) {
        py::object embedded = content.attr("resource");
        artifact["type"] = py::str("resource");
        artifact["uri"] = py::str(embedded.attr("uri"));
        artifact["text"] = rt::attr_or_none(embedded, "text");
        return artifact;
    }
    return py::none();
}

// _format_error_message(text_contents): the texts joined by one space.
py::object format_error_message(Args& a) {
    if (!rt::truthy(a[0])) return py::str("");
    py::list values;
    for (py::handle content : a[0]) values.append(content.attr("text"));
    return py::str(" ").attr("join")(values);
}

void import_adk(rt::Scope& m) {
    try {
        m.from_import("google.adk.tools", {"FunctionTool"});
        m.from_import("google.genai.types", {"Part"});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        rt::Handling h(e);
        rt::raise_from(PyExc_ImportError, kAdkMissing, e);
    }
}

void body(rt::Scope& m) {
    m.from_import("vesk_tools.mcp.client.bound", {"within_timeout"});
    m.from_import("vesk_tools.mcp.client.client", {"MCPClient"});
    m.from_import("vesk_tools.mcp.client.config", {"MCPConfiguration"});
    m.from_import("vesk_tools.mcp.client.resource", {"MCPResource"});
    m.from_import("vesk_tools.mcp.client.session", {"create_session"});
    m.from_import("vesk_tools.mcp.client.tool", {"MCPTool"});
    m.from_import("mcp", {"ClientSession"});
    m.from_import("mcp.types", {"BlobResourceContents", "CallToolResult", "EmbeddedResource", "ImageContent",
                                "TextContent", "TextResourceContents"});
    import_adk(m);
    m.set("NonTextContent", m.get("ImageContent") | m.get("EmbeddedResource"));

    py::object dict_type = str_any_dict();
    py::object list_type = builtin(PyList_Type);
    rt::ClassBuilder c = m.cls("GoogleADKMCPClient", py::make_tuple(m.get("MCPClient")), py::dict(),
                               "MCP client for Google ADK agents: the tools of the configured MCP servers become "
                               "ADK function tools and their resources become records whose content is read on "
                               "demand.");
    c.set("RESOURCE_FETCH_TIMEOUT", py::int_(10));
    c.def("_process_tool",
          {Param("self"), Param("tool").ann(m.get("MCPTool")), Param("config").ann(m.get("MCPConfiguration"))},
          process_tool, "Wrap one MCP tool as an ADK function tool that calls it on its server.",
          m.get("FunctionTool"));
    c.def("_process_resource",
          {Param("self"), Param("resource").ann(m.get("MCPResource")),
           Param("config").ann(m.get("MCPConfiguration"))},
          process_resource, "Describe one MCP resource for the ADK; its content is read when awaited.", dict_type);
    c.def("_convert_call_tool_result", {Param("self"), Param("call_tool_result").ann(m.get("CallToolResult"))},
          convert_call_tool_result, "Turn an MCP tool call result into the ADK tool result dictionary.", dict_type);
    c.static_method("_separate_contents", {Param("contents").ann(list_type)}, separate_contents,
                    "Split contents into the text contents and all other contents.");
    c.static_method("_format_artifact", {Param("content").ann(m.get("NonTextContent"))}, format_artifact,
                    "Format an image or embedded resource as an ADK artifact dictionary, else None.");
    c.static_method("_format_error_message", {Param("text_contents").ann(list_type)}, format_error_message,
                    "Join the texts of an error result with spaces.", builtin(PyUnicode_Type));
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.mcp.client.google_adk.client", body);
