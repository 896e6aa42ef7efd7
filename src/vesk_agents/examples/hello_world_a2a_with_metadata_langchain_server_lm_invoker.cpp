// A currency agent served over A2A whose tool carries a default tenant
// configuration (the premium tenant); a request's "tool_configs" metadata
// overrides it for that request only.
#include "a2a_server_program.hpp"
#include "currency_tenant_keys.hpp"

namespace {

// Builds a currency agent with one tool and a default tenant configuration, and serves it through
// the shared A2A server program. body hands over kServer and imports; imports binds the agent and
// tool classes that build_agent then reads from the module globals, so it has to run first. The
// configuration is attached to the agent rather than to the tool instance, which is created
// without arguments.
py::object build_agent(const rt::Args& a) {
    py::list tools;
    tools.append(a.global("CurrencyExchangeTool")());
    return a.global("LangGraphReactAgent")(
        py::arg("name") = "CurrencyAgent",
        py::arg("instruction") = "You are a currency exchange agent. Use the currency_exchange tool for conversions.",
        py::arg("model") = "openai/gpt-4o-mini", py::arg("tools") = tools,
        py::arg("tool_configs") = examples::currency_tool_configs("premium_corp", "bronze_pass_907"));
}

// The metadata client looks for this server on port 8885, so the default port and the number in
// that client have to change together.
const examples::A2AServer kServer{
    .doc = "A2A server for a currency agent whose tool configuration a request can override.\n\n"
           "Start it with `python -m vesk_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker`;\n"
           "it listens on localhost, port 8885 by default.",
    .agent_name = "Weather Agent LangChain",
    .default_port = 8885,
    .help = "Runs the LangChain Weather A2A server.",
    .card_description = "A weather agent that provides weather information for cities",
    .skills = {{"currency_exchange", "Currency Exchange", "Provides current currency exchange information for cities.",
                {"What's the currency exchange in Tokyo?", "Get currency exchange for London"},
                {"currency_exchange"}}},
    .card_tags = {"currency_exchange"},
    .build_agent = build_agent,
};

void imports(rt::Scope& m) {
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_agents.agent", {"LangGraphReactAgent"});
    // The card carries the basic LangChain weather server's name.
    m.from_import("vesk_agents.examples.hello_world_a2a_langchain_server", {"SERVER_AGENT_NAME"});
    m.from_import("vesk_agents.examples.tools.langchain_currency_exchange_tool", {"CurrencyExchangeTool"});
    // The model is given to the agent as a string, so its API key has to come from the
    // environment; loading .env here makes one kept in that file available.
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
}

void body(rt::Scope& m) { examples::a2a_server_module<kServer>(m, imports); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker", body);
