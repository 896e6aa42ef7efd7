// What an A2A tool tells its model where a connector result's content alone
// would mislead it. A result of a task that failed, was rejected or canceled,
// or waits for input, holds an empty content when the server said nothing (no
// status message, no artifact); handed on as it is, the model would read an
// empty answer and could not tell that the call did not succeed. An error
// result after the reply named its task (a connection cut, a reply that ended
// early) names that task: it may go on at the remote side, and can be read
// again with its ids.
#pragma once

#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {

// The text that stands for the content of a connector result: for a remote
// task that ended in a state other than completion without a word, a
// sentence naming the agent and that state; for an error result that knows
// its remote task, its content followed by the task's ids. None for any
// other result, whose content is the answer.
inline py::object silent_ending_text(py::handle result, py::handle agent_name) {
    if (!PyDict_Check(result.ptr())) return py::none();
    py::object content = get(result, "content"), state = get(result, "task_state");
    py::object status = get(result, "status");
    if (status.equal(rt::name("error"))) {
        py::object task_id = get(result, "task_id"), context_id = get(result, "context_id");
        if (!PyUnicode_Check(task_id.ptr()) || !rt::truthy(task_id)) return py::none();
        py::str where = PyUnicode_Check(context_id.ptr()) && rt::truthy(context_id)
                            ? py::str(" (remote task '{}' in context '{}')").format(task_id, context_id)
                            : py::str(" (remote task '{}')").format(task_id);
        return concat({content, where});
    }
    if (!status.equal(rt::name("success")) || !PyUnicode_Check(state.ptr()) || state.equal(rt::name("completed")))
        return py::none();
    if (!content.is_none() && (!PyUnicode_Check(content.ptr()) || rt::truthy(content.attr("strip")())))
        return py::none();
    return py::str("Remote agent '{}' ended the task in state '{}' without a message.").format(agent_name, state);
}

}  // namespace vesk_agents::utils::a2a_connector
