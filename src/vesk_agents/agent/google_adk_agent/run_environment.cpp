// GoogleADKAgent: the run environment every run enters for one ADK turn (the
// agent's MCP tools, the run's session, a Runner and the user's message), and
// a hand-built InvocationContext as a second way to start an invocation.
#include <string>

#include "groups.hpp"
#include "run_scope.hpp"

namespace vesk_agents::agent::google_adk_agent {

namespace {

using rt::Args;
using rt::Param;

// Sessions are looked up by app name, user id and session id together. _create_invocation_context
// passes these two defaults and a run without overrides falls back to them, so both reach the same
// session for the same id. Changing either one cuts such runs off from sessions stored under the
// old pair.
constexpr const char* kDefaultUserId = "default_user";
constexpr const char* kDefaultAppName = "vesk_agents_app";

// Content(role="user", parts=[Part(text=query)]): the query as it came, untrimmed.
py::object user_content(const Args& a, py::handle query) {
    py::object part = rt::call(a.global("Part"), {}, {{"text", query}});
    py::list parts;
    parts.append(part);
    return rt::call(a.global("Content"), {}, {{"role", rt::name("user")}, {"parts", parts}});
}

// ADK 0.5's in-memory create_session replaces a session it already holds, so
// a caller continuing a conversation under the same id would lose its
// history: an existing session is reused, only a new id creates one.
py::object existing_or_new_session(py::handle service, py::handle app_name, py::handle user_id, py::handle session_id,
                                   py::handle state = py::handle()) {
    // The service is called without awaiting, so its get_session and create_session must be
    // synchronous. All three keys must match: the same session id under another user id is a
    // different session and gets created anew.
    py::object found = rt::call(service.attr("get_session"), {},
                                {{"app_name", app_name}, {"user_id", user_id}, {"session_id", session_id}});
    if (!found.is_none()) return found;
    // A handle left at its default is null and tests false, which is not the same as Python's
    // None: passing py::none() would enter this branch. The state only seeds a new session, since
    // one found above has already been returned with the state it holds.
    if (state) {
        return rt::call(service.attr("create_session"), {},
                        {{"app_name", app_name}, {"user_id", user_id}, {"session_id", session_id}, {"state", state}});
    }
    return rt::call(service.attr("create_session"), {},
                    {{"app_name", app_name}, {"user_id", user_id}, {"session_id", session_id}});
}

// Unlike the run environment, this writes the query into the session itself, as an event, and puts
// the same content object into the context. Calling it again with the same session_id adds a
// further event to the existing history.
rt::Coro create_invocation_context(Args a) {
    py::object self = a[0], query = a[1], session_id = a[2];
    py::object content = user_content(a, query);
    py::object state = rt::call(a.global("State"), {}, {{"value", py::dict()}, {"delta", py::dict()}});
    py::object service = self.attr("session_service");
    py::object session = existing_or_new_session(service, py::str(kDefaultAppName), py::str(kDefaultUserId),
                                                 session_id, state.attr("to_dict")());
    py::object event = rt::call(a.global("Event"), {},
                                {{"author", rt::name("USER")},
                                 {"content", content},
                                 {"timestamp", a.global("time").attr("time")()}});
    rt::call(service.attr("append_event"), {}, {{"session", session}, {"event", event}});
    a.global("logger").attr("debug")(
        rt::cat({"Created session ", session_id, " for query: '", query, "'"}));
    py::object context = rt::call(a.global("InvocationContext"), {},
                                  {{"invocation_id", a.global("new_invocation_context_id")()},
                                   {"agent", self.attr("adk_native_agent")},
                                   {"session", session},
                                   {"session_service", service},
                                   {"user_content", content},
                                   {"run_config", a.global("RunConfig")()}});
    co_return context;
}

// The body of the asynccontextmanager: everything happens on entry; leaving
// releases nothing, and an error raised in the caller's block comes back out
// of the co_yield unchanged.
rt::AsyncGen prepare_run_environment(Args a) {
    py::object self = a[0], query = a[1], log_prefix = a[5];
    // A missing attribute and None are treated alike. The check comes before the MCP load, so an
    // agent without a native agent fails before a client is made or a session is created.
    if (!rt::truthy(rt::attr_or_none(self, "adk_native_agent")))
        rt::raise(PyExc_ValueError, "ADK Native agent not initialized.");
    // The load replaces adk_native_agent, so it has to finish before the Runner below reads that
    // attribute. If it raises, entry fails with that error and no session has been created yet.
    if (rt::truthy(self.attr("mcp_config"))) co_await self.attr("_register_mcp_tools")();

    // None and an empty string both count as absent. With no overrides, each entry gets a fresh
    // random session id and therefore an empty conversation, while the user id and app name become
    // "default_user" and "vesk_agents_app".
    py::object session_id =
        rt::truthy(a[2]) ? a[2] : py::object(py::str(a.global("uuid").attr("uuid4")()));
    py::object user_id = rt::truthy(a[3]) ? a[3] : py::object(py::str(kDefaultUserId));
    py::object app_name = rt::truthy(a[4]) ? a[4] : py::object(py::str(kDefaultAppName));
    a.global("logger").attr("info")(rt::cat({log_prefix, " query: '", query, "' with session ", session_id, ", user ",
                                             user_id, ", app ", app_name}));

    py::object content = user_content(a, query);
    py::object service = self.attr("session_service");
    // The returned session is dropped on purpose: the Runner is given the same service and app
    // name and finds the session by its ids when the turn starts, so it must exist by then.
    existing_or_new_session(service, app_name, user_id, session_id);
    // Built over the native agent as it is now; nothing was awaited since the
    // MCP load above, so it is the one that load produced.
    py::object runner = rt::call(a.global("Runner"), {},
                                 {{"agent", self.attr("adk_native_agent")},
                                  {"app_name", app_name},
                                  {"session_service", service}});
    // The order is a contract, because turn_events reads these values by position: 1 is the
    // session id and 2 the user id, both strings, so swapping them would go unnoticed here.
    // asynccontextmanager requires exactly one yield.
    co_yield py::make_tuple(runner, session_id, user_id, content);
    co_return;
}

}  // namespace

// The arguments are taken by value so that the coroutine frame keeps them alive across the await.
// If entering raises, the caller receives no pair and has no environment to leave.
rt::Coro enter_run_environment(py::object self, py::object query, py::object session_id_override,
                               py::object user_id_override, py::object app_name_override, py::object log_prefix) {
    py::object manager = rt::call(self.attr("_prepare_run_environment"), {query},
                                  {{"session_id_override", session_id_override},
                                   {"user_id_override", user_id_override},
                                   {"app_name_override", app_name_override},
                                   {"log_prefix", log_prefix}});
    py::object entered = co_await rt::async_enter(manager);
    co_return entered;
}

// Any iterable of four values is accepted, such as a list. PySequence_Tuple returns a new
// reference, which reinterpret_steal takes over, or null with a Python error set, which is
// rethrown.
py::tuple run_values(py::handle entered) {
    PyObject* values = PySequence_Tuple(entered.ptr());
    if (!values) throw py::error_already_set();
    py::tuple result = py::reinterpret_steal<py::tuple>(values);
    // turn_events indexes up to 3 without checking, so the size is settled here; three values, for
    // example, end in a ValueError saying "got 3".
    if (result.size() != 4)
        rt::raise(PyExc_ValueError, "the run environment provides 4 values (runner, session_id, user_id, "
                                    "user_content), got " + std::to_string(result.size()));
    return result;
}

py::object turn_events(const py::tuple& env) {
    py::object events = rt::call(env[0].attr("run_async"), {},
                                 {{"user_id", env[2]}, {"session_id", env[1]}, {"new_message", env[3]}});
    return rt::own_context_stream(events, "google.adk.");
}

void define_run_environment(rt::ClassBuilder& c) {
    py::handle str_type = rt::type(PyUnicode_Type);
    py::object optional_str = rt::import("typing").attr("Optional")[str_type];
    c.def("_create_invocation_context", {Param("self"), Param("query").ann(str_type), Param("session_id").ann(str_type)},
          create_invocation_context,
          "Create a session holding the query as a user event and return an InvocationContext over it.");
    // The decorator turns the generator into a manager that enter_run_environment can enter. The
    // parameter order fixes the indices the body uses, from a[2] for session_id_override to a[5]
    // for log_prefix, so the two must change together.
    c.decorated(rt::import("contextlib").attr("asynccontextmanager"), "_prepare_run_environment",
                {Param("self"), Param("query").ann(str_type), Param("session_id_override", py::none()).ann(optional_str),
                 Param("user_id_override", py::none()).ann(optional_str),
                 Param("app_name_override", py::none()).ann(optional_str),
                 Param("log_prefix", "Processing").ann(str_type)},
                prepare_run_environment,
                "Set up one ADK turn and provide (runner, session_id, user_id, user_content).\n\n"
                "Loads the tools of configured MCP servers, settles the session id, user id and app name\n"
                "(defaults for empty values), makes sure the session exists and builds a Runner over the\n"
                "native agent.");
}

}  // namespace vesk_agents::agent::google_adk_agent
