// The string work of the name rules, in plain C++ over code points: the
// substitutions the rules use, the trailing-underscore clean-up and the
// first-character test. What counts as a letter, a digit or a word character
// comes from the interpreter's own Unicode database, so the results equal
// those of `re` and `str` on the same text. Also the imports the provider
// rule modules share.
#pragma once

#include <string>

#include "runtime/runtime.hpp"

namespace vesk_agents::name_rules {

// A read-only view of the code points of a str (no copy).
struct CodePoints {
    int kind;
    const void* data;
    std::size_t size;

    explicit CodePoints(py::handle text)
        : kind(PyUnicode_KIND(text.ptr())),
          data(PyUnicode_DATA(text.ptr())),
          size(static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()))) {}
    char32_t operator[](std::size_t i) const {
        return static_cast<char32_t>(PyUnicode_READ(kind, data, static_cast<Py_ssize_t>(i)));
    }
};

// The patterns the rules pass to regex_substitute; any other pattern goes to
// the interpreter's `re`.
enum class Pattern {
    NotToolCharacter,  // "[^a-zA-Z0-9_-]"
    NotWordCharacter,  // "\W" (Unicode word characters)
    UnderscoreRun,     // "_{2,}"
    Other,
};

Pattern known_pattern(py::handle regex);

// Whether re.sub(pattern, ..., text) changes anything.
bool has_match(Pattern pattern, const CodePoints& text);

// re.sub(pattern, replacement, text) for a known pattern and a replacement
// without backslashes (so it is taken literally).
std::u32string substitute(Pattern pattern, const CodePoints& text, const CodePoints& replacement);

// len(text.rstrip("_"))
std::size_t length_without_trailing_underscores(const CodePoints& text);

// text[0].isalpha() or text[0] == "_" (false for the empty text).
bool starts_with_letter_or_underscore(const CodePoints& text);

py::str to_str(const std::u32string& text);

// name[:length], by the interpreter's slicing (any sequence, any index).
py::object head(py::handle name, py::handle length);

// What a provider's rule module binds first, as its imports would:
// BaseNamePreprocessor (from the package), LoggerManager and the module
// logger. Returns BaseNamePreprocessor.
py::object bind_rule_module_imports(rt::Scope& m);

}  // namespace vesk_agents::name_rules
