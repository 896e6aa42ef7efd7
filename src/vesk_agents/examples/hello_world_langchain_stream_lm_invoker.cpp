// The graph agent, named LangChainAgent, streaming its answer to one
// arithmetic question through the invoker of a model id: texts are written
// as they come, dictionaries as lines of their own.
#include "program_support.hpp"

namespace {

using rt::Args;

rt::Coro langchain_stream_example(Args a) {
    py::object agent = examples::streaming_calculator(a, py::str("openai/gpt-4o"));
    py::object stream = agent.attr("arun_stream")(py::arg("query") = examples::kSumQuery);
    bool failed = false;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        if (PyUnicode_Check(chunk.ptr())) {
            examples::write_chunk(chunk);
        } else if (PyDict_Check(chunk.ptr())) {
            examples::print(py::str("Dict chunk: {}").format(chunk));
            // The stream's failure record is shown above; the run failed.
            failed = failed || rt::contains(chunk, py::str("error"));
        }
    }
    if (failed) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    examples::streaming_calculator_imports(m, false);
    examples::async_entry(m, "langchain_stream_example", langchain_stream_example,
                          examples::kStreamingCalculatorEntryDoc);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_langchain_stream_lm_invoker", body);
