// GoogleADKAgent: construction, the conversion of tools into ADK tools and
// the building of the native agent tree (one LlmAgent with one new LlmAgent
// per sub-agent). Every name that reaches ADK passes the agent's name rules.
#include "groups.hpp"

namespace vesk_agents::agent::google_adk_agent {

namespace {

using rt::Args;
using rt::Param;

constexpr long kMinIterations = 1;
constexpr long kMaxIterations = 10;

py::object temperature_config(Args& a) {
    py::object temperature = a.global("MODEL_TEMPERATURE");
    return rt::call(a.global("GenerateContentConfig"), {}, {{"temperature", temperature}});
}

py::object init(Args& a) {
    py::object self = a[0], name = a[1], instruction = a[2], model = a[3], tools = a[4];
    py::object description = a[5], max_iterations = a[6], agents = a[7];
    py::dict kwargs = a[8];

    // No model and no tools go to the base: it builds no invoker, and its name
    // rules are those of the provider "unknown" (the Google rules).
    py::dict base_kwargs;
    base_kwargs["name"] = name;
    base_kwargs["instruction"] = instruction;
    base_kwargs["description"] = rt::truthy(description) ? description : instruction;
    for (auto item : kwargs) base_kwargs[item.first] = item.second;
    a.super_().attr("__init__")(**base_kwargs);

    self.attr("model") = model;
    py::object builtins = rt::import("builtins");
    self.attr("max_iterations") = builtins.attr("max")(
        py::int_(kMinIterations), builtins.attr("min")(max_iterations, py::int_(kMaxIterations)));
    self.attr("tools") = rt::truthy(tools) ? tools : py::object(py::list());
    self.attr("agents") = rt::truthy(agents) ? agents : py::object(py::list());
    self.attr("session_service") = a.global("InMemorySessionService")();
    self.attr("adk_native_agent") = py::none();
    self.attr("name") = self.attr("name_preprocessor").attr("sanitize_agent_name")(name);
    self.attr("tools") = self.attr("_setup_tools")();
    self.attr("_load_agent")();
    return py::none();
}

// A FunctionTool declares itself to the model under its function's __name__
// but is looked up under its `name` when the model calls it. When the tool
// was named after its function (as FunctionTool names it, and as MCP tools
// come), the function takes the valid name too, so that the model is offered
// the name the call is looked up by. Tools named otherwise (LangchainTool
// declares its own name) and functions whose name cannot be set keep theirs.
void rename_function(py::handle tool, py::handle old_name, py::handle valid) {
    py::object func = rt::attr_or_none(tool, "func");
    if (func.is_none() || !rt::has_attr(func, "__name__")) return;
    if (!py::object(func.attr("__name__")).equal(old_name)) return;
    try {
        func.attr("__name__") = valid;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    }
}

py::object process_tool(Args& a) {
    py::object self = a[0], tool = a[1];
    py::object sanitize = self.attr("name_preprocessor").attr("sanitize_tool_name");
    if (rt::isinstance(tool, a.global("GoogleADKBaseTool"))) {
        py::object old_name = tool.attr("name");
        py::object valid = sanitize(old_name);
        tool.attr("name") = valid;
        if (!old_name.equal(valid) && rt::isinstance(tool, a.global("FunctionTool"))) {
            rename_function(tool, old_name, valid);
        }
        return tool;
    }
    if (PyCallable_Check(tool.ptr())) {
        // The function itself takes the valid name, since FunctionTool names
        // the tool (and its declaration to the model) after __name__. A name
        // that is already valid is left alone, so callables whose __name__
        // cannot be assigned (bound methods) work when their name is valid.
        py::object current = tool.attr("__name__");
        py::object valid = sanitize(current);
        if (!current.equal(valid)) tool.attr("__name__") = valid;
        return a.global("FunctionTool")(tool);
    }
    py::handle cls = py::type::handle_of(tool);
    rt::raise(PyExc_ValueError, "Unsupported tool type: " + rt::text(cls.attr("__name__")));
}

py::object setup_tools(Args& a) {
    py::object self = a[0];
    py::list converted;
    for (py::handle tool : self.attr("tools")) converted.append(rt::call_method(self, rt::name("_process_tool"), tool));
    return converted;
}

// One native sub-agent: a new LlmAgent from the entry's name, instruction,
// model and tools; the entry's own native agent and sub-agents stay out, so
// the tree has two levels.
py::object build_sub_agent(Args& a, py::handle self, py::handle entry) {
    py::object name = self.attr("name_preprocessor").attr("sanitize_agent_name")(entry.attr("name"));
    py::object instruction = entry.attr("instruction");
    py::object model = entry.attr("model");
    py::object tools = rt::has_attr(entry, "_setup_tools") ? py::object(entry.attr("_setup_tools")())
                                                           : py::object(py::list());
    py::object config = temperature_config(a);
    return rt::call(a.global("LlmAgent"), {},
                    {{"name", name},
                     {"instruction", instruction},
                     {"model", model},
                     {"tools", tools},
                     {"generate_content_config", config}});
}

void build_tree(Args& a, py::handle self) {
    py::object tools = self.attr("_setup_tools")();
    py::list sub_agents;
    py::object agents = self.attr("agents");
    if (rt::truthy(agents)) {
        py::str line = py::str("Initializing Google ADK agent with {} tools and {} sub-agents using model {}")
                           .format(py::len(tools), py::len(agents), self.attr("model"));
        a.global("logger").attr("info")(line);
        for (py::handle entry : agents) sub_agents.append(build_sub_agent(a, self, entry));
    }
    py::object name = self.attr("name"), instruction = self.attr("instruction"), model = self.attr("model");
    py::object config = temperature_config(a);
    py::object native = rt::call(a.global("LlmAgent"), {},
                                 {{"name", name},
                                  {"instruction", instruction},
                                  {"model", model},
                                  {"tools", tools},
                                  {"sub_agents", sub_agents},
                                  {"generate_content_config", config}});
    // The one assignment at the end: a failed build keeps the previous agent.
    self.attr("adk_native_agent") = native;
}

py::object load_agent(Args& a) {
    py::object self = a[0];
    try {
        build_tree(a, self);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        py::str message = py::str("Failed to initialize ADK agent: {}").format(e.value());
        a.global("logger").attr("error")(message, py::arg("exc_info") = true);
        rt::raise_from(py::reinterpret_borrow<py::object>(PyExc_ValueError)(message), e);
    }
    return py::none();
}

}  // namespace

void define_construction(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object list_any = rt::type(PyList_Type)[Any];

    c.def("__init__",
          {Param("self"), Param("name").ann(str_t), Param("instruction").ann(str_t), Param("model").ann(str_t),
           Param("tools", py::none()).ann(optional(list_any)), Param("description", py::none()).ann(optional(str_t)),
           Param("max_iterations", 3).ann(rt::type(PyLong_Type)),
           Param("agents", py::none()).ann(optional(list_any)), rt::starstar("kwargs").ann(Any)},
          init,
          "Initialize the agent and build its native ADK agent.\n\n"
          "Args:\n"
          "    name: The agent's name; stored once the agent-name rules have made it valid.\n"
          "    instruction: The instruction of the native agent.\n"
          "    model: An ADK model name, handed to ADK unchanged.\n"
          "    tools: ADK tools and callables; callables become FunctionTools.\n"
          "    description: A description; the instruction stands in when it is absent or empty.\n"
          "    max_iterations: Stored clamped into 1 to 10.\n"
          "    agents: Sub-agents to which the native agent can hand the conversation.\n"
          "    **kwargs: Passed to BaseAgent (for example config, tool_configs).",
          py::none());
    c.def("_process_tool", {Param("self"), Param("tool").ann(Any)}, process_tool,
          "Convert one tool into an ADK tool, its name made valid.\n\n"
          "An ADK tool is renamed in place and returned; a callable is renamed and wrapped in a\n"
          "FunctionTool. Anything else raises ValueError.",
          g["GoogleADKBaseTool"]);
    c.def("_setup_tools", {Param("self")}, setup_tools, "Return the agent's tools converted into ADK tools.",
          rt::type(PyList_Type)[py::object(g["GoogleADKBaseTool"])]);
    c.def("_load_agent", {Param("self")}, load_agent,
          "Build the native agent tree from the current tools and sub-agents into adk_native_agent.\n\n"
          "Raises ValueError (\"Failed to initialize ADK agent: ...\") when the tree cannot be built; the\n"
          "previous native agent then stays.",
          py::none());
}

}  // namespace vesk_agents::agent::google_adk_agent
