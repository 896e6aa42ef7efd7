// A web application reporting to Sentry error tracking, with or without
// OpenTelemetry tracing, through the package's telemetry set-up. Run as a
// program it serves itself on 127.0.0.1:8585 in a background thread, calls
// each of its routes once with curl once the server listens, logs every
// response, and exits after error tracking has sent the failing route's error.
#include "program_support.hpp"

namespace {

using rt::Args;

constexpr const char* kRoutes[] = {"/", "/langgraph-hello-world", "/test-telemetry", "/raise-error"};

py::object index(Args& a) {
    bool tracing = rt::truthy(a.global("USE_OPENTELEMETRY"));
    py::dict content;
    content["message"] = tracing ? "Application running with Sentry + OpenTelemetry."
                                 : "Application running with Sentry only (no OpenTelemetry).";
    content["telemetry_mode"] = tracing ? "Sentry with OpenTelemetry" : "Sentry only";
    content["environment"] = a.global("SENTRY_ENVIRONMENT");
    return a.global("JSONResponse")(py::arg("content") = content);
}

// The capture replaces the process's standard output, so overlapping
// requests take turns: one lock per event loop serving the application.
py::object capture_lock(const Args& a) {
    py::object loop = rt::import("asyncio").attr("get_running_loop")();
    // A py::dict here would be a copy of the weak mapping, losing the lock.
    py::object locks = a.global("_CAPTURE_LOCKS");
    py::object lock = locks.attr("get")(loop);
    if (lock.is_none()) {
        lock = rt::import("asyncio").attr("Lock")();
        locks.attr("__setitem__")(loop, lock);
    }
    return lock;
}

// Runs the LangGraph example with standard output captured; standard output
// is the original stream again however the run ends.
rt::Coro langgraph_hello_world(Args a) {
    py::object lock = capture_lock(a);
    co_await lock.attr("acquire")();
    py::object sys = rt::import("sys");
    py::object original = sys.attr("stdout");
    py::object text;
    try {
        py::object buffer = rt::import("io").attr("StringIO")();
        sys.attr("stdout") = buffer;
        co_await a.global("langgraph_example")();
        text = buffer.attr("getvalue")();
    } catch (...) {
        rt::pass_forced_unwind();
        sys.attr("stdout") = original;
        lock.attr("release")();
        throw;
    }
    sys.attr("stdout") = original;
    lock.attr("release")();
    py::dict content;
    content["output"] = text;
    co_return a.global("JSONResponse")(py::arg("content") = content);
}

py::object test_telemetry(Args& a) {
    py::dict content;
    content["message"] = "Telemetry test endpoint called.";
    content["using_opentelemetry"] = py::bool_(rt::truthy(a.global("USE_OPENTELEMETRY")));
    content["check"] = "Check your Sentry dashboard for traces.";
    return a.global("JSONResponse")(py::arg("content") = content);
}

py::object raise_error(Args&) { throw std::runtime_error("This is a test error for Sentry!"); }

// Wraps a synchronous body as the asynchronous handler the routes are.
rt::Coro index_async(Args a) { co_return index(a); }
rt::Coro test_telemetry_async(Args a) { co_return test_telemetry(a); }
rt::Coro raise_error_async(Args a) { co_return raise_error(a); }

py::object create_app(Args& a) {
    py::object app = a.global("FastAPI")(
        py::arg("title") = "Zuvo SDK - Sentry with Open Telemetry",
        py::arg("description") = "This is a simple FastAPI app to test Sentry with Open Telemetry.",
        py::arg("version") = "0.0.1", py::arg("docs_url") = py::none(), py::arg("redoc_url") = "/docs");
    if (rt::truthy(rt::import("os").attr("path").attr("isdir")("static"))) {
        app.attr("mount")("/static", a.global("StaticFiles")(py::arg("directory") = "static"),
                          py::arg("name") = "static");
    }
    a.global("setup_telemetry")(app);
    struct Route {
        const char* path;
        const char* handler;
        const char* tag;
    };
    for (const Route& r : {Route{kRoutes[0], "index", "Root"}, Route{kRoutes[1], "langgraph_hello_world", "LangGraph"},
                           Route{kRoutes[2], "test_telemetry", "Root"}, Route{kRoutes[3], "raise_error", "Root"}}) {
        py::list tags;
        tags.append(r.tag);
        app.attr("get")(r.path, py::arg("tags") = tags)(rt::python_coroutine_shim(a.global(r.handler)));
    }
    return app;
}

// The server's `run` method, the server kept in the module's `_server` so
// that the main sequence can see when it listens and when it has finished
// answering: uvicorn.run's own steps.
py::object new_server_run(const Args& a) {
    py::object uvicorn = a.global("uvicorn");
    py::object config = uvicorn.attr("Config")("vesk_agents.examples.hello_world_sentry:create_app",
                                               py::arg("factory") = true, py::arg("host") = "127.0.0.1",
                                               py::arg("port") = 8585, py::arg("log_level") = "info");
    py::object server = uvicorn.attr("Server")(config);
    a.function().attr("__globals__")[py::str("_server")] = server;
    return server.attr("run");
}

// The server runs in a daemon thread, which the interpreter stops inside
// `run` when the program exits, unwinding this frame without the GIL: so no
// owned object lives in the frame during the call (the reference to `run` is
// a raw one, dropped only when the call returns).
py::object run_server(Args& a) {
    PyObject* run = new_server_run(a).release().ptr();
    PyObject* result = PyObject_CallNoArgs(run);
    Py_DECREF(run);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
    return py::none();
}

py::object fetch_endpoints(Args& a) {
    py::object logger = a.global("logger");
    py::object subprocess = a.global("subprocess");
    for (const char* ep : kRoutes) {
        try {
            py::list command;
            command.append("curl");
            command.append("-i");
            command.append(py::str(std::string("http://127.0.0.1:8585") + ep));
            py::object done = subprocess.attr("run")(command, py::arg("capture_output") = true,
                                                     py::arg("text") = true);
            logger.attr("info")(done.attr("stdout"));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            logger.attr("error")(py::str("Error fetching {}: {}").format(ep, e.value()));
        }
    }
    return py::none();
}

// Bounds of the main sequence's waits: for the server to start or to finish
// its requests, and for error tracking to send what it holds.
constexpr double kServerWaitSeconds = 60;
constexpr double kFlushSeconds = 5;

// Waits until the server the thread runs satisfies `ready`, the thread has
// ended (the server failed to start) or the bound has passed.
template <class Ready>
void wait_for_server(rt::Scope& m, py::handle server_thread, Ready ready) {
    py::object time = m.get("time");
    double deadline = time.attr("monotonic")().cast<double>() + kServerWaitSeconds;
    while (rt::truthy(server_thread.attr("is_alive")()) && time.attr("monotonic")().cast<double>() < deadline) {
        py::object server = m.get("_server");
        if (!server.is_none() && ready(server)) return;
        time.attr("sleep")(0.05);
    }
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("FastAPI example reporting to Sentry, with or without OpenTelemetry tracing."));
    for (const char* name : {"os", "subprocess", "sys", "threading", "time", "uvicorn"}) m.set(name, rt::import(name));
    m.from_import("fastapi", {"FastAPI"});
    m.from_import("fastapi.responses", {"JSONResponse"});
    m.from_import("fastapi.staticfiles", {"StaticFiles"});
    // Loads .env before the settings below are read.
    m.from_import("vesk_agents.sentry", {"setup_telemetry"});
    m.from_import("vesk_agents.examples.hello_world_langgraph", {"langgraph_example"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));
    py::object getenv = m.get("os").attr("getenv");
    m.set("SENTRY_ENVIRONMENT", getenv("SENTRY_ENVIRONMENT", "development"));
    m.set("USE_OPENTELEMETRY", py::bool_(rt::text(getenv("USE_OPENTELEMETRY", "true").attr("lower")()) == "true"));
    m.set("_CAPTURE_LOCKS", rt::import("weakref").attr("WeakKeyDictionary")());
    m.def("index", {}, index_async, nullptr);
    m.def("langgraph_hello_world", {}, langgraph_hello_world, nullptr);
    m.def("test_telemetry", {}, test_telemetry_async, nullptr);
    m.def("raise_error", {}, raise_error_async, nullptr);
    m.def("create_app", {}, create_app, "Builds the FastAPI application with telemetry and its four routes.");
    m.def("run_server", {}, run_server, "Serves the application on 127.0.0.1:8585.");
    m.def("fetch_endpoints", {}, fetch_endpoints, "Calls each route once with curl and logs the responses.");
    m.set("_server", py::none());
    if (m.module_name() != "__main__") return;
    py::object server_thread =
        m.get("threading").attr("Thread")(py::arg("target") = m.get("run_server"), py::arg("daemon") = true);
    server_thread.attr("start")();
    m.get("time").attr("sleep")(2);
    // A loaded machine may need longer than the pause to start the server.
    wait_for_server(m, server_thread, [](py::handle server) { return rt::truthy(server.attr("started")); });
    m.get("fetch_endpoints")();
    // The failing route's error is captured after its response has gone out:
    // wait until every request has been handled, then send what error
    // tracking holds before the process (and its daemon threads) ends.
    wait_for_server(m, server_thread,
                    [](py::handle server) { return py::len(server.attr("server_state").attr("tasks")) == 0; });
    rt::import("sentry_sdk").attr("flush")(py::arg("timeout") = kFlushSeconds);
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_sentry", body);
