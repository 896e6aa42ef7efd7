// C++20 coroutines with the Python coroutine protocol on their face.
//
// A body `Coro f(Args a)` is a C++ frame whose promise (PromiseBase) says
// what the body just did: await something, yield, return or raise. The
// driver, advance(), is CPython's `yield from` written as a loop: it sends
// into (or throws into) the object being awaited, passes what that object
// yields out to the event loop, and resumes the C++ frame with the result
// when it finishes. Chains of immediately finished awaits therefore never
// grow the C stack.
//
// The Python object ("coroutine") implements send, throw, close,
// __await__ and am_send, so asyncio treats it as any coroutine: tasks,
// gather, wait_for, TaskGroup, timeouts and cancellation (CancelledError
// arrives at the pending co_await as py::error_already_set, so RAII
// destructors in the body run).
#include <string>

#include "detail.hpp"

namespace rt {

namespace detail {

namespace {

PyTypeObject CoroType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CoroWrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Interned attribute names, created at init and kept for the process (no
// static py::object: it would be destroyed after the interpreter).
PyObject* s_throw = nullptr;
PyObject* s_close = nullptr;
PyObject* s_cr_await = nullptr;
PyObject* s_helper_name = nullptr;  // name of coroutines made by co_await of a C++ helper
PyObject* s_warnings = nullptr;
PyObject* s_warn_unawaited = nullptr;

struct CoroObject {
    PyObject_HEAD
    Frame frame;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakreflist;
};

// What coroutine.__await__() returns: an iterator over the coroutine, as
// CPython's coroutine_wrapper.
struct CoroWrapperObject {
    PyObject_HEAD
    CoroObject* coro;
};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

bool is_coro(PyObject* o) { return Py_TYPE(o) == &CoroType; }

// A generator decorated with types.coroutine (CO_ITERABLE_COROUTINE) is
// awaitable as is, like a coroutine.
bool is_iterable_coroutine(PyObject* o) {
    return PyGen_CheckExact(o) &&
           (reinterpret_cast<PyGenObject*>(o)->gi_code->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// True for a Python coroutine that has not started yet (FRAME_CREATED, -2 in
// 3.11's internal pycore_frame.h); false when unsure.
bool python_coroutine_fresh(PyObject* coro) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyCoroObject*>(coro)->cr_frame_state == -2;
#else
    (void)coro;
    return false;
#endif
}

PySendResult coro_send_ex(CoroObject* self, PyObject* arg, py::object exc, bool close_on_genexit,
                          PyObject** presult);
PyObject* coro_await(PyObject* self);

// Sends into a CPython-level iterator, or straight into one of ours.
PySendResult send_into(PyObject* it, PyObject* value, PyObject** presult) {
    if (is_coro(it)) return coro_send_ex(as_coro(it), value, py::object(), true, presult);
    return PyIter_Send(it, value, presult);
}

// Result of throwing into an awaited object that has no throw() method.
constexpr int kNoThrow = 2;

// `it.throw(exc)` as the yield-from of CPython does it: PYGEN_NEXT with the
// value it yielded, PYGEN_RETURN with the value it returned (StopIteration),
// PYGEN_ERROR with the error set, or kNoThrow.
int throw_into(PyObject* it, PyObject* exc, bool close_on_genexit, PyObject** presult) {
    *presult = nullptr;
    if (is_coro(it)) return coro_send_ex(as_coro(it), Py_None, py::reinterpret_borrow<py::object>(exc),
                                         close_on_genexit, presult);
    PyObject* meth = nullptr;
    if (_PyObject_LookupAttr(it, s_throw, &meth) < 0) return PYGEN_ERROR;
    if (!meth) return kNoThrow;
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *presult = r;
        return PYGEN_NEXT;
    }
    if (_PyGen_FetchStopIterationValue(presult) == 0) return PYGEN_RETURN;
    return PYGEN_ERROR;
}

// close() of an awaited object, as CPython's gen_close_iter: 0, or -1 with
// the error set.
int close_iter(PyObject* it) {
    PyObject* meth = nullptr;
    if (_PyObject_LookupAttr(it, s_close, &meth) < 0) {
        PyErr_WriteUnraisable(it);
        return 0;
    }
    if (!meth) return 0;
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// A body's StopIteration (and an async generator's StopAsyncIteration)
// must not end the caller's iteration by accident (PEP 479): it becomes a
// RuntimeError whose __cause__ is the original.
StepResult body_raised(py::object exc, bool async_gen) {
    const char* msg = nullptr;
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopIteration)) {
        msg = async_gen ? "async generator raised StopIteration" : "coroutine raised StopIteration";
    } else if (async_gen && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopAsyncIteration)) {
        msg = "async generator raised StopAsyncIteration";
    }
    if (msg) {
        restore_exception(exc);
        _PyErr_FormatFromCause(PyExc_RuntimeError, "%s", msg);
        exc = fetch_exception();
    }
    return {Step::Error, std::move(exc)};
}

// Marks the frame as executing for the scope of one advance(). A forced
// unwind (see advance) dismisses it: the object may be gone by then.
struct RunningScope {
    Frame* f;
    explicit RunningScope(Frame& frame) : f(&frame) { f->running = true; }
    ~RunningScope() {
        if (f) f->running = false;
    }
};

}  // namespace

// ---------------------------------------------------------------- frame and errors

void Frame::destroy() noexcept {
    if (!handle) return;
    std::coroutine_handle<> h = std::exchange(handle, {});
    promise = nullptr;
    // The frame's locals and parameters may run Python code as they go
    // (__del__, weakref callbacks); they must not see or clobber an error
    // that is on its way out.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    h.destroy();
    PyErr_Restore(type, value, tb);
}

py::object fetch_exception() noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        PyErr_Fetch(&type, &value, &tb);
    }
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
}

void restore_exception(py::handle exc) noexcept {
    PyObject* value = exc.ptr();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    Py_INCREF(value);
    // PyErr_Restore, unlike PyErr_SetObject, chains nothing: the exception
    // travels on exactly as it was raised.
    PyErr_Restore(type, value, PyException_GetTraceback(value));
}

py::object exception_from_throw_args(const char* method, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "%s expected at least 1 argument, got %zd", method, nargs);
        throw py::error_already_set();
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected at most 3 arguments, got %zd", method, nargs);
        throw py::error_already_set();
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        throw py::error_already_set();
    }
    if (PyExceptionClass_Check(typ)) {
        Py_INCREF(typ);
        Py_XINCREF(val);
        Py_XINCREF(tb);
        PyErr_NormalizeException(&typ, &val, &tb);
        PyErr_Restore(typ, val, tb);
        return fetch_exception();
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            throw py::error_already_set();
        }
        if (tb) PyException_SetTraceback(typ, tb);
        return py::reinterpret_borrow<py::object>(typ);
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    throw py::error_already_set();
}

// ---------------------------------------------------------------- promise hooks

void PromiseBase::unhandled_exception() {
    // Converted here, inside the handler, while the C++ exception is alive;
    // what travels on is a Python exception instance with its traceback. A
    // forced unwind goes on from here (set_error_from_current_exception
    // rethrows it): the frame then counts as suspended at its final point,
    // and nothing destroys it, so its parameters are never released.
    set_error_from_current_exception();
    exc = fetch_exception();
    out = Out::Error;
}

py::object ResumeAwaiter::await_resume() const {
    if (promise->exc) {
        py::object e = std::move(promise->exc);
        promise->sent = py::object();
        restore_exception(e);
        throw py::error_already_set();
    }
    py::object v = std::move(promise->sent);
    if (!v) v = py::none();
    return v;
}

ResumeAwaiter await_python(PromiseBase& p, py::handle awaitable) {
    PyObject* o = awaitable.ptr();
    py::object it;
    if (is_coro(o)) {
        if (as_coro(o)->frame.promise && as_coro(o)->frame.promise->delegate) {
            raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        it = py::reinterpret_borrow<py::object>(o);
    } else if (PyCoro_CheckExact(o)) {
        // CPython's GET_AWAITABLE refuses a coroutine another await is
        // already driving. A coroutine that has not started (the usual
        // case, `await f()`) cannot be: skip the attribute lookup.
        if (!python_coroutine_fresh(o)) {
            PyObject* yf = PyObject_GetAttr(o, s_cr_await);
            if (!yf) throw py::error_already_set();
            bool busy = yf != Py_None;
            Py_DECREF(yf);
            if (busy) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        }
        it = py::reinterpret_borrow<py::object>(o);
    } else if (is_iterable_coroutine(o)) {
        it = py::reinterpret_borrow<py::object>(o);
    } else {
        unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
        if (!getter) {
            PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
            throw py::error_already_set();
        }
        PyObject* res = getter(o);
        if (!res) throw py::error_already_set();
        it = py::reinterpret_steal<py::object>(res);
        if (PyCoro_CheckExact(res) || is_iterable_coroutine(res) || is_coro(res)) {
            raise(PyExc_TypeError, "__await__() returned a coroutine");
        }
        if (!PyIter_Check(res)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(res)->tp_name);
            throw py::error_already_set();
        }
    }
    p.delegate = std::move(it);
    p.out = Out::Await;
    return ResumeAwaiter{&p};
}

ResumeAwaiter await_coro(PromiseBase& p, Coro&& c) {
    Coro::handle_type h = c.release();
    if (!h) raise(PyExc_SystemError, "co_await of an empty Coro");
    // The helper's frame becomes a coroutine object the driver sends into
    // directly (no __await__ wrapper); it shares the caller's context.
    p.delegate = wrap_coroutine(h, s_helper_name, s_helper_name);
    p.out = Out::Await;
    return ResumeAwaiter{&p};
}

// ---------------------------------------------------------------- the driver

StepResult advance_steps(Frame& f, PromiseBase& p, py::object& value, py::object& exc, bool close_on_genexit,
                         bool async_gen);

StepResult advance(Frame& f, py::object value, py::object exc, bool close_on_genexit, bool async_gen) {
    PromiseBase& p = *f.promise;
    RunningScope running(f);
    if (Py_EnterRecursiveCall(" while running a C++ coroutine")) {
        // Too deep a chain of awaits. A frame that never ran is finished (as
        // a Python frame failing at entry), so it is not reported as never
        // awaited later; a suspended one stays suspended.
        if (!f.started) f.destroy();
        return {Step::Error, fetch_exception()};
    }
    struct Leave {
        bool armed = true;
        ~Leave() {
            if (armed) Py_LeaveRecursiveCall();
        }
    } leave;

    // A daemon thread that CPython 3.11 ends at exit (pthread_exit while it
    // waits for the GIL, in the body or in an awaited object) unwinds through
    // here without the GIL, while the main thread finalizes: this frame lets
    // go of its references without releasing them and touches neither the
    // coroutine object nor the thread state (which finalization frees).
    try {
        return advance_steps(f, p, value, exc, close_on_genexit, async_gen);
    } catch (...) {
        if (forced_unwind()) {
            running.f = nullptr;
            leave.armed = false;
            abandon(value, exc);
        }
        throw;
    }
}

// advance() without its guards: the loop itself.
StepResult advance_steps(Frame& f, PromiseBase& p, py::object& value, py::object& exc, bool close_on_genexit,
                         bool async_gen) {
    if (!f.started) {
        // Thrown in before the first step: the body never runs, as with a
        // Python coroutine that is thrown into before it starts.
        if (exc) {
            f.destroy();
            return body_raised(std::move(exc), async_gen);
        }
        f.started = true;
        value = py::object();
    }

    for (;;) {
        if (p.delegate) {
            PyObject* res = nullptr;
            if (exc) {
                if (close_on_genexit && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
                    // close(): the awaited object is closed first, then
                    // GeneratorExit (or the error its close raised) goes
                    // into the frame.
                    // Held raw across the call: a forced unwind leaves it.
                    PyObject* d = p.delegate.release().ptr();
                    int closed = close_iter(d);
                    Py_DECREF(d);
                    if (closed < 0) exc = fetch_exception();
                } else {
                    int s = throw_into(p.delegate.ptr(), exc.ptr(), close_on_genexit, &res);
                    if (s == PYGEN_NEXT) return {Step::Suspend, py::reinterpret_steal<py::object>(res)};
                    if (s != kNoThrow) {
                        p.delegate = py::object();
                        if (s == PYGEN_RETURN) {
                            value = py::reinterpret_steal<py::object>(res);
                            exc = py::object();
                        } else {
                            exc = fetch_exception();
                        }
                    } else {
                        p.delegate = py::object();
                    }
                }
            } else {
                PySendResult s = send_into(p.delegate.ptr(), value ? value.ptr() : Py_None, &res);
                if (s == PYGEN_NEXT) return {Step::Suspend, py::reinterpret_steal<py::object>(res)};
                p.delegate = py::object();
                if (s == PYGEN_RETURN) {
                    value = py::reinterpret_steal<py::object>(res);
                } else {
                    exc = fetch_exception();
                }
            }
        }

        // Resume the body: the pending co_await evaluates to `value` or
        // raises `exc`.
        if (exc) {
            p.exc = std::move(exc);
            p.sent = py::object();
        } else {
            p.sent = value ? std::move(value) : py::none();
        }
        value = py::object();
        p.out = Out::None;
        f.handle.resume();

        switch (p.out) {
        case Out::Await:
            continue;  // drive the new awaitable, starting with None
        case Out::Yield:
            return {Step::Yield, std::move(p.out_value)};
        case Out::Return: {
            py::object r = std::move(p.out_value);
            f.destroy();  // releases parameters now, as Python releases locals
            return {Step::Return, r ? std::move(r) : py::none()};
        }
        case Out::Error: {
            py::object e = std::move(p.exc);
            f.destroy();
            return body_raised(std::move(e), async_gen);
        }
        case Out::None:
            break;
        }
        f.destroy();
        PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended without an awaitable");
        return {Step::Error, fetch_exception()};
    }
}

namespace {

// ---------------------------------------------------------------- coroutine object

// send/throw of the coroutine, as CPython's gen_send_ex2: PYGEN_NEXT with
// what the awaited object yielded, PYGEN_RETURN with the body's result,
// PYGEN_ERROR with the error set.
PySendResult coro_send_ex(CoroObject* self, PyObject* arg, py::object exc, bool close_on_genexit,
                          PyObject** presult) {
    *presult = nullptr;
    Frame& f = self->frame;
    if (f.handle && !f.started && !exc && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (!f.handle) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    try {
        StepResult r = advance(f, py::reinterpret_borrow<py::object>(arg ? arg : Py_None), std::move(exc),
                               close_on_genexit, false);
        switch (r.step) {
        case Step::Suspend:
            *presult = r.value.release().ptr();
            return PYGEN_NEXT;
        case Step::Return:
            *presult = r.value.release().ptr();
            return PYGEN_RETURN;
        case Step::Error:
            restore_exception(r.value);
            return PYGEN_ERROR;
        case Step::Yield:
            break;
        }
        PyErr_SetString(PyExc_SystemError, "C++ coroutine yielded a value");
        return PYGEN_ERROR;
    } catch (...) {
        set_error_from_current_exception();
        return PYGEN_ERROR;
    }
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return coro_send_ex(as_coro(self), arg, py::object(), true, presult);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* res;
    PySendResult s = coro_send_ex(as_coro(self), arg, py::object(), true, &res);
    return send_result(s, res);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* res;
    PySendResult s = coro_send_ex(as_coro(self), nullptr, py::object(), true, &res);
    if (s == PYGEN_RETURN && res == Py_None) {  // plain exhaustion: NULL without an error
        Py_DECREF(res);
        return nullptr;
    }
    return send_result(s, res);
}

PyObject* coro_throw_impl(CoroObject* self, PyObject* const* args, Py_ssize_t nargs) {
    py::object exc;
    try {
        exc = exception_from_throw_args("throw", args, nargs);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
    PyObject* res;
    PySendResult s = coro_send_ex(self, Py_None, std::move(exc), true, &res);
    return send_result(s, res);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw_impl(as_coro(self), args, nargs);
}

PyObject* coro_close_impl(CoroObject* self) {
    Frame& f = self->frame;
    if (!f.handle) Py_RETURN_NONE;
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!f.started) {  // never started: nothing to unwind
        f.destroy();
        Py_RETURN_NONE;
    }
    PyObject* ge = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!ge) return nullptr;
    PyObject* res;
    PySendResult s = coro_send_ex(self, Py_None, py::reinterpret_steal<py::object>(ge), true, &res);
    if (s == PYGEN_NEXT) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (s == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) { return coro_close_impl(as_coro(self)); }

// The interpreter's `await` (GET_AWAITABLE) only needs an iterator it can
// send into: the coroutine is one (am_send, tp_iternext), so no wrapper is
// made per await. __await__() called from Python returns the wrapper, which
// also has __iter__ (for `yield from coro.__await__()`).
PyObject* coro_am_await(PyObject* self) { return Py_NewRef(self); }

PyObject* coro_await_method(PyObject* self, PyObject*) { return coro_await(self); }

PyObject* coro_await(PyObject* self) {
    auto* w = PyObject_GC_New(CoroWrapperObject, &CoroWrapperType);
    if (!w) return nullptr;
    w->coro = as_coro(Py_NewRef(self));
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

// A coroutine that is dropped unfinished: never started → the warning
// Python gives; suspended → closed, so its clean-up runs.
void coro_finalize(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!c->frame.handle) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!c->frame.started) {
        bool warned = false;
        // warnings._warn_unawaited_coroutine formats the message and honours
        // origin tracking and tracemalloc, exactly as for Python coroutines.
        if (PyObject* warnings = PyImport_GetModule(s_warnings)) {
            PyObject* fn = PyObject_GetAttr(warnings, s_warn_unawaited);
            Py_DECREF(warnings);
            if (fn) {
                PyObject* r = PyObject_CallOneArg(fn, self);
                Py_DECREF(fn);
                // A warning turned into an error was still issued.
                if (r || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
                Py_XDECREF(r);
            }
        }
        if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
        if (!warned &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0) {
            PyErr_WriteUnraisable(self);
        }
        c->frame.destroy();
    } else if (!c->frame.running) {
        discard_or_report(coro_close_impl(c), self);
    }
    PyErr_Restore(type, value, tb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) { return visit_frame_object(as_coro(self), visit, arg); }

// The collector calls this only after finalization (which closed a
// suspended frame); destroying what is left breaks the cycle.
int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!c->frame.running) c->frame.destroy();
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!finalize_in_dealloc(self, c->weakreflist)) return;
    c->frame.destroy();
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    PyObject_GC_Del(self);
}

// ---- attributes

using CoroNames = NameSlots<CoroObject>;

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->frame.running); }
PyObject* get_suspended(PyObject* self, void*) {
    const Frame& f = as_coro(self)->frame;
    return PyBool_FromLong(f.handle && f.started && !f.running);
}
PyObject* get_await(PyObject* self, void*) { return awaited_object(as_coro(self)->frame); }

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    // Replaces the slot wrapper of am_await (METH_COEXIST).
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", CoroNames::get_name, CoroNames::set_name, "name of the coroutine", nullptr},
    {"__qualname__", CoroNames::get_qualname, CoroNames::set_qualname, "qualified name of the coroutine", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", get_none, nullptr, "C++ frames have no Python frame object", nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_as_async = {coro_am_await, nullptr, nullptr, coro_am_send};

// ---------------------------------------------------------------- coroutine_wrapper

CoroWrapperObject* as_wrapper(PyObject* o) { return reinterpret_cast<CoroWrapperObject*>(o); }

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** presult) {
    return coro_send_ex(as_wrapper(self)->coro, arg, py::object(), true, presult);
}
PyObject* wrapper_send(PyObject* self, PyObject* arg) {
    return coro_send(reinterpret_cast<PyObject*>(as_wrapper(self)->coro), arg);
}
PyObject* wrapper_iternext(PyObject* self) { return coro_iternext(reinterpret_cast<PyObject*>(as_wrapper(self)->coro)); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw_impl(as_wrapper(self)->coro, args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return coro_close_impl(as_wrapper(self)->coro); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(as_wrapper(self)->coro));
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_wrapper(self)->coro);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods wrapper_as_async = {nullptr, nullptr, nullptr, wrapper_am_send};

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

}  // namespace

// ---------------------------------------------------------------- shared with async_generator.cpp

PyObject* send_result(PySendResult s, PyObject* res) {
    if (s == PYGEN_NEXT) return res;
    if (s == PYGEN_RETURN) {
        if (res == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            _PyGen_SetStopIterationValue(res);
        }
        Py_DECREF(res);
    }
    return nullptr;
}

int visit_frame(const Frame& f, visitproc visit, void* arg) {
    if (PromiseBase* p = f.promise) {
        Py_VISIT(p->delegate.ptr());
        Py_VISIT(p->sent.ptr());
        Py_VISIT(p->exc.ptr());
        Py_VISIT(p->out_value.ptr());
    }
    return 0;
}

PyObject* awaited_object(const Frame& f) {
    if (f.promise && f.promise->delegate) return Py_NewRef(f.promise->delegate.ptr());
    Py_RETURN_NONE;
}

bool finalize_in_dealloc(PyObject* self, PyObject* weakreflist) {
    PyObject_GC_UnTrack(self);
    if (weakreflist) PyObject_ClearWeakRefs(self);
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return false;  // resurrected
    PyObject_GC_UnTrack(self);
    return true;
}

// ---------------------------------------------------------------- wrapping and init

py::object wrap_coroutine(Coro::handle_type frame, py::handle name, py::handle qualname) {
    CoroObject* self = new_frame_object<CoroObject>(CoroType, frame, name, qualname);
    PyObject_GC_Track(self);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

void init_coroutine_types(py::handle module) {
    if (!s_throw) {
        s_throw = intern("throw");
        s_close = intern("close");
        s_cr_await = intern("cr_await");
        s_helper_name = intern("<C++ coroutine>");
        s_warnings = intern("warnings");
        s_warn_unawaited = intern("_warn_unawaited_coroutine");
    }
    if (!(CoroType.tp_flags & Py_TPFLAGS_READY)) {
        CoroType.tp_name = "vesk_agents._runtime.coroutine";
        CoroType.tp_basicsize = sizeof(CoroObject);
        CoroType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        CoroType.tp_doc = "A coroutine whose body is C++.";
        CoroType.tp_dealloc = coro_dealloc;
        CoroType.tp_repr = coro_repr;
        CoroType.tp_as_async = &coro_as_async;
        CoroType.tp_traverse = coro_traverse;
        CoroType.tp_clear = coro_clear;
        CoroType.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
        CoroType.tp_iternext = coro_iternext;
        CoroType.tp_methods = coro_methods;
        CoroType.tp_getset = coro_getset;
        CoroType.tp_finalize = coro_finalize;
        ready_type(CoroType);

        CoroWrapperType.tp_name = "vesk_agents._runtime.coroutine_wrapper";
        CoroWrapperType.tp_basicsize = sizeof(CoroWrapperObject);
        CoroWrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        CoroWrapperType.tp_dealloc = wrapper_dealloc;
        CoroWrapperType.tp_as_async = &wrapper_as_async;
        CoroWrapperType.tp_traverse = wrapper_traverse;
        CoroWrapperType.tp_iter = PyObject_SelfIter;
        CoroWrapperType.tp_iternext = wrapper_iternext;
        CoroWrapperType.tp_methods = wrapper_methods;
        ready_type(CoroWrapperType);

        // asyncio.iscoroutine (and so create_task, gather, ...) accepts what
        // collections.abc.Coroutine accepts.
        import("collections.abc").attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(&CoroType)));
    }
    py::setattr(module, "coroutine", py::handle(reinterpret_cast<PyObject*>(&CoroType)));
    init_async_generator_types(module);
}

}  // namespace detail

// ---------------------------------------------------------------- Coro

Coro& Coro::operator=(Coro&& o) noexcept {
    if (this != &o) {
        if (h_) detail::Frame{h_, &h_.promise()}.destroy();
        h_ = std::exchange(o.h_, {});
    }
    return *this;
}

Coro::~Coro() {
    // A Coro that was never handed to a coroutine object (e.g. a helper's
    // result dropped by an exception) still owns its frame.
    if (h_) detail::Frame{h_, &h_.promise()}.destroy();
}

py::object coroutine_object(Coro&& c, const char* qualname) {
    std::string_view q(qualname);
    std::size_t dot = q.rfind('.');
    py::str qn(qualname);
    py::str n = dot == std::string_view::npos ? qn : py::str(std::string(q.substr(dot + 1)));
    Coro::handle_type h = c.release();
    if (!h) raise(PyExc_SystemError, "coroutine_object() of an empty Coro");
    return detail::wrap_coroutine(h, n, qn);
}

}  // namespace rt
