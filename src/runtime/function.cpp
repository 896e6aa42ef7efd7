// The toolkit's function type: the Python face of every C++ function and
// method.
//
// A function object binds a declared signature exactly as CPython binds the
// arguments of a `def` (ceval's initialize_locals, with the same TypeError
// texts), binds as a method through __get__, and carries what introspection
// expects of a Python function: writable __name__/__qualname__/__module__/
// __doc__, a real __dict__, a lazy __signature__, __annotations__,
// __defaults__, __kwdefaults__, __globals__, and a stand-in __code__ whose
// flags tell inspect, asyncio and unittest.mock whether it is a coroutine or
// an async-generator function.
#include <cxxabi.h>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "detail.hpp"

#include <structmember.h>  // PyMemberDef, T_OBJECT (needs Python.h first)

namespace rt {

namespace {

// ---------------------------------------------------------------- the object

// What binding needs, computed once when the function is made so that a call
// does no parsing of the Params.
//
// "Code order" is CPython's order of locals: positional parameters, then
// keyword-only ones (then *args, **kwargs). "Slot order" is the order of
// Args: the declaration order (positional, *args, keyword-only, **kwargs).
struct Data {
    explicit Data(FunctionSpec s) : spec(std::move(s)) {}

    FunctionSpec spec;

    Py_ssize_t npos = 0;      // positional parameters (co_argcount)
    Py_ssize_t nposonly = 0;  // of which positional-only
    Py_ssize_t nkwonly = 0;   // keyword-only parameters
    Py_ssize_t total = 0;     // npos + nkwonly: the parameters a keyword can name
    Py_ssize_t nslots = 0;    // size of Args
    Py_ssize_t first_default = 0;  // first positional parameter with a default (npos if none)
    Py_ssize_t varargs_slot = -1;  // slot of *args, or -1
    Py_ssize_t varkw_slot = -1;    // slot of **kwargs, or -1

    std::vector<py::object> names;     // code order, interned
    std::vector<Py_ssize_t> slot_of;   // code order -> slot
    std::vector<py::object> defaults;  // code order; null where there is none
    std::vector<std::string> slot_names;  // slot order, for Args::get and __code__

    py::object defaults_tuple;    // __defaults__ (None when there are none)
    py::object kwdefaults_dict;   // __kwdefaults__ (None when there are none)
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;         // __dict__ (tp_dictoffset)
    PyObject* weakreflist;  // tp_weaklistoffset
    PyObject* name;         // __name__ (str)
    PyObject* qualname;     // __qualname__ (str)
    PyObject* module;       // __module__
    PyObject* doc;          // __doc__
    PyObject* signature;    // __signature__: null until built or set
    PyObject* annotations;  // __annotations__: null until built or set
    PyObject* code;         // __code__: null until built
    Data* data;
};

PyTypeObject function_type_object = {PyVarObject_HEAD_INIT(nullptr, 0)};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

bool is_function(PyObject* o) { return o && Py_TYPE(o) == &function_type_object; }

Data& data_of(py::handle function) {
    if (!is_function(function.ptr())) throw py::type_error("expected a toolkit function object");
    return *as_function(function.ptr())->data;
}

py::object interned(const std::string& s) {
    PyObject* o = PyUnicode_InternFromString(s.c_str());
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Drops a reference held in a C++ member the way Py_CLEAR does: the member
// is null before the old value's destructor can run Python code.
void clear(py::object& o) {
    py::object old = std::move(o);
}

// ---------------------------------------------------------------- making

// Checks the Params as the compiler checks a `def` header and fills the
// binding tables.
void prepare(Data& d) {
    enum State { Positional, KeywordOnly, Done } state = Positional;
    bool seen_posonly = false;
    bool bare_star = false;
    std::vector<const Param*> positional, kwonly;
    const Param* varargs = nullptr;
    const Param* varkw = nullptr;
    const std::string& fname = d.spec.name;

    auto fail = [&](const std::string& what) { throw py::value_error(fname + "(): " + what); };

    for (const Param& p : d.spec.params) {
        if (state == Done) fail("no parameter may follow **" + varkw->name);
        switch (p.kind) {
        case Param::Normal:
            if (p.name.empty()) fail("a parameter has no name");
            if (state == Positional) {
                if (!p.has_default && !positional.empty() && positional.back()->has_default)
                    fail("non-default argument '" + p.name + "' follows default argument");
                positional.push_back(&p);
            } else {
                kwonly.push_back(&p);
                bare_star = false;
            }
            break;
        case Param::PosOnlyMarker:
            if (state != Positional || seen_posonly) fail("'/' must come once, before '*'");
            if (positional.empty()) fail("at least one argument must precede /");
            seen_posonly = true;
            d.nposonly = static_cast<Py_ssize_t>(positional.size());
            break;
        case Param::KwOnlyMarker:
        case Param::VarPositional:
            if (state != Positional) fail("* argument may appear only once");
            state = KeywordOnly;
            if (p.kind == Param::KwOnlyMarker) {
                bare_star = true;
            } else {
                if (p.name.empty()) fail("*args has no name");
                if (p.has_default) fail("*" + p.name + " cannot have a default");
                varargs = &p;
            }
            break;
        case Param::VarKeyword:
            if (p.name.empty()) fail("**kwargs has no name");
            if (p.has_default) fail("**" + p.name + " cannot have a default");
            varkw = &p;
            state = Done;
            break;
        }
    }
    if (bare_star) fail("named arguments must follow bare *");

    d.npos = static_cast<Py_ssize_t>(positional.size());
    d.nkwonly = static_cast<Py_ssize_t>(kwonly.size());
    d.total = d.npos + d.nkwonly;
    d.nslots = d.total + (varargs ? 1 : 0) + (varkw ? 1 : 0);
    if (varargs) d.varargs_slot = d.npos;
    if (varkw) d.varkw_slot = d.nslots - 1;

    // Slot order is declaration order.
    for (const Param& p : d.spec.params)
        if (p.kind == Param::Normal || p.kind == Param::VarPositional || p.kind == Param::VarKeyword)
            d.slot_names.push_back(p.name);
    for (std::size_t i = 0; i < d.slot_names.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (d.slot_names[i] == d.slot_names[j]) fail("duplicate argument '" + d.slot_names[i] + "'");

    d.first_default = d.npos;
    py::list pos_defaults;
    for (Py_ssize_t j = 0; j < d.npos; ++j) {
        const Param& p = *positional[j];
        d.names.push_back(interned(p.name));
        d.slot_of.push_back(j);
        d.defaults.push_back(p.has_default ? p.default_value : py::object());
        if (p.has_default) {
            if (d.first_default == d.npos) d.first_default = j;
            pos_defaults.append(p.default_value);
        }
    }
    py::dict kw_defaults;
    for (Py_ssize_t k = 0; k < d.nkwonly; ++k) {
        const Param& p = *kwonly[k];
        d.names.push_back(interned(p.name));
        d.slot_of.push_back(d.npos + (varargs ? 1 : 0) + k);
        d.defaults.push_back(p.has_default ? p.default_value : py::object());
        if (p.has_default) kw_defaults[d.names.back()] = p.default_value;
    }
    d.defaults_tuple = pos_defaults.empty() ? py::object(py::none()) : py::object(py::tuple(pos_defaults));
    d.kwdefaults_dict = kw_defaults.empty() ? py::object(py::none()) : py::object(kw_defaults);
}

// ---------------------------------------------------------------- binding errors

// CPython's format_missing: "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
void raise_missing(FunctionObject* f, const char* kind, const py::object* values, Py_ssize_t start,
                   Py_ssize_t end) {
    const Data& d = *f->data;
    std::vector<py::object> missing;
    for (Py_ssize_t j = start; j < end; ++j)
        if (!values[d.slot_of[j]]) missing.push_back(py::repr(d.names[j]));
    const Py_ssize_t n = static_cast<Py_ssize_t>(missing.size());
    py::object listed;
    if (n == 1) {
        listed = missing[0];
    } else if (n == 2) {
        listed = py::str("{} and {}").format(missing[0], missing[1]);
    } else {
        py::list head;
        for (Py_ssize_t j = 0; j < n - 2; ++j) head.append(missing[j]);
        listed = py::str("{}, {}, and {}").format(py::str(", ").attr("join")(head), missing[n - 2], missing[n - 1]);
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", f->qualname, n, kind,
                 n == 1 ? "" : "s", listed.ptr());
}

// CPython's too_many_positional.
void raise_too_many(FunctionObject* f, Py_ssize_t given, const py::object* values) {
    const Data& d = *f->data;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t j = d.npos; j < d.total; ++j)
        if (values[d.slot_of[j]]) ++kwonly_given;
    const Py_ssize_t defcount = d.npos - d.first_default;
    bool plural;
    py::object sig;
    if (defcount) {
        plural = true;
        sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("from %zd to %zd", d.npos - defcount, d.npos));
    } else {
        plural = d.npos != 1;
        sig = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%zd", d.npos));
    }
    if (!sig) return;
    py::object kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = py::reinterpret_steal<py::object>(
            PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)", given != 1 ? "s" : "",
                                 kwonly_given, kwonly_given != 1 ? "s" : ""));
    } else {
        kwonly_sig = py::str("");
    }
    if (!kwonly_sig) return;
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname, sig.ptr(),
                 plural ? "s" : "", given, kwonly_sig.ptr(), given == 1 && !kwonly_given ? "was" : "were");
}

// CPython's positional_only_passed_as_keyword: true (error set) when some
// keywords name positional-only parameters.
bool raise_posonly_as_keyword(FunctionObject* f, PyObject* kwnames) {
    const Data& d = *f->data;
    py::list conflicts;
    const Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < d.nposonly; ++k) {
        for (Py_ssize_t i = 0; i < kwcount; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            int eq = key == d.names[k].ptr() ? 1 : PyObject_RichCompareBool(d.names[k].ptr(), key, Py_EQ);
            if (eq < 0) return true;
            if (eq) conflicts.append(key);
        }
    }
    if (conflicts.empty()) return false;
    py::object joined = py::str(", ").attr("join")(conflicts);
    PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                 f->qualname, joined.ptr());
    return true;
}

// ---------------------------------------------------------------- calling

// Binds the call's arguments into `values` (slot order), following CPython's
// initialize_locals step by step so that the same call fails with the same
// message. Returns false with a Python error set.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, py::object* values) {
    const Data& d = *f->data;

    // Positional arguments into the positional parameters (slot j is code
    // index j for positional parameters).
    const Py_ssize_t n = std::min(nargs, d.npos);
    for (Py_ssize_t j = 0; j < n; ++j) values[j] = py::reinterpret_borrow<py::object>(args[j]);

    // The rest into *args.
    if (d.varargs_slot >= 0) {
        PyObject* rest = PyTuple_New(nargs - n);
        if (!rest) return false;
        for (Py_ssize_t j = n; j < nargs; ++j) PyTuple_SET_ITEM(rest, j - n, Py_NewRef(args[j]));
        values[d.varargs_slot] = py::reinterpret_steal<py::object>(rest);
    }

    PyObject* kwdict = nullptr;
    if (d.varkw_slot >= 0) {
        kwdict = PyDict_New();
        if (!kwdict) return false;
        values[d.varkw_slot] = py::reinterpret_steal<py::object>(kwdict);
    }

    // Keywords: a positional-or-keyword or keyword-only parameter of that
    // name, else **kwargs (which also takes names of positional-only
    // parameters and of *args/**kwargs themselves), else an error.
    if (kwnames) {
        const Py_ssize_t kwcount = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < kwcount; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            PyObject* value = args[nargs + i];
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t j = d.nposonly;
            // Names are interned, so an identity match is the common case.
            while (j < d.total && d.names[j].ptr() != key) ++j;
            if (j == d.total) {
                for (j = d.nposonly; j < d.total; ++j) {
                    int eq = PyObject_RichCompareBool(key, d.names[j].ptr(), Py_EQ);
                    if (eq < 0) return false;
                    if (eq) break;
                }
            }
            if (j == d.total) {
                if (!kwdict) {
                    if (d.nposonly && raise_posonly_as_keyword(f, kwnames)) return false;
                    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                    return false;
                }
                if (PyDict_SetItem(kwdict, key, value) < 0) return false;
                continue;
            }
            py::object& slot = values[d.slot_of[j]];
            if (slot) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                return false;
            }
            slot = py::reinterpret_borrow<py::object>(value);
        }
    }

    if (nargs > d.npos && d.varargs_slot < 0) {
        raise_too_many(f, nargs, values);
        return false;
    }

    // Missing positional parameters: an error before the defaults, else the
    // defaults fill the gaps.
    if (nargs < d.npos) {
        const Py_ssize_t m = d.first_default;
        for (Py_ssize_t j = nargs; j < m; ++j) {
            if (!values[j]) {
                raise_missing(f, "positional", values, 0, m);
                return false;
            }
        }
        for (Py_ssize_t j = std::max(n, m); j < d.npos; ++j) {
            if (!values[j]) {
                // Null only after tp_clear emptied the defaults.
                if (!d.defaults[j]) {
                    raise_missing(f, "positional", values, 0, d.npos);
                    return false;
                }
                values[j] = d.defaults[j];
            }
        }
    }

    if (d.nkwonly) {
        bool missing = false;
        for (Py_ssize_t j = d.npos; j < d.total; ++j) {
            py::object& slot = values[d.slot_of[j]];
            if (slot) continue;
            if (d.defaults[j]) {
                slot = d.defaults[j];
            } else {
                missing = true;
            }
        }
        if (missing) {
            raise_missing(f, "keyword-only", values, d.npos, d.total);
            return false;
        }
    }
    return true;
}

// Py_EnterRecursiveCall as the interpreter inlines it for its own builtins:
// one counter step per call, and the exported check only near the limit.
bool enter_recursive_call(PyThreadState* ts) {
    if (ts->recursion_remaining-- > 0) return true;
    ++ts->recursion_remaining;
    return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}

// Runs a sync body. A daemon thread that CPython 3.11 ends at exit
// (pthread_exit while it waits for the GIL, somewhere in the body) unwinds
// through here without the GIL while the main thread finalizes: the function
// and the arguments are left, not released (rt::abandon).
// The handler catches that unwind alone (so a body's errors pass at no
// cost), by a reference UBSan would report as bound to null: glibc's unwind
// has no C++ object behind it. So the sanitized build keeps the function
// apart, without that check (inlined, it would take its caller's).
#ifdef __SANITIZE_ADDRESS__
#define RT_UNWIND_HANDLER __attribute__((noinline, no_sanitize("null")))
#else
#define RT_UNWIND_HANDLER
#endif
RT_UNWIND_HANDLER PyObject* run_sync(const Impl& impl, Args& a) {
    try {
        py::object r = impl.sync(a);
        // A body that returns a null object ("return {};") returns None.
        return r ? r.release().ptr() : Py_NewRef(Py_None);
    } catch (abi::__forced_unwind&) {
        a.abandon();
        throw;
    }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    PyThreadState* ts = _PyThreadState_UncheckedGet();
    if (!enter_recursive_call(ts)) return nullptr;
    PyObject* result = nullptr;
    try {
        const Data& d = *f->data;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Args a(static_cast<std::size_t>(d.nslots), py::reinterpret_borrow<py::object>(self));
        py::object* values = a.slots();
        bool bound;
        if (!kwnames && nargs == d.npos && d.nslots == d.npos) {
            // Every parameter given by position, nothing else declared: the
            // common method call binds by copying.
            for (Py_ssize_t j = 0; j < nargs; ++j) values[j] = py::reinterpret_borrow<py::object>(args[j]);
            bound = true;
        } else {
            bound = bind(f, args, nargs, kwnames, values);
        }
        if (bound) {
            const Impl& impl = d.spec.impl;
            switch (impl.kind) {
            case Impl::Sync:
                result = run_sync(impl, a);
                break;
            case Impl::Async: {
                // The body does not run yet: the frame, holding the Args,
                // waits at its initial suspend point for the first send().
                Coro c = impl.coro(std::move(a));
                py::handle name = f->name, qualname = f->qualname;
                result = detail::wrap_coroutine(c.release(), name, qualname).release().ptr();
                break;
            }
            case Impl::Gen: {
                AsyncGen g = impl.gen(std::move(a));
                py::handle name = f->name, qualname = f->qualname;
                result = detail::wrap_async_generator(g.release(), name, qualname).release().ptr();
                break;
            }
            }
        }
    } catch (...) {
        // A daemon thread ended by the interpreter's finalisation unwinds
        // through here; swallowing that unwind aborts the process. The
        // thread state is not touched: finalization frees it.
        pass_forced_unwind();
        set_error_from_current_exception();
        result = nullptr;
    }
    ++ts->recursion_remaining;
    return result;
}

// ---------------------------------------------------------------- lazy attributes

py::object build_signature(FunctionObject* f) {
    const Data& d = *f->data;
    py::object inspect = import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    bool posonly_left = d.nposonly > 0;
    Py_ssize_t positional_seen = 0;
    bool after_star = false;
    py::list params;
    for (const Param& p : d.spec.params) {
        const char* kind = nullptr;
        switch (p.kind) {
        case Param::Normal:
            if (after_star) {
                kind = "KEYWORD_ONLY";
            } else {
                kind = posonly_left && positional_seen < d.nposonly ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD";
                ++positional_seen;
            }
            break;
        case Param::PosOnlyMarker:
            continue;
        case Param::KwOnlyMarker:
            after_star = true;
            continue;
        case Param::VarPositional:
            after_star = true;
            kind = "VAR_POSITIONAL";
            break;
        case Param::VarKeyword:
            kind = "VAR_KEYWORD";
            break;
        }
        params.append(parameter(py::str(p.name), parameter.attr(kind),
                                py::arg("default") = p.has_default && p.default_value ? p.default_value : empty,
                                py::arg("annotation") = p.annotation ? p.annotation : empty));
    }
    py::object returns = d.spec.returns ? d.spec.returns : inspect.attr("Signature").attr("empty");
    return inspect.attr("Signature")(params, py::arg("return_annotation") = returns);
}

py::object build_annotations(FunctionObject* f) {
    const Data& d = *f->data;
    py::dict ann;
    for (const Param& p : d.spec.params)
        if (p.annotation && !p.name.empty()) ann[py::str(p.name)] = p.annotation;
    if (d.spec.returns) ann["return"] = d.spec.returns;
    return ann;
}

// A code object that is never run: compiled from a template header with
// placeholder names (a parameter may be called anything, even a keyword),
// then renamed. Its flags (CO_COROUTINE, CO_ASYNC_GENERATOR, CO_VARARGS,
// CO_VARKEYWORDS) and counts are what inspect reads.
py::object build_code(FunctionObject* f) {
    const Data& d = *f->data;
    const Impl::Kind kind = d.spec.impl.kind;
    std::string src = kind == Impl::Sync ? "def _(" : "async def _(";
    std::size_t slot = 0;
    bool first = true;
    for (const Param& p : d.spec.params) {
        if (!first) src += ", ";
        first = false;
        switch (p.kind) {
        case Param::Normal:
            src += "_" + std::to_string(slot++);
            break;
        case Param::PosOnlyMarker:
            src += "/";
            break;
        case Param::KwOnlyMarker:
            src += "*";
            break;
        case Param::VarPositional:
            src += "*_" + std::to_string(slot++);
            break;
        case Param::VarKeyword:
            src += "**_" + std::to_string(slot++);
            break;
        }
    }
    src += kind == Impl::Gen ? "):\n    yield\n" : "):\n    pass\n";

    std::string filename = "<" + d.spec.module + ">";
    PyObject* compiled = Py_CompileString(src.c_str(), filename.c_str(), Py_file_input);
    if (!compiled) throw py::error_already_set();
    py::object module_code = py::reinterpret_steal<py::object>(compiled);
    py::object template_code;
    for (py::handle c : py::tuple(module_code.attr("co_consts")))
        if (PyCode_Check(c.ptr())) template_code = py::reinterpret_borrow<py::object>(c);
    if (!template_code) throw std::logic_error("the code template compiled to no function");

    py::list varnames;
    for (py::handle v : py::tuple(template_code.attr("co_varnames"))) {
        std::string s = py::str(v).cast<std::string>();
        varnames.append(py::str(d.slot_names.at(std::stoul(s.substr(1)))));
    }
    return template_code.attr("replace")(py::arg("co_name") = py::reinterpret_borrow<py::object>(f->name),
                                         py::arg("co_qualname") = py::reinterpret_borrow<py::object>(f->qualname),
                                         py::arg("co_varnames") = py::tuple(varnames));
}

// ---------------------------------------------------------------- type slots

void clear_data(Data& d) {
    for (Param& p : d.spec.params) {
        clear(p.default_value);
        clear(p.annotation);
    }
    clear(d.spec.returns);
    clear(d.spec.globals);
    clear(d.spec.classcell);
    clear(d.spec.data);
    for (py::object& o : d.defaults) clear(o);
    clear(d.defaults_tuple);
    clear(d.kwdefaults_dict);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    if (Data* d = f->data) {
        for (const Param& p : d->spec.params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(d->spec.returns.ptr());
        Py_VISIT(d->spec.globals.ptr());
        Py_VISIT(d->spec.classcell.ptr());
        Py_VISIT(d->spec.data.ptr());
        for (const py::object& o : d->defaults) Py_VISIT(o.ptr());
        Py_VISIT(d->defaults_tuple.ptr());
        Py_VISIT(d->kwdefaults_dict.ptr());
    }
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    if (f->data) clear_data(*f->data);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    delete f->data;
    f->data = nullptr;
    PyObject_GC_Del(self);
}

// As a Python function: unbound on the class, a bound method on an instance.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled by reference: pickle imports __module__ and follows __qualname__.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Wraps a getter body so that C++ exceptions become Python errors.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

using FunctionNames = detail::NameSlots<FunctionObject>;

// An attribute built on first use and kept in `slot`.
template <class Build>
PyObject* built_once(PyObject*& slot, Build&& build) {
    if (!slot) {
        PyObject* built = guarded([&] { return build().release().ptr(); });
        if (!built) return nullptr;
        slot = built;
    }
    return Py_NewRef(slot);
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return built_once(f->signature, [f] { return build_signature(f); });
}

// Settable like any function attribute; deleting it brings back the
// signature built from the declared parameters.
int set_signature(PyObject* self, PyObject* value, void*) {
    Py_XSETREF(as_function(self)->signature, Py_XNewRef(value));
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return built_once(f->annotations, [f] { return build_annotations(f); });
}

// As CPython's func_set_annotations: a dict, or None/del for an empty one.
int set_annotations(PyObject* self, PyObject* value, void*) {
    FunctionObject* f = as_function(self);
    if (value == nullptr || value == Py_None) {
        PyObject* empty = PyDict_New();
        if (!empty) return -1;
        Py_XSETREF(f->annotations, empty);
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_NewRef(value));
    return 0;
}

PyObject* get_code(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    return built_once(f->code, [f] { return build_code(f); });
}

PyObject* object_or_none(const py::object& o) { return Py_NewRef(o ? o.ptr() : Py_None); }

PyObject* get_defaults(PyObject* self, void*) { return object_or_none(as_function(self)->data->defaults_tuple); }

PyObject* get_kwdefaults(PyObject* self, void*) { return object_or_none(as_function(self)->data->kwdefaults_dict); }

PyObject* get_globals(PyObject* self, void*) {
    const py::object& g = as_function(self)->data->spec.globals;
    if (!g) {
        PyErr_SetString(PyExc_AttributeError, "'compiled_function' object has no attribute '__globals__'");
        return nullptr;
    }
    return Py_NewRef(g.ptr());
}

// asyncio.iscoroutinefunction() also accepts asyncio's marker; bound methods
// forward the lookup to __func__, so methods are seen as async too.
PyObject* get_is_coroutine(PyObject* self, void*) {
    if (as_function(self)->data->spec.impl.kind != Impl::Async) {
        PyErr_SetString(PyExc_AttributeError, "'compiled_function' object has no attribute '_is_coroutine'");
        return nullptr;
    }
    return guarded([] { return import_from("asyncio.coroutines", "_is_coroutine").release().ptr(); });
}

PyGetSetDef function_getset[] = {
    {"__name__", FunctionNames::get_name, FunctionNames::set_name, nullptr, nullptr},
    {"__qualname__", FunctionNames::get_qualname, FunctionNames::set_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void ensure_ready() {
    PyTypeObject& t = function_type_object;
    if (t.tp_flags & Py_TPFLAGS_READY) return;
    // Named as compiled, since it is what tools see where they look for Python
    // code: inspect.getsource says "... expected, got compiled_function".
    t.tp_name = "vesk_agents._runtime.compiled_function";
    t.tp_doc = "A function whose body is C++.";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    t.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    t.tp_dealloc = function_dealloc;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_repr = function_repr;
    t.tp_descr_get = function_descr_get;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    detail::ready_type(t);
}

}  // namespace

// ---------------------------------------------------------------- public API

py::object local_function(const Args& a, const char* name, Params params, Impl impl, py::handle returns,
                          py::object data) {
    py::handle outer = a.function();
    return make_function(FunctionSpec{.name = name,
                                      .qualname = text(outer.attr("__qualname__")) + ".<locals>." + name,
                                      .module = text(outer.attr("__module__")),
                                      .params = std::move(params),
                                      .impl = impl,
                                      .doc = nullptr,
                                      .returns = py::reinterpret_borrow<py::object>(returns),
                                      .globals = outer.attr("__globals__"),
                                      .classcell = py::object(),
                                      .data = std::move(data)});
}

py::object make_function(FunctionSpec spec) {
    ensure_ready();
    if (spec.qualname.empty()) spec.qualname = spec.name;
    auto data = std::make_unique<Data>(std::move(spec));
    prepare(*data);
    const FunctionSpec& s = data->spec;
    py::object name = py::str(s.name);
    py::object qualname = py::str(s.qualname);
    py::object module = s.module.empty() ? py::object(py::none()) : py::object(py::str(s.module));
    py::object doc = s.doc ? py::object(py::str(s.doc)) : py::object(py::none());

    FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type_object);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->dict = nullptr;
    f->weakreflist = nullptr;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    f->doc = doc.release().ptr();
    f->signature = nullptr;
    f->annotations = nullptr;
    f->code = nullptr;
    f->data = data.release();
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::handle function_type() {
    ensure_ready();
    return reinterpret_cast<PyObject*>(&function_type_object);
}

namespace detail {

void init_function_type(py::handle module) {
    ensure_ready();
    if (PyModule_AddObjectRef(module.ptr(), "compiled_function", reinterpret_cast<PyObject*>(&function_type_object)) < 0)
        throw py::error_already_set();
}

const FunctionSpec& function_spec(py::handle function) { return data_of(function).spec; }

bool is_toolkit_function(py::handle o) { return is_function(o.ptr()); }

py::object function_name(py::handle function) {
    data_of(function);
    return py::reinterpret_borrow<py::object>(as_function(function.ptr())->name);
}

py::object function_qualname(py::handle function) {
    data_of(function);
    return py::reinterpret_borrow<py::object>(as_function(function.ptr())->qualname);
}

}  // namespace detail

// ---------------------------------------------------------------- Args

namespace {

FunctionObject* bound_function(const py::object& function) {
    if (!is_function(function.ptr())) throw py::type_error("these Args belong to no toolkit function");
    return as_function(function.ptr());
}

[[noreturn]] void raise_runtime(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    throw py::error_already_set();
}

}  // namespace

py::object Args::get(const char* param) const {
    FunctionObject* f = bound_function(function_);
    const std::vector<std::string>& names = f->data->slot_names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == param) return (*this)[i];
    PyErr_Format(PyExc_RuntimeError, "%U() has no parameter '%s'", f->qualname, param);
    throw py::error_already_set();
}

py::object Args::global(const char* global_name) const {
    FunctionObject* f = bound_function(function_);
    py::object key = py::reinterpret_borrow<py::object>(name(global_name));
    // The module's dict as it is now (so a mock.patch of the attribute is
    // seen), then the builtins of the running frame, as LOAD_GLOBAL does.
    if (const py::object& globals = f->data->spec.globals) {
        PyObject* v = PyDict_Check(globals.ptr()) ? PyDict_GetItemWithError(globals.ptr(), key.ptr())
                                                  : PyObject_GetItem(globals.ptr(), key.ptr());
        if (v) return PyDict_Check(globals.ptr()) ? py::reinterpret_borrow<py::object>(v)
                                                  : py::reinterpret_steal<py::object>(v);
        if (PyErr_Occurred()) {
            if (PyDict_Check(globals.ptr()) || !PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
        // A name the module exports lazily is a global once loaded.
        if (py::object v = detail::lazy_global(globals, key)) return v;
    }
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        if (PyObject* v = PyDict_GetItemWithError(builtins, key.ptr())) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    // NameError with .name set, as the interpreter raises it.
    py::object message = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("name '%U' is not defined", key.ptr()));
    if (!message) throw py::error_already_set();
    py::object error = py::reinterpret_borrow<py::object>(PyExc_NameError)(message);
    py::setattr(error, "name", key);
    PyErr_SetObject(PyExc_NameError, error.ptr());
    throw py::error_already_set();
}

py::object Args::defining_class() const {
    FunctionObject* f = bound_function(function_);
    const py::object& cell = f->data->spec.classcell;
    if (!cell || !PyCell_Check(cell.ptr())) raise_runtime("__class__ cell not found");
    PyObject* cls = PyCell_GET(cell.ptr());
    if (!cls) raise_runtime("empty __class__ cell");
    return py::reinterpret_borrow<py::object>(cls);
}

py::object Args::super_() const {
    FunctionObject* f = bound_function(function_);
    // As the zero-argument super(): the class cell and the first argument.
    const py::object& cell = f->data->spec.classcell;
    if (!cell || !PyCell_Check(cell.ptr())) raise_runtime("super(): __class__ cell not found");
    PyObject* cls = PyCell_GET(cell.ptr());
    if (!cls) raise_runtime("super(): empty __class__ cell");
    if (f->data->npos == 0 || size_ == 0 || !slots()[0]) raise_runtime("super(): no arguments");
    PyObject* s = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, slots()[0].ptr(),
                                               nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

py::object Args::data() const {
    FunctionObject* f = bound_function(function_);
    const py::object& d = f->data->spec.data;
    return d ? d : py::object(py::none());
}

}  // namespace rt
