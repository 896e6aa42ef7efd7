// A coordinator with mem0 long-term memory answering four turns in one
// process. Each run starts without the earlier turns' messages, so what a
// later turn knows of an earlier one comes from the memory alone.
#include "mem0_coordinator.hpp"
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro run_turns(Args a) {
    py::object coordinator =
        examples::memory_coordinator(a, py::str("CoordinatorWithMemory"), py::str("openai/gpt-4.1"), "demo-coordinator-1");
    py::object print = rt::import("builtins").attr("print");
    for (const examples::MemoryTurn& turn : examples::kMemoryTurns) {
        examples::print(turn.header);
        py::object result = co_await coordinator.attr("arun")(turn.question);
        print("Q:", turn.question);
        print("A:", result.attr("get")("output"));
    }
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("A coordinator agent with mem0 long-term memory and two sub-agents, in one process.\n\n"
                             "Needs MEM0_API_KEY (and MEM0_BASE_URL for a self-hosted service) and\n"
                             "OPENAI_API_KEY, from the environment or a local .env file."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.utils.env_loader", {"load_local_env"});
    m.get("load_local_env")();
    m.def("main", {}, run_turns, "Runs the four memory turns on the coordinator.", py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_mem0_coordinator", body);
