// Sends four tasks to the three-level agent hierarchy over A2A, one after
// another, and describes every artifact that comes back: a preview of CSV
// data, the decoded size of images, the Base64 length of anything else. The
// program ends with a failure status when the coordinator could not be
// reached or a task failed, after all its output.
#include "program_support.hpp"

namespace {

using rt::Args;
using rt::Param;

// Finds a coordinator agent on a local A2A server, sends it a fixed series of tasks and prints
// what each one returns. body registers the functions as Python module members; run_client,
// exposed as main, looks up each task function by its name in kTasks and awaits it. Each run_task
// instance passes its result to handle_artifacts, which calls print_artifact_info for every
// artifact. The instances share the module list _failed_tasks: they append to it, and run_client
// reads it after the loop to choose the exit status.
constexpr int kMaxPreviewLines = 3;
constexpr const char* kServerCommand = "python -m vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server";
constexpr const char* kDiscoveryUrl = "http://localhost:8888";

// The function field is the Python name under which body registers the task and run_client finds
// it. The title labels the task in the artifact output and in _failed_tasks.
struct Task {
    const char* function;
    const char* header;
    const char* title;
    const char* query;
};

// The position in this array is the template argument of run_task, and body pairs the two by hand.
// A fifth entry also needs its own m.def with run_task<4>, or the loop in run_client looks up a
// name that was not registered.
constexpr Task kTasks[] = {
    {"test_research_task", "--- Test 1: Research Task (Research Specialist → Data Analysis Worker) ---",
     "Research Task",
     "Research the current trends in renewable energy and create a data table showing the top 5 technologies with "
     "their growth rates and market share."},
    {"test_content_task", "--- Test 2: Content Creation Task (Content Specialist → Writing + Formatting Workers) ---",
     "Content Creation Task",
     "Create an engaging blog post about the benefits of remote work, and include a professional header image with "
     "the title 'Future of Work'."},
    {"test_complex_task", "--- Test 3: Complex Multi-Level Task (Both Specialists + All Workers) ---",
     "Complex Multi-Level Task",
     "Research the impact of AI on healthcare, analyze the data to create a table showing AI applications and their "
     "adoption rates, then write a comprehensive report and create visual elements including charts and "
     "professional graphics."},
    {"test_artifact_generation", "--- Test 4: Multi-Artifact Generation (Testing All Workers) ---",
     "Multi-Artifact Generation",
     "Create a complete analysis package: research cloud computing trends, generate data tables with market "
     "statistics, write executive summary, and create professional presentation graphics including charts and "
     "title slides."},
};

// The tree is fixed text, not read from the server, so a change to the agents there has to be
// copied here by hand.
py::object print_hierarchy_info(Args&) {
    for (const char* line :
         {"=== Agent Hierarchy Structure ===", "Level 1: HierarchicalCoordinator", "├── Level 2: ResearchSpecialist",
          "│   ├── Level 3: WebSearchWorker", "│   └── Level 3: DataAnalysisWorker (with table_generator)",
          "└── Level 2: ContentSpecialist", "    ├── Level 3: WritingWorker",
          "    └── Level 3: FormattingWorker (with image_generator)", "", "Task Flow:",
          "Client → Coordinator → Specialist → Worker → Results",
          "==================================================", ""}) {
        examples::print(line);
    }
    return py::none();
}

// The preview of a CSV artifact: its piece count and its first non-blank
// pieces among the first few.
void print_csv(py::handle file_data, py::handle base64) {
    // With validate, b64decode raises on characters outside the Base64 alphabet instead of
    // dropping them, and decode raises on bytes that are not UTF-8. Both errors surface in the
    // handler of print_artifact_info.
    py::object text = base64.attr("b64decode")(file_data, py::arg("validate") = true).attr("decode")("utf-8");
    py::list pieces = text.attr("split")("\n");
    size_t count = py::len(pieces);
    examples::print(py::str("  CSV Content ({} lines):").format(count));
    // A blank piece is skipped but still uses up one of the three places. For the pieces "a", "",
    // "b", "c" the count is 4, the loop prints a and b, and the closing line reports 1 more.
    for (size_t i = 0; i < count && i < kMaxPreviewLines; ++i) {
        py::object piece = pieces[i];
        if (rt::truthy(piece.attr("strip")())) examples::print(py::str("    {}").format(piece));
    }
    if (count > kMaxPreviewLines) {
        examples::print(py::str("    ... and {} more lines").format(count - kMaxPreviewLines));
    }
}

py::object print_artifact_info(Args& a) {
    py::object artifact = a[0];
    py::object mime_type = artifact.attr("get")("mime_type", "unknown");
    py::object file_data = artifact.attr("get")("file_data");
    examples::print(py::str("  Name: {}").format(artifact.attr("get")("name", "unknown")));
    examples::print(py::str("  Type: {}").format(mime_type));
    examples::print(py::str("  Description: {}").format(artifact.attr("get")("description", "No description")));
    // Missing, None and empty data all take this branch, so nothing below has to decode an absent
    // value.
    if (!rt::truthy(file_data)) {
        examples::print("  No file data available");
    } else {
        // A decoding failure stays with this artifact: it is printed and the function returns
        // normally, so handle_artifacts goes on to the next one. Errors that rt::is_exception
        // rejects are thrown on.
        try {
            py::object base64 = a.global("base64");
            // The match is exact, so a type such as "text/csv; charset=utf-8" gets no preview and
            // ends in the last branch.
            if (mime_type.equal(py::str("text/csv"))) {
                print_csv(file_data, base64);
            } else if (rt::truthy(mime_type.attr("startswith")("image/"))) {
                py::object data = base64.attr("b64decode")(file_data, py::arg("validate") = true);
                // This counts decoded bytes, while the last branch counts encoded characters: 3
                // bytes of content give 3 here but would give 4 there.
                examples::print(py::str("  Image size: {} bytes").format(py::len(data)));
                examples::print(py::str("  Image format: {}").format(mime_type));
            } else {
                examples::print(
                    py::str("  File data size: {} characters (base64 encoded)").format(py::len(file_data)));
            }
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            examples::print(py::str("  Could not decode file data: {}").format(e.value()));
        }
    }
    examples::print("");
    return py::none();
}

py::object handle_artifacts(Args& a) {
    py::object artifacts = a[0].attr("get")("artifacts", py::list());
    // The default list above covers only a missing key; this test also catches a key that holds
    // None or an empty list.
    if (!rt::truthy(artifacts)) {
        examples::print(py::str("No artifacts generated for {}").format(a[1]));
        return py::none();
    }
    examples::print(py::str("\n--- {} Artifacts Generated by {} ---").format(py::len(artifacts), a[1]));
    int number = 0;
    for (py::handle artifact : artifacts) {
        examples::print(py::str("Artifact {}:").format(++number));
        a.global("print_artifact_info")(artifact);
    }
    examples::print("--- End Artifacts ---");
    return py::none();
}

// The registered Python function receives only the client and the card, so N picks the task at
// compile time. Args is taken by value so that the coroutine frame holds its own copy rather than
// a reference to the caller's.
template <int N>
rt::Coro run_task(Args a) {
    const Task& task = kTasks[N];
    examples::print(task.header);
    examples::print(py::str("Query: {}\n").format(task.query));
    py::object result = a[0].attr("send_to_agent")(py::arg("agent_card") = a[1], py::arg("message") = task.query);
    // An error status only records the title; the response and artifacts are still printed and
    // later tasks still run. A result without a status compares None with "error" and so counts as
    // a success.
    if (result.attr("get")("status").equal(py::str("error"))) a.global("_failed_tasks").attr("append")(task.title);
    examples::print(py::str("Response: {}").format(result.attr("get")("content", "No content")));
    a.global("handle_artifacts")(result, task.title);
    examples::print(py::str("\n{}\n").format(py::str("=") * py::int_(80)));
    co_return py::none();
}

rt::Coro run_client(Args a) {
    py::object model = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true);
    py::object client = a.global("LangGraphAgent")(
        py::arg("name") = "HierarchyTestClient",
        py::arg("instruction") = "You are a test client that communicates with hierarchical agent systems via A2A.",
        py::arg("model") = model, py::arg("tools") = py::list());
    py::list urls;
    urls.append(kDiscoveryUrl);
    py::object config = a.global("A2AClientConfig")(py::arg("discovery_urls") = urls);
    examples::print("=== Three-Level Agent Hierarchy Client ===\n");
    examples::print("Discovering hierarchical coordinator...");
    // Carries a caught error out of the handler so that it is reported after the try block; None
    // means nothing was caught.
    py::object error = py::none();
    try {
        py::object cards = client.attr("discover_agents")(config);
        if (py::len(cards) == 0) {
            examples::print("No agents found. Make sure the server is running on ", kDiscoveryUrl);
            examples::print("Start server with: ", kServerCommand);
            examples::exit_failed();
        }
        // Only the first discovered card is used. py::int_ is needed because a bare literal 0 is
        // also a null pointer constant and could match the string overload of operator[].
        py::object card = cards[py::int_(0)];
        examples::print(py::str("Found coordinator: {}").format(card.attr("name")));
        examples::print(py::str("Description: {}").format(card.attr("description")));
        examples::print(py::str("Skills: {} available\n").format(py::len(card.attr("skills"))));
        // The tasks share one client and one card. An exception from a task leaves the loop, so
        // the remaining tasks are not sent, and it is reported below with the connection message.
        for (const Task& task : kTasks) co_await a.global(task.function)(client, card);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        error = e.value();
    }
    if (!error.is_none()) {
        examples::print(py::str("Error connecting to coordinator: {}").format(error));
        examples::print("Make sure the server is running: ", kServerCommand);
        examples::exit_failed();
    }
    if (py::len(a.global("_failed_tasks")) > 0) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Sends four tasks to the three-level agent hierarchy A2A server on port 8888 and\n"
                             "describes the artifacts that come back."));
    m.set("asyncio", rt::import("asyncio"));
    m.set("base64", rt::import("base64"));
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    // With usecwd, find_dotenv searches upward from the working directory. The load has to precede
    // main, whose ChatOpenAI reads its API key from the environment.
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
    m.set("MAX_PREVIEW_LINES", py::int_(kMaxPreviewLines));
    // The list has to exist before a task runs, since run_task appends to it and run_client takes
    // its length.
    m.set("_failed_tasks", py::list());
    m.def("print_hierarchy_info", {}, print_hierarchy_info, "Prints the hierarchy the client expects to meet.",
          py::none());
    m.def("print_artifact_info", {Param("artifact")}, print_artifact_info, "Describes one artifact.", py::none());
    m.def("handle_artifacts", {Param("result"), Param("test_name")}, handle_artifacts,
          "Describes the artifacts of one result.", py::none());
    m.def(kTasks[0].function, {Param("client_agent"), Param("coordinator_card")}, run_task<0>, kTasks[0].title,
          py::none());
    m.def(kTasks[1].function, {Param("client_agent"), Param("coordinator_card")}, run_task<1>, kTasks[1].title,
          py::none());
    m.def(kTasks[2].function, {Param("client_agent"), Param("coordinator_card")}, run_task<2>, kTasks[2].title,
          py::none());
    m.def(kTasks[3].function, {Param("client_agent"), Param("coordinator_card")}, run_task<3>, kTasks[3].title,
          py::none());
    m.def("main", {}, run_client, "Discovers the coordinator and sends it the four tasks.", py::none());
    // On a plain import the module stops here with its functions defined, printing nothing and
    // contacting no server.
    if (m.module_name() != "__main__") return;
    m.get("print_hierarchy_info")();
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_three_level_agent_hierarchy_client", body);
