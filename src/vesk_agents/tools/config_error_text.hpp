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
    std::size_t n = py::len(errors);
    std::string text = std::to_string(n) + (n == 1 ? " validation error for " : " validation errors for ") +
                       rt::text(error.attr("title"));
    const char* separator = ": ";
    for (py::handle item : errors) {
        std::string where;
        for (py::handle part : item[py::str("loc")]) where += (where.empty() ? "" : ".") + rt::text(part);
        text += separator + (where.empty() ? std::string("<root>") : where) + " [type=" +
                rt::text(item[py::str("type")]) + "]";
        separator = "; ";
    }
    return py::str(text);
}

}  // namespace vesk_agents::tools
