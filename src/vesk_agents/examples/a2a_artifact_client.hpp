// What the two artifact clients share: their message-carrying agent, the
// documentation texts and the report of one received artifact entry.
#pragma once

#include "a2a_client_program.hpp"

namespace examples {

inline constexpr int kArtifactPort = 8999;

// The module imports of an artifact client and its `main`.
inline void artifact_client_module(rt::Scope& m, const char* item3, const char* item4, const char* main_doc,
                                   rt::Coro (*main_impl)(rt::Args)) {
    m.set("__doc__", client_doc("LangGraphAgent", item3, item4));
    m.set("base64", rt::import("base64"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.def("main", {}, main_impl, main_doc, py::none());
    run_when_main(m, "main");
}

// The agent that carries discovery and the exchange; its model never runs.
inline py::object artifact_client_agent(const rt::Args& a) {
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true);
    return a.global("LangGraphAgent")(py::arg("name") = "AssistantAgent",
                                      py::arg("instruction") = kAssistantInstruction, py::arg("model") = llm,
                                      py::arg("tools") = py::list());
}

// The first card found at port 8999 (the program ends there when none is).
inline py::object artifact_server_card(const rt::Args& a, py::handle agent) {
    return first_card(agent.attr("discover_agents")(client_config(a, kArtifactPort)), kArtifactPort);
}

// Name and type of an artifact entry, then a look at its data: a CSV preview,
// an image's decoded size, or a note that data is there. Data that does not
// decode is reported and the program goes on.
inline void print_artifact_report(const rt::Args& a, py::handle entry) {
    py::object mime = entry.attr("get")("mime_type", "unknown");
    print(py::str("Name: {}").format(entry.attr("get")("name", "unknown")));
    print(py::str("Type: {}").format(mime));
    py::object data = entry.attr("get")("file_data");
    if (!rt::truthy(data)) return;
    try {
        if (mime.equal(py::str("text/csv"))) {
            py::object text = a.global("base64").attr("b64decode")(data).attr("decode")("utf-8");
            print(py::str("CSV Preview (first 200 chars): {}...").format(text[py::slice(0, 200, 1)]));
        } else if (py::isinstance<py::str>(mime) && rt::truthy(mime.attr("startswith")("image/"))) {
            py::object raw = a.global("base64").attr("b64decode")(data);
            print(py::str("Image size: {} bytes").format(py::len(raw)));
        } else {
            print("File data available (base64 encoded)");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print(py::str("Could not decode file data: {}").format(e.value()));
    }
}

}  // namespace examples
