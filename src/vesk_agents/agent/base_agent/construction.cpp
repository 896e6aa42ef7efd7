// BaseAgent: construction, configuration normalisation and the detection of
// the model's provider, which chooses the agent's name rules.
#include <array>
#include <utility>

#include "groups.hpp"

namespace vesk_agents::agent::base_agent {

namespace {

using rt::Args;
using rt::Param;

// Keywords looked for in a model class's lower-cased name, first match wins:
// a class naming both Vertex and Anthropic is a Google model.
constexpr std::array<std::pair<const char*, const char*>, 4> kClassKeywords{{
    {"openai", "openai"},
    {"google", "google"},
    {"vertex", "google"},
    {"anthropic", "anthropic"},
}};

// Treats an empty list or dictionary like None, so both count as not given.
bool non_empty(py::handle obj) { return !obj.is_none() && rt::truthy(obj); }

py::object init(Args& a) {
    py::object self = a[0];
    py::object name = a[1], instruction = a[2], description = a[3], model = a[4], tools = a[5];
    py::object config = a[6], tool_configs = a[7];
    py::dict kwargs = a[8];

    // The configuration and the model are resolved before any attribute is
    // set, so these steps work from their arguments alone.
    py::object processed = self.attr("_process_config")(config, tools);
    bool has_tools = non_empty(tools);
    py::object tools_or_empty = has_tools ? tools : py::object(py::list());
    // The pair is the invoker, which goes to the base constructor, and the model, which becomes
    // self.model. The helper gets an empty list when no tools were given, not None.
    py::tuple resolved = py::tuple(self.attr("_process_model_parameter")(name, model, tools_or_empty, processed));
    // Indexing alone would let a longer result pass, so the size is checked by hand with the
    // wording of Python's own unpacking errors: one item gives "expected 2, got 1".
    if (resolved.size() != 2) {
        rt::raise(PyExc_ValueError, resolved.size() < 2
                                        ? "not enough values to unpack (expected 2, got " +
                                              std::to_string(resolved.size()) + ")"
                                        : "too many values to unpack (expected 2)");
    }

    // Of the names passed here, lm_invoker is the one a caller can repeat through kwargs, as the
    // others are declared parameters. pybind11 then raises TypeError for the repeated keyword and
    // lets neither value win.
    a.super_().attr("__init__")(py::arg("name") = name, py::arg("instruction") = instruction,
                                py::arg("description") = description, py::arg("lm_invoker") = resolved[0],
                                py::arg("config") = processed, **kwargs);
    self.attr("model") = resolved[1];
    // A non-empty list is stored as the caller's own object. Otherwise a new list is made,
    // separate from the empty one handed to _process_model_parameter.
    self.attr("tools") = has_tools ? tools : py::object(py::list());
    self.attr("mcp_config") = py::dict();
    self.attr("tool_configs") = non_empty(tool_configs) ? tool_configs : py::object(py::dict());
    // Chosen once: later changes of lm_invoker or model keep these rules.
    self.attr("name_preprocessor") = self.attr("get_name_preprocessor")();
    return py::none();
}

py::object get_name_preprocessor(Args& a) { return a.global("NamePreprocessor")(a[0].attr("model_provider")); }

// Readable at any time, also before the constructor has set either attribute.
py::object model_provider(Args& a) {
    py::object self = a[0];
    py::object invoker = rt::attr_or_none(self, "lm_invoker");
    // An invoker outranks the model: when both are set, the model is not looked at.
    if (!invoker.is_none()) return invoker.attr("model_provider");
    py::object model = rt::attr_or_none(self, "model");
    if (!model.is_none()) return self.attr("_detect_provider_from_model")(model);
    return py::str("unknown");
}

py::object detect_provider_from_model(Args& a) {
    py::object model = a[1];
    // A string is read as a model id; for any other object only its class name counts, not its
    // module or its base classes.
    if (PyUnicode_Check(model.ptr())) return a[0].attr("_detect_provider_from_string")(model);
    py::handle cls = py::type::handle_of(model);
    return a[0].attr("_detect_provider_from_class")(cls.attr("__name__"));
}

py::object detect_provider_from_string(Args& a) {
    py::object model_str = a[1];
    py::object lowered = model_str.attr("lower")();
    // Tested on the lower-cased text and before the slash rule, so "Gemini-pro" and
    // "google/some-model" both give "google".
    if (rt::truthy(lowered.attr("startswith")(py::make_tuple("gemini", "google")))) return py::str("google");
    // Splits the text as given, and only at the first slash: "openai/org/model" gives "openai",
    // while "OpenAI/model" keeps its capitals.
    if (model_str.contains(py::str("/"))) return model_str.attr("split")("/", 1)[py::int_(0)];
    return model_str;
}

py::object detect_provider_from_class(Args& a) {
    py::object lowered = a[1].attr("lower")();
    for (const auto& [keyword, provider] : kClassKeywords) {
        // For "ChatVertexAnthropic" the lowered name has neither "openai" nor "google", then
        // matches "vertex" and returns "google" before "anthropic" is tried.
        if (lowered.contains(py::str(keyword))) return py::str(provider);
    }
    return py::str("unknown");
}

// A configuration object is used (and completed) in place; a dictionary is
// copied into a new AgentConfig, so the caller's dictionary never changes.
py::object process_config(Args& a) {
    py::object config = a[1], tools = a[2];
    bool has_tools = non_empty(tools);
    if (config.is_none()) {
        // With neither configuration nor tools the result is None, not an empty AgentConfig, so
        // whatever receives it has to accept None.
        if (!has_tools) return py::none();
        return a.global("AgentConfig")(py::arg("tools") = tools);
    }
    if (rt::isinstance(config, a.global("BaseAgentConfig"))) {
        // Tools already in the configuration win. Because the write goes to the caller's object,
        // two agents built from one configuration share the tools of whichever filled it first.
        if (has_tools && !non_empty(rt::attr_or_none(config, "tools"))) config.attr("tools") = tools;
        return config;
    }
    if (PyDict_Check(config.ptr())) {
        // The copy is shallow: adding or removing keys below leaves the caller's dictionary alone,
        // but nested values are still the same objects.
        py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(config.ptr()));
        if (!copy) throw py::error_already_set();
        // Here the key's presence decides: a dictionary with an empty "tools" list keeps it,
        // whereas a configuration object with empty tools is filled.
        if (has_tools && !copy.contains("tools")) copy["tools"] = tools;
        // The language-model hyperparameters become the agent's defaults
        // unless the dictionary names defaults of its own.
        if (copy.contains("lm_hyperparameters") && !copy.contains("default_hyperparameters")) {
            // pop moves the value, so AgentConfig receives it under the new name only. When both
            // keys are present, neither is touched and both are passed on.
            copy["default_hyperparameters"] = copy.attr("pop")("lm_hyperparameters");
        }
        return a.global("AgentConfig")(**copy);
    }
    py::handle cls = py::type::handle_of(config);
    rt::raise(PyExc_TypeError,
              "Config must be BaseAgentConfig, dict, or None, got " + rt::text(cls));
}

}  // namespace

void define_construction(rt::ClassBuilder& c) {
    py::object Any = c.globals()["Any"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object list_any = rt::type(PyList_Type)[Any];
    py::object config_t = optional(rt::import("typing").attr("Union")[py::make_tuple(
        c.globals()["BaseAgentConfig"], dict_str_any)]);

    // init reads its arguments by position, from a[0] for self to a[8] for kwargs, so a parameter
    // inserted here shifts every index after it.
    c.def("__init__",
          {Param("self"), Param("name").ann(str_t), Param("instruction").ann(str_t),
           Param("description", py::none()).ann(optional(str_t)), Param("model", py::none()).ann(optional(Any)),
           Param("tools", py::none()).ann(optional(list_any)), Param("config", py::none()).ann(config_t),
           Param("tool_configs", py::none()).ann(optional(dict_str_any)), rt::starstar("kwargs").ann(Any)},
          init,
          "Initialize the agent.\n\n"
          "The configuration may be a BaseAgentConfig, a dictionary of AgentConfig fields or None; the model "
          "may be\nan LM invoker, a model id, a LangChain chat model or None. Extra keyword arguments go to "
          "subclasses.",
          py::none());
    c.def("get_name_preprocessor", {Param("self")}, get_name_preprocessor,
          "Return the name preprocessor for the agent's model provider.", c.globals()["NamePreprocessor"]);
    c.property("model_provider", model_provider, nullptr,
               "The provider of the agent's model; \"unknown\" when neither an invoker nor a model tells.");
    c.def("_detect_provider_from_model", {Param("self"), Param("model").ann(Any)}, detect_provider_from_model,
          "Detect the provider of a model object or model string.", str_t);
    c.def("_detect_provider_from_string", {Param("self"), Param("model_str").ann(str_t)},
          detect_provider_from_string, "Detect the provider of a model string.", str_t);
    c.def("_detect_provider_from_class", {Param("self"), Param("class_name").ann(str_t)},
          detect_provider_from_class, "Detect the provider from a model class name.", str_t);
    c.def("_process_config",
          {Param("self"), Param("config").ann(config_t), Param("tools", py::none()).ann(optional(list_any))},
          process_config, "Normalise the configuration into a BaseAgentConfig, or None.",
          optional(c.globals()["BaseAgentConfig"]));
}

}  // namespace vesk_agents::agent::base_agent
