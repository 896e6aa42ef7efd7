// Genuine Python functions around toolkit functions, for frameworks that
// test the object itself: inspect.isfunction(f), inspect.iscoroutine(obj),
// inspect.isasyncgen(obj), types.CoroutineType. Toolkit objects only pass
// the function-level checks (through __code__ flags), so where a framework
// dispatches on these, a shim stands in front. A shim has the wrapped
// function's signature, names and docstring, and only delegates: the
// behaviour stays in C++. The async-generator shim forwards asend, athrow and
// aclose, so early break, aclose and athrow still reach the C++ clean-up.
//
// The shims come from one small Python source compiled when the _runtime
// module is made; its namespace is kept in that module (as "_shims").
#include "detail.hpp"

namespace rt {

namespace {

// The shims' namespace. A deliberately leaked reference (the module holds
// another): a static py::object would be destroyed after the interpreter.
PyObject* g_shims = nullptr;

constexpr const char* kShimSource = R"PY(
from inspect import signature as _signature


def _dress(shim, f):
    # What functools.wraps copies, except __wrapped__: a framework that
    # unwraps must still find the Python function. The signature is set
    # explicitly instead.
    for attr in ("__module__", "__name__", "__qualname__", "__doc__"):
        try:
            setattr(shim, attr, getattr(f, attr))
        except AttributeError:
            pass
    shim.__annotations__ = dict(getattr(f, "__annotations__", None) or {})
    shim.__dict__.update(getattr(f, "__dict__", {}))
    shim.__dict__.pop("__wrapped__", None)
    try:
        shim.__signature__ = _signature(f)
    except (TypeError, ValueError):
        pass
    return shim


def function_shim(f):
    def shim(*args, **kwargs):
        return f(*args, **kwargs)
    return _dress(shim, f)


def coroutine_shim(f):
    async def shim(*args, **kwargs):
        return await f(*args, **kwargs)
    return _dress(shim, f)


def asyncgen_shim(f):
    async def shim(*args, **kwargs):
        agen = f(*args, **kwargs)
        # The shim closes the inner generator itself; only the shim is
        # registered with the event loop's hooks.
        _adopt(agen)
        try:
            value = await agen.__anext__()
        except StopAsyncIteration:
            return
        while True:
            try:
                sent = yield value
            except GeneratorExit:
                await agen.aclose()
                raise
            except BaseException as exc:
                try:
                    value = await agen.athrow(exc)
                except StopAsyncIteration:
                    return
            else:
                try:
                    value = await agen.asend(sent)
                except StopAsyncIteration:
                    return
    return _dress(shim, f)
)PY";

PyObject* adopt(PyObject*, PyObject* agen) {
    detail::adopt_async_generator(agen);
    Py_RETURN_NONE;
}

PyMethodDef adopt_def = {"_adopt", adopt, METH_O, "Mark an async generator as driven by a shim."};

py::object make_shim(const char* factory, py::handle f) {
    if (!g_shims) raise(PyExc_RuntimeError, "the toolkit's shims are not initialised");
    PyObject* fn = PyDict_GetItemString(g_shims, factory);  // borrowed
    if (!fn) raise(PyExc_SystemError, std::string("missing shim factory ") + factory);
    return py::reinterpret_borrow<py::object>(fn)(f);
}

}  // namespace

py::object python_coroutine_shim(py::handle f) { return make_shim("coroutine_shim", f); }
py::object python_asyncgen_shim(py::handle f) { return make_shim("asyncgen_shim", f); }
py::object python_function_shim(py::handle f) { return make_shim("function_shim", f); }

namespace detail {

void init_shims(py::handle module) {
    py::dict ns;
    ns["__name__"] = module.attr("__name__");
    ns["__builtins__"] = import("builtins");
    PyObject* adopt_fn = PyCFunction_New(&adopt_def, nullptr);
    if (!adopt_fn) throw py::error_already_set();
    ns["_adopt"] = py::reinterpret_steal<py::object>(adopt_fn);

    std::string filename = "<" + py::str(module.attr("__name__")).cast<std::string>() + " shims>";
    PyObject* code = Py_CompileString(kShimSource, filename.c_str(), Py_file_input);
    if (!code) throw py::error_already_set();
    PyObject* r = PyEval_EvalCode(code, ns.ptr(), ns.ptr());
    Py_DECREF(code);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);

    py::setattr(module, "_shims", ns);
    PyObject* old = g_shims;
    g_shims = ns.inc_ref().ptr();
    Py_XDECREF(old);
}

}  // namespace detail

}  // namespace rt
