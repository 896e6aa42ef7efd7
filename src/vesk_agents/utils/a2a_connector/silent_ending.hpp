// What an A2A tool tells its model when the remote task ended without a word.
// A connector result of a task that failed, was rejected or canceled, or
// waits for input, holds an empty content when the server said nothing (no
// status message, no artifact); handed on as it is, the model would read an
// empty answer and could not tell that the call did not succeed.
#pragma once

#include "groups.hpp"

namespace vesk_agents::utils::a2a_connector {

// The sentence that stands for the empty content of a connector result whose
// remote task ended in a state other than completion, naming the agent and
// that state; None for any other result, whose content is the answer.
inline py::object silent_ending_text(py::handle result, py::handle agent_name) {
    if (!PyDict_Check(result.ptr())) return py::none();
    py::object content = get(result, "content"), state = get(result, "task_state");
    if (!get(result, "status").equal(rt::name("success")) || !PyUnicode_Check(state.ptr()) ||
        state.equal(rt::name("completed")))
        return py::none();
    if (!content.is_none() && (!PyUnicode_Check(content.ptr()) || rt::truthy(content.attr("strip")())))
        return py::none();
    return py::str("Remote agent '{}' ended the task in state '{}' without a message.").format(agent_name, state);
}

}  // namespace vesk_agents::utils::a2a_connector
