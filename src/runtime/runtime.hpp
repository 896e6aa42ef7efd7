// The runtime toolkit: what a C++ file needs to be the body of one Python module.
//
// Module files include only this header. It brings pybind11's object API
// (py::object, py::str, py::dict, casts) but not its binding layer: every
// Python-visible function is the toolkit's own function type, every class is
// made through the class-statement protocol, every coroutine is a C++20
// coroutine with a real coroutine protocol on its Python face.
//
//   static py::object greet(rt::Args& a) { return py::str("hello ") + a[0]; }
//   static void body(rt::Scope& m) {
//       m.def("greet", {rt::Param("name")}, greet, "Say hello.");
//   }
//   RT_MODULE("vesk_agents.example", body);
#pragma once
// An include guard as well: ccache may hand a build the precompiled header of
// another checkout, which names this file by that checkout's path; the guard
// keeps this checkout's copy from being read a second time.
#ifndef VESK_RUNTIME_RUNTIME_HPP
#define VESK_RUNTIME_RUNTIME_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pybind11/cast.h>

#include <cxxabi.h>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace rt {

// ---------------------------------------------------------------- conversion

// Anything pybind11 can cast, or a Python handle (borrowed), as an owned object.
template <class T>
py::object to_object(T&& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_base_of_v<py::handle, D>) {
        return py::reinterpret_borrow<py::object>(value);
    } else if constexpr (std::is_convertible_v<D, py::object>) {
        return py::object(std::forward<T>(value));  // accessors: obj.attr("x"), d["k"]
    } else {
        return py::cast(std::forward<T>(value));
    }
}

py::handle name(const char* identifier);

// str(obj) as UTF-8 text for C++ text work and log lines. A lone surrogate
// (valid in a str, without a UTF-8 form) is written as backslashreplace
// writes it ("\\ud800"), so the result is always valid UTF-8 and the call
// never fails on the text. Outside text that goes back to Python (a message,
// a value, a key) stays Python text instead: rt::cat keeps it as it is.
std::string text(py::handle obj);

// An integer of any size (an int, or any object with __index__) limited to
// [low, high], so that a number from outside (a request's count, a typed
// choice) meets C++ bounds without a conversion that fails for big values.
// TypeError for anything else, as operator.index raises.
long long clamped(py::handle integer, long long low, long long high);

// A builtin type as a handle: rt::type(PyUnicode_Type) is `str`.
inline py::handle type(PyTypeObject& t) { return reinterpret_cast<PyObject*>(&t); }

// bool(obj), raising what __bool__ raises.
inline bool truthy(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance(obj, cls) with cls a class or a tuple of classes.
inline bool isinstance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `item in container`
inline bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// list(iterable): always a new list (py::list(x) returns x itself when it is a list).
inline py::list list_of(py::handle iterable) {
    PyObject* l = PySequence_List(iterable.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

// getattr(obj, name, None): only a missing attribute gives None; any other
// error raised while looking it up propagates, as in Python.
inline py::object attr_or_none(py::handle obj, const char* attr_name) {
    PyObject* value = nullptr;
    py::handle key = name(attr_name);
    if (_PyObject_LookupAttr(obj.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::object(py::none());
}

// aiter(obj)
inline py::object aiter(py::handle iterable) {
    PyObject* it = PyObject_GetAIter(iterable.ptr());
    if (!it) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(it);
}

// hasattr(obj, name), letting errors other than AttributeError through.
inline bool has_attr(py::handle obj, const char* attr_name) {
    PyObject* value = nullptr;
    py::handle key = name(attr_name);
    int r = _PyObject_LookupAttr(obj.ptr(), key.ptr(), &value);
    Py_XDECREF(value);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// callable(*args, **kwargs) through vectorcall, without pybind11's keyword
// collector (which costs about a microsecond per keyword):
//   rt::call(f, {x, y}, {{"name", n}, {"timeout", t}})
py::object call(py::handle callable, std::initializer_list<py::handle> args,
                std::initializer_list<std::pair<const char*, py::handle>> kwargs = {});

// ---------------------------------------------------------------- text rules free of the C locale
// The C library's case and class functions (<cctype>'s tolower, isspace, ...)
// and its number formatting follow the process's locale: CPython sets
// LC_CTYPE from the environment at start-up and applications call
// setlocale(LC_ALL, ""). In tr_TR tolower('I') is not 'i'; in a Latin-1
// locale tolower and isspace act on the bytes of UTF-8 sequences; after
// setlocale in de_DE "%.3f" writes a comma. Python's str methods and float
// formatting do not change, so protocol tokens and numbers in texts use
// these: ASCII only, every byte above 0x7f left as it is (UTF-8 stays UTF-8).
// Templates over the character type: char for UTF-8 bytes, char32_t for
// code points.
template <class C>
constexpr bool ascii_upper(C c) { return c >= C('A') && c <= C('Z'); }
template <class C>
constexpr bool ascii_lower(C c) { return c >= C('a') && c <= C('z'); }
template <class C>
constexpr bool ascii_digit(C c) { return c >= C('0') && c <= C('9'); }
// What the "C" locale's isspace takes: blank, \t, \n, \v, \f, \r.
template <class C>
constexpr bool ascii_space(C c) { return c == C(' ') || (c >= C('\t') && c <= C('\r')); }
template <class C>
constexpr C ascii_to_lower(C c) { return ascii_upper(c) ? C(c - C('A') + C('a')) : c; }
template <class C>
constexpr C ascii_to_upper(C c) { return ascii_lower(c) ? C(c - C('a') + C('A')) : c; }

// The text with its ASCII letters in lower case, as bytes.lower() does.
std::string ascii_lowered(std::string_view text);
// The text without the ASCII spaces at either end, as bytes.strip() does.
std::string_view ascii_stripped(std::string_view text);
// `value` with exactly `decimals` decimals, as Python's f"{value:.{decimals}f}"
// writes it ("0.250", "-0.000", "nan", "inf") in every locale.
std::string fixed_decimals(double value, int decimals);

// ---------------------------------------------------------------- errors

// Inside a catch (...) handler: true when what unwinds is no C++ exception,
// but a forced unwind: a daemon thread that CPython 3.11 ends with
// pthread_exit at exit, without the GIL, while the main thread finalizes.
// Such a handler must rethrow it (ending it aborts the process), call no
// Python and release no reference (see abandon). Checked this way, not with
// `catch (abi::__forced_unwind&)`, whose reference UBSan reports as bound
// to null (glibc's unwind has no C++ object behind it).
// Most handlers say it with one of the two below.
inline bool forced_unwind() noexcept { return !std::current_exception(); }

// Inside a catch (...) handler that keeps the failure for later: the failure
// being handled; a forced unwind is rethrown at once.
//   catch (...) { failure = rt::caught(); }
inline std::exception_ptr caught() {
    if (forced_unwind()) throw;
    return std::current_exception();
}

// Inside a catch (...) handler that calls Python before it rethrows (a
// clean-up), keeps the failure only on a condition, or drops it: passes a
// forced unwind on first.
//   catch (...) { rt::pass_forced_unwind(); cleanup(); throw; }
inline void pass_forced_unwind() {
    if (forced_unwind()) throw;
}

// Turns the C++ exception being handled into the Python error indicator.
// Every C-API entry point of the toolkit calls it; module code never needs to.
// A forced unwind is rethrown untouched.
void set_error_from_current_exception();

// Lets go of objects without releasing them: what a frame does with the
// references it owns when a forced unwind passes through it. That unwinding
// runs without the GIL while the interpreter finalizes, so a release there
// would change reference counts (and perhaps free objects) under it; the
// process is ending, so the references are left behind instead.
//   catch (...) { if (rt::forced_unwind()) rt::abandon(x, y); throw; }
template <class... Objects>
void abandon(Objects&... objects) noexcept {
    (static_cast<void>(objects.release()), ...);
}

// raise TYPE(message)
[[noreturn]] void raise(py::handle type, const std::string& message);
[[noreturn]] void raise(py::handle type, const char* message);
// raise TYPE(message) with the message already Python text (rt::cat)
[[noreturn]] void raise(py::handle type, const py::str& message);
// raise OBJ (a class or an instance)
[[noreturn]] void raise(py::handle type_or_instance);
// raise TYPE(message) from CAUSE
[[noreturn]] void raise_from(py::handle type, const std::string& message, const py::error_already_set& cause);
[[noreturn]] void raise_from(py::handle type, const char* message, const py::error_already_set& cause);
// raise TYPE(message) from CAUSE with the message already Python text (rt::cat)
[[noreturn]] void raise_from(py::handle type, const py::str& message, const py::error_already_set& cause);
// raise OBJ from CAUSE (OBJ a class or an instance)
[[noreturn]] void raise_from(py::handle type_or_instance, const py::error_already_set& cause);

// True when `except Exception` would catch it (false for CancelledError,
// KeyboardInterrupt, SystemExit, GeneratorExit).
bool is_exception(const py::error_already_set& e);
// True when the error is asyncio.CancelledError.
bool is_cancelled(const py::error_already_set& e);

// Marks `e` as the exception being handled for the scope's lifetime, as a
// Python `except` block does: sys.exc_info(), logger.exception() and the
// implicit __context__ of new errors then see it. Use it in every C++ catch
// that logs or raises.
class Handling {
  public:
    explicit Handling(const py::error_already_set& e);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* previous_;
};

// warnings.warn(message, category, stacklevel): level 1 is the Python code
// that called the C++ function.
void warn(py::handle category, const std::string& message, int stacklevel = 1);

// Reports an error that cannot propagate (destructors, callbacks) through
// sys.unraisablehook.
void discard_as_unraisable(py::error_already_set& e, const char* where);

// ---------------------------------------------------------------- helpers

// An interned str for an identifier, created once and kept for the process
// (cached by the text's address: cheap for literals, correct for any text).
py::handle name(const char* identifier);

// self.method(*args) through PyObject_VectorcallMethod, without building a
// bound method (about 200 ns cheaper than self.attr("m")(...)):
//   rt::call_method(self, rt::name("step"), x, y)
template <class... A>
py::object call_method(py::handle self, py::handle method_name, A&&... args);

// import a.b.c; returns the leaf module.
py::object import(const char* dotted);
// from module import attr (CPython's ImportError texts).
py::object import_from(const char* module, const char* attr);

// logging.getLogger(name)
py::object get_logger(const std::string& name);

// contextvars.ContextVar(name) / ContextVar(name, default=...)
py::object context_var(const char* var_name);
py::object context_var(const char* var_name, py::handle default_value);
// var.get() without the method call (C's PyContextVar_Get): its value in the
// current context, else its default; None when it has neither.
py::object context_value(py::handle var);

// Keeps a strong reference to an asyncio task until it is done, so that a
// fire-and-forget task is not collected mid-flight.
void keep_task(py::handle task);

// asyncio.to_thread(callable, *args, **kwargs): an awaitable that makes the
// call in the running loop's default executor, with a copy of the caller's
// context variables, so that a blocking client call (a remote store, a
// service's SDK) leaves the event loop free while it waits. Compute it in a
// statement of its own before the co_await (GCC and braced lists):
//   py::object call = rt::to_thread(f, py::make_tuple(x), kwargs);
//   py::object r = co_await call;
py::object to_thread(py::handle callable, const py::tuple& args, const py::dict& kwargs);

// contextvars.copy_context().run: a worker thread starts in an empty context,
// so a call handed to one (an executor's submit) goes with this, to see the
// caller's context variables (OpenTelemetry's span, LangChain's tracers) as
// asyncio.to_thread gives them:  pool.submit(rt::caller_context_run(), f, x)
py::object caller_context_run();

// Forward declaration: the coroutine type is defined below.
class Coro;
// callable(*args, **kwargs) awaited through to_thread when `in_worker`, made
// directly otherwise: for calls that block only in some set-ups (a remote
// store, a configured memory service), so the others pay no thread hop.
Coro call_blocking(py::object callable, py::tuple args, py::dict kwargs, bool in_worker);

// One piece of a text that rt::cat joins: a C string as it is, any object
// (handle, object or attribute accessor) by its str().
struct TextPiece {
    py::object text;
    TextPiece(const char* s) : text(py::str(s)) {}  // NOLINT: implicit on purpose
    TextPiece(py::handle h);                          // NOLINT
    template <class Policy>
    TextPiece(const py::detail::accessor<Policy>& value) : TextPiece(py::handle(py::object(value))) {}  // NOLINT
};

// The pieces joined into one Python text, as an f-string of str() values
// does: names and values go through unchanged, whatever their characters.
//   rt::cat({"Tool ", name, " responded: ", observation})
py::str cat(std::initializer_list<TextPiece> pieces);

// a, b, ... = value: exactly n items, with the interpreter's unpacking errors
// ("cannot unpack non-iterable int object", "not enough values to unpack
// (expected 2, got 1)", "too many values to unpack (expected 2)").
std::vector<py::object> unpack(py::handle value, std::size_t n);

// The keywords of the call `function(**fixed, **extra)`: a new dict holding
// `fixed`, then the entries of the mapping `extra` (None for none). A key in
// both raises the interpreter's TypeError for the call, "<module>.<qualname>()
// got multiple values for keyword argument 'key'"; the value is not replaced.
py::dict call_keywords(py::handle function, const py::dict& fixed, py::handle extra);

// `with manager as value: body(value)`: __exit__ gets the exception details
// of an error raised by the body and may swallow it, as in Python.
template <class Body>
void with(py::handle manager, Body&& body);

// ---------------------------------------------------------------- parameters

// One entry of a declared signature. Markers follow Python's syntax:
//   {Param("self"), Param("a"), posonly, Param("b", 1), star("args"),
//    Param("k", py::none()), starstar("kwargs")}
// is def f(self, a, /, b=1, *args, k=None, **kwargs).
struct Param {
    enum Kind : std::uint8_t { Normal, PosOnlyMarker, KwOnlyMarker, VarPositional, VarKeyword };

    std::string name;
    Kind kind = Normal;
    bool has_default = false;
    py::object default_value;
    py::object annotation;

    Param(const char* n) : name(n) {}  // NOLINT: implicit on purpose
    template <class T>
    Param(const char* n, T&& def) : name(n), has_default(true), default_value(to_object(std::forward<T>(def))) {}

    // Annotation shown by inspect.signature and typing.get_type_hints.
    Param ann(py::handle type) && {
        annotation = py::reinterpret_borrow<py::object>(type);
        return std::move(*this);
    }
    Param& ann(py::handle type) & {
        annotation = py::reinterpret_borrow<py::object>(type);
        return *this;
    }

    static Param marker(Kind k) {
        Param p("");
        p.kind = k;
        return p;
    }
};

inline const Param posonly = Param::marker(Param::PosOnlyMarker);  // "/"
inline const Param kwonly = Param::marker(Param::KwOnlyMarker);    // bare "*"
inline Param star(const char* n) {                                  // "*args"
    Param p(n);
    p.kind = Param::VarPositional;
    return p;
}
inline Param starstar(const char* n) {  // "**kwargs"
    Param p(n);
    p.kind = Param::VarKeyword;
    return p;
}

using Params = std::vector<Param>;

// ---------------------------------------------------------------- call arguments

// The arguments of one call, bound to the declared signature: one slot per
// parameter in declaration order (markers take no slot). A "*args" slot holds
// a tuple, a "**kwargs" slot a dict. Passed by reference to sync bodies and
// by value to coroutine bodies (the coroutine frame owns it).
class Args {
  public:
    // Slots held in the object itself: most methods take at most this many
    // parameters, so a call allocates nothing for its arguments.
    static constexpr std::size_t inline_slots = 6;

    Args() {}
    // `size` empty slots for a call of `function`.
    Args(std::size_t size, py::object function) : size_(size), function_(std::move(function)) {
        if (size_ > inline_slots) {
            heap_.resize(size_);
        } else {
            for (std::size_t i = 0; i < size_; ++i) new (&inline_[i]) py::object();
        }
    }
    Args(Args&& other) noexcept : size_(other.size_), heap_(std::move(other.heap_)), function_(std::move(other.function_)) {
        if (size_ <= inline_slots)
            for (std::size_t i = 0; i < size_; ++i) new (&inline_[i]) py::object(std::move(other.inline_[i]));
    }
    Args(const Args& other) : size_(other.size_), heap_(other.heap_), function_(other.function_) {
        if (size_ <= inline_slots)
            for (std::size_t i = 0; i < size_; ++i) new (&inline_[i]) py::object(other.inline_[i]);
    }
    Args& operator=(Args other) noexcept {
        this->~Args();
        new (this) Args(std::move(other));
        return *this;
    }
    ~Args() {
        if (size_ <= inline_slots)
            for (std::size_t i = size_; i > 0; --i) inline_[i - 1].~object();
    }

    py::object& operator[](std::size_t i) { return slots()[checked(i)]; }
    const py::object& operator[](std::size_t i) const { return slots()[checked(i)]; }
    std::size_t size() const { return size_; }
    py::object* slots() { return size_ > inline_slots ? heap_.data() : inline_; }
    const py::object* slots() const { return size_ > inline_slots ? heap_.data() : inline_; }

    // The slot of the parameter called `param`.
    py::object get(const char* param) const;
    // A global of the defining module, looked up at call time (so that
    // unittest.mock.patch on a module attribute reaches C++ callers), then
    // builtins; NameError when missing.
    py::object global(const char* global_name) const;
    // The class whose body defined this method (the __class__ cell).
    py::object defining_class() const;
    // super(defining_class(), self) with self the first argument.
    py::object super_() const;
    // The extra object attached to the function when it was made.
    py::object data() const;
    // The function object being called.
    py::handle function() const { return function_; }
    // Lets go of the function and every argument without a release (see
    // rt::abandon): for a frame that a forced unwind passes through.
    void abandon() noexcept {
        py::object* s = slots();
        for (std::size_t i = 0; i < size_; ++i) rt::abandon(s[i]);
        rt::abandon(function_);
    }

  private:
    std::size_t checked(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("argument slot " + std::to_string(i) + " out of range");
        return i;
    }

    std::size_t size_ = 0;
    // Only the first size_ entries are constructed (when size_ fits).
    union {
        py::object inline_[inline_slots];
    };
    std::vector<py::object> heap_;
    py::object function_;
};

// ---------------------------------------------------------------- coroutines

class Coro;
class AsyncGen;

namespace detail {

enum class Out : std::uint8_t { None, Await, Yield, Return, Error };

// State shared by coroutine and async-generator frames; the driver in the
// toolkit reads and writes it between resumptions.
struct PromiseBase {
    py::object delegate;   // the iterator of the awaitable being awaited
    py::object sent;       // what the pending co_await / co_yield evaluates to
    py::object exc;        // or the exception instance it raises
    py::object out_value;  // value yielded or returned
    Out out = Out::None;

    // Stores the error as a Python instance in `exc`, out = Error; rethrows a
    // forced unwind (the frame then counts as finished and is never destroyed).
    void unhandled_exception();
};

// What a co_await or co_yield in a body evaluates to once resumed.
struct ResumeAwaiter {
    PromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    py::object await_resume() const;  // returns promise->sent or raises promise->exc
};

// Computes the awaitable's iterator as CPython's GET_AWAITABLE does and
// stores it as the promise's delegate (TypeError for a non-awaitable).
ResumeAwaiter await_python(PromiseBase& p, py::handle awaitable);
ResumeAwaiter await_coro(PromiseBase& p, Coro&& c);

}  // namespace detail

// Return type of an `async def` body: Coro f(rt::Args a) { ... co_return x; }
// `co_await` takes any Python awaitable or a Coro returned by a C++ helper.
// Always end with co_return (falling off the end is undefined behaviour).
// GCC keeps the temporaries of a co_await's full expression in the frame and
// cannot keep arrays there: a braced list bound to std::initializer_list
// (f({a, b})) among a co_await's operands fails with "array used as
// initializer"; compute such values in a statement before the co_await.
class Coro {
  public:
    struct promise_type : detail::PromiseBase {
        Coro get_return_object() noexcept { return Coro(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        template <class T>
        void return_value(T&& v) {
            out_value = to_object(std::forward<T>(v));
            out = detail::Out::Return;
        }
        detail::ResumeAwaiter await_transform(py::handle awaitable) { return detail::await_python(*this, awaitable); }
        // A temporary awaitable is handed over, as Python's await consumes it:
        // the suspended frame then holds only its iterator, which the
        // collector can see.
        template <class T>
            requires(std::is_base_of_v<py::object, T> && !std::is_reference_v<T>)
        detail::ResumeAwaiter await_transform(T&& awaitable) {
            return detail::await_python(*this, py::object(std::move(awaitable)));
        }
        detail::ResumeAwaiter await_transform(Coro&& c) { return detail::await_coro(*this, std::move(c)); }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    Coro() = default;
    explicit Coro(handle_type h) : h_(h) {}
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro& operator=(Coro&& o) noexcept;
    Coro(const Coro&) = delete;
    ~Coro();

    // Hands the frame over (to the toolkit's coroutine object).
    handle_type release() { return std::exchange(h_, {}); }

  private:
    handle_type h_;
};

// Return type of an async-generator body:
//   AsyncGen f(rt::Args a) { py::object sent = co_yield x; ...; co_return; }
// co_yield evaluates to what asend() sent (None for __anext__).
class AsyncGen {
  public:
    struct promise_type : detail::PromiseBase {
        AsyncGen get_return_object() noexcept {
            return AsyncGen(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept { out = detail::Out::Return; }
        detail::ResumeAwaiter yield_value(py::handle v) {
            out_value = py::reinterpret_borrow<py::object>(v);
            out = detail::Out::Yield;
            return detail::ResumeAwaiter{this};
        }
        template <class T>
        detail::ResumeAwaiter yield_value(T&& v)
            requires(!std::is_base_of_v<py::handle, std::decay_t<T>>)
        {
            out_value = to_object(std::forward<T>(v));
            out = detail::Out::Yield;
            return detail::ResumeAwaiter{this};
        }
        detail::ResumeAwaiter await_transform(py::handle awaitable) { return detail::await_python(*this, awaitable); }
        // A temporary awaitable is handed over, as Python's await consumes it:
        // the suspended frame then holds only its iterator, which the
        // collector can see.
        template <class T>
            requires(std::is_base_of_v<py::object, T> && !std::is_reference_v<T>)
        detail::ResumeAwaiter await_transform(T&& awaitable) {
            return detail::await_python(*this, py::object(std::move(awaitable)));
        }
        detail::ResumeAwaiter await_transform(Coro&& c) { return detail::await_coro(*this, std::move(c)); }
    };
    using handle_type = std::coroutine_handle<promise_type>;

    AsyncGen() = default;
    explicit AsyncGen(handle_type h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen& operator=(AsyncGen&& o) noexcept;
    AsyncGen(const AsyncGen&) = delete;
    ~AsyncGen();

    handle_type release() { return std::exchange(h_, {}); }

  private:
    handle_type h_;
};

// Wraps a Coro made by a C++ helper as a Python coroutine object (for
// asyncio.create_task, gather, ...).
py::object coroutine_object(Coro&& c, const char* qualname);

// One step of `async for`: awaits aiter.__anext__() and returns the item, or
// rt::exhausted() once the iterator raised StopAsyncIteration.
//   for (;;) { py::object x = co_await rt::anext(it); if (x.is(rt::exhausted())) break; ... }
Coro anext(py::object async_iterator);
py::handle exhausted();

// A cancellation request that reached the running task while it awaited, but
// that the awaited code absorbed (it returned normally), is raised as
// CancelledError when the await is over: once a task is asked to stop, what
// it awaits ends with the cancellation, whatever a callee made of it.
//   rt::CancelWatch watch;
//   py::object result = co_await callee();
//   watch.check();
// Outside an asyncio task it watches nothing. Not for an await whose callee
// may answer a cancellation on purpose (a stream that reports it as a last
// item before it raises): only where a normal end after a request is a loss.
class CancelWatch {
  public:
    CancelWatch();
    void check() const;

  private:
    py::object task_;
    Py_ssize_t requests_ = 0;
};

// `contextlib.aclosing`'s closing half: awaits the iterator's aclose() when it
// has one (an async generator; a plain async iterator has nothing to close).
// A loop over an inner generator closes it before whatever ended the loop
// (the consumer's aclose(), a cancellation, an error) passes on, so that the
// inner clean-up has run, in the consumer's task, by then; left to the event
// loop's finaliser it would run later, in a task of its own.
//   std::exception_ptr failure;
//   try { for (;;) { ... co_await rt::anext(it) ... } } catch (...) { failure = rt::caught(); }
//   co_await rt::aclose(it);
//   if (failure) std::rethrow_exception(failure);
// Closing a finished generator does nothing.
Coro aclose(py::object async_iterator);

// A platform async iterator read in a context of its own: an async generator
// that yields what `iterable` yields, with every step of it (the __anext__
// call and each send, throw and close of its awaitable) run inside one
// contextvars.Context, a copy of the caller's taken here. Any Python async
// generator first iterated in those steps, whatever its module, whose last
// reference goes while it is suspended (a frame that iterated it unwinds
// past it) is closed at once in that Context, with or without the loop's
// hooks; the ones of the modules whose name starts with `owner_prefix` (the
// ones nested in the iterator) are noted, and when the stream ends, however
// it ends (exhausted, closed, a failure, a cancellation, dropped and closed
// by the loop in another task), it closes those still open, innermost
// first, and then the iterator, in that same Context. So a
// `with` block of theirs (an OpenTelemetry span) exits in the Context it
// entered, in order, inside the caller's trace, wherever the stream is
// stepped or closed; and what they set in the Context stays out of the
// caller's. Read it with rt::anext and close it with rt::aclose.
//   py::object events = rt::own_context_stream(runner.attr("run_async")(...), "google.adk.");
py::object own_context_stream(py::object iterable, const char* owner_prefix);

// `async for item in iterable: yield item` in an AsyncGen body (a loop of
// co_yield cannot live in a helper: each body yields itself), with the
// iterator closed as rt::aclose says before an ending passes on.
#define RT_YIELD_ALL(iterable)                                                \
    do {                                                                      \
        py::object rt_items_ = ::rt::aiter(iterable);                         \
        std::exception_ptr rt_ended_;                                         \
        try {                                                                 \
            for (;;) {                                                        \
                py::object rt_item_ = co_await ::rt::anext(rt_items_);        \
                if (rt_item_.is(::rt::exhausted())) break;                    \
                co_yield rt_item_;                                            \
            }                                                                 \
        } catch (...) {                                                       \
            rt_ended_ = ::rt::caught();                                       \
        }                                                                     \
        if (rt_ended_) {                                                      \
            co_await ::rt::aclose(rt_items_);                                 \
            std::rethrow_exception(rt_ended_);                                \
        }                                                                     \
    } while (0)

// `async with manager as value:` for coroutine bodies, which cannot await in a
// catch handler: enter, record the body's failure, leave with it.
//   py::tuple entered = co_await rt::async_enter(manager);   // (exit, value)
//   std::exception_ptr failure;
//   try { ... entered[1] ... } catch (...) { failure = rt::caught(); }
//   if (rt::truthy(co_await rt::async_exit(entered[0], failure))) failure = nullptr;  // swallowed
//   if (failure) std::rethrow_exception(failure);
// async_enter looks __aenter__/__aexit__ up on the manager's type, as the
// statement does; an error raised by __aexit__ propagates (it replaces the
// failure, as in Python).
Coro async_enter(py::object manager);
Coro async_exit(py::object exit, std::exception_ptr failure);

// (type, value, traceback) of a recorded failure, for __exit__/__aexit__ and
// athrow; three Nones without one. A missing traceback (an exception thrown
// into a frame, such as GeneratorExit) is None; a C++ error is given as the
// Python error it becomes.
py::tuple exc_info(const std::exception_ptr& failure);

// ---------------------------------------------------------------- function bodies

using SyncImpl = py::object (*)(Args&);
using CoroImpl = Coro (*)(Args);
using GenImpl = AsyncGen (*)(Args);

// A body of one of the three kinds. Captureless lambdas convert directly.
struct Impl {
    enum Kind : std::uint8_t { Sync, Async, Gen } kind;
    union {
        SyncImpl sync;
        CoroImpl coro;
        GenImpl gen;
    };
    Impl(SyncImpl f) : kind(Sync), sync(f) {}  // NOLINT
    Impl(CoroImpl f) : kind(Async), coro(f) {}  // NOLINT
    Impl(GenImpl f) : kind(Gen), gen(f) {}      // NOLINT
    template <class F, class = decltype(+std::declval<F>())>
    Impl(F f) : Impl(+f) {}  // NOLINT
};

// Everything a function object is made from.
struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    Params params;
    Impl impl;
    const char* doc = nullptr;
    py::object returns;    // return annotation, or null for none
    py::object globals;    // the defining module's dict (for Args::global and __globals__)
    py::object classcell;  // the defining class's __class__ cell, or null
    py::object data;       // extra object for Args::data(), or null
};

// Makes a function object (the toolkit's function type).
py::object make_function(FunctionSpec spec);

// A function defined inside the running function `a` (a `def name(...)` in
// its body): qualname "<outer>.<locals>.<name>", the outer function's module
// and globals; Args::data() of the new function is `data`, what it closes over.
py::object local_function(const Args& a, const char* name, Params params, Impl impl, py::handle returns,
                          py::object data);

// The toolkit's function type (for pydantic's ignored_types and isinstance).
py::handle function_type();

// A genuine Python `async def` / async-generator function with the same
// signature, whose body only awaits / delegates to `f` (forwarding asend,
// athrow, aclose). For frameworks that check inspect.iscoroutinefunction on
// FunctionType or inspect.isasyncgen on the object itself.
py::object python_coroutine_shim(py::handle f);
py::object python_asyncgen_shim(py::handle f);
// A genuine Python function (def) with the same signature that calls `f`.
py::object python_function_shim(py::handle f);

// ---------------------------------------------------------------- scopes and classes

class ClassBuilder;

// A namespace that definitions go into: a module's dict, or a class body
// being built. Carries what new functions need: the module's globals, the
// qualified-name prefix and the class cell.
class Scope {
  public:
    Scope(py::object ns, py::object globals, std::string qualprefix, py::object classcell)
        : ns_(std::move(ns)), globals_(std::move(globals)), qualprefix_(std::move(qualprefix)),
          classcell_(std::move(classcell)) {}
    virtual ~Scope() = default;

    // The module's __name__ ("__main__" under python -m).
    std::string module_name() const;
    py::object ns() const { return ns_; }
    py::object globals() const { return globals_; }
    const std::string& qualprefix() const { return qualprefix_; }
    // Lets go of what the scope holds without a release (see rt::abandon).
    void abandon() noexcept { rt::abandon(ns_, globals_, classcell_); }

    void set(const char* name, py::handle value);
    template <class T>
    void set(const char* name, T&& value)
        requires(!std::is_base_of_v<py::handle, std::decay_t<T>>)
    {
        set(name, to_object(std::forward<T>(value)));
    }
    py::object get(const char* name) const;  // KeyError when missing
    bool has(const char* name) const;

    // from MODULE import NAME, ... (each bound in this scope under its own name).
    void from_import(const char* module, std::initializer_list<const char*> names);
    // __all__ = [NAME, ...]
    void set_all(std::initializer_list<const char*> names);
    // from MODULE import NAME, ... on first use: a module-level __getattr__
    // imports MODULE when one of the names is first read and binds the name
    // in this module, so later reads find it directly and every reader gets
    // the same object; __dir__ lists the names before they are loaded. For
    // package exports whose modules are costly to import and often unused.
    // Call once per run of a module body, with every lazy export. A body run
    // again (importlib.reload) declares them anew: the names read meanwhile
    // are dropped, so the next read takes them from their module as it is now.
    struct LazyExport {
        const char* module;
        std::vector<const char*> names;
    };
    void lazy_from_import(std::initializer_list<LazyExport> exports);

    // Defines a function (a method in a class scope) and binds it.
    py::object def(const char* name, Params params, Impl impl, const char* doc = nullptr,
                   py::handle returns = py::handle(), py::handle data = py::handle());
    // Makes a function with this scope's qualname, module and class cell
    // without binding it (for decorating first).
    py::object fn(const char* name, Params params, Impl impl, const char* doc = nullptr,
                  py::handle returns = py::handle(), py::handle data = py::handle());
    // Binds decorator(fn(...)) under `name`.
    py::object decorated(py::handle decorator, const char* name, Params params, Impl impl,
                         const char* doc = nullptr, py::handle returns = py::handle());
    // abc.abstractmethod / classmethod / staticmethod around a new function.
    py::object abstract_method(const char* name, Params params, Impl impl, const char* doc = nullptr,
                               py::handle returns = py::handle());
    py::object class_method(const char* name, Params params, Impl impl, const char* doc = nullptr,
                            py::handle returns = py::handle());
    py::object static_method(const char* name, Params params, Impl impl, const char* doc = nullptr,
                             py::handle returns = py::handle());
    // property(getter[, setter]); the getter takes (self), the setter (self, value).
    py::object property(const char* name, SyncImpl getter, SyncImpl setter = nullptr, const char* doc = nullptr);

    // Starts a class statement in this scope: class NAME(*bases, **kwds).
    ClassBuilder cls(const char* name, py::object bases = py::tuple(), py::dict kwds = py::dict(),
                     const char* doc = nullptr);

  protected:
    py::object ns_;
    py::object globals_;
    std::string qualprefix_;
    py::object classcell_;
    bool lazy_declared_ = false;
};

// Does what a `class` statement does: resolve the bases (__mro_entries__),
// prepare the namespace with the metaclass, fill it, then call the metaclass.
// Works for plain classes, ABCMeta, pydantic models, enums, TypedDict,
// Protocol, exceptions and subclasses of outside classes.
class ClassBuilder : public Scope {
  public:
    ClassBuilder(const Scope& parent, const char* name, py::object bases, py::dict kwds, const char* doc);

    // NAME: TYPE in the class body (order kept).
    void annotate(const char* name, py::handle type);
    // NAME: TYPE = DEFAULT in the class body.
    void field(const char* name, py::handle type, py::handle default_value);

    // Creates the class, binds it in the parent scope and returns it.
    py::object finish();

    const std::string& class_name() const { return name_; }

  private:
    py::object parent_ns_;
    std::string name_;
    py::object bases_;
    py::object orig_bases_;
    py::object meta_;
    py::dict kwds_;
    py::dict annotations_;
};

// Attaches a method to an existing class (used where a metaclass must not see
// the method in the class body, e.g. a pydantic model whose configuration is
// fixed).
py::object add_method(py::handle cls, const char* name, Params params, Impl impl, const char* doc = nullptr,
                      py::handle returns = py::handle());

// ---------------------------------------------------------------- modules

using Body = void (*)(Scope&);

// Registers the body of one module of this extension; use the macros.
struct ModuleRegistration {
    ModuleRegistration(const char* dotted_name, Body body, bool is_package);
};

#define RT_CONCAT_INNER(a, b) a##b
#define RT_CONCAT(a, b) RT_CONCAT_INNER(a, b)
// A module body: RT_MODULE("vesk_agents.constants", body);
#define RT_MODULE(NAME, BODY) \
    static const ::rt::ModuleRegistration RT_CONCAT(rt_module_registration_, __COUNTER__)(NAME, BODY, false)
// A package body (its folder's __init__.cpp): RT_PACKAGE("vesk_agents.agent", body);
#define RT_PACKAGE(NAME, BODY) \
    static const ::rt::ModuleRegistration RT_CONCAT(rt_module_registration_, __COUNTER__)(NAME, BODY, true)

// The PyInit function's body for the extension's top-level package:
//   PyMODINIT_FUNC PyInit_vesk_agents() { return rt::package_init("vesk_agents"); }
PyObject* package_init(const char* top_level_name);

// ---------------------------------------------------------------- templates

template <class... A>
py::object call_method(py::handle self, py::handle method_name, A&&... args) {
    py::object held[] = {py::object(), to_object(std::forward<A>(args))...};
    PyObject* stack[sizeof...(A) + 1];
    stack[0] = self.ptr();
    for (std::size_t i = 1; i <= sizeof...(A); ++i) stack[i] = held[i].ptr();
    PyObject* r = PyObject_VectorcallMethod(method_name.ptr(), stack, (sizeof...(A) + 1), nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace detail {
// Calls __exit__ for the error in flight (or with Nones); true when it was swallowed.
bool exit_context(py::handle exit, const py::error_already_set* error);
}  // namespace detail

template <class Body>
void with(py::handle manager, Body&& body) {
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
    py::object exit = type.attr("__exit__").attr("__get__")(manager);
    py::object value = type.attr("__enter__")(manager);
    try {
        body(value);
    } catch (py::error_already_set& e) {
        if (!detail::exit_context(exit, &e)) throw;
        return;
    } catch (...) {
        if (forced_unwind()) {
            abandon(value, exit, type);
            throw;
        }
        set_error_from_current_exception();
        py::error_already_set e;
        if (!detail::exit_context(exit, &e)) throw e;
        return;
    }
    detail::exit_context(exit, nullptr);
}

}  // namespace rt

#endif  // VESK_RUNTIME_RUNTIME_HPP
