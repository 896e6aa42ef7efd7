// The LangChain MCP client of graph agents: the sibling tools package's class
// itself, under this package's name.
//
// Until the sibling package vesk_tools is installed, the name is bound to a
// class whose construction raises ImportError naming the missing package, so
// that graph agents load and fail only when they contact MCP servers.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

constexpr const char* kSiblingModule = "vesk_tools.mcp.client.langchain.client";

py::object missing_client_init(Args&) {
    rt::raise(PyExc_ImportError,
              std::string("LangchainMCPClient needs the sibling package vesk_tools (module ") + kSiblingModule +
                  "), which is not installed");
}

void body(rt::Scope& m) {
    py::object client;
    try {
        client = rt::import_from(kSiblingModule, "LangchainMCPClient");
    } catch (py::error_already_set& e) {
        // Only the absence of the sibling package itself is tolerated; any
        // other failure while loading it goes to the importer.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (missing.is_none() || !py::str(missing).attr("startswith")("vesk_tools").cast<bool>()) throw;
    }
    if (client) {
        m.set("LangchainMCPClient", client);
    } else {
        rt::ClassBuilder c = m.cls("LangchainMCPClient", py::tuple(), py::dict(),
                                   "Stand-in for the MCP client of the sibling package vesk_tools, which is not "
                                   "installed; constructing it raises ImportError.");
        c.def("__init__", {Param("self"), rt::star("args"), rt::starstar("kwargs")}, missing_client_init);
        c.finish();
    }
    py::list all;
    all.append(py::str("LangchainMCPClient"));
    m.set("__all__", all);
}

}  // namespace

RT_MODULE("vesk_agents.mcp.client.langchain.client", body);
