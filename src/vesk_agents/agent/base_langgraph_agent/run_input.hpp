// What a run hands to the compiled graph: its input and its configuration,
// and the companions of the run among them.
//
// A run carries two things beside its conversation: its event emitter and its
// tool-output store. The graph input of the package's agents holds them, and
// a graph without a checkpointer keeps them in its state for the nodes. A
// checkpointer writes the state into every checkpoint, and neither belongs
// there: its serializer cannot write them, and a stored thread must not hold
// the emitter of one run nor a handle on a store. So for a graph with a
// checkpointer they leave the graph input and travel in the run's
// configuration, under one entry of its "configurable" part: LangGraph hands
// that part to every node and never writes its objects into a checkpoint
// (only plain texts, numbers and booleans reach a checkpoint's metadata).
// The nodes read them with run_companion, wherever they are.
#pragma once

#include "groups.hpp"

// The closing paragraph of the docstrings of arun, arun_stream and
// arun_a2a_stream: the keyword arguments every run reads.
#define VESK_GRAPH_RUN_KEYWORDS_DOC                                                                        \
    "Keyword arguments read: configurable, the graph configuration (its thread_id_key entry names the\n"    \
    "conversation thread; a new id is written into the dictionary given when it has none); memory_user_id,\n" \
    "the user whose memories are recalled and saved (else the agent's own memory id); metadata, the\n"       \
    "request metadata (a served agent passes the A2A request's), handed to the tools and the events."

namespace vesk_agents::agent::base_langgraph_agent {

// The entry of the configuration's "configurable" part that holds a run's
// companions, a dictionary keyed by their graph-input names. Like LangGraph's
// own run-scoped keys it begins with "__", which keeps it out of run metadata.
inline constexpr const char* kRunCompanionsEntry = "__vesk_run_companions";

// The graph-input entries that hold a run's companions.
inline bool is_run_companion_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char* name : {"event_emitter", "tool_output_manager"}) {
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
    }
    return false;
}

// Whether a compiled graph writes its state into checkpoints: it was
// compiled with a checkpoint saver.
inline bool writes_checkpoints(py::handle graph) {
    py::object saver_type = rt::import("langgraph.checkpoint.base").attr("BaseCheckpointSaver");
    return is_instance(attr_or_none(graph, "checkpointer"_n), saver_type);
}

struct RunInput {
    py::object graph_input;
    py::object config;
};

// The graph input and configuration as the graph receives them. For a graph
// with a checkpointer the companions move from the input into a copy of the
// configuration whose "configurable" part is a copy of the run's with the
// companions added: the caller's own configurable dictionary (which keeps a
// generated thread id for the next run) never holds one run's companions.
// Without one, or when the input holds none, both pass unchanged.
inline RunInput carry_run_companions(py::handle self, py::object graph_input, py::object config) {
    if (!PyDict_Check(graph_input.ptr()) || !PyDict_Check(config.ptr())) return {graph_input, config};
    if (!writes_checkpoints(self.attr("_compiled_graph"_n))) return {graph_input, config};
    py::dict input, companions;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(graph_input)) {
        (is_run_companion_key(key) ? companions : input)[key] = value;
    }
    if (py::len(companions) == 0) return {graph_input, config};
    py::dict carried = dict_copy(config);
    py::dict configurable = carried.contains("configurable") ? dict_copy(carried["configurable"]) : py::dict();
    configurable[kRunCompanionsEntry] = companions;
    carried["configurable"] = configurable;
    return {input, carried};
}

// What a run of the graph prepares from its query once relevant memories are
// prefixed (memory_augmented_query): the subclass's graph input and the graph
// configuration, with the run's companions where the graph can hold them.
inline RunInput prepare_run(py::handle self, py::handle augmented, const py::dict& kwargs) {
    py::object graph_input = self.attr("_prepare_graph_input")(augmented, **kwargs);
    py::object config = self.attr("_create_graph_config")(**kwargs);
    return carry_run_companions(self, graph_input, config);
}

// d.get(key) of a dictionary; a null handle when absent or when d is none.
inline PyObject* dict_entry(PyObject* d, py::handle key) {
    if (!d || !PyDict_Check(d)) return nullptr;
    PyObject* value = PyDict_GetItemWithError(d, key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

// The run's companion `key` ("event_emitter", "tool_output_manager") as a
// node finds it: the state's entry when it is set, else the one the node's
// configuration carries; None when neither has it.
inline py::object run_companion(py::handle state, py::handle config, py::handle key) {
    py::object held = state.attr("get"_n)(key);
    if (!held.is_none()) return held;
    PyObject* configurable = dict_entry(config.ptr(), "configurable"_n);
    PyObject* value = dict_entry(dict_entry(configurable, rt::name(kRunCompanionsEntry)), key);
    return value ? py::reinterpret_borrow<py::object>(value) : held;
}

}  // namespace vesk_agents::agent::base_langgraph_agent
