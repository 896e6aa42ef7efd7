// Declarations shared between the toolkit's own translation units; module
// files never include this.
#pragma once

#include <new>

#include "runtime.hpp"

namespace rt::detail {

// ---- function.cpp
// Readies the function type (once) and adds it to `module` as "compiled_function".
void init_function_type(py::handle module);
// The spec a function object was made from (its name, params, impl, ...).
const FunctionSpec& function_spec(py::handle function);
// True for the toolkit's function objects.
bool is_toolkit_function(py::handle o);
// The function object's current __name__ / __qualname__ (they are writable).
py::object function_name(py::handle function);
py::object function_qualname(py::handle function);

// ---- classes.cpp
// A lazy export (Scope::lazy_from_import) of the module whose dict is
// `globals`, loaded and bound now; null when `key` is not one.
py::object lazy_global(py::handle globals, py::handle key);

// ---- coroutine.cpp / async_generator.cpp
// Readies the coroutine, async-generator and awaitable types and adds them to
// `module` ("coroutine", "async_generator").
void init_coroutine_types(py::handle module);
// Wrap a fresh frame (suspended at its initial suspend point) as the Python
// object a call of an async function returns.
py::object wrap_coroutine(Coro::handle_type frame, py::handle name, py::handle qualname);
py::object wrap_async_generator(AsyncGen::handle_type frame, py::handle name, py::handle qualname);

// The frame driver coroutine.cpp shares with async_generator.cpp.
// A C++ frame owned by a coroutine or async-generator object.
struct Frame {
    std::coroutine_handle<> handle;  // null once the body finished or the frame was destroyed
    PromiseBase* promise = nullptr;
    bool started = false;  // resumed past its initial suspend point
    bool running = false;  // inside advance(): re-entrant sends are refused
    // Destroys the frame, keeping the error indicator: its locals' and
    // parameters' destructors may run Python code.
    void destroy() noexcept;
};
enum class Step : std::uint8_t {
    Suspend,  // the awaited object yielded `value`: pass it out to the event loop
    Yield,    // the body's co_yield produced `value`
    Return,   // the body returned `value`; the frame is gone
    Error,    // `value` is the exception instance raised (the body's: the frame is gone)
};
struct StepResult {
    Step step;
    py::object value;
};
// Resumes the frame with `value`, or throws the exception instance `exc`
// into it, driving awaited objects as CPython's `yield from` does, in a loop.
// close_on_genexit: GeneratorExit closes the awaited object before it enters
// the frame; async_gen: PEP 479 texts of async generators.
StepResult advance(Frame& f, py::object value, py::object exc, bool close_on_genexit, bool async_gen);
// The error indicator as a normalized exception instance that carries its
// traceback; the indicator is cleared.
py::object fetch_exception() noexcept;
// Raises the exception instance `exc` as it is (traceback kept, no chaining).
void restore_exception(py::handle exc) noexcept;
// throw()/athrow() arguments (typ[, val[, tb]]) as an exception instance,
// with CPython's TypeError texts.
py::object exception_from_throw_args(const char* method, PyObject* const* args, Py_ssize_t nargs);
// async_generator.cpp: readies the async-generator and awaitable types (called
// by init_coroutine_types); marks an async generator a shim drives and
// closes itself, so the event loop's hooks never see it.
void init_async_generator_types(py::handle module);
void adopt_async_generator(py::handle agen);

// What the coroutine, coroutine-wrapper and async-generator types share
// (coroutine.cpp).
// A send result as a Python-level return: the value, or NULL with
// StopIteration(value) (built so that a tuple or exception value stays a value).
PyObject* send_result(PySendResult s, PyObject* res);
// Visits the objects a frame's promise holds (their tp_traverse).
int visit_frame(const Frame& f, visitproc visit, void* arg);
// The object the frame awaits, or None (cr_await / ag_await).
PyObject* awaited_object(const Frame& f);
// The first half of a frame object's tp_dealloc: weak references cleared and
// tp_finalize run (it closes a suspended frame). False when the finalizer
// resurrected the object, which then must stay; true with the object
// untracked, ready for its fields to be released.
bool finalize_in_dealloc(PyObject* self, PyObject* weakreflist);
// Drops the result of a call made for `self` in a finalizer; a failure
// (null) goes to sys.unraisablehook, as nothing can propagate from there.
inline void discard_or_report(PyObject* result, PyObject* self) {
    if (result) {
        Py_DECREF(result);
    } else {
        PyErr_WriteUnraisable(self);
    }
}
// A new, untracked frame object of `type` (T has frame, name, qualname and
// weakreflist) that owns `frame`; the caller sets its other fields, then
// tracks it. On failure the frame is destroyed and the error raised.
template <class T, class Handle>
T* new_frame_object(PyTypeObject& type, Handle frame, py::handle name, py::handle qualname) {
    T* o = PyObject_GC_New(T, &type);
    if (!o) {
        Frame{frame, &frame.promise()}.destroy();
        throw py::error_already_set();
    }
    new (&o->frame) Frame{frame, &frame.promise()};
    o->name = Py_NewRef(name.ptr());
    o->qualname = Py_NewRef(qualname.ptr());
    o->weakreflist = nullptr;
    return o;
}
// tp_traverse of a frame object: its names and what its frame holds.
template <class T>
int visit_frame_object(T* o, visitproc visit, void* arg) {
    Py_VISIT(o->name);
    Py_VISIT(o->qualname);
    return visit_frame(o->frame, visit, arg);
}
// Getter of the attributes a C++ frame has no value for (cr_frame, ag_frame,
// cr_origin): None.
inline PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
// PyType_Ready, raising its error.
inline void ready_type(PyTypeObject& t) {
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
}

// ---- __name__ / __qualname__ of the function, coroutine and async-generator
// objects (T has `PyObject* name` and `PyObject* qualname`, both str).
// Replaces the string in *slot, with CPython's TypeError for anything but a str.
inline int set_str_slot(PyObject** slot, PyObject* value, const char* attribute) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
template <class T>
struct NameSlots {
    static T* of(PyObject* self) { return reinterpret_cast<T*>(self); }
    static PyObject* get_name(PyObject* self, void*) { return Py_NewRef(of(self)->name); }
    static PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(of(self)->qualname); }
    static int set_name(PyObject* self, PyObject* value, void*) {
        return set_str_slot(&of(self)->name, value, "__name__");
    }
    static int set_qualname(PyObject* self, PyObject* value, void*) {
        return set_str_slot(&of(self)->qualname, value, "__qualname__");
    }
};

// ---- shims.cpp
void init_shims(py::handle module);

// ---- modules.cpp
// This extension's own "<package>._runtime" module (types, finder, state).
py::handle runtime_module();

// ---- errors.cpp
// Sets up pybind11's error machinery once, at a shallow stack depth: its
// first error_already_set destruction otherwise builds that state lazily and,
// at the recursion limit, overflows the C stack.
void init_errors();
// Restores the error of `e` into the indicator without consuming `e`.
void restore_copy(const py::error_already_set& e);

}  // namespace rt::detail
