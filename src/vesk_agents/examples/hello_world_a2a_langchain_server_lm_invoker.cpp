// The LangChainAgent weather agent on the model id "openai/gpt-4o", served over A2A.
#include "a2a_weather_server.hpp"

namespace {

const examples::A2AServer kServer =
    examples::model_id_weather_server("vesk_agents.examples.hello_world_a2a_langchain_server_lm_invoker");

void body(rt::Scope& m) { examples::langchain_weather_server_module<kServer>(m, false); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_server_lm_invoker", body);
