// The contract every conversation memory implements. Search, saving a whole
// exchange and rendering hits are optional: callers look for them by their
// MemoryMethod names before use, so they are not declared here.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// The bodies of the abstract operations: reached only through super().
py::object nothing(Args&) { return py::none(); }

py::object add_messages(Args& a) {
    py::object self = a[0];
    for (py::handle message : a[1]) rt::call_method(self, rt::name("add_message"), message);
    return py::none();
}

py::object get_memory_variables(Args& a) {
    py::dict variables;
    variables["chat_history"] = rt::call_method(a[0], rt::name("get_messages"));
    return variables;
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("vesk_agents.types", {"ChatMessage"});
    py::object ChatMessage = m.get("ChatMessage");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object messages_t = typing.attr("List")[ChatMessage];

    rt::ClassBuilder c = m.cls("BaseMemory", py::make_tuple(m.get("ABC")), py::dict(),
                               "Abstract interface of a conversation memory.");
    c.class_method("validate_env", {Param("cls")}, nothing,
                   "Check the environment the memory needs before any instance exists; raise when it is "
                   "incomplete. The base needs nothing.",
                   py::none());
    c.abstract_method("get_messages", {Param("self")}, nothing, "Return the stored messages.", messages_t);
    c.abstract_method("add_message", {Param("self"), Param("message").ann(ChatMessage)}, nothing,
                      "Store one message.", py::none());
    c.def("add_messages", {Param("self"), Param("messages").ann(typing.attr("Sequence")[ChatMessage])}, add_messages,
          "Store the messages one by one, in order.", py::none());
    c.abstract_method("clear", {Param("self")}, nothing, "Clear or reset the memory.", py::none());
    c.def("get_memory_variables", {Param("self")}, get_memory_variables,
          "Return the memory's variables: the stored messages under \"chat_history\".",
          typing.attr("Dict")[py::make_tuple(str_t, typing.attr("Any"))]);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.memory.base", body);
