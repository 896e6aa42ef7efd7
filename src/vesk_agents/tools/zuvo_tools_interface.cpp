// ZuvoToolInterface: the contract of a tool whose data comes from the
// connector platform: the attributes it carries, and the hooks through which
// it builds its connector, probes the platform and produces its data.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Each hook name gives its own instantiation, since a plain function pointer has no room to carry
// the name. must_implement<kData> raises "_get_data must be implemented by subclasses", which
// happens when an override calls up to the base method.
template <const char* Hook>
py::object must_implement(Args&) {
    rt::raise(PyExc_NotImplementedError, std::string(Hook) + " must be implemented by subclasses");
}

// A string literal cannot be a template argument itself, so the names are arrays with static
// storage whose addresses can be.
constexpr char kInit[] = "_init_zuvo_connector", kCheck[] = "_check_zuvo_availability",
               kZuvo[] = "_get_data_zuvo", kFallback[] = "_get_data_fallback", kData[] = "_get_data",
               kFormat[] = "_format_response";

void body(rt::Scope& m) {
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", {"Any", "Optional", "Type"});
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("vesk_agents.tools.zuvo_connector", {"ZUVOConnector"});
    py::object Any = m.get("Any"), Optional = m.get("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);

    // With ABC as its base, a subclass can be instantiated only after it has overridden every
    // abstract method below, `__init__` included. Adding another one here breaks existing
    // subclasses until they implement it.
    rt::ClassBuilder c = m.cls("ZuvoToolInterface", py::make_tuple(m.get("ABC")), py::dict(),
                               "Interface of tools that take their data from the ZUVO connector platform.");
    // These lines declare types and give no values, so a concrete tool has to assign the
    // attributes itself.
    c.annotate("name", str_t);
    c.annotate("description", Optional[str_t]);
    c.annotate("args_schema", Optional[m.get("Type")[m.get("BaseModel")]]);
    c.annotate("_zuvo_connector", Optional[m.get("ZUVOConnector")]);

    // Unlike the other hooks this one returns None instead of raising, so a subclass can call
    // `super().__init__()` from its own initialiser.
    c.abstract_method("__init__", {Param("self")}, +[](Args&) -> py::object { return py::none(); },
                      "Initialise the tool.", py::none());
    c.abstract_method("_init_zuvo_connector", {Param("self")}, must_implement<kInit>,
                      "Build the tool's connector and store it in _zuvo_connector.", py::none());
    c.abstract_method("_check_zuvo_availability", {Param("self")}, must_implement<kCheck>,
                      "Return whether the platform answers.", rt::type(PyBool_Type));
    // The three data hooks share one open signature, which lets an implementation of _get_data
    // forward its arguments unchanged to either the platform or the fallback hook.
    rt::Params data_params = {Param("self"), rt::star("args").ann(Any), rt::starstar("kwargs").ann(Any)};
    c.abstract_method("_get_data_zuvo", data_params, must_implement<kZuvo>,
                      "Produce the tool's data from the platform.", Any);
    c.abstract_method("_get_data_fallback", data_params, must_implement<kFallback>,
                      "Produce the tool's answer when the platform is unavailable.", Any);
    c.abstract_method("_get_data", data_params, must_implement<kData>,
                      "Produce the tool's data from the platform or the fallback.", Any);
    c.abstract_method("_format_response", {Param("self"), Param("data").ann(Any)}, must_implement<kFormat>,
                      "Post-process the tool's data.", Any);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.tools.zuvo_tools_interface", body);
