// rt_test.functions: toolkit functions for tests/runtime/test_function.py.
//
// Most functions share one body that returns the bound arguments as a tuple
// in declaration order, so that a test can compare a call with the same call
// of an equivalent Python `def` that returns its parameters.
#include <stdexcept>

#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// (slot0, slot1, ...): what the call bound.
py::object echo(Args& a) {
    py::tuple out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) PyTuple_SET_ITEM(out.ptr(), i, a[i].inc_ref().ptr());
    return out;
}

py::object nothing(Args&) { return py::none(); }

// by_name(x, y=2, **rest) -> (y, x, rest), read through Args::get.
py::object by_name(Args& a) { return py::make_tuple(a.get("y"), a.get("x"), a.get("rest")); }

py::object helper(Args&) { return py::str("real"); }

// The module global "helper" as it is at call time.
py::object call_helper(Args& a) { return a.global("helper")(); }

py::object lookup(Args& a) { return a.global(rt::text(a[0]).c_str()); }

py::object with_data(Args& a) { return a.data(); }

py::object fails(Args& a) { throw py::value_error(rt::text(a[0])); }

py::object fails_cpp(Args&) { throw std::runtime_error("plain C++ failure"); }

// Calls itself until the interpreter's recursion limit stops it.
py::object recurse(Args& a) { return py::reinterpret_borrow<py::object>(a.function())(); }

// A new function object each call, for tests that change attributes.
py::object fresh(Args& a) {
    rt::FunctionSpec spec{"fresh",
                          "fresh",
                          "rt_test.functions",
                          {Param("x"), Param("y", 1)},
                          echo,
                          "A fresh function.",
                          py::object(),
                          a.function().attr("__globals__"),
                          py::object(),
                          py::object()};
    return rt::make_function(std::move(spec));
}

// Makes a function from a malformed parameter list (which one: a[0]), so a
// test sees make_function refuse it.
py::object bad_signature(Args& a) {
    std::string which = rt::text(a[0]);
    rt::Params params;
    if (which == "default_order") params = {Param("a", 1), Param("b")};
    else if (which == "duplicate") params = {Param("a"), rt::kwonly, Param("a")};
    else if (which == "bare_star") params = {Param("a"), rt::kwonly};
    else if (which == "after_kwargs") params = {rt::starstar("kw"), Param("a")};
    else if (which == "two_stars") params = {rt::star("args"), rt::kwonly, Param("a")};
    else if (which == "posonly_first") params = {rt::posonly, Param("a")};
    else if (which == "posonly_after_star") params = {Param("a"), rt::star("args"), rt::posonly};
    else throw py::key_error(which);
    rt::FunctionSpec spec{"bad", "bad", "rt_test.functions", std::move(params), echo, nullptr,
                          py::object(), py::object(), py::object(), py::object()};
    return rt::make_function(std::move(spec));
}

rt::Coro async_add(Args a) {
    py::object total = a[0] + a[1];
    co_return total;
}

// Sleeps through the event loop before answering.
rt::Coro async_sleep_add(Args a) {
    co_await a.global("asyncio").attr("sleep")(0);
    co_return a[0] + a[1];
}

// Sleeps, then returns its arguments: they must outlive the suspension in
// the coroutine frame, also when there are more than Args keeps inline.
rt::Coro async_sleep_echo(Args a) {
    co_await a.global("asyncio").attr("sleep")(0);
    co_return echo(a);
}

rt::AsyncGen count_up(Args a) {
    long n = a[0].cast<long>();
    for (long i = 0; i < n; ++i) co_yield py::int_(i);
    co_return;
}

// ---- classes

py::object base_greet(Args&) { return py::str("base"); }

py::object derived_greet(Args& a) { return a.super_().attr("greet")() + py::str("+derived"); }

py::object defining(Args& a) { return a.defining_class(); }

py::object make(Args& a) { return py::make_tuple(a[0], a[1]); }

py::object twice(Args& a) { return a[0] * py::int_(2); }

py::object answer(Args&) { return py::int_(42); }

rt::Coro method_arun(Args a) {
    py::object out = py::make_tuple(a[0], a[1]);
    co_return out;
}

py::object run_impl(Args&) { return py::str("run"); }

rt::Coro arun_impl(Args) { co_return py::str("arun"); }

void body(rt::Scope& m) {
    m.set("asyncio", rt::import("asyncio"));

    m.def("nothing", {}, nothing, "Takes nothing, returns None.");
    m.def("pos", {Param("a"), Param("b")}, echo);
    m.def("defaults", {Param("a"), Param("b", 10), rt::star("args"), Param("scale", 1), rt::starstar("kwargs")},
          echo);
    // The same signature with an empty body, for measuring the call alone.
    m.def("defaults_nothing",
          {Param("a"), Param("b", 10), rt::star("args"), Param("scale", 1), rt::starstar("kwargs")}, nothing);
    m.def("many_defaults", {Param("a"), Param("b"), Param("c"), Param("d", 4), Param("e", 5)}, echo);
    // More parameters than Args holds inline.
    m.def("wide", {Param("a"), Param("b"), Param("c"), Param("d"), Param("e"), Param("f"), Param("g", 7), Param("h", 8)},
          echo);
    m.def("posonly", {Param("a"), Param("b"), rt::posonly, Param("c")}, echo);
    m.def("posonly_kw", {Param("a"), rt::posonly, rt::starstar("kwargs")}, echo);
    m.def("kwonly", {Param("a"), rt::kwonly, Param("k")}, echo);
    m.def("kwonly_mixed", {rt::kwonly, Param("k", 1), Param("m"), Param("n")}, echo);
    m.def("varargs", {rt::star("args")}, echo);
    m.def("varkw", {rt::starstar("kwargs")}, echo);
    m.def("everything",
          {Param("a"), rt::posonly, Param("b"), Param("c", 3), rt::star("args"), Param("d"), Param("e", 5),
           rt::starstar("kw")},
          echo);
    m.def("by_name", {Param("x"), Param("y", 2), rt::starstar("rest")}, by_name);

    py::object builtins = rt::import("builtins");
    m.def("annotated",
          {Param("x").ann(builtins.attr("int")), Param("y", "s").ann(builtins.attr("str")),
           rt::star("rest").ann(builtins.attr("float")), Param("k", true).ann(builtins.attr("bool")),
           rt::starstar("kw").ann(builtins.attr("object"))},
          echo, "An annotated function.", builtins.attr("list"));

    m.def("helper", {}, helper);
    m.def("call_helper", {}, call_helper);
    m.def("lookup", {Param("name")}, lookup);
    m.def("with_data", {}, with_data, nullptr, py::handle(), py::str("attached"));
    m.def("fails", {Param("message")}, fails);
    m.def("fails_cpp", {}, fails_cpp);
    m.def("recurse", {}, recurse);
    m.def("fresh", {}, fresh);
    m.def("bad_signature", {Param("which")}, bad_signature);
    // Methods' bodies defined outside any class: no __class__ cell.
    m.def("orphan_super", {Param("self")}, derived_greet);
    m.def("orphan_defining", {Param("self")}, defining);

    m.def("async_add", {Param("a"), Param("b", 1)}, async_add, "Adds, asynchronously.");
    m.def("async_sleep_add", {Param("a"), Param("b")}, async_sleep_add);
    m.def("async_sleep_echo", {Param("a"), Param("b"), Param("c"), Param("d"), Param("e"), Param("f"), Param("g")},
          async_sleep_echo);
    m.def("count_up", {Param("n")}, count_up);

    rt::ClassBuilder base = m.cls("Base");
    base.def("greet", {Param("self")}, base_greet);
    py::object base_cls = base.finish();

    rt::ClassBuilder derived = m.cls("Derived", py::make_tuple(base_cls), py::dict(), "A subclass in C++.");
    derived.def("greet", {Param("self")}, derived_greet);
    derived.def("defining", {Param("self")}, defining);
    derived.def("method", {Param("self"), Param("x"), Param("y", 2)}, echo);
    derived.class_method("make", {Param("cls"), Param("value")}, make);
    derived.static_method("twice", {Param("x")}, twice);
    derived.property("answer", answer);
    derived.def("arun", {Param("self"), Param("x")}, method_arun);
    derived.finish();

    rt::ClassBuilder abstract = m.cls("Abstract", py::make_tuple(rt::import_from("abc", "ABC")));
    abstract.abstract_method("run", {Param("self")}, run_impl);
    abstract.abstract_method("arun", {Param("self")}, arun_impl);
    py::object abstract_cls = abstract.finish();

    rt::ClassBuilder half = m.cls("HalfDone", py::make_tuple(abstract_cls));
    half.def("run", {Param("self")}, run_impl);
    half.finish();
}

}  // namespace

RT_MODULE("rt_test.functions", body);
