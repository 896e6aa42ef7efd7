// BaseZuvoTool: the working base of connector tools. It builds the tool's
// connector from the platform settings, probes the platform on every call and
// answers from the connector hook when the platform answers, else from the
// fallback hook. A concrete tool lists it before LangChain's BaseTool, so that
// the framework reaches these _run and _arun.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// LangChain's field keywords (name=, description=, ...) belong to the tool
// framework's base that follows the connector interface in the class chain;
// the interface's own initialiser takes none. The framework's initialiser
// runs first because a pydantic model's initialiser replaces the instance's
// attributes, the connector among them. It also runs without keywords when
// the model has not been initialised yet (a tool class without an
// initialiser of its own), and is not run again by a tool that initialised
// it itself before calling this one.
py::object init(Args& a) {
    py::object self = a[0];
    py::dict kwargs = a[1];
    py::object interface = a.global("ZuvoToolInterface");
    py::object framework_init = rt::import("builtins").attr("super")(interface, self).attr("__init__");
    bool has_framework = false;
    py::tuple mro = py::type::handle_of(self).attr("__mro__");
    bool after_interface = false;
    for (py::handle cls : mro) {
        if (after_interface && rt::contains(cls.attr("__dict__"), py::str("__init__"))) {
            has_framework = !cls.is(rt::type(PyBaseObject_Type));
            break;
        }
        if (cls.is(interface)) after_interface = true;
    }
    if (!has_framework) {
        if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
            rt::raise(PyExc_TypeError,
                      rt::text(py::type::handle_of(self).attr("__name__")) +
                          "() takes no keyword arguments without a tool framework base after BaseZuvoTool, got " +
                          rt::text(py::repr(rt::list_of(kwargs))));
        }
    } else {
        bool uninitialised_model = rt::isinstance(self, a.global("BaseModel")) &&
                                   !rt::has_attr(self, "__pydantic_fields_set__");
        if (PyDict_GET_SIZE(kwargs.ptr()) > 0 || uninitialised_model) {
            PyObject* r = PyObject_Call(framework_init.ptr(), py::tuple().ptr(), kwargs.ptr());
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
        }
    }
    self.attr("_init_zuvo_connector")();
    return py::none();
}

py::object init_zuvo_connector(Args& a) {
    py::object connector = rt::call(a.global("ZUVOConnector"), {},
                                    {{"api_base_url", a.global("ZUVO_API_BASE_URL")},
                                     {"api_key", a.global("ZUVO_API_KEY")}});
    a[0].attr("_zuvo_connector") = connector;
    return py::none();
}

// Any failure of the probe reads as unavailable; the connector logs it.
py::object check_zuvo_availability(Args& a) {
    py::object connector = rt::attr_or_none(a[0], "_zuvo_connector");
    if (connector.is_none()) return py::bool_(false);
    try {
        py::dict input;
        input["organization"] = "HALVEX-ADMIN";
        py::object response = rt::call(connector.attr("execute_endpoint"), {},
                                       {{"action", py::str("github")},
                                        {"endpoint", py::str("list_projects")},
                                        {"input_", input}});
        return py::bool_(py::len(response[py::str("data")]) > 0);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        return py::bool_(false);
    }
}

py::object output_of(const char* text) {
    py::dict d;
    d["output"] = text;
    return d;
}

py::object call_hook(py::handle self, const char* hook, Args& a) {
    PyObject* r = PyObject_Call(self.attr(hook).ptr(), a[1].ptr(), a[2].ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object get_data(Args& a) {
    py::object self = a[0];
    bool available = rt::truthy(self.attr("_check_zuvo_availability")());
    return call_hook(self, available ? "_get_data_zuvo" : "_get_data_fallback", a);
}

py::object run(Args& a) {
    py::object self = a[0];
    return self.attr("_format_response")(call_hook(self, "_get_data", a));
}

// Runs the synchronous path on the loop's thread: the platform calls block.
rt::Coro arun(Args a) {
    py::object self = a[0], run_manager = a[1];
    py::object sync_manager = run_manager.is_none() ? py::object(py::none()) : run_manager.attr("get_sync")();
    py::dict kwargs;
    kwargs["run_manager"] = sync_manager;
    kwargs.attr("update")(a[3]);
    PyObject* r = PyObject_Call(self.attr("_run").ptr(), a[2].ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    co_return py::reinterpret_steal<py::object>(r);
}

void body(rt::Scope& m) {
    m.from_import("typing", {"Any", "Optional"});
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("langchain_core.callbacks", {"AsyncCallbackManagerForToolRun"});
    m.from_import("vesk_agents.tools.constants", {"ZUVO_API_BASE_URL", "ZUVO_API_KEY"});
    m.from_import("vesk_agents.tools.zuvo_connector", {"ZUVOConnector"});
    m.from_import("vesk_agents.tools.zuvo_tools_interface", {"ZuvoToolInterface"});
    py::object Any = m.get("Any");

    rt::ClassBuilder c = m.cls("BaseZuvoTool", py::make_tuple(m.get("ZuvoToolInterface")), py::dict(),
                               "Base of tools that take their data from the ZUVO connector platform.\n\n"
                               "Every call probes the platform first and answers from _get_data_zuvo when it\n"
                               "answers, else from _get_data_fallback; _format_response post-processes either.");
    c.def("__init__", {Param("self"), rt::starstar("kwargs").ann(Any)}, init,
          "Build the tool's connector from ZUVO_API_BASE_URL and ZUVO_API_KEY.\n\n"
          "Keyword options are the tool framework's fields (LangChain's name=, description=, ...) and\n"
          "go to the framework base that follows this class. Raises the connector's ValueError when\n"
          "a setting is missing or empty.",
          py::none());
    c.def("_init_zuvo_connector", {Param("self")}, init_zuvo_connector,
          "Build the connector from the platform settings and store it in _zuvo_connector.", py::none());
    c.def("_check_zuvo_availability", {Param("self")}, check_zuvo_availability,
          "Return whether the platform answers the project listing with at least one item.",
          rt::type(PyBool_Type));
    rt::Params data_params = {Param("self"), rt::star("args").ann(Any), rt::starstar("kwargs").ann(Any)};
    c.def("_get_data_zuvo", data_params, +[](Args&) { return output_of("ZUVO base tool worked!"); },
          "Produce the tool's data from the platform.", Any);
    c.def("_get_data_fallback", data_params, +[](Args&) { return output_of("ZUVO Connector is unavailable."); },
          "Produce the tool's answer when the platform is unavailable.", Any);
    c.def("_get_data", data_params, get_data,
          "Probe the platform, then answer from the connector hook or from the fallback hook.", Any);
    c.def("_format_response", {Param("self"), Param("data").ann(Any)},
          +[](Args& a) -> py::object { return a[1]; }, "Return the data unchanged.", Any);
    c.def("_run", {Param("self"), rt::star("_args").ann(Any), rt::starstar("_kwargs").ann(Any)}, run,
          "Run the tool: the formatted result of _get_data.", Any);
    c.def("_arun",
          {Param("self"), Param("run_manager", py::none()).ann(m.get("Optional")[m.get("AsyncCallbackManagerForToolRun")]),
           rt::star("_args").ann(Any), rt::starstar("_kwargs").ann(Any)},
          arun, "Run the tool from an asynchronous caller, handing _run the synchronous run manager.", Any);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.tools.base_zuvo_tools", body);
