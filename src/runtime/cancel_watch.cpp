// Cancellation requests a callee absorbed. asyncio hands task.cancel() on to
// the future the task waits on; when that is a task which the callee had
// cancelled itself and then awaited under suppress(CancelledError) (LangGraph
// ends every graph stream that way), or a task whose code ends normally when
// cancelled, the request is spent there and the caller's await returns as if
// nobody had asked. The task's own count of requests (Task.cancelling(),
// which asyncio.timeout, TaskGroup and anyio balance with uncancel() when they
// handle a request themselves) still holds it: a watch taken before the await
// sees the count grown after it, and raises the cancellation there.
#include "detail.hpp"

namespace rt {

namespace {

// The asyncio task this code runs in; a null object outside one (no running
// loop, a coroutine driven by hand) or in a task that counts no requests.
py::object running_task() {
    PyObject* asyncio = PyImport_GetModule(name("asyncio").ptr());
    if (!asyncio) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();  // never imported: no task can be running
    }
    py::object module = py::reinterpret_steal<py::object>(asyncio);
    PyObject* task = PyObject_CallMethodNoArgs(module.ptr(), name("current_task").ptr());
    if (!task) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set();
        PyErr_Clear();  // no running event loop
        return py::object();
    }
    py::object found = py::reinterpret_steal<py::object>(task);
    if (found.is_none() || !PyObject_HasAttr(found.ptr(), name("cancelling").ptr())) return py::object();
    return found;
}

Py_ssize_t requests_of(py::handle task) {
    PyObject* count = PyObject_CallMethodNoArgs(task.ptr(), name("cancelling").ptr());
    if (!count) throw py::error_already_set();
    Py_ssize_t n = PyLong_AsSsize_t(count);
    Py_DECREF(count);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

}  // namespace

CancelWatch::CancelWatch() : task_(running_task()) {
    if (task_) requests_ = requests_of(task_);
}

// A watch lives within one coroutine's await (an async generator's too, taken
// and checked between two of its yields), so it is checked in the task that
// took it.
void CancelWatch::check() const {
    if (!task_ || requests_of(task_) <= requests_) return;
    raise(import_from("asyncio", "CancelledError"));
}

}  // namespace rt
