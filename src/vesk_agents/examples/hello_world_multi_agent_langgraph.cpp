// A LangGraph coordinator on an OpenAI chat model delegating one two-part
// question to a weather and a math sub-agent.
#include "multi_agent_program.hpp"

namespace {

using rt::Args;

rt::Coro main_(Args a) {
    py::object llm = examples::chat_model(a);
    py::object coordinator = examples::build_coordinator(a, examples::kGraphMultiAgentTexts, llm);
    co_return co_await examples::ask_graph_coordinator(coordinator);
}

void body(rt::Scope& m) { examples::chat_model_coordinator_module(m, "LangGraphAgent", main_); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_multi_agent_langgraph", body);
