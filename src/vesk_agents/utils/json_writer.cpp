// JSON writing with the interpreter's json.dumps semantics (the C encoder of
// its json module): the same type dispatch order, number forms, escapes,
// separators and error texts, so a record written here is byte for byte the
// text json.dumps would give for it.
#include "vesk_agents/utils/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace vesk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 where a byte can be copied into a JSON string unchanged (ensure_ascii
// off): everything but the control characters, '"' and '\'.
constexpr std::array<bool, 256> make_plain_table(bool ascii_only) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        bool plain = c >= 0x20 && c != '"' && c != '\\';
        // json's ASCII escaper copies only ' '..'~': DEL and every non-ASCII
        // character are written as \u escapes.
        if (ascii_only && c > 0x7e) plain = false;
        t[c] = plain;
    }
    return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table(false);
constexpr std::array<bool, 256> kPlainAscii = make_plain_table(true);

void append_u_escape(std::string& out, unsigned code) {
    char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf],
                   kHex[code & 0xf]};
    out.append(buf, 6);
}

// Decodes one UTF-8 (or surrogatepass) sequence starting at s[i]; advances i.
unsigned decode_one(std::string_view s, std::size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    unsigned code;
    int extra;
    if (b < 0x80) {
        code = b;
        extra = 0;
    } else if (b >= 0xf0) {
        code = b & 0x07;
        extra = 3;
    } else if (b >= 0xe0) {
        code = b & 0x0f;
        extra = 2;
    } else {
        code = b & 0x1f;
        extra = 1;
    }
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) code = (code << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    return code;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: append_u_escape(out, c); break;
    }
}

[[noreturn]] void raise_value_error(const char* message) {
    PyErr_SetString(PyExc_ValueError, message);
    throw py::error_already_set();
}

// Containers (and values handed to `default`) on the path being written,
// for json's "Circular reference detected".
class Markers {
  public:
    void enter(PyObject* o) {
        for (PyObject* p : stack_)
            if (p == o) raise_value_error("Circular reference detected");
        stack_.push_back(o);
    }
    void leave() { stack_.pop_back(); }

  private:
    std::vector<PyObject*> stack_;
};

// The interpreter's recursion limit applies, as in json's encoder.
class RecursionGuard {
  public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while encoding a JSON object")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

class Writer {
  public:
    Writer(std::string& out, const Options& o) : out_(out), o_(o) {
        call_str_ = o.default_fn && o.default_fn.ptr() == rt::type(PyUnicode_Type).ptr();
    }

    void value(PyObject* obj) {
        if (obj == Py_None) {
            out_.append("null", 4);
        } else if (obj == Py_True) {
            out_.append("true", 4);
        } else if (obj == Py_False) {
            out_.append("false", 5);
        } else if (PyUnicode_Check(obj)) {
            string(obj);
        } else if (PyLong_Check(obj)) {
            integer(obj);
        } else if (PyFloat_Check(obj)) {
            floating(obj);
        } else if (PyList_Check(obj) || PyTuple_Check(obj)) {
            RecursionGuard guard;
            array(obj);
        } else if (PyDict_Check(obj)) {
            RecursionGuard guard;
            object(obj);
        } else {
            fallback(obj);
        }
    }

  private:
    void string(PyObject* s) {
        py::object keep;
        append_string(out_, utf8_of(s, keep), o_.ensure_ascii);
    }

    void repr_of(PyObject* obj, reprfunc repr) {
        py::object text = py::reinterpret_steal<py::object>(repr(obj));
        if (!text) throw py::error_already_set();
        py::object keep;
        out_.append(utf8_of(text, keep));
    }

    void integer(PyObject* obj) {
        // int's own repr, also for int subclasses (IntEnum members are numbers).
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return repr_of(obj, PyLong_Type.tp_repr);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, r.ptr);
    }

    void floating(PyObject* obj) { float_text(PyFloat_AS_DOUBLE(obj)); }

    void float_text(double d) {
        if (!std::isfinite(d)) {
            if (!o_.allow_nan) raise_value_error("Out of range float values are not JSON compliant");
            if (d > 0) out_.append("Infinity", 8);
            else if (d < 0) out_.append("-Infinity", 9);
            else out_.append("NaN", 3);
            return;
        }
        // float's repr: the shortest text that reads back as the same value.
        char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw py::error_already_set();
        out_.append(text);
        PyMem_Free(text);
    }

    void array(PyObject* seq) {
        py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(seq, "_iterencode_list needs a sequence"));
        if (!fast) throw py::error_already_set();
        if (PySequence_Fast_GET_SIZE(fast.ptr()) == 0) {
            out_.append("[]", 2);
            return;
        }
        markers_.enter(seq);
        out_.push_back('[');
        // The size is read again each step, as json does for a list that
        // changes while its items are written.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
            if (i) out_.append(o_.item_separator);
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            value(item.ptr());
        }
        out_.push_back(']');
        markers_.leave();
    }

    void object(PyObject* dict) {
        if (PyDict_GET_SIZE(dict) == 0) {
            out_.append("{}", 2);
            return;
        }
        markers_.enter(dict);
        out_.push_back('{');
        // A snapshot of the items (json does the same), so values whose
        // str() changes the dict cannot invalidate the walk.
        py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(dict));
        if (!items) throw py::error_already_set();
        bool first = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.ptr(), i);
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) raise_value_error("items must return 2-tuples");
            py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0));
            py::object val = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 1));
            if (!first) out_.append(o_.item_separator);
            first = false;
            this->key(key.ptr());
            out_.append(o_.key_separator);
            value(val.ptr());
        }
        out_.push_back('}');
        markers_.leave();
    }

    // Keys are strings in JSON: numbers, booleans and None are written as
    // the string of their JSON form.
    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return string(k);
        std::string text;
        Writer inner(text, o_);
        if (PyFloat_Check(k)) {
            inner.float_text(PyFloat_AS_DOUBLE(k));
        } else if (k == Py_True || k == Py_False || k == Py_None) {
            inner.value(k);
        } else if (PyLong_Check(k)) {
            inner.repr_of(k, PyLong_Type.tp_repr);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s", Py_TYPE(k)->tp_name);
            throw py::error_already_set();
        }
        append_string(out_, text, o_.ensure_ascii);
    }

    void fallback(PyObject* obj) {
        if (!o_.default_fn) {
            py::object type_name = py::reinterpret_borrow<py::object>(obj).attr("__class__").attr("__name__");
            PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", type_name.ptr());
            throw py::error_already_set();
        }
        markers_.enter(obj);
        PyObject* made = call_str_ ? PyObject_Str(obj) : PyObject_CallOneArg(o_.default_fn.ptr(), obj);
        py::object replacement = py::reinterpret_steal<py::object>(made);
        if (!replacement) throw py::error_already_set();
        {
            RecursionGuard guard;
            value(replacement.ptr());
        }
        markers_.leave();
    }

    std::string& out_;
    const Options& o_;
    bool call_str_ = false;
    Markers markers_;
};

}  // namespace

void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
    const std::array<bool, 256>& plain = ensure_ascii ? kPlainAscii : kPlain;
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t start = i;
        while (i < n && plain[static_cast<unsigned char>(s[i])]) ++i;
        out.append(s.data() + start, i - start);
        if (i == n) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            append_escape(out, c);
            ++i;
            continue;
        }
        // ensure_ascii: \uXXXX, a UTF-16 surrogate pair above U+FFFF.
        unsigned code = decode_one(s, i);
        if (code >= 0x10000) {
            code -= 0x10000;
            append_u_escape(out, 0xd800 | ((code >> 10) & 0x3ff));
            append_u_escape(out, 0xdc00 | (code & 0x3ff));
        } else {
            append_u_escape(out, code);
        }
    }
    out.push_back('"');
}

std::string_view utf8_of(py::handle str, py::object& keep) {
    PyObject* s = str.ptr();
    if (PyUnicode_IS_ASCII(s))
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(s)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(s, &size)) return std::string_view(data, static_cast<std::size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    // Lone surrogates: written through as json.dumps(ensure_ascii=False)
    // keeps them in its str.
    keep = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!keep) throw py::error_already_set();
    return std::string_view(PyBytes_AS_STRING(keep.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(keep.ptr())));
}

void append_value(std::string& out, py::handle value, const Options& options) {
    Writer w(out, options);
    w.value(value.ptr());
}

py::str to_str(std::string_view utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str dumps(py::handle value, const Options& options) {
    std::string out;
    out.reserve(256);
    append_value(out, value, options);
    return to_str(out);
}

}  // namespace vesk::json
