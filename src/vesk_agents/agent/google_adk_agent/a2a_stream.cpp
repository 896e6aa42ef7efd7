// The ADK agent's answer to an A2A request: one ADK turn whose events become
// status items ({"status", "content"}) for the ADK A2A executor, plus the
// recognition of ADK's credential requests and of the authorisation URL they
// carry.
//
// The stream never raises an ordinary error: failures end it with one
// "failed" item. A cancellation passes on at once, as out of ADK's own
// Runner.run_async, after the runner's stream has been closed.
#include <exception>
#include <optional>

#include "groups.hpp"
#include "run_scope.hpp"

namespace vesk_agents::agent::google_adk_agent {
namespace {

using rt::Args;
using rt::Param;

constexpr const char* kCredentialRequest = "adk_request_credential";

// str(a) + str(b) + ... as a Python str (texts may hold any code point).
py::str join_texts(std::initializer_list<py::handle> parts) {
    py::list texts;
    for (py::handle p : parts) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

// {"status": status, "content": content}, keys in that order.
py::dict status_item(const char* status, py::handle content) {
    py::dict item;
    item["status"] = py::str(status);
    item["content"] = content;
    return item;
}

// The event's content parts, or None when the event has no content or the
// content has no (or an empty list of) parts.
py::object parts_of(py::handle event) {
    py::object content = rt::attr_or_none(event, "content");
    if (content.is_none()) return py::none();
    py::object parts = rt::attr_or_none(content, "parts");
    if (parts.is_none() || !rt::truthy(parts)) return py::none();
    return parts;
}

// The part's function call when it is ADK's credential request, else None.
py::object credential_request_of(py::handle part) {
    py::object call = rt::attr_or_none(part, "function_call");
    if (call.is_none()) return py::none();
    if (!py::object(rt::attr_or_none(call, "name")).equal(py::str(kCredentialRequest))) return py::none();
    return call;
}

// _handle_auth_event(self, event)
py::object handle_auth_event(Args& a) {
    py::dict content;
    content["message"] = py::str("Authentication required to proceed.");
    content["auth_url"] = rt::call_method(a[0], rt::name("_extract_auth_url_from_event"), a[1]);
    return status_item("auth_required", content);
}

// _handle_tool_calls_event(self, event, tool_calls=None)
py::object handle_tool_calls_event(Args& a) {
    py::object tool_calls = a[2];
    if (tool_calls.is_none()) tool_calls = rt::call_method(a[0], rt::name("_extract_tool_calls_from_event"), a[1]);
    py::list names;
    for (py::handle call : tool_calls) names.append(call.attr("get")("name", py::str("")));
    return status_item("working", join_texts({py::str("Processing with tools: "), py::str(", ").attr("join")(names)}));
}

// _handle_final_response_event(self, event)
py::object handle_final_response_event(Args& a) {
    py::object text = rt::call_method(a[0], rt::name("_extract_text_from_event"), a[1]);
    return status_item("completed", rt::truthy(text) ? text : py::object(py::str("Task completed successfully.")));
}

// _handle_text_content_event(self, event, pending_text): the texts gathered so
// far, joined by one blank, as a working item; the list is emptied once used.
py::object handle_text_content_event(Args& a) {
    py::object pending_text = a[2];
    py::object text = rt::call_method(a[0], rt::name("_extract_text_from_event"), a[1]);
    if (!rt::truthy(text)) return py::none();
    pending_text.attr("append")(text);
    py::object joined = py::str(" ").attr("join")(pending_text);
    if (!rt::truthy(joined)) return py::none();
    py::dict item = status_item("working", joined);
    pending_text.attr("clear")();
    return item;
}

// _process_adk_event(self, event, pending_text) -> (item or None, is_final).
// A credential request wins over everything; an event with function calls is
// progress even when it also reports itself final.
py::object process_adk_event(Args& a) {
    py::object self = a[0], event = a[1];
    if (rt::truthy(rt::call_method(self, rt::name("_check_event_requires_auth"), event))) {
        return py::make_tuple(rt::call_method(self, rt::name("_handle_auth_event"), event), true);
    }
    py::object tool_calls = rt::call_method(self, rt::name("_extract_tool_calls_from_event"), event);
    if (rt::truthy(tool_calls)) {
        return py::make_tuple(rt::call_method(self, rt::name("_handle_tool_calls_event"), event, tool_calls), false);
    }
    py::object is_final_response = rt::attr_or_none(event, "is_final_response");
    if (!is_final_response.is_none() && rt::truthy(is_final_response())) {
        return py::make_tuple(rt::call_method(self, rt::name("_handle_final_response_event"), event), true);
    }
    py::object item = rt::call_method(self, rt::name("_handle_text_content_event"), event, a[2]);
    return py::make_tuple(item, false);
}

// _check_event_requires_auth(self, event): a credential-request call that the
// event lists among its long-running calls (ADK waits for the client there).
py::object check_event_requires_auth(Args& a) {
    py::object event = a[1];
    py::object parts = parts_of(event);
    if (parts.is_none()) return py::bool_(false);
    for (py::handle part : parts) {
        py::object call = credential_request_of(part);
        if (call.is_none()) continue;
        py::object long_running = rt::attr_or_none(event, "long_running_tool_ids");
        if (long_running.is_none() || !rt::truthy(long_running)) continue;
        if (rt::contains(long_running, rt::attr_or_none(call, "id"))) return py::bool_(true);
    }
    return py::bool_(false);
}

// _get_oauth_uri_from_credential(self, credential): credential["oauth2"]["auth_uri"],
// following plain dictionaries only.
py::object get_oauth_uri_from_credential(Args& a) {
    py::object credential = a[1];
    if (!PyDict_Check(credential.ptr())) return py::none();
    py::object oauth2 = credential.attr("get")("oauth2");
    if (!PyDict_Check(oauth2.ptr())) return py::none();
    return oauth2.attr("get")("auth_uri");
}

// _get_auth_uri_from_config(self, auth_config)
py::object get_auth_uri_from_config(Args& a) {
    py::object auth_config = a[1];
    if (!PyDict_Check(auth_config.ptr())) return py::none();
    return rt::call_method(a[0], rt::name("_get_oauth_uri_from_credential"),
                           auth_config.attr("get")("exchanged_auth_credential"));
}

// _extract_auth_url_from_event(self, event): the first usable URL among the
// event's credential requests, else the placeholder DEFAULT_AUTH_URL.
py::object extract_auth_url_from_event(Args& a) {
    py::object self = a[0];
    py::object parts = parts_of(a[1]);
    if (!parts.is_none()) {
        for (py::handle part : parts) {
            py::object call = credential_request_of(part);
            if (call.is_none()) continue;
            py::object args = rt::attr_or_none(call, "args");
            if (args.is_none() || !rt::truthy(args)) continue;
            if (!rt::contains(args, py::str("auth_config"))) continue;
            py::object uri = rt::call_method(self, rt::name("_get_auth_uri_from_config"), args[py::str("auth_config")]);
            if (!uri.is_none() && rt::truthy(uri)) return uri;
        }
    }
    return a.global("DEFAULT_AUTH_URL");
}

// arun_a2a_stream(self, query, configurable=None, **kwargs). The turn runs
// inside `async with self._prepare_run_environment(...)`. There, an ordinary
// failure becomes a "failed" item and a cancellation propagates; an ordinary
// error while entering or leaving the environment ends the stream with one
// setup "failed" item. After a final item the runner's stream is closed.
rt::AsyncGen arun_a2a_stream(Args a) {
    py::object self = a[0], query = a[1], configurable = a[2];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    py::object logger = a.global("logger");

    py::object session_override = rt::truthy(configurable) ? configurable.attr("get")("thread_id") : py::none();
    py::object user_override = kwargs.attr("get")("user_id");
    py::object app_override = kwargs.attr("get")("app_name");

    std::exception_ptr setup_failure;
    py::tuple entered;
    try {
        entered = co_await enter_run_environment(self, query, session_override, user_override, app_override,
                                                 py::str("Processing A2A"));
    } catch (...) {
        setup_failure = rt::caught();
    }

    if (!setup_failure) {
        std::exception_ptr left_by;  // what leaves the block: no ordinary error of the run
        try {
            py::tuple env = run_values(entered[1]);
            py::object session_id = env[1];
            std::optional<py::error_already_set> run_error;
            std::exception_ptr stopped;
            py::object events;
            try {
                bool has_yielded_something = false;
                bool ended_by_final_item = false;
                py::list pending_text;
                events = turn_events(env);
                for (;;) {
                    py::object event = co_await rt::anext(events);
                    if (event.is(rt::exhausted())) break;
                    py::object outcome = rt::call_method(self, rt::name("_process_adk_event"), event, pending_text);
                    py::object item = outcome[py::int_(0)];
                    bool is_final = rt::truthy(outcome[py::int_(1)]);
                    if (!item.is_none()) {
                        has_yielded_something = true;
                        co_yield item;
                    }
                    if (is_final) {
                        ended_by_final_item = true;
                        break;
                    }
                }
                if (!ended_by_final_item && !has_yielded_something) {
                    co_yield status_item("completed",
                                         py::str("No specific response was generated, but the task completed."));
                }
            } catch (...) {
                stopped = rt::caught();
            }
            // The runner's stream (ADK's nested generators with it, in the
            // stream's own context) is closed here, so that its clean-up has
            // run before the stream goes on or ends:
            // after a final item (the events after it are not read), after a
            // failure, a cancellation or the consumer's closing. An ordinary
            // error of the closing counts as the run's unless something
            // stopped the loop already.
            if (events) {
                try {
                    co_await rt::aclose(events);
                } catch (py::error_already_set& e) {
                    if (!rt::is_exception(e)) throw;
                    if (!stopped) stopped = std::current_exception();
                }
            }
            if (stopped) {
                try {
                    std::rethrow_exception(stopped);
                } catch (py::error_already_set& e) {
                    if (rt::is_cancelled(e)) {
                        // The cancellation passes on at once: a consumer that
                        // stops at a final status would not ask for more.
                        logger.attr("warning")(
                            join_texts({py::str("A2A stream canceled for session "), session_id, py::str(".")}));
                        throw;
                    }
                    if (!rt::is_exception(e)) throw;
                    run_error = e;
                }
            }
            if (run_error) {
                py::str message = join_texts({py::str("Error in A2A streaming: "), run_error->value()});
                logger.attr("error")(join_texts({message, py::str(" (Session: "), session_id, py::str(")")}));
                co_yield status_item("failed", message);
            }
        } catch (...) {
            left_by = rt::caught();
        }
        try {
            if (rt::truthy(co_await rt::async_exit(entered[0], left_by))) left_by = nullptr;
            if (left_by) std::rethrow_exception(left_by);
        } catch (py::error_already_set& e) {
            // Cancellation and the consumer's closing pass on unchanged.
            if (!rt::is_exception(e)) throw;
            setup_failure = std::current_exception();
        }
    }

    if (setup_failure) {
        py::object message;
        try {
            std::rethrow_exception(setup_failure);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;  // a cancellation while entering passes unchanged
            message = join_texts({py::str(e.matches(PyExc_ValueError) ? "A2A stream setup error: "
                                                                      : "Unexpected error in A2A stream setup: "),
                                  e.value()});
        }
        logger.attr("error")(message);
        co_yield status_item("failed", message);
    }
    co_return;
}

}  // namespace

void define_a2a_stream(rt::ClassBuilder& c) {
    c.def("arun_a2a_stream", {Param("self"), Param("query"), Param("configurable", py::none()), rt::starstar("kwargs")},
          arun_a2a_stream,
          "Run one query as an ADK turn and stream status items for the A2A executor.\n\n"
          "Items are dictionaries with 'status' ('working', 'completed', 'auth_required' or 'failed')\n"
          "and 'content'; a cancellation passes on at once. configurable['thread_id'] is the session id;\n"
          "the keyword arguments user_id and app_name override the user id and the application name.");
    c.def("_handle_auth_event", {Param("self"), Param("event")}, handle_auth_event,
          "The 'auth_required' item of a credential-request event.");
    c.def("_handle_tool_calls_event", {Param("self"), Param("event"), Param("tool_calls", py::none())},
          handle_tool_calls_event,
          "The 'working' item naming the tools an event calls (extracted when tool_calls is None).");
    c.def("_handle_final_response_event", {Param("self"), Param("event")}, handle_final_response_event,
          "The 'completed' item of a final-response event.");
    c.def("_handle_text_content_event", {Param("self"), Param("event"), Param("pending_text")},
          handle_text_content_event, "The 'working' item of an event's text, or None when it has none.");
    c.def("_process_adk_event", {Param("self"), Param("event"), Param("pending_text")}, process_adk_event,
          "Turn one ADK event into (item or None, is_final).");
    c.def("_check_event_requires_auth", {Param("self"), Param("event")}, check_event_requires_auth,
          "Whether the event is ADK's request for user credentials.");
    c.def("_get_oauth_uri_from_credential", {Param("self"), Param("credential")}, get_oauth_uri_from_credential,
          "The OAuth2 authorisation URI of a credential dictionary, or None.");
    c.def("_get_auth_uri_from_config", {Param("self"), Param("auth_config")}, get_auth_uri_from_config,
          "The authorisation URI of an auth-config dictionary's exchanged credential, or None.");
    c.def("_extract_auth_url_from_event", {Param("self"), Param("event")}, extract_auth_url_from_event,
          "The authorisation URL of a credential-request event, else DEFAULT_AUTH_URL.");
}

}  // namespace vesk_agents::agent::google_adk_agent
