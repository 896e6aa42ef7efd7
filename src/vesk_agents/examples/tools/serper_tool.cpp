// A mock web-search tool: every query answers with one fixed search response
// as JSON text, which the tool's reference hook cuts into one reference chunk
// per search result.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

// The three keys set here are the ones create_chunk_from_item reads back after the trip through
// JSON, so a key renamed here must be renamed in Names too. A result without a link, or with an
// empty snippet, would yield no chunk.
py::dict result(const char* title, const char* link, const char* snippet) {
    py::dict item;
    item["title"] = py::str(title);
    item["link"] = py::str(link);
    item["snippet"] = py::str(snippet);
    return item;
}

// A fresh copy of the mock response on every call.
py::dict mock_response() {
    // Sections are added as "organic" and then "news". Dicts, json.dumps and json.loads all keep
    // that order, and format_agent_reference numbers chunks in it, so the two organic results get
    // ids 0 and 1 and the news result gets 2.
    py::list organic;
    organic.append(result("NeoAI - Artificial Intelligence Research", "https://www.neoai.example.com/",
                          "NeoAI is an AI research and deployment company. Our mission is to ensure that artificial "
                          "general intelligence benefits all of humanity."));
    organic.append(result("Wikipedia - NeoAI", "https://en.wikipedia.example.org/wiki/NeoAI",
                          "NeoAI is a fictional artificial intelligence research organization consisting of the "
                          "for-profit NeoAI LP and its parent company, the non-profit NeoAI Foundation."));
    py::list news;
    news.append(result("NeoAI unveils new LLM model", "https://news.example.com/neoai-unveils-new-llm-model",
                       "NeoAI has announced the release of NeoAI-LLM, a new large multimodal model that accepts "
                       "image and text inputs."));
    py::dict response;
    response["organic"] = organic;
    response["news"] = news;
    return response;
}

// Interned names of the per-result work, looked up once when the module
// loads (the toolkit's name cache keeps each alive for the process).
struct Names {
    // The member order is a contract with intern_names, which fills the struct by position. All
    // members have the same type, so a name added or moved in only one of the two places compiles
    // and silently pairs members with the wrong strings.
    py::handle get, link, snippet, title, source, section_type, source_type, website, untitled_source, untitled,
        file_id, chunks, counter, create_chunk, process_section;
};
// The handles are null until intern_names runs in body, so nothing may use them during static
// initialisation.
Names names;

// Making Python strings needs a running interpreter, which is why this is a function called from
// body and not an initialiser of the global.
void intern_names() {
    names = {rt::name("get"),
             rt::name("link"),
             rt::name("snippet"),
             rt::name("title"),
             rt::name("source"),
             rt::name("section_type"),
             rt::name("source_type"),
             rt::name("website"),
             rt::name("Untitled Source"),
             rt::name("Untitled"),
             rt::name("file_id"),
             rt::name("chunks"),
             rt::name("counter"),
             rt::name("_create_chunk_from_item"),
             rt::name("_process_section_items")};
}

// The query in a[1] is never read. The dict is serialised to text because that is what the tool
// returns; _parse_tool_output turns the same text back into a mapping when references are made.
py::object run(Args& a) { return a.global("json").attr("dumps")(mock_response()); }

// Parses the output through self, then walks the sections in mapping order and passes a running
// counter from one to the next, so file ids are unique across the whole response and not just
// within a section. The other steps are reached as Python methods, so an override in a subclass
// takes effect.
py::object format_agent_reference(Args& a) {
    py::object self = a[0];
    py::object parsed = self.attr("_parse_tool_output")(a[1]);
    py::list chunks;
    // Covers the empty mapping that _parse_tool_output returns for text that is not JSON, as well
    // as None or an empty response: the answer is an empty list, not an error.
    if (!rt::truthy(parsed)) return chunks;
    py::object counter = py::int_(0);
    // Each section is a (name, results) pair from items(), hence the indexes 0 and 1 below.
    for (py::handle section : parsed.attr("items")()) {
        py::object processed = rt::call_method(self, names.process_section, section[py::int_(0)],
                                               section[py::int_(1)], counter);
        for (py::handle chunk : processed[names.chunks]) chunks.append(chunk);
        // The next section starts where this one stopped. If the first section yields two chunks,
        // the counter goes from 0 to 2 and the next section's first chunk has id 2. A section that
        // yields none leaves it unchanged.
        counter = processed[names.counter];
    }
    return chunks;
}

// Only str is decoded; a mapping that is already decoded is returned as the same object, so
// callers may pass either form. Text such as "null" is valid JSON and comes back as None, which
// format_agent_reference treats as empty.
py::object parse_tool_output(Args& a) {
    py::object output = a[1];
    if (!PyUnicode_Check(output.ptr())) return output;
    py::object json = a.global("json");
    try {
        return json.attr("loads")(output);
    } catch (py::error_already_set& e) {
        // Only a decoding failure becomes an empty mapping. Other errors raised by loads are
        // passed on to the caller.
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        rt::Handling h(e);
        a.global("logger").attr("error")("Error: Unable to parse tool_output as JSON when formatting agent references.");
        return py::dict();
    }
}

// Only results that become chunks use a file id, so the ids have no gaps.
// Names are interned and methods called through vectorcall: this loop runs
// once per search result.
py::object process_section_items(Args& a) {
    // The caller's counter object is never changed, since Python ints are immutable; the advanced
    // value travels back under "counter" in the returned mapping.
    py::object self = a[0], section_name = a[1], section_data = a[2];
    py::list chunks;
    py::object counter = a[3];
    for (py::handle item : section_data) {
        // Entries that are not dicts are passed over without a log line. This also lets a section
        // whose value is a mapping or a string go by: iterating it gives keys or characters, which
        // are str, so it adds no chunks.
        if (!PyDict_Check(item.ptr())) continue;
        // The try sits inside the loop so that one failing result costs only its own chunk, and
        // the results after it are still processed.
        try {
            py::object chunk = rt::call_method(self, names.create_chunk, section_name, item, counter);
            // None means the result was skipped, and the id it was offered goes to the next one.
            // With start 0 and a second result lacking a link, the first and third results get ids
            // 0 and 1.
            if (!chunk.is_none()) {
                chunks.append(chunk);
                // PyNumber_Add returns a new reference or null with an error set, so null is
                // turned into a C++ exception and the result is stolen, not borrowed.
                PyObject* next = PyNumber_Add(counter.ptr(), py::int_(1).ptr());
                if (!next) throw py::error_already_set();
                counter = py::reinterpret_steal<py::object>(next);
            }
        } catch (py::error_already_set& e) {
            // An error that rt::is_exception does not accept is rethrown and ends the whole run;
            // the others are logged with the section name and the loop goes on.
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            a.global("logger").attr("error")(py::str("Error processing {} result: {}").format(section_name, e.value()));
        }
    }
    py::dict processed;
    processed[names.chunks] = chunks;
    processed[names.counter] = counter;
    return processed;
}

// Logs why a result was dropped and returns None, the value process_section_items takes as "no
// chunk, keep the id". The id in the message is therefore the one the next kept result will carry.
py::object skip(const Args& a, py::handle file_id, py::handle section_name, const char* reason) {
    a.global("logger").attr("warning")(
        py::str("Skipping item {} from {} result: {}").format(file_id, section_name, reason));
    return py::none();
}

// Checks the link first and the content second, so a result lacking both is reported as "Missing
// link". Metadata is built only once both checks have passed.
py::object create_chunk_from_item(Args& a) {
    py::object section_name = a[1], item = a[2], file_id = a[3];
    py::handle get = names.get, title_key = names.title;
    py::object link = rt::call_method(item, get, names.link);
    if (!rt::truthy(link)) return skip(a, file_id, section_name, "Missing link");
    // A snippet key wins even when empty; the title stands in only without one.
    py::object content = py::str("");
    // Presence decides, not truth: {"snippet": "", "title": "T"} selects the empty snippet and is
    // then skipped for missing content, while {"title": "T"} alone uses "T".
    if (rt::contains(item, names.snippet)) {
        content = item[names.snippet];
    } else if (rt::contains(item, title_key)) {
        content = item[title_key];
    }
    if (!rt::truthy(content)) return skip(a, file_id, section_name, "Missing content");
    py::dict metadata;
    // The title is stored twice with different fallbacks: without a title key, source becomes
    // "Untitled Source" and title becomes "Untitled". The fallback applies to a missing key only,
    // so a title that is present but empty is kept.
    metadata[names.source] = rt::call_method(item, get, title_key, names.untitled_source);
    metadata[names.section_type] = section_name;
    metadata[names.source_type] = names.website;
    metadata[title_key] = rt::call_method(item, get, title_key, names.untitled);
    metadata[names.link] = link;
    // The id is stored as text, so counter 2 becomes "2"; the counter itself must stay a number
    // because process_section_items adds to it.
    metadata[names.file_id] = py::str(file_id);
    return rt::call(a.global("Chunk"), {}, {{"content", content}, {"metadata", metadata}});
}

// The order matters: names and module globals come first, then the input schema, then the tool
// class that refers to it, and last the methods whose annotations need Chunk.
void body(rt::Scope& m) {
    m.set("__doc__", py::str("Mock Google Serper search tool whose results travel as reference chunks."));
    intern_names();
    m.set("json", rt::import("json"));
    m.set("logging", rt::import("logging"));
    m.from_import("typing", {"Any"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    // Chunk serves both the annotations below and create_chunk_from_item, which looks it up by
    // this global name when it runs. The same holds for "json" and "logger".
    m.from_import("vesk_core.schema", {"Chunk"});
    m.set("logger", rt::get_logger(m.module_name()));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::object Any = m.get("Any");
    py::object BaseModel = m.get("BaseModel");

    rt::ClassBuilder input = m.cls("GoogleSerperInput", py::make_tuple(BaseModel), py::dict(),
                                   "Input schema for the GoogleSerperTool.");
    input.field("query", str_t, tools::described(m.get("Field"), py::ellipsis(), "Search query"));
    py::object GoogleSerperInput = input.finish();

    rt::ClassBuilder tool = tools::tool_class(
        m, "MockGoogleSerperTool", "Mock Tool to simulate Google Serper API results for testing.", "google_serper",
        "\n    Useful for searching the web using the Google Serper API (mocked).\n    Input should be a search query.\n    ",
        GoogleSerperInput);
    tool.field("save_output_history", rt::type(PyBool_Type), py::bool_(true));
    // The methods below are attached to the finished class, so fields must be declared before this
    // point.
    py::object cls = tool.finish();

    py::object chunk_list = rt::type(PyList_Type)[m.get("Chunk")];
    py::object section_result = dict_t[py::make_tuple(str_t, Any)];
    rt::add_method(cls, "_run", {Param("self"), Param("query").ann(str_t)}, run,
                   "Return the mock search response as JSON text, whatever the query.", str_t);
    rt::add_method(cls, "_format_agent_reference", {Param("self"), Param("tool_output").ann(Any)},
                   format_agent_reference,
                   "Turn a search response (JSON text or its decoded mapping) into one reference chunk per result.",
                   chunk_list);
    rt::add_method(cls, "_parse_tool_output", {Param("self"), Param("tool_output").ann(Any)}, parse_tool_output,
                   "Decode JSON text (an empty mapping when it is not JSON); other values pass unchanged.", Any);
    // The method names registered here must match the strings in intern_names and the attribute
    // lookups in the bodies, because the methods find each other by name at run time.
    rt::add_method(cls, "_process_section_items",
                   {Param("self"), Param("section_name").ann(str_t), Param("section_data").ann(rt::type(PyList_Type)),
                    Param("start_counter").ann(int_t)},
                   process_section_items,
                   "Make the chunks of one section's results, numbering them from start_counter.\n\n"
                   "Returns a mapping with the section's \"chunks\" and the next free file id, \"counter\".",
                   section_result);
    rt::add_method(cls, "_create_chunk_from_item",
                   {Param("self"), Param("section_name").ann(str_t), Param("item").ann(section_result),
                    Param("file_id").ann(int_t)},
                   create_chunk_from_item,
                   "Make the reference chunk of one search result, or None when it lacks a link or content.",
                   m.get("Chunk") | py::none());
    tools::finish_tool(cls);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.serper_tool", body);
