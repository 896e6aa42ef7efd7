// Small helpers every module body uses: interned names, imports, loggers,
// context variables, background-task references, calls in a worker thread,
// texts joined from values, unpacking, the keywords of calls with **extra,
// ASCII text rules and numbers written as Python writes them (free of the C
// locale), and integers of any size held to C++ bounds.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "detail.hpp"

namespace rt {

std::string text(py::handle obj) {
    py::str s(obj);
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(s.ptr(), &size)) {
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    // Only a lone surrogate has no UTF-8 form.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::handle name(const char* identifier) {
    // Keyed by the text's address (callers pass literals), checked against
    // the cached text so that a reused address never returns a stale name.
    // An interned str lives for the whole process, so nothing is ever freed
    // (no static py::object outlives the interpreter).
    static std::unordered_map<const char*, PyObject*> cache;
    auto it = cache.find(identifier);
    if (it != cache.end() && std::strcmp(PyUnicode_AsUTF8(it->second), identifier) == 0) return it->second;
    PyObject* s = PyUnicode_InternFromString(identifier);
    if (!s) throw py::error_already_set();
    if (it != cache.end()) {
        it->second = s;  // the old interned str stays alive in the interpreter's table
    } else {
        cache.emplace(identifier, s);
    }
    return s;
}

py::object import(const char* dotted) {
    PyObject* top = PyImport_ImportModule(dotted);
    if (!top) throw py::error_already_set();
    Py_DECREF(top);
    // PyImport_ImportModule returns the leaf for dotted names; sys.modules
    // is the authority when a body replaced its own entry.
    PyObject* leaf = PyImport_GetModule(py::str(dotted).ptr());
    if (!leaf) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", dotted);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(leaf);
}

py::object import_from(const char* module, const char* attr) {
    py::object fromlist = py::make_tuple(py::str(attr));
    PyObject* mod = PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0);
    if (!mod) throw py::error_already_set();
    py::object m = py::reinterpret_steal<py::object>(mod);
    PyObject* value = PyObject_GetAttrString(mod, attr);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    // A submodule whose import set no attribute on its parent yet.
    std::string full = std::string(module) + "." + attr;
    if (PyObject* sub = PyImport_GetModule(py::str(full).ptr())) return py::reinterpret_steal<py::object>(sub);
    if (PyErr_Occurred()) throw py::error_already_set();
    // CPython's own texts for `from module import attr`.
    py::object spec = py::getattr(m, "__spec__", py::none());
    bool initializing = !spec.is_none() && py::bool_(py::getattr(spec, "_initializing", py::bool_(false)));
    py::object file = py::getattr(m, "__file__", py::none());
    std::string where = file.is_none() ? std::string("unknown location") : text(file);
    std::string msg;
    if (initializing) {
        msg = "cannot import name '" + std::string(attr) + "' from partially initialized module '" + module +
              "' (most likely due to a circular import) (" + where + ")";
    } else {
        msg = "cannot import name '" + std::string(attr) + "' from '" + module + "' (" + where + ")";
    }
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ImportError)(py::str(msg), py::arg("name") = module,
                                                                              py::arg("path") = file);
    raise(err);
}

py::object get_logger(const std::string& logger_name) {
    return import("logging").attr("getLogger")(py::str(logger_name));
}

py::object context_var(const char* var_name) {
    PyObject* v = PyContextVar_New(var_name, nullptr);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

py::object context_var(const char* var_name, py::handle default_value) {
    PyObject* v = PyContextVar_New(var_name, default_value.ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void keep_task(py::handle task) {
    // The set lives in the toolkit's own module, so it is torn down with the
    // interpreter; a done-callback drops each task once it finishes.
    py::object tasks = py::reinterpret_borrow<py::object>(detail::runtime_module()).attr("_background_tasks");
    tasks.attr("add")(task);
    task.attr("add_done_callback")(tasks.attr("discard"));
}

py::object context_value(py::handle var) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(var.ptr(), nullptr, &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

py::object caller_context_run() {
    py::object context = py::reinterpret_steal<py::object>(PyContext_CopyCurrent());
    if (!context) throw py::error_already_set();
    return context.attr("run");
}

py::object to_thread(py::handle callable, const py::tuple& args, const py::dict& kwargs) {
    py::tuple positional(py::len(args) + 1);
    positional[0] = py::reinterpret_borrow<py::object>(callable);
    for (std::size_t i = 0; i < py::len(args); ++i) positional[i + 1] = args[i];
    // Looked up per call, as a module attribute: a patched to_thread is used.
    py::object start = import("asyncio").attr("to_thread");
    PyObject* r = PyObject_Call(start.ptr(), positional.ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

Coro call_blocking(py::object callable, py::tuple args, py::dict kwargs, bool in_worker) {
    if (!in_worker) co_return callable(*args, **kwargs);
    py::object call = to_thread(callable, args, kwargs);
    py::object result = co_await call;
    co_return result;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_to_lower(c);
    return out;
}

std::string_view ascii_stripped(std::string_view text) {
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string fixed_decimals(double value, int decimals) {
    // Python's own float formatter (what format(value, ".3f") calls): no
    // locale, NaN without a sign.
    char* written = PyOS_double_to_string(value, 'f', decimals, 0, nullptr);
    if (!written) throw py::error_already_set();
    std::string out(written);
    PyMem_Free(written);
    return out;
}

long long clamped(py::handle integer, long long low, long long high) {
    PyObject* index = PyNumber_Index(integer.ptr());
    if (!index) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0) return overflow > 0 ? high : low;
    return std::clamp(value, low, high);
}

TextPiece::TextPiece(py::handle h) {
    PyObject* s = PyObject_Str(h.ptr());
    if (!s) throw py::error_already_set();
    text = py::reinterpret_steal<py::object>(s);
}

py::str cat(std::initializer_list<TextPiece> pieces) {
    PyObject* parts = PyTuple_New(static_cast<Py_ssize_t>(pieces.size()));
    if (!parts) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(parts);
    Py_ssize_t i = 0;
    for (const TextPiece& piece : pieces) PyTuple_SET_ITEM(parts, i++, piece.text.inc_ref().ptr());
    PyObject* joined = PyUnicode_Join(py::str("").ptr(), parts);
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

std::vector<py::object> unpack(py::handle value, std::size_t n) {
    auto too_few = [n](std::size_t got) {
        raise(PyExc_ValueError,
              "not enough values to unpack (expected " + std::to_string(n) + ", got " + std::to_string(got) + ")");
    };
    auto too_many = [n]() { raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")"); };
    std::vector<py::object> items;
    items.reserve(n);
    PyObject* v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        std::size_t size = static_cast<std::size_t>(Py_SIZE(v));
        if (size < n) too_few(size);
        if (size > n) too_many();
        PyObject** slots = PySequence_Fast_ITEMS(v);
        for (std::size_t i = 0; i < n; ++i) items.push_back(py::reinterpret_borrow<py::object>(slots[i]));
        return items;
    }
    PyObject* it = PyObject_GetIter(v);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable " + std::string(Py_TYPE(v)->tp_name) + " object");
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    // One item past n tells "too many" apart, as the interpreter reads it.
    while (items.size() <= n) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (items.size() < n) too_few(items.size());
    if (items.size() > n) too_many();
    return items;
}

py::dict call_keywords(py::handle function, const py::dict& fixed, py::handle extra) {
    PyObject* out = PyDict_Copy(fixed.ptr());
    if (!out) throw py::error_already_set();
    py::dict keywords = py::reinterpret_steal<py::dict>(out);
    if (extra.is_none()) return keywords;
    auto function_text = [&]() {
        PyObject* s = _PyObject_FunctionStr(function.ptr());
        if (!s) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(s);
    };
    py::object mapping = py::reinterpret_borrow<py::object>(extra);
    if (!PyDict_Check(extra.ptr())) {
        if (!has_attr(extra, "keys")) {
            raise(PyExc_TypeError, cat({function_text(), " argument after ** must be a mapping, not ",
                                        py::handle(reinterpret_cast<PyObject*>(Py_TYPE(extra.ptr()))).attr("__name__")}));
        }
        PyObject* copy = PyDict_New();
        if (!copy) throw py::error_already_set();
        mapping = py::reinterpret_steal<py::object>(copy);
        if (PyDict_Merge(copy, extra.ptr(), 1) < 0) throw py::error_already_set();
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
        int present = PyDict_Contains(out, key);
        if (present < 0) throw py::error_already_set();
        if (present) {
            raise(PyExc_TypeError, cat({function_text(), " got multiple values for keyword argument '",
                                        py::handle(key), "'"}));
        }
        if (PyDict_SetItem(out, key, value) < 0) throw py::error_already_set();
    }
    return keywords;
}

py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const char*, py::handle>> kwargs) {
    // Most calls pass a handful of arguments: they go on the C stack, and
    // only longer ones allocate.
    constexpr std::size_t inline_size = 9;
    std::size_t total = args.size() + kwargs.size() + 1;  // + room for PY_VECTORCALL_ARGUMENTS_OFFSET
    PyObject* inline_stack[inline_size];
    std::vector<PyObject*> heap_stack;
    PyObject** stack = inline_stack;
    if (total > inline_size) {
        heap_stack.resize(total);
        stack = heap_stack.data();
    }
    std::size_t n = 1;
    for (py::handle a : args) stack[n++] = a.ptr();
    // Held raw across the call: a daemon thread ended at exit unwinds this
    // frame without the GIL, and must leave it, not release it.
    PyObject* kwnames = nullptr;
    if (kwargs.size() > 0) {
        PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(kwargs.size()));
        if (!names) throw py::error_already_set();
        kwnames = names;
        Py_ssize_t i = 0;
        for (const auto& [k, v] : kwargs) {
            PyObject* key = name(k).inc_ref().ptr();
            PyTuple_SET_ITEM(names, i++, key);
            stack[n++] = v.ptr();
        }
    }
    PyObject* r = PyObject_Vectorcall(callable.ptr(), stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames);
    Py_XDECREF(kwnames);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::handle exhausted() {
    // A unique object kept in the toolkit's module, so it outlives every caller.
    // Borrowed from the toolkit's module, which lives as long as the process:
    // a plain pointer, never a static py::object.
    static PyObject* marker = nullptr;
    if (!marker) marker = PyDict_GetItemString(PyModule_GetDict(detail::runtime_module().ptr()), "_exhausted");
    return marker;
}

Coro anext(py::object async_iterator) {
    py::object awaitable = async_iterator.attr("__anext__")();
    bool stopped = false;
    py::object item;
    try {
        item = co_await std::move(awaitable);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_StopAsyncIteration)) throw;
        stopped = true;
    }
    if (stopped) co_return py::reinterpret_borrow<py::object>(exhausted());
    co_return item;
}

Coro async_enter(py::object manager) {
    py::object manager_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    py::object exit;
    py::object value;
    try {
        exit = manager_type.attr("__aexit__").attr("__get__")(manager);
        value = co_await manager_type.attr("__aenter__")(manager);
    } catch (...) {
        // Unwound without the GIL (a daemon thread ended at exit)?
        if (forced_unwind()) abandon(manager_type, exit);
        throw;
    }
    co_return py::make_tuple(exit, value);
}

Coro async_exit(py::object exit, std::exception_ptr failure) {
    py::tuple info = exc_info(failure);
    py::object swallowed;
    try {
        swallowed = co_await exit(info[0], info[1], info[2]);
    } catch (...) {
        // Unwound without the GIL (a daemon thread ended at exit)?
        if (forced_unwind()) abandon(info);
        throw;
    }
    co_return swallowed;
}

py::tuple exc_info(const std::exception_ptr& failure) {
    if (!failure) return py::make_tuple(py::none(), py::none(), py::none());
    auto or_none = [](const py::object& o) { return o ? o : py::object(py::none()); };
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        return py::make_tuple(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    } catch (...) {
        set_error_from_current_exception();
        py::error_already_set e;
        return py::make_tuple(or_none(e.type()), or_none(e.value()), or_none(e.trace()));
    }
}

namespace detail {

bool exit_context(py::handle exit, const py::error_already_set* error) {
    if (!error) {
        exit(py::none(), py::none(), py::none());
        return false;
    }
    Handling handling(*error);
    py::object value = error->value();
    py::object tb = py::getattr(value, "__traceback__", py::none());
    return truthy(exit(py::type::handle_of(value), value, tb));
}

}  // namespace detail

}  // namespace rt
