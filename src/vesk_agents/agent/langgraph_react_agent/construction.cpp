// LangGraphReactAgent: construction. The graph agent base builds the tool
// lists and compiles the graph (calling define_graph); the ReAct agent then
// keeps its tool output manager and turns its sub-agents into delegation
// tools, which rebuilds the graph with them.
#include "groups.hpp"

namespace vesk_agents::agent::langgraph_react_agent {

namespace {

using rt::Args;
using rt::Param;

// The indexes follow the parameter list in define_construction, with the collected keywords last
// at a[10]. The steps are ordered: base construction, then the manager, then the delegation
// agents.
py::object init(Args& a) {
    py::object self = a[0];
    py::object name = a[1], instruction = a[2], model = a[3], tools = a[4], agents = a[5];
    py::object description = a[6], thread_id_key = a[7], event_emitter = a[8], tool_output_manager = a[9];
    py::dict kwargs = a[10];

    // A state_schema the caller gave, None included, is used unchanged.
    py::object state_schema = kwargs.contains("state_schema") ? py::object(kwargs.attr("pop")("state_schema"))
                                                               : a.global("ReactAgentState");
    // state_schema was popped from kwargs because it is passed by name here; left in, it would
    // arrive twice and Python would raise a TypeError. The sub-agents are not passed on, since
    // they are registered separately below.
    a.super_().attr("__init__")(py::arg("name") = name, py::arg("instruction") = instruction,
                                py::arg("description") = description, py::arg("model") = model,
                                py::arg("tools") = tools, py::arg("state_schema") = state_schema,
                                py::arg("thread_id_key") = thread_id_key, py::arg("event_emitter") = event_emitter,
                                **kwargs);
    // Set before the agents are registered, so the graph rebuild that registration causes finds
    // the manager already on the object.
    self.attr("tool_output_manager") = tool_output_manager;
    // With None or an empty sequence nothing is registered, and the graph built by the base
    // constructor stays in use.
    if (truthy(agents)) self.attr("register_delegation_agents")(new_list(agents));
    return py::none();
}

}  // namespace

// Reads the module's globals while the class is being defined, so the imports and constants must
// already be bound. DEFAULT_INSTRUCTION is captured as a default at that moment, whereas init
// looks up ReactAgentState on each call that needs it.
void define_construction(rt::ClassBuilder& c) {
    py::object g = c.globals();
    Types t = types(c);
    py::object Union = rt::import("typing").attr("Union");
    // Any is a member of the union, so the annotation rules out no model object; init hands the
    // model to the base unchanged.
    py::object model_t = t.Optional[Union[py::make_tuple(g["BaseChatModel"], t.str, t.Any)]];
    c.def("__init__",
          {Param("self"), Param("name").ann(t.str), Param("instruction", py::object(g["DEFAULT_INSTRUCTION"])).ann(t.str),
           Param("model", py::none()).ann(model_t),
           Param("tools", py::none()).ann(t.Optional[g["Sequence"][g["BaseTool"]]]),
           Param("agents", py::none()).ann(t.Optional[g["Sequence"][t.Any]]),
           Param("description", py::none()).ann(t.Optional[t.str]), Param("thread_id_key", "thread_id").ann(t.str),
           Param("event_emitter", py::none()).ann(t.Optional[g["EventEmitter"]]),
           Param("tool_output_manager", py::none()).ann(t.Optional[g["ToolOutputManager"]]),
           rt::starstar("kwargs").ann(t.Any)},
          init,
          "Initialize the ReAct agent.\n\n"
          "The graph agent base is built with the state schema (keyword state_schema, default\n"
          "ReactAgentState); the agent keeps the tool output manager (None disables the storage of tool\n"
          "outputs and the references to them), and the given agents become delegation tools.");
}

}  // namespace vesk_agents::agent::langgraph_react_agent
