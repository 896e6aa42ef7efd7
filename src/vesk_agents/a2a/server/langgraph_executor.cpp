// The A2A server executor of graph agents: runs the agent's typed event
// stream for each request, the A2A task id as the graph thread id, and hands
// every item with the metadata gathered so far to the stream-event dispatcher.
#include "base_executor/groups.hpp"

namespace {

using namespace vesk_agents::a2a::server::base_executor;
using rt::Args;
using rt::Param;

// __init__(self, langgraph_agent_instance)
py::object init(Args& a) {
    return keep_served_agent(a, "vesk_agents.agent", "BaseLangGraphAgent", "langgraph_agent_instance");
}

// _get_configurable_kwargs(self, task_id)
py::object get_configurable_kwargs(Args& a) {
    py::object agent = a[0].attr(rt::name("agent"));
    py::dict kwargs;
    // An agent without thread_id_key yields {}, so its run is called with no configurable at all.
    // With the key "thread_id" and the task "t1" the result is {"configurable": {"thread_id":
    // "t1"}}.
    if (PyObject_HasAttrString(agent.ptr(), "thread_id_key")) {
        py::dict configurable;
        configurable[agent.attr(rt::name("thread_id_key"))] = a[1];
        kwargs["configurable"] = configurable;
    }
    return kwargs;
}

// The reading of the agent's stream inside _process_stream.
rt::Coro read_events(Args a) {
    py::object self = a[0], query = a[1], updater = a[2], task_id = a[3], context_id = a[4];
    py::object event_queue = a[5], metadata = a[6];
    py::object logger = a.global("logger");
    // Called through self, so a subclass's override takes effect. The keys below are added to the
    // dictionary it returns, so it must return a fresh one per call; a "query" or "metadata" of
    // its own would be overwritten.
    py::dict kwargs = self.attr(rt::name("_get_configurable_kwargs"))(task_id);
    // An empty dictionary counts as no metadata: the agent is then called without the keyword.
    bool has_metadata = !metadata.is_none() && rt::truthy(metadata);
    if (has_metadata) kwargs["metadata"] = metadata;  // the request's own dictionary
    kwargs["query"] = query;
    py::object arun_a2a_stream = self.attr(rt::name("agent")).attr(rt::name("arun_a2a_stream"));
    // The agent takes its arguments by keyword alone. PyObject_Call returns a new reference, or
    // null with the Python error set, so null is thrown before the result is taken over.
    PyObject* made = PyObject_Call(arun_a2a_stream.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    py::object stream = py::reinterpret_steal<py::object>(made);
    py::object items = stream.attr(rt::name("__aiter__"))();

    py::object handle_stream_event = self.attr(rt::name("_handle_stream_event"));
    // The request metadata overlaid, in stream order, by every item's own.
    py::dict current = has_metadata ? py::dict(rt::type(PyDict_Type)(metadata)) : py::dict();
    // The captures are references into this coroutine's frame, valid because the frame stays
    // suspended in read_stream below while items are handled. on_item must not be kept beyond that
    // await.
    auto on_item = [&](py::object chunk) -> rt::Coro {
        py::object chunk_metadata = get(chunk, "metadata");
        if (!chunk_metadata.is_none()) {
            try {
                // dict(metadata) first, so that a mapping that is no dictionary is read as one.
                if (PyDict_Check(chunk_metadata.ptr())) {
                    // Later values win and earlier keys stay: a request's {"a": 1, "b": 1}
                    // followed by an item's {"b": 2} gives {"a": 1, "b": 2}, which the next item
                    // gets too, even if it has no metadata.
                    update(current, chunk_metadata);
                } else {
                    // The conversion finishes before the update starts, so a payload that cannot
                    // be converted leaves the gathered metadata as it was.
                    current.attr(rt::name("update"))(rt::type(PyDict_Type)(chunk_metadata));
                }
            } catch (py::error_already_set& e) {
                // dict(5) raises TypeError and dict(["abc"]) ValueError. Such a payload costs only
                // a warning, and the item is still dispatched with the metadata gathered before
                // it; other errors end the reading.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                logger.attr("warning")(cat({py::str("Invalid metadata payload from chunk: "), chunk_metadata,
                                            py::str(", error: "), error_text(e)}));
            }
        }
        // Empty metadata is handed on as None. Otherwise it is the running dictionary itself, not
        // a copy, so code that keeps a reference sees what later items add.
        py::object given = py::len(current) ? py::object(current) : py::object(py::none());
        py::object handling = dispatch_stream_item(handle_stream_event, a, chunk, given);
        py::object should_terminate = co_await std::move(handling);
        co_return should_terminate;
    };
    co_await read_stream(items, on_item);

    co_return py::none();
}

// _process_stream(self, query, updater, task_id, context_id, event_queue, metadata=None)
rt::Coro process_stream(Args a) {
    // The agent's call and the opening of its stream also lie inside read_events, so their
    // failures are reported like those in the middle of a stream.
    co_await read_reporting_failures(a, read_events(a), "LangChain stream processing for task ",
                                     "Error during LangChain agent streaming for task ");
    co_return py::none();
}

void body(rt::Scope& m) {
    // Must come first: the base class and Any, read with m.get below, are not bound anywhere else
    // in this function.
    bind_executor_names(m);
    m.from_import("abc", {"ABC"});

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, m.get("Any"))];

    rt::ClassBuilder c = m.cls("LangGraphA2AExecutor", py::make_tuple(m.get("BaseA2AExecutor"), m.get("ABC")),
                               py::dict(),
                               "A2A executor that serves one graph agent (a BaseLangGraphAgent).\n\n"
                               "Each request runs the agent's arun_a2a_stream with the A2A task id as the graph\n"
                               "thread id and the request metadata as the run's metadata.");
    c.def("__init__", {Param("self"), Param("langgraph_agent_instance").ann(m.get("Any"))}, init,
          "Keep the graph agent to serve; any other object raises TypeError.", py::none());
    define_execute(c);
    // Registered as a Python method because read_events looks it up on self by name.
    c.def("_get_configurable_kwargs", {Param("self"), Param("task_id").ann(str_t)}, get_configurable_kwargs,
          "Return {'configurable': {<agent's thread_id_key>: task_id}}, or {} for an agent without the key.",
          dict_str_any);
    define_process_stream(
        c, process_stream,
        "Read the agent's A2A event stream and hand every item to the stream-event dispatcher.\n\n"
        "Stops once the dispatcher reports a final state. A failure is reported as the final failed status\n"
        "'Error during streaming: ...' and raised again; a cancellation is raised again.");
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.a2a.server.langgraph_executor", body);
