// Token usage: the keys under which usage maps travel, the reducer that adds
// two usage maps (the graph state's "total_usage"), and the extractors that
// find the usage of a model message, a tool output, a Command and a
// sub-agent's run result.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// The three counts every summed usage map holds, and the two detail maps
// that are merged name by name.
constexpr const char* kCountKeys[] = {"input_tokens", "output_tokens", "total_tokens"};
// These are kept apart from the counts because their values are maps, which cannot be added with
// "+". A detail key is left out of a sum when neither side has it, while the three counts are
// present in every sum.
constexpr const char* kDetailKeys[] = {"input_token_details", "output_token_details"};

// The fallback applies only to a missing key; a key stored with None gives None.
py::object get(py::handle mapping, const char* key, py::handle fallback) {
    return mapping.attr(rt::name("get"))(py::str(key), fallback);
}

bool is_mapping(Args& a, py::handle value) { return rt::isinstance(value, a.global("Mapping")); }

// Builds a new map and leaves both inputs untouched. {"a": 1, "b": 2} and {"b": 3, "c": 4} give
// {"a": 1, "b": 5, "c": 4}.
py::object merge_token_details(Args& a) {
    py::object current = a[0];
    py::object fresh = a[1];
    py::object zero = py::int_(0);
    // The union of both maps' names, current names first; each count is the
    // sum of both sides, a missing name counting as zero.
    py::dict merged;
    for (py::handle name : current) {
        merged[name] = current.attr(rt::name("get"))(name, zero) + fresh.attr(rt::name("get"))(name, zero);
    }
    for (py::handle name : fresh) {
        // A name met in the first loop already holds the sum of both sides. What remains is absent
        // from current, so its lookup there yields zero.
        if (merged.contains(name)) continue;
        merged[name] = current.attr(rt::name("get"))(name, zero) + fresh.attr(rt::name("get"))(name, zero);
    }
    return merged;
}

// Each count is summed on its own, and the total is not recomputed from input and output. Counts
// 5, 2, 7 plus a map with only input 3 and total 3 give 8, 2, 10. Keys outside the two lists do
// not reach the sum.
py::object add_usage_metadata(Args& a) {
    py::object current = a[0];
    py::object fresh = a[1];
    // A side that is missing leaves the other one as it is: the same object,
    // not normalised.
    if (current.is_none()) return fresh;
    // Only None counts as missing at this point. An empty map goes on to the addition and
    // contributes zeros.
    if (fresh.is_none()) return current;

    py::dict total;
    py::object zero = py::int_(0);
    for (const char* key : kCountKeys) {
        total[py::str(key)] = get(current, key, zero) + get(fresh, key, zero);
    }
    // The merge function is taken from the module's globals, so replacing that name in the module
    // changes the sums made here.
    py::object merge = a.global("_merge_token_details");
    for (const char* key : kDetailKeys) {
        py::object left = get(current, key, py::none());
        py::object right = get(fresh, key, py::none());
        // Missing, None and an empty map all count as absent.
        bool has_left = rt::truthy(left);
        bool has_right = rt::truthy(right);
        if (!has_left && !has_right) continue;
        // The merge iterates both sides and calls get on them, so an absent side is replaced by an
        // empty dict instead of None.
        py::object lhs = has_left ? left : py::object(py::dict());
        py::object rhs = has_right ? right : py::object(py::dict());
        total[py::str(key)] = merge(lhs, rhs);
    }
    return total;
}

// The update holds this message's usage alone; adding it to the running total is left to the
// state's reducer. A missing, None or empty usage gives an empty update, which leaves the total as
// it is.
py::object extract_and_update_token_usage_from_ai_message(Args& a) {
    py::dict update;
    py::object usage = rt::attr_or_none(a[0], "usage_metadata");
    if (rt::truthy(usage)) update[a.global("TOTAL_USAGE_KEY")] = usage;
    return update;
}

// The order of the tests decides which source wins: an entry in a mapping, then a Command, then an
// attribute. A mapping without the key is not rejected but goes on to the other two tests.
py::object extract_token_usage_from_tool_output(Args& a) {
    py::object output = a[0];
    py::object key = a.global("USAGE_METADATA_KEY");
    if (is_mapping(a, output) && rt::contains(output, key)) return output[key];
    if (rt::isinstance(output, a.global("Command"))) return a.global("extract_token_usage_from_command")(output);
    // The attribute is returned as found, so an object whose usage_metadata is None gives the same
    // result as one without it.
    if (py::hasattr(output, "usage_metadata")) return output.attr(rt::name("usage_metadata"));
    return py::none();
}

py::object extract_token_usage_from_command(Args& a) {
    py::object update = rt::attr_or_none(a[0], "update");
    // An absent or None update becomes an empty dict so that the key test and the get call below
    // work; the result is then None.
    if (!rt::truthy(update)) update = py::dict();
    py::object key = a.global("USAGE_METADATA_KEY");
    // A usage the update states itself wins over its messages' usages.
    if (rt::contains(update, key)) return update[key];

    // Reached only when the update states no usage of its own. The update has to offer get, as a
    // dict does.
    py::object messages = update.attr(rt::name("get"))(py::str("messages"), py::list());
    if (!rt::truthy(messages)) return py::none();

    py::object add = a.global("add_usage_metadata");
    // Starting from None makes the first usage come back from add as the same object; from the
    // second on, add builds new maps. The usage maps stored in the messages are therefore not
    // modified.
    py::object accumulated = py::none();
    for (py::handle message : messages) {
        py::object metadata = message.attr(rt::name("response_metadata"));
        // The usage is read from inside response_metadata, not from a usage_metadata attribute of
        // the message. Messages without the entry are passed over, so totals of 7 and 3 around
        // such a message give 10.
        if (rt::contains(metadata, key)) accumulated = add(accumulated, metadata[key]);
    }
    return accumulated;
}

// Reads the total that the sub-agent's run accumulated in its final state, so no messages are
// added up here. A response or state that is not a mapping gives None, as does a state without the
// key.
py::object extract_token_usage_from_agent_response(Args& a) {
    py::object response = a[0];
    if (!is_mapping(a, response)) return py::none();
    py::object state = response.attr(rt::name("get"))(py::str("full_final_state"), py::dict());
    if (!is_mapping(a, state)) return py::none();
    py::object key = a.global("TOTAL_USAGE_KEY");
    if (rt::contains(state, key)) return state[key];
    return py::none();
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object any = typing.attr("Any");
    m.set("Any", any);
    m.from_import("collections.abc", {"Mapping"});
    m.from_import("langchain_core.messages", {"AIMessage"});
    m.from_import("langchain_core.messages.ai", {"UsageMetadata"});
    m.from_import("langgraph.types", {"Command"});
    py::object ai_message = m.get("AIMessage");
    py::object usage_metadata = m.get("UsageMetadata");
    py::object command = m.get("Command");

    // The extractors read these names from the module's globals on each call, so the values here
    // decide which entries they look for.
    m.set("USAGE_METADATA_KEY", py::str("usage_metadata"));
    m.set("TOTAL_USAGE_KEY", py::str("total_usage"));
    m.set("STEP_USAGE_KEY", py::str("step_usage"));

    py::object optional_usage = typing.attr("Optional")[usage_metadata];
    py::object builtins = rt::import("builtins");
    py::object dict_type = builtins.attr("dict");
    // Subscribing with a tuple is the C++ spelling of dict[str, int]: both type arguments must
    // arrive as one key.
    py::object details = dict_type[py::make_tuple(builtins.attr("str"), builtins.attr("int"))];
    py::object update_type = dict_type[py::make_tuple(builtins.attr("str"), any)];

    m.def("add_usage_metadata",
          {Param("cur_accumulated_token_usage").ann(optional_usage), Param("new_token_usage").ann(optional_usage)},
          add_usage_metadata,
          "Add two token usage maps.\n\n"
          "Used as the reducer of the graph state's total usage: counts are summed, detail maps are merged\n"
          "name by name, and a missing side leaves the other one unchanged.",
          optional_usage);
    m.def("_merge_token_details", {Param("current").ann(details), Param("new").ann(details)}, merge_token_details,
          "Merge two token detail maps by summing the counts of each name.", details);
    m.def("extract_and_update_token_usage_from_ai_message", {Param("ai_message").ann(ai_message)},
          extract_and_update_token_usage_from_ai_message,
          "Build the state update that adds an AI message's token usage to the run's total.", update_type);
    m.def("extract_token_usage_from_tool_output", {Param("tool_output").ann(any)},
          extract_token_usage_from_tool_output, "Extract the token usage from a tool's output, if any.",
          optional_usage);
    m.def("extract_token_usage_from_command", {Param("command").ann(command)}, extract_token_usage_from_command,
          "Extract the token usage from a Command's update, or from the usage of its messages.", optional_usage);
    m.def("extract_token_usage_from_agent_response", {Param("agent_response").ann(any)},
          extract_token_usage_from_agent_response, "Extract the total token usage from an agent's run result.",
          optional_usage);
}

}  // namespace

RT_MODULE("vesk_agents.utils.token_usage_helper", body);
