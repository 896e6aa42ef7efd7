// The string work of the name rules (see name_rules.hpp).
#include "name_rules.hpp"

namespace vesk_agents::name_rules {

namespace {

// The ranges are spelled out to stay within ASCII: "é" or a non-Latin digit is a letter or digit
// to Unicode but is rejected here.
bool is_tool_character(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
           c == U'-';
}

// The word characters of `re` for str patterns: alphanumeric in the
// interpreter's sense (letters and every character with a numeric value)
// or "_".
bool is_word_character(char32_t c) {
    // Below 0x80 the word characters are the tool characters without "-", so ASCII text needs no
    // database lookup.
    if (c < 0x80) return is_tool_character(c) && c != U'-';
    return Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

// Meant for the two single-character patterns only. Any other value would get the word-character
// test, which is why has_match and substitute deal with UnderscoreRun before calling it.
bool kept(Pattern pattern, char32_t c) {
    return pattern == Pattern::NotToolCharacter ? is_tool_character(c) : is_word_character(c);
}

// The handle must be a str, since CodePoints reads its storage directly. The size is checked
// before each read, and the final test rejects a longer text: "\W+" does not equal "\W".
bool equals(py::handle text, const char32_t* literal) {
    CodePoints t(text);
    std::size_t i = 0;
    for (; literal[i] != U'\0'; ++i)
        if (i >= t.size || t[i] != literal[i]) return false;
    return i == t.size;
}

}  // namespace

// Identity is tried first because it costs one pointer comparison; the characters are compared
// only when it fails. The handle must therefore be a str.
Pattern known_pattern(py::handle regex) {
    // The rules pass these very (interned) objects; other equal texts match too.
    if (regex.ptr() == rt::name("[^a-zA-Z0-9_-]").ptr() || equals(regex, U"[^a-zA-Z0-9_-]"))
        return Pattern::NotToolCharacter;
    if (regex.ptr() == rt::name("_{2,}").ptr() || equals(regex, U"_{2,}")) return Pattern::UnderscoreRun;
    if (regex.ptr() == rt::name("\\W").ptr() || equals(regex, U"\\W")) return Pattern::NotWordCharacter;
    return Pattern::Other;
}

bool has_match(Pattern pattern, const CodePoints& text) {
    // Two adjacent underscores are enough to prove a run, so the scan starts at index 1 and looks
    // back. "a__b" matches at index 2; "a_b_" has no match.
    if (pattern == Pattern::UnderscoreRun) {
        for (std::size_t i = 1; i < text.size; ++i)
            if (text[i] == U'_' && text[i - 1] == U'_') return true;
        return false;
    }
    for (std::size_t i = 0; i < text.size; ++i)
        if (!kept(pattern, text[i])) return true;
    return false;
}

// One pass from left to right. The single-character patterns replace each rejected character
// separately, so "a  b" becomes "a__b" with "_"; shrinking that to "a_b" takes a second call with
// UnderscoreRun.
std::u32string substitute(Pattern pattern, const CodePoints& text, const CodePoints& replacement) {
    std::u32string with;
    for (std::size_t i = 0; i < replacement.size; ++i) with.push_back(replacement[i]);
    std::u32string out;
    out.reserve(text.size);
    std::size_t i = 0;
    while (i < text.size) {
        char32_t c = text[i];
        if (pattern == Pattern::UnderscoreRun) {
            // A run of two or more becomes one replacement and a lone underscore is kept. With no
            // underscore at i the run is empty, and the last branch must consume one character or
            // the loop would never advance.
            std::size_t run = i;
            while (i < text.size && text[i] == U'_') ++i;
            if (i - run >= 2)
                out.append(with);
            else if (i > run)
                out.push_back(U'_');
            else
                out.push_back(text[i++]);
            continue;
        }
        if (kept(pattern, c))
            out.push_back(c);
        else
            out.append(with);
        ++i;
    }
    return out;
}

// Only the length is computed, leaving any copying to the caller: "a__" gives 1 and "___" gives 0.
std::size_t length_without_trailing_underscores(const CodePoints& text) {
    std::size_t end = text.size;
    while (end > 0 && text[end - 1] == U'_') --end;
    return end;
}

bool starts_with_letter_or_underscore(const CodePoints& text) {
    if (text.size == 0) return false;
    char32_t first = text[0];
    return first == U'_' || Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(first));
}

// The interpreter copies the code points into the new str, so the buffer need not outlive the
// call.
py::str to_str(const std::u32string& text) {
    PyObject* o =
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// The fast path takes exact types only, as a subclass may define its own slicing. A limit at or
// beyond the length returns the same object; a negative one goes to the slice, so "abcd" with -1
// gives "abc".
py::object head(py::handle name, py::handle length) {
    // The common case, a str and a non-negative int, without a slice object.
    if (PyUnicode_CheckExact(name.ptr()) && PyLong_CheckExact(length.ptr())) {
        Py_ssize_t n = PyLong_AsSsize_t(length.ptr());
        if (n >= 0) {
            if (n >= PyUnicode_GET_LENGTH(name.ptr())) return py::reinterpret_borrow<py::object>(name);
            PyObject* part = PyUnicode_Substring(name.ptr(), 0, n);
            if (!part) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(part);
        }
        // An int too large for Py_ssize_t also yields -1, with an error set. It is cleared because
        // slicing accepts such a limit and returns the whole name; left set, it would disturb the
        // calls below.
        if (PyErr_Occurred()) PyErr_Clear();
    }
    PyObject* slice = PySlice_New(nullptr, length.ptr(), nullptr);
    if (!slice) throw py::error_already_set();
    py::object s = py::reinterpret_steal<py::object>(slice);
    PyObject* part = PyObject_GetItem(name.ptr(), s.ptr());
    if (!part) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(part);
}

py::object bind_rule_module_imports(rt::Scope& m) {
    m.from_import("vesk_agents.utils.name_preprocessor", {"BaseNamePreprocessor"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    // The logger carries the name of the module being built, not of this helper, and needs
    // LoggerManager bound by the line above.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));
    return m.get("BaseNamePreprocessor");
}

}  // namespace vesk_agents::name_rules
