// Declarations shared between the toolkit's own translation units; module
// files never include this.
#pragma once

#include "runtime.hpp"

namespace rt::detail {

// ---- function.cpp
// Readies the function type (once) and adds it to `module` as "function".
void init_function_type(py::handle module);
// The spec a function object was made from (its name, params, impl, ...).
const FunctionSpec& function_spec(py::handle function);
// The function object's current __name__ / __qualname__ (they are writable).
py::object function_name(py::handle function);
py::object function_qualname(py::handle function);

// ---- coroutine.cpp / async_generator.cpp
// Readies the coroutine, async-generator and awaitable types and adds them to
// `module` ("coroutine", "async_generator").
void init_coroutine_types(py::handle module);
// Wrap a fresh frame (suspended at its initial suspend point) as the Python
// object a call of an async function returns.
py::object wrap_coroutine(Coro::handle_type frame, py::handle name, py::handle qualname);
py::object wrap_async_generator(AsyncGen::handle_type frame, py::handle name, py::handle qualname);

// ---- shims.cpp
void init_shims(py::handle module);

// ---- modules.cpp
// This extension's own "<package>._runtime" module (types, finder, state).
py::handle runtime_module();

// ---- errors.cpp
// Restores the error of `e` into the indicator without consuming `e`.
void restore_copy(const py::error_already_set& e);

}  // namespace rt::detail
