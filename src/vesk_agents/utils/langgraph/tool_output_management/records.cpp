// The plain records of the tool output store: its configuration, one stored
// output, and the arguments of one store request. All three are data classes
// without options: generated initialiser, representation and field-wise
// equality, mutable and so unhashable, no validation.
#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {
namespace {

using rt::Args;
using rt::Param;

// The preview of a text: whole when it has at most max_length characters,
// else its first max_length characters and "...".
py::object cut(const py::str& text, py::handle max_length) {
    // The length is counted in characters and compared by Python's rules, so a max_length that
    // cannot be compared with an int raises. "hello" with a limit of 3 becomes "hel...", so a cut
    // preview is three characters longer than the limit.
    py::int_ length(PyUnicode_GetLength(text.ptr()));
    if (py::object(length) <= py::reinterpret_borrow<py::object>(max_length)) return text;
    // This is text[:max_length], with start and step left as None.
    PyObject* bound = PySlice_New(nullptr, max_length.ptr(), nullptr);
    if (!bound) throw py::error_already_set();
    py::object slice = py::reinterpret_steal<py::object>(bound);
    return py::object(text[slice]) + py::str("...");
}

// None is the only mark of absent data; an empty text, 0 or an empty list counts as data.
py::object is_metadata_only(Args& a) { return py::bool_(a[0].attr("data").is_none()); }

// The comparison is strict: an output exactly max_age old has not expired. now() is called without
// a time zone, so the timestamp must be naive too, or the subtraction raises.
py::object is_expired(Args& a) {
    py::object age = a.global("datetime").attr("now")() - py::object(a[0].attr("timestamp"));
    PyObject* r = PyObject_RichCompare(age.ptr(), a[1].ptr(), Py_GT);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Data held by the record wins and the provider is not asked. An error while turning that data
// into text reaches the caller, unlike one on the provider path.
py::object get_data_preview(Args& a) {
    py::object self = a[0], max_length = a[1], provider = a[2], thread_id = a[3];
    py::object data = self.attr("data");
    if (!data.is_none()) return cut(py::str(data), max_length);
    // The provider key is built from the thread id, so both are needed. Only None counts as
    // missing; an empty thread id still leads to a lookup.
    if (provider.is_none() || thread_id.is_none()) return py::none();
    try {
        // The key must come from storage_key, because a thread id with "%" or ":" is escaped in
        // it; joining the two ids by hand would miss such entries.
        py::object value = provider.attr("retrieve")(storage_key(thread_id, self.attr("call_id")));
        return cut(py::str(value), max_length);
    } catch (py::error_already_set& e) {
        // A missing key or a failing provider means "no preview".
        if (!rt::is_exception(e)) throw;
        return py::none();
    }
}

// The original record stays unchanged, so a metadata-only record can remain so while the caller
// gets one with data. The copy is shallow: tool_args and tags are the same objects in both. The
// result is a ToolOutput even when self is of a subclass.
py::object with_data(Args& a) {
    py::object self = a[0];
    // Each field is passed by keyword, so their order is free, but a new field must be added here
    // as well: one with a default would silently fall back to it, one without would make the call
    // fail.
    return rt::call(a.global("ToolOutput"), {}, {{"call_id", attr(self, "call_id")},
                                                 {"tool_name", attr(self, "tool_name")},
                                                 {"timestamp", attr(self, "timestamp")},
                                                 {"size_bytes", attr(self, "size_bytes")},
                                                 {"tool_args", attr(self, "tool_args")},
                                                 {"data", a[1]},
                                                 {"data_description", attr(self, "data_description")},
                                                 {"tags", attr(self, "tags")},
                                                 {"agent_name", attr(self, "agent_name")}});
}

}  // namespace

void define_records(rt::Scope& m) {
    // The names read from m here, such as datetime, timedelta and BaseStorageProvider, must
    // already be set in the module when this runs.
    py::object typing = m.get("typing");
    py::object any_t = typing.attr("Any");
    py::object optional = typing.attr("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object opt_str = optional[str_t];
    py::object args_t = typing.attr("Dict")[py::make_tuple(str_t, any_t)];
    py::object tags_t = optional[typing.attr("List")[str_t]];
    py::object dataclass = m.get("dataclasses").attr("dataclass");

    rt::ClassBuilder config = m.cls("ToolOutputConfig", py::tuple(), py::dict(),
                                    "Limits and storage of a tool output store.");
    config.field("max_stored_outputs", int_t, py::int_(100));
    config.field("max_age_minutes", int_t, py::int_(60));
    config.field("cleanup_interval", int_t, py::int_(20));
    config.field("storage_provider", optional[m.get("BaseStorageProvider")], py::none());
    // The decorator reads the annotations and defaults of the finished class, so it is applied
    // after finish(), and its result is what the module exposes.
    m.set("ToolOutputConfig", dataclass(config.finish()));

    rt::ClassBuilder out = m.cls("ToolOutput", py::tuple(), py::dict(),
                                 "One stored tool output; the store keeps it without data, which lives in the "
                                 "storage provider.");
    // annotate declares a required field and field one with a default. The required ones must come
    // first, since dataclass rejects a field without a default after one that has it.
    out.annotate("call_id", str_t);
    out.annotate("tool_name", str_t);
    out.annotate("timestamp", m.get("datetime"));
    out.annotate("size_bytes", int_t);
    out.annotate("tool_args", args_t);
    out.field("data", optional[any_t], py::none());
    out.field("data_description", opt_str, py::none());
    out.field("tags", tags_t, py::none());
    out.field("agent_name", opt_str, py::none());
    // Properties and methods carry no class annotation, so dataclass does not take them for fields
    // and they play no part in the initialiser or in equality.
    out.property("is_metadata_only", is_metadata_only, nullptr, "True when the record holds no data.");
    out.def("is_expired", {Param("self"), Param("max_age").ann(m.get("timedelta"))}, is_expired,
            "True when the output is older than max_age.", bool_t);
    out.def("get_data_preview",
            {Param("self"), Param("max_length", 200).ann(int_t),
             Param("storage_provider", py::none()).ann(optional[m.get("BaseStorageProvider")]),
             Param("thread_id", py::none()).ann(opt_str)},
            get_data_preview,
            "A text preview of the data, at most max_length characters and \"...\"; a record without data reads "
            "it from the storage provider. None when there is nothing to show.",
            opt_str);
    // The return type is given as text because the class does not exist yet at this point.
    out.def("with_data", {Param("self"), Param("data").ann(any_t)}, with_data,
            "A new record with the same metadata and the given data.", py::str("ToolOutput"));
    m.set("ToolOutput", dataclass(out.finish()));

    rt::ClassBuilder params = m.cls("StoreOutputParams", py::tuple(), py::dict(),
                                    "The arguments of one store request.");
    params.annotate("call_id", str_t);
    params.annotate("tool_name", str_t);
    // Unlike in ToolOutput, data is required here, so a request has to name its value even when
    // that is None.
    params.annotate("data", any_t);
    params.annotate("tool_args", args_t);
    params.annotate("thread_id", str_t);
    params.field("description", opt_str, py::none());
    params.field("tags", tags_t, py::none());
    params.field("agent_name", opt_str, py::none());
    m.set("StoreOutputParams", dataclass(params.finish()));
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
