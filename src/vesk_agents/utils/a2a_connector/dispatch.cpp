// Dispatch of reply items to their converters, the normalisation of
// enumeration members in result metadata, and the error result.
#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {
namespace {

using rt::Args;
using rt::Param;

// _extract_task_info(res_data)
py::object extract_task_info(Args& a) {
    py::object res = a[0];
    if (rt::isinstance(res, a.global("Task"))) {
        py::object state = res.attr("status").attr("state");
        py::object state_text =
            rt::isinstance(state, a.global("Enum")) ? py::object(state.attr("value")) : py::str(state);
        return make_dict({{"task_id", res.attr("id")}, {"task_state", state_text}, {"context_id", res.attr("contextId")}});
    }
    return make_dict({{"context_id", res.attr("contextId")}, {"task_id", res.attr("taskId")}});
}

// A new dictionary with every enumeration member among the keys and values
// replaced by its value, nested dictionaries normalised the same way. The
// member's `_value_` is what its `value` property returns, read without the
// property's cost (this runs for every key of every streamed result).
py::dict normalize_enums(py::handle mapping, py::handle enum_type) {
    if (Py_EnterRecursiveCall(" while normalising metadata")) throw py::error_already_set();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    py::dict out;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
        py::object k = rt::isinstance(key, enum_type) ? py::object(key.attr("_value_"))
                                                      : py::reinterpret_borrow<py::object>(key);
        py::object v;
        if (rt::isinstance(value, enum_type)) {
            v = value.attr("_value_");
        } else if (PyDict_Check(value.ptr())) {
            v = normalize_enums(value, enum_type);
        } else {
            v = py::reinterpret_borrow<py::object>(value);
        }
        if (PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// _normalize_metadata_enums(response): a shallow copy whose metadata holds
// plain strings, so results travel in JSON and compare with plain texts.
py::object normalize_metadata_enums(Args& a) {
    py::object response = a[0];
    if (!PyDict_Check(response.ptr())) return response;
    py::object copy = py::reinterpret_steal<py::object>(PyDict_Copy(response.ptr()));
    if (!copy) throw py::error_already_set();
    PyObject* metadata = PyDict_GetItemWithError(copy.ptr(), rt::name("metadata").ptr());
    if (!metadata && PyErr_Occurred()) throw py::error_already_set();
    if (metadata && PyDict_Check(metadata)) {
        py::dict normalized = normalize_enums(metadata, a.global("Enum"));
        set_item(copy, "metadata", normalized);
    }
    return copy;
}

// _process_stream_chunk(res_data, artifact_tracker): the first matching kind decides.
py::object process_stream_chunk(Args& a) {
    py::object res = a[0];
    py::object connector = a.global("A2AConnector");
    if (rt::isinstance(res, a.global("TaskArtifactUpdateEvent")))
        return connector.attr("_handle_artifact_update_event")(res, a[1]);
    if (rt::isinstance(res, a.global("TaskStatusUpdateEvent"))) {
        // A final status update ends the reply, whatever its state.
        if (rt::truthy(rt::attr_or_none(res, "final")) && rt::truthy(rt::attr_or_none(res, "status")))
            return connector.attr("_create_final_status_response")(res, a[1]);
        return connector.attr("_handle_task_state_update")(res, a[1]);
    }
    if (rt::isinstance(res, a.global("Task"))) {
        py::object result = streamed_task_result(a, res, a[1]);
        // The files of its status message stay with the reply when a later
        // task (or status) no longer holds that message.
        collect_new_entries(a, message_file_dicts(a, status_message(res)), a[1]);
        return result;
    }
    if (rt::isinstance(res, a.global("Message"))) return connector.attr("_process_message_object")(res, a[1]);
    return py::none();
}

// _create_error_response(error_type, message)
py::object create_error_response(Args& a) {
    return make_dict({{"status", rt::name("error")},
                      {"task_state", rt::name("failed")},
                      {"content", a[1]},
                      {"task_id", rt::name("")},
                      {"context_id", rt::name("")},
                      {"final", Py_True},
                      {"artifacts", py::list()},
                      {"error_type", a[0]},
                      {"message", concat({rt::name("An unexpected error occurred: "), a[1]})}});
}

}  // namespace

void define_dispatch(rt::ClassBuilder& c) {
    c.static_method("_extract_task_info", {Param("res_data")}, extract_task_info,
                    "Ids and state of a task, or ids of a message.");
    c.static_method("_normalize_metadata_enums", {Param("response")}, normalize_metadata_enums,
                    "Copy of the result whose metadata keys and values hold plain strings instead of enum members.");
    c.static_method("_process_stream_chunk", {Param("res_data"), Param("artifact_tracker")}, process_stream_chunk,
                    "Convert one reply item by its kind; None when it yields nothing.");
    c.static_method("_create_error_response", {Param("error_type"), Param("message")}, create_error_response,
                    "Build an error result.");
}

}  // namespace vesk_agents::utils::a2a_connector
