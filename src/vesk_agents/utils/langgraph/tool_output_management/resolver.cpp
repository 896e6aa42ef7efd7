// Tool output references: the text "$tool_output." followed by a call id of 1
// to 50 ASCII letters, digits, underscores or hyphens, written by the model as
// an argument's whole value. ToolReferenceResolver replaces every reference in
// a tool call's arguments by the stored data; ToolReferenceError reports one
// that is malformed or names no stored output.
//
// The reference test is plain C++ on the string's bytes; the walk over the
// argument tree stays in C++ as long as no step of it has been replaced (by a
// subclass, on the class, or on the instance), and otherwise goes through
// attribute lookup on the resolver at every step.
#include <optional>
#include <string_view>
#include <vector>

#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {
namespace {

using rt::Args;
using rt::Param;

constexpr std::string_view kPrefix = "$tool_output.";
constexpr const char* kPattern = R"(^\$tool_output\.([a-zA-Z0-9_-]{1,50})$)";
constexpr std::size_t kMaxCallIdLength = 50;

bool is_call_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The call id of a reference, as the pattern above reads it: "$" also matches
// just before one final line feed, which is not part of the id.
std::optional<std::string_view> parse_reference(std::string_view text) {
    if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    std::string_view id = text.substr(kPrefix.size());
    if (!id.empty() && id.back() == '\n') id.remove_suffix(1);
    if (id.empty() || id.size() > kMaxCallIdLength) return std::nullopt;
    for (char c : id) {
        if (!is_call_id_char(c)) return std::nullopt;
    }
    return id;
}

// A str (or str subclass) that begins with the prefix: a reference to check.
bool is_candidate(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t n = PyUnicode_GetLength(value.ptr());
    if (n < static_cast<Py_ssize_t>(kPrefix.size())) return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        if (PyUnicode_READ_CHAR(value.ptr(), i) != static_cast<Py_UCS4>(kPrefix[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------- ToolReferenceError

py::object error_init(Args& a) {
    py::object self = a[0];
    a.super_().attr("__init__")(a[1]);
    self.attr("reference") = a[2];
    self.attr("call_id") = a[3];
    self.attr("details") = rt::truthy(a[4]) ? a[4] : py::object(py::dict());
    return py::none();
}

py::object error_str(Args& a) {
    py::object self = a[0];
    py::list parts;
    parts.append(a.super_().attr("__str__")());
    py::object reference = self.attr("reference");
    if (rt::truthy(reference)) parts.append(concat({"Reference: ", reference}));
    py::object call_id = self.attr("call_id");
    if (rt::truthy(call_id)) parts.append(concat({"Call ID: ", call_id}));
    py::object details = self.attr("details");
    if (rt::truthy(details)) parts.append(concat({"Details: ", py::str(details)}));
    return py::str(" | ").attr("join")(parts);
}

// ---------------------------------------------------------------- the walk

// One resolution: the resolver, the store and the thread, and whether every
// step is still this module's own (then the walk recurses in C++).
struct Walk {
    const Args& call;
    py::object self;
    py::object manager;
    py::object thread_id;
    bool own_steps;
};

py::object resolve_value(const Walk& w, py::handle value);

// The `_resolve_value` step for one item of a dictionary or list.
py::object value_step(const Walk& w, py::handle value) {
    if (w.own_steps) return resolve_value(w, value);
    return w.self.attr("_resolve_value")(value, w.manager, w.thread_id);
}

py::object resolve_dict(const Walk& w, py::handle args) {
    py::dict out;
    auto put = [&](PyObject* key, PyObject* value) {
        py::object resolved = value_step(w, value);
        if (PyDict_SetItem(out.ptr(), key, resolved.ptr()) < 0) throw py::error_already_set();
    };
    if (PyDict_CheckExact(args.ptr())) {
        // A plain dictionary is read in place, in its iteration order, with
        // the error iteration gives when a step changes its size.
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(args.ptr());
        PyObject *key, *value;
        while (PyDict_Next(args.ptr(), &pos, &key, &value)) {
            py::object hold_key = py::reinterpret_borrow<py::object>(key);
            py::object hold_value = py::reinterpret_borrow<py::object>(value);
            put(key, value);
            if (PyDict_GET_SIZE(args.ptr()) != size) {
                rt::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        }
        return out;
    }
    // Any other mapping is read through its items(), each item unpacked as
    // `for key, value in args.items()` does: whatever pair it yields, the
    // interpreter's error for an item that is none.
    for (py::handle item : py::reinterpret_borrow<py::object>(args).attr("items")()) {
        std::vector<py::object> kv = rt::unpack(item, 2);
        put(kv[0].ptr(), kv[1].ptr());
    }
    return out;
}

py::object resolve_list(const Walk& w, py::handle items) {
    py::list out;
    if (PyList_CheckExact(items.ptr())) {
        // The length is read on every step, as iteration does.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
            out.append(value_step(w, item));
        }
        return out;
    }
    for (py::handle item : items) out.append(value_step(w, item));
    return out;
}

// The call id of a candidate string, read with the resolver's pattern.
py::object call_id_of(const Walk& w, py::handle reference) {
    py::object pattern = w.self.attr("_pattern");
    py::object re = w.call.global("re");
    bool ours = rt::isinstance(pattern, re.attr("Pattern")) &&
                py::object(pattern.attr("pattern")).equal(py::str(kPattern)) &&
                py::object(pattern.attr("flags")).equal(re.attr("UNICODE"));
    if (!ours) {
        py::object match = pattern.attr("match")(reference);
        return match.is_none() ? py::object() : py::object(match.attr("group")(1));
    }
    // A match needs every character to be ASCII, so a string that is not
    // ASCII is no reference.
    if (!PyUnicode_IS_ASCII(reference.ptr())) return py::object();
    std::string_view text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(reference.ptr())),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(reference.ptr())));
    std::optional<std::string_view> id = parse_reference(text);
    if (!id) return py::object();
    return py::str(id->data(), id->size());
}

py::object resolve_single(const Walk& w, py::handle reference) {
    py::object call_id = call_id_of(w, reference);
    py::object error_type = w.call.global("ToolReferenceError");
    if (!call_id) {
        rt::raise(error_type(concat({"Invalid reference format: ", reference, ". Expected: $tool_output.<call_id>"}),
                             py::arg("reference") = reference));
    }
    py::object output = w.manager.attr("get_output")(call_id, w.thread_id);
    if (output.is_none()) {
        bool named_thread = PyUnicode_Check(w.thread_id.ptr()) && PyUnicode_GET_LENGTH(w.thread_id.ptr()) > 0;
        py::str suffix = named_thread ? concat({" in thread ", w.thread_id}) : py::str("");
        rt::raise(error_type(concat({"Tool output not found for call ID: ", call_id, suffix}),
                             py::arg("reference") = reference, py::arg("call_id") = call_id));
    }
    return output.attr("data");
}

// The interpreter's recursion limit for the walk into nested containers, as
// a Python walk would meet it, instead of running out of C stack.
class Nesting {
  public:
    Nesting() {
        if (Py_EnterRecursiveCall(" while resolving tool output references")) throw py::error_already_set();
    }
    ~Nesting() { Py_LeaveRecursiveCall(); }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

py::object resolve_value(const Walk& w, py::handle value) {
    if (is_candidate(value)) {
        log(w.call, "debug", {"Resolved reference ", value});
        if (w.own_steps) return resolve_single(w, value);
        return w.self.attr("_resolve_single_reference")(value, w.manager, w.thread_id);
    }
    if (PyDict_Check(value.ptr())) {
        Nesting nesting;
        if (w.own_steps) return resolve_dict(w, value);
        return w.self.attr("resolve_references")(value, w.manager, w.thread_id);
    }
    if (PyList_Check(value.ptr())) {
        Nesting nesting;
        if (w.own_steps) return resolve_list(w, value);
        return w.self.attr("_resolve_list")(value, w.manager, w.thread_id);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// True while every step of the walk is the one this module defines: nothing
// replaced it on the resolver's class (a subclass, a patch) or its instance.
// The entry's data holds the three inner steps as they were defined.
bool own_steps(const Args& a) {
    py::handle self = a[0];
    py::object defined = a.data();
    PyObject** instance_dict = _PyObject_GetDictPtr(self.ptr());
    const char* steps[] = {"resolve_references", "_resolve_value", "_resolve_list", "_resolve_single_reference"};
    for (std::size_t i = 0; i < 4; ++i) {
        py::handle key = rt::name(steps[i]);
        PyObject* found = _PyType_Lookup(Py_TYPE(self.ptr()), key.ptr());
        PyObject* own = i == 0 ? a.function().ptr() : PyTuple_GET_ITEM(defined.ptr(), i - 1);
        if (found != own) return false;
        if (instance_dict && *instance_dict) {
            int r = PyDict_Contains(*instance_dict, key.ptr());
            if (r < 0) throw py::error_already_set();
            if (r) return false;
        }
    }
    return true;
}

Walk walk_of(const Args& a, bool fast) { return Walk{a, a[0], a[2], a[3], fast}; }

py::object resolver_init(Args& a) {
    a[0].attr("config") = a[1];
    a[0].attr("_pattern") = a.global("re").attr("compile")(kPattern);
    return py::none();
}

py::object resolve_references(Args& a) { return resolve_dict(walk_of(a, own_steps(a)), a[1]); }

// The internal steps, reached from outside or from a replaced step: each goes
// on through attribute lookup.
py::object resolve_value_step(Args& a) { return resolve_value(walk_of(a, false), a[1]); }
py::object resolve_list_step(Args& a) { return resolve_list(walk_of(a, false), a[1]); }
py::object resolve_single_step(Args& a) { return resolve_single(walk_of(a, false), a[1]); }

}  // namespace

void define_reference_error(rt::Scope& m) {
    py::object typing = m.get("typing");
    py::object opt_str = typing.attr("Optional")[rt::type(PyUnicode_Type)];
    py::object opt_details =
        typing.attr("Optional")[typing.attr("Dict")[py::make_tuple(rt::type(PyUnicode_Type), typing.attr("Any"))]];
    rt::ClassBuilder c = m.cls("ToolReferenceError", py::make_tuple(py::handle(PyExc_Exception)), py::dict(),
                               "A tool output reference that is malformed or names no stored output.");
    c.def("__init__",
          {Param("self"), Param("message").ann(rt::type(PyUnicode_Type)), Param("reference", py::none()).ann(opt_str),
           Param("call_id", py::none()).ann(opt_str), Param("details", py::none()).ann(opt_details)},
          error_init, nullptr, py::none());
    c.def("__str__", {Param("self")}, error_str, nullptr, rt::type(PyUnicode_Type));
    c.finish();
}

void define_resolver(rt::Scope& m) {
    py::object typing = m.get("typing");
    py::object any_t = typing.attr("Any");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object opt_str = typing.attr("Optional")[str_t];
    py::object args_t = typing.attr("Dict")[py::make_tuple(str_t, any_t)];
    py::object list_t = typing.attr("List")[any_t];
    py::object manager_t = m.get("ToolOutputManager");

    rt::ClassBuilder c = m.cls("ToolReferenceResolver", py::tuple(), py::dict(),
                               "Replaces $tool_output.<call_id> references in tool arguments by the stored outputs.");
    c.def("__init__", {Param("self"), Param("config").ann(m.get("ToolOutputConfig"))}, resolver_init, nullptr,
          py::none());
    // The inner steps are made first so that the entry can tell them apart
    // from replacements; the class lists them after it.
    py::object value_step = c.fn("_resolve_value",
                                 {Param("self"), Param("value").ann(any_t), Param("manager").ann(manager_t),
                                  Param("thread_id", py::none()).ann(opt_str)},
                                 resolve_value_step,
                                 "Resolve one value: a reference, a dictionary, a list, or anything else as it is.",
                                 any_t);
    py::object list_step = c.fn("_resolve_list",
                                {Param("self"), Param("items").ann(list_t), Param("manager").ann(manager_t),
                                 Param("thread_id", py::none()).ann(opt_str)},
                                resolve_list_step, "A new list of the resolved items.", list_t);
    py::object single_step = c.fn("_resolve_single_reference",
                                  {Param("self"), Param("reference").ann(str_t), Param("manager").ann(manager_t),
                                   Param("thread_id", py::none()).ann(opt_str)},
                                  resolve_single_step,
                                  "The stored output a reference names; ToolReferenceError when there is none.", any_t);
    c.def("resolve_references",
          {Param("self"), Param("args").ann(args_t), Param("manager").ann(manager_t),
           Param("thread_id", py::none()).ann(opt_str)},
          resolve_references,
          "A new argument dictionary in which every reference is replaced by the stored output it names.", args_t,
          py::make_tuple(value_step, list_step, single_step));
    c.set("_resolve_value", value_step);
    c.set("_resolve_list", list_step);
    c.set("_resolve_single_reference", single_step);
    c.finish();
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
