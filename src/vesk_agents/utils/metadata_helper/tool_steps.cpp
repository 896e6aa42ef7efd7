// Tool-step thinking metadata: which tools are running or have answered and
// which sub-agents work is handed to, as a short English display text, and
// the display names made from machine names (get_weather -> Get Weather,
// delegate_to_WeatherAgent -> Weather Agent).
#include <string>

#include "metadata_helper.hpp"

namespace {

using rt::Args;
using rt::Param;
using namespace vesk_agents::metadata_helper;

// ---------------------------------------------------------------- display names
//
// The text work runs on code points. What counts as white space, upper or
// lower case comes from the interpreter's own character database, so the
// results match str.split / str.isupper exactly; case conversion of
// non-ASCII text is left to str itself (full mappings, final sigma).

std::u32string code_points(py::handle text) {
    // The argument must already be a str, since these macros do not check it. The storage width
    // differs between strings (1, 2 or 4 bytes per code point), so each read goes through the kind
    // and is widened to 32 bits.
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::u32string out(static_cast<std::size_t>(n), U'\0');
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

py::str to_str(const std::u32string& s) {
    // The interpreter copies the buffer into its own compact form, so the result does not depend
    // on the lifetime of `s`.
    PyObject* o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

bool is_ascii(const std::u32string& s) {
    for (char32_t c : s)
        if (c > 0x7F) return false;
    return true;
}

// str.replace(old, "") : every non-overlapping occurrence, left to right.
std::u32string remove_all(const std::u32string& s, const std::u32string& old) {
    // An empty search text would match at the same position forever, because `from` would never
    // advance.
    if (old.empty()) return s;
    std::u32string out;
    std::size_t from = 0;
    for (std::size_t at = s.find(old); at != std::u32string::npos; at = s.find(old, from)) {
        out.append(s, from, at - from);
        // The search resumes behind the match in the original text, so an occurrence that only
        // arises from joining the remains is kept: removing "ab" from "aabb" gives "ab".
        from = at + old.size();
    }
    out.append(s, from, std::u32string::npos);
    return out;
}

// text == text.lower()
bool is_own_lower_form(const std::u32string& s) {
    // ASCII text equals its lower form exactly when it has no A-Z, which saves creating Python
    // strings for ordinary tool names.
    if (is_ascii(s)) {
        for (char32_t c : s)
            if (rt::ascii_upper(c)) return false;
        return true;
    }
    py::str text = to_str(s);
    py::object lowered = text.attr(rt::name("lower"))();
    int r = PyObject_RichCompareBool(text.ptr(), lowered.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", s), then
// re.sub(r"(?<=[A-Z])(?=[A-Z][a-z])", " ", ...): word boundaries of
// camelCase and after an acronym, ASCII only as the patterns are.
std::u32string split_camel_case(const std::u32string& s) {
    // Two passes, the second reading the output of the first. "getHTTPResponse2Go" becomes "get
    // HTTPResponse2 Go" after the first pass and "get HTTP Response2 Go" after the second.
    std::u32string first;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The neighbour is read from the input, not from the output, so a space just inserted
        // cannot hide the letter or digit before the capital.
        if (i > 0 && (rt::ascii_lower(s[i - 1]) || rt::ascii_digit(s[i - 1])) && rt::ascii_upper(s[i]))
            first.push_back(U' ');
        first.push_back(s[i]);
    }
    std::u32string second;
    for (std::size_t i = 0; i < first.size(); ++i) {
        // The split falls before the last capital of a run, since that one starts the next word.
        // The bound on i + 1 keeps a run at the very end, as in "parse JSON", whole.
        if (i > 0 && rt::ascii_upper(first[i - 1]) && rt::ascii_upper(first[i]) && i + 1 < first.size() &&
            rt::ascii_lower(first[i + 1]))
            second.push_back(U' ');
        second.push_back(first[i]);
    }
    return second;
}

// str.split() with no separator.
std::vector<std::u32string> split_whitespace(const std::u32string& s) {
    // Runs of white space count as one separator and leading or trailing ones yield no piece, so
    // doubled or outer underscores in a name leave no gaps. Empty or blank text gives an empty
    // list.
    std::vector<std::u32string> pieces;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && Py_UNICODE_ISSPACE(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !Py_UNICODE_ISSPACE(s[i])) ++i;
        if (i > start) pieces.emplace_back(s, start, i - start);
    }
    return pieces;
}

// str.isupper()
bool is_upper(const std::u32string& s) {
    // At least one upper-case character is required; characters without case are ignored. "X1" is
    // therefore upper case, while "42" is not.
    bool cased = false;
    for (char32_t c : s) {
        if (Py_UNICODE_ISLOWER(c) || Py_UNICODE_ISTITLE(c)) return false;
        if (Py_UNICODE_ISUPPER(c)) cased = true;
    }
    return cased;
}

// str.capitalize()
py::str capitalize(const std::u32string& s) {
    // Everything after the first character is lowered, so "gET" becomes "Get". Non-ASCII text goes
    // to str because one character may turn into several there, as "ß" becomes "Ss".
    if (!is_ascii(s)) return py::reinterpret_steal<py::str>(to_str(s).attr(rt::name("capitalize"))().release());
    std::u32string out = s;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = i == 0 ? rt::ascii_to_upper(out[i]) : rt::ascii_to_lower(out[i]);
    }
    return to_str(out);
}

// Turns the name into words in a fixed order: prefix, underscores, camel case, then capitals.
// "get_weather" becomes "get weather" and then "Get Weather"; "parse_JSON_data" becomes "Parse
// JSON Data".
py::object format_name(Args& a) {
    // A name that is not a string (peer data) is shown by its text form.
    py::object name = a[0];
    py::str text = PyUnicode_Check(name.ptr()) ? py::reinterpret_borrow<py::str>(name) : py::str(name);
    std::u32string s = code_points(text);
    // The prefix goes first, because it contains underscores itself and would no longer match once
    // they are spaces. It is removed wherever it occurs, not just at the start.
    if (rt::truthy(a[1])) s = remove_all(s, code_points(py::str(a.global("DELEGATE_PREFIX"))));
    for (char32_t& c : s)
        if (c == U'_') c = U' ';

    // Decided once for the whole name, before it is split. It controls both the camel-case step
    // and whether an all-capital piece is kept as an acronym.
    bool lower_form = is_own_lower_form(s);
    if (!lower_form) s = split_camel_case(s);
    py::list words;
    for (const std::u32string& piece : split_whitespace(s)) {
        // Acronyms (JSON, XML, X1) keep their case when the name has capitals.
        if (!lower_form && is_upper(piece))
            words.append(to_str(piece));
        else
            words.append(capitalize(piece));
    }
    // A name without any word, such as "___" or the bare prefix once removed, gives an empty
    // string.
    PyObject* joined = PyUnicode_Join(py::str(" ").ptr(), words.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

// ---------------------------------------------------------------- display texts

// The formatted names: the single one, or all joined by ", ".
py::object joined_names(Args& a, py::handle names, bool remove_prefix, bool single_as_is) {
    // The formatter is looked up in the module at call time, so a replacement bound under that
    // name is used for each entry.
    py::object format = a.global("_format_name");
    py::list formatted;
    for (py::handle n : names) {
        formatted.append(remove_prefix ? format(n, py::arg("remove_delegate_prefix") = true) : format(n));
    }
    // The single formatted value is handed on without a join, which would reject anything that is
    // not a str. Only the mixed message turns this off and always joins.
    if (single_as_is && PyList_GET_SIZE(formatted.ptr()) == 1) return formatted[0];
    PyObject* joined = PyUnicode_Join(py::str(", ").ptr(), formatted.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object thinking_info(Args& a, const char* template_name, py::dict values) {
    // The template is fetched by its module name and filled by keyword, so the keys in `values`
    // must match its placeholders. Braces inside a tool name are harmless to the formatting, since
    // only the template itself is parsed.
    py::object text = a.global(template_name).attr(rt::name("format"))(**values);
    return a.global("_create_thinking_info")(text);
}

py::object generate_tool_message(Args& a) {
    py::dict values;
    // Prefixes are kept here. For get_weather and search without an output, the text ends in
    // "Running tool Get Weather, Search".
    values["tool_name"] = joined_names(a, a[0], false, true);
    return thinking_info(a, rt::truthy(a[1]) ? "TOOL_EXECUTION_COMPLETE_TEMPLATE" : "TOOL_EXECUTION_RUNNING_TEMPLATE",
                         values);
}

py::object generate_subagent_message(Args& a) {
    py::dict values;
    values["agent_name"] = joined_names(a, a[0], true, true);
    return thinking_info(a, rt::truthy(a[1]) ? "SUBAGENT_COMPLETE_TEMPLATE" : "SUBAGENT_DELEGATION_TEMPLATE", values);
}

// Takes no has_output flag: create_tool_thinking_info comes here only while the step is
// unfinished, and a finished mixed step uses the tool message instead.
py::object generate_mixed_message(Args& a) {
    py::dict values;
    values["tool_names"] = joined_names(a, a[0], false, false);
    values["agent_names"] = joined_names(a, a[1], true, false);
    return thinking_info(a, "MIXED_EXECUTION_TEMPLATE", values);
}

py::object extract_tool_names(Args& a) {
    py::object info = a[0];
    py::list names;
    if (!is_dict(info)) return names;
    // A "name" entry decides alone, and "tool_calls" is not looked at then. The value is taken as
    // it is, so even None yields a list of one entry.
    if (rt::contains(info, rt::name("name"))) {
        names.append(info[py::str("name")]);
        return names;
    }
    if (!rt::contains(info, rt::name("tool_calls"))) return names;
    py::object calls = info[py::str("tool_calls")];
    if (!PyList_Check(calls.ptr())) return names;
    for (py::handle call : calls) {
        // Malformed calls are skipped one by one, so the others still show. Order and duplicates
        // are kept.
        if (is_dict(call) && rt::contains(call, rt::name("name"))) names.append(call[py::str("name")]);
    }
    return names;
}

// Picks the record in stages: without metadata, tool information or a single name it returns the
// default record; otherwise it sorts the names by the delegate prefix and chooses one of three
// message builders.
py::object create_tool_thinking_info(Args& a) {
    py::object metadata = a[0];
    py::object fallback = a.global("DEFAULT_THINKING_AND_ACTIVITY_INFO");
    py::object tool_info_key = a.global("MetadataFieldKeys").attr(rt::name("TOOL_INFO"));
    if (!rt::truthy(metadata)) return fallback;
    if (!rt::contains(metadata, tool_info_key)) return fallback;

    py::object info = metadata[tool_info_key];
    py::object names = a.global("_extract_tool_names")(info);
    if (!rt::truthy(names)) return fallback;

    // Only the presence of an output marks the step as finished.
    bool has_output = is_dict(info) && rt::contains(info, rt::name("output"));
    py::object prefix = a.global("DELEGATE_PREFIX");
    py::list subagents;
    py::list regular;
    for (py::handle n : names) {
        // A name that is not a string is an ordinary tool: peer data must not
        // end a conversation here.
        bool is_subagent = false;
        if (PyUnicode_Check(n.ptr())) {
            // Direction -1 tests the start of the string. The result is 1 or 0, or -1 with an
            // error set, so it cannot be used directly as a bool.
            Py_ssize_t r = PyUnicode_Tailmatch(n.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw py::error_already_set();
            is_subagent = r == 1;
        }
        (is_subagent ? subagents : regular).append(n);
    }
    bool any_subagent = PyList_GET_SIZE(subagents.ptr()) > 0;
    bool any_regular = PyList_GET_SIZE(regular.ptr()) > 0;
    // With delegate_to_WeatherAgent and search, an unfinished step gives the mixed text. Once an
    // output is present, the same names fall through to the tool message, which reads "Output
    // received from Delegate To Weather Agent, Search".
    if (any_subagent && any_regular && !has_output) return a.global("_generate_mixed_message")(regular, subagents);
    if (any_subagent && !any_regular) return a.global("_generate_subagent_message")(subagents, has_output);
    // Regular tools, or a finished mixed step: every name, sub-agents under
    // their full tool names.
    return a.global("_generate_tool_message")(names, has_output);
}

// Builds a new dict, so the caller's metadata keeps its own kind and gains no keys. The copy is
// shallow: nested values are shared with the original.
py::object create_tool_processing_metadata(Args& a) {
    py::object original = a[0];
    py::object keys = a.global("MetadataFieldKeys");
    py::dict metadata;
    // None and an empty mapping are passed over, and the result then holds just the kind and the
    // default thinking record. A truthy value that is not a mapping raises TypeError from
    // lay_over.
    if (rt::truthy(original)) lay_over(metadata, original);
    // The generated kind wins, in the position of an existing "kind".
    metadata[keys.attr(rt::name("KIND"))] = a.global("Kind").attr(rt::name("AGENT_THINKING_STEP"));
    py::object thinking_key = keys.attr(rt::name("THINKING_AND_ACTIVITY_INFO"));
    // A record the remote side sent survives, whatever its value.
    if (!metadata.contains(thinking_key)) metadata[thinking_key] = a.global("_create_tool_thinking_info")(original);
    return metadata;
}

}  // namespace

namespace vesk_agents::metadata_helper {

// The placeholder names are a contract with the message builders: a renamed placeholder without
// the matching key makes str.format raise KeyError.
void define_tool_step_texts(rt::Scope& m) {
    m.set("TOOL_EXECUTION_RUNNING_TEMPLATE", py::str("**Processing Agent with Tools**\n\nRunning tool {tool_name}"));
    m.set("TOOL_EXECUTION_COMPLETE_TEMPLATE",
          py::str("**Tool Execution Complete**\n\nOutput received from {tool_name}"));
    m.set("SUBAGENT_DELEGATION_TEMPLATE",
          py::str("**Delegating to Subagent**\n\nHanding over the process to subagent {agent_name} for execution."));
    m.set("SUBAGENT_COMPLETE_TEMPLATE",
          py::str("**Subagent Execution Complete**\n\nOutput received from subagent {agent_name}"));
    m.set("MIXED_EXECUTION_TEMPLATE",
          py::str("**Processing with Tools and Subagents**\n\nRunning tools: {tool_names} and delegating to "
                  "subagents: {agent_names}"));
    // Used twice: to recognise a sub-agent by the start of its tool name and to strip that part
    // for display. The trailing underscore belongs to it, so "WeatherAgent" is left without a
    // leading gap.
    m.set("DELEGATE_PREFIX", py::str("delegate_to_"));
}

// The functions call each other through these module names, for example `_format_name` and
// `_extract_tool_names`, so renaming one here also means changing the lookups in the function
// bodies.
void define_tool_step_functions(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object builtins = rt::import("builtins");
    py::object str_type = builtins.attr("str");
    py::object bool_type = builtins.attr("bool");
    py::object any = typing.attr("Any");
    py::object metadata_type = builtins.attr("dict")[py::make_tuple(str_type, any)];
    py::object optional_metadata = typing.attr("Optional")[metadata_type];
    py::object names_type = builtins.attr("list")[str_type];
    py::object info_type = builtins.attr("dict")[py::make_tuple(str_type, str_type)];

    m.def("create_tool_processing_metadata", {Param("original_metadata", py::none()).ann(optional_metadata)},
          create_tool_processing_metadata,
          "Create thinking-step metadata for a tool call or tool result.\n\n"
          "The step's metadata is kept, its kind becomes the agent thinking step, and a thinking-and-activity\n"
          "record naming the tools and sub-agents is added unless the metadata already has one.",
          metadata_type);
    // The metadata may be left out; None then leads straight to the default record.
    m.def("_create_tool_thinking_info", {Param("original_metadata", py::none()).ann(optional_metadata)},
          create_tool_thinking_info, "Choose the thinking-and-activity record of a tool step.", info_type);
    m.def("_extract_tool_names", {Param("tool_info").ann(metadata_type)}, extract_tool_names,
          "Extract the tool names from a step's tool information.", names_type);
    m.def("_generate_tool_message", {Param("tool_names").ann(names_type), Param("has_output").ann(bool_type)},
          generate_tool_message, "Create the thinking record of regular tools.", info_type);
    m.def("_generate_subagent_message",
          {Param("subagent_names").ann(names_type), Param("has_output").ann(bool_type)}, generate_subagent_message,
          "Create the thinking record of sub-agent delegation.", info_type);
    m.def("_generate_mixed_message", {Param("tool_names").ann(names_type), Param("subagent_names").ann(names_type)},
          generate_mixed_message, "Create the thinking record of tools and sub-agents running together.",
          info_type);
    m.def("_format_name", {Param("name").ann(str_type), Param("remove_delegate_prefix", false).ann(bool_type)},
          format_name, "Turn a machine name into a display name of capitalised words.", str_type);
}

}  // namespace vesk_agents::metadata_helper
