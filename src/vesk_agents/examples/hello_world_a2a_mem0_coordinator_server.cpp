// The memory coordinator served over A2A: every request, from whichever
// client, reads and extends one mem0 memory under the coordinator's fixed id.
#include "a2a_server_program.hpp"
#include "mem0_coordinator.hpp"

namespace {

// Builds a memory-backed coordinator agent and hands it to the shared A2A server program. body
// passes kServer and load_env to a2a_server_module: load_env binds the Python names and loads the
// environment, and kServer supplies the texts, the port and a pointer to build_agent. build_agent
// finds ChatOpenAI through the module globals, so the binding has to come before the build. The id
// given to memory_coordinator is a constant, so a rebuilt agent gets the same one.
py::object build_agent(const rt::Args& a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0,
                                            py::arg("streaming") = true);
    return examples::memory_coordinator(a, a.global("SERVER_AGENT_NAME"), llm, "a2a-mem0-coordinator");
}

// Each skill is filled in by position as id, title, description, example prompts and tags, so
// swapping two neighbouring strings still compiles but changes the card.
const examples::A2AServer kServer{
    .doc = "A2A server for a coordinator agent with mem0 long-term memory and two sub-agents.\n\n"
           "Start it with `python -m vesk_agents.examples.hello_world_a2a_mem0_coordinator_server`;\n"
           "it listens on localhost, port 8002 by default, and needs MEM0_API_KEY (and MEM0_BASE_URL\n"
           "for a self-hosted service).",
    .agent_name = "Mem0CoordinatorAgent",
    .default_port = 8002,
    .help = "Runs the Mem0 Memory-enabled Coordinator A2A server.",
    .card_description = "A memory-enabled coordinator agent that can remember user information across "
                        "conversations and delegate tasks to specialized sub-agents. It maintains long-term context "
                        "using mem0 memory integration.",
    .skills = {{"coordination", "Task Coordination",
                "Coordinates tasks between specialized agents while maintaining memory.",
                {"My name is Alex. I live in Singapore. Please remember this.",
                 "Where do I live, and please greet me by name?",
                 "Help me with a calculation and remember my preferences."},
                {"coordination", "memory", "delegation"}},
               {"memory", "Long-term Memory", "Remembers user information and preferences across conversations.",
                {"Remember that I prefer metric units", "I told you my name earlier, can you greet me?",
                 "Recall what we discussed last time"},
                {"memory", "context", "personalization"}}},
    .card_tags = {"coordinator", "memory", "a2a", "mem0"},
    .build_agent = build_agent,
    .configured_log = "Mem0 Memory-enabled A2A application configured. Starting Uvicorn server...",
};

void load_env(rt::Scope& m) {
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.utils.env_loader", {"load_local_env"});
    // The helper has to run before build_agent constructs ChatOpenAI, which takes its API key from
    // the environment when none is passed.
    m.get("load_local_env")();
}

void body(rt::Scope& m) { examples::a2a_server_module<kServer>(m, load_env); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_mem0_coordinator_server", body);
