// Telemetry set-up of a served application: Sentry error tracking, with or
// without OpenTelemetry tracing, through zuvo_core, and tracing of the
// public operations of the agent classes. The settings are read from the
// environment (after loading .env) once, when the module is imported.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// "".join(str(p) for p in parts)
py::str cat(std::initializer_list<py::handle> parts) {
    // Each part goes through str() first, so None and numbers can be joined too; None comes out as
    // the text "None".
    py::list pieces;
    for (py::handle part : parts) pieces.append(py::str(part));
    return py::str("").attr("join")(pieces);
}

// <project>@<version>+<build>; an unset project reads "None".
py::str release(const Args& a) {
    return cat({a.global("SENTRY_PROJECT"), py::str("@"), a.global("VERSION_NUMBER"), py::str("+"),
                a.global("BUILD_NUMBER")});
}

// traces_sampler(*args): every transaction is sampled.
py::object traces_sampler(Args&) { return py::float_(1.0); }

// get_all_methods(cls): the public plain, class-level and coroutine functions,
// inherited ones included, in name order. This package's own methods are the
// runtime's function objects, which count as plain functions here.
py::object get_all_methods(Args& a) {
    py::object inspect = a.global("inspect");
    py::object isfunction = inspect.attr("isfunction"), ismethod = inspect.attr("ismethod");
    py::object iscoroutinefunction = inspect.attr("iscoroutinefunction");
    py::handle function_type = rt::function_type();
    py::list methods;
    // getmembers yields (name, value) pairs sorted by name and looks up inherited attributes,
    // which gives the result its order and its inherited entries.
    for (py::handle member : inspect.attr("getmembers")(a[0])) {
        py::object name = member[py::int_(0)], value = member[py::int_(1)];
        // A leading underscore drops private helpers and special methods such as __init__ alike.
        if (rt::truthy(name.attr("startswith")("_"))) continue;
        // Values are seen as attribute access on the class returns them: a class method arrives
        // bound and needs ismethod, while a static method arrives as a plain function. Properties
        // and other class attributes match none of the tests and are left out.
        if (rt::truthy(isfunction(value)) || rt::isinstance(value, function_type) || rt::truthy(ismethod(value)) ||
            rt::truthy(iscoroutinefunction(value))) {
            methods.append(value);
        }
    }
    return methods;
}

// instrument_zuvo_functions(): no de-duplication here; an operation inherited
// by several of the classes is listed once per class.
py::object instrument_zuvo_functions(Args& a) {
    py::object instrumentor = a.global("ZUVOFunctionsInstrumentor");
    // A None instrumentor ends the call before any class is inspected.
    if (instrumentor.is_none()) return py::none();
    py::list methods;
    py::object get_methods = a.global("get_all_methods");
    for (py::handle cls : a.global("CLASSES_TO_INSTRUMENT")) {
        for (py::handle method : get_methods(cls)) methods.append(method);
    }
    // The methods of all the classes go to one instrumentor in a single call, grouped by class in
    // the order of CLASSES_TO_INSTRUMENT.
    instrumentor().attr("instrument")(py::arg("methods") = methods);
    return py::none();
}

// The SentryConfig of both variants; the OpenTelemetry one adds its config.
py::object sentry_config(const Args& a, py::handle open_telemetry_config) {
    py::dict kwargs;
    kwargs["dsn"] = a.global("SENTRY_DSN");
    kwargs["traces_sampler"] = a.global("traces_sampler");
    kwargs["environment"] = a.global("SENTRY_ENVIRONMENT");
    kwargs["release"] = release(a);
    kwargs["send_default_pii"] = py::bool_(true);
    // A null handle is false here, so the Sentry-only variant omits the argument altogether
    // instead of passing None.
    if (open_telemetry_config) kwargs["open_telemetry_config"] = open_telemetry_config;
    // PyObject_Call returns a new reference, or null with the Python error set. The null case must
    // be thrown at once to carry that error on; otherwise reinterpret_steal takes over the
    // reference without raising its count.
    PyObject* made = PyObject_Call(a.global("SentryConfig").ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

// Shared by the two set-up functions; the record is the prefix followed by the str() of the
// exception, e.g. "Failed to initialize telemetry with Sentry only: " and then its message.
void log_failure(const Args& a, const char* prefix, const py::error_already_set& e) {
    rt::Handling handling(e);
    a.global("logger").attr("error")(cat({py::str(prefix), py::str(e.value())}));
}

// setup_sentry_with_open_telemetry(app)
py::object setup_sentry_with_open_telemetry(Args& a) {
    // The whole chain sits in the try, from building the configs to the success record, so a
    // failure at any step is logged and the function still returns None. The caller gets no sign
    // of it.
    try {
        py::object fastapi_config = a.global("FastAPIConfig")(a[0]);
        // The configs nest, so they are built from the inside out: application, OpenTelemetry,
        // Sentry, telemetry.
        py::object otel_config = a.global("OpenTelemetryConfig")(py::arg("use_langchain") = true,
                                                                 py::arg("fastapi_config") = fastapi_config);
        py::object config = a.global("TelemetryConfig")(py::arg("sentry_config") = sentry_config(a, otel_config));
        a.global("init_telemetry")(config);
        a.global("logger").attr("info")(cat({py::str("Telemetry initialized with OpenTelemetry for environment: "),
                                             a.global("SENTRY_ENVIRONMENT")}));
    } catch (py::error_already_set& e) {
        // Only what rt::is_exception accepts is turned into a log record; anything else passes on
        // to the caller.
        if (!rt::is_exception(e)) throw;
        log_failure(a, "Failed to initialize telemetry with OpenTelemetry: ", e);
    }
    return py::none();
}

// setup_sentry_only()
py::object setup_sentry_only(Args& a) {
    try {
        // The null handle selects the variant without an OpenTelemetry config.
        py::object config = a.global("TelemetryConfig")(py::arg("sentry_config") = sentry_config(a, py::handle()));
        a.global("init_telemetry")(config);
        a.global("logger").attr("info")(cat({py::str("Telemetry initialized with Sentry only for environment: "),
                                             a.global("SENTRY_ENVIRONMENT")}));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        log_failure(a, "Failed to initialize telemetry with Sentry only: ", e);
    }
    return py::none();
}

// setup_telemetry(app)
py::object setup_telemetry(Args& a) {
    py::object dsn = a.global("SENTRY_DSN");
    // Unset (None) and empty both end the set-up here, before the agent classes are instrumented.
    if (dsn.is_none() || !rt::truthy(dsn)) {
        a.global("logger").attr("warning")("Warning: SENTRY_DSN not set. Sentry will not be enabled.");
        return py::none();
    }
    if (rt::truthy(a.global("USE_OPENTELEMETRY"))) {
        a.global("setup_sentry_with_open_telemetry")(a[0]);
    } else {
        a.global("setup_sentry_only")();
    }
    // Reached after either branch, and also when initialisation failed, since both functions log
    // such errors and return normally.
    a.global("instrument_zuvo_functions")();
    return py::none();
}

// The names set here are the globals that the functions above look up when they are called, so
// renaming one means changing both places. The order matters: .env is loaded before the settings
// are read.
void body(rt::Scope& m) {
    m.set("inspect", rt::import("inspect"));
    m.set("os", rt::import("os"));
    for (const char* name : {"FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig",
                             "init_telemetry"}) {
        m.set(name, rt::import_from("zuvo_core.telemetry", name));
    }
    m.set("ZUVOFunctionsInstrumentor",
          rt::import_from("zuvo_core.telemetry.opentelemetry.instrument.functions", "ZUVOFunctionsInstrumentor"));
    m.set("load_dotenv", rt::import_from("dotenv", "load_dotenv"));
    m.set("FastAPI", rt::import_from("fastapi", "FastAPI"));
    for (const char* name : {"BaseAgent", "LangGraphAgent", "LangChainAgent", "GoogleADKAgent"}) {
        m.set(name, rt::import_from("vesk_agents.agent", name));
    }
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");
    m.set("LoggerManager", LoggerManager);

    // The file is looked for from the working directory up: a compiled module
    // has no source directory, and under `python -m` of a compiled program the
    // loader's own frame search finds no caller frame.
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));

    // These reads must stay below the load_dotenv call, or values given only in .env would be
    // missed. Later changes to the environment do not alter the globals.
    py::object getenv = m.get("os").attr("getenv");
    m.set("SENTRY_DSN", getenv("SENTRY_DSN"));
    m.set("SENTRY_ENVIRONMENT", getenv("SENTRY_ENVIRONMENT", "development"));
    m.set("SENTRY_PROJECT", getenv("SENTRY_PROJECT"));
    // The default stands in only for an unset variable; one set to an empty string stays empty,
    // and the release then reads like "shop@+0".
    m.set("VERSION_NUMBER", getenv("VERSION_NUMBER", "0.0.0"));
    m.set("BUILD_NUMBER", getenv("BUILD_NUMBER", "0"));
    // Only the word "true", in any letter case, switches tracing on, and unset counts as "true".
    // "TRUE" gives True; "1", "yes" and " true" with a leading space give False.
    m.set("USE_OPENTELEMETRY",
          py::bool_(py::object(getenv("USE_OPENTELEMETRY", "true").attr("lower")()).equal(py::str("true"))));

    // The list holds the class objects themselves and is read each time instrument_zuvo_functions
    // runs, so a class added before that call is traced as well.
    py::list classes;
    for (const char* name : {"BaseAgent", "LangGraphAgent", "LangChainAgent", "GoogleADKAgent"}) {
        classes.append(m.get(name));
    }
    m.set("CLASSES_TO_INSTRUMENT", classes);

    py::object FastAPI = m.get("FastAPI");
    py::object callables = rt::import_from("typing", "List")[rt::import_from("typing", "Callable")];
    m.def("setup_telemetry", {Param("app").ann(FastAPI)}, setup_telemetry,
          "Set up error tracking (and OpenTelemetry tracing when enabled) for a served application, then\n"
          "trace the public operations of the agent classes. Without SENTRY_DSN nothing is set up.",
          py::none());
    m.def("setup_sentry_with_open_telemetry", {Param("app").ann(FastAPI)}, setup_sentry_with_open_telemetry,
          "Initialise Sentry with OpenTelemetry tracing of the application and of LangChain runs.", py::none());
    m.def("setup_sentry_only", {}, setup_sentry_only, "Initialise Sentry without OpenTelemetry.", py::none());
    m.def("instrument_zuvo_functions", {}, instrument_zuvo_functions,
          "Trace the public operations of every class in CLASSES_TO_INSTRUMENT.", py::none());
    m.def("get_all_methods", {Param("cls").ann(rt::type(PyType_Type))}, get_all_methods,
          "Return the public functions, class-level methods and coroutine functions of a class, inherited\n"
          "ones included, in name order.",
          callables);
    // The star parameter accepts whatever positional arguments the sampler is called with; none of
    // them is read.
    m.def("traces_sampler", {rt::star("args")}, traces_sampler,
          "Sample every transaction: returns 1.0 whatever the sampling context.", rt::type(PyFloat_Type));
}

}  // namespace

// The name must stay equal to the one the package's __init__.cpp imports setup_telemetry from.
RT_MODULE("vesk_agents.sentry.sentry", body);
