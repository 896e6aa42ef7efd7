// VESKMultiActionAgent: a language-model invoker presented to LangChain as a
// multi-action agent. Each planning step rebuilds one prompt from the input,
// the memory and the steps so far, calls the invoker once and turns its answer
// into tool actions (announced as data events) or the final answer.
#include <string>

#include "classes.hpp"

namespace vesk_agents::executor::agent_executor {

namespace {

using rt::Args;
using rt::Param;

// Used as the output of a stopped run and, with a newline added, as its log.
constexpr const char* kStoppedText = "Agent stopped due to iteration limit or time limit.";

// The indexes follow the parameter list given to __init__ in define_multi_action_agent; the two
// must change together. Values go to the base constructor by keyword, under the names of the
// fields declared there.
py::object init(Args& a) {
    rt::call(a.super_().attr(rt::name("__init__")), {},
             {{"instruction", a[1]}, {"invoker", a[2]}, {"tools", a[3]}, {"event_emitter", a[4]},
              {"prompt_memory", a[5]}});
    return py::none();
}

// LangChain asks for input_keys as a property, so the value itself lives in the separate field
// input_keys_arg, which can be given a default. return_values below works the same way with
// return_keys_arg.
py::object input_keys(Args& a) { return a[0].attr(rt::name("input_keys_arg")); }

py::object return_values(Args& a) { return a[0].attr(rt::name("return_keys_arg")); }

// Logs first and then raises, so the attempt is recorded even if the exception is caught further
// up.
py::object plan(Args& a) {
    module_logger(a).attr(rt::name("warning"))(
        "VESKMultiActionAgent synchronous 'plan' method was called but is not implemented. Use 'aplan' instead.");
    rt::raise(PyExc_NotImplementedError, "Synchronous planning is not implemented. Please use the 'aplan' method.");
}

// One prompt entry: (role, [content]).
py::tuple entry(py::handle role, py::handle content) {
    // Built with the C API, so ownership is handled by hand: each null result means a pending
    // Python exception, which is rethrown as a C++ one.
    PyObject* contents = PyList_New(1);
    if (!contents) throw py::error_already_set();
    // PyList_SET_ITEM steals a reference, while content is merely borrowed from the caller.
    // Borrowing it into an object takes a new reference, and release hands that one to the list.
    PyList_SET_ITEM(contents, 0, py::reinterpret_borrow<py::object>(content).release().ptr());
    PyObject* pair = PyTuple_Pack(2, role.ptr(), contents);
    // PyTuple_Pack took its own reference to the list, so the local one is dropped. Doing it
    // before the null check covers the failure path as well.
    Py_DECREF(contents);
    if (!pair) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(pair);
}

// PyList_Append takes its own reference to the item, so the caller's temporary may go away
// afterwards. A negative result signals a pending exception.
void append(py::list& prompt, py::handle item) {
    if (PyList_Append(prompt.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// The whole prompt, rebuilt at every step: the instruction, the memory, the
// input, then an assistant tool call and a user tool result per step. The
// call ids are made from the tool name and the step's index, so a step keeps
// its id for the whole run whatever ids the model used.
py::object create_prompt(Args& a) {
    py::object self = a[0];
    py::object steps = a[1];
    // The keyword arguments of the run, passed on by aplan. They must hold "input"; the lookup
    // further down raises KeyError otherwise.
    py::dict inputs = a[2];
    py::object roles = a.global("MessageRole");
    py::object tool_call = a.global("ToolCall");
    py::object tool_result = a.global("ToolResult");
    py::object assistant = roles.attr(rt::name("ASSISTANT"));
    py::object user = roles.attr(rt::name("USER"));

    py::list prompt;
    append(prompt, entry(roles.attr(rt::name("SYSTEM")), self.attr(rt::name("instruction"))));
    py::object memory = self.attr(rt::name("prompt_memory"));
    // The entries are added as they are, so they must already have the (role, [content]) form that
    // entry builds. None or an empty memory adds nothing.
    if (rt::truthy(memory)) rt::call_method(prompt, rt::name("extend"), memory);
    py::object input = inputs["input"];
    append(prompt, entry(user, input));

    std::size_t index = 0;
    for (py::handle step : steps) {
        // A step is an (action, observation) pair; pair[1] becomes the output of the tool result
        // below.
        std::vector<py::object> pair = rt::unpack(step, 2);
        py::object action = pair[0];
        py::object tool = action.attr(rt::name("tool"));
        // The index counts all steps, not the uses of one tool, so repeated calls stay distinct:
        // two runs of time_tool in a row get "call_time_tool_0" and "call_time_tool_1".
        py::str call_id = rt::cat({"call_", tool, "_", py::int_(index++)});
        py::object tool_input = action.attr(rt::name("tool_input"));
        py::object args = tool_input;
        // The arguments of a ToolCall are given as a dictionary, whereas a LangChain action may
        // carry a plain value. The text "Paris" becomes {"query": "Paris"}; a dictionary passes
        // unchanged.
        if (!PyDict_Check(tool_input.ptr())) {
            py::dict query;
            query[rt::name("query")] = tool_input;
            args = query;
        }
        // The call and its result are appended next to each other and share call_id, which is how
        // the model can match an observation to its request.
        append(prompt, entry(assistant, rt::call(tool_call, {}, {{"id", call_id}, {"name", tool}, {"args", args}})));
        append(prompt, entry(user, rt::call(tool_result, {}, {{"id", call_id}, {"output", pair[1]}})));
    }
    return prompt;
}

// Shared by normal answers and stopped runs. The key "output" has to agree with the default of
// return_keys_arg, since that is what the agent reports as its result key.
py::object finish(const Args& a, py::handle output, py::handle log) {
    py::dict return_values;
    return_values[rt::name("output")] = output;
    return rt::call(a.global("AgentFinish"), {}, {{"return_values", return_values}, {"log", log}});
}

// One planning step: build the prompt, await the invoker, then await the parsing of its answer.
// Args is held by value because it must outlive the suspensions. a[1] holds the steps and a[3] the
// run's inputs; a[2], the callbacks, isn't read.
rt::Coro aplan(Args a) {
    py::object self = a[0];
    py::object args = py::make_tuple(a[1]);
    // The run's inputs are spread as keywords, so _create_prompt receives them in its own kwargs,
    // at a[2] there. Going through self lets a subclass supply another prompt. An error while
    // building it is raised before the invoker is called.
    PyObject* built = PyObject_Call(self.attr(rt::name("_create_prompt")).ptr(), args.ptr(), a[3].ptr());
    if (!built) throw py::error_already_set();
    py::object prompt = py::reinterpret_steal<py::object>(built);
    module_logger(a).attr(rt::name("debug"))(rt::cat({"Prompt messages for VESKMultiActionAgent aplan: ", prompt}));
    py::object invoke = self.attr(rt::name("invoker")).attr(rt::name("invoke"));
    py::object emitter = self.attr(rt::name("event_emitter"));
    // The invoker gets the same emitter that later announces the tool calls; it is None when none
    // was configured.
    py::object call = rt::call(invoke, {}, {{"prompt", prompt}, {"event_emitter", emitter}});
    py::object response = co_await std::move(call);
    // Parsing is awaited too, because it may emit events along the way.
    py::object parsing = rt::call_method(self, rt::name("_parse_response"), response);
    py::object result = co_await std::move(parsing);
    co_return result;
}

// LangChain's executor compares these names with its own tools when it is constructed, so they are
// read from the tools themselves and not kept as a separate list.
py::object get_allowed_tools(Args& a) {
    py::list names;
    for (py::handle tool : a[0].attr(rt::name("tools"))) names.append(tool.attr(rt::name("name")));
    return names;
}

py::object return_stopped_response(Args& a) {
    py::object method = a[1];
    // The comparison has three outcomes: 1 for equal, 0 for different and -1 when comparing raised
    // an exception. The negative case must be handled first, since it would otherwise count as
    // true in the test below. A method such as "generate" ends in the ValueError.
    int force = PyObject_RichCompareBool(method.ptr(), py::str("force").ptr(), Py_EQ);
    if (force < 0) throw py::error_already_set();
    if (!force) rt::raise(PyExc_ValueError, rt::cat({"Got unsupported early_stopping_method `", method, "`"}));
    return finish(a, py::str(kStoppedText), py::str(std::string(kStoppedText) + "\n"));
}

// The dictionary must be new at each call, because the executor adds llm_prefix to it for tools
// that return directly.
py::object tool_run_logging_kwargs(Args&) { return py::dict(); }

// One action per tool call, in the model's order; with an emitter, each
// call's action text is emitted (and awaited) before the next is converted.
rt::Coro handle_tool_calls(Args a) {
    py::object self = a[0];
    py::object tool_calls = a[1];
    // None and an empty list both give None, which parse_response takes as a sign that the answer
    // is final.
    if (!rt::truthy(tool_calls)) co_return py::none();
    py::object agent_action = a.global("AgentAction");
    py::list actions;
    for (py::handle tool_call : tool_calls) {
        py::object name = tool_call.attr(rt::name("name"));
        py::object args = tool_call.attr(rt::name("args"));
        // Missing or empty arguments become an empty dictionary, so a tool without parameters
        // still gets a dictionary as its input.
        py::object tool_input = rt::truthy(args) ? args : py::dict();
        // With the name time_tool and no arguments the text is "Invoking: `time_tool` with `{}`"
        // and a line end. The event carries exactly this text; the action's log adds one more
        // newline before and after it.
        py::str action_text = rt::cat({"Invoking: `", name, "` with `", tool_input, "`\n"});
        py::str log = rt::cat({"\n", action_text, "\n"});
        actions.append(rt::call(agent_action, {}, {{"tool", name}, {"tool_input", tool_input}, {"log", log}}));
        py::object emitter = self.attr(rt::name("event_emitter"));
        // Without an emitter the loop just collects actions. With one, a failing emit raises out
        // of the coroutine, and the actions gathered so far are not returned.
        if (rt::truthy(emitter)) {
            py::object event_type = a.global("EventType").attr(rt::name("DATA"));
            py::object event_level = a.global("EventLevel").attr(rt::name("INFO"));
            py::object emitted = rt::call(emitter.attr(rt::name("emit")), {},
                                          {{"event_type", event_type}, {"event_level", event_level},
                                           {"value", action_text}});
            co_await std::move(emitted);
        }
    }
    co_return actions;
}

// A plain answer (anything but an LMOutput) ends the run as it is; an
// LMOutput ends it with its text unless it asked for tools.
rt::Coro parse_response(Args a) {
    py::object self = a[0];
    py::object response = a[1];
    module_logger(a).attr(rt::name("debug"))(rt::cat({"Response from LM Invoker in VESKMultiActionAgent: ", response}));
    // The type is tested before tool_calls or response is read, since a plain answer needn't have
    // these attributes. Here the answer serves unchanged as both output and log.
    if (!rt::isinstance(response, a.global("LMOutput"))) co_return finish(a, response, response);
    py::object handling = rt::call_method(self, rt::name("_handle_tool_calls"), response.attr(rt::name("tool_calls")));
    py::object actions = co_await std::move(handling);
    // Tool calls take precedence: when there are actions, text in the same LMOutput isn't used as
    // the answer, and the run goes on.
    if (rt::truthy(actions)) co_return actions;
    py::str text = py::str(response.attr(rt::name("response")));
    co_return finish(a, text, text);
}

}  // namespace

// Runs after the module's imports, because the types below are fetched by name from its scope. The
// class is made in two stages: fields, constructor and properties go through the builder, the
// remaining methods are attached to the finished class.
void define_multi_action_agent(rt::Scope& m) {
    py::object Optional = m.get("Optional");
    py::object Any = m.get("Any");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle list_t = rt::type(PyList_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::object str_list = list_t[str_t];
    py::object BaseLMInvoker = m.get("BaseLMInvoker");
    py::object BaseTool = m.get("BaseTool");
    py::object EventEmitter = m.get("EventEmitter");
    py::object AgentAction = m.get("AgentAction");
    py::object AgentFinish = m.get("AgentFinish");
    // Spells tuple[AgentAction, Any], the shape of one step as create_prompt unpacks it.
    py::object step_t = py::reinterpret_borrow<py::object>(rt::type(PyTuple_Type))[py::make_tuple(AgentAction, Any)];
    py::object steps_t = list_t[step_t];
    // Calls __or__ directly to form the union list[AgentAction] | AgentFinish, the two kinds of
    // result a planning step can have.
    py::object plan_t = py::object(list_t[AgentAction]).attr(rt::name("__or__"))(AgentFinish);

    rt::ClassBuilder c = m.cls(
        "VESKMultiActionAgent", py::make_tuple(m.get("BaseMultiActionAgent")), py::dict(),
        "A LangChain multi-action agent over a language-model invoker.\n\n"
        "Each planning step turns the run's input, the prompt memory and the tool steps taken so far into\n"
        "one prompt, calls the invoker once and turns its answer into tool actions or the final answer.\n"
        "With an event emitter, every tool call the model requests is also emitted as a data event.\n"
        "Planning is asynchronous only.");
    // Lets fields be typed with ordinary classes for which pydantic has no schema of its own; it
    // then checks them with isinstance. Without this setting pydantic refuses to build a model
    // that has such a field.
    c.set("model_config", rt::call(m.get("ConfigDict"), {}, {{"arbitrary_types_allowed", py::bool_(true)}}));
    c.annotate("instruction", str_t);
    c.annotate("invoker", BaseLMInvoker);
    c.annotate("tools", list_t[BaseTool]);
    c.field("event_emitter", Optional[EventEmitter], py::none());
    // The defaults mirror keys written out in the code: create_prompt reads "input" and finish
    // stores "output". Changing one side means changing the other.
    py::list input_default, return_default;
    input_default.append(py::str("input"));
    return_default.append(py::str("output"));
    c.field("input_keys_arg", str_list, input_default);
    c.field("return_keys_arg", str_list, return_default);
    c.field("prompt_memory", Optional[list_t], py::none());

    // The order here decides the indexes in init, from instruction at a[1] to prompt_memory at
    // a[5].
    c.def("__init__",
          {Param("self"), Param("instruction").ann(str_t), Param("invoker").ann(BaseLMInvoker),
           Param("tools").ann(list_t[BaseTool]), Param("event_emitter", py::none()).ann(Optional[EventEmitter]),
           Param("prompt_memory", py::none()).ann(Optional[list_t])},
          init,
          "Make the agent from its instruction, invoker and tools, with an optional event emitter and\n"
          "prompt memory (earlier conversation entries in prompt-entry form).",
          py::none());
    c.property("input_keys", input_keys, nullptr, "The keys of the inputs the agent expects.");
    c.property("return_values", return_values, nullptr, "The keys of the agent's final result.");
    py::object cls = c.finish();

    // The methods join after the class is made: the model's configuration is
    // fixed, and pydantic would take a C++ method for a field or, named with
    // an underscore, for a private attribute.
    py::object callbacks_t = m.get("Callbacks");
    rt::add_method(cls, "plan",
                   {Param("self"), Param("intermediate_steps").ann(steps_t),
                    Param("callbacks", py::none()).ann(callbacks_t), rt::starstar("kwargs").ann(Any)},
                   plan, "Refuse: planning is asynchronous only (use aplan).", plan_t);
    // The collected kwargs come fourth, which is why aplan finds the run's inputs at a[3].
    // Inserting a parameter before them would shift that index.
    rt::add_method(cls, "aplan",
                   {Param("self"), Param("intermediate_steps").ann(steps_t),
                    Param("callbacks", py::none()).ann(callbacks_t), rt::starstar("kwargs").ann(Any)},
                   aplan,
                   "Decide the next actions, or the final answer, from the run's inputs and the steps so far.\n\n"
                   "Args:\n    intermediate_steps: The (action, observation) pairs of the steps taken so far.\n"
                   "    callbacks: Accepted for LangChain's interface; not used.\n"
                   "    **kwargs: The run's inputs; they must hold \"input\".\n\n"
                   "Returns:\n    The tool actions to run, or the AgentFinish that ends the run.",
                   plan_t);
    rt::add_method(cls, "get_allowed_tools", {Param("self")}, get_allowed_tools,
                   "The names of the agent's tools, in order.", Optional[str_list]);
    rt::add_method(cls, "return_stopped_response",
                   {Param("self"), Param("early_stopping_method").ann(str_t),
                    Param("_intermediate_steps").ann(steps_t), rt::starstar("kwargs").ann(Any)},
                   return_stopped_response,
                   "The final answer of a run stopped by its iteration or time limit; only \"force\" is "
                   "supported.",
                   AgentFinish);
    rt::add_method(cls, "tool_run_logging_kwargs", {Param("self")}, tool_run_logging_kwargs,
                   "No extra keyword arguments for tool runs: a new empty dictionary.", dict_t);
    // Here kwargs come third, so create_prompt reads the inputs at a[2], unlike aplan.
    rt::add_method(cls, "_create_prompt",
                   {Param("self"), Param("intermediate_steps").ann(steps_t), rt::starstar("kwargs").ann(Any)},
                   create_prompt, "Build the prompt entries from the instruction, memory, input and steps.",
                   list_t);
    rt::add_method(cls, "_handle_tool_calls",
                   {Param("self"), Param("tool_calls").ann(list_t[m.get("ToolCall")])}, handle_tool_calls,
                   "Turn the model's tool calls into agent actions, emitting each; None without tool calls.",
                   Optional[py::object(list_t[AgentAction])]);
    rt::add_method(cls, "_parse_response", {Param("self"), Param("response").ann(m.get("LMOutput"))},
                   parse_response, "Turn the invoker's answer into tool actions or the final answer.", plan_t);
    // Python works out a class's abstract methods when the class is created, and plan and aplan
    // were attached after that. Recomputing the set must come after the last add_method; without
    // it the class would still count as abstract and creating an agent would raise TypeError.
    rt::import("abc").attr(rt::name("update_abstractmethods"))(cls);
}

}  // namespace vesk_agents::executor::agent_executor
