// The memory factory: builds a memory adapter from a backend name, so agent
// code never names a concrete memory class. A backend's module is imported
// only when that backend is created.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Turns a backend name into a ready memory adapter. The create function looks the name up in
// BACKENDS, has the class loaded from its path, runs the class's validate_env when there is one,
// and then calls the class with the caller's keyword arguments. Failures in the last two steps are
// logged and raised again; an unknown name or a failed import goes to the caller without a log
// line.
py::object import_class(Args& a) {
    // At most one split: "pkg.mod:Cls" gives "pkg.mod" and "Cls", while a path without a colon
    // gives one part and ends in the ValueError below.
    py::object parts = a[0].attr("split")(":", 1);
    Py_ssize_t n = PyObject_Length(parts.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < 2) rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    py::object module = a.global("importlib").attr("import_module")(parts[py::int_(0)]);
    return py::getattr(module, parts[py::int_(1)]);
}

// Logs a failed step under the backend's name and lets the same error go on.
[[noreturn]] void log_and_rethrow(const Args& a, py::error_already_set& e, const char* what, py::handle backend) {
    rt::Handling h(e);
    py::object text = py::str("MemoryFactory: {} '{}': {}").format(py::str(what), backend, e.value());
    a.global("logger").attr("error")(text);
    throw e;
}

py::object create(Args& a) {
    py::object backend = a[0];
    py::dict kwargs = a[1];
    py::object backends = a.global("BACKENDS");
    // On a dictionary this tests the keys; a negative result means the test itself raised, as for
    // an unhashable backend.
    int known = PySequence_Contains(backends.ptr(), backend.ptr());
    if (known < 0) throw py::error_already_set();
    if (known == 0) {
        rt::raise(py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            py::str("Unknown memory backend: {}").format(backend)));
    }
    py::object cls = a.global("_import_class")(backends[backend]);
    try {
        PyObject* validate = nullptr;
        // Yields 0 with no error set when the class has no validate_env, so such a class goes
        // straight to construction; 1 hands over a new reference, which reinterpret_steal then
        // owns.
        int found = _PyObject_LookupAttr(cls.ptr(), rt::name("validate_env").ptr(), &validate);
        if (found < 0) throw py::error_already_set();
        if (found == 1) py::reinterpret_steal<py::object>(validate)();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        log_and_rethrow(a, e, "environment validation failed for", backend);
    }
    try {
        return cls(**kwargs);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        log_and_rethrow(a, e, "failed to create memory adapter", backend);
    }
}

void body(rt::Scope& m) {
    m.set("importlib", rt::import("importlib"));
    py::object LoggerManager = rt::import_from("vesk_agents.utils.logger_manager", "LoggerManager");
    m.set("logger", LoggerManager().attr("get_logger")(m.module_name()));

    // Backend name to "module.path:ClassName", read at every create.
    py::dict backends;
    // As create reads this dictionary on each call, a further backend needs only another entry.
    backends["mem0"] = py::str("vesk_agents.memory.mem0_memory:Mem0Memory");
    m.set("BACKENDS", backends);

    m.from_import("vesk_agents.memory.base", {"BaseMemory"});
    py::object BaseMemory = m.get("BaseMemory");
    py::handle str_t = rt::type(PyUnicode_Type);
    m.def("_import_class", {Param("path").ann(str_t)}, import_class,
          "Load the class that a \"module.path:ClassName\" path names.", rt::type(PyType_Type)[BaseMemory]);

    rt::ClassBuilder c = m.cls("MemoryFactory", py::tuple(), py::dict(), "Builds memory adapters by backend name.");
    c.static_method("create", {Param("backend").ann(str_t), rt::starstar("kwargs")}, create,
                    "Create the memory adapter of a backend; keyword arguments go to its constructor.", BaseMemory);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.memory.factory", body);
