// AgentExecutor: LangChain's agent executor over a VESKMultiActionAgent,
// built from an ExecutorConfig. LangChain's loop plans and stops; this class
// replaces its tool step with one that runs the overridable input and output
// hooks around the tool and logs every observation.
#include "classes.hpp"

namespace vesk_agents::executor::agent_executor {

namespace {

using rt::Args;
using rt::Param;

// a[1] is the configuration and a[2] the dictionary of further keyword arguments. The agent is
// made first, since the base constructor needs it as a setting; the emitter is stored on the
// instance last.
py::object init(Args& a) {
    py::object self = a[0];
    py::object config = a[1];
    py::object tools = config.attr(rt::name("tools"));
    py::object instruction = config.attr(rt::name("instruction"));
    py::object invoker = config.attr(rt::name("invoker"));
    py::object emitter = config.attr(rt::name("event_emitter"));
    py::object memory = config.attr(rt::name("prompt_memory"));
    // The agent declares its tools as a list, so the configured sequence is converted for it,
    // while the base executor below gets the sequence itself. Both come from the same
    // configuration value, which keeps the names the agent allows equal to those the executor can
    // run.
    py::object agent = rt::call(a.global("VESKMultiActionAgent"), {},
                                {{"instruction", instruction},
                                 {"invoker", invoker},
                                 {"tools", rt::list_of(tools)},
                                 {"event_emitter", emitter},
                                 {"prompt_memory", memory}});

    // The six settings the configuration gives; anything else of the base
    // executor travels in kwargs, which may not repeat them.
    py::dict settings;
    settings[rt::name("agent")] = agent;
    settings[rt::name("tools")] = tools;
    // These names are spelled alike in ExecutorConfig and in LangChain's executor, so one string
    // serves to read the value and to pass it on. A setting whose names differ can't join this
    // loop.
    for (const char* name : {"max_iterations", "max_execution_time", "verbose", "handle_parsing_errors"}) {
        settings[name] = config.attr(name);
    }
    py::object base_init = a.super_().attr(rt::name("__init__"));
    py::dict keywords = rt::call_keywords(base_init, settings, a[2]);
    // Everything travels by keyword, hence the empty positional tuple. A null result means a
    // Python exception is pending, which error_already_set takes over and rethrows. Otherwise the
    // returned None is a new reference that has to be released.
    PyObject* done = PyObject_Call(base_init.ptr(), py::tuple().ptr(), keywords.ptr());
    if (!done) throw py::error_already_set();
    Py_DECREF(done);

    // Done after the base constructor because pydantic sets up the instance's storage there.
    py::setattr(self, "_event_emitter", config.attr(rt::name("event_emitter")));
    return py::none();
}

py::object event_emitter(Args& a) { return a[0].attr(rt::name("_event_emitter")); }

// callbacks for a tool run: the chain run's child manager, or None.
py::object child_callbacks(py::handle run_manager) {
    // Handlers attached to the child manager see the tool run as nested in the chain run. Both
    // branches are converted to py::object because the conditional needs one common type.
    return rt::truthy(run_manager) ? py::object(run_manager.attr(rt::name("get_child"))()) : py::object(py::none());
}

// tool.arun(*args, verbose=..., color=..., callbacks=..., **tool_run_kwargs)
py::object start_tool_run(py::handle self, py::handle tool, py::tuple args, py::dict fixed, py::handle run_manager,
                          py::handle tool_run_kwargs) {
    // fixed refers to the caller's dictionary, not a copy, so these two entries are written into
    // it. Both callers build a new one for each tool run.
    fixed[rt::name("verbose")] = self.attr(rt::name("verbose"));
    fixed[rt::name("callbacks")] = child_callbacks(run_manager);
    py::object arun = tool.attr(rt::name("arun"));
    py::dict keywords = rt::call_keywords(arun, fixed, tool_run_kwargs);
    // arun is a coroutine function, so this call creates the awaitable and the tool's work happens
    // when the caller awaits it. The new reference is handed over to the returned object.
    PyObject* started = PyObject_Call(arun.ptr(), args.ptr(), keywords.ptr());
    if (!started) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(started);
}

// Args is taken by value so that the coroutine's frame owns it: a reference could dangle once the
// coroutine has suspended. The step has three stages: announce the action, obtain an observation
// from the named tool or from InvalidTool, and wrap it in an AgentStep. An exception from a hook
// or the tool leaves the coroutine before a step is made.
rt::Coro aperform_agent_action(Args a) {
    py::object self = a[0];
    py::object name_to_tool_map = a[1];
    py::object color_mapping = a[2];
    py::object agent_action = a[3];
    py::object run_manager = a[4];
    py::object logger = module_logger(a);

    // The run manager defaults to None, in which case nothing is announced. Awaiting the notice
    // here means that it is complete before the tool starts.
    if (rt::truthy(run_manager)) {
        py::object verbose = self.attr(rt::name("verbose"));
        py::str green("green");
        py::object notice = rt::call(run_manager.attr(rt::name("on_agent_action")), {agent_action},
                                     {{"verbose", verbose}, {"color", green}});
        co_await std::move(notice);
    }
    py::object tool_name = agent_action.attr(rt::name("tool"));
    // get with a None default turns an unknown name into the else branch below instead of a
    // KeyError, so a tool name the model made up doesn't abort the run.
    py::object tool = rt::call_method(name_to_tool_map, rt::name("get"), tool_name, py::none());
    py::object observation;
    if (rt::truthy(tool)) {
        py::object tool_run_kwargs = rt::call_method(self.attr(rt::name("_action_agent")), rt::name("tool_run_logging_kwargs"));
        // A return_direct tool gives the final answer itself, so no text introducing another model
        // turn should follow it. Writing into the dictionary is harmless because the agent returns
        // a new one at each call.
        if (rt::truthy(tool.attr(rt::name("return_direct")))) tool_run_kwargs[py::str("llm_prefix")] = py::str("");
        // Called through self, so a subclass's override takes effect. The hook gets the action's
        // input as planned, and its result is what the tool receives; agent_action keeps the
        // original, which is also what later prompts show.
        py::object preprocessing = rt::call_method(self, rt::name("_preprocess_tool_input"), agent_action.attr(rt::name("tool_input")));
        py::object tool_input = co_await std::move(preprocessing);
        py::dict fixed;
        fixed[rt::name("color")] = rt::call_method(color_mapping, rt::name("get"), tool_name, py::none());
        py::object run = start_tool_run(self, tool, py::make_tuple(tool_input), fixed, run_manager, tool_run_kwargs);
        py::object output = co_await std::move(run);
        // From here on the hook's result replaces the raw output: it is what gets logged, stored
        // in the step and shown to the model at the next planning step.
        py::object postprocessing = rt::call_method(self, rt::name("_postprocess_tool_output"), output);
        observation = co_await std::move(postprocessing);
        logger.attr(rt::name("info"))(rt::cat({"Tool ", tool_name, " responded: ", observation}));
    } else {
        py::object tool_run_kwargs = rt::call_method(self.attr(rt::name("_action_agent")), rt::name("tool_run_logging_kwargs"));
        // Describes the failed request so that InvalidTool can answer with the names that do
        // exist. If the map holds just "time_tool" and the model asks for "clock", this is
        // {"requested_tool_name": "clock", "available_tool_names": ["time_tool"]}.
        py::dict request;
        request[rt::name("requested_tool_name")] = tool_name;
        request[rt::name("available_tool_names")] = rt::list_of(rt::call_method(name_to_tool_map, rt::name("keys")));
        py::dict fixed;
        fixed[rt::name("tool_input")] = request;
        fixed[rt::name("color")] = py::none();
        py::object invalid_tool = a.global("InvalidTool")();
        // No positional arguments here: the request already travels as the tool_input keyword in
        // fixed. The two input and output hooks aren't run on this path.
        py::object run = start_tool_run(self, invalid_tool, py::tuple(), fixed, run_manager, tool_run_kwargs);
        observation = co_await std::move(run);
        logger.attr(rt::name("warning"))(rt::cat({"Invalid tool requested: ", tool_name, ". Observation: ", observation}));
    }
    // Both branches end here, so an invalid name yields an ordinary step and the model can correct
    // itself at the next planning step.
    co_return rt::call(a.global("AgentStep"), {}, {{"action", agent_action}, {"observation", observation}});
}

// The warning is written before the exception is raised, so the log shows the call even when a
// caller swallows the error. There is no return value: the function relies on rt::raise to throw.
py::object perform_agent_action(Args& a) {
    module_logger(a).attr(rt::name("warning"))(
        "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented. Use "
        "'_aperform_agent_action' instead.");
    rt::raise(PyExc_NotImplementedError,
              "Synchronous agent action execution is not implemented. Please use the '_aperform_agent_action' "
              "method.");
}

}  // namespace

// Needs ExecutorConfig, LangchainAgentExecutor and the imported LangChain types in the module's
// scope, since they are read while the class is being built.
void define_agent_executor(rt::Scope& m) {
    py::object Optional = m.get("Optional");
    py::object Any = m.get("Any");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::object tool_map_t = dict_t[py::make_tuple(str_t, m.get("BaseTool"))];
    py::object color_map_t = dict_t[py::make_tuple(str_t, str_t)];
    py::object AgentAction = m.get("AgentAction");
    py::object AgentStep = m.get("AgentStep");
    // Both tool steps take the base loop's arguments; only the run manager's kind differs.
    auto step_params = [&](const char* manager_type) -> rt::Params {
        return {Param("self"), Param("name_to_tool_map").ann(tool_map_t), Param("color_mapping").ann(color_map_t),
                Param("agent_action").ann(AgentAction),
                Param("run_manager", py::none()).ann(Optional[m.get(manager_type)])};
    };

    rt::ClassBuilder c = m.cls(
        "AgentExecutor", py::make_tuple(m.get("LangchainAgentExecutor")), py::dict(),
        "LangChain's agent executor running a VESKMultiActionAgent, built from an ExecutorConfig.\n\n"
        "Run it through LangChain's asynchronous interface with an input dictionary holding \"input\"; the\n"
        "answer comes under \"output\". Each tool step awaits _preprocess_tool_input before the tool and\n"
        "_postprocess_tool_output after it, which subclasses may override, and logs the observation.\n"
        "The synchronous tool step refuses to run.");
    // The order of the parameters gives init its indexes: config is a[1] and the collected keyword
    // arguments are a[2].
    c.def("__init__", {Param("self"), Param("config").ann(m.get("ExecutorConfig")), rt::starstar("kwargs").ann(Any)},
          init,
          "Build the agent from the configuration and the executor around it; further keyword arguments\n"
          "go to LangChain's executor.",
          py::none());
    c.property("event_emitter", event_emitter, nullptr, "The event emitter of the configuration, or None.");
    py::object cls = c.finish();

    // Added after the class is made: pydantic would take C++ methods named
    // with an underscore for private attributes.
    rt::add_method(cls, "_aperform_agent_action", step_params("AsyncCallbackManagerForChainRun"),
                   aperform_agent_action,
                   "Run one planned action: the tool it names between the input and output hooks, or LangChain's\n"
                   "InvalidTool for a name the executor lacks; returns the step with its observation.",
                   AgentStep);
    // Both hooks are coroutines because the tool step awaits their result; an override must return
    // an awaitable too. The unary plus turns the lambda, which captures nothing, into a plain
    // function pointer.
    rt::add_method(cls, "_preprocess_tool_input", {Param("self"), Param("tool_input").ann(Any)},
                   +[](Args a) -> rt::Coro { co_return a[1]; },
                   "Rewrite a tool's input before the tool runs; the input unchanged here.", Any);
    rt::add_method(cls, "_postprocess_tool_output", {Param("self"), Param("tool_output").ann(Any)},
                   +[](Args a) -> rt::Coro { co_return a[1]; },
                   "Rewrite a tool's observation after the tool has run; the observation unchanged here.", Any);
    // Takes the place of the base class's synchronous step, so a synchronous run that reaches a
    // tool ends in NotImplementedError.
    rt::add_method(cls, "_perform_agent_action", step_params("CallbackManagerForChainRun"), perform_agent_action,
                   "Refuse: tool steps run asynchronously only (see _aperform_agent_action).",
                   AgentStep);
}

}  // namespace vesk_agents::executor::agent_executor
