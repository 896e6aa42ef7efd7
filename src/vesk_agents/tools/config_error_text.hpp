// The text of an error raised while building a tool's configuration, fit for
// a log line. Configuration values may hold credentials, and pydantic's own
// text of a validation error repeats the input values; this text keeps only
// the schema's name, the number of errors and each error's location and type.
// Other errors keep their own text.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::tools {

inline py::str config_error_text(const py::error_already_set& e) {
    py::object error = e.value();
    if (!rt::isinstance(error, rt::import_from("pydantic_core", "ValidationError"))) return py::str(error);
    py::list errors = rt::call(error.attr("errors"), {},
                               {{"include_url", py::bool_(false)},
                                {"include_context", py::bool_(false)},
                                {"include_input", py::bool_(false)}});
    // Field names and titles come from the caller's schema: kept as the
    // Python text they are.
    std::size_t n = py::len(errors);
    py::list pieces;
    pieces.append(rt::cat({py::int_(n), n == 1 ? " validation error for " : " validation errors for ",
                           error.attr("title")}));
    const char* separator = ": ";
    for (py::handle item : errors) {
        py::list where;
        for (py::handle part : item[py::str("loc")]) where.append(py::str(part));
        py::object shown = py::str("<root>");
        if (py::len(where) > 0) shown = py::str(".").attr("join")(where);
        pieces.append(rt::cat({separator, shown, " [type=", item[py::str("type")], "]"}));
        separator = "; ";
    }
    return py::str("").attr("join")(pieces);
}

}  // namespace vesk_agents::tools
