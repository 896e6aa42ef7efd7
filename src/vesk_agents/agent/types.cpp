// Configuration records of agents, their language model, the A2A client and
// its HTTP connection, with the credential kinds and graph stream modes.
#include "runtime/runtime.hpp"

namespace {

// The description keyword of pydantic.Field, with its default or factory.
py::object described(py::handle field, py::handle default_value, const char* description) {
    // The default is passed even when it is None, because pydantic treats a field without a
    // default as required.
    return rt::call(field, {}, {{"default", default_value}, {"description", py::str(description)}});
}

// The factory runs for each instance that omits the field, so a dictionary made this way belongs
// to one instance and is not shared between them.
py::object described_factory(py::handle field, py::handle factory, const char* description) {
    return rt::call(field, {}, {{"default_factory", factory}, {"description", py::str(description)}});
}

// Undeclared keywords are stored on the instance: through the configuration
// dictionary, or, on a pydantic without one, through the legacy inner Config.
void allow_extra(rt::ClassBuilder& c, const py::object& config_dict, const char* legacy_doc) {
    // Tests for a null C++ object, not for Python's None: a py::object holding None would count as
    // present here and then be called. Must run before the class is finished, since pydantic reads
    // its configuration when the class is created.
    if (config_dict) {
        c.set("model_config", rt::call(config_dict, {}, {{"extra", py::str("allow")}}));
        return;
    }
    // The inner class has to be finished before the enclosing one, so that pydantic finds a
    // complete Config in the class body.
    rt::ClassBuilder legacy = c.cls("Config", py::tuple(), py::dict(), legacy_doc);
    legacy.set("extra", py::str("allow"));
    legacy.finish();
}

// Fills the module from top to bottom, and the order matters: the imported names come first,
// HttpxClientOptions must exist before A2AClientConfig uses it as a type and factory, and
// BaseAgentConfig before AgentConfig derives from it.
void body(rt::Scope& m) {
    m.set("__doc__", py::str("Types for A2A client configuration."));
    py::object typing = rt::import("typing");
    py::object Any = typing.attr("Any");
    py::object Optional = typing.attr("Optional");
    py::object Union = typing.attr("Union");
    m.set("Any", Any);
    m.set("Optional", Optional);
    m.set("Union", Union);
    // The standard library has enum.StrEnum from Python 3.11 on. This import has no fallback,
    // unlike that of ConfigDict below.
    m.from_import("enum", {"StrEnum"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("a2a.types", {"AgentCard"});
    m.from_import("vesk_core.utils.retry", {"RetryConfig"});
    py::object StrEnum = m.get("StrEnum");
    py::object BaseModel = m.get("BaseModel");
    py::object Field = m.get("Field");
    py::object AgentCard = m.get("AgentCard");
    py::object RetryConfig = m.get("RetryConfig");

    // Older pydantic majors have no ConfigDict; any failure to import it
    // selects the legacy Config form.
    py::object ConfigDict;
    try {
        ConfigDict = rt::import_from("pydantic", "ConfigDict");
        m.set("ConfigDict", ConfigDict);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        // Absence is kept in two forms: a null object for allow_extra, which tests the C++ handle,
        // and None under the module's name, so that reading ConfigDict from the module still
        // works.
        ConfigDict = py::object();
        m.set("ConfigDict", py::none());
    }

    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle float_t = rt::type(PyFloat_Type);
    py::handle dict_t = rt::type(PyDict_Type);
    py::handle list_t = rt::type(PyList_Type);
    // A subscript with two arguments is a tuple in Python, so this is dict[str, Any]. It is built
    // once and shared by the fields below.
    py::object dict_str_any = dict_t[py::make_tuple(str_t, Any)];
    py::object none = py::none();

    // The members are strings themselves, so CredentialType.FILE == "file" holds and plain text
    // from a configuration can be compared with them directly.
    rt::ClassBuilder ct = m.cls("CredentialType", py::make_tuple(StrEnum), py::dict(),
                                "Credential type enumeration for type safety and better developer experience.");
    ct.set("API_KEY", py::str("api_key"));  // String-based API keys (most common)
    ct.set("FILE", py::str("file"));        // File paths to credential files (e.g., Google service account JSON)
    ct.set("DICT", py::str("dict"));        // Dictionary-based credentials (e.g., AWS Bedrock, LangChain)
    ct.finish();

    // Being strings, the members can stand where a mode name is expected: StreamMode.VALUES equals
    // "values".
    rt::ClassBuilder sm = m.cls("StreamMode", py::make_tuple(StrEnum), py::dict(),
                                "LangGraph stream modes for astream operations.");
    sm.set("VALUES", py::str("values"));
    sm.set("CUSTOM", py::str("custom"));
    sm.finish();

    rt::ClassBuilder ho = m.cls("HttpxClientOptions", py::make_tuple(BaseModel), py::dict(),
                                "Options for the HTTP client.");
    // Leaving the field out gives 30.0, while an explicit None is accepted and kept as None.
    ho.field("timeout", Optional[float_t], described(Field, py::float_(30.0), "The timeout for the HTTP client."));
    allow_extra(ho, ConfigDict, "Pydantic v1 fallback config for HttpxClientOptions.");
    py::object HttpxClientOptions = ho.finish();

    // Does not call allow_extra, so pydantic's default applies and an undeclared keyword is
    // ignored here, whereas the HTTP options and the agent records store it.
    rt::ClassBuilder ac = m.cls("A2AClientConfig", py::make_tuple(BaseModel), py::dict(),
                                "Configuration for A2A client.");
    ac.field("discovery_urls", Optional[py::object(list_t[str_t])],
             described(Field, none, "A list of base URLs to discover agents from using .well-known/agent.json."));
    ac.field("known_agents", dict_t[py::make_tuple(str_t, AgentCard)],
             described_factory(Field, dict_t,
                               "A dictionary of known agents, keyed by AgentCard.name, holding the parsed agent "
                               "cards. It can be filled in advance or by discovery."));
    // The class serves as its own factory: an omitted value becomes a new HttpxClientOptions with
    // its 30.0 timeout. An explicit None stays None, so readers of this field must allow for it.
    ac.field("httpx_client_options", Optional[HttpxClientOptions],
             described_factory(Field, HttpxClientOptions, "Options for the HTTP client."));
    ac.finish();

    rt::ClassBuilder bc = m.cls("BaseAgentConfig", py::make_tuple(BaseModel), py::dict(),
                                "Base configuration for agent implementations.");
    bc.field("tools", Optional[py::object(list_t[Any])], described(Field, none, "List of tools available to the agent."));
    bc.field("default_hyperparameters", Optional[dict_str_any],
             described(Field, none, "Default hyperparameters for the language model."));
    // Also reaches AgentConfig, which inherits the model configuration and does not set it again.
    allow_extra(bc, ConfigDict, "Pydantic v1 fallback config for BaseAgentConfig.");
    py::object BaseAgentConfig = bc.finish();

    // All its fields default to None, so an AgentConfig without arguments is valid. As extras are
    // allowed, a misspelt keyword such as lm_nme raises no error: it is stored under that name and
    // lm_name remains None.
    rt::ClassBuilder cfg = m.cls("AgentConfig", py::make_tuple(BaseAgentConfig), py::dict(),
                                 "Configuration for agent implementations with language model settings.");
    cfg.field("lm_name", Optional[str_t], described(Field, none, "The name of the language model to use."));
    cfg.field("lm_hyperparameters", Optional[dict_str_any],
              described(Field, none, "Hyperparameters for the language model."));
    cfg.field("lm_provider", Optional[str_t],
              described(Field, none, "The provider of the language model (e.g., 'openai', 'google')."));
    cfg.field("lm_base_url", Optional[str_t], described(Field, none, "The base URL for the language model API."));
    // Independent of lm_credentials: setting one does not fill the other, and the record accepts
    // both at once.
    cfg.field("lm_api_key", Optional[str_t],
              described(Field, none,
                        "The API key for the language model service (deprecated in favor of lm_credentials)."));
    // The type admits a string or a dictionary and nothing more is checked in this class. Telling
    // a key from a file path, as the description has it, is left to the code that reads the field.
    cfg.field("lm_credentials", Optional[Union[py::make_tuple(str_t, dict_str_any)]],
              described(Field, none,
                        "Enhanced credentials field supporting multiple formats with automatic type detection:\n"
                        "- API key (str): a vendor-prefixed token such as \"sk-...\" is used as an API key.\n"
                        "- File path (str): a path to a credentials file, such as a Google Vertex AI service "
                        "account JSON file, is used as a file when that path exists.\n"
                        "- Dictionary: credentials with several parts, such as an access key id and a secret "
                        "access key for AWS Bedrock, or an API key with further settings for LangChain.\n"
                        "Migration from lm_api_key: pass the same value to lm_credentials instead "
                        "(Same behavior, auto-detected)."));
    cfg.field("lm_retry_config", Optional[RetryConfig],
              described(Field, none, "Retry configuration for the language model."));
    cfg.finish();
}

}  // namespace

// Ties body to the dotted name under which Python code imports these types, so the name has to
// follow if the module moves.
RT_MODULE("vesk_agents.agent.types", body);
