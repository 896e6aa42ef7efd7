// Long-term conversation memory in a mem0 service, through mem0's client.
// Search and save are best effort: a failing service is logged at debug
// level and never stops a run. The API key never reaches a log line or an
// error text.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Keeps conversation memory in mem0 and registers the Mem0Memory class for it. Construction checks
// the API key, makes the client and stores it with the limits that later calls read. The methods
// add_message, save_interaction and search go through that client and turn failures into a debug
// line and an empty outcome, whereas construction, clear and format_hits let errors reach the
// caller. The usual round is search before a run, format_hits to render what it found, and
// save_interaction afterwards.
constexpr const char* kClientFailed =
    "Failed to initialize Mem0 cloud client. Ensure 'mem0ai' SDK supports cloud configuration with api_key.";

// Runs Python's str.format, which parses only the pattern, so braces inside a value such as a
// user's query are inserted as they are.
py::str format(const char* pattern, std::initializer_list<py::handle> values) {
    py::tuple args(values.size());
    std::size_t i = 0;
    for (py::handle v : values) args[i++] = py::reinterpret_borrow<py::object>(v);
    return py::str(pattern).attr("format")(*args);
}

// value[:end], with Python's slice rules (a negative end counts from the back).
py::object head(py::handle value, py::handle end) {
    // The null start means "from the beginning". With end 4, "abcdef" becomes "abcd"; an end of
    // None keeps everything, which format_hits relies on for an unlimited max_items.
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, end.ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    PyObject* part = PyObject_GetItem(value.ptr(), slice.ptr());
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

// A key counts as missing when it is unset, empty or only whitespace.
bool key_missing(py::handle key) { return key.is_none() || !rt::truthy(key.attr("strip")()); }

// The environment is read on each call, so a key set after this module was imported still counts.
py::object read_key(const Args& a) { return a.global("os").attr("environ").attr("get")("MEM0_API_KEY"); }

// The text with every occurrence of the key masked: errors of the client and
// of its configuration models may quote what they were given.
py::str redact(py::handle text, py::handle key) {
    // Callers pass the error object itself; its printed form is what gets searched.
    py::str out = py::str(py::reinterpret_borrow<py::object>(text));
    if (!PyUnicode_Check(key.ptr())) return out;
    // The trimmed key is what is searched for, so a quote of the key is masked with or without its
    // surrounding spaces.
    py::object bare = key.attr("strip")();
    // Replacing an empty string would put *** around every character of the text, so a blank key
    // leaves it alone.
    if (!rt::truthy(bare)) return out;
    return out.attr("replace")(bare, "***");
}

void log_ignored(const Args& a, py::handle self, const char* operation, const py::error_already_set& e) {
    rt::Handling h(e);
    // The instance keeps no key of its own, so the one to mask is taken from the client.
    py::object key = rt::attr_or_none(self.attr("_client"), "api_key");
    a.global("logger").attr("debug")(
        py::str("Mem0Memory.{} ignored error: {}").format(operation, redact(e.value(), key)));
}

// mem0's client sends every add in its current output format whatever it is
// given, and warns on each call that was not given it; naming it keeps that
// warning off the user's console.
void add_memories(py::handle self, py::handle messages, py::handle user_id) {
    rt::call(self.attr("_client").attr("add"), {messages}, {{"user_id", user_id}, {"output_format", py::str("v1.1")}});
}

py::object validate_mem0_api_key(Args& a) {
    py::object key = read_key(a);
    if (key_missing(key)) {
        rt::raise(PyExc_ValueError,
                  "MEM0_API_KEY is required for Mem0 cloud. Set it in the environment before initializing "
                  "Mem0Memory.");
    }
    // Returned exactly as set: only the test above strips, so surrounding spaces go on to the
    // client.
    return key;
}

// The same test as _validate_mem0_api_key, but as a class method that MemoryFactory.create can
// call before an instance exists. The constructor checks again, because the class can also be
// built directly.
py::object validate_env(Args& a) {
    if (key_missing(read_key(a))) {
        rt::raise(PyExc_ValueError, "MEM0_API_KEY is required but not set. Add it to your .env file and environment.");
    }
    return py::none();
}

// The hosted client first, then mem0's own Memory over a cloud vector store.
// mem0's client names the service address `host`.
py::object create_mem0_client(Args& a) {
    py::object api_key = a[0];
    py::object logger = a.global("logger");
    py::object base_url = a.global("os").attr("environ").attr("get")("MEM0_BASE_URL", "");
    // An unset and an empty MEM0_BASE_URL are treated alike: no address is passed, and mem0 uses
    // its own default.
    bool has_base_url = rt::truthy(base_url);
    try {
        py::dict kwargs;
        kwargs["api_key"] = api_key;
        if (has_base_url) kwargs["host"] = base_url;
        py::object client = a.global("_Mem0Client")(**kwargs);
        logger.attr("info")("Mem0Memory: Initialized MemoryClient (cloud) with api_key=***");
        return client;
    } catch (py::error_already_set& e) {
        // Only errors that rt::is_exception accepts lead on to the second attempt; others leave
        // the function at once.
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("debug")("Failed to initialize MemoryClient: %s", redact(e.value(), api_key));
    }
    try {
        // Imported only for the fallback, inside the try, so a mem0 without this module ends in
        // the RuntimeError below and not in an import error.
        py::object configs = a.global("importlib").attr("import_module")("mem0.configs.base");
        py::dict config;
        config["api_key"] = api_key;
        // The address goes under base_url here, not under host as for the hosted client.
        if (has_base_url) config["base_url"] = base_url;
        py::object vector_store =
            rt::call(configs.attr("VectorStoreConfig"), {}, {{"provider", py::str("mem0")}, {"config", config}});
        py::object memory_config = rt::call(configs.attr("MemoryConfig"), {}, {{"vector_store", vector_store}});
        py::object client = rt::call(a.global("_Mem0Memory"), {}, {{"config", memory_config}});
        logger.attr("info")("Mem0Memory: Initialized Memory (cloud) with api_key=***");
        return client;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("debug")("Failed to initialize Memory with cloud config: %s", redact(e.value(), api_key));
    }
    // Raised outside the handlers, so no earlier error (whose text may quote
    // the key) rides along as its context.
    rt::raise(PyExc_RuntimeError, kClientFailed);
}

py::object init(Args& a) {
    py::object self = a[0];
    // The key check comes first, so a missing key raises its own clear ValueError before a client
    // is attempted.
    py::object key = a.global("_validate_mem0_api_key")();
    self.attr("_client") = a.global("_create_mem0_client")(key);
    self.attr("namespace") = a[1];
    py::handle int_t = rt::type(PyLong_Type);
    // Both limits go through int(), so "5" is stored as 5 and text that is no number fails
    // construction.
    self.attr("limit") = int_t(a[2]);
    self.attr("max_chars") = int_t(a[3]);
    return py::none();
}

// mem0 is the store: nothing is kept here to list.
py::object get_messages(Args&) { return py::list(); }

// The inherited add_messages calls this once per message, so each message is a request of its own
// and a failed one does not stop those after it.
py::object add_message(Args& a) {
    py::object self = a[0], message = a[1];
    try {
        py::dict payload;
        payload["role"] = message.attr("role");
        // Content is made a string before it is cut, so the limit counts characters: at the
        // default of 1500, a text of 2000 is sent as its first 1500.
        payload["content"] = head(py::str(message.attr("content")), self.attr("max_chars"));
        py::list messages;
        messages.append(payload);
        // The add_message contract carries no user id, so these messages are filed under the
        // shared default user.
        add_memories(self, messages, a.global("MemoryDefaults").attr("DEFAULT_USER_ID"));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        log_ignored(a, self, "add_message", e);
    }
    return py::none();
}

// Raises where the other operations ignore failures, so a caller cannot take the memories for
// deleted.
py::object clear(Args&) {
    rt::raise(PyExc_NotImplementedError,
              "clear() is not implemented for Mem0Memory. Use mem0's native delete methods if memory clearing is "
              "needed.");
}

// What the log shows of a hit: its memory or text when it has one, else its
// printed form (hits that are not dictionaries included).
py::object hit_preview(py::handle hit) {
    if (PyDict_Check(hit.ptr())) {
        for (const char* key : {"memory", "text"}) {
            // Presence decides here, not content: a hit with an empty "memory" previews as empty
            // even if it has a "text", unlike in hit_text.
            py::str k(key);
            if (rt::contains(hit, k)) return hit[k];
        }
    }
    return py::str(py::reinterpret_borrow<py::object>(hit));
}

py::object search(Args& a) {
    py::object self = a[0], query = a[1], user_id = a[2], limit = a[3];
    py::object logger = a.global("logger");
    try {
        // Only None falls back to the instance's limit; an explicit 0 is sent as 0. The conversion
        // sits inside the try, so a limit that is no number gives an empty list.
        py::object k = limit.is_none() ? self.attr("limit") : py::object(rt::type(PyLong_Type)(limit));
        logger.attr("info")(format("Mem0Memory: Searching memories for user_id='{}' with query='{}' (limit={})",
                                   {user_id, query, k}));
        py::object res = rt::call(self.attr("_client").attr("search"), {},
                                  {{"query", query}, {"user_id", user_id}, {"limit", k}});
        py::object results;
        // Two answer shapes are accepted: a dictionary with a list under "results", or a bare
        // list. Anything else, such as {"results": None}, counts as nothing found.
        py::object listed = PyDict_Check(res.ptr()) ? py::object(res.attr("get")("results")) : py::object(py::none());
        if (PyList_Check(listed.ptr())) {
            results = rt::list_of(listed);
        } else if (PyList_Check(res.ptr())) {
            results = res;
        } else {
            logger.attr("info")(format("Mem0Memory: No memories retrieved for user_id='{}'", {user_id}));
            return py::list();
        }
        py::list previews;
        // The log shows at most three hits but gives the full count: with 8 results it says 8 and
        // previews 3. The returned list is not shortened.
        for (py::handle hit : head(results, py::int_(3))) previews.append(hit_preview(hit));
        logger.attr("info")(format("Mem0Memory: Retrieved {} memories for user_id='{}': {}",
                                   {py::int_(py::len(results)), user_id, py::str(previews)}));
        return results;
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        log_ignored(a, self, "search", e);
        // The caller sees the same empty list for a failure as for no hits; only the log tells
        // them apart.
        return py::list();
    }
}

// The first LOG_PREVIEW_LENGTH characters, marked when the text is longer.
py::object log_preview(const Args& a, const py::str& text) {
    py::object length = a.global("MemoryDefaults").attr("LOG_PREVIEW_LENGTH");
    py::object shown = head(text, length);
    // At a length of 100, a text of 101 characters shows 100 and the dots, while one of exactly
    // 100 is shown unmarked.
    if (static_cast<Py_ssize_t>(py::len(text)) > length.cast<Py_ssize_t>()) return shown + py::str("...");
    return shown;
}

py::object save_interaction(Args& a) {
    py::object self = a[0], user_id = a[3];
    py::object logger = a.global("logger");
    try {
        py::str user_text(a[1]), ai_text(a[2]);
        py::object max_chars = self.attr("max_chars");
        py::list messages;
        // User first, then assistant, to keep the order of the exchange. Each text is cut
        // separately, so at the default limit a pair can hold up to 3000 characters.
        for (auto [role, text] : {std::pair<const char*, py::handle>{"user", user_text}, {"assistant", ai_text}}) {
            py::dict message;
            message["role"] = py::str(role);
            message["content"] = head(text, max_chars);
            messages.append(message);
        }
        logger.attr("info")(format("Mem0Memory: Saving interaction for user_id='{}' - User: '{}' AI: '{}'",
                                   {user_id, log_preview(a, user_text), log_preview(a, ai_text)}));
        // This line carries the uncut texts, and the string is built whatever the log level is.
        logger.attr("debug")(format("Mem0Memory: Full interaction for user_id='{}' - User: '{}' AI: '{}'",
                                    {user_id, user_text, ai_text}));
        // Both messages go in one request, under the caller's user id; the success line below is
        // reached only if it did not raise.
        add_memories(self, messages, user_id);
        logger.attr("info")(format("Mem0Memory: Successfully saved interaction for user_id='{}'", {user_id}));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        log_ignored(a, self, "save_interaction", e);
    }
    return py::none();
}

// The first text among "memory", "text" and "content" that is truthy, else
// the whole hit in its printed form.
py::object hit_text(py::handle hit) {
    if (PyDict_Check(hit.ptr())) {
        for (const char* key : {"memory", "text", "content"}) {
            py::object value = hit.attr("get")(key);
            // Empty values are passed over: {"memory": "", "text": "likes tea"} yields "likes
            // tea".
            if (rt::truthy(value)) return value;
        }
    }
    return py::reinterpret_borrow<py::object>(hit);
}

py::object format_hits(Args& a) {
    py::object hits = a[1], max_items = a[2];
    py::object logger = a.global("logger");
    py::list lines;
    // By default the first 8 hits are kept. No try surrounds this, so hits that cannot be sliced,
    // such as None, raise to the caller.
    for (py::handle hit : head(hits, max_items)) lines.append(py::str("- ") + py::str(hit_text(hit)));
    if (py::len(lines) == 0) {
        logger.attr("info")("Mem0Memory: No memories to format for prompt");
        return py::str("");
    }
    py::object defaults = a.global("MemoryDefaults");
    // One hit "likes tea" gives four lines: the opening tag, "- likes tea", the closing tag and an
    // empty line that separates the block from the query put after it.
    py::str block = format("{}\n{}\n{}\n\n", {defaults.attr("MEMORY_TAG_OPEN"), py::str("\n").attr("join")(lines),
                                                defaults.attr("MEMORY_TAG_CLOSE")});
    logger.attr("info")(format("Mem0Memory: Formatted {} memories for prompt: {}",
                               {py::int_(py::len(lines)), block.attr("strip")()}));
    return block;
}

void body(rt::Scope& m) {
    py::object os = rt::import("os");
    // mem0 reads its analytics switch once, when it is imported, and would
    // otherwise report every client creation, search and add to a remote
    // host. A value the user set is kept.
    os.attr("environ").attr("setdefault")("MEM0_TELEMETRY", "False");
    // This import has to stay below the setdefault above. It also makes mem0 a requirement of
    // loading this module, so a missing package already fails in the factory's import step.
    m.set("_Mem0Memory", rt::import_from("mem0", "Memory"));
    m.set("_Mem0Client", rt::import_from("mem0", "MemoryClient"));
    m.set("os", os);
    m.set("importlib", rt::import("importlib"));
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");
    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));
    m.from_import("vesk_agents.memory.base", {"BaseMemory", "ChatMessage"});
    m.from_import("vesk_agents.memory.constants", {"MemoryDefaults"});

    py::object typing = rt::import("typing");
    py::object Any = typing.attr("Any");
    py::object Optional = typing.attr("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object hit_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object hits_t = rt::type(PyList_Type)[hit_t];
    py::object defaults = m.get("MemoryDefaults");

    // The constructor finds this function and _create_mem0_client as module globals, so the names
    // here must match those it looks up.
    m.def("_validate_mem0_api_key", {}, validate_mem0_api_key,
          "Return MEM0_API_KEY as set; ValueError when it is unset, empty or blank.", str_t);
    m.def("_create_mem0_client", {Param("api_key").ann(str_t)}, create_mem0_client,
          "Make the mem0 client: the hosted MemoryClient, else mem0's Memory with a cloud configuration.", Any);

    rt::ClassBuilder c = m.cls("Mem0Memory", py::make_tuple(m.get("BaseMemory")), py::dict(),
                               "Conversation memory kept in a mem0 service.");
    // The defaults, 5 and 1500, are read once as the class is built; changing MemoryDefaults later
    // does not alter them, while the tags and the preview length are read at each use.
    c.def("__init__",
          {Param("self"), rt::kwonly, Param("namespace", py::none()).ann(Optional[str_t]),
           Param("limit", defaults.attr("RETRIEVAL_LIMIT")).ann(int_t),
           Param("max_chars", defaults.attr("MAX_CHARS")).ann(int_t)},
          init, nullptr, py::none());
    // As a result, the inherited get_memory_variables yields an empty "chat_history".
    c.def("get_messages", {Param("self")}, get_messages, "Return a new empty list: mem0 keeps the messages.",
          rt::type(PyList_Type)[m.get("ChatMessage")]);
    c.def("add_message", {Param("self"), Param("message").ann(m.get("ChatMessage"))}, add_message,
          "Store one message under the default user id; failures are logged and ignored.", py::none());
    c.def("clear", {Param("self")}, clear, "Not supported: use mem0's own delete operations.", py::none());
    // The rt::kwonly marker takes no argument slot: search reads query, user_id and limit as a[1]
    // to a[3]. Reordering the parameters means changing those indexes too, and the same holds for
    // save_interaction.
    c.def("search",
          {Param("self"), Param("query").ann(str_t), rt::kwonly, Param("user_id").ann(str_t),
           Param("limit", py::none()).ann(Optional[int_t])},
          search, "Return the memories mem0 finds for the query and user; an empty list on any failure.", hits_t);
    c.def("save_interaction",
          {Param("self"), rt::kwonly, Param("user_text").ann(str_t), Param("ai_text").ann(str_t),
           Param("user_id").ann(str_t)},
          save_interaction, "Save one user/assistant exchange; failures are logged and ignored.", py::none());
    c.def("format_hits",
          {Param("self"), Param("hits").ann(hits_t), Param("max_items", defaults.attr("MAX_ITEMS")).ann(Optional[int_t])},
          format_hits, "Render hits as a <RELEVANT_MEMORY> block to put in front of a query; empty without hits.",
          str_t);
    // Replaces the base class's check, which accepts any environment.
    c.class_method("validate_env", {Param("cls")}, validate_env,
                   "Raise ValueError when MEM0_API_KEY is unset, empty or blank.", py::none());
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.memory.mem0_memory", body);
