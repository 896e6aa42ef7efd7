// A LangChainAgent on the model id "openai/gpt-4o" that sends one weather question to
// the A2A server on port 8001 and prints the answer.
#include "a2a_client_program.hpp"

namespace {

py::object main_impl(rt::Args& a) {
    examples::send_and_print(a, examples::langchain_assistant(a, py::str("openai/gpt-4o")), 8001);
    return py::none();
}

void body(rt::Scope& m) {
    examples::client_module(m, "LangChainAgent", main_impl);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_client_lm_invoker", body);
