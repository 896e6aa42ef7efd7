// A LangGraphAgent with a table tool and an image tool, served over A2A on
// port 8999: the CSV files and PNG images the tools return reach the client
// as A2A artifacts.
#include "a2a_server_program.hpp"

namespace {

// Builds a LangGraphAgent that makes tables and images, and describes the server that offers it.
// body imports the agent and tool classes that build_agent later looks up by name, then passes
// kServer to the shared server frame. The name SERVER_AGENT_NAME is not among those imports, so
// build_agent depends on the frame for it.
py::object build_agent(const rt::Args& a) {
    py::list tools;
    // The imported names are classes, so each is instantiated here; the agent gets tool objects,
    // not types.
    tools.append(a.global("TableGeneratorTool")());
    tools.append(a.global("ImageArtifactTool")());
    // The instruction calls the tools table_generator and image_generator, which are not the class
    // names used above, so renaming a tool means changing this text as well. The model is given as
    // an id string, which is why body imports no chat model class.
    return a.global("LangGraphAgent")(
        py::arg("name") = a.global("SERVER_AGENT_NAME"),
        py::arg("instruction") =
            "You are a helpful assistant that can generate data tables and images. When users ask for data tables, "
            "use the table_generator tool to create both a preview and a downloadable CSV file. When users ask for "
            "images, use the image_generator tool to create visual content. Always provide clear descriptions of "
            "what you're generating.Format your responses clearly and professionally.",
        py::arg("model") = "openai/gpt-4.1", py::arg("tools") = tools);
}

// Port 8999 keeps this server apart from the ones on 8001 and 8002, and the module text repeats
// it, so change both together, along with the artifact clients.
const examples::A2AServer kServer{
    "Example A2A server for a LangGraphAgent that generates artifacts.\n\n"
    "Serves a LangGraphAgent with a table tool and an image tool over A2A; the CSV\n"
    "tables and PNG images they make reach the client as artifacts. Start it with\n"
    "`python -m vesk_agents.examples.hello_world_a2a_langgraph_artifact_server`; it\n"
    "listens on localhost, port 8999 by default.",
    "ArtifactAgent",
    8999,
    "Runs the LangGraph Weather A2A server.",
    "An agent that can generate data tables and images as downloadable artifacts.",
    {{"table_generation",
      "Table Generation",
      "Generates data tables and provides them as downloadable CSV files.",
      {"Generate a data table with 5 rows and 3 columns", "Create a table with customer data"},
      {"table", "data", "csv"}},
     {"image_generation",
      "Image Generation",
      "Creates simple images and provides them as downloadable PNG files.",
      {"Create an image", "Generate a simple graphic"},
      {"image", "graphics", "png"}}},
    {"artifacts", "files", "generation"},
    build_agent};

void body(rt::Scope& m) {
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.examples.tools.table_generator_tool", {"TableGeneratorTool"});
    m.from_import("vesk_agents.examples.tools.image_artifact_tool", {"ImageArtifactTool"});
    examples::a2a_server_module<kServer>(m);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_langgraph_artifact_server", body);
