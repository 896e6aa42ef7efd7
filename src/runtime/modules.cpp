// The module registry and the importer.
//
// Each module file registers {dotted name, body, is_package} in a static
// table. The extension's create slot makes "<package>._runtime" (the
// toolkit's types and this finder) and puts the finder at the front of
// sys.meta_path, before importlib shows the package in sys.modules; the
// exec slot runs the package's own body. The finder serves exactly the
// table's names; importlib's own machinery does the rest (sys.modules,
// per-module import locks, partially initialised modules in circular
// imports, retry after a failed body), so imports behave as for Python
// source.
#include <algorithm>
#include <map>

#include "detail.hpp"

namespace rt {

namespace {

struct Entry {
    Body body = nullptr;  // null for a package implied by its submodules
    bool is_package = false;
};

// Plain C++ data only: filled by static initialisers before Python runs.
std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> t;
    return t;
}

std::string& top_level() {
    static std::string n;
    return n;
}

// Owned for the life of the process (never destroyed by C++ at exit).
PyObject* g_runtime_module = nullptr;
PyObject* g_package_dir = nullptr;  // str: the folder subpackages' __path__ entries lie under
PyObject* g_extension_file = nullptr;  // str: the extension's own file, every submodule's origin

const Entry* find_entry(const std::string& fullname) {
    auto& t = table();
    auto it = t.find(fullname);
    return it == t.end() ? nullptr : &it->second;
}

// Registers the packages implied by every dotted name (a.b for a.b.c), so a
// folder without an __init__ body still imports as an empty package.
void add_implied_packages() {
    auto& t = table();
    std::vector<std::string> names;
    for (auto& [n, e] : t) names.push_back(n);
    for (const std::string& n : names) {
        for (std::size_t dot = n.find('.'); dot != std::string::npos; dot = n.find('.', dot + 1)) {
            std::string parent = n.substr(0, dot);
            if (parent == top_level()) continue;
            auto [it, inserted] = t.try_emplace(parent);
            it->second.is_package = true;
        }
    }
}

void run_entry_body(const std::string& fullname, py::handle ns) {
    const Entry* e = find_entry(fullname);
    if (!e) raise(PyExc_ImportError, "no C++ body registered for '" + fullname + "'");
    if (!e->body) return;
    Scope scope(py::reinterpret_borrow<py::object>(ns), py::reinterpret_borrow<py::object>(ns), "", py::object());
    try {
        e->body(scope);
    } catch (...) {
        // A daemon thread ended at exit while it imports: unwound without
        // the GIL, so the scope's references are left, not released.
        if (forced_unwind()) scope.abandon();
        throw;
    }
}

// A subpackage's __path__ entry: the folder a pure-Python layout would give it
// (where its stubs are installed). Joined as Python text, so that a folder
// name that is no UTF-8 stays as it is.
py::str package_folder(const std::string& fullname) {
    std::string rel = fullname.substr(top_level().size() + 1);
    std::replace(rel.begin(), rel.end(), '.', '/');
    return cat({py::handle(g_package_dir), "/", rel.c_str()});
}

// ---- the finder's methods

py::object finder_find_spec(Args& a) {
    std::string fullname = text(a[1]);
    const Entry* e = find_entry(fullname);
    if (!e || fullname == top_level()) return py::none();
    // Every module's code is in the extension file, so that is its origin and
    // __file__: tools that look for source (inspect, linecache, doctest,
    // editors) see compiled code there, as for any extension module, and no
    // path names a .py file that does not exist.
    py::object spec = import_from("importlib.machinery", "ModuleSpec")(
        a[1], a[0], py::arg("origin") = py::handle(g_extension_file), py::arg("is_package") = e->is_package);
    spec.attr("has_location") = true;
    if (e->is_package) {
        py::list locations;
        locations.append(package_folder(fullname));
        spec.attr("submodule_search_locations") = locations;
    }
    return spec;
}

py::object finder_create_module(Args&) { return py::none(); }

py::object finder_exec_module(Args& a) {
    py::object module = a[1];
    std::string fullname = py::str(module.attr("__spec__").attr("name")).cast<std::string>();
    py::object ns = module.attr("__dict__");
    try {
        run_entry_body(fullname, ns);
    } catch (...) {
        if (forced_unwind()) abandon(module, ns);
        throw;
    }
    return py::none();
}

// runpy (python -m) execs this code in __main__'s namespace: it runs the
// registered body there, so definitions take "__main__" as their module.
py::object finder_get_code(Args& a) {
    std::string fullname = text(a[1]);
    const Entry* e = find_entry(fullname);
    if (!e) raise(PyExc_ImportError, "no C++ body registered for '" + fullname + "'");
    std::string src = "__import__('importlib').import_module('" + top_level() + "._runtime').run_body('" + fullname +
                      "', globals())\n";
    py::object compile = import("builtins").attr("compile");
    return compile(py::str(src), py::str("<" + fullname + ">"), "exec");
}

py::object finder_get_source(Args&) { return py::none(); }

py::object finder_is_package(Args& a) {
    const Entry* e = find_entry(text(a[1]));
    return py::bool_(e && e->is_package);
}

py::object run_body(Args& a) {
    // The name first: no temporary object lives while the body runs.
    std::string fullname = text(a[0]);
    run_entry_body(fullname, a[1]);
    return py::none();
}

py::object list_modules(Args&) {
    py::list out;
    for (auto& [n, e] : table())
        if (n != top_level()) out.append(py::str(n));
    return out;
}

void define_runtime(Scope& m) {
    m.def("run_body", {Param("fullname"), Param("namespace")}, run_body,
          "Run the C++ body registered for a module over a namespace dict.");
    m.def("modules", {}, list_modules, "The dotted names of every module this extension provides.");
    m.set("_background_tasks", py::set());
    m.set("_exhausted", import("builtins").attr("object")());

    ClassBuilder f = m.cls("Finder", py::tuple(), py::dict(), "Finds and loads the modules whose bodies are C++.");
    f.def("find_spec", {Param("self"), Param("fullname"), Param("path", py::none()), Param("target", py::none())},
          finder_find_spec);
    f.def("create_module", {Param("self"), Param("spec")}, finder_create_module);
    f.def("exec_module", {Param("self"), Param("module")}, finder_exec_module);
    f.def("get_code", {Param("self"), Param("fullname")}, finder_get_code);
    f.def("get_source", {Param("self"), Param("fullname")}, finder_get_source);
    f.def("is_package", {Param("self"), Param("fullname")}, finder_is_package);
    f.finish();
}

// ---- the extension module's slots

// Creates "<package>._runtime" (the toolkit's types and the finder) and puts
// the finder at the front of sys.meta_path, once per process: a package
// module created again (after its removal from sys.modules) finds them in
// place.
void install_runtime(py::handle spec) {
    py::object sys = import("sys");
    std::string runtime_name = top_level() + "._runtime";
    if (g_runtime_module) {
        sys.attr("modules")[py::str(runtime_name)] = py::handle(g_runtime_module);
        return;
    }
    py::object origin = spec.attr("origin");
    py::object locations = spec.attr("submodule_search_locations");
    py::object dir = py::len(locations) > 0 ? py::object(locations[py::int_(0)])
                                            : import("os.path").attr("dirname")(origin);
    g_package_dir = dir.inc_ref().ptr();
    g_extension_file = origin.inc_ref().ptr();

    PyObject* rt_mod = PyModule_New(runtime_name.c_str());
    if (!rt_mod) throw py::error_already_set();
    g_runtime_module = rt_mod;  // kept for the process
    py::handle runtime(rt_mod);
    sys.attr("modules")[py::str(runtime_name)] = runtime;

    detail::init_errors();
    detail::init_function_type(runtime);
    detail::init_coroutine_types(runtime);
    detail::init_shims(runtime);
    py::object ns = runtime.attr("__dict__");
    Scope scope(ns, ns, "", py::object());
    define_runtime(scope);

    add_implied_packages();
    py::list meta_path = sys.attr("meta_path");
    meta_path.insert(0, runtime.attr("Finder")());
}

// The finder goes in here, not in the exec slot: importlib puts the package
// into sys.modules between the two, and a thread that imports a submodule
// from then on must meet the finder. Without it, the path finder would take
// the submodule's stub folder for a namespace package, and that empty module
// would stay in sys.modules.
PyObject* create_package(PyObject* spec, PyModuleDef*) {
    try {
        py::handle s(spec);
        // A flat "<package>.so" (not a package folder's __init__) still has
        // to be a package for its submodules to import.
        if (py::getattr(s, "submodule_search_locations", py::none()).is_none())
            s.attr("submodule_search_locations") = py::list();
        install_runtime(s);
        py::object pkg = py::reinterpret_steal<py::object>(PyModule_NewObject(s.attr("name").ptr()));
        if (!pkg) throw py::error_already_set();
        pkg.attr("_runtime") = py::handle(g_runtime_module);
        return pkg.release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

int exec_package(PyObject* module) {
    try {
        if (const Entry* e = find_entry(top_level()); e && e->body) {
            py::object pkg_ns = py::handle(module).attr("__dict__");
            Scope top(pkg_ns, pkg_ns, "", py::object());
            e->body(top);
        }
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_package)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_package)},
    {0, nullptr},
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace

ModuleRegistration::ModuleRegistration(const char* dotted_name, Body body, bool is_package) {
    Entry& e = table()[dotted_name];
    e.body = body;
    e.is_package = is_package;
}

PyObject* package_init(const char* top_level_name) {
    // The toolkit's types are static and pybind11's internals belong to one
    // interpreter; in another, the first PyGILState_Ensure would wait for the
    // GIL this thread already holds. Refuse before anything takes the GIL state.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s cannot be imported in a sub-interpreter: it runs only in the main interpreter",
                     top_level_name);
        return nullptr;
    }
    top_level() = top_level_name;
    g_def.m_name = top_level().c_str();
    return PyModuleDef_Init(&g_def);
}

namespace detail {

py::handle runtime_module() { return g_runtime_module; }

}  // namespace detail

}  // namespace rt
