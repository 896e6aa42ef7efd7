// BaseAgent as an A2A client: agent-card discovery over HTTP, and messages
// to remote agents through the A2A connector.
#include <exception>
#include <optional>

#include "groups.hpp"

namespace vesk_agents::agent::base_agent {

namespace {

using rt::Args;
using rt::Param;

// Starts with a slash, so the base URL must have its trailing slashes removed before the two are
// joined.
constexpr const char* kWellKnownCardPath = "/.well-known/agent.json";

// The connector loads when a message is sent, not with this module.
py::object a2a_connector() { return rt::import_from("vesk_agents.utils.a2a_connector", "A2AConnector"); }

// One base URL: fetch its card and append it to `cards`. A failure of this
// URL is logged and leaves it out; interruptions propagate.
void discover_one(py::handle client, py::handle base_url, py::list& cards, py::handle AgentCard, py::handle logger) {
    // Declared outside the try because the parsing step below uses the response and both texts.
    // Fetching and parsing have separate handlers so that the log tells an unreachable URL from a
    // bad card.
    py::str url_text;
    py::str card_url;
    py::object response;
    try {
        url_text = py::str(base_url);
        // rstrip removes all trailing slashes: "base" and "base//" both give
        // "base/.well-known/agent.json".
        card_url = rt::cat({base_url.attr("rstrip")("/"), kWellKnownCardPath});
        response = client.attr("get")(card_url);
        // Turns an HTTP error status into an exception; without it the body of an error page would
        // go on to card parsing.
        response.attr("raise_for_status")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("error")(rt::cat({"Unexpected error discovering agents from ", base_url, ": ", e.value()}));
        return;
    }
    try {
        // Validation comes before the append, so a body that is not JSON or does not fit AgentCard
        // adds nothing to the list.
        py::object card = AgentCard.attr("model_validate")(response.attr("json")());
        cards.append(card);
        logger.attr("info")(rt::cat({"Successfully discovered agent '", card.attr("name"), "' at ", url_text}));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("error")(rt::cat({"Error parsing agent card from ", card_url, ": ", e.value()}));
    }
}

// URLs are fetched one after another, and the cards come back in URL order. A failed URL just
// shortens the list, so the result can be empty without an exception, and a URL listed twice is
// fetched twice.
py::object discover_agents(Args& a) {
    py::object a2a_config = a[1];
    py::object logger = a.global("logger");
    py::list cards;
    py::object urls = a2a_config.is_none() ? py::object(py::none()) : rt::attr_or_none(a2a_config, "discovery_urls");
    if (urls.is_none() || !rt::truthy(urls)) {
        logger.attr("debug")("No discovery URLs configured");
        return cards;
    }
    py::object options_model = rt::attr_or_none(a2a_config, "httpx_client_options");
    // Leaving out None values lets httpx apply its own defaults. This matters for timeout, where
    // an explicit None switches the timeout off.
    py::dict options = options_model.is_none()
                           ? py::dict()
                           : py::dict(options_model.attr("model_dump")(py::arg("exclude_none") = true));

    // `with httpx.Client(**options) as client:` — the client is closed on
    // every path, interruptions included.
    py::object AgentCard = a.global("AgentCard");
    // One client serves all the URLs, so its options and pooled connections are shared between the
    // requests.
    rt::with(a.global("httpx").attr("Client")(**options), [&](py::object client) {
        for (py::handle base_url : urls) discover_one(client, base_url, cards, AgentCard, logger);
    });

    py::list lines;
    Py_ssize_t position = 0;
    for (py::handle card : cards) {
        // The increment comes before the value is used, so numbering starts at 1 and position ends
        // as the number of cards. Cards A and B give "1. A" and "2. B", and the log line below
        // reports 2.
        lines.append(py::str("{}. {}").format(++position, card.attr("name")));
    }
    py::str agent_list = py::str("\n").attr("join")(lines);
    logger.attr("info")(rt::cat({"Discovered agents (", py::int_(position), " Agents): \n", agent_list}));
    return cards;
}

// Blocks until the connector returns. A RuntimeError, including its subclasses, is raised again as
// a plain RuntimeError that names this agent and keeps the original as its cause; other exceptions
// pass unchanged.
py::object send_to_agent(Args& a) {
    py::object self = a[0], agent_card = a[1], message = a[2];
    py::dict kwargs = a[3];
    try {
        return a2a_connector().attr("send_to_agent")(agent_card, message, **kwargs);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        rt::Handling h(e);
        rt::raise_from(PyExc_RuntimeError,
                       rt::cat({"Agent '", self.attr("name"), "': Error in sync 'send_to_agent'. Original error: ",
                                e.value()}),
                       e);
    }
}

// Args is taken by value so that the coroutine frame owns the arguments, since the body may still
// be running after the call that created it has returned. Unlike the blocking version, connector
// errors reach the awaiting caller without the agent's name added.
rt::Coro asend_to_agent(Args a) {
    py::dict kwargs = a[3];
    py::object result = co_await a2a_connector().attr("asend_to_agent")(a[1], a[2], **kwargs);
    co_return result;
}

// Chunks pass through unchanged and in order; nothing is sent before the
// caller asks for the first one.
rt::AsyncGen astream_to_agent(Args a) {
    py::dict kwargs = a[3];
    // There is no handler here, so an error in mid-stream reaches the consumer after the chunks
    // already delivered.
    RT_YIELD_ALL(a2a_connector().attr("astream_to_agent")(a[1], a[2], **kwargs));
    co_return;
}

}  // namespace

void define_remote(rt::ClassBuilder& c) {
    py::dict g = py::reinterpret_borrow<py::dict>(c.globals());
    py::object Any = g["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object message_t = rt::import("typing").attr("Union")[py::make_tuple(str_t, dict_str_any)];
    py::object card_t = g["AgentCard"];
    // The three send operations share this parameter list, which is why each reads the card from
    // a[1], the message from a[2] and the extra keywords as a dictionary from a[3]. A change to
    // the order affects all three.
    rt::Params send_params = {Param("self"), Param("agent_card").ann(card_t), Param("message").ann(message_t),
                              rt::starstar("kwargs").ann(Any)};

    // Registered as a class method, so discovery needs no agent instance and a[0] is the class.
    // Extra keywords are accepted but not read.
    c.class_method("discover_agents", {Param("cls"), Param("a2a_config").ann(g["A2AClientConfig"]),
                                       rt::starstar("kwargs").ann(Any)},
                   discover_agents,
                   "Fetch the agent cards published at \"/.well-known/agent.json\" under each discovery URL.",
                   rt::type(PyList_Type)[card_t]);
    c.def("send_to_agent", send_params, send_to_agent,
          "Send a message to a remote agent and return its result dictionary (blocking).", dict_str_any);
    c.def("asend_to_agent", send_params, asend_to_agent,
          "Send a message to a remote agent and return its result dictionary.", dict_str_any);
    c.def("astream_to_agent", send_params, astream_to_agent,
          "Send a message to a remote agent and yield its result dictionaries as they arrive.",
          rt::import("collections.abc").attr("AsyncGenerator")[py::make_tuple(dict_str_any, py::none())]);
}

}  // namespace vesk_agents::agent::base_agent
