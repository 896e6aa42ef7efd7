// Decides a language model's credentials: explicit ones win, then the API-key
// environment variable of the model's provider, else none.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// `level` is the name of a logger method, such as "warning", looked up as an attribute at run
// time. The global `logger` has to be bound by `body` before any method logs.
void log(Args& a, const char* level, const py::str& message) { a.global("logger").attr(level)(message); }

// The message of a provider that has no variable in the table; written by
// both the name lookup and the environment lookup.
py::str unmapped_message(py::handle provider) {
    return rt::cat({"Provider '", provider.attr("value"),
                    "' identified, but no known environment variable mapping in CredentialsManager."});
}

// The helpers are called through `cls`, not directly as C++ functions, so a subclass that
// overrides one of them, or one of the tables, changes the result here.
py::object get_credentials(Args& a) {
    py::object cls = a[0];
    py::object model = a[1];
    py::object explicit_credentials = a[2];
    // This tests truth, not None: an empty string counts as not given and falls through to the
    // provider's environment variable.
    if (rt::truthy(explicit_credentials)) {
        log(a, "debug", "Using explicitly provided credentials.");
        return explicit_credentials;
    }
    py::tuple found = cls.attr("_extract_provider")(model);
    py::object provider = found[0];
    // An unparsable string and an unexpected model type both arrive here as (None, None), already
    // logged. Returning now matters because the environment lookup reads `provider.value`, which
    // None does not have.
    if (provider.is_none()) return py::none();
    return cls.attr("_get_env_credentials")(provider, found[1]);
}

// Registered as a static method, so `a[0]` is the model and not the class. Each return is a pair,
// which lets the caller index both items without checking.
py::object extract_provider(Args& a) {
    py::object model = a[0];
    try {
        if (PyUnicode_Check(model.ptr())) {
            py::object id = a.global("ModelId").attr("from_string")(model);
            return py::make_tuple(id.attr("provider"), id.attr("path"));
        }
        if (rt::isinstance(model, a.global("ModelId"))) {
            return py::make_tuple(model.attr("provider"), model.attr("path"));
        }
        log(a, "warning", rt::cat({"Unexpected model type: ", py::type::handle_of(model)}));
        return py::make_tuple(py::none(), py::none());
    } catch (py::error_already_set& e) {
        // Only ValueError turns into the (None, None) answer; another Python exception raised in
        // the block goes on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        rt::Handling h(e);
        log(a, "warning", rt::cat({"Could not parse provider from model string: ", model}));
        return py::make_tuple(py::none(), py::none());
    }
}

py::object extract_env_var_name(Args& a) {
    py::object cls = a[0];
    py::object provider = a[1];
    py::object path = a[2];
    py::object table = cls.attr("_ENV_VAR_MAP");
    // This check comes first so that the final `table[provider]` cannot raise KeyError. It also
    // means the keyword search needs OPENAI_COMPATIBLE itself to be a key of the main table.
    if (!table.contains(provider)) {
        log(a, "info", unmapped_message(provider));
        return py::none();
    }
    if (provider.equal(a.global("ModelProvider").attr("OPENAI_COMPATIBLE"))) {
        // Endpoint keywords in table order, case-sensitive, anywhere in the
        // path. A model id without a path matches no keyword.
        if (!path.is_none()) {
            for (auto item : py::reinterpret_borrow<py::dict>(cls.attr("_ENV_VAR_MAP_OPENAI_COMPATIBLE"))) {
                // The first hit wins: a path "together/v1" gives TOGETHER_API_KEY, while one
                // holding both "deepinfra" and "together" gives DEEPINFRA_API_KEY. The dict item
                // is a borrowed reference, so returning it takes a new one.
                if (path.contains(item.first)) return py::reinterpret_borrow<py::object>(item.second);
            }
        }
    }
    // Also the fallback of an OpenAI-compatible model whose path is None or holds no keyword: it
    // gets OPENAI_COMPATIBLE_API_KEY.
    return table[provider];
}

py::object get_env_credentials(Args& a) {
    py::object cls = a[0];
    py::object provider = a[1];
    py::object name = cls.attr("_extract_env_var_name")(provider, a[2]);
    // The name lookup has already logged the same message by now, so an unmapped provider appears
    // twice in the log at info level.
    if (name.is_none()) {
        log(a, "info", unmapped_message(provider));
        return py::none();
    }
    // The environment is read on every call and nothing is cached here, so a changed variable
    // counts from the next call.
    py::object value = a.global("os").attr("environ").attr("get")(name);
    // A variable that is set but empty is treated like an unset one and ends in the warning below.
    if (rt::truthy(value)) {
        // The message carries the variable's name, never its value, which keeps the key out of the
        // log.
        log(a, "info",
            rt::cat({"Using credentials for ", provider.attr("value"), " from environment variable '", name, "'."}));
        return value;
    }
    log(a, "warning",
        rt::cat({"Environment variable '", name, "' not found for ", provider.attr("value"), "."}));
    return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Credentials of language models from explicit values or provider environment variables."));
    py::object typing = rt::import("typing");
    py::object Optional = typing.attr("Optional");
    py::object Union = typing.attr("Union");
    m.set("os", rt::import("os"));
    m.set("Optional", Optional);
    m.set("Union", Union);
    m.from_import("vesk_inference.schema", {"ModelId", "ModelProvider"});
    // vesk_core's LoggerManager, under the name this module binds.
    m.from_import("vesk_core.utils", {"LoggerManager"});
    // These reads depend on the imports above having bound the names in the module.
    py::object ModelId = m.get("ModelId");
    py::object ModelProvider = m.get("ModelProvider");
    py::object manager = m.get("LoggerManager")();
    m.set("manager", manager);
    m.set("logger", manager.attr("get_logger")(py::str(m.module_name())));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object optional_str = Optional[str_t];
    py::object model_t = Union[py::make_tuple(str_t, ModelId)];
    py::object optional_provider = Optional[ModelProvider];
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(optional_provider, optional_str)];

    rt::ClassBuilder c = m.cls("CredentialsManager", py::tuple(), py::dict(),
                               "Finds the credentials of a language model: explicit ones first, then the API-key "
                               "environment variable of the model's provider.");
    // The keys are the ModelProvider members themselves, not their string values, so a lookup
    // needs the provider object that a ModelId carries.
    py::dict env_map;
    env_map[ModelProvider.attr("OPENAI")] = py::str("OPENAI_API_KEY");
    env_map[ModelProvider.attr("ANTHROPIC")] = py::str("ANTHROPIC_API_KEY");
    env_map[ModelProvider.attr("AZURE_OPENAI")] = py::str("AZURE_OPENAI_API_KEY");
    env_map[ModelProvider.attr("OPENAI_COMPATIBLE")] = py::str("OPENAI_COMPATIBLE_API_KEY");
    c.set("_ENV_VAR_MAP", env_map);
    // A Python dict keeps insertion order, so the order of these lines is the order in which
    // keywords are tried. Moving one changes the result for a path that holds two keywords.
    py::dict compatible_map;
    compatible_map["deepseek"] = py::str("DEEPSEEK_API_KEY");
    compatible_map["groq"] = py::str("GROQ_DEEPSEEK_API_KEY");
    compatible_map["deepinfra"] = py::str("DEEPINFRA_API_KEY");
    compatible_map["together"] = py::str("TOGETHER_API_KEY");
    c.set("_ENV_VAR_MAP_OPENAI_COMPATIBLE", compatible_map);

    // The parameter order fixes the indexes the implementation reads: `cls` is `a[0]`, `model` is
    // `a[1]` and `explicit_credentials` is `a[2]`. Its None default leads to the environment
    // lookup.
    c.class_method("get_credentials",
                   {Param("cls"), Param("model").ann(model_t), Param("explicit_credentials", py::none()).ann(optional_str)},
                   get_credentials,
                   "Return the explicit credentials when given, else those of the provider's environment variable, "
                   "else None.",
                   optional_str);
    c.static_method("_extract_provider", {Param("model").ann(model_t)}, extract_provider,
                    "Return the provider and endpoint path of a model id, or (None, None).", pair_t);
    c.class_method("_extract_env_var_name",
                   {Param("cls"), Param("provider").ann(ModelProvider), Param("path").ann(optional_str)},
                   extract_env_var_name, "Return the API-key environment variable of a provider, or None.",
                   optional_str);
    c.class_method("_get_env_credentials",
                   {Param("cls"), Param("provider").ann(ModelProvider), Param("path").ann(optional_str)},
                   get_env_credentials, "Return the provider's API key from the environment, or None.", optional_str);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.credentials.manager", body);
