// MetadataTimeTracker: gives the final answer of a streamed conversation
// with a remote agent a meaningful duration when the answer arrives without
// one (the last positive time seen, else the sum of finished agent steps).
#include "metadata_helper.hpp"

namespace {

using rt::Args;
using rt::Param;
using namespace vesk_agents::metadata_helper;

// A bool passes too, since bool is a subclass of int, so True counts as 1. A numeric string such
// as "1.5" does not pass.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// The truth of `a <op> b`, as an `if` in Python tests it.
bool compare(py::handle a, py::handle b, int op) {
    // The comparison may return any object, not just a bool, so its truth is taken separately. NaN
    // compares false with everything here, so a NaN time is neither positive nor below the
    // epsilon.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return rt::truthy(py::reinterpret_steal<py::object>(r));
}

// Converts as Python's float() does, so the string "1.5" becomes 1.5 while None raises TypeError.
// Callers rely on that error to leave their totals untouched.
py::object as_float(py::handle v) {
    PyObject* f = PyNumber_Float(v.ptr());
    if (!f) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(f);
}

py::object init(Args& a) {
    // Both running values live on the Python instance, and no method of the class resets them. One
    // tracker therefore belongs to one conversation; reusing it would carry old times into the
    // next final answer.
    a[0].attr(rt::name("_total_agent_step_time")) = py::float_(0.0);
    a[0].attr(rt::name("_last_seen_time")) = py::float_(0.0);
    return py::none();
}

py::object update_response_metadata(Args& a) {
    py::object self = a[0];
    py::object response = a[1];
    try {
        if (rt::truthy(self.attr(rt::name("_should_skip_metadata_update"))(response))) return response;
        // The response's own dictionary: a final time is written into it.
        py::object metadata = response[py::str("metadata")];
        // Tracking comes before the final check, so a final answer's own positive time is already
        // the last seen one. Every step is looked up on self, so an override in a subclass takes
        // effect.
        self.attr(rt::name("_track_response_time"))(metadata);
        self.attr(rt::name("_accumulate_agent_step_time"))(metadata);
        if (rt::truthy(self.attr(rt::name("_is_final_response"))(response, metadata))) {
            self.attr(rt::name("_set_final_response_time"))(metadata);
        }
    } catch (py::error_already_set& e) {
        // Tracking must not break the stream: an ordinary failure is logged and the response is
        // still returned. Values recorded before the failure stay recorded.
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        py::object message = py::str("Failed to update response metadata with time tracking: ") + py::str(e.value());
        a.global("logger").attr(rt::name("warning"))(message);
    }
    return response;
}

py::object should_skip_metadata_update(Args& a) {
    py::object response = a[1];
    // None is handled first because it has no membership test. A "metadata" key that holds None is
    // not skipped; the later steps have to cope with it.
    if (response.is_none()) return py::bool_(true);
    return py::bool_(!rt::contains(response, rt::name("metadata")));
}

py::object track_response_time(Args& a) {
    try {
        py::object metadata = a[1];
        if (is_dict(metadata)) {
            py::object time = metadata.attr(rt::name("get"))(py::str("time"));
            // Zero, negative and non-numeric times leave the previous value in place, so after 2.0
            // and then 0 the last seen time is still 2.0. Integers are stored as floats.
            if (is_number(time) && compare(time, py::int_(0), Py_GT)) {
                a[0].attr(rt::name("_last_seen_time")) = as_float(time);
            }
        }
    } catch (py::error_already_set& e) {
        // A time that cannot be read leaves the last seen time as it was.
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

py::object accumulate_agent_step_time(Args& a) {
    try {
        py::object metadata = a[1];
        // There is no dict check here: metadata without a get method, None included, raises and
        // ends in the catch below, adding nothing.
        py::object get = metadata.attr(rt::name("get"));
        if (compare(get(py::str("kind")), a.global("Kind").attr(rt::name("AGENT_STEP")), Py_EQ) &&
            compare(get(py::str("status")), a.global("Status").attr(rt::name("FINISHED")), Py_EQ)) {
            // The conversion runs before the total is touched, so a bad time cannot leave it half
            // updated. A missing time counts as 0.0, while an explicit None fails to convert.
            // Numeric strings are added here although the last-seen tracking ignores them, which
            // is one way the total can be positive while the last seen time is still 0.
            py::object step_time = as_float(get(py::str("time"), py::float_(0.0)));
            py::object total = a[0].attr(rt::name("_total_agent_step_time"));
            a[0].attr(rt::name("_total_agent_step_time")) = total + step_time;
        }
    } catch (py::error_already_set& e) {
        // A step time that cannot be converted adds nothing.
        if (!rt::is_exception(e)) throw;
    }
    return py::none();
}

py::object is_final_response(Args& a) {
    py::object is_final = a[1].attr(rt::name("get"))(py::str("final"), false);
    // Like Python's `and`, this returns the falsy "final" value itself rather than False. The
    // caller tests only its truth.
    if (!rt::truthy(is_final)) return is_final;
    PyObject* r = PyObject_RichCompare(a[2].attr(rt::name("get"))(py::str("kind")).ptr(),
                                       a.global("Kind").attr(rt::name("FINAL_RESPONSE")).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object set_final_response_time(Args& a) {
    py::object self = a[0];
    py::object metadata = a[1];
    // Metadata that is not a dict is treated as having time 0.0, so it goes on to the assignment
    // below. If that object does not support item assignment, the error reaches
    // update_response_metadata, which logs it.
    py::object current = is_dict(metadata) ? metadata.attr(rt::name("get"))(py::str("time"), py::float_(0.0))
                                           : py::object(py::float_(0.0));
    // A missing, zero or non-numeric time gets the last positive time seen,
    // else the sum of the finished agent steps.
    bool replace = !is_number(current);
    if (!replace) {
        // The magnitude is compared so that only values around zero are replaced: 0.0 is below
        // 1e-10 and is replaced, while 0.5 and also -3 are kept.
        PyObject* magnitude = PyNumber_Absolute(current.ptr());
        if (!magnitude) throw py::error_already_set();
        replace = compare(py::reinterpret_steal<py::object>(magnitude), self.attr(rt::name("FLOAT_EPSILON")), Py_LT);
    }
    if (replace) {
        py::object last_seen = self.attr(rt::name("_last_seen_time"));
        // The last seen time wins over the sum whenever it is positive. If no usable time was ever
        // seen, the total is still 0.0 and that is written.
        py::object time = compare(last_seen, py::int_(0), Py_GT) ? last_seen : self.attr(rt::name("_get_total_time"))();
        metadata[a.global("MetadataFieldKeys").attr(rt::name("TIME"))] = time;
    }
    return py::none();
}

py::object get_total_time(Args& a) { return a[0].attr(rt::name("_total_agent_step_time")); }

}  // namespace

namespace vesk_agents::metadata_helper {

// The methods look up logger, Kind, Status and MetadataFieldKeys in the module when they run, so
// these names must be bound there before the first response is tracked.
void define_time_tracker(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object builtins = rt::import("builtins");
    py::object any = typing.attr("Any");
    py::object response_type =
        typing.attr("Optional")[builtins.attr("dict")[py::make_tuple(builtins.attr("str"), any)]];

    rt::ClassBuilder c = m.cls("MetadataTimeTracker", py::tuple(), py::dict(),
                               "Tracks cumulative execution time across agent steps for final response metadata.");
    // A class attribute read through self, so a subclass can set its own tolerance.
    c.set("FLOAT_EPSILON", py::float_(1e-10));
    c.def("__init__", {Param("self")}, init, "Start with no time seen and no agent-step time.");
    c.def("update_response_metadata", {Param("self"), Param("response").ann(response_type)},
          update_response_metadata,
          "Track the times of a streamed response and give a final answer without a time its duration.\n\n"
          "The response is returned as it was passed in; its metadata's time is written only for a final\n"
          "answer whose time is missing, not a number or zero.",
          response_type);
    c.def("_should_skip_metadata_update", {Param("self"), Param("response")}, should_skip_metadata_update,
          "Whether the response has no metadata to track.");
    c.def("_track_response_time", {Param("self"), Param("metadata")}, track_response_time,
          "Remember the metadata's time when it is a positive number.");
    c.def("_accumulate_agent_step_time", {Param("self"), Param("metadata")}, accumulate_agent_step_time,
          "Add the time of a finished agent step to the total.");
    c.def("_is_final_response", {Param("self"), Param("response"), Param("metadata")}, is_final_response,
          "Whether the response is a final answer.");
    c.def("_set_final_response_time", {Param("self"), Param("metadata")}, set_final_response_time,
          "Write the tracked time into a final answer that has no usable time of its own.");
    c.def("_get_total_time", {Param("self")}, get_total_time, "The sum of the finished agent-step times.");
    c.finish();
}

}  // namespace vesk_agents::metadata_helper
