// rt_test.coroutines: C++ coroutines and async generators for
// tests/runtime/test_coroutine.py, test_async_generator.py and
// test_shims.py.
//
// Clean-up is observable: bodies append to a `log` list the test passes in,
// and a Guard appends "released" from its destructor, which runs when the
// frame unwinds (cancellation, close, aclose) or is destroyed.
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Appends "released" to the log when destroyed.
struct Guard {
    py::object log;
    ~Guard() {
        try {
            log.attr("append")("released");
        } catch (py::error_already_set& e) {
            rt::discard_as_unraisable(e, "rt_test.coroutines.Guard");
        }
    }
};

py::object sleep(const Args& a, py::handle delay) { return a.global("asyncio").attr("sleep")(delay); }

// Where the C stack is when the body runs (the frame itself is on the heap).
[[gnu::noinline]] std::uintptr_t stack_address() {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// ---------------------------------------------------------------- coroutines

rt::Coro add(Args a) { co_return a[0] + a[1]; }

rt::Coro sleep_add(Args a) {
    co_await sleep(a, a[2]);
    co_return a[0] + a[1];
}

// await x; return its result.
rt::Coro await_it(Args a) {
    py::object r = co_await a[0];
    co_return r;
}

// Logs "start", holds a Guard across a sleep, logs "done".
rt::Coro guarded_sleep(Args a) {
    py::object log = a[0];
    log.attr("append")("start");
    Guard guard{log};
    co_await sleep(a, a[1]);
    log.attr("append")("done");
    co_return py::str("done");
}

// Holds a Guard while awaiting factory() (the frame keeps no reference to
// what it awaits, only the awaited iterator).
rt::Coro guarded_await(Args a) {
    Guard guard{a[0]};
    py::object r = co_await a[1]();
    co_return r;
}

rt::Coro raise_value(Args a) {
    co_await sleep(a, py::int_(0));
    throw py::value_error(a[0].cast<std::string>());
    co_return py::none();
}

rt::Coro raise_cpp(Args) {
    throw std::runtime_error("plain C++ failure");
    co_return py::none();
}

rt::Coro raise_stop_iteration(Args) {
    rt::raise(PyExc_StopIteration, "leaked");
    co_return py::none();
}

// Awaits x; a Python exception (`except Exception`) becomes a result,
// anything else (CancelledError) goes on.
rt::Coro catch_from(Args a) {
    try {
        py::object r = co_await a[0];
        co_return py::make_tuple("ok", r);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        co_return py::make_tuple("caught", e.value());
    }
}

// A typed helper with by-value parameters, awaited directly from C++.
rt::Coro helper_add(py::object asyncio, py::object x, py::object y) {
    co_await asyncio.attr("sleep")(0);
    co_return x + y;
}

rt::Coro direct(Args a) {
    py::object r = co_await helper_add(a.global("asyncio"), a[0], py::int_(1));
    co_return r;
}

// depth levels of C++ coroutines awaiting each other directly.
rt::Coro nested_impl(long depth) {
    if (depth == 0) co_return py::int_(0);
    py::object below = co_await nested_impl(depth - 1);
    co_return below + py::int_(1);
}

rt::Coro nested(Args a) {
    py::object r = co_await nested_impl(a[0].cast<long>());
    co_return r;
}

rt::Coro immediate(Args) { co_return py::none(); }

// n awaits of factory(), recording the C stack position at the first and
// the last one.
rt::Coro many_awaits(Args a) {
    long n = a[0].cast<long>();
    py::object factory = a[1];
    std::uintptr_t first = 0, last = 0;
    for (long i = 0; i < n; ++i) {
        if (i == 0) first = stack_address();
        co_await factory();
        last = stack_address();
    }
    co_return py::make_tuple(n, py::int_(first), py::int_(last));
}

// var.set(value), then awaits reader() (Python code reading the variable).
rt::Coro set_var(Args a) {
    a[0].attr("set")(a[1]);
    py::object r = co_await a[2]();
    co_return py::make_tuple(r, a[0].attr("get")());
}

rt::Coro return_value(Args a) { co_return a[0]; }

// "finally with await": the clean-up awaits, then the error goes on.
rt::Coro cleanup_awaits(Args a) {
    py::object log = a[0];
    std::exception_ptr ep;
    try {
        co_await sleep(a, a[1]);
        log.attr("append")("body-done");
    } catch (...) {
        ep = std::current_exception();
    }
    log.attr("append")("cleanup-start");
    co_await sleep(a, py::int_(0));
    log.attr("append")("cleanup-done");
    if (ep) std::rethrow_exception(ep);
    co_return py::str("finished");
}

// Swallows whatever is thrown in while awaiting factory(), then awaits
// factory() again.
rt::Coro ignore_exit(Args a) {
    bool thrown = false;
    try {
        co_await a[0]();
    } catch (py::error_already_set&) {
        thrown = true;
    }
    if (thrown) co_await a[0]();
    co_return py::none();
}

// Records the first exception thrown in, then carries on.
rt::Coro recover(Args a) {
    py::object log = a[0];
    py::object got = py::none();
    try {
        co_await a[1];
    } catch (py::error_already_set& e) {
        got = e.value();
    }
    log.attr("append")(got);
    co_await sleep(a, py::int_(0));
    co_return py::str("recovered");
}

// Sends into itself (holder[0] is this coroutine): not allowed while running.
rt::Coro send_self(Args a) {
    try {
        a[0][py::int_(0)].attr("send")(py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        co_return py::str(e.value());
    }
    co_return py::none();
}

// Made by a plain function through coroutine_object().
py::object make_helper(Args& a) {
    return rt::coroutine_object(helper_add(a.global("asyncio"), a[0], py::int_(2)), "make_helper.<locals>.helper_add");
}

// ---------------------------------------------------------------- async generators

rt::AsyncGen count(Args a) {
    long n = a[0].cast<long>();
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
    co_return;
}

// Yields 0..n-1 with a sleep before each; the clean-up logs, awaits, logs.
rt::AsyncGen stream(Args a) {
    py::object log = a[0];
    long n = a[1].cast<long>();
    Guard guard{log};
    std::exception_ptr ep;
    try {
        for (long i = 0; i < n; ++i) {
            co_await sleep(a, a[2]);
            co_yield py::int_(i);
        }
        log.attr("append")("exhausted");
    } catch (...) {
        ep = std::current_exception();
    }
    log.attr("append")("cleanup-start");
    co_await sleep(a, py::int_(0));
    log.attr("append")("cleanup-done");
    if (ep) std::rethrow_exception(ep);
    co_return;
}

// Yields what was sent: "ready" first, then ("got", value) for each asend.
rt::AsyncGen echo(Args) {
    py::object sent = co_yield py::str("ready");
    for (;;) {
        if (sent.is_none()) co_return;
        sent = co_yield py::make_tuple("got", sent);
    }
}

// A ValueError thrown in is logged and answered with "recovered"; other
// errors end the generator.
rt::AsyncGen handles_athrow(Args a) {
    py::object log = a[0];
    Guard guard{log};
    long i = 0;
    for (;;) {
        py::object next;
        try {
            co_yield py::int_(i++);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            log.attr("append")(e.value());
            next = py::str("recovered");
        }
        if (next) co_yield next;
    }
}

rt::AsyncGen raise_stop_async(Args) {
    co_yield py::int_(1);
    rt::raise(PyExc_StopAsyncIteration);
    co_return;
}

rt::AsyncGen fails_after(Args a) {
    long n = a[0].cast<long>();
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
    throw py::value_error("generator failed");
    co_return;
}

// Yields again when closed.
rt::AsyncGen ignores_exit(Args) {
    bool closing = false;
    try {
        co_yield py::int_(1);
    } catch (py::error_already_set&) {
        closing = true;
    }
    if (closing) co_yield py::int_(2);
    co_return;
}

// Awaits x inside the generator and yields its result.
rt::AsyncGen yield_awaited(Args a) {
    py::object r = co_await a[0];
    co_yield r;
    co_return;
}

// Passes on every item of the iterable, closing it on the way out.
rt::AsyncGen forward(Args a) {
    RT_YIELD_ALL(a[0]);
    co_return;
}

// Awaits the first item of the iterable, then closes it: (item, log entry
// seen when the close returned).
rt::Coro first_then_close(Args a) {
    py::object it = rt::aiter(a[0]);
    py::object first = co_await rt::anext(it);
    co_await rt::aclose(it);
    co_await rt::aclose(it);  // a closed one: nothing to do
    co_return first;
}

py::object sync_add(Args& a) { return a[0] + a[1]; }

void body(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));

    py::object add_fn = m.def("add", {Param("a"), Param("b", 1)}, add, "Adds, asynchronously.");
    m.def("sleep_add", {Param("a"), Param("b"), Param("delay", 0)}, sleep_add);
    m.def("await_it", {Param("awaitable")}, await_it);
    py::object guarded_fn = m.def("guarded_sleep", {Param("log"), Param("delay")}, guarded_sleep);
    m.def("guarded_await", {Param("log"), Param("factory")}, guarded_await);
    m.def("raise_value", {Param("message")}, raise_value);
    m.def("raise_cpp", {}, raise_cpp);
    m.def("raise_stop_iteration", {}, raise_stop_iteration);
    m.def("catch_from", {Param("awaitable")}, catch_from);
    m.def("direct", {Param("x")}, direct);
    m.def("nested", {Param("depth")}, nested);
    m.def("immediate", {}, immediate);
    m.def("many_awaits", {Param("n"), Param("factory")}, many_awaits);
    m.def("set_var", {Param("var"), Param("value"), Param("reader")}, set_var);
    m.def("return_value", {Param("value")}, return_value);
    m.def("cleanup_awaits", {Param("log"), Param("delay")}, cleanup_awaits);
    m.def("ignore_exit", {Param("factory")}, ignore_exit);
    m.def("recover", {Param("log"), Param("awaitable")}, recover);
    m.def("send_self", {Param("holder")}, send_self);
    m.def("make_helper", {Param("x")}, make_helper);

    py::object count_fn = m.def("count", {Param("n")}, count);
    py::object stream_fn = m.def("stream", {Param("log"), Param("n"), Param("delay", 0)}, stream,
                                 "Yields 0..n-1, cleaning up with an await.");
    py::object echo_fn = m.def("echo", {}, echo);
    py::object handles_fn = m.def("handles_athrow", {Param("log")}, handles_athrow);
    m.def("raise_stop_async", {}, raise_stop_async);
    py::object fails_fn = m.def("fails_after", {Param("n")}, fails_after);
    m.def("ignores_exit", {}, ignores_exit);
    m.def("yield_awaited", {Param("awaitable")}, yield_awaited);
    m.def("forward", {Param("iterable")}, forward);
    m.def("first_then_close", {Param("iterable")}, first_then_close);
    py::object sync_fn = m.def("sync_add", {Param("a"), Param("b", 1)}, sync_add, "Adds.");

    // Genuine Python functions in front of the C++ ones.
    m.set("add_shim", rt::python_coroutine_shim(add_fn));
    m.set("guarded_sleep_shim", rt::python_coroutine_shim(guarded_fn));
    m.set("sync_add_shim", rt::python_function_shim(sync_fn));
    m.set("count_shim", rt::python_asyncgen_shim(count_fn));
    m.set("stream_shim", rt::python_asyncgen_shim(stream_fn));
    m.set("echo_shim", rt::python_asyncgen_shim(echo_fn));
    m.set("handles_athrow_shim", rt::python_asyncgen_shim(handles_fn));
    m.set("fails_after_shim", rt::python_asyncgen_shim(fails_fn));
}

}  // namespace

RT_MODULE("rt_test.coroutines", body);
