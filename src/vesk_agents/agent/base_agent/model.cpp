// BaseAgent: the model step. A model id becomes a language-model invoker with
// credentials, retry settings and an invoker configuration; an invoker, a
// chat model or any other object is kept as given.
#include <optional>

#include "groups.hpp"

namespace vesk_agents::agent::base_agent {

namespace {

using rt::Args;
using rt::Param;

// Module-level text handed to rt::warn when a configuration still supplies its key through
// lm_api_key.
constexpr const char* kApiKeyDeprecation =
    "The lm_api_key is deprecated as of version 0.5.0. Use lm_credentials instead which supports "
    "auto-detection of API keys, file paths, and dictionary credentials.";

py::object credential_type(Args& a, const char* member) { return a.global("CredentialType").attr(member); }

// Returns a (type, credentials) pair on each path. lm_credentials is tested against None, not for
// truthiness, so an empty string or empty mapping there still wins and lm_api_key is not looked
// at.
py::object extract_credentials_from_config(Args& a) {
    py::object self = a[0], config = a[1];
    if (config.is_none()) return py::make_tuple(credential_type(a, "API_KEY"), py::none());
    py::object credentials = rt::attr_or_none(config, "lm_credentials");
    if (!credentials.is_none()) return self.attr("_auto_detect_credential_type")(credentials);
    py::object api_key = rt::attr_or_none(config, "lm_api_key");
    // An empty lm_api_key counts as absent: it raises no deprecation warning and the result is
    // (API_KEY, None).
    if (rt::truthy(api_key)) {
        // Level 1: the warning points at the Python code that built the agent.
        rt::warn(PyExc_DeprecationWarning, kApiKeyDeprecation, 1);
        return py::make_tuple(credential_type(a, "API_KEY"), api_key);
    }
    return py::make_tuple(credential_type(a, "API_KEY"), py::none());
}

// The order of the tests decides the outcome. Anything that is neither a mapping nor a string is
// turned into text and taken as a key, so 42 gives (API_KEY, "42"), and a Path object gives
// API_KEY even when its file exists.
py::object auto_detect_credential_type(Args& a) {
    py::object credentials = a[1];
    if (rt::isinstance(credentials, a.global("Mapping"))) {
        return py::make_tuple(credential_type(a, "DICT"), credentials);
    }
    if (!PyUnicode_Check(credentials.ptr())) {
        return py::make_tuple(credential_type(a, "API_KEY"), py::str(credentials));
    }
    // Blank strings must leave before the path test: Path("") means the current directory, which
    // exists, so an empty string would be classified as FILE. The value is returned unstripped.
    if (!rt::truthy(credentials.attr("strip")())) return py::make_tuple(credential_type(a, "API_KEY"), credentials);
    // A string naming an existing file-system entry is a credentials file;
    // a string that cannot name a path (NUL, too long) names nothing.
    bool exists = false;
    try {
        // exists() is also true for a directory, and a relative name is resolved against the
        // process's working directory, so the same string can be FILE in one directory and API_KEY
        // in another.
        exists = rt::truthy(a.global("Path")(credentials).attr("exists")());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OSError)) throw;
    }
    return py::make_tuple(credential_type(a, exists ? "FILE" : "API_KEY"), credentials);
}

py::object get_credentials(Args& a) {
    py::object self = a[0], model = a[1], config = a[2];
    if (!config.is_none()) {
        // Index 1 drops the credential type; only the value matters here. The test below is on
        // truthiness, so an empty lm_credentials, which extraction lets win over lm_api_key, ends
        // in the CredentialsManager lookup even when lm_api_key is set.
        py::object credentials = py::tuple(self.attr("_extract_credentials_from_config")(config))[1];
        if (rt::truthy(credentials)) return credentials;
    }
    return a.global("CredentialsManager").attr("get_credentials")(model);
}

// Only an AgentConfig can supply its own retry settings; with any other configuration, or None,
// the result depends on use_default alone.
py::object extract_retry_config(Args& a) {
    py::object config = a[1], use_default = a[2];
    if (rt::isinstance(config, a.global("AgentConfig"))) {
        py::object retry = rt::attr_or_none(config, "lm_retry_config");
        if (!retry.is_none() && rt::truthy(retry)) {
            // A mapping is spread into RetryConfig keyword arguments, so its keys must be names
            // that RetryConfig accepts. Any other truthy value is returned as it is. An empty
            // mapping never gets here and counts as no setting.
            if (rt::isinstance(retry, a.global("Mapping"))) return a.global("RetryConfig")(**retry);
            return retry;
        }
    }
    // use_default is registered with the default true, so _update_config_with_tools, which passes
    // only the configuration, gets DEFAULT_RETRY_CONFIG when nothing is set. None comes back only
    // to a caller that passes a false value.
    if (rt::truthy(use_default)) return a.global("DEFAULT_RETRY_CONFIG");
    return py::none();
}

// The resulting dictionary has a retry_config entry on both paths, while tools appears only when
// the list is not empty. With no configuration and no tools the result is just {"retry_config":
// ...}.
py::object update_config_with_tools(Args& a) {
    py::object self = a[0], tools = a[1], config = a[2];
    bool has_tools = rt::truthy(tools);
    py::dict result;
    if (config.is_none()) {
        if (has_tools) result["tools"] = tools;
        result["retry_config"] = self.attr("_extract_retry_config")(py::none());
        return result;
    }
    // model_dump builds a new dictionary, so the entries written below do not change the caller's
    // configuration. With exclude_none an unset field is missing from the result rather than
    // present as None.
    result = config.attr("model_dump")(py::arg("exclude_none") = true,
                                       py::arg("exclude") = a.global("LM_EXCLUDE_FIELDS"));
    if (rt::isinstance(config, a.global("AgentConfig"))) {
        py::object hyperparameters = rt::attr_or_none(config, "lm_hyperparameters");
        if (rt::truthy(hyperparameters)) result["default_hyperparameters"] = hyperparameters;
    }
    // Retry settings and tools are written after the dump, so they replace any dumped entries of
    // the same name. Moving them before it would lose them, because the dump replaces the whole
    // dictionary.
    result["retry_config"] = self.attr("_extract_retry_config")(config);
    if (has_tools) result["tools"] = tools;
    return result;
}

py::object finalize_lm_invoker_config(Args& a) {
    py::object result = a[0].attr("_update_config_with_tools")(a[1], a[2]);
    py::object key = a.global("OUTPUT_ANALYTICS_KEY");
    // Only a missing key is filled in, so a False that came through the dump stays False. A None
    // was already dropped by exclude_none and therefore becomes True.
    if (!result.contains(key)) result[key] = py::bool_(true);
    return result;
}

// Works out what build_lm_invoker needs. A string that starts with a custom provider prefix is
// turned into a ModelId and takes its credentials from the configuration first; any other string,
// and a ModelId object, goes through unchanged to _get_credentials. A ModelId therefore skips the
// prefix scan and its demand for an AgentConfig.
py::object setup_lm_invoker_param(Args& a) {
    py::object self = a[0], model = a[1], tools = a[2], config = a[3];
    py::object model_id = model;
    py::object credentials = py::none();
    bool custom = false;
    if (PyUnicode_Check(model.ptr())) {
        py::object custom_providers = a.global("CUSTOM_PROVIDERS");
        // Iteration yields the prefixes, which are the keys of CUSTOM_PROVIDERS. The first match
        // ends the loop, so where one prefix begins another, their order in the mapping decides.
        for (py::handle prefix : custom_providers) {
            if (!rt::truthy(model.attr("startswith")(prefix))) continue;
            // Custom providers need the endpoint, which only an AgentConfig
            // carries, whenever the id itself does not name it.
            if (config.is_none() || !rt::isinstance(config, a.global("AgentConfig"))) {
                rt::raise(PyExc_ValueError, rt::cat({"AgentConfig is required for model '", model, "'"}));
            }
            py::object ModelId = a.global("ModelId");
            // The parse error is kept beyond its catch block so that the fallback can run as
            // ordinary code and still name it as the cause if lm_base_url is missing too. Errors
            // other than ValueError are not treated as a failed parse and propagate.
            std::optional<py::error_already_set> parse_error;
            try {
                model_id = ModelId.attr("from_string")(model);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ValueError)) throw;
                parse_error = std::move(e);
            }
            if (parse_error) {
                py::object base_url = rt::attr_or_none(config, "lm_base_url");
                if (!rt::truthy(base_url)) {
                    rt::Handling h(*parse_error);
                    rt::raise_from(PyExc_ValueError,
                                   rt::cat({"lm_base_url in AgentConfig is required for model '", model, "'"}),
                                   *parse_error);
                }
                py::object provider = custom_providers[prefix];
                // The id did not parse, so its parts are supplied separately. With a prefix "x/"
                // and the model "x/m", the name is "m" and the path is lm_base_url. removeprefix
                // cuts one occurrence only: "x/x/m" gives "x/m".
                model_id = ModelId(py::arg("provider") = provider,
                                   py::arg("name") = model.attr("removeprefix")(prefix),
                                   py::arg("path") = base_url);
            }
            credentials = py::tuple(self.attr("_extract_credentials_from_config")(config))[1];
            custom = true;
            break;
        }
    }
    // A custom model falls back only when its configuration gave None, and then the lookup
    // receives the ModelId built above instead of the original string.
    if (!custom || credentials.is_none()) credentials = self.attr("_get_credentials")(model_id, config);
    py::object invoker_config = self.attr("_finalize_lm_invoker_config")(tools, config);
    return py::make_tuple(model_id, credentials, invoker_config);
}

// Returns the pair (invoker, model) with at most one side filled. Only a string or ModelId is
// built into an invoker from the tools and configuration; a ready invoker or model object is
// returned as given, and both arguments are ignored for it.
py::object process_model_parameter(Args& a) {
    py::object self = a[0], agent_name = a[1], model = a[2], tools = a[3], config = a[4];
    py::object logger = a.global("logger");
    py::str prefix = rt::cat({"Agent '", agent_name, "': "});
    if (rt::isinstance(model, a.global("BaseLMInvoker"))) {
        py::object invoker_class = model.attr("__class__").attr("__name__");
        logger.attr("debug")(rt::cat({prefix, "Using provided LM Invoker: ", invoker_class}));
        return py::make_tuple(model, py::none());
    }
    if (PyUnicode_Check(model.ptr()) || rt::isinstance(model, a.global("ModelId"))) {
        py::str identifier(model);
        logger.attr("info")(rt::cat({prefix, "Building LM Invoker from model identifier: ", identifier}));
        // The block covers parameter setup as well as the build, so a ValueError about a missing
        // AgentConfig or lm_base_url also reaches the caller as a RuntimeError, with the
        // ValueError as its cause.
        try {
            py::tuple params = py::tuple(self.attr("_setup_lm_invoker_param")(model, tools, config));
            py::object invoker = a.global("build_lm_invoker")(
                py::arg("model_id") = py::object(params[0]), py::arg("credentials") = py::object(params[1]),
                py::arg("config") = py::object(params[2]));
            return py::make_tuple(invoker, py::none());
        } catch (py::error_already_set& e) {
            // Interruptions (KeyboardInterrupt, SystemExit) pass unlogged.
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            py::str message(e.value());
            logger.attr("error")(rt::cat({prefix, "Failed to build LM Invoker from ", identifier, ": ", message}));
            rt::raise_from(PyExc_RuntimeError,
                           rt::cat({"Failed to build LM Invoker from model '", identifier, "': ", message}), e);
        }
    }
    py::object cls = model.attr("__class__");
    // PyObject_IsSubclass returns 1, 0, or -1 with a Python error set. The -1 must be thrown at
    // once, or the pending error would surface in a later, unrelated call.
    int chat_model = PyObject_IsSubclass(cls.ptr(), a.global("BaseChatModel").ptr());
    if (chat_model < 0) throw py::error_already_set();
    if (chat_model == 1) {
        logger.attr("debug")(rt::cat({prefix, "Using provided LangChain model: ", cls.attr("__name__")}));
        return py::make_tuple(py::none(), model);
    }
    // None passes the subclass test above as NoneType and is singled out here, giving (None, None)
    // and its own log text.
    if (model.is_none()) {
        logger.attr("debug")(rt::cat({prefix, "No model provided"}));
        return py::make_tuple(py::none(), py::none());
    }
    py::handle type = py::type::handle_of(model);
    logger.attr("debug")(rt::cat({prefix, "Using provided model of type: ", type}));
    return py::make_tuple(py::none(), model);
}

}  // namespace

// Annotations are evaluated while the class is being built, so names such as ModelId, RetryConfig
// and BaseAgentConfig must already be in the globals; a missing one raises KeyError here. The
// order of each Param list fixes the a[0], a[1] indexes its function reads. The functions call one
// another through self by the names registered here, so a subclass override takes effect and a
// rename must be made in both places.
void define_model(rt::ClassBuilder& c) {
    py::dict g = py::reinterpret_borrow<py::dict>(c.globals());
    py::object Any = g["Any"];
    py::object typing = rt::import("typing");
    py::object Union = typing.attr("Union");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object list_any = rt::type(PyList_Type)[Any];
    py::handle tuple_t = rt::type(PyTuple_Type);
    py::object config_t = optional(g["BaseAgentConfig"]);
    py::object credentials_t = optional(Union[py::make_tuple(str_t, dict_str_any)]);
    py::object model_id_t = Union[py::make_tuple(str_t, g["ModelId"])];
    py::object credential_pair_t = tuple_t[py::make_tuple(g["CredentialType"], credentials_t)];

    c.def("_extract_credentials_from_config", {Param("self"), Param("config").ann(config_t)},
          extract_credentials_from_config,
          "Return the credential type and the credentials that the configuration carries.\n\n"
          "lm_credentials wins over the deprecated lm_api_key.",
          credential_pair_t);
    c.def("_auto_detect_credential_type", {Param("self"), Param("credentials").ann(Any)},
          auto_detect_credential_type,
          "Classify credentials: a mapping is DICT, a string naming an existing path is FILE, else API_KEY.",
          tuple_t[py::make_tuple(g["CredentialType"], Any)]);
    c.def("_get_credentials", {Param("self"), Param("model").ann(model_id_t), Param("config").ann(config_t)},
          get_credentials,
          "Return the configuration's credentials, else those the environment holds for the model.",
          credentials_t);
    c.def("_extract_retry_config",
          {Param("self"), Param("config").ann(config_t), Param("use_default", true).ann(bool_t)},
          extract_retry_config, "Return the configuration's retry settings, or the default ones.",
          optional(g["RetryConfig"]));
    c.def("_update_config_with_tools",
          {Param("self"), Param("tools").ann(list_any), Param("config", py::none()).ann(config_t)},
          update_config_with_tools,
          "Build the invoker configuration from the configuration, the retry settings and the tools.",
          dict_str_any);
    c.def("_finalize_lm_invoker_config", {Param("self"), Param("tools").ann(list_any), Param("config").ann(config_t)},
          finalize_lm_invoker_config, "Build the invoker configuration, with output analytics on by default.",
          dict_str_any);
    c.def("_setup_lm_invoker_param",
          {Param("self"), Param("model").ann(model_id_t), Param("tools").ann(list_any),
           Param("config", py::none()).ann(config_t)},
          setup_lm_invoker_param, "Return the model id, credentials and invoker configuration for the builder.",
          tuple_t[py::make_tuple(model_id_t, credentials_t, dict_str_any)]);
    c.def("_process_model_parameter",
          {Param("self"), Param("agent_name").ann(str_t), Param("model").ann(optional(Any)),
           Param("tools").ann(list_any), Param("config", py::none()).ann(config_t)},
          process_model_parameter, "Turn the model argument into the pair (LM invoker, model object).",
          tuple_t[py::make_tuple(optional(Any), optional(Any))]);
}

}  // namespace vesk_agents::agent::base_agent
