// Conversion between LangChain's chat messages, which the graph state holds,
// and the messages of vesk_inference, which its language-model invoker takes
// and returns, so that a ReAct agent can call its model through the invoker.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// `a == b`, as the operator (no identity shortcut) and its truth value.
bool equals(py::handle a, py::handle b) {
    // The comparison hands back a new reference, which the steal below releases. An `__eq__` that
    // raises surfaces as the Python error, and a result that is not a bool is reduced to its truth
    // value.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return rt::truthy(py::reinterpret_steal<py::object>(r));
}

// LangChain's tool call is a dict, so its fields are read by subscript and an absent key raises
// KeyError. The id passes through unchanged, since a later tool result is matched to its call by
// it.
py::object lc_to_vesk_tool_call(Args& a) {
    py::object call = a[0];
    return a.global("VeskToolCall")(py::arg("id") = call["id"], py::arg("name") = call["name"],
                                    py::arg("args") = call["args"]);
}

// The reverse direction reads attributes. LangChain's ToolCall is a TypedDict, so calling it
// builds a plain dict.
py::object vesk_to_lc_tool_call(Args& a) {
    py::object call = a[0];
    return a.global("LangChainToolCall")(py::arg("id") = call.attr("id"), py::arg("name") = call.attr("name"),
                                         py::arg("args") = call.attr("args"));
}

// Walks the messages once and keeps their order. Each yields at most one output message, and a
// message of none of the four types tested yields nothing.
py::object messages_to_vesk(Args& a) {
    py::object messages = a[0], instruction = a[1];
    py::object message_t = a.global("Message");
    py::object system_t = a.global("SystemMessage"), human_t = a.global("HumanMessage");
    py::object ai_t = a.global("AIMessage"), tool_t = a.global("ToolMessage");
    // A None or empty instruction adds no leading system message and also turns off the duplicate
    // check below, so every system message is then kept.
    bool has_instruction = rt::truthy(instruction);

    py::list out;
    if (has_instruction) out.append(message_t.attr("system")(instruction));
    for (py::handle message : messages) {
        if (rt::isinstance(message, system_t)) {
            // With instruction "Be brief" and messages [system "Be brief", system "Use French",
            // human "Hi"], the output is system "Be brief", system "Use French", user "Hi". Only
            // content equal as a whole is dropped.
            py::object content = message.attr("content");
            // The instruction already stands first; the same text again would
            // repeat it.
            if (has_instruction && equals(content, instruction)) continue;
            out.append(message_t.attr("system")(content));
        } else if (rt::isinstance(message, human_t)) {
            out.append(message_t.attr("user")(message.attr("content")));
        } else if (rt::isinstance(message, ai_t)) {
            py::object tool_calls = message.attr("tool_calls");
            if (rt::truthy(tool_calls)) {
                // The converter is looked up by name at call time, so it does not matter that
                // body() defines it after this function.
                py::object convert = a.global("convert_langchain_tool_call_to_vesk_tool_call");
                py::list calls;
                for (py::handle call : tool_calls) calls.append(convert(call));
                out.append(message_t.attr("assistant")(calls));
            } else {
                out.append(message_t.attr("assistant")(message.attr("content")));
            }
        } else if (rt::isinstance(message, tool_t)) {
            // A tool's answer travels as a user message whose content is a one-element list. The
            // result's id repeats the tool_call_id of the call it answers.
            py::object result = a.global("ToolResult")(py::arg("id") = message.attr("tool_call_id"),
                                                       py::arg("output") = message.attr("content"));
            py::list contents;
            contents.append(result);
            out.append(message_t.attr("user")(contents));
        }
    }
    return out;
}

// Anything that is not an LMOutput is taken as the final text: it is turned into a str and marked
// as finished, with no tool calls or usage.
py::object lm_output_to_langchain(Args& a) {
    py::object response = a[0];
    py::object ai_t = a.global("AIMessage");
    if (!rt::isinstance(response, a.global("LMOutput"))) {
        py::dict metadata;
        metadata["finish_reason"] = py::str("stop");
        return ai_t(py::arg("content") = py::str(response), py::arg("response_metadata") = metadata);
    }
    // Stays an empty list when the model made no calls; its length decides the finish reason
    // below.
    py::list tool_calls;
    py::object vesk_calls = response.attr("tool_calls");
    if (rt::truthy(vesk_calls)) {
        py::object convert = a.global("convert_vesk_tool_call_to_langchain_tool_call");
        for (py::handle call : vesk_calls) tool_calls.append(convert(call));
    }
    // Usage remains None unless the response reports token counts. The total is computed here: 120
    // input and 30 output tokens give 150.
    py::object usage = py::none();
    py::object token_usage = response.attr("token_usage");
    if (rt::truthy(token_usage)) {
        py::object input = token_usage.attr("input_tokens"), output = token_usage.attr("output_tokens");
        py::dict u;
        u["input_tokens"] = input;
        u["output_tokens"] = output;
        u["total_tokens"] = input + output;
        usage = u;
    }
    py::dict metadata;
    // Only an answer without tool calls is marked "stop"; with calls pending the metadata stays an
    // empty dict.
    if (py::len(tool_calls) == 0) metadata["finish_reason"] = py::str("stop");
    return ai_t(py::arg("content") = py::str(response.attr("response")), py::arg("tool_calls") = tool_calls,
                py::arg("usage_metadata") = usage, py::arg("response_metadata") = metadata);
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Bridge utilities for converting between LangChain and LM Invoker formats."));

    py::object typing = rt::import("typing");
    // The imports come first because the annotations below fetch these names from the module
    // scope, and the converters look them up there when called.
    m.from_import("langchain_core.messages",
                  {"BaseMessage", "SystemMessage", "HumanMessage", "AIMessage", "ToolMessage"});
    m.set("LangChainToolCall", rt::import_from("langchain_core.messages.tool", "ToolCall"));
    m.from_import("vesk_inference.schema", {"LMOutput", "Message", "ToolResult"});
    // Both packages name their class ToolCall, so each is bound under its own name.
    m.set("VeskToolCall", rt::import_from("vesk_inference.schema", "ToolCall"));

    py::object list_t = typing.attr("List");
    py::object union_t = typing.attr("Union");
    py::handle str_t = rt::type(PyUnicode_Type);

    m.def("convert_langchain_messages_to_vesk_messages",
          {Param("messages").ann(typing.attr("Sequence")[m.get("BaseMessage")]), Param("instruction").ann(str_t)},
          messages_to_vesk, "Convert LangChain messages to vesk-inference Message format.",
          list_t[m.get("Message")]);
    m.def("convert_lm_output_to_langchain_message",
          {Param("response").ann(union_t[py::make_tuple(m.get("LMOutput"), str_t)])}, lm_output_to_langchain,
          "Convert LM Invoker output to LangChain AIMessage.", m.get("AIMessage"));
    m.def("convert_langchain_tool_call_to_vesk_tool_call", {Param("lc_tool_call").ann(m.get("LangChainToolCall"))},
          lc_to_vesk_tool_call, "Convert LangChain tool call to vesk ToolCall.", m.get("VeskToolCall"));
    m.def("convert_vesk_tool_call_to_langchain_tool_call", {Param("vesk_tool_call").ann(m.get("VeskToolCall"))},
          vesk_to_lc_tool_call, "Convert vesk ToolCall to LangChain ToolCall format.", m.get("LangChainToolCall"));
}

}  // namespace

RT_MODULE("vesk_agents.utils.langgraph.converter", body);
