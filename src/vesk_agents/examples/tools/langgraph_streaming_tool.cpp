// A LangChain tool that wraps a whole agent: each instance owns a ReAct agent
// with a time tool and a weather tool. A graph agent runs it through its
// streaming hook, which writes the configured time format into the inner
// agent's prompt and passes the inner agent's events on unchanged, so the
// outer stream shows the inner tool calls and results.
#include <optional>

#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

// Used twice: as the default of the schema field and as the fallback in arun_streaming when no
// configuration applies.
constexpr const char* kDefaultTimeFormat = "%m/%d/%y %H:%M:%S";

constexpr const char* kInstruction =
    "You are a helpful assistant with access to time and weather tools. When users ask for both time and weather "
    "information, use BOTH tools: 1. Use the time_tool to get current time information 2. Use the weather_tool to "
    "get weather for specific cities Always provide complete answers using all relevant tools.";

py::object init(Args& a) {
    py::object self = a[0], model = a[1];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[2]);
    // The base initialiser must run before _agent is assigned below, because a pydantic model sets
    // up its storage for underscore attributes there. The model is a parameter of its own and is
    // not among the kwargs handed on.
    a.super_().attr("__init__")(**kwargs);
    // Read once per constructed tool, so a changed variable reaches the next tool.
    if (model.is_none()) model = a.global("os").attr("getenv")("DEFAULT_MODEL", "openai/gpt-4o");
    py::list inner_tools;
    // TimeTool is a class, so each wrapper gets an instance of its own, whereas weather_tool is
    // already a finished tool object that all wrappers share.
    inner_tools.append(a.global("TimeTool")());
    inner_tools.append(a.global("weather_tool"));
    py::object agent = rt::call(a.global("LangGraphReactAgent"), {},
                                {{"name", py::str("internal_time_weather_agent")},
                                 {"instruction", py::str(kInstruction)},
                                 {"model", model},
                                 {"tools", inner_tools},
                                 {"description", py::str("Internal agent for time and weather tasks")}});
    self.attr("_agent") = agent;
    return py::none();
}

py::object agent(Args& a) { return a[0].attr("_agent"); }

// Reduces an agent result to text: {"output": 5} gives "5", while a dict without that key or any
// other object is turned into text whole.
py::object output_text(py::handle result) {
    py::str key("output");
    if (PyDict_Check(result.ptr()) && rt::contains(result, key)) return py::str(result[key]);
    return py::str(result);
}

// Passes the bare query to the inner agent. The time format is put into the prompt by
// arun_streaming alone, so neither this method nor arun applies it.
py::object run(Args& a) { return output_text(a[0].attr("_agent").attr("run")(a[1])); }

// Takes its arguments by value, unlike run: the coroutine can be suspended and must hold them in
// its own frame until it is resumed.
rt::Coro arun(Args a) {
    py::object result = co_await a[0].attr("_agent").attr("arun")(a[1]);
    co_return output_text(result);
}

// Builds an item with the same role as the inner agent's event dictionaries. is_final is set
// because arun_streaming yields nothing after it.
py::dict error_item(const py::error_already_set& e) {
    py::dict item;
    item["event_type"] = py::str("error");
    item["content"] = py::str("Error in agent wrapper streaming: ") + py::str(e.value());
    item["is_final"] = py::bool_(true);
    return item;
}

// Ordinary errors of the prompt and the inner stream end the stream with one
// error item; cancellation and closing pass through untouched.
rt::AsyncGen arun_streaming(Args a) {
    py::object self = a[0], query = a[1], config = a[2];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[3]);
    // The query may also arrive as the task keyword. That entry stays in kwargs and is therefore
    // passed on to the inner stream too.
    if (query.is_none()) query = kwargs.attr("get")("task");
    // This lookup stands before the try block, so an error raised here reaches the consumer as an
    // exception and not as an error item.
    py::object tool_config = self.attr("get_tool_config")(config);
    if (!rt::truthy(tool_config)) {
        tool_config = rt::call(a.global("StreamingToolConfig"), {}, {{"time_format", py::str(kDefaultTimeFormat)}});
    }

    // C++ does not allow co_yield inside a catch handler, so the handler only stores the exception
    // and the error item is yielded after the block has ended.
    std::optional<py::error_already_set> failure;
    try {
        // Without a query there is nothing to ask: "None" is no prompt.
        if (query.is_none()) rt::raise(PyExc_ValueError, "a query or a task is required");
        // With the default format, the query "Time in Tokyo?" becomes "[Time format: %m/%d/%y
        // %H:%M:%S] Time in Tokyo?".
        py::str prompt = py::str("[Time format: {}] {}").format(tool_config.attr("time_format"), query);
        py::object stream = self.attr("_agent").attr("arun_a2a_stream")(prompt, **kwargs);
        py::object items = stream.attr("__aiter__")();
        while (true) {
            py::object item = co_await rt::anext(items);
            // The end of the inner stream arrives as a marker object, compared by identity, and
            // not as an exception. Items that are not dicts are dropped without notice.
            if (item.is(rt::exhausted())) break;
            if (PyDict_Check(item.ptr())) co_yield item;
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        failure = e;
    }
    // Events yielded before the failure stay valid for the consumer; the error item merely follows
    // them as the last one.
    if (failure) co_yield error_item(*failure);
    co_return;
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("A tool that runs a LangGraph agent with time and weather tools and streams its events."));
    // os, like the agent and tool names imported below, is looked up in the module's globals when
    // init runs, so these names must stay bound.
    m.set("os", rt::import("os"));
    m.from_import("typing", {"Any", "AsyncGenerator"});
    m.from_import("langchain_core.runnables", {"RunnableConfig"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.agent", {"LangGraphReactAgent"});
    m.from_import("vesk_agents.examples.tools.langchain_weather_tool", {"weather_tool"});
    m.from_import("vesk_agents.examples.tools.time_tool", {"TimeTool"});

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object BaseModel = m.get("BaseModel");
    py::object Any = m.get("Any");
    py::object model_class = rt::type(PyType_Type)[BaseModel];

    rt::ClassBuilder config = m.cls("StreamingToolConfig", py::make_tuple(BaseModel), py::dict(),
                                    "Tool configuration schema for the LangGraph streaming tool.");
    config.field("time_format", str_t,
                 tools::described(m.get("Field"), py::str(kDefaultTimeFormat),
                                  "DateTime format for time-related queries (e.g., '%Y-%m-%d %H:%M:%S', '%A, %B "
                                  "%d, %Y')"));
    py::object StreamingToolConfig = config.finish();

    rt::ClassBuilder input = m.cls("LangGraphStreamingToolInput", py::make_tuple(BaseModel), py::dict(),
                                   "Input schema for the LangGraphStreamingTool.");
    input.field("query", str_t,
                tools::described(m.get("Field"), py::ellipsis(), "Query prompt for the LangGraph agent to execute"));
    py::object LangGraphStreamingToolInput = input.finish();

    rt::ClassBuilder tool = tools::tool_class(
        m, "LangGraphStreamingTool", "Tool that wraps a LangGraph agent with time and weather forecast capabilities.",
        "langgraph_streaming_tool",
        "Execute tasks using a LangGraph agent with time and weather capabilities. Can get current time in various "
        "formats and weather information for specific cities. Supports configuration for time format settings.",
        LangGraphStreamingToolInput);
    tool.field("tool_config_schema", model_class, StreamingToolConfig);
    // Declared by annotation alone: the value exists only after init has assigned it. The leading
    // underscore makes it a private attribute in pydantic, not an input field.
    tool.annotate("_agent", Any);
    tool.def("__init__", {Param("self"), Param("model", py::none()), rt::starstar("kwargs")}, init,
             "Build the tool and its inner agent; without a model, DEFAULT_MODEL or \"openai/gpt-4o\" is used.",
             py::none());
    // The null setter leaves the property without a way to assign it; the agent is replaced
    // through _agent only.
    tool.property("agent", agent, nullptr, "The inner agent that answers the tool's queries.");
    py::object cls = tool.finish();

    py::object optional_str = py::reinterpret_borrow<py::object>(str_t) | py::none();
    rt::add_method(cls, "_run", {Param("self"), Param("query").ann(str_t)}, run,
                   "Answer the query with the inner agent's run.", str_t);
    rt::add_method(cls, "_arun", {Param("self"), Param("query").ann(str_t)}, arun,
                   "Answer the query with the inner agent's asynchronous run.", str_t);
    // The query is optional here, though the input schema requires it, because arun_streaming can
    // take the text from the task keyword instead.
    rt::add_method(cls, "arun_streaming",
                   {Param("self"), Param("query", py::none()).ann(optional_str),
                    Param("config", py::none()).ann(m.get("RunnableConfig") | py::none()), rt::starstar("kwargs")},
                   arun_streaming,
                   "Run the inner agent on the query, prefixed with the configured time format, and yield its\n"
                   "event dictionaries unchanged; an error ends the stream with one error item.",
                   m.get("AsyncGenerator")[py::make_tuple(rt::type(PyDict_Type)[py::make_tuple(str_t, Any)],
                                                          py::none())]);
    tools::finish_tool(cls);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.langgraph_streaming_tool", body);
