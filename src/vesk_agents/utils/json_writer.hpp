// JSON text exactly as the interpreter's json.dumps writes it (its C encoder),
// produced in C++ for the hot paths that serialise records: log lines first.
//
//   vesk::json::Options o;
//   o.ensure_ascii = false;
//   o.default_fn = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);  // default=str
//   py::str text = vesk::json::dumps(value, o);
//
// Output is UTF-8 in std::string; lone surrogates of the input strings travel
// as their three-byte forms (Python's "surrogatepass") so that to_str()
// returns exactly the str json.dumps would.
#pragma once

#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace vesk::json {

struct Options {
    // json.dumps(ensure_ascii=...): true escapes every non-ASCII character
    // (and DEL) as \uXXXX, surrogate pairs above U+FFFF.
    bool ensure_ascii = true;
    // json.dumps(allow_nan=...): NaN, Infinity and -Infinity, or ValueError.
    bool allow_nan = true;
    // json.dumps(default=...): called for values JSON cannot represent and
    // its result written instead. Null raises json's TypeError "Object of
    // type X is not JSON serializable"; the `str` type is called directly.
    py::object default_fn;
    // json.dumps(separators=(item, key)).
    std::string_view item_separator = ", ";
    std::string_view key_separator = ": ";
};

// Appends `utf8` as a JSON string literal, quotes included: `"` `\` and the
// control characters escaped (\b \f \n \r \t, others \u00XX, hex in lower
// case), non-ASCII copied or, with ensure_ascii, escaped. Pure C++.
void append_string(std::string& out, std::string_view utf8, bool ensure_ascii);

// The UTF-8 bytes of a Python str (surrogates passed through). The view
// lives as long as `keep` (and the str).
std::string_view utf8_of(py::handle str, py::object& keep);

// Appends the JSON text of `value`; errors are the interpreter's (TypeError
// for unsupported keys or values, ValueError "Circular reference detected",
// RecursionError), raised as py::error_already_set.
void append_value(std::string& out, py::handle value, const Options& options);

// The Python str of writer output.
py::str to_str(std::string_view utf8);

// json.dumps(value, ...) as a Python str.
py::str dumps(py::handle value, const Options& options);

}  // namespace vesk::json
