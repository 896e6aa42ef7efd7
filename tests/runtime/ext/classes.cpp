// Fixtures for the class builder: every kind of class the package defines.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Shared body for a method whose result does not matter, such as run of the Runner protocol.
py::object none_(Args&) { return py::none(); }

void plain_classes(rt::Scope& m) {
    // Methods reach each other through attribute lookup, so a Python
    // subclass overriding name_part changes what greet says.
    rt::ClassBuilder g = m.cls("Greeter", py::tuple(), py::dict(), "Greets by name.");
    g.def("__init__", {Param("self"), Param("name")}, +[](Args& a) -> py::object {
        a[0].attr("name") = a[1];
        return py::none();
    });
    g.def("name_part", {Param("self")}, +[](Args& a) -> py::object { return a[0].attr("name"); });
    g.def("greet", {Param("self")}, +[](Args& a) -> py::object {
        return py::str("Hello, {}!").format(a[0].attr("name_part")());
    });
    // The finished class is kept because Child below takes it as its base.
    py::object greeter = g.finish();

    // __new__ and __init_subclass__ become static / class methods as in a class statement.
    rt::ClassBuilder s = m.cls("Registry");
    s.def("__new__", {Param("cls"), rt::star("args")}, +[](Args& a) -> py::object {
        // Only the class is passed on, as object.__new__ rejects extra arguments once a class
        // overrides __new__. The arguments in "args" are accepted and dropped.
        py::object obj = rt::import("builtins").attr("object").attr("__new__")(a[0]);
        obj.attr("made_by_new") = py::bool_(true);
        return obj;
    });
    // Runs when a subclass is created, with that subclass as cls, and stores its class keywords.
    // class X(Registry, flag=1) ends up with X.subclass_kwargs equal to {"flag": 1}.
    s.def("__init_subclass__", {Param("cls"), rt::starstar("kwargs")}, +[](Args& a) -> py::object {
        a[0].attr("subclass_kwargs") = a[1];
        return py::none();
    });
    s.finish();

    rt::ClassBuilder c = m.cls("Child", py::make_tuple(greeter));
    // The super call runs Greeter's greet on the same object, so a Child named "Ann" answers
    // "Hello, Ann!?".
    c.def("greet", {Param("self")}, +[](Args& a) -> py::object {
        return a.super_().attr("greet")() + py::str("?");
    });
    c.finish();
}

void abstract_classes(rt::Scope& m) {
    // ABC as base is what makes the abstract marks count: creating an instance raises TypeError
    // while run or arun is still abstract.
    rt::ClassBuilder b = m.cls("Base", py::make_tuple(rt::import_from("abc", "ABC")));
    b.abstract_method("run", {Param("self"), Param("query")}, +[](Args&) -> py::object {
        rt::raise(PyExc_NotImplementedError, "run");
    });
    b.abstract_method("arun", {Param("self"), Param("query")}, +[](Args) -> rt::Coro {
        rt::raise(PyExc_NotImplementedError, "arun");
        // Never reached, but co_return makes this lambda a coroutine. Without it the raise would
        // happen at the call itself and not inside the coroutine.
        co_return py::none();
    });
    py::object base = b.finish();

    // Implements run only: still abstract until a subclass adds arun.
    rt::ClassBuilder h = m.cls("Half", py::make_tuple(base));
    h.def("run", {Param("self"), Param("query")}, +[](Args& a) -> py::object { return py::str("ran ") + a[1]; });
    h.finish();
}

void model_classes(rt::Scope& m) {
    py::object pydantic = rt::import("pydantic");
    py::dict config;
    // pydantic refuses a class attribute that has no annotation and is of a type it does not know.
    // Listing the runtime's function type here lets the methods below stand in the model's body.
    config["ignored_types"] = py::make_tuple(rt::function_type());
    config["extra"] = py::str("allow");
    rt::ClassBuilder c = m.cls("Model", py::make_tuple(pydantic.attr("BaseModel")));
    c.set("model_config", pydantic.attr("ConfigDict")(**config));
    // Annotated without a default, so name is required, while tags may be left out.
    c.annotate("name", reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object list_of_str = rt::import("typing").attr("List")[reinterpret_cast<PyObject*>(&PyUnicode_Type)];
    py::dict field_kw;
    // A factory gives each instance its own list.
    field_kw["default_factory"] = reinterpret_cast<PyObject*>(&PyList_Type);
    c.field("tags", list_of_str, pydantic.attr("Field")(**field_kw));
    c.def("_private_helper", {Param("self")}, +[](Args& a) -> py::object { return a[0].attr("name").attr("upper")(); });
    c.def("shout", {Param("self")}, +[](Args& a) -> py::object { return a[0].attr("_private_helper")(); });
    // @field_validator("name") @classmethod def strip(cls, v)
    py::object strip = rt::import("builtins").attr("classmethod")(
        c.fn("strip", {Param("cls"), Param("v")}, +[](Args& a) -> py::object { return a[1].attr("strip")(); }));
    c.set("strip", pydantic.attr("field_validator")("name")(strip));
    c.finish();
}

void enum_classes(rt::Scope& m) {
    // Members of a StrEnum are strings themselves, so Color.RED equals "red". Members of the plain
    // Enum below do not equal their text; only their value does.
    rt::ClassBuilder s = m.cls("Color", py::make_tuple(rt::import_from("enum", "StrEnum")));
    s.set("RED", py::str("red"));
    s.set("GREEN", py::str("green"));
    s.def("describe", {Param("self")}, +[](Args& a) -> py::object { return py::str("color ") + a[0].attr("value"); });
    s.finish();

    rt::ClassBuilder e = m.cls("Kind", py::make_tuple(rt::import_from("enum", "Enum")));
    e.set("A", py::str("a"));
    e.set("B", py::str("b"));
    e.finish();
}

void typing_classes(rt::Scope& m) {
    py::handle str_t = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    py::handle int_t = reinterpret_cast<PyObject*>(&PyLong_Type);
    rt::ClassBuilder t = m.cls("Event", py::make_tuple(rt::import_from("typing_extensions", "TypedDict")));
    t.annotate("event_type", str_t);
    t.annotate("content", str_t);
    t.finish();

    py::dict partial;
    // Passed as a class keyword, total=False makes count an optional key, while both keys of Event
    // are required.
    partial["total"] = py::bool_(false);
    rt::ClassBuilder p = m.cls("Partial", py::make_tuple(rt::import_from("typing_extensions", "TypedDict")), partial);
    p.annotate("count", int_t);
    p.finish();

    rt::ClassBuilder r = m.cls("Runner", py::make_tuple(rt::import_from("typing", "Protocol")));
    r.def("run", {Param("self")}, none_);
    py::object runner = r.finish();
    // The decorator needs the finished class, so it is applied afterwards and the result is set
    // under the same name. It allows isinstance checks against the protocol, which would otherwise
    // raise TypeError.
    m.set("Runner", rt::import_from("typing", "runtime_checkable")(runner));

    rt::ClassBuilder d = m.cls("Point");
    // x has no default and must come before y, because a dataclass rejects a required field after
    // one with a default. Point(3).norm1() gives 3.
    d.annotate("x", int_t);
    d.field("y", int_t, py::int_(0));
    d.def("norm1", {Param("self")}, +[](Args& a) -> py::object { return a[0].attr("x") + a[0].attr("y"); });
    py::object point = d.finish();
    m.set("Point", rt::import_from("dataclasses", "dataclass")(point));
}

void outside_subclasses(rt::Scope& m) {
    // Deriving from a built-in exception means that a handler for ValueError also catches
    // FixtureError.
    rt::ClassBuilder e = m.cls("FixtureError", py::make_tuple(py::handle(PyExc_ValueError)));
    e.finish();

    rt::ClassBuilder f = m.cls("UpperFormatter", py::make_tuple(rt::import_from("logging", "Formatter")));
    // The standard formatter builds the whole line first and the result is put in upper case, so
    // "disk full" becomes "DISK FULL" and the record keeps its own text.
    f.def("format", {Param("self"), Param("record")}, +[](Args& a) -> py::object {
        return a.super_().attr("format")(a[1]).attr("upper")();
    });
    f.finish();
}

void body(rt::Scope& m) {
    plain_classes(m);
    abstract_classes(m);
    model_classes(m);
    enum_classes(m);
    typing_classes(m);
    outside_subclasses(m);
}

}  // namespace

RT_MODULE("rt_test.classes", body);
