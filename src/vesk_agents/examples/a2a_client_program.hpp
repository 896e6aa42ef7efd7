// What the example A2A clients share: the local discovery address of a port,
// the discovery configuration, the first discovered card, the assistant
// instructions and module texts, and how a failed exchange ends the program.
#pragma once

#include <string_view>

#include "program_support.hpp"

namespace examples {

inline constexpr const char* kWeatherQuery = "What is the weather in Jakarta?";
inline constexpr const char* kAssistantInstructionOneLine =
    "You are a helpful assistant that can help with various tasks by delegating to specialized agents.";
inline constexpr const char* kAssistantInstruction =
    "You are a helpful assistant that can help with various tasks\n        by delegating to specialized agents.";
inline constexpr const char* kClientMainDoc =
    "Main function demonstrating the General Assistant agent with A2A capabilities.";
inline constexpr const char* kStreamingClientMainDoc =
    "Main function demonstrating the General Assistant agent with streaming A2A capabilities.";

// The module text of a General Assistant client on `agent_class`, with its
// points 3 and 4 (formatted by Python: GCC 12 warns wrongly about
// std::string concatenation of long literals).
inline py::str client_doc(const char* agent_class, const char* item3, const char* item4) {
    return py::str("Example of a General Assistant {} that can delegate tasks to specialized agents.\n\n"
                   "This example demonstrates:\n"
                   "1. Configuring A2A settings for a client agent.\n"
                   "2. Creating a general assistant agent that can help with various queries.\n{}\n{}")
        .format(agent_class, item3, item4);
}
inline py::str delegating_client_doc(const char* agent_class) {
    return client_doc(agent_class, "3. Delegating specific tasks to specialized agents via A2A.",
                      "4. Handling responses and providing relevant advice.");
}
inline py::str streaming_client_doc(const char* agent_class) {
    return client_doc(agent_class, "3. Delegating specific tasks to specialized agents via A2A with streaming.",
                      "4. Handling streaming responses and providing relevant advice.");
}

// The General Assistant agents of the clients, one per agent class (a module
// global): GoogleADKAgent `name` on Gemini, with at most five iterations;
// LangGraphAgent "AssistantAgent" and LangChainAgent "AssistantAgentLangChain"
// on `model` (a chat model or a model id). None has tools of its own.
inline py::object adk_assistant(const rt::Args& a, const char* name) {
    return a.global("GoogleADKAgent")(py::arg("name") = name, py::arg("instruction") = kAssistantInstructionOneLine,
                                      py::arg("model") = "gemini-2.0-flash", py::arg("tools") = py::list(),
                                      py::arg("max_iterations") = 5);
}
inline py::object langgraph_assistant(const rt::Args& a, py::handle model) {
    return a.global("LangGraphAgent")(py::arg("name") = "AssistantAgent",
                                      py::arg("instruction") = kAssistantInstruction, py::arg("model") = model,
                                      py::arg("tools") = py::list());
}
inline py::object langchain_assistant(py::handle agent_class, py::handle model) {
    return agent_class(py::arg("name") = "AssistantAgentLangChain", py::arg("instruction") = kAssistantInstruction,
                       py::arg("model") = model);
}
inline py::object langchain_assistant(const rt::Args& a, py::handle model) {
    return langchain_assistant(a.global("LangChainAgent"), model);
}

// What a client module binds beside its text, its agent class,
// A2AClientConfig and `main`.
struct ClientNames {
    bool json = false;        // the json module, for logging whole results
    bool task_state = false;  // TaskState of a2a.types, for reading stream chunks
    bool chat_model = false;  // ChatOpenAI, for a model the program builds
    bool logger = false;      // LoggerManager and the module's `logger`
};

// The module's `logger`, from LoggerManager (bound too).
inline void bind_logger(rt::Scope& m) {
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
}

// A client module's names before its `main`, in the order the programs bind
// them: the text, the modules (asyncio with `streaming`), TaskState,
// ChatOpenAI, the agent class from its module, A2AClientConfig, the logger.
inline void client_imports(rt::Scope& m, const char* agent_class, bool streaming, ClientNames names) {
    m.set("__doc__", streaming ? streaming_client_doc(agent_class) : delegating_client_doc(agent_class));
    if (streaming) m.set("asyncio", rt::import("asyncio"));
    if (names.json) m.set("json", rt::import("json"));
    if (names.task_state) m.from_import("a2a.types", {"TaskState"});
    if (names.chat_model) m.from_import("langchain_openai", {"ChatOpenAI"});
    bool adk = std::string_view(agent_class) == "GoogleADKAgent";
    m.from_import(adk ? "vesk_agents.agent.google_adk_agent" : "vesk_agents.agent", {agent_class});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    if (names.logger) bind_logger(m);
}

// The main-program guard of a synchronous entry: calls `entry()` once.
inline void call_when_main(rt::Scope& m, const char* entry) {
    if (m.module_name() == "__main__") m.get(entry)();
}

// A whole General Assistant client module on `agent_class`: its names and
// `main`, run when the module is the main program. A synchronous `main`
// sends and answers once; a coroutine streams (and binds asyncio).
inline void client_module(rt::Scope& m, const char* agent_class, rt::SyncImpl main, ClientNames names = {}) {
    client_imports(m, agent_class, false, names);
    m.def("main", {}, main, kClientMainDoc, py::none());
    call_when_main(m, "main");
}
inline void client_module(rt::Scope& m, const char* agent_class, rt::CoroImpl main, ClientNames names = {}) {
    client_imports(m, agent_class, true, names);
    m.def("main", {}, main, kStreamingClientMainDoc, py::none());
    run_when_main(m, "main");
}

// The address a client discovers a local server at: "http://localhost:<port>".
inline py::str discovery_address(int port) { return py::str("http://localhost:{}").format(port); }

// A2AClientConfig(discovery_urls=[<the discovery address of port>]).
inline py::object client_config(py::handle config_class, int port) {
    py::list urls;
    urls.append(discovery_address(port));
    return config_class(py::arg("discovery_urls") = urls);
}
inline py::object client_config(const rt::Args& a, int port) { return client_config(a.global("A2AClientConfig"), port); }

// The cards `agent` discovers at the port's local address.
inline py::object discover(const rt::Args& a, py::handle agent, int port) {
    return agent.attr("discover_agents")(client_config(a, port));
}

// The first discovered card. With none (no server listening, or no valid
// card) the program ends here, naming where it looked, before sending.
inline py::object first_card(py::handle cards, int port) {
    if (py::len(cards) == 0) {
        report_error(py::str("No agent card found at {}: start its A2A server first.").format(discovery_address(port)));
        exit_failed();
    }
    return cards[py::int_(0)];
}

// The names of a card's skills, in the card's order.
inline py::list skill_names(py::handle card) {
    py::list names;
    for (py::handle skill : card.attr("skills")) names.append(skill.attr("name"));
    return names;
}

// A result or stream chunk that reports a failure: the connector's error form,
// or a task the server failed.
inline bool is_failed_result(py::handle result) {
    py::object status = result.attr("get")("status");
    py::object state = result.attr("get")("task_state");
    return status.equal(py::str("error")) || state.equal(py::str("failed"));
}

// The single-message exchange of the logging clients: discover, log the
// query, send it to the first card, log the whole result as indented JSON
// (followed by `after_json`) and the answer; a failed exchange ends the
// program with a failure status after those lines.
inline void send_and_log(const rt::Args& a, py::handle agent, int port, const char* after_json) {
    py::object cards = discover(a, agent, port);
    py::object logger = a.global("logger");
    logger.attr("info")(py::str("Processing Query: {}").format(kWeatherQuery));
    py::object response = agent.attr("send_to_agent")(first_card(cards, port), kWeatherQuery);
    logger.attr("info")(py::str("Raw response: \n\n{}{}").format(
        a.global("json").attr("dumps")(response, py::arg("indent") = 4), after_json));
    logger.attr("info")(py::str("Agent Response: {}").format(response[py::str("content")]));
    if (is_failed_result(response)) exit_failed();
}

// The single-message exchange of the printing clients: discover, send the
// query to the first card and print the answer.
inline void send_and_print(const rt::Args& a, py::handle agent, int port) {
    py::object cards = discover(a, agent, port);
    py::object response = agent.attr("send_to_agent")(first_card(cards, port), py::arg("message") = kWeatherQuery);
    print(response[py::str("content")]);
    if (is_failed_result(response)) exit_failed();
}

// The streaming exchange of the logging clients: logs the query, then the
// content of every working chunk as it arrives, and collects the content of
// completed chunks as the answer, logged at the end and returned. A stream
// that failed is also reported on standard error and ends the program with a
// failure status after the answer line.
inline rt::Coro stream_and_log(py::object logger, py::object agent, py::object cards, py::object task_state,
                               int port) {
    logger.attr("info")(py::str("Processing Query: {}").format(kWeatherQuery));
    py::object stream = agent.attr("astream_to_agent")(py::arg("agent_card") = first_card(cards, port),
                                                       py::arg("message") = kWeatherQuery);
    py::str agent_result("");
    py::object failure = py::none();
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        py::object state = chunk.attr("get")("task_state");
        py::object content = chunk.attr("get")("content", "");
        if (is_failed_result(chunk)) failure = content;
        if (state.equal(task_state.attr("working")) && rt::truthy(content)) {
            logger.attr("info")(py::str("Event Working: {}").format(content));
        } else if (state.equal(task_state.attr("completed")) && rt::truthy(content)) {
            agent_result = py::str(agent_result + content);
        }
    }
    logger.attr("info")(py::str("Agent Response: {}").format(agent_result));
    if (!failure.is_none()) {
        report_error(failure);
        exit_failed();
    }
    co_return agent_result;
}
// The same on the cards `agent` discovers at the port's local address, with
// the module's `logger` and TaskState.
inline rt::Coro stream_and_log(const rt::Args& a, py::object agent, int port) {
    py::object cards = discover(a, agent, port);
    return stream_and_log(a.global("logger"), agent, cards, a.global("TaskState"), port);
}

// The streaming exchange of the printing clients: one printed line per chunk,
// its content; a failed stream ends the program with a failure status.
inline rt::Coro stream_and_print(py::object agent, py::object cards, int port) {
    py::object stream = agent.attr("astream_to_agent")(py::arg("agent_card") = first_card(cards, port),
                                                       py::arg("message") = kWeatherQuery);
    bool failed = false;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        print(chunk.attr("get")("content", ""));
        failed = failed || is_failed_result(chunk);
    }
    if (failed) exit_failed();
    co_return py::none();
}
// The same on the cards `agent` discovers at the port's local address.
inline rt::Coro stream_and_print(const rt::Args& a, py::object agent, int port) {
    py::object cards = discover(a, agent, port);
    return stream_and_print(agent, cards, port);
}

// The delegation of the client agents: discover the cards at the port's
// address and register them all as tools of `agent`, so that its next `run`
// can call the remote agents. With no card (no server listening) registration
// only logs that there is nothing to register and the run answers on the
// local model alone: these clients never index the card list.
inline void discover_and_register(const rt::Args& a, py::handle agent, int port) {
    agent.attr("register_a2a_agents")(discover(a, agent, port));
}

// The delegating run of the logging client agents: log the query, run it on
// `agent` and log the final answer.
inline void run_and_log(const rt::Args& a, py::handle agent) {
    py::object logger = a.global("logger");
    logger.attr("info")(py::str("Processing Query: {}").format(kWeatherQuery));
    py::object response = agent.attr("run")(kWeatherQuery);
    logger.attr("info")(py::str("Assistant Agent Response: {}").format(response[py::str("output")]));
}

}  // namespace examples
