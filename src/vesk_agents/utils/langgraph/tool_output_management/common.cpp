// Helpers shared by the parts of tool_output_management.
#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {

py::str fmt(py::handle value) {
    // Only an exact str is returned as it is; a str subclass may define its own __format__ and so
    // takes the general path.
    if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
    PyObject* spec = PyUnicode_FromStringAndSize("", 0);
    if (!spec) throw py::error_already_set();
    PyObject* out = PyObject_Format(value.ptr(), spec);
    Py_DECREF(spec);
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::str concat(std::initializer_list<Piece> pieces) {
    py::list parts;
    for (const Piece& p : pieces) {
        if (p.literal) {
            parts.append(py::str(p.literal));
        } else {
            parts.append(fmt(p.value));
        }
    }
    PyObject* out = PyUnicode_Join(py::str("").ptr(), parts.ptr());
    if (!out) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

py::str storage_key(py::handle thread_id, py::handle call_id) {
    // Thread "a:b" with call "c" gives "a%3Ab:c", while thread "a" with call "b:c" gives "a:b:c".
    // The call id needs no escaping, since the first ":" always ends the thread part.
    py::str thread = fmt(thread_id);
    Py_ssize_t n = PyUnicode_GetLength(thread.ptr());
    bool plain = PyUnicode_FindChar(thread.ptr(), '%', 0, n, 1) == -1 &&
                 PyUnicode_FindChar(thread.ptr(), ':', 0, n, 1) == -1;
    if (!plain) {
        // "%" first, so that the "%" of an escaped ":" is not escaped again.
        thread = thread.attr("replace")("%", "%25").attr("replace")(":", "%3A");
    }
    return concat({thread, ":", call_id});
}

// If acquire raises, the object was never constructed and its destructor does not run, so a lock
// that was not taken is not released.
LockHold::LockHold(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

LockHold::~LockHold() {
    PyObject *type, *value, *tb;
    // A pending error is set aside because release must not be called with one set, and put back
    // afterwards. A failure of release itself is only reported, since a destructor must not throw.
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), rt::name("release").ptr());
    if (r) {
        Py_DECREF(r);
    } else {
        py::error_already_set e;
        rt::discard_as_unraisable(e, "releasing the tool output store's lock");
    }
    PyErr_Restore(type, value, tb);
}

void log(const rt::Args& a, const char* level, std::initializer_list<Piece> pieces) {
    // The first letter picks the logging module's number; any letter other than d, i or w counts
    // as error, 40.
    int number = level[0] == 'd' ? 10 : level[0] == 'i' ? 20 : level[0] == 'w' ? 30 : 40;
    py::object logger = a.global("logger");
    if (!rt::truthy(logger.attr("isEnabledFor")(number))) return;
    logger.attr(level)(concat(pieces));
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
