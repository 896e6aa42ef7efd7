// Fixture for the tests of rt::own_context_stream.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// own_context_stream(iterable, owner): the toolkit's stream over `iterable`,
// closing the generators of the modules named `owner...`.
py::object own_context_stream(Args& a) {
    std::string owner = py::str(a[1]);
    return rt::own_context_stream(a[0], owner.c_str());
}

void body(rt::Scope& m) { m.def("own_context_stream", {Param("iterable"), Param("owner")}, own_context_stream); }

}  // namespace

RT_MODULE("rt_test.own_context", body);
