// BaseLangGraphAgent: conversation memory around a run. The adapter is made
// once, at construction; the hooks are best effort, so a memory that is
// missing, incomplete or failing never fails a run.
#include "groups.hpp"

namespace vesk_agents::agent::base_langgraph_agent {

namespace {

using rt::Args;
using rt::Param;

// Stable across processes: the same class and name always give the same id,
// so an agent finds its memories again after a restart. A name holding a
// lone surrogate is hashed by its surrogatepass bytes (any other name's
// bytes are its UTF-8).
py::object default_memory_agent_id(Args& a) {
    py::object self = a[0], name = a[1];
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    py::object key = cat(cls.attr("__name__"), ":", name);
    py::object bytes = key.attr("encode")("utf-8", "surrogatepass");
    py::object digest = a.global("hashlib").attr("sha256")(bytes).attr("hexdigest")();
    return cat(a.global("MemoryDefaults").attr("AGENT_ID_PREFIX"), digest);
}

py::object memory_enabled(Args& a) { return py::bool_(!a[0].attr("memory").is_none()); }

// The scope of a search or save: the run's user id when it gives a non-empty
// one, else the agent's own memory id.
py::object memory_user_id_for(py::handle self, py::handle requested) {
    if (truthy(requested)) return py::reinterpret_borrow<py::object>(requested);
    return self.attr("memory_agent_id");
}

py::object memory_search(Args& a) {
    py::object self = a[0], query = a[1], override_user_id = a[2];
    if (!truthy(self.attr("_memory_enabled")()) || !PyUnicode_Check(query.ptr())) return py::list();
    try {
        py::object user_id = memory_user_id_for(self, override_user_id);
        py::object memory = self.attr("memory");
        if (!has_attr(memory, a.global("MemoryMethod").attr("SEARCH"))) return py::list();
        py::object hits = memory.attr("search")(py::arg("query") = query, py::arg("user_id") = user_id,
                                                py::arg("limit") = self.attr("memory_retrieval_limit"));
        return PyList_Check(hits.ptr()) ? hits : py::list();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("debug")(cat("Memory: search ignored error: ", e.value()));
        return py::list();
    }
}

py::object format_memory_hits_prefix(Args& a) {
    py::object self = a[0], hits = a[1], max_items = a[2];
    if (!truthy(self.attr("_memory_enabled")()) || !truthy(hits)) return py::str("");
    try {
        py::object memory = self.attr("memory");
        if (!has_attr(memory, a.global("MemoryMethod").attr("FORMAT_HITS"))) return py::str("");
        return memory.attr("format_hits")(hits, py::arg("max_items") = max_items);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::str("");
    }
}

py::object augment_query_with_memory(Args& a) {
    py::object self = a[0], query = a[1], memory_user_id = a[2];
    if (!PyUnicode_Check(query.ptr()) || !truthy(self.attr("_memory_enabled")())) {
        return py::make_tuple(query, py::list());
    }
    py::object hits = self.attr("_memory_search")(query, py::arg("override_user_id") = memory_user_id);
    if (!truthy(hits)) return py::make_tuple(query, py::list());
    py::object prefix = self.attr("_format_memory_hits_prefix")(hits);
    // The prefix carries its own separation from the query. A prefix that is
    // not text (a faulty adapter) leaves the query as it is rather than
    // failing the run.
    if (!PyUnicode_Check(prefix.ptr())) return py::make_tuple(query, hits);
    return py::make_tuple(prefix + query, hits);
}

// The first TEXT_PREVIEW_LENGTH characters, marked when cut; only the log
// line is cut, the saved texts stay whole.
py::object preview(const Args& a, py::handle value) {
    py::str text = py::str(py::reinterpret_borrow<py::object>(value));
    py::object limit = a.global("TEXT_PREVIEW_LENGTH");
    if (static_cast<Py_ssize_t>(py::len(text)) <= limit.cast<Py_ssize_t>()) return text;
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, limit.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    return cat(text[slice], "...");
}

py::object memory_save_interaction(Args& a) {
    py::object self = a[0], user_text = a[1], ai_text = a[2], memory_user_id = a[3];
    py::object logger = a.global("logger");
    if (!truthy(self.attr("_memory_enabled")()) || !truthy(user_text) || !truthy(ai_text)) {
        logger.attr("debug")("Memory: Skipping save_interaction - memory disabled or empty text");
        return py::none();
    }
    try {
        py::object user_id = memory_user_id_for(self, memory_user_id);
        logger.attr("info")(cat("Memory: Saving interaction for user_id='", user_id, "' - User: '",
                                preview(a, user_text), "' AI: '", preview(a, ai_text), "'"));
        py::object memory = self.attr("memory");
        if (has_attr(memory, a.global("MemoryMethod").attr("SAVE_INTERACTION"))) {
            memory.attr("save_interaction")(py::arg("user_text") = py::str(user_text),
                                            py::arg("ai_text") = py::str(ai_text), py::arg("user_id") = user_id);
        } else {
            py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(memory.ptr()));
            logger.attr("warning")(cat("Memory: save_interaction method NOT available on memory adapter (type: ",
                                       cls.attr("__name__"), ")"));
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("debug")(cat("Memory: save_interaction ignored error: ", e.value()));
    }
    return py::none();
}

// Consumes the memory keywords: each is removed from the constructor's
// keyword dictionary once read.
py::object pop_kwarg(py::dict& kwargs, const char* key, py::handle default_value) {
    return kwargs.attr("pop")(key, default_value);
}

py::object initialize_memory_from_kwargs(Args& a) {
    py::object self = a[0], agent_name = a[1];
    py::dict kwargs = py::reinterpret_borrow<py::dict>(a[2]);
    py::object defaults = a.global("MemoryDefaults");

    py::object backend = pop_kwarg(kwargs, "memory_backend", py::none());
    self.attr("memory_backend") = backend;
    py::object agent_id = kwargs.contains("agent_id") ? py::object(kwargs.attr("pop")("agent_id"))
                                                      : self.attr("_default_memory_agent_id")(agent_name);
    self.attr("memory_agent_id") = py::str(agent_id);
    py::object namespace_ = pop_kwarg(kwargs, "memory_namespace", py::none());
    self.attr("memory_namespace") = namespace_;
    py::handle int_t = rt::type(PyLong_Type);
    self.attr("memory_retrieval_limit") =
        int_t(pop_kwarg(kwargs, "memory_retrieval_limit", defaults.attr("RETRIEVAL_LIMIT")));
    self.attr("memory_max_chars") = int_t(pop_kwarg(kwargs, "memory_max_chars", defaults.attr("MAX_CHARS")));

    if (truthy(backend)) {
        py::dict adapter_kwargs;
        adapter_kwargs["limit"] = self.attr("memory_retrieval_limit");
        adapter_kwargs["max_chars"] = self.attr("memory_max_chars");
        if (truthy(namespace_)) adapter_kwargs["namespace"] = namespace_;
        py::object adapter = a.global("MemoryFactory").attr("create")(backend, **adapter_kwargs);
        self.attr("_mem0_client") = adapter;
        self.attr("memory") = adapter;
    }
    return py::none();
}

}  // namespace

// The memory adapter's client blocks while its service answers, fails or
// stalls: with a memory, the hook runs in a worker thread so that the loop
// keeps serving every other request meanwhile; without one it returns at
// once and runs where it is.
rt::Coro call_memory_hook(py::object self, py::object hook, py::tuple args, py::dict kwargs) {
    return rt::call_blocking(hook, args, kwargs, truthy(self.attr("_memory_enabled")()));
}

rt::Coro memory_augmented_query(py::object self, py::object query, py::object memory_user_id) {
    py::dict kwargs;
    kwargs["memory_user_id"] = memory_user_id;
    py::object pair = co_await call_memory_hook(self, self.attr("_augment_query_with_memory"), py::make_tuple(query),
                                                kwargs);
    co_return unpack_pair(pair).first;
}

rt::Coro memory_save_exchange(py::object self, py::object user_text, py::object ai_text, py::object memory_user_id) {
    py::dict kwargs;
    kwargs["user_text"] = user_text;
    kwargs["ai_text"] = ai_text;
    kwargs["memory_user_id"] = memory_user_id;
    py::object done = co_await call_memory_hook(self, self.attr("_memory_save_interaction"), py::tuple(), kwargs);
    co_return done;
}

void define_memory_hooks(rt::ClassBuilder& c) {
    py::object g = c.globals();
    py::object Any = g["Any"];
    py::object Optional = g["Optional"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object hits_t = rt::type(PyList_Type)[dict_str_any];
    // Read once, when the class is defined.
    py::object max_items = g["MemoryDefaults"].attr("MAX_ITEMS");

    c.def("_default_memory_agent_id", {Param("self"), Param("name").ann(str_t)}, default_memory_agent_id,
          "Return the default memory id: the prefix and the SHA-256 of the class name and the agent name.",
          str_t);
    c.def("_memory_enabled", {Param("self")}, memory_enabled, "Return whether the agent has a memory adapter.",
          rt::type(PyBool_Type));
    c.def("_memory_search",
          {Param("self"), Param("query").ann(str_t), Param("override_user_id", py::none()).ann(Optional[str_t])},
          memory_search, "Search the memory for hits relevant to the query; an empty list on any failure.",
          hits_t);
    c.def("_format_memory_hits_prefix",
          {Param("self"), Param("hits").ann(hits_t), Param("max_items", max_items).ann(rt::type(PyLong_Type))},
          format_memory_hits_prefix, "Render memory hits as the text put in front of a query.", str_t);
    c.def("_augment_query_with_memory",
          {Param("self"), Param("query").ann(str_t), Param("memory_user_id", py::none()).ann(Optional[str_t])},
          augment_query_with_memory, "Return the query prefixed with relevant memories, and the hits used.",
          rt::type(PyTuple_Type)[py::make_tuple(str_t, hits_t)]);
    c.def("_memory_save_interaction",
          {Param("self"), Param("user_text").ann(str_t), Param("ai_text").ann(str_t),
           Param("memory_user_id", py::none()).ann(Optional[str_t])},
          memory_save_interaction, "Save one exchange to memory; failures are logged and ignored.", py::none());
}

void define_memory_setup(rt::ClassBuilder& c) {
    py::object Any = c.globals()["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    c.def("_initialize_memory_from_kwargs",
          {Param("self"), Param("agent_name").ann(str_t),
           Param("kwargs").ann(rt::type(PyDict_Type)[py::make_tuple(str_t, Any)])},
          initialize_memory_from_kwargs,
          "Read (and remove) the memory keywords and create the memory adapter when a backend is named.",
          py::none());
}

}  // namespace vesk_agents::agent::base_langgraph_agent
