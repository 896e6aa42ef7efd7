// The two classes of vesk_agents.executor.agent_executor, each in the file
// named after it; agent_executor.cpp binds the module's imports first and
// then defines them in the module's order.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::executor::agent_executor {

// multi_action_agent.cpp: VESKMultiActionAgent.
void define_multi_action_agent(rt::Scope& m);
// executor.cpp: AgentExecutor.
void define_agent_executor(rt::Scope& m);

// The logger the agent and the executor write to, looked up at call time.
inline py::object module_logger(const rt::Args& a) { return a.global("logger"); }

}  // namespace vesk_agents::executor::agent_executor
