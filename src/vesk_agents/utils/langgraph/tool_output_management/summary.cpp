// ToolOutputManager's summary of a thread's stored outputs, the JSON list the
// model reads to learn which references it may pass, and the bounded previews
// of tool arguments.
#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {
namespace {

using rt::Args;
using rt::Param;

// Builds the slice [:stop]; the null start and step stand for None. A stop beyond the end keeps
// the whole sequence.
py::object slice_to(py::handle stop) {
    PyObject* s = PySlice_New(nullptr, stop.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Turns the C API's -1 result into a C++ exception, so a failure such as an unhashable key is not
// left pending.
void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object generate_summary(Args& a) { return a[0].attr("_generate_json_summary")(a[1], a[2]); }

// Sorts the thread's records by time, cuts the list and describes each remaining record as a small
// dictionary. An unknown thread takes the empty default and yields the text of an empty JSON list.
py::object generate_json_summary(Args& a) {
    py::object self = a[0], thread_id = a[1], max_entries = a[2];
    // Held while the previews are made as well, so a store or eviction on another thread cannot
    // change the records in the meantime.
    LockHold hold(self.attr("_lock"));
    py::object records = self.attr("_outputs").attr("get")(thread_id, py::dict());
    // Newest first; sorted() is stable, so equal times keep their store order.
    py::object ordered = a.global("sorted")(records.attr("values")(),
                                            py::arg("key") = a.global("operator").attr("attrgetter")("timestamp"),
                                            py::arg("reverse") = true);
    // Cut before the loop, so previews are made only for records that will be shown. With 12
    // records and the default of 10, the two oldest are left out.
    py::object kept = ordered[slice_to(max_entries)];

    py::object prefix = a.global("TOOL_OUTPUT_REFERENCE_PREFIX");
    py::object preview_length = a.global("DATA_PREVIEW_TRUNCATION_LENGTH");
    py::object provider = self.attr("_storage_provider");
    py::list entries;
    for (py::handle record : kept) {
        // The record was stored without its data, so it is given the provider and the thread id
        // along with the length limit.
        py::object preview = record.attr("get_data_preview")(preview_length, provider, thread_id);
        // Dictionaries keep insertion order, so the order of the assignments below is the order of
        // the keys in the JSON text.
        py::dict entry;
        entry["reference"] = concat({prefix, record.attr("call_id")});
        entry["tool"] = record.attr("tool_name");
        py::object description = record.attr("data_description");
        // Description, agent and preview are left out when falsy, so the model does not read empty
        // fields.
        if (rt::truthy(description)) entry["description"] = description;
        py::object agent = record.attr("agent_name");
        if (rt::truthy(agent)) entry["agent"] = agent;
        if (rt::truthy(preview)) entry["data_preview"] = preview;
        entries.append(entry);
    }
    // A handful of entries: the interpreter's own encoder writes the indented
    // form exactly.
    return a.global("json").attr("dumps")(entries, py::arg("indent") = 2);
}

// Shows the first arguments in their own order, each value shortened by _truncate_value, and
// leaves tool_args itself unchanged. None or an empty dictionary gives an empty preview.
py::object format_tool_args(Args& a) {
    py::object self = a[0], tool_args = a[1];
    py::dict preview;
    if (!rt::truthy(tool_args)) return preview;
    py::object limit = a.global("MAX_TOOL_ARGS_DISPLAY");
    Py_ssize_t shown = 0;
    for (py::handle item : tool_args.attr("items")()) {
        // Tested before the value is shortened, so no work is spent on arguments past the limit.
        if (!(py::int_(shown) < limit)) break;
        std::vector<py::object> pair = rt::unpack(item, 2);
        set_item(preview, pair[0], self.attr("_truncate_value")(pair[1]));
        ++shown;
    }
    py::int_ count(py::len(tool_args));
    // With a limit of 3 and 5 arguments, the preview holds three of them plus the key "..." with
    // the text "and 2 more args". At exactly 3 no marker is added.
    if (count > limit) set_item(preview, py::str("..."), concat({"and ", count - limit, " more args"}));
    return preview;
}

// The first (limit - 3) characters and "..." when the text is longer than
// the limit.
py::object shorten(const py::object& text, const py::object& limit) {
    // Expects a str, as both callers supply. The length is in characters, not in UTF-8 bytes as in
    // _calculate_size.
    py::int_ length(PyUnicode_GetLength(text.ptr()));
    if (!(length > limit)) return text;
    // The three characters given up make room for the dots, so the result is exactly as long as
    // the limit: with a limit of 10, a text of 12 characters becomes its first 7 and "...", while
    // one of 10 is returned whole.
    return py::object(text[slice_to(limit - py::int_(3))]) + py::str("...");
}

// Chooses the shortening by type. The collection and dictionary methods call back here for each
// element they keep, so nested containers are cut at every level. The calls go through self, so a
// subclass can override any of them.
py::object truncate_value(Args& a) {
    py::object self = a[0], value = a[1];
    if (PyUnicode_Check(value.ptr())) return self.attr("_truncate_string")(value);
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        return self.attr("_truncate_collection")(value, "items");
    }
    if (PyDict_Check(value.ptr())) return self.attr("_truncate_dict")(value);
    py::object limit = a.global("STRING_TRUNCATION_LENGTH");
    py::object text = py::str(value);
    // Only a value whose text is too long turns into a string; otherwise the value itself is
    // returned, so the number 5 stays a number in the preview.
    if (py::int_(PyUnicode_GetLength(text.ptr())) > limit) return shorten(text, limit);
    return value;
}

py::object truncate_string(Args& a) { return shorten(a[1], a.global("STRING_TRUNCATION_LENGTH")); }

// The result is a list for a tuple as well, and the input is not modified.
py::object truncate_collection(Args& a) {
    py::object self = a[0], collection = a[1], item_type = a[2];
    py::object limit = a.global("MAX_TOOL_ARGS_DISPLAY");
    py::int_ count(py::len(collection));
    py::list preview;
    Py_ssize_t shown = 0;
    for (py::handle item : collection) {
        if (!(py::int_(shown) < limit)) break;
        preview.append(self.attr("_truncate_value")(item));
        ++shown;
    }
    // The marker comes on top of the limit: 7 items with a limit of 3 give a list of 4, ending in
    // "... and 4 more items". The noun comes from item_type.
    if (count > limit) preview.append(concat({"... and ", count - limit, " more ", item_type}));
    return preview;
}

// Works like _format_tool_args on a nested dictionary: keys are kept as they are, only values are
// shortened, and the marker counts keys instead of arguments.
py::object truncate_dict(Args& a) {
    py::object self = a[0], value = a[1];
    py::object limit = a.global("MAX_TOOL_ARGS_DISPLAY");
    py::int_ count(py::len(value));
    py::dict preview;
    Py_ssize_t shown = 0;
    for (py::handle item : value.attr("items")()) {
        if (!(py::int_(shown) < limit)) break;
        std::vector<py::object> pair = rt::unpack(item, 2);
        set_item(preview, pair[0], self.attr("_truncate_value")(pair[1]));
        ++shown;
    }
    if (count > limit) set_item(preview, py::str("..."), concat({"and ", count - limit, " more keys"}));
    return preview;
}

}  // namespace

void define_summary(rt::ClassBuilder& c) {
    py::object typing = c.globals()["typing"];
    py::object any_t = typing.attr("Any");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object args_t = typing.attr("Dict")[py::make_tuple(str_t, any_t)];
    py::object list_t = typing.attr("List")[any_t];

    // The default of 10 entries exists only on this public method; _generate_json_summary has to
    // be given the number.
    c.def("generate_summary", {Param("self"), Param("thread_id").ann(str_t), Param("max_entries", 10).ann(int_t)},
          generate_summary, "Generate an LLM-friendly structured summary as JSON.", str_t);
    c.def("_generate_json_summary", {Param("self"), Param("thread_id").ann(str_t), Param("max_entries").ann(int_t)},
          generate_json_summary, "Generate simplified JSON summary optimized for LLM prompts.", str_t);
    c.def("_format_tool_args", {Param("self"), Param("tool_args").ann(args_t)}, format_tool_args,
          "Format tool arguments with preview values for display in LLM context.", args_t);
    c.def("_truncate_string", {Param("self"), Param("value").ann(str_t)}, truncate_string,
          "Truncate a string if it exceeds the maximum length.", str_t);
    // The ellipsis builds the annotation Tuple[Any, ...], a tuple of any length.
    c.def("_truncate_collection",
          {Param("self"),
           Param("collection").ann(typing.attr("Union")[py::make_tuple(list_t, typing.attr("Tuple")[py::make_tuple(
                                                                                    any_t, py::ellipsis())])]),
           Param("item_type").ann(str_t)},
          truncate_collection, "Truncate a collection (list or tuple) if it exceeds the maximum display size.",
          list_t);
    c.def("_truncate_dict", {Param("self"), Param("value").ann(args_t)}, truncate_dict,
          "Truncate a dictionary if it exceeds the maximum display size.", args_t);
    c.def("_truncate_value", {Param("self"), Param("value").ann(any_t)}, truncate_value,
          "Truncate a single value for preview display in LLM context.", any_t);
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
