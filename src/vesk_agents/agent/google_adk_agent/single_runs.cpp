// GoogleADKAgent: one query answered by one dictionary (arun, run, _arun),
// and the extractors that read the text, tool calls and tool responses of
// one ADK event.
#include <exception>
#include <string>

#include "groups.hpp"
#include "run_scope.hpp"

namespace vesk_agents::agent::google_adk_agent {

namespace {

using rt::Args;
using rt::Param;

constexpr const char* kEarlyErrorSessionId = "unknown_due_to_early_error";

// event.content.parts, or None when the event has no content or no parts.
py::object event_parts(py::handle event) {
    py::object content = rt::attr_or_none(event, "content");
    if (!rt::truthy(content)) return py::none();
    py::object parts = rt::attr_or_none(content, "parts");
    if (!rt::truthy(parts)) return py::none();
    return parts;
}

py::object extract_text_from_event(Args& a) {
    py::object parts = event_parts(a[1]);
    if (parts.is_none()) return py::str("");
    py::list texts;
    for (py::handle part : parts) {
        py::object text = rt::attr_or_none(part, "text");
        if (!PyUnicode_Check(text.ptr())) continue;
        py::object stripped = rt::call_method(text, rt::name("strip"));
        if (rt::truthy(stripped)) texts.append(stripped);
    }
    return py::str(" ").attr("join")(texts);
}

// One record {first_key: item.name, second_key: item.<second_key>} for every
// part whose `item_attr` (function_call or function_response) is set.
py::list records_of(py::handle event, const char* item_attr, const char* second_key) {
    py::list records;
    py::object parts = event_parts(event);
    if (parts.is_none()) return records;
    for (py::handle part : parts) {
        py::object item = rt::attr_or_none(part, item_attr);
        if (item.is_none()) continue;
        py::dict record;
        record["name"] = item.attr("name");
        record[second_key] = item.attr(second_key);
        records.append(record);
    }
    return records;
}

py::object extract_tool_calls_from_event(Args& a) { return records_of(a[1], "function_call", "args"); }

py::object extract_tool_responses_from_event(Args& a) { return records_of(a[1], "function_response", "response"); }

// Reads the turn's events up to the first final one. An ordinary failure,
// wherever it arises (entering the environment, the runner, an extractor,
// leaving), becomes the error dictionary; cancellation and interrupts
// propagate after the environment has been left.
rt::Coro arun_inner(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object session_id = kwargs.contains("session_id") ? py::object(kwargs["session_id"]) : py::none();
    py::object user_id = kwargs.contains("user_id") ? py::object(kwargs["user_id"]) : py::none();
    py::object app_name = kwargs.contains("app_name") ? py::object(kwargs["app_name"]) : py::none();

    py::object reported_session = PyUnicode_Check(session_id.ptr()) && rt::truthy(session_id)
                                      ? session_id
                                      : py::object(py::str(kEarlyErrorSessionId));
    py::object result;
    std::exception_ptr failure;
    try {
        py::tuple entered = co_await enter_run_environment(self, query, session_id, user_id, app_name,
                                                           py::str("Processing (internal async run)"));
        py::object events;
        try {
            py::tuple env = run_values(entered[1]);
            reported_session = env[1];
            py::list tool_calls;
            py::object final_text = py::str("");
            events = turn_events(env);
            for (;;) {
                py::object event = co_await rt::anext(events);
                if (event.is(rt::exhausted())) break;
                py::object calls = rt::call_method(self, rt::name("_extract_tool_calls_from_event"), event);
                tool_calls.attr("extend")(calls);
                py::object is_final = rt::attr_or_none(event, "is_final_response");
                if (!is_final.is_none() && rt::truthy(is_final())) {
                    final_text = rt::call_method(self, rt::name("_extract_text_from_event"), event);
                    break;
                }
            }
            py::dict answer;
            answer["output"] = rt::truthy(final_text) ? final_text : py::str("No response generated");
            answer["tool_calls"] = tool_calls;
            answer["session_id"] = reported_session;
            result = answer;
        } catch (...) {
            failure = rt::caught();
        }
        // Events after the final one are not read: the runner's stream, and
        // ADK's generators nested in it, are closed here, before the run
        // environment is left, rather than left to the loop.
        if (events) {
            try {
                co_await rt::aclose(events);
            } catch (...) {
                rt::pass_forced_unwind();
                if (!failure) failure = std::current_exception();
            }
        }
        try {
            if (rt::truthy(co_await rt::async_exit(entered[0], failure))) failure = nullptr;
        } catch (...) {
            failure = rt::caught();
        }
    } catch (...) {
        failure = rt::caught();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            py::str error_text(e.value());
            py::str message = rt::cat({"Error in agent execution: ", error_text});
            a.global("logger").attr("error")(rt::cat({message, " (Session: ", reported_session, ")"}));
            py::dict error;
            error["output"] = message;
            error["error"] = error_text;
            error["session_id"] = reported_session;
            result = error;
        }
    }
    co_return result;
}

rt::Coro arun(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object result = co_await self.attr("_arun")(query, **kwargs);
    co_return result;
}

// asyncio.run on a loop of its own. Its refusal inside a running loop is a
// RuntimeError, reported as this agent's; other errors pass unchanged.
py::object run(Args& a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object coroutine;
    try {
        coroutine = self.attr("_arun")(query, **kwargs);
        return a.global("asyncio").attr("run")(coroutine);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        rt::Handling h(e);
        // A coroutine the loop refused would only warn that it was never
        // awaited; closing a finished one does nothing.
        if (coroutine && rt::has_attr(coroutine, "close")) coroutine.attr("close")();
        rt::raise_from(PyExc_RuntimeError,
                       rt::cat({"Agent '", self.attr("name"), "': Error in synchronous 'run'. Original: ", e.value()}),
                       e);
    }
}

}  // namespace

void define_single_runs(rt::ClassBuilder& c) {
    py::handle str_type = rt::type(PyUnicode_Type);
    py::object any = rt::import_from("typing", "Any");
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_type, any)];
    py::object list_of_dicts = rt::type(PyList_Type)[dict_str_any];
    rt::Params params = {Param("self"), Param("query").ann(str_type), rt::starstar("kwargs").ann(any)};

    c.def("_arun", params, arun_inner,
          "Run one ADK turn and return {\"output\", \"tool_calls\", \"session_id\"}.\n\n"
          "Failures are returned as {\"output\", \"error\", \"session_id\"} instead of raised.",
          dict_str_any);
    c.def("run", params, run,
          "Run the agent on one query synchronously, on a new event loop.\n\n"
          "Cannot be called from inside a running event loop; use arun there.",
          dict_str_any);
    c.def("_extract_text_from_event", {Param("self"), Param("event")}, extract_text_from_event,
          "Return the event's non-empty text parts, stripped and joined by one space.", str_type);
    c.def("_extract_tool_calls_from_event", {Param("self"), Param("event")}, extract_tool_calls_from_event,
          "Return one {\"name\", \"args\"} record per function call of the event.", list_of_dicts);
    c.def("_extract_tool_responses_from_event", {Param("self"), Param("event")}, extract_tool_responses_from_event,
          "Return one {\"name\", \"response\"} record per function response of the event.", list_of_dicts);
    c.def("arun", params, arun,
          "Run the agent on one query and return its result dictionary.\n\n"
          VESK_ADK_RUN_KEYWORDS_DOC,
          dict_str_any);
}

}  // namespace vesk_agents::agent::google_adk_agent
