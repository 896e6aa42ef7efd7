// Scopes and the class statement.
//
// A ClassBuilder follows CPython's __build_class__: resolve the bases
// (__mro_entries__, which TypedDict, Generic and Protocol use), let the
// metaclass prepare the namespace (enum's _EnumDict, for one), fill it, then
// call the metaclass with __classcell__ so that super() and
// Args::defining_class() see the finished class.
#include "detail.hpp"

namespace rt {

namespace {

// An interned str for a name that may not be a literal (rt::name() caches by
// address, so it is only for literals).
py::object key(const char* k) {
    // Interning lets later dict lookups of the same name match by identity. Failure surfaces as
    // the pending Python exception.
    PyObject* s = PyUnicode_InternFromString(k);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace

// ---------------------------------------------------------------- Scope

std::string Scope::module_name() const {
    // A module dict without __name__ yields an empty string, not an error, and
    // PyDict_GetItemString also swallows errors raised during the lookup.
    PyObject* n = PyDict_GetItemString(globals_.ptr(), "__name__");  // borrowed
    if (!n) return std::string();
    return py::reinterpret_borrow<py::str>(n).cast<std::string>();
}

// Goes through PyObject_SetItem because a class body's namespace may be whatever mapping the
// metaclass prepared. PyDict_SetItem would bypass an overridden __setitem__ such as that of enum's
// _EnumDict, which records members as they are assigned.
void Scope::set(const char* k, py::handle value) {
    if (PyObject_SetItem(ns_.ptr(), key(k).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Looks in this namespace alone, with no fallback to globals or builtins; a name missing from a
// plain dict throws KeyError.
py::object Scope::get(const char* k) const {
    PyObject* v = PyObject_GetItem(ns_.ptr(), key(k).ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

bool Scope::has(const char* k) const {
    // The result is 1, 0 or -1; the error case has to be thrown first, so that a failed lookup is
    // not reported as "absent".
    int r = PySequence_Contains(ns_.ptr(), key(k).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void Scope::from_import(const char* module, std::initializer_list<const char*> names) {
    for (const char* n : names) set(n, import_from(module, n));
}

void Scope::set_all(std::initializer_list<const char*> names) {
    py::list all;
    for (const char* n : names) all.append(key(n));
    set("__all__", all);
}

namespace {

// Module __getattr__ of lazy exports; the function's data maps each name to
// the module that defines it.
py::object lazy_getattr(Args& a) {
    // Python calls a module's __getattr__ only after the ordinary lookup has failed, so this runs
    // for names that are not in the globals yet.
    py::object name = a[0];
    py::object exports = a.data();
    PyObject* module = PyDict_GetItemWithError(exports.ptr(), name.ptr());  // borrowed
    if (!module) {
        // A null result means either "no such key" or "lookup failed"; only the first may become
        // an AttributeError.
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object error = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat("module %R has no attribute %R", a.global("__name__").ptr(), name.ptr()));
        if (!error) throw py::error_already_set();
        error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(error);
        py::setattr(error, "name", name);
        raise(error);
    }
    // If this import throws, nothing has been stored, so the next access tries again.
    py::object value = import_from(text(module).c_str(), text(name).c_str());
    py::object globals = a.function().attr("__globals__");
    // Storing the value in the module's globals makes later accesses find it directly, without
    // coming back through __getattr__.
    if (PyObject_SetItem(globals.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return value;
}

// Module __dir__: the defined names and the lazy ones not loaded yet.
py::object lazy_dir(Args& a) {
    // Building a set from the globals takes their keys; adding the export map's keys then leaves
    // one entry for a lazy name that has already been loaded.
    py::object names = py::reinterpret_steal<py::object>(PySet_New(a.function().attr("__globals__").ptr()));
    if (!names) throw py::error_already_set();
    names.attr("update")(a.data());
    py::list listed(names);
    listed.attr("sort")();
    return listed;
}

}  // namespace

// Resolves a lazy export for code that looks names up in a globals dict, where Python itself would
// not consult the module's __getattr__. A null object means "not a lazy export", which keeps that
// answer apart from a failed import, which throws.
py::object detail::lazy_global(py::handle globals, py::handle key) {
    if (!PyDict_Check(globals.ptr())) return py::object();
    PyObject* hook = PyDict_GetItemWithError(globals.ptr(), name("__getattr__").ptr());  // borrowed
    if (!hook) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    if (!detail::is_toolkit_function(hook)) return py::object();
    const FunctionSpec& spec = detail::function_spec(hook);
    // Accepts only the hook installed by lazy_from_import, recognised by its function address; a
    // module's own __getattr__ is left alone.
    if (spec.impl.kind != Impl::Sync || spec.impl.sync != &lazy_getattr || !spec.data) return py::object();
    // Membership is tested first because the hook raises AttributeError for an unknown name,
    // whereas this function has to answer with a null object.
    int lazy = PyDict_Contains(spec.data.ptr(), key.ptr());
    if (lazy < 0) throw py::error_already_set();
    if (!lazy) return py::object();
    // The hook also binds the value in its module's globals, so the next plain lookup succeeds.
    return py::reinterpret_borrow<py::object>(hook)(key);
}

void Scope::lazy_from_import(std::initializer_list<LazyExport> exports) {
    // A second call would rebind __getattr__ and __dir__ to a new map and lose the names of the
    // first.
    if (lazy_declared_) throw std::logic_error(module_name() + ": lazy exports are declared once per module");
    lazy_declared_ = true;
    py::dict names;
    for (const LazyExport& e : exports)
        for (const char* n : e.names) {
            // Inverts the declaration: an export of X and Y from module "a.b" becomes {"X": "a.b",
            // "Y": "a.b"}. A name listed twice keeps the last module.
            py::object k = key(n);
            names[k] = py::str(e.module);
            // Bound by an earlier run of the body (a reload): read anew.
            if (PyDict_Check(ns_.ptr()) && PyDict_DelItem(ns_.ptr(), k.ptr()) < 0) {
                // KeyError is the normal case on a first run, when the name was never bound.
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
            }
        }
    // Both functions hold the same map as their data, so lookup and listing agree on the lazy
    // names.
    def("__getattr__", {Param("name")}, lazy_getattr, nullptr, py::handle(), names);
    def("__dir__", {}, lazy_dir, nullptr, py::handle(), names);
}

// Creates the function without binding it. Inside a class body it receives the class cell, which
// is still empty and is filled by ClassBuilder::finish(). The qualified name is prefix plus name:
// "Outer.Inner." and "run" give "Outer.Inner.run".
py::object Scope::fn(const char* fname, Params params, Impl impl, const char* doc, py::handle returns,
                     py::handle data) {
    FunctionSpec spec{
        fname,
        qualprefix_ + fname,
        module_name(),
        std::move(params),
        impl,
        doc,
        py::reinterpret_borrow<py::object>(returns),
        globals_,
        classcell_,
        py::reinterpret_borrow<py::object>(data),
    };
    return make_function(std::move(spec));
}

// Returns the object that was bound, so for the special names below the caller gets the
// staticmethod or classmethod wrapper, not the bare function.
py::object Scope::def(const char* fname, Params params, Impl impl, const char* doc, py::handle returns,
                      py::handle data) {
    py::object f = fn(fname, std::move(params), impl, doc, returns, data);
    // type.__new__ makes these implicit static/class methods only for Python
    // functions; do the same for ours.
    if (classcell_) {
        std::string_view n(fname);
        if (n == "__new__") {
            f = py::reinterpret_borrow<py::object>(type(PyStaticMethod_Type))(f);
        } else if (n == "__init_subclass__" || n == "__class_getitem__") {
            f = py::reinterpret_borrow<py::object>(type(PyClassMethod_Type))(f);
        }
    }
    set(fname, f);
    return f;
}

// Binds whatever the decorator returns, which need not be a function.
py::object Scope::decorated(py::handle decorator, const char* fname, Params params, Impl impl, const char* doc,
                            py::handle returns) {
    py::object f = py::reinterpret_borrow<py::object>(decorator)(fn(fname, std::move(params), impl, doc, returns));
    set(fname, f);
    return f;
}

// abstractmethod only marks the function; instantiation is blocked only if the class's metaclass
// is ABCMeta or derives from it.
py::object Scope::abstract_method(const char* fname, Params params, Impl impl, const char* doc,
                                  py::handle returns) {
    return decorated(import_from("abc", "abstractmethod"), fname, std::move(params), impl, doc, returns);
}

py::object Scope::class_method(const char* fname, Params params, Impl impl, const char* doc, py::handle returns) {
    return decorated(reinterpret_cast<PyObject*>(&PyClassMethod_Type), fname, std::move(params), impl, doc, returns);
}

py::object Scope::static_method(const char* fname, Params params, Impl impl, const char* doc,
                                py::handle returns) {
    return decorated(reinterpret_cast<PyObject*>(&PyStaticMethod_Type), fname, std::move(params), impl, doc,
                     returns);
}

py::object Scope::property(const char* pname, SyncImpl getter, SyncImpl setter, const char* doc) {
    // Getter and setter both carry the property's name. Without a setter, fset is None and
    // assignment raises AttributeError; no deleter is given, so deletion does too.
    py::object fget = fn(pname, {Param("self")}, getter, doc);
    py::object fset = setter ? fn(pname, {Param("self"), Param("value")}, setter) : py::none();
    py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    set(pname, prop);
    return prop;
}

// Only opens the class body; the class exists and is bound in this scope once finish() is called
// on the builder.
ClassBuilder Scope::cls(const char* cname, py::object bases, py::dict kwds, const char* doc) {
    return ClassBuilder(*this, cname, std::move(bases), std::move(kwds), doc);
}

// ---------------------------------------------------------------- ClassBuilder

namespace {

py::object new_cell() {
    PyObject* c = PyCell_New(nullptr);
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(c);
}

}  // namespace

// The base Scope starts with None as its namespace because the real one comes from the metaclass.
// Nothing may be set before ns_ is assigned below. The new cell is shared by the methods defined
// in the body.
ClassBuilder::ClassBuilder(const Scope& parent, const char* cname, py::object bases, py::dict kwds, const char* doc)
    : Scope(py::none(), parent.globals(), parent.qualprefix() + cname + ".", new_cell()),
      parent_ns_(parent.ns()),
      name_(cname),
      orig_bases_(py::tuple(bases)),
      kwds_(std::move(kwds)) {
    py::object types = import("types");
    // resolve_bases returns its argument unchanged when no base was replaced; finish() relies on
    // the difference to decide on __orig_bases__.
    bases_ = types.attr("resolve_bases")(orig_bases_);
    // Picks the most derived metaclass, calls its __prepare__, and returns the keywords with
    // "metaclass" removed, so the keywords are taken back from the result as well.
    py::tuple prepared = types.attr("prepare_class")(py::str(name_), bases_, kwds_);
    meta_ = prepared[0];
    ns_ = prepared[1];
    kwds_ = prepared[2];
    set("__module__", py::str(parent.module_name()));
    set("__qualname__", py::str(parent.qualprefix() + name_));
    if (doc) set("__doc__", py::str(doc));
}

// Annotations gather in their own dict, in declaration order, and reach the namespace only in
// finish(). Used alone, this declares a name without giving it a value.
void ClassBuilder::annotate(const char* aname, py::handle type) {
    if (PyDict_SetItem(annotations_.ptr(), key(aname).ptr(), type.ptr()) < 0) throw py::error_already_set();
}

void ClassBuilder::field(const char* fname, py::handle type, py::handle default_value) {
    annotate(fname, type);
    set(fname, default_value);
}

py::object ClassBuilder::finish() {
    if (PyDict_Size(annotations_.ptr()) > 0) set("__annotations__", annotations_);
    set("__classcell__", classcell_);
    // As __build_class__ does: keep the bases as written when
    // __mro_entries__ replaced some of them.
    if (!orig_bases_.equal(bases_)) set("__orig_bases__", orig_bases_);
    // PyTuple_Pack takes its own references, so the temporary name string may die at the end of
    // this statement.
    PyObject* call_args = PyTuple_Pack(3, py::str(name_).ptr(), bases_.ptr(), ns_.ptr());
    if (!call_args) throw py::error_already_set();
    py::object args = py::reinterpret_steal<py::object>(call_args);
    // type.__new__ removes __classcell__ from the namespace it copies and stores the new class in
    // the cell, which completes the methods made earlier. Remaining keywords reach the metaclass
    // and, through type.__new__, __init_subclass__.
    PyObject* made = PyObject_Call(meta_.ptr(), args.ptr(), kwds_.ptr());
    if (!made) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(made);
    // A metaclass that built the class without passing __classcell__ on to
    // type.__new__ leaves the cell empty; the methods still need it.
    if (PyType_Check(made) && PyCell_GET(classcell_.ptr()) == nullptr) PyCell_Set(classcell_.ptr(), made);
    // The parent is touched last, so a metaclass that raises leaves the name there unchanged.
    if (PyObject_SetItem(parent_ns_.ptr(), key(name_.c_str()).ptr(), made) < 0) throw py::error_already_set();
    return result;
}

// ---------------------------------------------------------------- add_method

py::object add_method(py::handle cls, const char* mname, Params params, Impl impl, const char* doc,
                      py::handle returns) {
    // The class already exists, so its cell is filled at once instead of waiting for a finish().
    py::object cell = new_cell();
    PyCell_Set(cell.ptr(), cls.ptr());
    std::string module = text(cls.attr("__module__"));
    std::string qualname = text(cls.attr("__qualname__")) + "." + mname;
    py::object modules = import("sys").attr("modules");
    py::object mod = modules.attr("get")(py::str(module));
    // If the class's module is not in sys.modules, the function gets a fresh, empty globals dict.
    py::object globals = mod.is_none() ? py::object(py::dict()) : py::object(mod.attr("__dict__"));
    FunctionSpec spec{mname,
                      qualname,
                      module,
                      std::move(params),
                      impl,
                      doc,
                      py::reinterpret_borrow<py::object>(returns),
                      globals,
                      cell,
                      py::object()};
    py::object f = make_function(std::move(spec));
    // Setting the attribute on the type, not in its dict, lets Python invalidate its method caches
    // and update slots for special names.
    py::setattr(cls, mname, f);
    return f;
}

}  // namespace rt
