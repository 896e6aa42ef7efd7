// The LangChainAgent weather agent on an OpenAI chat model, served over A2A.
#include "a2a_weather_server.hpp"

namespace {

// Fills the shared LangChain weather server with this module's text and agent name; the frame
// supplies port 8001 and the weather skill. The captureless lambda converts to the plain function
// pointer the frame takes.
const examples::A2AServer kServer = examples::langchain_weather_server(
    "Example A2A server for a LangChainAgent Weather Service.\n\n"
    "Serves a LangChainAgent on an OpenAI chat model with the weather tool over A2A.\n"
    "Start it with `python -m vesk_agents.examples.hello_world_a2a_langchain_server`;\n"
    "it listens on localhost, port 8001 by default.",
    "Weather Agent LangChain",
    [](const rt::Args& a) { return examples::langchain_weather_agent(a, examples::chat_model(a)); });

// The true flag imports ChatOpenAI, as this server's agent runs on a chat model.
void body(rt::Scope& m) { examples::langchain_weather_server_module<kServer>(m, true); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_server", body);
