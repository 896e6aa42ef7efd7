// Reading a platform async generator in a context of its own
// (rt::own_context_stream).
//
// A Python async generator that opens a span in a `with` block (ADK's
// Runner.run_async, the agent and model-call generators it iterates with
// `async for`, and a user's own model or tool generator inside those)
// attaches an OpenTelemetry context in the contextvars.Context of whoever
// steps it, and detaches it in the context that runs its clean-up. Two
// things make those differ. Nested generators are not closed when their
// parent is: `async for` leaves them suspended, and the loop's finaliser
// closes them later, in a task of its own. And a stream may be stepped by one
// task and closed by another (a consumer that reads in a second task, a stream
// dropped and closed by the loop). The token then belongs to another Context:
// "Failed to detach context" at ERROR, spans ended at collection, out of order.
//
// The stream here removes both causes. Every step of the platform iterator
// (its __anext__ call and every send, throw and close of the awaitable it
// returns) runs inside one Context: a copy of the caller's, taken when the
// stream is made, so the spans join the caller's trace. During each step the
// thread's async-generator hooks are this stream's:
// - firstiter notes (weakly) the generators of the owner's modules first
//   iterated there, and passes every generator on to the hook in force (the
//   event loop's, which still tracks them for shutdown_asyncgens);
// - the finalizer, which CPython keeps in each generator first iterated
//   there, whatever its module, closes that generator when its last
//   reference goes, at once and inside the Context, as CPython closes a
//   generator that has no finalizer (so its clean-up runs even where the
//   thread had no hooks at all: nest_asyncio's run, a loop stepped by hand).
//   A frame that iterated one and unwinds drops it right there: a stream
//   closed at its first final event closes ADK's model call, which lets go
//   of the user's model generator suspended inside it; a failure or
//   cancellation passes by generators suspended at a yield beside the
//   awaiting chain. Each is closed between its inner spans and its outer
//   ones. A generator someone still holds has references left, and is never
//   closed here.
// When the stream ends, however it ends (exhausted, closed by its consumer, a
// failure, a cancellation, dropped and closed by the loop in another task),
// it closes the noted generators still open, innermost first, and then the
// iterator itself, all inside that same Context: each `with` exits where it
// was entered, and the spans end in order.
#include <vector>

#include "detail.hpp"

namespace rt {

namespace detail {

namespace {

PyTypeObject ScopeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject StepType = {PyVarObject_HEAD_INIT(nullptr, 0)};

PyObject* s_ag_frame = nullptr;
PyObject* s_ag_running = nullptr;
PyObject* s_name = nullptr;
PyObject* s_throw = nullptr;
PyObject* s_close = nullptr;
PyObject* s_anext = nullptr;
PyObject* s_aclose = nullptr;

// The context the steps run in, the generators noted so far and, during a
// step, the hooks it stands between. Called as the firstiter hook.
struct ScopeObject {
    PyObject_HEAD
    PyObject* context;    // the contextvars.Context of every step
    PyObject* owner;      // str: module-name prefix of the generators to note and close
    PyObject* noted;      // list of weak references: owned generators first iterated in a step, oldest first
    PyObject* finalizer;  // the finalizer hook of the steps (a builtin bound to this scope)
    PyObject* saved;      // during a step: the thread's firstiter hook before it (owned), or null
    PyObject* saved_fin;  // during a step: the thread's finalizer hook before it (owned), or null
    PyObject* chained;    // during a step: the firstiter hook generators are passed on to, or null
    PyObject* loop_fin;   // the loop's finalizer hook in force at the last step, or null
    unsigned long thread;  // the thread of the last step: the loop's
    Py_ssize_t prune_at;   // length of `noted` at which dead and finished entries are dropped
};

// An awaitable whose every step runs inside its scope.
struct StepObject {
    PyObject_HEAD
    ScopeObject* scope;
    PyObject* it;       // the wrapped awaitable's iterator; null once it finished
    PyObject* pending;  // what the iterator yielded before this object took it over, or null
};

ScopeObject* as_scope(PyObject* o) { return reinterpret_cast<ScopeObject*>(o); }
StepObject* as_step(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

// ---------------------------------------------------------------- entering and leaving

// Enters the scope's Context and makes the scope the thread's firstiter
// hook. A nested scope (a stream read inside another's step) passes its
// generators on to the loop's hook, not to the outer scope: each notes only
// what was first iterated in its own steps.
PyObject* scope_finalize(PyObject* self, PyObject* gen);
PyMethodDef finalize_def = {"finalizer", scope_finalize, METH_O, "Closes a dropped generator in its stream's context."};

// The scope whose finalizer hook `hook` is, or null.
ScopeObject* scope_of_finalizer(PyObject* hook) {
    if (!hook || !PyCFunction_Check(hook)) return nullptr;
    if (reinterpret_cast<PyCFunctionObject*>(hook)->m_ml != &finalize_def) return nullptr;
    return as_scope(PyCFunction_GET_SELF(hook));
}

int enter(ScopeObject* s) {
    if (PyContext_Enter(s->context) < 0) return -1;
    PyThreadState* ts = PyThreadState_Get();
    PyObject* current = ts->async_gen_firstiter;
    PyObject* chained = current;
    if (current && Py_TYPE(current) == &ScopeType) chained = as_scope(current)->chained;
    PyObject* current_fin = ts->async_gen_finalizer;
    PyObject* loop_fin = current_fin;
    if (ScopeObject* outer = scope_of_finalizer(current_fin)) loop_fin = outer->loop_fin;
    s->saved = current;  // the thread's references move here
    s->saved_fin = current_fin;
    s->chained = Py_XNewRef(chained);
    if (loop_fin) Py_XSETREF(s->loop_fin, Py_NewRef(loop_fin));
    s->thread = PyThread_get_thread_ident();
    ts->async_gen_firstiter = Py_NewRef(reinterpret_cast<PyObject*>(s));
    ts->async_gen_finalizer = Py_NewRef(s->finalizer);
    return 0;
}

// Puts the hooks back and leaves the Context, keeping the step's error.
void leave(ScopeObject* s) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyThreadState* ts = PyThreadState_Get();
    PyObject* mine = ts->async_gen_firstiter;
    PyObject* mine_fin = ts->async_gen_finalizer;
    ts->async_gen_firstiter = s->saved;
    ts->async_gen_finalizer = s->saved_fin;
    s->saved = nullptr;
    s->saved_fin = nullptr;
    Py_XDECREF(mine);
    Py_XDECREF(mine_fin);
    Py_CLEAR(s->chained);
    if (PyContext_Exit(s->context) < 0) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(s));
    PyErr_Restore(type, value, tb);
}

struct Entered {
    ScopeObject* s;
    explicit Entered(ScopeObject* scope) : s(scope) {}
    ~Entered() { leave(s); }
};

// ---------------------------------------------------------------- the recorder

// True for an async generator whose ag_frame is gone (finished or closed).
// Errors count as open, so the generator stays noted.
bool finished(PyObject* gen) {
    PyObject* frame = PyObject_GetAttr(gen, s_ag_frame);
    if (!frame) {
        PyErr_Clear();
        return false;
    }
    bool done = frame == Py_None;
    Py_DECREF(frame);
    return done;
}

// Whether `gen` is a Python async generator whose code belongs to the
// owner's modules (its frame's globals' __name__ starts with the prefix).
bool owned(ScopeObject* s, PyObject* gen) {
    if (!PyAsyncGen_CheckExact(gen)) return false;
    PyObject* frame = PyObject_GetAttr(gen, s_ag_frame);
    if (!frame) {
        PyErr_Clear();
        return false;
    }
    bool result = false;
    if (PyFrame_Check(frame)) {
        PyObject* globals = PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame));
        PyObject* name = globals ? PyDict_GetItemWithError(globals, s_name) : nullptr;  // borrowed
        if (name && PyUnicode_Check(name)) {
            Py_ssize_t r = PyUnicode_Tailmatch(name, s->owner, 0, PY_SSIZE_T_MAX, -1);
            result = r == 1;
        }
        Py_XDECREF(globals);
        PyErr_Clear();
    }
    Py_DECREF(frame);
    return result;
}

// The generator a noted weak reference points to (borrowed), or null when
// it is gone.
PyObject* referent(PyObject* ref) {
    PyObject* g = PyWeakref_GetObject(ref);
    return g == Py_None ? nullptr : g;
}

// Drops the noted entries whose generator is gone or finished, so that a
// long run keeps only the open ones.
int prune(ScopeObject* s) {
    PyObject* kept = PyList_New(0);
    if (!kept) return -1;
    Py_ssize_t n = PyList_GET_SIZE(s->noted);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* ref = PyList_GET_ITEM(s->noted, i);
        PyObject* g = referent(ref);
        if (g && !finished(g) && PyList_Append(kept, ref) < 0) {
            Py_DECREF(kept);
            return -1;
        }
    }
    Py_SETREF(s->noted, kept);
    Py_ssize_t left = PyList_GET_SIZE(kept);
    s->prune_at = left * 2 > 32 ? left * 2 : 32;
    return 0;
}

// firstiter(gen): notes the generator, then hands it to the hook in force.
PyObject* scope_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    ScopeObject* s = as_scope(self);
    PyObject* gen = nullptr;
    if ((kwargs && PyDict_GET_SIZE(kwargs)) || !PyArg_UnpackTuple(args, "firstiter", 1, 1, &gen)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "firstiter() takes one positional argument");
        return nullptr;
    }
    if (owned(s, gen)) {
        if (PyList_GET_SIZE(s->noted) >= s->prune_at && prune(s) < 0) return nullptr;
        PyObject* ref = PyWeakref_NewRef(gen, nullptr);
        if (!ref) return nullptr;
        int appended = PyList_Append(s->noted, ref);
        Py_DECREF(ref);
        if (appended < 0) return nullptr;
    }
    if (s->chained && s->chained != Py_None) return PyObject_CallOneArg(s->chained, gen);
    Py_RETURN_NONE;
}

PyObject* new_step(ScopeObject* s, PyObject* it, PyObject* pending);
Coro finish_closing(py::object step) {
    co_await step;
    co_return py::none();
}

// Closes a generator whose last reference went, inside the scope's Context
// (entered unless it is the current one, as within a step; where it is
// entered deeper in this thread's stack, the generator is closed in the
// current one rather than left open). A clean-up that awaits something goes
// on in a task of its own, every step of it in the Context; with no loop
// running, the generator ignored GeneratorExit, as CPython reports it.
void close_dropped(ScopeObject* s, PyObject* gen) {
    PyThreadState* ts = PyThreadState_Get();
    bool entered = false;
    if (s->context && ts->context != s->context) {
        entered = PyContext_Enter(s->context) == 0;
        if (!entered) PyErr_Clear();
    }
    PyObject* closing = PyObject_CallMethodNoArgs(gen, s_aclose);
    PyObject* yielded = nullptr;
    PySendResult r = closing ? PyIter_Send(closing, Py_None, &yielded) : PYGEN_ERROR;
    if (r == PYGEN_ERROR) {
        PyErr_WriteUnraisable(gen);
    } else if (r == PYGEN_RETURN) {
        Py_XDECREF(yielded);
    } else {
        try {
            py::object asyncio = import("asyncio");
            if (!s->context || asyncio.attr("_get_running_loop")().is_none()) {
                Py_CLEAR(yielded);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                throw py::error_already_set();
            }
            py::object step = py::reinterpret_steal<py::object>(new_step(s, closing, yielded));
            yielded = nullptr;
            if (!step) throw py::error_already_set();
            py::object task = asyncio.attr("ensure_future")(
                coroutine_object(finish_closing(step), "own_context_stream.<closing>"));
            keep_task(task);
        } catch (...) {
            Py_XDECREF(yielded);
            set_error_from_current_exception();
            PyErr_WriteUnraisable(gen);
        }
    }
    Py_XDECREF(closing);
    if (entered && PyContext_Exit(s->context) < 0) PyErr_WriteUnraisable(gen);
}

// Hands `gen` to the loop the stream is stepped on, whose thread then calls
// the finalizer with it again. For a generator dropped in another thread (a
// garbage collection run there): its clean-up belongs on the loop's thread.
// False where there is no such loop, or it is closed.
bool defer_to_loop(ScopeObject* s, PyObject* gen) {
    if (!s->loop_fin || s->loop_fin == Py_None || !s->finalizer) return false;
    try {
        py::object loop = rt::attr_or_none(s->loop_fin, "__self__");
        if (loop.is_none() || !rt::has_attr(loop, "call_soon_threadsafe")) return false;
        loop.attr("call_soon_threadsafe")(py::handle(s->finalizer), py::handle(gen));
        return true;
    } catch (py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

// finalizer(gen): the generator is closed at once in the Context, on the
// thread the stream is stepped on.
PyObject* scope_finalize(PyObject* self, PyObject* gen) {
    ScopeObject* s = as_scope(self);
    if (s->thread != PyThread_get_thread_ident() && defer_to_loop(s, gen)) Py_RETURN_NONE;
    close_dropped(s, gen);
    Py_RETURN_NONE;
}

int scope_traverse(PyObject* self, visitproc visit, void* arg) {
    ScopeObject* s = as_scope(self);
    Py_VISIT(s->context);
    Py_VISIT(s->owner);
    Py_VISIT(s->noted);
    Py_VISIT(s->finalizer);
    Py_VISIT(s->saved);
    Py_VISIT(s->saved_fin);
    Py_VISIT(s->chained);
    Py_VISIT(s->loop_fin);
    return 0;
}

int scope_clear(PyObject* self) {
    ScopeObject* s = as_scope(self);
    Py_CLEAR(s->context);
    Py_CLEAR(s->owner);
    Py_CLEAR(s->noted);
    Py_CLEAR(s->finalizer);
    Py_CLEAR(s->saved);
    Py_CLEAR(s->saved_fin);
    Py_CLEAR(s->chained);
    Py_CLEAR(s->loop_fin);
    return 0;
}

void scope_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    scope_clear(self);
    PyObject_GC_Del(self);
}

// ---------------------------------------------------------------- the step awaitable

PySendResult step_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    StepObject* o = as_step(self);
    *presult = nullptr;
    if (!o->it) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited step");
        return PYGEN_ERROR;
    }
    if (o->pending) {  // the first step only passes on what the iterator yielded already
        *presult = o->pending;
        o->pending = nullptr;
        return PYGEN_NEXT;
    }
    if (enter(o->scope) < 0) return PYGEN_ERROR;
    PySendResult r;
    {
        Entered in(o->scope);
        r = PyIter_Send(o->it, arg ? arg : Py_None, presult);
    }
    if (r != PYGEN_NEXT) Py_CLEAR(o->it);
    return r;
}

PyObject* step_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult s = step_am_send(self, arg, &res);
    return send_result(s, res);
}

PyObject* step_iternext(PyObject* self) {
    PyObject* res;
    PySendResult s = step_am_send(self, Py_None, &res);
    return send_result(s, res);
}

// throw(...) goes into the wrapped iterator (or, without a throw method,
// is raised as it is, as `yield from` does).
PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    StepObject* o = as_step(self);
    Py_CLEAR(o->pending);
    if (!o->it) {
        try {
            py::object exc = exception_from_throw_args("throw", args, nargs);
            restore_exception(exc);
        } catch (...) {
            set_error_from_current_exception();
        }
        return nullptr;
    }
    if (enter(o->scope) < 0) return nullptr;
    PyObject* r = nullptr;
    {
        Entered in(o->scope);
        PyObject* meth = nullptr;
        if (_PyObject_LookupAttr(o->it, s_throw, &meth) >= 0) {
            if (meth) {
                r = PyObject_Vectorcall(meth, args, static_cast<size_t>(nargs), nullptr);
                Py_DECREF(meth);
            } else {
                try {
                    restore_exception(exception_from_throw_args("throw", args, nargs));
                } catch (...) {
                    set_error_from_current_exception();
                }
            }
        }
    }
    if (!r) Py_CLEAR(o->it);
    return r;
}

PyObject* step_close(PyObject* self, PyObject*) {
    StepObject* o = as_step(self);
    Py_CLEAR(o->pending);
    if (!o->it) Py_RETURN_NONE;
    if (enter(o->scope) < 0) return nullptr;
    PyObject* r = nullptr;
    {
        Entered in(o->scope);
        PyObject* meth = nullptr;
        if (_PyObject_LookupAttr(o->it, s_close, &meth) >= 0) {
            r = meth ? PyObject_CallNoArgs(meth) : Py_NewRef(Py_None);
            Py_XDECREF(meth);
        }
    }
    Py_CLEAR(o->it);
    return r;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    StepObject* o = as_step(self);
    Py_VISIT(reinterpret_cast<PyObject*>(o->scope));
    Py_VISIT(o->it);
    Py_VISIT(o->pending);
    return 0;
}

void step_dealloc(PyObject* self) {
    StepObject* o = as_step(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(o->scope);
    Py_CLEAR(o->it);
    Py_CLEAR(o->pending);
    PyObject_GC_Del(self);
}

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, "send(arg) -> send 'arg' into the awaited object inside the stream's context."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise the exception in the awaited object inside the stream's "
     "context."},
    {"close", step_close, METH_NOARGS, "close() -> close the awaited object inside the stream's context."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods step_as_async = {PyObject_SelfIter, nullptr, nullptr, step_am_send};

// A step awaitable over the iterator `it`; `pending` (taken over) is what it
// yielded already. A new reference, or null with the error set.
PyObject* new_step(ScopeObject* s, PyObject* it, PyObject* pending) {
    StepObject* o = PyObject_GC_New(StepObject, &StepType);
    if (!o) {
        Py_XDECREF(pending);
        return nullptr;
    }
    o->scope = as_scope(Py_NewRef(reinterpret_cast<PyObject*>(s)));
    o->it = Py_NewRef(it);
    o->pending = pending;
    PyObject_GC_Track(o);
    return reinterpret_cast<PyObject*>(o);
}

void init_types() {
    if (StepType.tp_flags & Py_TPFLAGS_READY) return;
    s_ag_frame = PyUnicode_InternFromString("ag_frame");
    s_ag_running = PyUnicode_InternFromString("ag_running");
    s_name = PyUnicode_InternFromString("__name__");
    s_throw = PyUnicode_InternFromString("throw");
    s_close = PyUnicode_InternFromString("close");
    s_anext = PyUnicode_InternFromString("__anext__");
    s_aclose = PyUnicode_InternFromString("aclose");
    if (!s_ag_frame || !s_ag_running || !s_name || !s_throw || !s_close || !s_anext || !s_aclose) {
        throw py::error_already_set();
    }

    ScopeType.tp_name = "vesk_agents._runtime.own_context_scope";
    ScopeType.tp_basicsize = sizeof(ScopeObject);
    ScopeType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    ScopeType.tp_doc = "The context and the noted generators of a stream read in a context of its own.";
    ScopeType.tp_dealloc = scope_dealloc;
    ScopeType.tp_call = scope_call;
    ScopeType.tp_traverse = scope_traverse;
    ScopeType.tp_clear = scope_clear;
    ready_type(ScopeType);

    StepType.tp_name = "vesk_agents._runtime.own_context_step";
    StepType.tp_basicsize = sizeof(StepObject);
    StepType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    StepType.tp_doc = "An awaitable whose every step runs inside a stream's own context.";
    StepType.tp_dealloc = step_dealloc;
    StepType.tp_as_async = &step_as_async;
    StepType.tp_traverse = step_traverse;
    StepType.tp_iter = PyObject_SelfIter;
    StepType.tp_iternext = step_iternext;
    StepType.tp_methods = step_methods;
    ready_type(StepType);
}

// ---------------------------------------------------------------- the stream

// `callable()` inside the scope: a generator's __anext__() or aclose() call
// runs its firstiter hook there.
py::object call_in(py::handle scope, py::handle callable) {
    ScopeObject* s = as_scope(scope.ptr());
    if (enter(s) < 0) throw py::error_already_set();
    PyObject* r;
    {
        Entered in(s);
        r = PyObject_CallNoArgs(callable.ptr());
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The awaitable as one whose every step runs inside the scope.
py::object stepped(py::handle scope, py::handle awaitable) {
    unaryfunc getter = Py_TYPE(awaitable.ptr())->tp_as_async ? Py_TYPE(awaitable.ptr())->tp_as_async->am_await
                                                              : nullptr;
    PyObject* it;
    if (PyCoro_CheckExact(awaitable.ptr()) || !getter) {
        it = Py_NewRef(awaitable.ptr());
    } else {
        it = getter(awaitable.ptr());
        if (!it) throw py::error_already_set();
    }
    PyObject* o = new_step(as_scope(scope.ptr()), it, nullptr);
    Py_DECREF(it);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// Whether `next` should replace `current` as what the closing raises: a
// later failure does, as an error raised in a `finally` replaces the one in
// flight, except that an ordinary error never hides a cancellation or an
// interrupt.
bool replaces(const std::exception_ptr& current, const std::exception_ptr& next) {
    if (!current) return true;
    try {
        std::rethrow_exception(current);
    } catch (py::error_already_set& e) {
        if (rt::is_exception(e) || e.matches(PyExc_GeneratorExit)) return true;
    } catch (...) {
        return true;
    }
    try {
        std::rethrow_exception(next);
    } catch (py::error_already_set& e) {
        return !rt::is_exception(e);
    } catch (...) {
        return false;
    }
}

// Closes the noted generators still open, newest (innermost) first, then
// the iterator itself, each inside the scope. Returns what the ending
// raises: `ended`, or a failure of the closing that replaces it.
Coro close_all(py::object scope, py::object items, std::exception_ptr ended) {
    ScopeObject* s = as_scope(scope.ptr());
    py::list noted = py::reinterpret_steal<py::list>(s->noted);
    s->noted = PyList_New(0);
    if (!s->noted) throw py::error_already_set();
    std::vector<py::object> to_close;
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(noted)) - 1; i >= 0; --i) {
        PyObject* alive = referent(PyList_GET_ITEM(noted.ptr(), i));
        if (!alive) continue;
        py::object g = py::reinterpret_borrow<py::object>(alive);
        if (!finished(g.ptr()) && !rt::truthy(g.attr(s_ag_running))) to_close.push_back(g);
    }
    noted = py::list();
    if (rt::has_attr(items, "aclose")) to_close.push_back(items);
    for (py::object& g : to_close) {
        try {
            py::object closing = call_in(scope, py::object(g.attr(s_aclose)));
            co_await stepped(scope, closing);
        } catch (...) {
            std::exception_ptr failure = rt::caught();
            if (replaces(ended, failure)) ended = failure;
        }
        g = py::object();
    }
    if (ended) std::rethrow_exception(ended);
    co_return py::none();
}

AsyncGen read_in_scope(py::object items, py::object scope) {
    std::exception_ptr ended;
    try {
        for (;;) {
            py::object awaitable = call_in(scope, py::object(items.attr(s_anext)));
            py::object item;
            bool exhausted = false;
            try {
                item = co_await stepped(scope, awaitable);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_StopAsyncIteration)) throw;
                exhausted = true;
            }
            if (exhausted) break;
            co_yield item;
        }
    } catch (...) {
        ended = rt::caught();
    }
    co_await close_all(scope, items, ended);
    co_return;
}

}  // namespace

}  // namespace detail

py::object own_context_stream(py::object iterable, const char* owner_prefix) {
    detail::init_types();
    py::object items = aiter(iterable);
    PyObject* context = PyContext_CopyCurrent();
    if (!context) throw py::error_already_set();
    py::object context_obj = py::reinterpret_steal<py::object>(context);
    py::str owner(owner_prefix);
    py::list noted;
    detail::ScopeObject* s = PyObject_GC_New(detail::ScopeObject, &detail::ScopeType);
    if (!s) throw py::error_already_set();
    s->context = context_obj.release().ptr();
    s->owner = owner.release().ptr();
    s->noted = noted.release().ptr();
    s->finalizer = nullptr;
    s->saved = nullptr;
    s->saved_fin = nullptr;
    s->chained = nullptr;
    s->loop_fin = nullptr;
    s->thread = PyThread_get_thread_ident();
    s->prune_at = 32;
    PyObject_GC_Track(s);
    py::object scope = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(s));
    s->finalizer = PyCFunction_New(&detail::finalize_def, scope.ptr());
    if (!s->finalizer) throw py::error_already_set();
    py::str name("own_context_stream");
    return detail::wrap_async_generator(detail::read_in_scope(std::move(items), std::move(scope)).release(), name,
                                        name);
}

}  // namespace rt
