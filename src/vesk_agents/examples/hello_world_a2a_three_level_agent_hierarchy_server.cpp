// A three-level agent hierarchy served as one A2A agent: the coordinator
// delegates to two specialists, each of which delegates to two workers; two
// workers carry artifact tools, so answers can bring CSV tables and images.
#include "a2a_server_program.hpp"

namespace {

using rt::Args;
using rt::Param;

// Builds a tree of seven agents from the bottom up and serves its root through the shared A2A
// server program. imports binds the agent and tool classes and registers one creation function per
// level; build_agent calls those functions in turn, passing each level's agents to the next. All
// seven agents share one model object, which every creation function takes as its first argument.
// The levels are joined by position alone, so the order in which one function returns its agents
// is a contract with the next.
constexpr const char* kCoordinatorInstruction =
    "You are a hierarchical coordinator that manages complex multi-step projects. You oversee two specialist teams:\n"
    "- ResearchSpecialist: Handles research, data analysis, and information gathering\n"
    "- ContentSpecialist: Handles content creation, writing, and visual formatting\n"
    "\n"
    "For each request, analyze what needs to be done and delegate appropriately:\n"
    "- Research tasks → ResearchSpecialist\n"
    "- Content creation tasks → ContentSpecialist\n"
    "- Complex requests may require both specialists\n"
    "\n"
    "Always provide a comprehensive summary of the coordinated work and ensure all deliverables meet the user's "
    "requirements.";

// Reads the model from a[0], so a function that calls this has to take the model as its first
// parameter. A null tool_class gives an agent with an empty tool list.
py::object worker(const Args& a, const char* name, const char* instruction, const char* tool_class) {
    py::list tools;
    // The class is looked up by name in the module globals and instantiated here, so the string
    // has to match a name bound in imports.
    if (tool_class) tools.append(a.global(tool_class)());
    return a.global("LangGraphAgent")(py::arg("name") = name, py::arg("instruction") = instruction,
                                      py::arg("model") = a[0], py::arg("tools") = tools);
}

// Like worker, this expects the model in a[0], but it passes sub-agents instead of tools. The name
// is a Python handle because the coordinator's name comes from a module global, while the
// specialists wrap a literal.
py::object delegating(const Args& a, py::handle name, const char* instruction, py::handle first, py::handle second) {
    py::list agents;
    agents.append(first);
    agents.append(second);
    return a.global("LangGraphAgent")(py::arg("name") = name, py::arg("instruction") = instruction,
                                      py::arg("model") = a[0], py::arg("agents") = agents);
}

// The agents of a sequence that must hold exactly `count` of them.
py::list exactly(py::handle agents, size_t count) {
    // Copying into a list accepts any iterable, including the tuples returned by the creation
    // functions, and gives the callers something they can index.
    py::list items = rt::import("builtins").attr("list")(agents);
    // The count is checked before any caller indexes the list. Three workers where four are needed
    // raise a ValueError reading "expected 4 agents, got 3", and surplus agents are refused as
    // well instead of being ignored.
    if (py::len(items) != count) {
        rt::raise(PyExc_ValueError,
                  rt::text(py::str("expected {} agents, got {}").format(count, py::len(items))));
    }
    return items;
}

py::object create_worker_agents(Args& a) {
    // The tuple order matters: positions 0 and 1 go to the research specialist, 2 and 3 to the
    // content specialist. C++ does not fix the order in which the four calls are evaluated, so the
    // workers may be constructed in another order than they are listed, but their positions in the
    // tuple stay the same.
    return py::make_tuple(
        worker(a, "WebSearchWorker",
               "You are a web search specialist. You excel at finding information online. When given a topic, provide "
               "comprehensive research findings with sources and key insights. Format your responses clearly with "
               "bullet points and structured information.",
               nullptr),
        worker(a, "DataAnalysisWorker",
               "You are a data analysis expert. You specialize in creating tables, charts, and analyzing patterns. Use "
               "the table_generator tool to create structured data representations. Always provide insights and "
               "interpretations of the data you generate.",
               "TableGeneratorTool"),
        worker(a, "WritingWorker",
               "You are a content writing specialist. You excel at creating engaging, well-structured content. Focus "
               "on clarity, readability, and meeting the specific requirements provided. Always maintain a "
               "professional yet engaging tone.",
               nullptr),
        worker(a, "FormattingWorker",
               "You are a formatting and presentation specialist. You excel at creating visual content. Use the "
               "image_generator tool to create visual elements and graphics. Focus on clean, professional layouts and "
               "visual appeal.",
               "ImageArtifactTool"));
}

py::object create_specialist_agents(Args& a) {
    // Only the number of workers is checked, not which is which. Reordered workers would pass and
    // then sit under a specialist whose instruction names different ones.
    py::list workers = exactly(a[1], 4);
    return py::make_tuple(
        delegating(a, py::str("ResearchSpecialist"),
                   "You are a research coordinator who manages research and data analysis tasks. You delegate web "
                   "research to WebSearchWorker and data analysis to DataAnalysisWorker. For research requests, use "
                   "WebSearchWorker to gather information. For data analysis or table creation requests, use "
                   "DataAnalysisWorker. Synthesize results from your workers into comprehensive research reports.",
                   workers[0], workers[1]),
        delegating(a, py::str("ContentSpecialist"),
                   "You are a content creation coordinator who manages writing and formatting tasks. You delegate "
                   "writing tasks to WritingWorker and visual/formatting tasks to FormattingWorker. For text content "
                   "requests, use WritingWorker to create written material. For visual content or formatting requests, "
                   "use FormattingWorker. Ensure all content is cohesive and meets quality standards.",
                   workers[2], workers[3]));
}

py::object create_coordinator_agent(Args& a) {
    py::list specialists = exactly(a[1], 2);
    // The instruction refers to the specialists by name, so renaming one in
    // create_specialist_agents calls for the same change in kCoordinatorInstruction.
    return delegating(a, a.global("SERVER_AGENT_NAME"), kCoordinatorInstruction, specialists[0], specialists[1]);
}

// Runs from level 3 up to level 1 because an agent receives its sub-agents when it is constructed.
// The steps go through the module globals, under the names that imports registers.
py::object build_agent(const rt::Args& a) {
    py::object logger = a.global("logger");
    // This one object becomes the model of all seven agents, so a changed setting here, such as
    // the temperature, applies to the whole tree.
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0,
                                            py::arg("streaming") = true);
    logger.attr("info")("Creating Level 3 worker agents...");
    py::object workers = a.global("create_worker_agents")(llm);
    logger.attr("info")("Creating Level 2 specialist agents...");
    py::object specialists = a.global("create_specialist_agents")(llm, workers);
    logger.attr("info")("Creating Level 1 coordinator agent...");
    return a.global("create_coordinator_agent")(llm, specialists);
}

// The hierarchy client looks for its server on the fixed port 8888, so changing the default port
// here means changing the client's discovery address too. The serving log repeats the agent counts
// as plain text and has to be kept in step with the creation functions.
const examples::A2AServer kServer{
    .doc = "A2A server for a three-level agent hierarchy: a coordinator, two specialists and four workers.\n\n"
           "Start it with `python -m vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server`;\n"
           "it listens on localhost, port 8888 by default.",
    .agent_name = "HierarchicalCoordinator",
    .default_port = 8888,
    .help = "Runs the Three-Level Agent Hierarchy A2A server.",
    .card_description = "A hierarchical coordinator managing 3 levels of specialized agents for complex research "
                        "and content tasks.",
    .skills = {{"hierarchical_coordination", "Hierarchical Task Coordination",
                "Coordinates complex multi-step projects across 3 levels of specialized agents.",
                {"Research market trends and create a presentation", "Analyze data and write a comprehensive report",
                 "Create educational content with visuals and data tables"},
                {"coordination", "hierarchy", "multi-level", "delegation"}},
               {"research_management", "Research & Analysis Management",
                "Manages research specialists and data analysis workers for information gathering.",
                {"Research renewable energy trends and create data tables",
                 "Analyze market competition and generate insights", "Gather information on AI developments"},
                {"research", "analysis", "data", "information"}},
               {"content_management", "Content Creation Management",
                "Manages content specialists and formatting workers for content creation.",
                {"Create engaging blog posts with visual elements", "Develop training materials with graphics",
                 "Write reports with professional formatting"},
                {"content", "writing", "formatting", "visual"}}},
    .card_tags = {"hierarchical", "coordination", "multi-agent", "complex-tasks"},
    .build_agent = build_agent,
    .serving_log = "Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers",
};

// Besides binding the imported classes, this registers the three creation functions that
// build_agent calls, so it has to run before the agent is built.
void imports(rt::Scope& m) {
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.examples.tools.image_artifact_tool", {"ImageArtifactTool"});
    m.from_import("vesk_agents.examples.tools.table_generator_tool", {"TableGeneratorTool"});
    // The .env file is searched for from the working directory upward. Its values have to be in
    // the environment before build_agent constructs ChatOpenAI, which reads its API key there.
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
    m.def("create_worker_agents", {Param("llm")}, create_worker_agents, "Builds the four level-3 workers.",
          py::none());
    // The model stays the first parameter in all three registrations, since worker and delegating
    // read it from a[0].
    m.def("create_specialist_agents", {Param("llm"), Param("worker_agents")}, create_specialist_agents,
          "Builds the two level-2 specialists over the four workers.", py::none());
    m.def("create_coordinator_agent", {Param("llm"), Param("specialist_agents")}, create_coordinator_agent,
          "Builds the level-1 coordinator over the two specialists.", py::none());
}

// kServer is a template argument although it is not constexpr, which works only by reference to an
// object with static storage; it cannot become a local variable of body.
void body(rt::Scope& m) { examples::a2a_server_module<kServer>(m, imports); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server", body);
