// Async generators whose body is a C++20 coroutine (`AsyncGen f(Args a)`,
// with co_yield and co_await).
//
// The Python face follows CPython's async generator: __anext__, asend,
// athrow and aclose return awaitables ("async_generator_awaitable", one type
// for the three modes) whose send/throw step the frame through the driver
// in coroutine.cpp. A body's co_yield ends the awaitable with the value
// (StopIteration(value)); what an awaited object yields inside the body
// passes through to the event loop.
//
// The event loop's async-generator hooks are honoured: the first step calls
// sys.get_asyncgen_hooks().firstiter(gen) (asyncio keeps the generator in a
// WeakSet, so the type supports weak references), and a generator dropped
// while suspended is handed to the finalizer hook, which schedules aclose()
// on the loop; shutdown_asyncgens closes those still open at loop exit.
#include "detail.hpp"

namespace rt {

namespace detail {

namespace {

PyTypeObject AsyncGenType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject AwaitableType = {PyVarObject_HEAD_INIT(nullptr, 0)};

struct AsyncGenObject {
    PyObject_HEAD
    Frame frame;
    PyObject* name;
    PyObject* qualname;
    PyObject* finalizer;  // the finalizer hook in force at the first step, or null
    PyObject* weakreflist;
    bool hooks_inited;   // firstiter called (or not wanted: a shim owns the generator)
    bool closed;         // aclose() began, or the body finished by StopAsyncIteration/GeneratorExit
    bool running_async;  // an awaitable is part-way through a step ("already running")
};

// What __anext__/asend (Send), athrow (Throw) and aclose (Close) return.
enum class Mode : std::uint8_t { Send, Throw, Close };
enum class State : std::uint8_t { Init, Iter, Closed };

struct AwaitableObject {
    PyObject_HEAD
    AsyncGenObject* gen;
    PyObject* arg;  // Send: the value to send (null: None); Throw: athrow's argument tuple
    Mode mode;
    State state;
};

AsyncGenObject* as_gen(PyObject* o) { return reinterpret_cast<AsyncGenObject*>(o); }
AwaitableObject* as_awaitable(PyObject* o) { return reinterpret_cast<AwaitableObject*>(o); }

// ---------------------------------------------------------------- stepping the generator

enum class GenOut : std::uint8_t {
    Suspend,  // `out` is what an awaited object yielded (for the event loop)
    Yield,    // `out` is the body's co_yield value
    Error,    // error set; StopAsyncIteration when the body finished
};

// One step of the generator's frame, as CPython's gen_send_ex on an async
// generator.
GenOut gen_step(AsyncGenObject* g, PyObject* arg, py::object exc, bool close_on_genexit, py::object& out) {
    Frame& f = g->frame;
    if (f.handle && !f.started && !exc && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
        return GenOut::Error;
    }
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, "async generator already executing");
        return GenOut::Error;
    }
    if (!f.handle) {
        // Finished: a send ends the iteration, a throw re-raises what was thrown.
        if (exc) {
            restore_exception(exc);
        } else {
            PyErr_SetNone(PyExc_StopAsyncIteration);
        }
        return GenOut::Error;
    }
    try {
        StepResult r = advance(f, py::reinterpret_borrow<py::object>(arg ? arg : Py_None), std::move(exc),
                               close_on_genexit, true);
        switch (r.step) {
        case Step::Suspend:
            out = std::move(r.value);
            return GenOut::Suspend;
        case Step::Yield:
            out = std::move(r.value);
            return GenOut::Yield;
        case Step::Return:
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return GenOut::Error;
        case Step::Error:
            restore_exception(r.value);
            return GenOut::Error;
        }
        return GenOut::Error;
    } catch (...) {
        set_error_from_current_exception();
        return GenOut::Error;
    }
}

// A step's outcome as the awaitable's send result (CPython's
// async_gen_unwrap_value): a body co_yield ends the awaitable with the value.
PySendResult unwrap(AsyncGenObject* g, GenOut r, py::object& out, PyObject** presult) {
    switch (r) {
    case GenOut::Suspend:
        *presult = out.release().ptr();
        return PYGEN_NEXT;
    case GenOut::Yield:
        g->running_async = false;
        *presult = out.release().ptr();
        return PYGEN_RETURN;
    case GenOut::Error:
        break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        g->closed = true;
    }
    g->running_async = false;
    return PYGEN_ERROR;
}

// ---------------------------------------------------------------- the awaitables

// __anext__() / asend(value)
PySendResult asend_send(AwaitableObject* o, PyObject* arg, PyObject** presult) {
    *presult = nullptr;
    AsyncGenObject* g = o->gen;
    if (o->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (o->state == State::Init) {
        if (g->running_async) {
            o->state = State::Closed;
            PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (!arg || arg == Py_None) arg = o->arg ? o->arg : Py_None;
        o->state = State::Iter;
    }
    g->running_async = true;
    py::object out;
    GenOut r = gen_step(g, arg, py::object(), true, out);
    PySendResult s = unwrap(g, r, out, presult);
    if (s != PYGEN_NEXT) o->state = State::Closed;
    return s;
}

// The outcome of an athrow()/aclose() step.
PySendResult athrow_result(AwaitableObject* o, GenOut r, py::object& out, PyObject** presult) {
    AsyncGenObject* g = o->gen;
    if (o->mode == Mode::Throw) {
        PySendResult s = unwrap(g, r, out, presult);
        if (s != PYGEN_NEXT) o->state = State::Closed;
        return s;
    }
    switch (r) {
    case GenOut::Suspend:  // the clean-up awaits something
        *presult = out.release().ptr();
        return PYGEN_NEXT;
    case GenOut::Yield:
        g->running_async = false;
        o->state = State::Closed;
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        return PYGEN_ERROR;
    case GenOut::Error:
        break;
    }
    g->running_async = false;
    o->state = State::Closed;
    // The generator ended as aclose() wants it to: the await is simply done.
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        *presult = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// athrow(...) / aclose()
PySendResult athrow_send(AwaitableObject* o, PyObject* arg, PyObject** presult) {
    *presult = nullptr;
    AsyncGenObject* g = o->gen;
    if (o->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    if (!g->frame.handle) {  // finished (or never started and closed): nothing to do
        o->state = State::Closed;
        *presult = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    py::object out;
    GenOut r;
    if (o->state == State::Init) {
        if (g->running_async) {
            o->state = State::Closed;
            PyErr_SetString(PyExc_RuntimeError, o->mode == Mode::Close
                                                    ? "aclose(): asynchronous generator is already running"
                                                    : "athrow(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (g->closed) {
            o->state = State::Closed;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (arg && arg != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        py::object exc;
        if (o->mode == Mode::Close) {
            PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
            if (!ge) return PYGEN_ERROR;
            exc = py::reinterpret_steal<py::object>(ge);
        } else {
            try {
                exc = exception_from_throw_args("athrow", reinterpret_cast<PyTupleObject*>(o->arg)->ob_item,
                                                PyTuple_GET_SIZE(o->arg));
            } catch (...) {
                set_error_from_current_exception();
                o->state = State::Closed;
                return PYGEN_ERROR;
            }
        }
        o->state = State::Iter;
        g->running_async = true;
        if (o->mode == Mode::Close) g->closed = true;
        // GeneratorExit from aclose() goes into the awaited object too: an
        // async generator's clean-up may await, so nothing is closed early.
        r = gen_step(g, Py_None, std::move(exc), false, out);
    } else {
        r = gen_step(g, arg, py::object(), false, out);
    }
    return athrow_result(o, r, out, presult);
}

PySendResult awaitable_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    AwaitableObject* o = as_awaitable(self);
    return o->mode == Mode::Send ? asend_send(o, arg, presult) : athrow_send(o, arg, presult);
}

PyObject* awaitable_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult s = awaitable_am_send(self, arg, &res);
    return send_result(s, res);
}

PyObject* awaitable_iternext(PyObject* self) {
    PyObject* res;
    PySendResult s = awaitable_am_send(self, Py_None, &res);
    return send_result(s, res);
}

// The event loop throws into the awaitable (a cancelled consumer): into the
// generator's frame, at its pending co_await.
PyObject* awaitable_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    AwaitableObject* o = as_awaitable(self);
    if (o->state == State::Closed) {
        PyErr_SetString(PyExc_RuntimeError, o->mode == Mode::Send
                                                ? "cannot reuse already awaited __anext__()/asend()"
                                                : "cannot reuse already awaited aclose()/athrow()");
        return nullptr;
    }
    py::object exc;
    try {
        exc = exception_from_throw_args("throw", args, nargs);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    py::object out;
    GenOut r = gen_step(o->gen, Py_None, std::move(exc), true, out);
    PyObject* res = nullptr;
    PySendResult s;
    if (o->mode == Mode::Send) {
        s = unwrap(o->gen, r, out, &res);
        if (s != PYGEN_NEXT) o->state = State::Closed;
    } else {
        s = athrow_result(o, r, out, &res);
    }
    return send_result(s, res);
}

PyObject* awaitable_close(PyObject* self, PyObject*) {
    as_awaitable(self)->state = State::Closed;
    Py_RETURN_NONE;
}

int awaitable_traverse(PyObject* self, visitproc visit, void* arg) {
    AwaitableObject* o = as_awaitable(self);
    Py_VISIT(reinterpret_cast<PyObject*>(o->gen));
    Py_VISIT(o->arg);
    return 0;
}

void awaitable_dealloc(PyObject* self) {
    AwaitableObject* o = as_awaitable(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(o->gen);
    Py_CLEAR(o->arg);
    PyObject_GC_Del(self);
}

PyMethodDef awaitable_methods[] = {
    {"send", awaitable_send, METH_O, "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaitable_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded value or raise\nStopIteration."},
    {"close", awaitable_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods awaitable_as_async = {PyObject_SelfIter, nullptr, nullptr, awaitable_am_send};

// ---------------------------------------------------------------- the generator object

// The first step of any kind tells the event loop about the generator.
int init_hooks(AsyncGenObject* g) {
    if (g->hooks_inited) return 0;
    g->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) {
        PyErr_SetString(PyExc_RuntimeError, "lost sys.get_asyncgen_hooks");
        return -1;
    }
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    PyObject* firstiter = PySequence_GetItem(hooks, 0);
    PyObject* finalizer = firstiter ? PySequence_GetItem(hooks, 1) : nullptr;
    Py_DECREF(hooks);
    if (!finalizer) {
        Py_XDECREF(firstiter);
        return -1;
    }
    if (finalizer != Py_None) {
        Py_XSETREF(g->finalizer, finalizer);
    } else {
        Py_DECREF(finalizer);
    }
    int rc = 0;
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(g));
        if (r) {
            Py_DECREF(r);
        } else {
            rc = -1;
        }
    }
    Py_DECREF(firstiter);
    return rc;
}

PyObject* make_awaitable(PyObject* self, Mode mode, PyObject* arg) {
    AsyncGenObject* g = as_gen(self);
    if (init_hooks(g) < 0) return nullptr;
    auto* o = PyObject_GC_New(AwaitableObject, &AwaitableType);
    if (!o) return nullptr;
    o->gen = as_gen(Py_NewRef(self));
    o->arg = Py_XNewRef(arg);
    o->mode = mode;
    o->state = State::Init;
    PyObject_GC_Track(o);
    return reinterpret_cast<PyObject*>(o);
}

PyObject* gen_anext(PyObject* self) { return make_awaitable(self, Mode::Send, nullptr); }
PyObject* gen_asend(PyObject* self, PyObject* value) { return make_awaitable(self, Mode::Send, value); }
PyObject* gen_athrow(PyObject* self, PyObject* args) { return make_awaitable(self, Mode::Throw, args); }
PyObject* gen_aclose(PyObject* self, PyObject*) { return make_awaitable(self, Mode::Close, nullptr); }

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %S at %p>", as_gen(self)->qualname, self);
}

// Closes the generator in place, as CPython's gen_close does for a dropped
// async generator when no event loop hook takes it: a clean-up that awaits
// something that does not finish at once cannot run this way.
PyObject* close_now(AsyncGenObject* g) {
    Frame& f = g->frame;
    if (!f.handle) Py_RETURN_NONE;
    if (!f.started) {
        f.destroy();
        Py_RETURN_NONE;
    }
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    py::object out;
    GenOut r = gen_step(g, Py_None, py::reinterpret_steal<py::object>(ge), true, out);
    if (r != GenOut::Error) {
        PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

void gen_finalize(PyObject* self) {
    AsyncGenObject* g = as_gen(self);
    if (!g->frame.handle || g->frame.running) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* r;
    if (g->finalizer && !g->closed) {
        // asyncio's hook schedules aclose() as a task; that resurrects the
        // generator until its clean-up (awaits included) has run.
        r = PyObject_CallOneArg(g->finalizer, self);
    } else {
        r = close_now(g);
    }
    discard_or_report(r, self);
    PyErr_Restore(type, value, tb);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    AsyncGenObject* g = as_gen(self);
    Py_VISIT(g->finalizer);
    return visit_frame_object(g, visit, arg);
}

// Called by the collector after finalization only.
int gen_clear(PyObject* self) {
    AsyncGenObject* g = as_gen(self);
    if (!g->frame.running) g->frame.destroy();
    Py_CLEAR(g->finalizer);
    return 0;
}

void gen_dealloc(PyObject* self) {
    AsyncGenObject* g = as_gen(self);
    // The finalizer hook may resurrect the generator until aclose() has run.
    if (!finalize_in_dealloc(self, g->weakreflist)) return;
    g->frame.destroy();
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    Py_CLEAR(g->finalizer);
    PyObject_GC_Del(self);
}

// ---- attributes

using GenNames = NameSlots<AsyncGenObject>;

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running_async); }
PyObject* get_await(PyObject* self, void*) { return awaited_object(as_gen(self)->frame); }

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", gen_athrow, METH_VARARGS, "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef gen_getset[] = {
    {"__name__", GenNames::get_name, GenNames::set_name, "name of the async generator", nullptr},
    {"__qualname__", GenNames::get_qualname, GenNames::set_qualname, "qualified name of the async generator",
     nullptr},
    {"ag_running", get_running, nullptr, nullptr, nullptr},
    {"ag_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"ag_frame", get_none, nullptr, "C++ frames have no Python frame object", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods gen_as_async = {nullptr, PyObject_SelfIter, gen_anext, nullptr};

}  // namespace

py::object wrap_async_generator(AsyncGen::handle_type frame, py::handle name, py::handle qualname) {
    AsyncGenObject* g = new_frame_object<AsyncGenObject>(AsyncGenType, frame, name, qualname);
    g->finalizer = nullptr;
    g->hooks_inited = false;
    g->closed = false;
    g->running_async = false;
    PyObject_GC_Track(g);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

void adopt_async_generator(py::handle agen) {
    if (Py_TYPE(agen.ptr()) == &AsyncGenType) as_gen(agen.ptr())->hooks_inited = true;
}

void init_async_generator_types(py::handle module) {
    if (!(AsyncGenType.tp_flags & Py_TPFLAGS_READY)) {
        AsyncGenType.tp_name = "vesk_agents._runtime.async_generator";
        AsyncGenType.tp_basicsize = sizeof(AsyncGenObject);
        AsyncGenType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        AsyncGenType.tp_doc = "An async generator whose body is C++.";
        AsyncGenType.tp_dealloc = gen_dealloc;
        AsyncGenType.tp_repr = gen_repr;
        AsyncGenType.tp_as_async = &gen_as_async;
        AsyncGenType.tp_traverse = gen_traverse;
        AsyncGenType.tp_clear = gen_clear;
        AsyncGenType.tp_weaklistoffset = offsetof(AsyncGenObject, weakreflist);
        AsyncGenType.tp_methods = gen_methods;
        AsyncGenType.tp_getset = gen_getset;
        AsyncGenType.tp_finalize = gen_finalize;
        ready_type(AsyncGenType);

        AwaitableType.tp_name = "vesk_agents._runtime.async_generator_awaitable";
        AwaitableType.tp_basicsize = sizeof(AwaitableObject);
        AwaitableType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        AwaitableType.tp_doc = "What __anext__(), asend(), athrow() and aclose() return.";
        AwaitableType.tp_dealloc = awaitable_dealloc;
        AwaitableType.tp_as_async = &awaitable_as_async;
        AwaitableType.tp_traverse = awaitable_traverse;
        AwaitableType.tp_iter = PyObject_SelfIter;
        AwaitableType.tp_iternext = awaitable_iternext;
        AwaitableType.tp_methods = awaitable_methods;
        ready_type(AwaitableType);

        import("collections.abc").attr("AsyncGenerator").attr("register")(
            py::handle(reinterpret_cast<PyObject*>(&AsyncGenType)));
    }
    py::setattr(module, "async_generator", py::handle(reinterpret_cast<PyObject*>(&AsyncGenType)));
}

}  // namespace detail

// ---------------------------------------------------------------- closing an iterator

Coro aclose(py::object async_iterator) {
    py::object close = attr_or_none(async_iterator, "aclose");
    if (!close.is_none()) co_await close();
    co_return py::none();
}

// ---------------------------------------------------------------- AsyncGen

AsyncGen& AsyncGen::operator=(AsyncGen&& o) noexcept {
    if (this != &o) {
        if (h_) detail::Frame{h_, &h_.promise()}.destroy();
        h_ = std::exchange(o.h_, {});
    }
    return *this;
}

AsyncGen::~AsyncGen() {
    if (h_) detail::Frame{h_, &h_.promise()}.destroy();
}

}  // namespace rt
