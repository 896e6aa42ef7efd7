// A conversation history kept in a plain list inside the process, in the
// order messages were added; it lives as long as the object does.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

py::object init(Args& a) {
    a[0].attr("messages") = py::list();
    return py::none();
}

// Two calling forms told apart by `content` alone: a ready message (stored
// as it came), or a role and a content from which the message is made. An
// empty content is a content.
py::object add_message(Args& a) {
    py::object self = a[0], message_or_role = a[1], content = a[2];
    py::object message = message_or_role;
    if (!content.is_none()) {
        message = rt::call(a.global("ChatMessage"), {}, {{"role", message_or_role}, {"content", content}});
    }
    self.attr("messages").attr("append")(message);
    return py::none();
}

// The list itself: callers see later additions, and changing it changes the memory.
py::object get_messages(Args& a) { return a[0].attr("messages"); }

// A new list, so a list handed out before keeps its messages.
py::object clear(Args& a) {
    a[0].attr("messages") = py::list();
    return py::none();
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    m.from_import("vesk_agents.memory.base", {"BaseMemory", "ChatMessage"});
    py::object ChatMessage = m.get("ChatMessage");
    py::handle str_t = rt::type(PyUnicode_Type);

    rt::ClassBuilder c = m.cls("SimpleMemory", py::make_tuple(m.get("BaseMemory")), py::dict(),
                               "Conversation history kept in a list in the process.");
    c.def("__init__", {Param("self")}, init, nullptr, py::none());
    c.def("add_message",
          {Param("self"), Param("message_or_role").ann(typing.attr("Union")[py::make_tuple(ChatMessage, str_t)]),
           Param("content", py::none()).ann(typing.attr("Optional")[str_t])},
          add_message,
          "Store a message, or the message made from a role and a content.", py::none());
    c.def("get_messages", {Param("self")}, get_messages, "Return the stored messages (the list itself).",
          typing.attr("List")[ChatMessage]);
    c.def("clear", {Param("self")}, clear, "Forget every message.", py::none());
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.memory.simple_memory", body);
