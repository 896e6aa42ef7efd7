// The vocabulary of step metadata (keys, kinds, statuses, the bilingual
// default step message, the thinking-and-activity records) and the builders
// that turn a step's text into metadata. The tool-step texts, their builder
// and the time tracker live in metadata_helper/ and are defined here in the
// module's order.
#include "runtime/runtime.hpp"
#include "metadata_helper/metadata_helper.hpp"

namespace {

using rt::Args;
using rt::Param;
using namespace vesk_agents::metadata_helper;

// Returns whatever == gives, which need not be a bool, and leaves the truth test to the caller, as
// a Python if statement does.
py::object equals(py::handle a, py::handle b) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Argument 0 is the English text and argument 1 the Indonesian one. Called without arguments, it
// yields the default step message in both languages through the defaults set in body.
py::object create_message_metadata(Args& a) {
    py::dict message;
    message[rt::name("en")] = a[0];
    message[rt::name("id")] = a[1];
    return message;
}

py::object create_thinking_info(Args& a) {
    py::dict info;
    info[rt::name("data_type")] = a.global("THINKING_DATA_TYPE");
    info[rt::name("data_value")] = a[0];
    return info;
}

// The three generated entries of create_metadata, in their order.
py::dict generated_metadata(Args& a, py::handle kind, py::handle message, py::handle status) {
    // The keys are StrEnum members, which hash and compare like their strings. A plain "status" in
    // the caller's metadata therefore replaces the generated entry instead of standing beside it.
    py::object keys = a.global("MetadataFieldKeys");
    py::dict metadata;
    metadata[keys.attr(rt::name("KIND"))] = kind;
    metadata[keys.attr(rt::name("MESSAGE"))] = message;
    metadata[keys.attr(rt::name("STATUS"))] = status;
    return metadata;
}

py::object create_metadata(Args& a) {
    py::object content = a[0];
    py::object status = a[1];
    py::object existing = a[3];
    py::object kind_enum = a.global("Kind");
    py::object message_builder = a.global("_create_message_metadata");

    py::object kind;
    py::object message;
    // Argument 2 is is_final, and argument 3, read above, is the existing metadata.
    if (rt::truthy(a[2])) {
        // A final answer carries the default message pair, not its text, and
        // a running status becomes finished.
        py::object status_enum = a.global("Status");
        kind = kind_enum.attr(rt::name("FINAL_RESPONSE"));
        message = message_builder();
        // Running is the one status that changes: a final answer given as stopped stays stopped.
        // Since the default status is running, a final answer without a status comes out as
        // finished.
        if (rt::truthy(equals(status, status_enum.attr(rt::name("RUNNING"))))) {
            status = status_enum.attr(rt::name("FINISHED"));
        }
    } else {
        kind = kind_enum.attr(rt::name("AGENT_DEFAULT"));
        // There is no translation for free text, so the same content fills both languages.
        message = message_builder(content, content);
    }
    py::dict metadata = generated_metadata(a, kind, message, status);
    // Existing metadata wins on every key; anything but a non-empty dict is
    // ignored.
    if (is_dict(existing) && rt::truthy(existing)) lay_over(metadata, existing);
    return metadata;
}

// Tests the text against the end-of-thinking sentence, then against the default step message, and
// hands the rest to create_metadata. A trailing blank or a change of case is enough to send a text
// down that last path.
py::object create_status_update_metadata(Args& a) {
    py::object content = a[0];
    py::object custom = a[1];
    py::object keys = a.global("MetadataFieldKeys");
    py::object kind_enum = a.global("Kind");

    // The two recognised texts are matched whole and exactly.
    if (rt::truthy(equals(content, a.global("FINAL_AGENT_THINKING_FINISHED_CONTENT")))) {
        py::dict metadata;
        metadata[keys.attr(rt::name("KIND"))] = kind_enum.attr(rt::name("FINAL_THINKING_STEP"));
        // The module's shared record goes in as it is, not as a copy, so receivers must not change
        // it in place. This branch returns before custom is looked at and sets neither status nor
        // message.
        metadata[keys.attr(rt::name("THINKING_AND_ACTIVITY_INFO"))] = a.global("FINAL_THINKING_AND_ACTIVITY_INFO");
        return metadata;
    }
    py::object default_messages = a.global("DefaultStepMessages");
    // Compares with the value of the enum member, the same string that body uses as the default
    // English text.
    if (rt::truthy(equals(content, default_messages.attr(rt::name("EN")).attr(rt::name("value"))))) {
        py::dict metadata;
        metadata[keys.attr(rt::name("KIND"))] = kind_enum.attr(rt::name("AGENT_STEP"));
        py::object indonesian = default_messages.attr(rt::name("ID")).attr(rt::name("value"));
        // The recognised content serves as the English text and is paired with its fixed
        // Indonesian counterpart, unlike free text, which is repeated in both.
        metadata[keys.attr(rt::name("MESSAGE"))] = a.global("_create_message_metadata")(content, indonesian);
        metadata[keys.attr(rt::name("STATUS"))] = a.global("Status").attr(rt::name("RUNNING"));
        metadata[keys.attr(rt::name("TIME"))] = py::float_(0.0);
        // Comes after the generated entries, so custom metadata can replace the time of 0.0 as
        // well as the status.
        if (is_dict(custom) && rt::truthy(custom)) lay_over(metadata, custom);
        return metadata;
    }
    // For a non-empty dict, create_metadata has already laid custom over its entries. The second
    // pass below matters for other mappings, which create_metadata ignores.
    py::object built = a.global("create_metadata")(py::arg("content") = content, py::arg("is_final") = false,
                                                   py::arg("status") = a.global("Status").attr(rt::name("RUNNING")),
                                                   py::arg("existing_metadata") = custom);
    // None and empty metadata add nothing, so the built dict is returned directly.
    if (!rt::truthy(custom)) return built;
    // Any non-empty mapping wins here, as mapping unpacking lays it over.
    py::dict metadata;
    // The order decides who wins: built first, custom second, so a key present in both ends up
    // with the custom value.
    lay_over(metadata, built);
    lay_over(metadata, custom);
    return metadata;
}

void define_string_enum(rt::Scope& m, py::handle str_enum, const char* name, const char* doc,
                        std::initializer_list<std::pair<const char*, py::object>> members) {
    rt::ClassBuilder c = m.cls(name, py::make_tuple(str_enum), py::dict(), doc);
    // Enum turns the class namespace into members at the moment the class is created, so all
    // values have to be set before finish, and their order here becomes the order of iteration.
    for (const auto& [member, value] : members) c.set(member, value);
    c.finish();
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object any = typing.attr("Any");
    py::object builtins = rt::import("builtins");
    py::object str_type = builtins.attr("str");
    m.set("Any", any);
    m.from_import("enum", {"StrEnum"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.from_import("vesk_agents.utils.token_usage_helper", {"STEP_USAGE_KEY", "TOTAL_USAGE_KEY"});
    py::object str_enum = m.get("StrEnum");
    py::object step_usage_key = m.get("STEP_USAGE_KEY");
    py::object total_usage_key = m.get("TOTAL_USAGE_KEY");

    // Constructing LoggerManager takes over the root logger if that has not happened yet, so
    // importing this module can already replace the process's log handlers.
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(m.module_name()));

    m.set("THINKING_DATA_TYPE", py::str("thinking"));
    // Doubles as a signal: create_status_update_metadata recognises the end of thinking by this
    // exact text, so whoever sends the update must use the same wording.
    m.set("FINAL_AGENT_THINKING_FINISHED_CONTENT", py::str("Agent thinking and activity finished"));
    py::dict final_info;
    final_info["data_type"] = m.get("THINKING_DATA_TYPE");
    final_info["data_value"] = py::str("**All process has finished**\n\nThe tasks have been finished.");
    m.set("FINAL_THINKING_AND_ACTIVITY_INFO", final_info);
    py::dict default_info;
    default_info["data_type"] = m.get("THINKING_DATA_TYPE");
    default_info["data_value"] = py::str("**Performing agent tasks**\n\nProcessing the tasks.");
    m.set("DEFAULT_THINKING_AND_ACTIVITY_INFO", default_info);

    define_tool_step_texts(m);

    // The English text is also what create_status_update_metadata matches. Changing it changes
    // which updates count as agent steps.
    define_string_enum(m, str_enum, "DefaultStepMessages", "Constants for default step indicator messages.",
                       {{"EN", py::str("Performing agent tasks")}, {"ID", py::str("Melakukan tugas agen")}});
    define_string_enum(m, str_enum, "Kind", "Constants for metadata kind values.",
                       {{"AGENT_STEP", py::str("agent_step")},
                        {"AGENT_THINKING_STEP", py::str("agent_thinking_step")},
                        {"FINAL_RESPONSE", py::str("final_response")},
                        {"FINAL_THINKING_STEP", py::str("final_agent_thinking_step")},
                        {"AGENT_DEFAULT", py::str("agent_default")}});
    define_string_enum(m, str_enum, "Status", "Constants for metadata status values.",
                       {{"RUNNING", py::str("running")},
                        {"FINISHED", py::str("finished")},
                        {"STOPPED", py::str("stopped")}});
    define_string_enum(m, str_enum, "MetadataFieldKeys",
                       "Enumeration of standard metadata field keys used in A2A events.",
                       {{"KIND", py::str("kind")},
                        {"STATUS", py::str("status")},
                        {"TIME", py::str("time")},
                        {"MESSAGE", py::str("message")},
                        {"TOOL_INFO", py::str("tool_info")},
                        {"REFERENCES", py::str("references")},
                        {"THINKING_AND_ACTIVITY_INFO", py::str("thinking_and_activity_info")},
                        {"STEP_USAGE", step_usage_key},
                        {"TOTAL_USAGE", total_usage_key}});

    define_time_tracker(m);

    py::object metadata_type = builtins.attr("dict")[py::make_tuple(str_type, any)];
    py::object optional_metadata = typing.attr("Optional")[metadata_type];
    py::object default_messages = m.get("DefaultStepMessages");
    py::object status = m.get("Status");
    // Read once at import and used as plain strings, so the defaults of _create_message_metadata
    // are fixed from then on.
    py::object default_en = default_messages.attr("EN").attr("value");
    py::object default_id = default_messages.attr("ID").attr("value");
    py::object running = status.attr("RUNNING");

    m.def("_create_message_metadata",
          {Param("en_content", default_en).ann(str_type),
           Param("id_content", default_id).ann(str_type)},
          create_message_metadata, "Create the bilingual message pair of step metadata.",
          builtins.attr("dict")[py::make_tuple(str_type, str_type)]);
    m.def("_create_thinking_info", {Param("data_value").ann(str_type)}, create_thinking_info,
          "Create a thinking-and-activity record for the given display text.",
          builtins.attr("dict")[py::make_tuple(str_type, str_type)]);
    // The parameter order here has to match the positions create_metadata reads: content 0, status
    // 1, is_final 2, existing_metadata 3. Without content, a message that is not final holds empty
    // strings for both languages.
    m.def("create_metadata",
          {Param("content", py::str("")).ann(str_type), Param("status", running).ann(status),
           Param("is_final", false).ann(builtins.attr("bool")),
           Param("existing_metadata", py::none()).ann(optional_metadata)},
          create_metadata,
          "Create metadata for a message, a task result or a final answer.\n\n"
          "Existing metadata, when given as a non-empty dictionary, is laid over the generated entries and\n"
          "wins on every key.",
          metadata_type);
    m.def("create_status_update_metadata",
          {Param("content").ann(str_type), Param("custom_metadata", py::none()).ann(optional_metadata)},
          create_status_update_metadata,
          "Create metadata for a status update, chosen by the update's text.\n\n"
          "The end of the agent's thinking and the default step are recognised by their exact text; any\n"
          "other text becomes default metadata. Custom metadata wins over the generated entries, except\n"
          "for the end of the agent's thinking, which ignores it.",
          metadata_type);

    define_tool_step_functions(m);
}

}  // namespace

RT_MODULE("vesk_agents.utils.metadata_helper", body);
