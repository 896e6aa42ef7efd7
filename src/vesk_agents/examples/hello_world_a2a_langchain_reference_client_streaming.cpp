// Streams one question from the reference server on port 8001 and prints its
// card and every chunk whole, references included.
#include "a2a_client_program.hpp"

namespace {

using rt::Args;

// Discovers the reference server's card, streams one fixed question to the agent behind it and
// pretty-prints the chunks as they arrive. main_impl does this as a coroutine, while body binds
// the Python names it looks up through Args and defines main from it. A failure is remembered
// during the stream and turned into a failed exit after the last chunk.
constexpr int kPort = 8001;
constexpr const char* kQuery = "Search for information about NeoAI and what's the current time?";

// Args is taken by value so that it lives in the coroutine frame; a reference to the caller's
// object could dangle once the coroutine suspends.
rt::Coro main_impl(Args a) {
    py::object agent = a.global("LangChainAgent")(
        py::arg("name") = "ReferenceClientAgent",
        py::arg("instruction") = "You are a helpful assistant that can delegate tasks to specialized agents.\n"
                                 "        You can ask the time tool server for current time information or mock "
                                 "Google search results.",
        py::arg("model") = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true,
                                                  py::arg("temperature") = 0));
    py::object cards = examples::discover(a, agent, kPort);
    // An empty result has no cards[0], so the lookup below relies on control not passing this
    // block.
    if (py::len(cards) == 0) {
        examples::print(py::str("No agents discovered. Make sure the reference server is running on {}")
                            .format(examples::discovery_address(kPort)));
        examples::exit_failed();
    }
    py::object card = cards[py::int_(0)];
    examples::print(py::str("Discovered agent: {}").format(card.attr("name")));
    examples::print(py::str("Description: {}").format(card.attr("description")));
    examples::print(py::str("Skills: {}").format(examples::skill_names(card)));
    examples::print(py::str("\n{}").format(py::str("=") * py::int_(60)));
    examples::print("Query: ", kQuery);
    examples::print(py::str("=") * py::int_(60));
    py::object stream = agent.attr("astream_to_agent")(py::arg("agent_card") = card, py::arg("message") = kQuery);
    py::object dashes = py::str("-") * py::int_(50);
    bool failed = false;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        // The end is recognised by identity with the exhausted marker, so a chunk that is merely
        // empty does not stop the loop.
        if (chunk.is(rt::exhausted())) break;
        examples::print(dashes);
        a.global("pprint")(chunk);
        examples::print(dashes);
        // Once true, failed stays true: with chunks good, failed, good, the third is printed but
        // no longer tested, and the program still exits as failed.
        failed = failed || examples::is_failed_result(chunk);
    }
    if (failed) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str(
                         "Example A2A streaming client for the Google Search Tool and Time Tool Server.\n\n"
                         "This client demonstrates streaming interaction with the reference server\n"
                         "that provides time and mock Google search functionality via A2A protocol.\n\n"
                         "To use this client:\n"
                         "1. First start the reference server: "
                         "python -m vesk_agents.examples.hello_world_a2a_langchain_reference_server\n"
                         "2. Then run this client: "
                         "python -m vesk_agents.examples.hello_world_a2a_langchain_reference_client_streaming"));
    // The imported names must match the strings main_impl passes to a.global, such as pprint and
    // ChatOpenAI.
    m.from_import("pprint", {"pprint"});
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.def("main", {}, main_impl, "Main function demonstrating streaming A2A client for the reference server.",
          py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langchain_reference_client_streaming", body);
