// The abstract interface every agent kind presents: the attributes each agent
// carries and the five operations applications, servers and other agents call.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// The defaults raise naming the object's own (most derived) class, so an
// override that calls up into the interface still reports the class the
// caller holds.
[[noreturn]] void not_implemented(py::handle self, const char* operation) {
    // The name is read from the object's runtime type: if a subclass Foo calls up into the default
    // of run, the text is "'Foo' has not implemented the 'run' method."
    std::string class_name = rt::text(py::type::handle_of(self).attr("__name__"));
    rt::raise(PyExc_NotImplementedError,
              "'" + class_name + "' has not implemented the '" + operation + "' method.");
}

// Stores through ordinary Python attribute assignment, so a property defined by a subclass takes
// part. mcp_config is not assigned here, and the extra keywords that the signature collects are
// accepted but not read.
py::object init(Args& a) {
    py::object self = a[0];
    self.attr("name") = a[1];
    self.attr("instruction") = a[2];
    // An absent or empty description falls back to the instruction.
    py::object description = a[3];
    // The type check must come before the length macro, which is valid for str objects alone. With
    // the instruction "Help", a description of None or "" becomes "Help", while " " has length 1
    // and is kept.
    bool empty = description.is_none() ||
                 (PyUnicode_Check(description.ptr()) && PyUnicode_GET_LENGTH(description.ptr()) == 0);
    // The fallback reads the instruction back from the object, so the instruction has to be stored
    // first. The value is taken once: assigning a new instruction later does not update the
    // description.
    self.attr("description") = empty ? py::object(self.attr("instruction")) : description;
    self.attr("lm_invoker") = a[4];
    self.attr("config") = a[5];
    return py::none();
}

// The imports have to bind their names before m.get reads them back, and the class comes last
// because its annotations are built from those type objects.
void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object Any = typing.attr("Any");
    py::object Optional = typing.attr("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::handle list_t = rt::type(PyList_Type);
    py::object dict_str_any = dict_t[py::make_tuple(str_t, Any)];
    m.set("Any", Any);
    m.from_import("vesk_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    m.from_import("vesk_agents.agent.types", {"BaseAgentConfig"});
    m.from_import("a2a.types", {"AgentCard"});
    py::object BaseLMInvoker = m.get("BaseLMInvoker");
    py::object BaseAgentConfig = m.get("BaseAgentConfig");
    py::object AgentCard = m.get("AgentCard");

    // Deriving from ABC makes Python refuse to instantiate a subclass that leaves an abstract
    // method undefined, so the raising defaults below are mainly met through calls up from an
    // override.
    rt::ClassBuilder c = m.cls("AgentInterface", py::make_tuple(rt::import_from("abc", "ABC")), py::dict(),
                               "A general and minimal interface for agent implementations.\n\n"
                               "Every agent kind offers a synchronous and an asynchronous run, a stream of "
                               "output chunks,\nMCP server registration and registration of remote A2A agents.");
    // These three are annotated without a value, so reading them relies on init having run; the
    // three fields after them are declared with defaults.
    c.annotate("name", str_t);
    c.annotate("instruction", str_t);
    c.annotate("description", Optional[str_t]);
    c.field("mcp_config", dict_str_any, py::dict());
    c.field("lm_invoker", Optional[BaseLMInvoker], py::none());
    c.field("config", Optional[BaseAgentConfig], py::none());

    // The order of this list fixes the indexes init uses, from a[0] for self to a[5] for config;
    // inserting a parameter means renumbering there.
    c.def("__init__",
          {Param("self"), Param("name").ann(str_t), Param("instruction").ann(str_t),
           Param("description", py::none()).ann(Optional[str_t]),
           Param("lm_invoker", py::none()).ann(Optional[BaseLMInvoker]),
           Param("config", py::none()).ann(Optional[BaseAgentConfig]), rt::starstar("kwargs").ann(Any)},
          init, "Store the agent's name, instruction, description, language-model invoker and configuration.",
          py::none());

    py::object chunk_t = typing.attr("Union")[py::make_tuple(str_t, dict_str_any)];
    // The second type argument, None, says that consumers send nothing into the generator.
    py::object stream_t = rt::import("collections.abc").attr("AsyncGenerator")[py::make_tuple(chunk_t, py::none())];

    // The unary plus turns the lambda into a plain function pointer, which works only without
    // captures; each default therefore spells out its operation name, which must match the
    // registered one.
    c.abstract_method(
        "run", {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)},
        +[](Args& a) -> py::object { not_implemented(a[0], "run"); },
        "Run the agent on one query and return a dictionary holding at least \"output\".", dict_str_any);
    c.abstract_method(
        "arun", {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)},
        +[](Args a) -> rt::Coro {
            not_implemented(a[0], "arun");
            // Never reached, because not_implemented does not return, yet needed: a co_return is
            // what makes this lambda a coroutine.
            co_return py::none();
        },
        "Run the agent on one query asynchronously and return a dictionary holding at least \"output\".",
        dict_str_any);
    // A plain coroutine, not a stream: the error comes when it is awaited.
    c.abstract_method(
        "arun_stream", {Param("self"), Param("query").ann(str_t), rt::starstar("kwargs").ann(Any)},
        +[](Args a) -> rt::Coro {
            not_implemented(a[0], "arun_stream");
            co_return py::none();
        },
        "Yield the agent's output as chunks, texts or dictionaries, as it arises.", stream_t);
    c.abstract_method(
        "add_mcp_server",
        {Param("self"), Param("mcp_config").ann(dict_t[py::make_tuple(str_t, dict_str_any)])},
        +[](Args& a) -> py::object { not_implemented(a[0], "add_mcp_server"); },
        "Add MCP servers (server name to server configuration) to the agent's mcp_config.", py::none());
    c.abstract_method(
        "register_a2a_agents", {Param("self"), Param("agents").ann(list_t[AgentCard])},
        +[](Args& a) -> py::object { not_implemented(a[0], "register_a2a_agents"); },
        "Make the remote agents that the cards describe available to the agent.");
    // Further operations must be added before this call, which completes the class.
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.agent.interface", body);
