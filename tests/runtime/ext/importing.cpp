// Fixtures for the importer: packages, circular imports, bodies that count
// their runs or fail, and a module that runs under python -m.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Each body run appends the module's name to sys._rt_test_runs.
void record_run(rt::Scope& m) {
    py::object sys = rt::import("sys");
    if (!py::hasattr(sys, "_rt_test_runs")) sys.attr("_rt_test_runs") = py::list();
    sys.attr("_rt_test_runs").attr("append")(py::str(m.module_name()));
}

void pkg_body(rt::Scope& m) {
    record_run(m);
    m.set("PKG_VALUE", py::int_(1));
    m.from_import("os.path", {"join", "dirname"});
    m.set_all({"PKG_VALUE", "join"});
}

void sub_body(rt::Scope& m) {
    record_run(m);
    m.set("SUB_VALUE", py::int_(2));
    m.def("where", {}, +[](Args& a) -> py::object { return a.global("__name__"); });
}

// circ_a imports circ_b, which reads EARLY from the partly run circ_a and
// then tries LATE, which circ_a defines only after the import.
void circ_a_body(rt::Scope& m) {
    m.set("EARLY", py::str("early"));
    m.set("B", rt::import("rt_test.circ_b"));
    m.set("LATE", py::str("late"));
}

void circ_b_body(rt::Scope& m) {
    m.set("SEEN_EARLY", rt::import_from("rt_test.circ_a", "EARLY"));
    try {
        rt::import_from("rt_test.circ_a", "LATE");
        m.set("LATE_ERROR", py::none());
    } catch (py::error_already_set& e) {
        m.set("LATE_ERROR", py::str(e.value()));
    }
}

// Fails while sys._rt_test_fail is true, so a retry after a failure can be seen.
void failing_body(rt::Scope& m) {
    record_run(m);
    py::object sys = rt::import("sys");
    if (py::bool_(py::getattr(sys, "_rt_test_fail", py::bool_(false))))
        rt::raise(PyExc_RuntimeError, "body failed on purpose");
    m.set("OK", py::bool_(true));
}

void main_body(rt::Scope& m) {
    rt::ClassBuilder c = m.cls("Thing");
    c.finish();
    if (m.module_name() == "__main__") {
        py::object print = rt::import("builtins").attr("print");
        print(py::str("running as __main__"), m.get("Thing").attr("__module__"), rt::import("sys").attr("argv"));
    }
}

// A package exporting HEAVY and heavy_fn from rt_test.lazy.source only when
// first read, and EAGER at once.
void lazy_body(rt::Scope& m) {
    record_run(m);
    m.set("EAGER", py::int_(1));
    m.lazy_from_import({{"rt_test.lazy.source", {"HEAVY", "heavy_fn"}}, {"os.path", {"join"}}});
    m.set_all({"EAGER", "HEAVY", "heavy_fn", "join"});
}

// Declares its lazy exports twice in one run of its body: a mistake the
// toolkit refuses.
void lazy_twice_body(rt::Scope& m) {
    m.lazy_from_import({{"os.path", {"join"}}});
    m.lazy_from_import({{"os.path", {"dirname"}}});
}

void lazy_source_body(rt::Scope& m) {
    record_run(m);
    m.set("HEAVY", py::dict());
    m.def("heavy_fn", {}, +[](Args&) -> py::object { return py::str("heavy"); });
}

}  // namespace

RT_PACKAGE("rt_test.lazy", lazy_body);
RT_MODULE("rt_test.lazy.source", lazy_source_body);
RT_MODULE("rt_test.lazy_twice", lazy_twice_body);
RT_PACKAGE("rt_test.pkg", pkg_body);
RT_MODULE("rt_test.pkg.sub", sub_body);
RT_MODULE("rt_test.implied.leaf", sub_body);
RT_MODULE("rt_test.circ_a", circ_a_body);
RT_MODULE("rt_test.circ_b", circ_b_body);
RT_MODULE("rt_test.failing", failing_body);
RT_MODULE("rt_test.mainmod", main_body);
