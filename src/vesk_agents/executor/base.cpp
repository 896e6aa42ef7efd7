// The abstract contract of an agent executor: one synchronous and one
// asynchronous invocation, each from a dictionary of inputs to a dictionary
// holding the result.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Registers the module's one class, BaseExecutor, on top of ABC, with invoke and ainvoke as its
// two abstract methods. A subclass has to override both before Python lets it be instantiated, so
// the bodies given here run only when an override calls up through super(), and then they raise
// NotImplementedError. The two differ in when that happens: invoke raises during the call, ainvoke
// once its coroutine is awaited.
void body(rt::Scope& m) {
    m.set("__doc__", py::str("The base contract of agent executors."));
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", {"Any", "Dict"});
    py::object Any = m.get("Any");
    // Dict[str, Any] is built once and serves as the annotation of the inputs and of the result in
    // both methods.
    py::object dict_str_any = m.get("Dict")[py::make_tuple(rt::type(PyUnicode_Type), Any)];

    rt::ClassBuilder c = m.cls("BaseExecutor", py::make_tuple(m.get("ABC")), py::dict(),
                               "Abstract base class for agent executors.\n\n"
                               "A concrete executor implements a synchronous and an asynchronous invocation; "
                               "each takes a\ndictionary of inputs and returns a dictionary holding the result.");
    c.abstract_method(
        "invoke", {Param("self"), Param("inputs").ann(dict_str_any), rt::starstar("kwargs").ann(Any)},
        +[](Args&) -> py::object { rt::raise(PyExc_NotImplementedError, "Subclasses must implement invoke()"); },
        "Run the executor on the inputs and return the result dictionary.\n\n"
        "Args:\n    inputs: The inputs of the execution.\n    **kwargs: Further arguments that customise the "
        "execution.\n\nReturns:\n    The execution result.",
        dict_str_any);
    // A coroutine: the error comes when the call's result is awaited.
    c.abstract_method(
        "ainvoke", {Param("self"), Param("inputs").ann(dict_str_any), rt::starstar("kwargs").ann(Any)},
        +[](Args) -> rt::Coro {
            rt::raise(PyExc_NotImplementedError, "Subclasses must implement ainvoke()");
            // Never reached, but the co_return keyword is what makes this lambda a coroutine;
            // without it the raise above would run at the call.
            co_return py::none();
        },
        "Run the executor on the inputs asynchronously and return the result dictionary.\n\n"
        "Args:\n    inputs: The inputs of the execution.\n    **kwargs: Further arguments that customise the "
        "execution.\n\nReturns:\n    The execution result.",
        dict_str_any);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.executor.base", body);
