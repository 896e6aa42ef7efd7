// Errors and warnings: translating C++ exceptions at the C-API boundary,
// raising with fixed messages and causes, and telling `except Exception`
// apart from cancellation.
//
// This is the one toolkit file that includes <pybind11/pybind11.h>: it
// defines error_already_set's out-of-line deleter, which every file that
// throws or catches error_already_set needs at link time.
#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>

#include "detail.hpp"

namespace rt {

void set_error_from_current_exception() {
    // Mirrors pybind11's default translator without touching its internals,
    // so the extension shares no global state with other pybind11 modules.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // A thread being ended without the GIL: no Python error to set, and
        // the unwind must go on.
        pass_forced_unwind();
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception escaped into Python");
    }
}

void raise(py::handle type, const std::string& message) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const char* message) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const py::str& message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw py::error_already_set();
}

void raise(py::handle type_or_instance) {
    PyObject* o = type_or_instance.ptr();
    if (PyExceptionInstance_Check(o)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(o)), o);
    } else if (PyExceptionClass_Check(o)) {
        PyErr_SetNone(o);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

namespace {

// An exception instance for a class (called with no arguments) or an instance.
py::object instantiate(py::handle type_or_instance) {
    if (PyExceptionInstance_Check(type_or_instance.ptr())) return py::reinterpret_borrow<py::object>(type_or_instance);
    return py::reinterpret_borrow<py::object>(type_or_instance)();
}

[[noreturn]] void raise_with_cause(py::object exc, const py::error_already_set& cause) {
    py::object cause_value = cause.value();
    // `raise X from Y`: __cause__ = Y, __suppress_context__ = True, and the
    // implicit __context__ is the exception being handled, which is Y.
    PyException_SetCause(exc.ptr(), cause_value.inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause_value.inc_ref().ptr());
    raise(exc);
}

}  // namespace

void raise_from(py::handle type, const std::string& message, const py::error_already_set& cause) {
    raise_with_cause(py::reinterpret_borrow<py::object>(type)(py::str(message)), cause);
}

void raise_from(py::handle type, const char* message, const py::error_already_set& cause) {
    raise_with_cause(py::reinterpret_borrow<py::object>(type)(py::str(message)), cause);
}

void raise_from(py::handle type, const py::str& message, const py::error_already_set& cause) {
    raise_with_cause(py::reinterpret_borrow<py::object>(type)(message), cause);
}

void raise_from(py::handle type_or_instance, const py::error_already_set& cause) {
    raise_with_cause(instantiate(type_or_instance), cause);
}

bool is_exception(const py::error_already_set& e) {
    return PyObject_IsInstance(e.value().ptr(), PyExc_Exception) == 1;
}

bool is_cancelled(const py::error_already_set& e) {
    py::object cancelled = import_from("asyncio", "CancelledError");
    return PyObject_IsInstance(e.value().ptr(), cancelled.ptr()) == 1;
}

Handling::Handling(const py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(e.value().ptr());
}

Handling::~Handling() {
    // Not when a forced unwind (a daemon thread ended at exit) passes without
    // the GIL: the thread state may be freed, and the current one is another
    // thread's.
    if (!PyGILState_Check()) return;
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

void warn(py::handle category, const std::string& message, int stacklevel) {
    // With no Python frame of its own, stack level 1 of a C++ function is
    // the Python code that called it.
    if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

void discard_as_unraisable(py::error_already_set& e, const char* where) {
    e.discard_as_unraisable(where);
}

namespace detail {

void init_errors() { py::detail::get_internals(); }

void restore_copy(const py::error_already_set& e) {
    py::object value = e.value();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
}

}  // namespace detail

}  // namespace rt
