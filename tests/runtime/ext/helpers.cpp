// Fixtures for the small helpers: async-for steps, with statements and calls
// in a worker thread.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// async def collect(it): return [x async for x in it]
rt::Coro collect(Args a) {
    py::list out;
    py::object it = a[0].attr("__aiter__")();
    for (;;) {
        py::object x = co_await rt::anext(it);
        if (x.is(rt::exhausted())) break;
        out.append(x);
    }
    co_return out;
}

// async def watched(awaitable): return await awaitable, watched by rt::CancelWatch
rt::Coro watched(Args a) {
    rt::CancelWatch watch;
    py::object result = co_await a[0];
    watch.check();
    co_return result;
}

// def use(manager, fail): with manager as v: (raise ValueError if fail); return v
py::object use(Args& a) {
    py::object seen = py::none();
    rt::with(a[0], [&](py::object value) {
        seen = value;
        if (rt::truthy(a[1])) rt::raise(PyExc_ValueError, "inside with");
    });
    return seen;
}

// def call_with(f): return f(1, "two", name="n", flag=True)
py::object call_with(Args& a) {
    return rt::call(a[0], {py::int_(1), py::str("two")}, {{"name", py::str("n")}, {"flag", py::bool_(true)}});
}

// def call_upper(s, suffix): return s.upper() + suffix  (through call_method)
py::object call_upper(Args& a) {
    return rt::call_method(a[0], rt::name("upper")) + rt::call_method(a[1], rt::name("strip"), a[2]);
}

// def probe(obj, name): return (hasattr(obj, name), getattr(obj, name, None))
py::object probe(Args& a) {
    std::string n = rt::text(a[1]);
    bool has = rt::has_attr(a[0], n.c_str());
    return py::make_tuple(py::bool_(has), rt::attr_or_none(a[0], n.c_str()));
}

// def as_text(obj): str(obj) through rt::text and back
py::object as_text(Args& a) { return py::str(rt::text(a[0])); }

// def raise_from_text(text): raise ValueError(f"bad {text}") from KeyError(text)
py::object raise_from_text(Args& a) {
    try {
        rt::raise(PyExc_KeyError, py::str(a[0]));
    } catch (py::error_already_set& e) {
        rt::Handling handling(e);
        rt::raise_from(PyExc_ValueError, rt::cat({"bad ", a[0]}), e);
    }
}

// def join(a, b): return f"<{a}|{b}>"
py::object join(Args& a) { return rt::cat({"<", a[0], "|", a[1], ">"}); }

// def unpack(value, n): a, b, ... = value; return [a, b, ...]
py::object unpack(Args& a) {
    py::list out;
    for (py::object& item : rt::unpack(a[0], a[1].cast<std::size_t>())) out.append(item);
    return out;
}

// def clamped(value, low, high): min(max(operator.index(value), low), high)
py::object clamped(Args& a) {
    return py::int_(rt::clamped(a[0], a[1].cast<long long>(), a[2].cast<long long>()));
}

std::string_view bytes_view(py::handle b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &data, &size) < 0) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// def ascii_lowered(data: bytes): data.lower()
py::object ascii_lowered(Args& a) { return py::bytes(rt::ascii_lowered(bytes_view(a[0]))); }

// def ascii_stripped(data: bytes): data.strip()
py::object ascii_stripped(Args& a) { return py::bytes(std::string(rt::ascii_stripped(bytes_view(a[0])))); }

// def fixed_decimals(value, decimals): f"{value:.{decimals}f}"
py::object fixed_decimals(Args& a) { return py::str(rt::fixed_decimals(a[0].cast<double>(), a[1].cast<int>())); }

// def keywords(function, fixed, extra): the keywords of function(**fixed, **extra)
py::object keywords(Args& a) { return rt::call_keywords(a[0], a[1], a[2]); }

// async def in_thread(f, x, k): return await asyncio.to_thread(f, x, key=k)
rt::Coro in_thread(Args a) {
    py::dict kwargs;
    kwargs["key"] = a[2];
    py::object call = rt::to_thread(a[0], py::make_tuple(a[1]), kwargs);
    py::object result = co_await call;
    co_return result;
}

// def caller_context(): contextvars.copy_context().run
py::object caller_context(Args&) { return rt::caller_context_run(); }

// async def maybe_in_thread(f, x, in_worker): f(x), in a worker thread when in_worker
rt::Coro maybe_in_thread(Args a) {
    py::object result = co_await rt::call_blocking(a[0], py::make_tuple(a[1]), py::dict(), rt::truthy(a[2]));
    co_return result;
}

void body(rt::Scope& m) {
    m.def("join", {Param("a"), Param("b")}, join);
    m.def("as_text", {Param("obj")}, as_text);
    m.def("raise_from_text", {Param("text")}, raise_from_text);
    m.def("unpack", {Param("value"), Param("n")}, unpack);
    m.def("keywords", {Param("function"), Param("fixed"), Param("extra")}, keywords);
    m.def("clamped", {Param("value"), Param("low"), Param("high")}, clamped);
    m.def("ascii_lowered", {Param("data")}, ascii_lowered);
    m.def("ascii_stripped", {Param("data")}, ascii_stripped);
    m.def("fixed_decimals", {Param("value"), Param("decimals")}, fixed_decimals);
    m.def("probe", {Param("obj"), Param("name")}, probe);
    m.def("call_upper", {Param("s"), Param("suffix"), Param("chars")}, call_upper);
    m.def("call_with", {Param("f")}, call_with);
    m.def("collect", {Param("iterable")}, collect);
    m.def("watched", {Param("awaitable")}, watched);
    m.def("use", {Param("manager"), Param("fail", false)}, use);
    m.def("in_thread", {Param("f"), Param("x"), Param("k")}, in_thread);
    m.def("caller_context", {}, caller_context);
    m.def("maybe_in_thread", {Param("f"), Param("x"), Param("in_worker")}, maybe_in_thread);
}

}  // namespace

RT_MODULE("rt_test.helpers", body);
