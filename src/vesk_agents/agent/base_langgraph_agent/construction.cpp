// BaseLangGraphAgent: construction, the operation mode of the typed event
// stream, and the three operations a subclass provides.
#include "groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// The order of the steps matters, because each reads what earlier ones stored: the base
// constructor first, then the plain attributes, memory, the tool managers, the tool lists and last
// the graph. The subclass's define_graph therefore runs inside this constructor. Whatever it reads
// from the subclass must be set before the subclass calls up to here, and the per-thread maps set
// at the end do not exist yet when it runs.
py::object init(Args& a) {
    // The indices follow the parameter list in define_construction, with the collected extra
    // keywords last as a[10]. Moving a parameter there means moving its index here.
    py::object self = a[0];
    py::object name = a[1], instruction = a[2], description = a[3], model = a[4], tools = a[5];
    py::object state_schema = a[6], thread_id_key = a[7], event_emitter = a[8], checkpointer = a[9];
    py::dict kwargs = a[10];

    // The base always receives a list of its own, whatever sequence came in.
    py::list tools_list = truthy(tools) ? new_list(tools) : py::list();
    // The whole of kwargs goes to the base, memory keywords included; the same dictionary is
    // handed to _initialize_memory_from_kwargs further down.
    a.super_().attr("__init__")(py::arg("name") = name, py::arg("instruction") = instruction,
                                py::arg("description") = description, py::arg("model") = model,
                                py::arg("tools") = tools_list, **kwargs);

    self.attr("state_schema") = state_schema;
    self.attr("thread_id_key") = thread_id_key;
    self.attr("event_emitter") = event_emitter;
    self.attr("checkpointer") = checkpointer;
    // Both attributes get a value before the memory step runs, so later reads find None rather
    // than raise AttributeError when that step sets nothing.
    self.attr("_mem0_client") = py::none();
    self.attr("memory") = py::none();
    self.attr("_initialize_memory_from_kwargs")(name, kwargs);

    // The managers are created here but not asked for tools. Theirs join the graph when a
    // registration calls _rebuild_graph, so the first graph is built from the regular tools alone.
    self.attr("a2a_tool_manager") = a.global("A2AToolManager")();
    self.attr("delegation_tool_manager") = a.global("DelegationToolManager")(py::arg("parent_agent") = self);

    // This reads self.tools, which is not set in this function, so it has to follow the base
    // constructor.
    py::object regular_tools = self.attr("_resolve_and_validate_tools")();
    self.attr("regular_tools") = regular_tools;
    self.attr("mcp_tools") = py::list();
    // A second list, so that growing resolved_tools with other tools cannot grow regular_tools,
    // from which every later rebuild starts.
    self.attr("resolved_tools") = new_list(regular_tools);
    // Needs resolved_tools, state_schema and checkpointer in place. If the graph cannot be built,
    // the error leaves the constructor and no agent results.
    self.attr("_compiled_graph") = self.attr("_build_and_compile_graph")();

    // Per-thread bookkeeping of the typed event stream.
    self.attr("_tool_parent_map_by_thread") = py::dict();
    self.attr("_completed_tool_steps_by_thread") = py::dict();
    self.attr("_last_status_step_id_by_thread") = py::dict();
    self.attr("_coordinator_completed_tool_steps_by_thread") = py::dict();
    return py::none();
}

// The mode lives in a context variable, not on the agent: it applies to the
// caller's context and the tasks started from it afterwards, for every agent.
py::object set_operation_mode(Args& a) {
    py::object mode = a[1];
    // The comparison is exact, so "Parallel" is refused. The check comes before the variable is
    // touched, and a refused mode leaves the earlier one in force.
    if (!equals(mode, py::str("parallel")) && !equals(mode, py::str("sequential"))) {
        raise_text(PyExc_ValueError, cat("Invalid operation mode: ", mode, ". Must be 'parallel' or 'sequential'"));
    }
    // The token that set returns is dropped, so the mode stays until another call in the same
    // context replaces it.
    a.global("_OPERATION_MODE_CVAR").attr("set")(mode);
    return py::none();
}

// Being noreturn, this lets the hook lambdas below promise a py::object without having a return
// statement.
[[noreturn]] void must_implement(py::handle self, const char* operation) {
    raise_text(PyExc_NotImplementedError, agent_text(self, "Subclasses must implement ", operation, " method"));
}

}  // namespace

// Annotations are looked up in the module's globals while the class is being defined, so names
// such as EventEmitter and Checkpointer must be bound there before this runs.
void define_construction(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object tools_t = Optional[g["Sequence"][g["BaseTool"]]];
    py::object schema_t = Optional[rt::type(PyType_Type)];

    c.def("__init__",
          {Param("self"), Param("name").ann(str_t), Param("instruction").ann(str_t),
           Param("description", py::none()).ann(Optional[str_t]), Param("model", py::none()).ann(Optional[Any]),
           Param("tools", py::none()).ann(tools_t), Param("state_schema", py::none()).ann(schema_t),
           Param("thread_id_key", "thread_id").ann(str_t),
           Param("event_emitter", py::none()).ann(Optional[g["EventEmitter"]]),
           Param("checkpointer", py::none()).ann(Optional[g["Checkpointer"]]), rt::starstar("kwargs").ann(Any)},
          init,
          "Initialize the graph agent.\n\n"
          "Sets up memory from the memory keywords, the A2A and delegation tool managers and the regular tools,\n"
          "then builds and compiles the graph that the subclass defines. Further keyword arguments go to\n"
          "BaseAgent.",
          py::none());
    c.def("set_operation_mode", {Param("self"), Param("mode").ann(str_t)}, set_operation_mode,
          "Set how the event stream links steps: 'parallel' or 'sequential'.\n\n"
          "The mode is held in a context variable, so it applies to the current execution context and the\n"
          "tasks started from it afterwards, for every graph agent.",
          py::none());
}

void define_abstract_hooks(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(rt::type(PyUnicode_Type), Any)];

    // Each of the three bodies just raises, so an override that calls up to the base gets a
    // NotImplementedError naming the operation. The unary plus turns the captureless lambda into a
    // plain function pointer.
    c.abstract_method(
        "define_graph", {Param("self"), Param("graph_builder").ann(g["StateGraph"])},
        +[](Args& a) -> py::object { must_implement(a[0], "define_graph"); },
        "Add the nodes and edges to the builder, compile it with the agent's checkpointer and return it.",
        g["CompiledStateGraph"]);
    c.abstract_method(
        "_prepare_graph_input", {Param("self"), Param("input_data").ann(Any), rt::starstar("kwargs").ann(Any)},
        +[](Args& a) -> py::object { must_implement(a[0], "_prepare_graph_input"); },
        "Return the initial graph state for one query.", dict_str_any);
    c.abstract_method(
        "_format_graph_output", {Param("self"), Param("final_state_result").ann(dict_str_any)},
        +[](Args& a) -> py::object { must_implement(a[0], "_format_graph_output"); },
        "Turn the final state of a run into the agent's answer.", Any);
}

}  // namespace vesk_agents::agent::base_langgraph_agent
