// LangGraphReactAgent: streaming tools. A tool with an `arun_streaming` hook
// yields event dictionaries while it works; its tool-call and tool-result
// chunks are written to the graph runtime's custom stream as they arrive (the
// typed event stream passes them on), and the last chunk gives the tool's
// result. A failure becomes an error event and an error text that stands as
// the result, so the model reads it like any other output.

#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// The result candidate of one chunk: its content, replaced by the `output`
// of a present, non-empty tool_info when that has one. Null when the chunk
// leaves none.
py::object chunk_candidate(py::handle chunk) {
    py::object candidate = get_item(chunk, "content");
    py::object tool_info = get_item(chunk, "tool_info");
    if (truthy(tool_info)) {
        // A tool_info that is not a mapping is a failure of the tool's stream.
        if (!PyDict_Check(tool_info.ptr())) tool_info.attr("get");
        py::str output_key("output");
        if (contains(tool_info, output_key)) candidate = tool_info[output_key];
    }
    return candidate;
}

rt::Coro execute_tool_with_streaming(Args a) {
    py::object self = a[0], tool = a[1], tool_call = a[2], tool_config = a[3];
    py::object name = tool_call[py::str("name")];
    // Outside the failure handling: without a writer there is no stream to report to.
    py::object writer = a.global("get_stream_writer")();

    py::object candidate = py::none();
    std::exception_ptr stopped;
    py::object chunks;
    // A tool's stream that ends normally after the call was cancelled spent
    // the cancellation: the call ends with it all the same.
    rt::CancelWatch watch;
    try {
        py::dict kwargs = py::reinterpret_steal<py::dict>(PyDict_New());
        kwargs.attr("update")(tool_call[py::str("args")]);
        // The hook always receives its run configuration.
        kwargs["config"] = tool_config;
        chunks = rt::aiter(py::getattr(tool, "arun_streaming")(**kwargs));
        py::object create_event = self.attr("_create_tool_streaming_event");
        while (true) {
            py::object chunk = co_await rt::anext(chunks);
            if (chunk.is(rt::exhausted())) break;
            if (!PyDict_Check(chunk.ptr())) continue;
            create_event(chunk, writer, name);
            candidate = chunk_candidate(chunk);
        }
        watch.check();
        if (candidate.is_none()) candidate = cat("Tool '", name, "' completed successfully");
    } catch (...) {
        stopped = rt::caught();
    }
    if (!stopped) co_return candidate;
    // The tool's stream ends (its clean-up run) before the failure or the
    // cancellation is handled.
    if (chunks) co_await rt::aclose(chunks);
    py::error_already_set failure = base_langgraph_agent::ordinary_failure(stopped);

    rt::Handling h(failure);
    mark_tool_call_failed(a);
    py::str error_text = cat("Error during streaming execution of tool '", name, "': ", failure.value());
    a.global("logger").attr("error")("Tool streaming error: %s", error_text, py::arg("exc_info") = true);
    self.attr("_emit_tool_error_event")(writer, name, error_text);
    co_return error_text;
}

py::object emit_tool_error_event(Args& a) {
    py::object self = a[0], writer = a[1], tool_name = a[2], error_msg = a[3];
    py::dict tool_info;
    tool_info["name"] = tool_name;
    tool_info["error"] = error_msg;
    py::object event = self.attr("_create_a2a_event")(
        py::arg("event_type") = a.global("A2AStreamEventType").attr("ERROR"),
        py::arg("content") = cat("Error in ", tool_name, ": ", error_msg), py::arg("tool_info") = tool_info);
    writer(event);
    return py::none();
}

}  // namespace

void define_streaming_tools(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    c.def("_execute_tool_with_streaming",
          {Param("self"), Param("tool").ann(g["BaseTool"]), Param("tool_call").ann(t.dict_str_any),
           Param("tool_config", py::none()).ann(t.opt_dict_str_any)},
          execute_tool_with_streaming,
          "Run a streaming tool, write its tool-call and tool-result chunks into the event stream and return\n"
          "its final output.",
          t.str);
    c.def("_emit_tool_error_event",
          {Param("self"), Param("writer").ann(g["StreamWriter"]), Param("tool_name").ann(t.str),
           Param("error_msg").ann(t.str)},
          emit_tool_error_event, "Write a tool error event to the stream.", py::none());
}

}  // namespace vesk_agents::agent::langgraph_react_agent
