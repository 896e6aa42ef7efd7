// The memory coordinator of the mem0 examples (the local program and the A2A
// server): its two sub-agents without memory, the coordinator's instruction
// and the four conversation turns its clients send.
#pragma once

#include "runtime/runtime.hpp"

namespace examples {

inline constexpr const char* kInfoAgentInstruction =
    "You are a factual information specialist. You provide accurate, concise information about geography, "
    "history, facts, and general knowledge. Keep your responses informative but brief.";
inline constexpr const char* kHelperAgentInstruction =
    "You are a calculation and assistance specialist. You help with mathematical calculations, data analysis, "
    "and provide helpful responses to user queries. Be precise with numbers and calculations.";
inline constexpr const char* kMemoryCoordinatorInstruction =
    "You are a memory-enabled coordinator agent. You have access to specialized sub-agents:\n"
    "- InfoAgent: Handles factual information, geography, history, and general knowledge\n"
    "- HelperAgent: Handles calculations, data analysis, and mathematical tasks\n"
    "\n"
    "When users ask complex questions that would benefit from specialized expertise:\n"
    "- Delegate factual/geography questions to InfoAgent\n"
    "- Delegate calculation/math questions to HelperAgent\n"
    "- For complex queries needing multiple skills, coordinate between agents\n"
    "\n"
    "Always maintain memory context across the conversation and reference previous information when relevant.";

struct MemoryTurn {
    const char* header;
    const char* question;
};

inline constexpr MemoryTurn kMemoryTurns[] = {
    {"--- Turn 1: Memory Introduction ---", "My name is Alex. I live in Singapore. Please remember this."},
    {"\n--- Turn 2: Memory Recall & Greeting ---", "Where do I live, and please greet me by name?"},
    {"\n--- Turn 3: Calculation & Location Facts ---",
     "Please calculate 15 * 23 and tell me some general facts about where I live."},
    {"\n--- Turn 4: Memory Recall of Previous Calculation ---",
     "What calculation did I ask for and what was the result?"},
};

// The coordinator `name` with InfoAgent and HelperAgent as its delegation
// tools and mem0 memory under `agent_id`, all on `model` (a chat model or a
// model id), built with the module's `LangGraphAgent`.
inline py::object memory_coordinator(const rt::Args& a, py::handle name, py::handle model, const char* agent_id) {
    py::object agent_class = a.global("LangGraphAgent");
    py::list agents;
    agents.append(agent_class(py::arg("name") = "InfoAgent", py::arg("instruction") = kInfoAgentInstruction,
                              py::arg("model") = model));
    agents.append(agent_class(py::arg("name") = "HelperAgent", py::arg("instruction") = kHelperAgentInstruction,
                              py::arg("model") = model));
    return agent_class(py::arg("name") = name, py::arg("instruction") = kMemoryCoordinatorInstruction,
                       py::arg("model") = model, py::arg("agents") = agents, py::arg("memory_backend") = "mem0",
                       py::arg("agent_id") = agent_id);
}

}  // namespace examples
