// A tool that tells the current local time in a caller-chosen format and
// puts its answer forward as one reference chunk.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

// Default for both the schema field and the _run parameter, which reach it through the module's
// FORMAT_STRING. For 15 May 2024, half past five in the afternoon, it gives "05/15/24 17:30:00".
constexpr const char* kFormatString = "%m/%d/%y %H:%M:%S";

constexpr const char* kFormatDescription =
    "\n"
    "        Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'\n"
    "\n"
    "        Common format codes:\n"
    "        %Y: Year with century (2024)\n"
    "        %m: Month as number (01-12)\n"
    "        %d: Day of month (01-31)\n"
    "        %A: Full weekday name (Wednesday)\n"
    "        %a: Short weekday name (Wed)\n"
    "        %H: Hour (00-23)\n"
    "        %M: Minute (00-59)\n"
    "        %S: Second (00-59)\n"
    "        %Z: Timezone name\n"
    "        %j: Day of year (001-366)\n"
    "        %W: Week number (00-53, Monday first)\n"
    "        %U: Week number (00-53, Sunday first)\n"
    "        %c: Locale's date and time\n"
    "        %x: Locale's date\n"
    "        %X: Locale's time\n"
    "        ";

// A naive local time, so %Z formats as empty text.
py::object run(Args& a) { return a.global("datetime").attr("now")().attr("strftime")(a[1]); }

// a[0] is the tool and a[1] its output. The output goes into the chunk unchanged, and the tool's
// name is the one piece of metadata. Chunk is called with keywords and looked up in the module's
// globals, so body must have imported it under that name.
py::object format_agent_reference(Args& a) {
    py::dict metadata;
    metadata["tool_name"] = a[0].attr("name");
    py::list chunks;
    chunks.append(rt::call(a.global("Chunk"), {}, {{"content", a[1]}, {"metadata", metadata}}));
    return chunks;
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Time tool whose answer travels as a reference chunk."));
    m.from_import("datetime", {"datetime"});
    m.from_import("typing", {"Any"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_core.schema", {"Chunk"});
    // Has to be bound before the field and the _run signature below, which both read it back with
    // m.get.
    m.set("FORMAT_STRING", py::str(kFormatString));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object BaseModel = m.get("BaseModel");
    rt::ClassBuilder input =
        m.cls("TimeToolInput", py::make_tuple(BaseModel), py::dict(), "Input schema for the TimeTool.");
    input.field("datetime_format", str_t, tools::described(m.get("Field"), m.get("FORMAT_STRING"), kFormatDescription));
    // The schema class must be finished here because tool_class takes it as an argument.
    py::object TimeToolInput = input.finish();

    rt::ClassBuilder tool = tools::tool_class(
        m, "TimeTool", "Tool to get the current time.", "time_tool",
        "\n    Useful for getting the current time in a specified format or the default format.\n"
        "    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')\n    ",
        TimeToolInput);
    tool.field("save_output_history", rt::type(PyBool_Type), py::bool_(true));
    py::object cls = tool.finish();

    // The parameter order fixes the indexes: run reads datetime_format as a[1]. Its default is the
    // same FORMAT_STRING object as the schema's, so calling _run directly without a format gives
    // the same layout as going through the schema.
    rt::add_method(cls, "_run", {Param("self"), Param("datetime_format", m.get("FORMAT_STRING")).ann(str_t)}, run,
                   "Return the current local time formatted with datetime_format.", str_t);
    rt::add_method(cls, "_format_agent_reference", {Param("self"), Param("tool_output").ann(m.get("Any"))},
                   format_agent_reference, "Put the tool's output forward as one reference chunk.",
                   rt::type(PyList_Type)[m.get("Chunk")]);
    // Comes last, when both methods are already on the class.
    tools::finish_tool(cls);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.time_tool", body);
