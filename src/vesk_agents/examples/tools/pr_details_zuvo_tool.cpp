// A connector tool that fetches pull requests from the connector platform's
// GitHub integration and returns their records without their body texts.
// The connector base supplies the run path, the platform probe and the
// fallback answer; the tool supplies the data and response hooks.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

// Reads both inputs from the keyword arguments; positional ones in a[1] are ignored. The
// repository is resolved once before the loop, so a malformed name raises before any request is
// made.
py::object get_data_zuvo(Args& a) {
    py::object self = a[0];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[2]);
    py::object pr_numbers = kwargs.attr("get")("pr_numbers");
    py::object repository = kwargs.attr("get")("repository");
    py::tuple resolved = self.attr("_resolve_repository")(repository);
    py::object owner = resolved[0], repo = resolved[1];
    py::list output;
    for (py::handle number : pr_numbers) {
        // Each call gives a list of one record or none, so a failed number simply leaves a gap:
        // for 7, 8 and 9 with 8 failing, the output holds the records of 7 and 9 in that order. A
        // number listed twice is fetched twice.
        for (py::handle record : self.attr("_process_pr_number")(number, owner, repo)) output.append(record);
    }
    py::dict data;
    data["output"] = output;
    return data;
}

// A bare name lives under the platform's default organisation; otherwise the
// text is exactly owner/repo, either part possibly empty.
py::object resolve_repository(Args& a) {
    py::object repository = a[1];
    py::str slash("/");
    // "tool" has no slash, so it is paired with the default organisation and becomes the
    // repository part unchanged.
    if (!rt::contains(repository, slash)) return py::make_tuple(py::str("HALVEX-ADMIN"), repository);
    py::list parts = repository.attr("split")(slash);
    // "a/b/c" splits into three parts and is refused, while "/repo" splits into an empty owner and
    // "repo" and is passed on.
    if (py::len(parts) != 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return py::make_tuple(parts[0], parts[1]);
}

// Turns ordinary errors into a log entry and an empty list, so one bad pull request does not stop
// the loop in get_data_zuvo. The result is a list so that the caller can append it without a
// special case for failure.
py::object process_pr_number(Args& a) {
    py::object self = a[0], pr_number = a[1], owner = a[2], repo = a[3];
    py::object logger = a.global("logger");
    py::list records;
    try {
        py::object github = a.global("Action").attr("GITHUB");
        // The endpoint lookup sits inside the try block, so an action or endpoint missing from the
        // map is logged like a failed request.
        py::object endpoint = a.global("ActionEndpointMap").attr("MAP")[github].attr("GET_PULL").attr("value");
        py::dict input;
        input["owner"] = owner;
        input["repo"] = repo;
        input["pull_number"] = pr_number;
        py::object response = rt::call(self.attr("_zuvo_connector").attr("execute_endpoint"), {},
                                       {{"action", github.attr("value")},
                                        {"endpoint", endpoint},
                                        {"input_", input},
                                        {"max_attempts", py::int_(3)}});
        // A response without data and one with empty data are treated alike: both leave the try
        // block without returning and reach the warning at the end.
        py::object data = response.attr("get")("data", py::dict());
        if (rt::truthy(data)) {
            records.append(data);
            return records;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        // Logging with exc_info set to true asks Python for the exception now being handled, which
        // a C++ catch does not establish by itself. The object must therefore live until the log
        // call is done.
        rt::Handling h(e);
        rt::call(logger.attr("error"),
                 {py::str("Error retrieving PR #{} from {}/{}: {}").format(pr_number, owner, repo, e.value())},
                 {{"exc_info", py::bool_(true)}});
        // Returning here keeps the warning below for answers without data, so a failed number is
        // logged once and not twice.
        return records;
    }
    // The connector reports its own failures; the dropped number is named here
    // so that a run whose fetches all failed does not pass in silence.
    logger.attr("warning")(
        py::str("No data for PR #{} from {}/{}; it is left out of the result").format(pr_number, owner, repo));
    return records;
}

// Changes the records it is given and returns the same dict, so whoever else holds them loses the
// texts too. A record {"number": 7, "body": "x"} becomes {"number": 7}; absent keys are skipped,
// and a missing output counts as an empty list.
py::object format_response(Args& a) {
    py::object data = a[1];
    for (py::handle item : data.attr("get")("output", py::list())) {
        for (const char* key : {"body", "body_html", "body_text"}) {
            py::str k(key);
            if (rt::contains(item, k)) item.attr("__delitem__")(k);
        }
    }
    return data;
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("GitHub pull-request details from the ZUVO connector platform."));
    m.set("logging", rt::import("logging"));
    m.from_import("typing", {"Any", "Dict", "List", "Tuple"});
    m.set("LangchainBaseTool", rt::import_from("langchain_core.tools", "BaseTool"));
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.tools.base_zuvo_tools", {"BaseZuvoTool"});
    m.from_import("vesk_agents.tools.constants", {"Action", "ActionEndpointMap"});
    m.set("logger", rt::get_logger(m.module_name()));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object Any = m.get("Any");
    py::object Field = m.get("Field");
    py::object BaseModel = m.get("BaseModel");

    rt::ClassBuilder schema = m.cls("GitHubPRDetailsSchema", py::make_tuple(BaseModel), py::dict(),
                                    "Schema for retrieving details of specific GitHub Pull Requests.");
    schema.field("repository", str_t,
                 tools::described(Field, py::ellipsis(), "Repository in 'owner/name' format (e.g., 'owner/repo')"));
    // The schema refuses an empty list. Called directly with one, get_data_zuvo makes no request
    // and returns an empty output.
    schema.field("pr_numbers", m.get("List")[int_t],
                 tools::described(Field, py::ellipsis(), "List of specific pull request numbers to retrieve",
                                  {{"min_length", py::int_(1)}}));
    py::object GitHubPRDetailsSchema = schema.finish();

    // The order of the bases matters: Python searches BaseZuvoTool before LangchainBaseTool, so
    // the connector's version of a method wins where both define it.
    rt::ClassBuilder tool = m.cls("GitHubPRDetailsTool", py::make_tuple(m.get("BaseZuvoTool"), m.get("LangchainBaseTool")),
                                  py::dict(), "Retrieve the details of specific GitHub pull requests through ZUVO.");
    tool.field("name", str_t, py::str("github_prs_details"));
    tool.field("description", str_t, py::str("Retrieve detailed information about specific GitHub pull requests."));
    tool.field("args_schema", rt::type(PyType_Type)[BaseModel], GitHubPRDetailsSchema);
    py::object cls = tool.finish();

    py::object data_t = m.get("Dict")[py::make_tuple(str_t, Any)];
    // get_data_zuvo finds _resolve_repository and _process_pr_number by name on self, so the names
    // registered here and below must match the strings used there.
    rt::add_method(cls, "_get_data_zuvo", {Param("self"), rt::star("args").ann(Any), rt::starstar("kwargs").ann(Any)},
                   get_data_zuvo,
                   "Fetch every pull request of pr_numbers from repository, in order: {\"output\": records}.", data_t);
    rt::add_method(cls, "_process_pr_number",
                   {Param("self"), Param("pr_number").ann(int_t), Param("owner").ann(str_t), Param("repo").ann(str_t)},
                   process_pr_number,
                   "Fetch one pull request: a list of its record, or an empty list when it cannot be had.",
                   m.get("List")[data_t]);
    rt::add_method(cls, "_resolve_repository", {Param("self"), Param("repository").ann(str_t)}, resolve_repository,
                   "Split 'owner/repo' into owner and repo; a bare name belongs to HALVEX-ADMIN.",
                   m.get("Tuple")[py::make_tuple(str_t, str_t)]);
    rt::add_method(cls, "_format_response", {Param("self"), Param("data").ann(data_t)}, format_response,
                   "Remove the body texts (body, body_html, body_text) from every record, in place.", data_t);
    tools::finish_tool(cls);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.pr_details_zuvo_tool", body);
