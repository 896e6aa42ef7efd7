// GoogleADKAgent: the text stream of a run (arun_stream) and the filter that
// turns the runner's events into text chunks (_process_adk_events).
#include <exception>
#include <optional>
#include <string>

#include "groups.hpp"
#include "run_scope.hpp"

namespace vesk_agents::agent::google_adk_agent {

namespace {

using rt::Args;
using rt::Param;

// Every text part of every event, final or not, stripped; function-call parts
// are skipped even when they carry text.
rt::AsyncGen process_adk_events(Args a) {
    py::object events = a[1];
    for (;;) {
        py::object event = co_await rt::anext(events);
        if (event.is(rt::exhausted())) break;
        py::object content = rt::attr_or_none(event, "content");
        if (content.is_none()) continue;
        py::object parts = rt::attr_or_none(content, "parts");
        if (parts.is_none()) continue;
        py::list part_list = rt::list_of(parts);
        for (py::handle item : part_list) {
            py::object part = py::reinterpret_borrow<py::object>(item);
            if (!rt::attr_or_none(part, "function_call").is_none()) continue;
            py::object text = rt::attr_or_none(part, "text");
            if (text.is_none() || !rt::truthy(text)) continue;
            py::object stripped = rt::call_method(text, rt::name("strip"));
            if (rt::truthy(stripped)) co_yield stripped;
        }
    }
    co_return;
}

// An ordinary failure of the run ends the stream with one error chunk inside
// the environment; one while entering or leaving it ends the stream with a
// setup chunk. Cancellation, interrupts and the consumer's closing propagate
// after the environment has been left.
rt::AsyncGen arun_stream(Args a) {
    py::object self = a[0], query = a[1];
    py::dict kwargs = a[2];
    py::object session_id = kwargs.contains("session_id") ? py::object(kwargs["session_id"]) : py::none();
    py::object user_id = kwargs.contains("user_id") ? py::object(kwargs["user_id"]) : py::none();
    py::object app_name = kwargs.contains("app_name") ? py::object(kwargs["app_name"]) : py::none();
    py::object logger = a.global("logger");

    std::exception_ptr setup_failure;
    py::tuple entered;
    try {
        entered = co_await enter_run_environment(self, query, session_id, user_id, app_name, py::str("Streaming"));
    } catch (...) {
        setup_failure = rt::caught();
    }

    if (!setup_failure) {
        std::exception_ptr failure;  // what leaves the block: not an ordinary run error
        py::object events, chunks;
        try {
            std::optional<py::str> run_error;
            py::object run_session = py::none();
            try {
                py::tuple env = run_values(entered[1]);
                run_session = env[1];
                events = turn_events(env);
                chunks = rt::call_method(self, rt::name("_process_adk_events"), events);
                for (;;) {
                    py::object chunk = co_await rt::anext(chunks);
                    if (chunk.is(rt::exhausted())) break;
                    co_yield chunk;
                }
                // The runner's stream is closed on this task, not left to the
                // loop; closing is part of the run, so its errors are the run's.
                co_await rt::aclose(chunks);
                co_await rt::aclose(events);
            } catch (py::error_already_set& e) {
                if (!rt::is_exception(e)) throw;
                run_error = rt::cat({"Error in streaming: ", e.value()});
                logger.attr("error")(rt::cat({*run_error, " (Session: ", run_session, ")"}));
            }
            if (run_error) co_yield *run_error;
        } catch (...) {
            failure = rt::caught();
        }
        // After a failure or the consumer's closing the streams may still be
        // open. A cancellation while closing them propagates; an ordinary
        // error there comes after the error already reported and is dropped.
        py::object* open_streams[] = {&chunks, &events};
        for (py::object* open : open_streams) {
            try {
                if (*open) co_await rt::aclose(*open);
            } catch (py::error_already_set& e) {
                if (!failure && !rt::is_exception(e)) failure = std::current_exception();
            }
        }
        try {
            if (rt::truthy(co_await rt::async_exit(entered[0], failure))) failure = nullptr;
            if (failure) std::rethrow_exception(failure);
        } catch (py::error_already_set& e) {
            // An error of leaving after a clean block is a setup error; any
            // error in flight before it (closing, cancellation) propagates.
            if (failure || !rt::is_exception(e)) throw;
            setup_failure = std::current_exception();
        }
    }

    if (setup_failure) {
        py::str chunk;
        try {
            std::rethrow_exception(setup_failure);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            chunk = rt::cat({e.matches(PyExc_ValueError) ? "Error in streaming setup: "
                                                         : "Unexpected error in arun_stream setup: ",
                             e.value()});
        }
        logger.attr("error")(chunk);
        co_yield chunk;
    }
    co_return;
}

}  // namespace

void define_text_stream(rt::ClassBuilder& c) {
    py::handle str_type = rt::type(PyUnicode_Type);
    py::object any = rt::import_from("typing", "Any");
    c.def("_process_adk_events", {Param("self"), Param("adk_event_iterator")}, process_adk_events,
          "Yield the stripped text of every non-empty text part of the events; function calls are skipped.");
    c.def("arun_stream", {Param("self"), Param("query").ann(str_type), rt::starstar("kwargs").ann(any)}, arun_stream,
          "Run one ADK turn and yield its text chunks as they come.\n\n"
          "A failure ends the stream with one error text instead of raising.\n\n"
          VESK_ADK_RUN_KEYWORDS_DOC);
}

}  // namespace vesk_agents::agent::google_adk_agent
