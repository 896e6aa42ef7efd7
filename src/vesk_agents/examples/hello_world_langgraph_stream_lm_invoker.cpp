// The graph agent, named LangChainAgent, streaming its answer to one
// arithmetic question through the invoker of a model id; only the streamed
// text is printed.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro main_(Args a) {
    co_return co_await examples::write_sum_answer(examples::streaming_calculator(a, py::str("openai/gpt-4.1")));
}

void body(rt::Scope& m) {
    examples::streaming_calculator_imports(m, false);
    examples::async_entry(m, "main", main_, examples::kStreamingCalculatorEntryDoc);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langgraph_stream_lm_invoker", body);
