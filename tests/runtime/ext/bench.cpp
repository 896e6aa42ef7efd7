// Functions the toolkit benchmark times against their Python twins.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

void body(rt::Scope& m) {
    rt::ClassBuilder c = m.cls("Obj");
    c.def("method", {Param("self")}, +[](Args&) -> py::object { return py::none(); });
    // Covers plain, defaulted, starred and keyword parameters in one signature. Index 0 is self,
    // so a[1] is the parameter "a".
    c.def("method_args", {Param("self"), Param("a"), Param("b", 10), rt::star("args"), Param("scale", 1),
                          rt::starstar("kwargs")},
          +[](Args& a) -> py::object { return a[1]; });
    // The coroutines take Args by value: the frame then owns a copy, while a reference could
    // dangle after the first suspension.
    c.def("acall", {Param("self")}, +[](Args) -> rt::Coro { co_return py::none(); });
    c.def("await_inner", {Param("self"), Param("awaitable")}, +[](Args a) -> rt::Coro {
        py::object r = co_await a[1];
        co_return r;
    });
    // With n = 3 this yields 0, 1, 2.
    c.def("agen", {Param("self"), Param("n")}, +[](Args a) -> rt::AsyncGen {
        long n = a[1].cast<long>();
        for (long i = 0; i < n; ++i) co_yield py::int_(i);
        co_return;
    });
    c.finish();
}

}  // namespace

RT_MODULE("rt_test.bench", body);
