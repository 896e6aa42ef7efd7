// One agent drawing tools from two kinds of server: the weather-forecast tool
// of the SSE demo MCP server and the stock agent served over A2A, which
// becomes one tool. Each connected server is tested once; a test that fails
// is reported and the next one runs, and the program then ends with a failure
// status.
#include "program_support.hpp"

namespace {

using rt::Args;
using rt::Param;

// The port constants only give the module globals A2A_SERVER_PORT and MCP_SERVER_PORT their first
// values. The connection steps read the globals on each call, so a value changed there is the one
// used.
constexpr int kA2AServerPort = 8002;
constexpr int kMcpServerPort = 8000;
constexpr const char* kWeatherQuery = "What's the weather forecast for tomorrow in London?";

// Runs `body` inside the guard of one step: an ordinary error is caught and
// printed by `on_error`; an interrupt or a system exit passes through.
template <class Body, class OnError>
py::object guarded(Body body, OnError on_error) {
    // Whichever callable finishes supplies the step's result: `body` on success, `on_error` after
    // an ordinary error. Both are plain functions, so neither can await anything.
    try {
        return body();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        return on_error(e);
    }
}

// A connection step: a failure to connect is reported and the program goes
// on without the `kind` server's tools.
template <class Body>
py::object connection_step(const char* kind, Body body) {
    // The false returned here is what run_integration stores for the server, and it makes that
    // server's test be skipped. A failed connection is not added to _failed_tests.
    return guarded(body, [&](py::error_already_set& e) -> py::object {
        examples::print(py::str("⚠️ Failed to connect to {} server: {}").format(kind, e.value()));
        examples::print(py::str("Continuing without {} tools...").format(kind));
        return py::bool_(false);
    });
}

// Only the length of the list matters, so the value appended is arbitrary. run_integration looks
// at it once both tests have had their turn.
void mark_failed(const Args& a) { a.global("_failed_tests").attr("append")(py::int_(1)); }

// A test step that failed: counted, then reported as "❌ Error testing <what>: <error>".
void test_failed(const Args& a, const char* what, py::handle error) {
    mark_failed(a);
    examples::print(py::str("❌ Error testing {}: {}").format(what, error));
}

// Returns a pair: the agent, still without tools, and a record of which servers are connected. The
// connection steps later add tools to this same agent object.
rt::Coro create_agent(Args a) {
    py::object key = a.global("os").attr("environ").attr("get")("OPENAI_API_KEY");
    // An unset variable and an empty one are both refused. The ValueError is not guarded here; it
    // ends the whole run through the handler in run_integration.
    if (!rt::truthy(key)) rt::raise(PyExc_ValueError, "OPENAI_API_KEY environment variable not set");
    examples::print("\nCreating LangGraphAgent...");
    py::object model = a.global("ChatOpenAI")(py::arg("model") = a.global("MODEL_NAME"), py::arg("temperature") = 0,
                                              py::arg("openai_api_key") = key);
    py::object agent = a.global("LangGraphAgent")(
        py::arg("name") = "IntegrationAgent",
        py::arg("instruction") = "You are a helpful assistant that can use various tools.\n"
                                 "        For stock-related queries (price, news, etc.), use the StockAgent tool.\n"
                                 "        For weather-related queries, use the get_weather_forecast tool.\n"
                                 "        Choose the appropriate tool based on the user's request.",
        py::arg("model") = model, py::arg("tools") = py::list());
    // The record is a new dictionary for each call, and both entries start as false until the
    // connection steps report back.
    py::dict connected;
    connected["mcp"] = false;
    connected["a2a"] = false;
    co_return py::make_tuple(agent, connected);
}

// The lambda captures the locals by reference. That works because connection_step runs it to
// completion, without suspending, before this coroutine returns.
rt::Coro connect_to_mcp_server(Args a) {
    py::object agent = a[0];
    py::object name = a.global("MCP_AGENT_NAME");
    co_return connection_step(
        "MCP", [&]() -> py::object {
            examples::print(py::str("\nConnecting to MCP server on port {}...").format(a.global("MCP_SERVER_PORT")));
            py::dict server;
            server["url"] = py::str("http://localhost:{}/sse").format(a.global("MCP_SERVER_PORT"));
            server["transport"] = "sse";
            server["api_key"] = "";
            py::dict config;
            config[name] = server;
            agent.attr("add_mcp_server")(config);
            examples::print(py::str("✅ Successfully connected to MCP server: {}").format(name));
            return py::bool_(true);
        });
}

rt::Coro connect_to_a2a_server(Args a) {
    py::object agent = a[0];
    co_return connection_step(
        "A2A", [&]() -> py::object {
            examples::print(py::str("\nConnecting to A2A server on port {}...").format(a.global("A2A_SERVER_PORT")));
            py::list urls;
            urls.append(py::str("http://localhost:{}").format(a.global("A2A_SERVER_PORT")));
            py::object config = a.global("A2AClientConfig")(py::arg("discovery_urls") = urls);
            examples::print("Discovering A2A agents...");
            py::object cards = agent.attr("discover_agents")(config);
            examples::print(py::str("Discovered {} A2A agents").format(py::len(cards)));
            // Finding no agent raises nothing, so it needs its own false result; otherwise
            // cards[0] below would be read from an empty list.
            if (py::len(cards) == 0) {
                examples::print("⚠️ No A2A agents discovered");
                return py::bool_(false);
            }
            examples::print(py::str("Registering A2A agent: {}").format(cards[py::int_(0)].attr("name")));
            // All discovered cards are registered, although the line above names only the first.
            agent.attr("register_a2a_agents")(cards);
            examples::print("✅ Successfully registered A2A agent");
            return py::bool_(true);
        });
}

// The question goes to the agent as prose, so the model has to choose the forecast tool itself.
// test_stock_agent, in contrast, calls its tool without the model of this agent.
rt::Coro test_mcp_weather_tool(Args a) {
    examples::print("\n=== Testing MCP Weather Tool ===");
    examples::print("\nQuery: ", kWeatherQuery);
    // The outcome is a pair of result and error, where the error is None on success. With the
    // failure held as a value, the report needs no catch block around the await.
    py::tuple outcome = co_await examples::awaited_or_error(a[0].attr("arun")(kWeatherQuery));
    if (outcome[1].is_none()) {
        examples::print(py::str("✅ Response: {}").format(outcome[0].attr("get")("output", "No output")));
    } else {
        test_failed(a, "MCP weather tool", outcome[1]);
    }
    co_return py::none();
}

rt::Coro test_stock_agent(Args a) {
    examples::print("\n=== Testing Stock Agent ===");
    py::object tool = py::none();
    // The tool is found by comparing names with A2A_AGENT_NAME, "StockAgent" by default, and the
    // first match wins. An agent registered under another name is not found.
    for (py::handle candidate : a[0].attr("resolved_tools")) {
        if (py::object(candidate.attr("name")).equal(a.global("A2A_AGENT_NAME"))) {
            // The loop variable is only a borrowed handle, so a reference of its own is taken to
            // keep the tool alive after the loop.
            tool = py::reinterpret_borrow<py::object>(candidate);
            break;
        }
    }
    // Without the tool the test stops before any call; this path prints a warning and does not go
    // through test_failed.
    if (tool.is_none()) {
        examples::print("⚠️ StockAgent tool not found in agent's tools");
        co_return py::none();
    }
    examples::print("\nQuery: What is the current stock price of AAPL?");
    py::dict input;
    input["query"] = "Get current stock price for AAPL";
    py::tuple outcome = co_await examples::awaited_or_error(tool.attr("arun")(input));
    if (outcome[1].is_none()) {
        examples::print(py::str("✅ Response: {}").format(outcome[0]));
    } else {
        test_failed(a, "Stock Agent", outcome[1]);
        // The one-line report gives only the error's text; this adds the stack, which Python
        // writes to standard error by default.
        rt::import("traceback").attr("print_exception")(outcome[1]);
    }
    co_return py::none();
}

// The steps are called through the module's globals rather than as C++ functions, so each call
// uses whatever the module holds under that name. The order matters: the agent comes first, then
// both connections, and only then the tests.
rt::Coro run_integration(Args a) {
    py::object error = py::none();
    try {
        py::object created = co_await a.global("create_agent")();
        py::object agent = created[py::int_(0)];
        py::object connected = created[py::int_(1)];
        connected[py::str("mcp")] = co_await a.global("connect_to_mcp_server")(agent);
        connected[py::str("a2a")] = co_await a.global("connect_to_a2a_server")(agent);
        // One connected server is enough to go on: with mcp false and a2a true, the weather test
        // is skipped and the stock test runs. Only two false entries end the run here.
        if (!rt::truthy(rt::import("builtins").attr("any")(connected.attr("values")()))) {
            examples::print("❌ Error: Could not connect to any servers. Exiting...");
            examples::exit_failed();
        }
        if (rt::truthy(connected[py::str("mcp")])) {
            co_await a.global("test_mcp_weather_tool")(agent);
        } else {
            examples::print("\nSkipping MCP weather tool tests - MCP server not connected");
        }
        if (rt::truthy(connected[py::str("a2a")])) {
            co_await a.global("test_stock_agent")(agent);
        } else {
            examples::print("\nSkipping Stock Agent tests - A2A server not connected");
        }
    } catch (py::error_already_set& e) {
        // A system exit raised inside the try is passed on without an "Error:" line.
        if (!rt::is_exception(e)) throw;
        examples::print(py::str("\nError: {}").format(e.value()));
        // The error is printed and then raised again, so the caller still sees it, unlike in the
        // guarded connection steps.
        throw;
    }
    // Checked only after both tests, so a failed weather test does not keep the stock test from
    // running.
    if (py::len(a.global("_failed_tests")) > 0) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str(
                         "An agent with tools from an MCP server and from a remote A2A agent.\n\n"
                         "To run it:\n"
                         "1. Start the SSE demo MCP server: `python -m vesk_agents.examples.mcp_servers.mcp_server_sse`\n"
                         "2. Start the stock A2A server: `python -m vesk_agents.examples.hello_world_stock_a2a_server`\n"
                         "3. Set OPENAI_API_KEY.\n"
                         "4. Run `python -m vesk_agents.examples.hello_world_a2a_mcp_langgraph`."));
    m.set("asyncio", rt::import("asyncio"));
    m.set("os", rt::import("os"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.set("A2A_SERVER_PORT", py::int_(kA2AServerPort));
    m.set("A2A_AGENT_NAME", py::str("StockAgent"));
    m.set("MCP_SERVER_PORT", py::int_(kMcpServerPort));
    m.set("MCP_AGENT_NAME", py::str("weather_tools"));
    m.set("MODEL_NAME", py::str("gpt-4.1"));
    // Must exist before main starts, since mark_failed appends to it and run_integration reads its
    // length.
    m.set("_failed_tests", py::list());
    m.def("create_agent", {}, create_agent, "Creates the integration agent and a new connection record.",
          py::none());
    m.def("connect_to_mcp_server", {Param("agent")}, connect_to_mcp_server,
          "Registers the SSE demo MCP server with the agent.", py::none());
    m.def("connect_to_a2a_server", {Param("agent")}, connect_to_a2a_server,
          "Discovers the stock agent and registers it as a tool.", py::none());
    m.def("test_mcp_weather_tool", {Param("agent")}, test_mcp_weather_tool, "Asks the agent a weather question.",
          py::none());
    m.def("test_stock_agent", {Param("agent")}, test_stock_agent, "Calls the stock agent's tool directly.",
          py::none());
    m.def("main", {}, run_integration, "Connects both servers and tests each connected one.", py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_mcp_langgraph", body);
