// The step records of a graph agent's typed event streams, as every reader
// finds them: the stream's own while it runs, even when another stream of
// the same agent runs on the same thread id.
//
// A stream's set-up (thread_context.cpp) makes a record of what it started, a
// list with the slots below, and sets it into the context variable
// _STREAM_STEPS_CVAR; the stream's tasks (graph nodes, tool calls, a
// sub-agent's stream in a delegation) inherit it, and a record made inside
// another stream's context points to the enclosing one (`kOuter`). The
// agent's four per-thread dictionaries hold the records of the thread's
// latest stream. When a second stream of the agent starts on the thread
// while the first still runs (two delegations to one sub-agent in one model
// message, two of the user's streams on one thread id), the first stream's
// entries move into its record (`kOwnRecords`), and it keeps reading and
// writing them there until it ends.
#pragma once

#include "runtime/runtime.hpp"

namespace vesk_agents::agent::base_langgraph_agent::stream_steps {

// Slots of a stream record. `kAgent` and the last slot, `kTakenDown`, keep
// their places: the stream-stopping tests read them.
enum Slot : int {
    kToken = 0,            // the token of _THREAD_ID_CVAR's setting
    kOwnsCounter = 1,      // the set-up added the thread's counter entry
    kOwnsCoordinator = 2,  // the set-up found no other stream of the agent on the thread
    kThread = 3,           // the thread id (text)
    kContext = 4,          // the context the set-up ran in
    kAgent = 5,            // the agent
    kOuter = 6,            // the record in effect at the set-up, or None
    kStepsToken = 7,       // the token of _STREAM_STEPS_CVAR's setting
    kCounters = 8,         // the counter dictionary the stream numbers with
    kOwnRecords = 9,       // None while the agent's dictionaries hold the stream's entries, else its own
                           // {name: {thread id: entry}}
    kTakenDown = 10,       // the stream's context was taken down
    kSlots = 11,
};

// The agent's four per-thread dictionaries, in the order the clean-up
// removes their entries.
inline constexpr const char* kByThread[] = {"_tool_parent_map_by_thread", "_completed_tool_steps_by_thread",
                                            "_last_status_step_id_by_thread",
                                            "_coordinator_completed_tool_steps_by_thread"};

// The innermost record, in the current context, of a running stream of
// `agent` on `thread_id` (any agent when `agent` is null), or None.
py::object find_stream(py::handle steps_var, py::handle agent, py::handle thread_id);

// The per-thread dictionary `name` (one of kByThread) that holds the step
// records of that stream: the agent's own attribute, or the stream's own
// dictionary once another stream of the agent on the thread took the
// agent's entries over. Outside a stream, the agent's attribute.
py::object steps_by_thread(py::handle steps_var, py::handle agent, py::handle thread_id, const char* name);

}  // namespace vesk_agents::agent::base_langgraph_agent::stream_steps
