// A data-visualization agent served over A2A whose generated datasets are
// kept in object storage, so that the charting tool gets them by reference
// ("$tool_output.<call id>") instead of through the model.
#include "a2a_server_program.hpp"

namespace {

// This text only describes the tools to the model; what the agent can really call is the list in
// build_agent, so a tool added or removed there needs its line changed here.
constexpr const char* kInstruction =
    "You are a data visualization agent that can generate and visualize data.\n"
    "\n"
    "You have access to these tools:\n"
    "1. data_generator: Creates sample datasets (sales, scores, growth data)\n"
    "2. data_visualizer: Creates charts from data, supporting tool output references\n"
    "\n"
    "Always be explicit about what data you're generating and visualizing.";

// The storage chain from the object-storage settings: the client ensures its
// bucket when it is made, before the agent exists. Outputs are stored as JSON
// text, not as pickled objects that a reader of the bucket would run.
py::object tool_output_manager(const rt::Args& a) {
    // Each step takes the object made by the one before, so the order is fixed. A Python exception
    // in any of them, such as one raised for a bad setting, leaves this function as a C++
    // exception and no manager is returned.
    py::object minio_config = a.global("MinioConfig").attr("from_env")();
    py::object minio_client = a.global("MinioObjectStorage")(minio_config);
    // The prefix is a constant, so every run of the server hands the provider the same one.
    py::object provider = a.global("ObjectStorageProvider")(py::arg("client") = minio_client,
                                                            py::arg("prefix") = "test_prefix",
                                                            py::arg("use_json") = true);
    py::object config = a.global("ToolOutputConfig")(py::arg("storage_provider") = provider);
    return a.global("ToolOutputManager")(config);
}

// The manager comes first: if the storage chain throws, neither a tool nor the agent is made. Each
// call builds a new manager and new tools, so two agents built here would share neither.
py::object build_agent(const rt::Args& a) {
    py::object manager = tool_output_manager(a);
    py::list tools;
    // The globals hold classes, so each is called to get the instance that goes into the list.
    tools.append(a.global("DataGeneratorTool")());
    tools.append(a.global("DataVisualizerTool")());
    // The manager is given to the agent and not to the tools, which are constructed without any
    // argument. The model is passed as an id string, with no key beside it.
    return a.global("LangGraphReactAgent")(py::arg("name") = a.global("SERVER_AGENT_NAME"),
                                           py::arg("instruction") = kInstruction,
                                           py::arg("model") = "openai/gpt-4.1", py::arg("tools") = tools,
                                           py::arg("tool_output_manager") = manager);
}

// A template argument in body, hence an object with static storage. The skills stop after their
// tags, so the remaining skill field, and the server fields not named here, take their defaults.
// Port 8885 is repeated in the doc text and in the client example that connects to this server;
// all three have to agree.
const examples::A2AServer kServer{
    .doc = "A2A server for a data-visualization agent whose tool outputs live in object storage.\n\n"
           "Start it with `python -m vesk_agents.examples.hello_world_tool_output_server`; it listens on\n"
           "localhost, port 8885 by default, and needs OBJECT_STORAGE_URL, OBJECT_STORAGE_USER,\n"
           "OBJECT_STORAGE_PASSWORD and OBJECT_STORAGE_BUCKET (OBJECT_STORAGE_SECURE optional).",
    .agent_name = "DataVisualizationAgent",
    .default_port = 8885,
    .help = "Run the Data Visualization A2A server.",
    .card_description = "Agent that generates and visualizes data with tool output references",
    .skills = {{"data_generation", "Data Generation", "Generate sample datasets (sales, scores, growth)",
                {"Generate sales data with 5 points", "Create test scores for 3 students"},
                {"data"}},
               {"data_visualization", "Data Visualization", "Create charts from data (supports tool output references)",
                {"Create a bar chart from the sales data", "Visualize test scores as a line chart"},
                {"visualization"}}},
    .card_tags = {"data", "visualization"},
    .build_agent = build_agent,
    .host_help = "Host to bind the server to",
    .port_help = "Port to bind the server to",
};

// Binds the names that tool_output_manager and build_agent look up later, so a class used there
// must be imported here first.
void imports(rt::Scope& m) {
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_agents.agent", {"LangGraphReactAgent"});
    m.from_import("vesk_agents.examples.tools.data_generator_tool", {"DataGeneratorTool"});
    m.from_import("vesk_agents.examples.tools.data_visualization_tool", {"DataVisualizerTool"});
    m.from_import("vesk_agents.storage.clients.minio_client", {"MinioConfig", "MinioObjectStorage"});
    m.from_import("vesk_agents.storage.providers.object_storage", {"ObjectStorageProvider"});
    m.from_import("vesk_agents.utils.langgraph.tool_output_management", {"ToolOutputConfig", "ToolOutputManager"});
    // With usecwd the search for .env starts in the working directory and goes up through its
    // parents, so where the server is started decides which file is found. It must run before
    // build_agent, whose from_env call needs the storage settings. Variables already set in the
    // environment keep their values, since load_dotenv does not override by default.
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
}

void body(rt::Scope& m) { examples::a2a_server_module<kServer>(m, imports); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_tool_output_server", body);
