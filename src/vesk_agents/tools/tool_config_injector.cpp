// Per-tool configuration: equips any LangChain tool with a typed, validated
// configuration without changing its class. Injection stores the schema and
// an agent-level default on the tool instance and attaches four operations;
// get_tool_config resolves each call's configuration from that call's run
// metadata (the tool's entry under "tool_configs", then top-level keys named
// like the schema's fields) and falls back to the default. Nothing read from
// a run is stored, so one tool serves concurrent runs with different values.
#include "runtime/runtime.hpp"
#include "vesk_agents/tools/config_error_text.hpp"

namespace {

using rt::Args;
using rt::Param;
using vesk_agents::tools::config_error_text;

// Writes go through the generic object setter: the tool class's own
// assignment rules (pydantic's among them) do not apply.
void store(py::handle tool, const char* attr_name, py::handle value) {
    // The generic setter reports failure with a negative result and a pending Python error, which
    // has to be thrown here or it would surface at some later, unrelated call. With the tool's own
    // setter, a pydantic tool would refuse a name it has not declared as a field, such as
    // get_tool_config.
    if (PyObject_GenericSetAttr(tool.ptr(), rt::name(attr_name).ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Same as schema(**values) in Python: pydantic checks and converts the values and fills in
// defaults. A validation error is thrown to the caller, and the callers differ: set_tool_config
// lets it through, the two extract functions turn it into None.
py::object construct(py::handle schema, py::handle values) {
    PyObject* r = PyObject_Call(schema.ptr(), py::tuple().ptr(), values.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Falls back to the repr for a schema object without a __name__, so that building an error message
// does not itself fail.
std::string schema_name(py::handle schema) {
    py::object name = rt::attr_or_none(schema, "__name__");
    return rt::text(name.is_none() ? py::repr(schema) : py::str(name));
}

bool debug_enabled(Args& a) {
    return rt::truthy(a.global("logger").attr("isEnabledFor")(rt::import("logging").attr("DEBUG")));
}

// ---------------------------------------------------------------- the four operations

py::object set_tool_config(Args& a) {
    // The tool comes from the data attached when the operation was made, not from a self argument:
    // a function stored on an instance is not bound by Python, so the caller's first argument is
    // the configuration.
    py::object tool = a.data(), config = a[0];
    // None clears the default without consulting the schema; has_tool_config then returns False.
    if (config.is_none()) {
        store(tool, "_config", py::none());
        return py::none();
    }
    // The schema is read from the tool on each call, so after a second injection even an operation
    // someone kept from the first one validates against the new schema.
    py::object schema = tool.attr("_config_schema");
    if (PyDict_Check(config.ptr())) {
        // Construction finishes before anything is stored. If the dictionary is invalid, the error
        // reaches the caller and the previous default stays in place.
        store(tool, "_config", construct(schema, config));
    } else if (rt::isinstance(config, schema)) {
        // The instance is stored as it is, without a copy or a second validation, so changes the
        // caller makes to it later show in the default.
        store(tool, "_config", config);
    } else {
        rt::raise(PyExc_ValueError, "Config must be an instance of " + schema_name(schema) + " or dict, got " +
                                        rt::text(py::type::handle_of(config).attr("__name__")));
    }
    return py::none();
}

py::object get_default_config(Args& a) { return a.data().attr("_config"); }

// Tells only about the default. It can return False while get_tool_config still finds a
// configuration in the run's metadata.
py::object has_tool_config(Args& a) { return py::bool_(!a.data().attr("_config").is_none()); }

py::object get_tool_config(Args& a) {
    py::object tool = a.data();
    py::object runtime = a.global("_extract_runtime_config")(tool, a[0]);
    // A run configuration replaces the default as a whole; the two are not merged. With optional
    // fields a and b, a default of a=1, b=2 and a run entry {"a": 5}, the call gets a=5 and the
    // schema's own default for b, not 2.
    return runtime.is_none() ? py::object(tool.attr("_config")) : runtime;
}

// ---------------------------------------------------------------- module functions

py::object inject_config_methods_into_tool(Args& a) {
    py::object tool = a[0], schema = a[1];
    // Both attributes must exist before the operations are attached, because the operations read
    // them without a fallback.
    store(tool, "_config_schema", schema);
    store(tool, "_config", py::none());
    py::dict methods = a.global("_create_tool_config_methods")(tool);
    // The names are already Python strings here, so the generic setter is called directly instead
    // of through store. Operations placed on the instance take precedence over ordinary methods of
    // the same name on the tool's class, and other instances of that class are not affected.
    for (auto [name, method] : methods) {
        if (PyObject_GenericSetAttr(tool.ptr(), name.ptr(), method.ptr()) < 0) throw py::error_already_set();
    }
    return py::none();
}

py::object create_tool_config_methods(Args& a) {
    py::object tool = a[0];
    py::object schema_t = a.global("ConfigSchema"), Optional = a.global("Optional");
    py::object config_t = a.global("Union")[py::make_tuple(schema_t, rt::type(PyDict_Type), py::none())];
    py::dict methods;
    // The last argument ties each operation to this tool, which its handler gets back through
    // a.data(). Functions made for one tool keep acting on that tool even when called from
    // elsewhere.
    methods["set_tool_config"] =
        rt::local_function(a, "set_tool_config", {Param("config").ann(config_t)}, set_tool_config, py::none(), tool);
    methods["get_default_config"] =
        rt::local_function(a, "get_default_config", {}, get_default_config, Optional[schema_t], tool);
    methods["has_tool_config"] =
        rt::local_function(a, "has_tool_config", {}, has_tool_config, rt::type(PyBool_Type), tool);
    methods["get_tool_config"] = rt::local_function(
        a, "get_tool_config", {Param("config", py::none()).ann(Optional[a.global("RunnableConfig")])},
        get_tool_config, Optional[schema_t], tool);
    methods["set_tool_config"].attr("__doc__") = "Set the tool's default configuration (a schema instance, a dict or None).";
    methods["get_default_config"].attr("__doc__") = "Return the tool's default configuration, or None.";
    methods["has_tool_config"].attr("__doc__") = "Return whether the tool holds a default configuration.";
    methods["get_tool_config"].attr("__doc__") =
        "Return the configuration of this call: from the run configuration's metadata, else the default.";
    return methods;
}

py::object extract_runtime_config(Args& a) {
    py::object tool = a[0], config = a[1];
    // None means that this run says nothing, and get_tool_config then uses the default. A tool
    // that was never injected also ends here, before the helpers read its schema.
    if (config.is_none() || !rt::truthy(config) || !rt::has_attr(tool, "_config_schema")) return py::none();
    py::object metadata = config.attr("get")("metadata", py::dict());
    // The empty dictionary above covers only a missing key; metadata that is present but None or
    // of another type stops here.
    if (!PyDict_Check(metadata.ptr())) return py::none();
    // The nested form wins whenever it yields a configuration. An entry that is absent, of the
    // wrong type or invalid gives None, so the flattened keys still get their chance before the
    // default does.
    py::object nested = a.global("_extract_nested_config")(tool, metadata);
    if (!nested.is_none()) return nested;
    return a.global("_extract_flattened_config")(tool, metadata);
}

py::object extract_nested_config(Args& a) {
    py::object tool = a[0], metadata = a[1];
    py::object tool_configs = metadata.attr("get")(a.global("TOOL_CONFIGS_KEY"), py::dict());
    py::object name = tool.attr("name");
    // The dictionary test comes first so that the membership test never meets another type. The
    // entry is found by the tool's exact name.
    if (!PyDict_Check(tool_configs.ptr()) || !rt::contains(tool_configs, name)) return py::none();
    py::object entry = tool_configs[name];
    try {
        py::object schema = tool.attr("_config_schema");
        // An empty entry still counts: for a schema without required fields, {} builds an instance
        // holding the schema's defaults, and that instance takes the place of the agent-level
        // default.
        if (PyDict_Check(entry.ptr())) return construct(schema, entry);
        // A ready instance is handed on as the same object, without being validated again. An
        // entry of any other type gives None without a log message.
        if (rt::isinstance(entry, schema)) return entry;
        return py::none();
    } catch (py::error_already_set& e) {
        // Errors that is_exception does not accept travel on to the caller. The others are logged
        // and become None, so a bad entry in one run does not make the tool call fail.
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        a.global("logger").attr("debug")(py::str("Failed to validate nested config for tool '") + py::str(name) +
                                         py::str("': ") + config_error_text(e));
        return py::none();
    }
}

py::object extract_flattened_config(Args& a) {
    py::object tool = a[0], metadata = a[1];
    py::object schema = tool.attr("_config_schema");
    py::list config_fields = a.global("_get_config_field_names")(schema);
    py::object required_fields = a.global("_get_required_field_names")(schema);
    // Without fields no metadata key can match, so the search and its log messages are skipped.
    if (py::len(config_fields) == 0) return py::none();

    py::dict flattened;
    for (py::handle field : config_fields) {
        // The lookup returns a borrowed reference, and null has two meanings: the key is absent,
        // or the lookup itself failed. Only the pending error tells them apart. A key present with
        // the value None counts as given and goes to the schema as None; the field's default is
        // not used for it.
        PyObject* value = PyDict_GetItemWithError(metadata.ptr(), field.ptr());
        if (value) {
            flattened[field] = py::reinterpret_borrow<py::object>(value);
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    py::object logger = a.global("logger");
    py::object name = tool.attr("name");
    if (py::len(flattened) == 0) {
        // The level is checked first so that the key lists are not turned into text for a message
        // nobody records. The message names keys only, since metadata values may be confidential.
        if (PyDict_GET_SIZE(metadata.ptr()) > 0 && debug_enabled(a)) {
            logger.attr("debug")(py::str("No valid config fields found in flattened metadata for tool '") +
                                 py::str(name) + py::str("'. Available metadata keys: ") +
                                 py::repr(rt::list_of(metadata)) + py::str(", Expected config fields: ") +
                                 py::repr(config_fields));
        }
        return py::none();
    }
    // The difference runs over the dictionary's keys. With required fields {a, b} and metadata
    // holding only a, it leaves {b}: the call warns and returns None, and the value given for a is
    // dropped along with the rest. Checking here gives a message naming the missing fields at
    // warning level, while failed validation is logged at debug level.
    py::object missing = required_fields.attr("difference")(flattened);
    if (rt::truthy(missing)) {
        logger.attr("warning")(py::str("Missing required fields for flattened config in tool '") + py::str(name) +
                               py::str("': ") + py::repr(missing));
        return py::none();
    }
    try {
        // All required names are present by now, but their values can still be of the wrong type
        // or break the schema's rules; that also ends in None.
        return construct(schema, flattened);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        logger.attr("debug")(py::str("Failed to validate flattened config for tool '") + py::str(name) +
                             py::str("': ") + config_error_text(e));
        return py::none();
    }
}

// The newer field interface first (model_fields), then the older one (__fields__).
py::object get_config_field_names(Args& a) {
    py::object schema = a[0];
    // The order matters because pydantic 2 still offers __fields__ as a deprecated name, so
    // testing for it first would take the older path for newer models.
    if (rt::has_attr(schema, "model_fields")) return rt::list_of(schema.attr("model_fields"));
    if (rt::has_attr(schema, "__fields__")) return rt::list_of(schema.attr("__fields__"));
    // An object with neither interface yields no names, which makes the flattened search return
    // None at once.
    return py::list();
}

py::object get_required_field_names(Args& a) {
    py::object schema = a[0];
    py::set required;
    if (rt::has_attr(schema, "model_fields")) {
        // The loop walks a copy because is_required runs Python code, and a dictionary must not
        // change size while it is being iterated.
        for (auto [name, info] : py::reinterpret_borrow<py::dict>(schema.attr("model_fields").attr("copy")())) {
            // In this interface is_required is a method and has to be called; in the older one
            // below, required is a plain attribute. A field declared as x: int is required, while
            // x: Optional[int] = None is not.
            if (rt::truthy(info.attr("is_required")())) required.add(name);
        }
    } else if (rt::has_attr(schema, "__fields__")) {
        for (auto [name, field] : py::reinterpret_borrow<py::dict>(schema.attr("__fields__").attr("copy")())) {
            if (rt::truthy(field.attr("required"))) required.add(name);
        }
    }
    return required;
}

constexpr const char* kModuleDoc =
    "Per-tool configuration for LangChain tools.\n\n"
    "A tool class asks for a configuration by declaring ``tool_config_schema``, a pydantic model class.\n"
    "``inject_config_methods_into_tool(tool, schema)`` equips one tool instance with\n"
    "``set_tool_config``, ``get_default_config``, ``has_tool_config`` and ``get_tool_config``; graph agents\n"
    "do this for every tool they accept that declares a schema, and store their ``tool_configs`` entry for\n"
    "the tool as its default.\n\n"
    "Inside its run a tool calls ``self.get_tool_config(config)`` with the run configuration it was called\n"
    "with. The configuration of that call comes from the run's metadata: first the tool's own entry under\n"
    "\"tool_configs\" (nested form, a dict of field values or a schema instance), then metadata keys named\n"
    "like the schema's fields (flattened form), otherwise the agent-level default.\n\n"
    "A field declared without a default value must be provided; a field with a default (None included) may\n"
    "be left out and takes its default.\n\n"
    "Request metadata reaches this resolution unchanged: an A2A caller's request metadata can set any\n"
    "configurable field of a tool for its own request. Keep fields that callers must not choose out of a\n"
    "tool's configuration schema.";

void body(rt::Scope& m) {
    m.set("__doc__", py::str(kModuleDoc));
    m.from_import("typing", {"Any", "Dict", "List", "Optional", "Set", "Type", "TypeVar", "Union"});
    m.from_import("langchain_core.runnables", {"RunnableConfig"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    // The logger is made once at import and stored as a module global, where the extract functions
    // look it up on each use.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));

    // The functions above write the literals "_config_schema" and "_config" rather than reading
    // these two names, so changing a text here alone would not move the attributes.
    // TOOL_CONFIGS_KEY, by contrast, is read on every nested lookup.
    m.set("CONFIG_SCHEMA_ATTR", py::str("_config_schema"));
    m.set("CONFIG_ATTR", py::str("_config"));
    m.set("TOOL_CONFIG_SCHEMA_ATTR", py::str("tool_config_schema"));
    m.set("TOOL_CONFIGS_KEY", py::str("tool_configs"));
    // The functional form takes its module from the importing frame.
    py::object schema_t = rt::call(m.get("TypeVar"), {py::str("ConfigSchema")}, {{"bound", m.get("BaseModel")}});
    schema_t.attr("__module__") = py::str(m.module_name());
    m.set("ConfigSchema", schema_t);

    py::object Any = m.get("Any");
    py::object Type = m.get("Type"), Optional = m.get("Optional");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object BaseTool = m.get("BaseTool");
    // Type[ConfigSchema] marks a parameter that takes the schema class itself,
    // Optional[ConfigSchema] a result that is an instance of it or None.
    py::object schema_class = Type[schema_t];
    py::object optional_schema = Optional[schema_t];

    m.def("inject_config_methods_into_tool", {Param("tool").ann(BaseTool), Param("config_schema").ann(schema_class)},
          inject_config_methods_into_tool,
          "Equip one tool instance with a configuration of the given schema.\n\n"
          "Stores the schema in ``_config_schema``, no default in ``_config`` and attaches\n"
          "set_tool_config, get_default_config, has_tool_config and get_tool_config to the instance.\n"
          "Injecting a tool again replaces the schema, drops the default and installs new operations.\n"
          "Run metadata, request metadata from A2A callers included, can set any configurable field.",
          py::none());
    // The helpers with an underscore are registered on the module because the C++ functions call
    // one another through a.global by these names. A name changed here only shows up as a failure
    // when the calling function runs, not when the code is built.
    m.def("_create_tool_config_methods", {Param("tool").ann(BaseTool)}, create_tool_config_methods,
          "Make the four configuration operations of one tool.", rt::type(PyDict_Type)[py::make_tuple(str_t, Any)]);
    m.def("_extract_runtime_config",
          {Param("tool").ann(BaseTool), Param("config").ann(Optional[m.get("RunnableConfig")])},
          extract_runtime_config, "Resolve the configuration of one call from its run configuration, or None.",
          optional_schema);
    m.def("_extract_nested_config", {Param("tool").ann(BaseTool), Param("metadata").ann(dict_str_any)},
          extract_nested_config, "Build the configuration from the tool's \"tool_configs\" entry, or None.",
          optional_schema);
    m.def("_extract_flattened_config", {Param("tool").ann(BaseTool), Param("metadata").ann(dict_str_any)},
          extract_flattened_config, "Build the configuration from metadata keys named like its fields, or None.",
          optional_schema);
    m.def("_get_config_field_names", {Param("schema").ann(schema_class)}, get_config_field_names,
          "Return the schema's field names in declaration order.", m.get("List")[str_t]);
    m.def("_get_required_field_names", {Param("schema").ann(schema_class)}, get_required_field_names,
          "Return the names of the schema's required fields.", m.get("Set")[str_t]);
    // A star import brings in the injection function and the four key names; the underscore
    // helpers stay reachable only by explicit import.
    m.set_all({"inject_config_methods_into_tool", "CONFIG_SCHEMA_ATTR", "CONFIG_ATTR", "TOOL_CONFIG_SCHEMA_ATTR",
               "TOOL_CONFIGS_KEY"});
}

}  // namespace

RT_MODULE("vesk_agents.tools.tool_config_injector", body);
