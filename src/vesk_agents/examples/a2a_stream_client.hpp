// What the streaming A2A clients of the currency and tool-output servers
// share: the client agent that only discovers and streams, the first card
// found on a local port, and the text form of a chunk's metadata.
#pragma once

#include "program_support.hpp"

namespace examples {

// The cards that `LangGraphReactAgent("Client", instruction)` discovers at
// "http://localhost:<port>".
inline py::object discover_local(const rt::Args& a, const char* instruction, int port) {
    py::object client = a.global("LangGraphReactAgent")(py::arg("name") = "Client",
                                                        py::arg("instruction") = instruction,
                                                        py::arg("model") = "openai/gpt-4o-mini");
    py::list urls;
    urls.append(py::str("http://localhost:{}").format(port));
    py::object cards = client.attr("discover_agents")(a.global("A2AClientConfig")(py::arg("discovery_urls") = urls));
    return py::make_tuple(client, cards);
}

// A chunk's entry `key` when it is present and not empty, else None.
inline py::object filled_entry(py::handle chunk, const char* key) {
    py::object value = chunk.attr("get")(key);
    return rt::truthy(value) ? value : py::none();
}

}  // namespace examples
