// rt_test.exits: toolkit functions a daemon thread is inside when the program
// exits, for tests/runtime/test_exits.py.
//
// CPython 3.11 ends a daemon thread that waits for the GIL during
// finalization with pthread_exit, whose forced unwinding runs the C++ frames'
// cleanups on that thread without the GIL. Each body calls `block` with no
// owned object of its own in the frame (a raw call), so what the unwinding
// meets is the toolkit's frames alone: the function call, the coroutine and
// async-generator drivers.
#include <unistd.h>

#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// block(*args), holding nothing across the call.
PyObject* call_raw(const Args& a) { return PyObject_Call(a[0].ptr(), a[1].ptr(), nullptr); }

py::object call(Args& a) {
    PyObject* r = call_raw(a);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A coroutine whose body blocks while its frame runs.
rt::Coro acall(Args a) {
    PyObject* r = call_raw(a);
    if (!r) throw py::error_already_set();
    co_return py::reinterpret_steal<py::object>(r);
}

// A coroutine that awaits block(*args), an awaitable that blocks when driven.
rt::Coro aawait(Args a) {
    PyObject* awaitable = call_raw(a);
    if (!awaitable) throw py::error_already_set();
    py::object r = co_await py::reinterpret_steal<py::object>(awaitable);
    co_return r;
}

// An async generator that yields once, then blocks in its next step.
rt::AsyncGen agen(Args a) {
    co_yield py::none();
    PyObject* r = call_raw(a);
    if (!r) throw py::error_already_set();
    co_yield py::reinterpret_steal<py::object>(r);
    co_return;
}

// Writes one byte to a file descriptor when the calling thread has ended
// (the C++ runtime destroys thread_local objects once the thread's stack is
// unwound): how the test's main thread knows the daemon thread is gone
// without watching a clock.
struct ThreadEndSignal {
    int fd = -1;
    ~ThreadEndSignal() {
        if (fd >= 0) static_cast<void>(!write(fd, "x", 1));
    }
};
thread_local ThreadEndSignal thread_end_signal;

py::object signal_at_thread_end(Args& a) {
    thread_end_signal.fd = a[0].cast<int>();
    return py::none();
}

void body(rt::Scope& m) {
    m.def("signal_at_thread_end", {Param("fd")}, signal_at_thread_end,
          "signal_at_thread_end(fd): one byte to fd once this thread has ended");
    m.def("call", {Param("block"), rt::star("args")}, call, "block(*args)");
    m.def("acall", {Param("block"), rt::star("args")}, acall, "block(*args), in a coroutine's body");
    m.def("aawait", {Param("block"), rt::star("args")}, aawait, "await block(*args)");
    m.def("agen", {Param("block"), rt::star("args")}, agen, "yield None; yield block(*args)");
}

}  // namespace

RT_MODULE("rt_test.exits", body);
