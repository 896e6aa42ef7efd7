// The multi-action agent executor: an adapter that lets a language-model
// invoker act as a LangChain multi-action agent, and a LangChain agent
// executor built from one configuration record that runs it asynchronously.
#include "agent_executor/classes.hpp"

namespace {

namespace ae = vesk_agents::executor::agent_executor;

// Reads its types and the dataclass decorator from the module's scope, so the imports in body must
// have run before it.
void define_config(rt::Scope& m) {
    py::object Optional = m.get("Optional");
    rt::ClassBuilder c = m.cls("ExecutorConfig", py::tuple(), py::dict(),
                               "Configuration of an AgentExecutor: the agent's instruction, invoker, tools and "
                               "memory,\nthe limits and settings of the run loop, and the event emitter.");
    // These three have no default and must stay ahead of the fields that do: dataclass raises
    // TypeError when a field without a default follows one with a default.
    c.annotate("instruction", rt::type(PyUnicode_Type));
    c.annotate("invoker", m.get("BaseLMInvoker"));
    c.annotate("tools", m.get("Sequence")[m.get("BaseTool")]);
    // Both limits accept None, which leaves LangChain's loop without that limit. By default a run
    // is bounded by 15 iterations and not by time.
    c.field("max_iterations", Optional[rt::type(PyLong_Type)], py::int_(15));
    c.field("max_execution_time", Optional[rt::type(PyFloat_Type)], py::none());
    c.field("verbose", rt::type(PyBool_Type), py::bool_(false));
    c.field("event_emitter", Optional[m.get("EventEmitter")], py::none());
    c.field("handle_parsing_errors", rt::type(PyBool_Type), py::bool_(true));
    c.field("prompt_memory", Optional[rt::type(PyList_Type)], py::none());
    // The decorator is applied to the finished class, and its result is what gets bound. It
    // generates the __init__ that accepts the fields above.
    m.set("ExecutorConfig", m.get("dataclass")(c.finish()));
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("A LangChain agent executor that runs a language-model invoker as a multi-action "
                             "agent."));
    m.from_import("dataclasses", {"dataclass"});
    m.from_import("typing", {"Any", "Optional", "Sequence"});
    m.from_import("vesk_core.event", {"EventEmitter"});
    m.from_import("vesk_core.utils", {"LoggerManager"});
    m.from_import("vesk_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    // Bound under a different name because this module defines its own AgentExecutor, which takes
    // this class as its base.
    m.set("LangchainAgentExecutor", rt::import_from("langchain.agents", "AgentExecutor"));
    m.from_import("langchain.agents.tools", {"InvalidTool"});
    m.from_import("langchain_core.agents", {"AgentAction", "AgentStep"});
    m.from_import("langchain_core.callbacks", {"AsyncCallbackManagerForChainRun", "CallbackManagerForChainRun"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    // What the agent needs.
    m.from_import("vesk_core.constants", {"EventLevel", "EventType"});
    m.from_import("vesk_inference.schema", {"LMOutput", "MessageRole", "ToolCall", "ToolResult"});
    m.from_import("langchain.agents", {"BaseMultiActionAgent"});
    m.from_import("langchain_core.agents", {"AgentFinish"});
    m.from_import("langchain_core.callbacks", {"Callbacks"});
    m.from_import("pydantic", {"ConfigDict"});

    py::object manager = m.get("LoggerManager")();
    m.set("manager", manager);
    // module_logger looks for this exact global name, so renaming it would break logging in both
    // the agent and the executor.
    m.set("logger", manager.attr("get_logger")(m.module_name()));

    // The configuration class comes first because define_agent_executor reads ExecutorConfig for
    // the annotation of its constructor. The agent class is looked up by name when an executor is
    // constructed, so it has to be in the module by then.
    define_config(m);
    ae::define_multi_action_agent(m);
    ae::define_agent_executor(m);
}

}  // namespace

RT_MODULE("vesk_agents.executor.agent_executor", body);
