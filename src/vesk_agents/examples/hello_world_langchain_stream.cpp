// The graph agent, named LangChainAgent, streaming its answer to one
// arithmetic question on an OpenAI chat model: only the model's text is shown.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langchain_stream_example(Args a) {
    co_return co_await examples::write_sum_answer(examples::streaming_calculator(a, examples::chat_model(a)));
}

void body(rt::Scope& m) {
    examples::streaming_calculator_imports(m, true);
    examples::async_entry(m, "langchain_stream_example", langchain_stream_example,
                          examples::kStreamingCalculatorEntryDoc);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain_stream", body);
