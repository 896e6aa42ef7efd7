// The frame of the example A2A servers: a Click command `main` with `--host`
// and `--port` that logs its start, builds an agent card and an agent, turns
// the agent into an A2A application with `to_a2a` and serves it with Uvicorn.
// A program gives the values in which it differs as one `A2AServer`.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace examples {

// One AgentSkill of a card.
struct A2ASkill {
    const char* id;
    const char* name;
    const char* description;
    std::vector<const char*> examples;
    std::vector<const char*> tags;
    // A module global naming the data model whose JSON Schema is the skill's
    // input schema, or none.
    const char* input_model = nullptr;
};

struct A2AServer {
    std::string doc;               // the module's documentation
    const char* agent_name;        // SERVER_AGENT_NAME: the agent's and the card's name
    int default_port;
    const char* help;              // main's documentation line, the command's help text
    const char* card_description;
    std::vector<A2ASkill> skills;
    std::vector<const char*> card_tags;
    // Builds the agent from the module globals (its class, model and tools).
    py::object (*build_agent)(const rt::Args& a);
    bool tools_capability = false;  // the card announces tools beside streaming
    const char* configured_log = "A2A application configured. Starting Uvicorn server...";
    const char* serving_log = nullptr;  // a further line logged just before serving
    const char* host_help = "Host to bind the server to.";
    const char* port_help = "Port to bind the server to.";
};

// The text of a list of strings as a new Python list.
inline py::list str_list(const std::vector<const char*>& items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// "http://" + host + ":" + port, with nothing after the port.
inline py::str http_address(py::handle host, py::handle port) {
    return py::str("http://{}:{}").format(host, port);
}

inline py::object capabilities(const rt::Args& a, const A2AServer& s) {
    if (s.tools_capability) return a.global("AgentCapabilities")(py::arg("streaming") = true, py::arg("tools") = true);
    return a.global("AgentCapabilities")(py::arg("streaming") = true);
}

// The A2A card of a server listening at `url`.
inline py::object server_card(const rt::Args& a, const A2AServer& s, py::handle url) {
    py::list skills;
    for (const A2ASkill& skill : s.skills) {
        py::dict fields;
        fields["id"] = skill.id;
        fields["name"] = skill.name;
        fields["description"] = skill.description;
        fields["examples"] = str_list(skill.examples);
        fields["tags"] = str_list(skill.tags);
        if (skill.input_model) fields["input_schema"] = a.global(skill.input_model).attr("model_json_schema")();
        skills.append(a.global("AgentSkill")(**fields));
    }
    return a.global("AgentCard")(
        py::arg("name") = a.global("SERVER_AGENT_NAME"), py::arg("description") = s.card_description,
        py::arg("url") = url, py::arg("version") = "1.0.0", py::arg("defaultInputModes") = str_list({"text"}),
        py::arg("defaultOutputModes") = str_list({"text"}),
        py::arg("capabilities") = capabilities(a, s),
        py::arg("skills") = skills, py::arg("tags") = str_list(s.card_tags));
}

// main(host, port): log, card, agent, application, log, serve until stopped.
template <const A2AServer& S>
py::object serve_main(rt::Args& a) {
    py::object logger = a.global("logger");
    py::str url = http_address(a[0], a[1]);
    logger.attr("info")(py::str("Starting {} on {}").format(a.global("SERVER_AGENT_NAME"), url));
    py::object card = server_card(a, S, url);
    py::object agent = S.build_agent(a);
    py::object app = agent.attr("to_a2a")(py::arg("agent_card") = card);
    logger.attr("info")(S.configured_log);
    if (S.serving_log) logger.attr("info")(S.serving_log);
    a.global("uvicorn").attr("run")(app, py::arg("host") = a[0], py::arg("port") = a[1]);
    return py::none();
}

// The module-level names every server binds after its own imports (the
// program's agent class and tools, imported before this is called): `logger`,
// `SERVER_AGENT_NAME` and the command `main`; started as the main program it
// runs the command on the process's command line. Click names the program
// after sys.argv[0], which for a compiled module is the extension file, so
// the usage line is given the command a user typed.
// `after_imports` runs between the frame's imports and its names (a program
// that loads a .env file there).
template <const A2AServer& S>
void a2a_server_module(rt::Scope& m, void (*after_imports)(rt::Scope&) = nullptr) {
    m.set("__doc__", py::str(S.doc));
    m.set("click", rt::import("click"));
    m.set("uvicorn", rt::import("uvicorn"));
    m.from_import("a2a.types", {"AgentCapabilities", "AgentCard", "AgentSkill"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    if (after_imports) after_imports(m);
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
    m.set("SERVER_AGENT_NAME", py::str(S.agent_name));
    py::object click = m.get("click");
    py::object callback = m.fn("main", {rt::Param("host"), rt::Param("port")}, serve_main<S>, S.help, py::none());
    callback = click.attr("option")("--port", "port", py::arg("default") = S.default_port,
                                    py::arg("help") = S.port_help)(callback);
    callback = click.attr("option")("--host", "host", py::arg("default") = "localhost",
                                    py::arg("help") = S.host_help)(callback);
    m.set("main", click.attr("command")()(callback));
    if (m.module_name() != "__main__") return;
    py::object spec = m.get("__spec__");
    m.get("main")(py::arg("prog_name") = py::str("python -m {}").format(spec.attr("name")));
}

}  // namespace examples
