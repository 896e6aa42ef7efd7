"""DelegationToolManager: consuming a sub-agent's stream and shaping its answer."""

import contextvars
import logging

import pytest
from langgraph.types import Command
from vesk_core.schema import Chunk

from vesk_agents.types import A2AStreamEventType as T
from vesk_agents.utils.langgraph.tool_managers import delegation_tool_manager as dtm
from vesk_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager
from vesk_agents.utils.metadata_helper import MetadataFieldKeys

MODULE = "delegation_tool_manager"
USAGE = {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}


@pytest.fixture
def manager():
    return DelegationToolManager()


class Writer(list):
    def __call__(self, event):
        self.append(event)


def final(content="done", **extra):
    return {"event_type": T.FINAL_RESPONSE, "content": content, "is_final": True, **extra}


def call(step_id="s1"):
    return {"event_type": T.TOOL_CALL, "content": "c", "metadata": {"agent_name": "TableAgent", "step_id": step_id},
            "tool_info": {"tool_calls": [{"id": "x", "name": "make_table", "args": {}}]}}


async def consume(manager, agent, kwargs=None, writer=None):
    writer = Writer() if writer is None else writer
    return await manager._handle_delegation_streaming(agent, "task", kwargs or {}, writer)


async def test_stream_consumed_to_its_end(manager, SubAgent):
    first, second = final("first"), {"status": "completed", "content": "second"}
    agent = SubAgent(script=[call("s1"), "not a dict", first, call("s2"), second])
    writer = Writer()
    got = await consume(manager, agent, {"configurable": {"thread_id": "T"}}, writer)
    assert got is second
    assert agent.calls == [("task", {"configurable": {"thread_id": "T"}})]
    assert [e["metadata"]["step_id"] for e in writer] == ["s1", "s2"]  # tool calls forwarded, even after a final
    assert agent.closed


async def test_stream_without_final_chunk(manager, SubAgent):
    assert await consume(manager, SubAgent(script=[call(), {"status": "working", "content": "..."}])) is None


@pytest.mark.parametrize(
    "failure",
    [
        {"status": "failed", "content": "Error: model down"},
        {"event_type": T.ERROR, "content": "Error: model down", "metadata": {}, "is_final": False},
        {"event_type": "error", "content": "Error: model down"},
    ],
    ids=["failed item", "error event", "error event by value"],
)
async def test_stream_ending_after_a_failure_raises_it(manager, SubAgent, failure):
    with pytest.raises(RuntimeError, match="^Error: model down$"):
        await consume(manager, SubAgent(script=[call(), failure]))


async def test_failure_before_a_final_chunk_is_no_failure(manager, SubAgent):
    done = final("recovered")
    assert await consume(manager, SubAgent(script=[{"status": "failed", "content": "Error: x"}, done])) is done


async def test_failure_without_content_raises_its_text(manager, SubAgent):
    with pytest.raises(RuntimeError, match="'status': 'failed'"):
        await consume(manager, SubAgent(script=[{"status": "failed"}]))


async def test_stream_error_propagates(manager, SubAgent):
    agent = SubAgent(script=[call(), ValueError("stream broke")])
    with pytest.raises(ValueError, match="stream broke"):
        await consume(manager, agent)
    assert agent.closed


async def test_forwarding_error_closes_the_sub_agent_stream(manager, SubAgent):
    agent = SubAgent(script=[call(), final()])

    def writer(_event):
        raise ConnectionError("gone")

    with pytest.raises(ConnectionError, match="gone"):
        await manager._handle_delegation_streaming(agent, "task", {}, writer)
    assert agent.closed


@pytest.mark.parametrize(
    ("chunk", "expected"),
    [
        ({"is_final": True}, True),
        ({"is_final": 1}, True),
        ({"is_final": False, "status": "completed"}, True),
        ({"status": "completed"}, True),
        ({"status": "working"}, False),
        ({"status": "failed", "content": "x"}, False),
        ({}, False),
    ],
)
def test_final_chunk_test(manager, chunk, expected):
    assert manager._is_delegation_chunk_final(chunk) is expected


def test_format_without_final_chunk(manager):
    result = manager._format_final_chunk_sub_agent_output(None)
    assert result == {
        "output": "None",
        "full_final_state": {"artifacts": [], "references": [], "metadata": {}, "total_usage": {}},
    }
    assert list(result) == ["output", "full_final_state"]
    assert list(result["full_final_state"]) == ["artifacts", "references", "metadata", "total_usage"]


def test_format_final_chunk_passes_values_by_reference(manager):
    artifacts, references, metadata = [{"name": "a"}], [Chunk(content="r", metadata={})], {"step_id": "s"}
    chunk = final("answer", artifacts=artifacts, references=references, metadata=metadata, total_usage=USAGE)
    result = manager._format_final_chunk_sub_agent_output(chunk)
    state = result["full_final_state"]
    assert result["output"] == "answer"
    assert state["artifacts"] is artifacts and state["references"] is references
    assert state["metadata"] is metadata and state["total_usage"] is USAGE


@pytest.mark.parametrize(
    ("chunk", "output", "state"),
    [
        ({"is_final": True}, "{'is_final': True}",
         {"artifacts": [], "references": [], "metadata": {}, "total_usage": {}}),
        (final(None, artifacts=None, total_usage=None), None,
         {"artifacts": None, "references": [], "metadata": {}, "total_usage": None}),
    ],
    ids=["no content", "None values"],
)
def test_format_final_chunk_defaults_only_for_missing_keys(manager, chunk, output, state):
    result = manager._format_final_chunk_sub_agent_output(chunk)
    assert result["output"] == output and result["full_final_state"] == state


def test_format_reads_references_under_the_metadata_key(manager):
    refs = [Chunk(content="r", metadata={})]
    chunk = {"is_final": True, MetadataFieldKeys.REFERENCES: refs}
    assert manager._format_final_chunk_sub_agent_output(chunk)["full_final_state"]["references"] is refs


def run_result(output="answer", **state):
    return {"output": output, "full_final_state": state}


def test_plain_answer_without_extras(manager):
    assert manager._handle_delegation_response_with_extras("TableAgent", run_result("42")) == "[TableAgent] 42"
    assert manager._handle_delegation_response_with_extras("A", manager._format_final_chunk_sub_agent_output(None)) == (
        "[A] None"
    )


def test_adk_completed_item_gives_plain_text(manager):
    item = {"status": "completed", "content": "ADK says hi"}
    run_result_of_item = manager._format_final_chunk_sub_agent_output(item)
    result = manager._handle_delegation_response_with_extras("AdkAgent", run_result_of_item)
    assert result == "[AdkAgent] ADK says hi"


def test_answer_with_every_extra(manager, manager_logs):
    artifacts = [{"artifact_type": "file", "data": "eA==", "name": "t.csv", "mime_type": "text/csv"}]
    refs = [Chunk(content="ref one", metadata={"source": "s"}), Chunk(content="ref one", metadata={})]
    metadata = {"agent_name": "TableAgent", "step_id": "final_9", "previous_step_ids": ["a", "b"],
                "langgraph_node": "agent", "__pregel": 1, "langchain_x": 2, "kind": "final_response",
                "tool_configs": {"search": {"api_key": "secret-value"}}}
    command = manager._handle_delegation_response_with_extras(
        "TableAgent", run_result("table ready", artifacts=artifacts, metadata=metadata, total_usage=USAGE,
                                 references=refs)
    )
    assert isinstance(command, Command)
    update = command.update
    assert list(update) == ["result", "artifacts", "metadata", "usage_metadata", "references"]
    assert update["result"] == "[TableAgent] table ready"
    assert update["artifacts"] is artifacts
    assert update["metadata"] == {"kind": "final_response", "tool_configs": {"search": {"api_key": "secret-value"}},
                                  "previous_step_ids": ["a", "b"], "step_id": "final_9"}
    assert list(update["metadata"]) == ["kind", "tool_configs", "previous_step_ids", "step_id"]
    assert update["metadata"]["previous_step_ids"] is not metadata["previous_step_ids"]
    assert update["usage_metadata"] is USAGE
    assert [r.content for r in update["references"]] == ["ref one"]
    infos = [m for module, level, m in manager_logs() if module == MODULE and level == logging.INFO]
    assert infos == [
        "DelegationToolManager: Agent 'TableAgent' responded with 1 artifacts",
        "DelegationToolManager: Agent 'TableAgent' responded with metadata updates: "
        "['kind', 'tool_configs', 'previous_step_ids', 'step_id']",
        f"DelegationToolManager: Agent 'TableAgent' responded with token usage: {USAGE}",
        "DelegationToolManager: Agent 'TableAgent' responded with 1 references",
    ]
    assert not any("secret-value" in m for _, _, m in manager_logs())


@pytest.mark.parametrize(
    ("state", "expected_keys"),
    [
        ({"metadata": {"kind": "x"}}, ["result", "metadata"]),
        ({"artifacts": [{"name": "a"}]}, ["result", "artifacts"]),
        ({"total_usage": USAGE}, ["result", "usage_metadata"]),
        ({"references": [Chunk(content="c", metadata={})]}, ["result", "references"]),
    ],
)
def test_any_single_extra_gives_a_command(manager, state, expected_keys):
    command = manager._handle_delegation_response_with_extras("A", run_result(**state))
    assert isinstance(command, Command) and list(command.update) == expected_keys


@pytest.mark.parametrize(
    "state",
    [
        {"artifacts": [], "metadata": {}, "total_usage": {}, "references": []},
        {"artifacts": None, "total_usage": None},
        {"metadata": {"agent_name": "A", "step_id": "", "previous_step_ids": [], "langgraph_step": 2}},
        {"metadata": "not a dict"},
        {"references": [{"content": "not a Chunk"}]},
    ],
    ids=["all empty", "None values", "only internal metadata", "metadata not a dict", "invalid references"],
)
def test_empty_extras_give_plain_text(manager, state):
    assert manager._handle_delegation_response_with_extras("A", run_result(**state)) == "[A] answer"


def test_shaping_failure_returns_the_whole_result_text(manager, manager_logs):
    result = run_result(metadata={1: "key that is no text"})
    assert manager._handle_delegation_response_with_extras("A", result) == str(result)
    assert manager_logs()[-1][1:] == (
        logging.WARNING,
        "DelegationToolManager: Error formatting delegation response from 'A': "
        "'int' object has no attribute 'startswith'",
    )


def test_shaping_failure_for_a_state_that_is_no_dictionary(manager, manager_logs):
    result = {"output": "x", "full_final_state": ["not", "a", "dict"]}
    assert manager._handle_delegation_response_with_extras("A", result) == str(result)
    assert manager_logs()[-1][1] == logging.WARNING


def test_non_dictionary_result_is_its_text(manager):
    assert manager._handle_delegation_response_with_extras("A", "raw text") == "[A] raw text"


@pytest.mark.parametrize(
    ("metadata", "expected"),
    [
        ({"a": 1, "__b": 2, "langgraph_c": 3, "langchain_d": 4, "agent_name": "n", "step_id": "s",
          "previous_step_ids": ["p"], "x_langgraph_": 5}, {"a": 1, "x_langgraph_": 5}),
        ({}, {}),
    ],
)
def test_filter_metadata(manager, metadata, expected):
    got = manager._filter_metadata(metadata)
    assert got == expected and got is not metadata


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        ("text", None),
        ({"full_final_state": []}, None),
        ({"full_final_state": {}}, None),
        ({"full_final_state": {"metadata": None}}, None),
        ({"full_final_state": {"metadata": {}}}, {}),
        ({"full_final_state": {"metadata": {"step_id": "s", "previous_step_ids": ("a",)}}}, {"step_id": "s"}),
        ({"full_final_state": {"metadata": {"previous_step_ids": ["a"], "k": 1}}},
         {"k": 1, "previous_step_ids": ["a"]}),
    ],
)
def test_extract_metadata(manager, result, expected):
    assert manager._extract_metadata_from_agent_response(result) == expected


def test_extract_metadata_of_a_result_without_state_is_empty(manager):
    # "full_final_state" defaults to an empty dictionary, which has no metadata.
    assert manager._extract_metadata_from_agent_response({"output": "x"}) is None


def test_error_text(manager, manager_logs):
    try:
        raise KeyError("missing thing")
    except KeyError as error:
        text = manager._handle_delegation_error("TableAgent", error)
    assert text == "Error calling agent TableAgent: 'missing thing'"
    [(module, level, message)] = manager_logs()
    assert (level, message) == (
        logging.ERROR, "DelegationToolManager: Error delegating to 'TableAgent': 'missing thing'"
    )
    assert manager._handle_delegation_error("A", RuntimeError()) == "Error calling agent A: "


def test_error_log_carries_the_traceback(manager, caplog):
    caplog.set_level(logging.ERROR, logger=dtm.logger.name)
    try:
        raise RuntimeError("boom")
    except RuntimeError as error:
        manager._handle_delegation_error("A", error)
    [record] = [r for r in caplog.records if r.name == dtm.logger.name]
    assert record.exc_info and record.exc_info[1].args == ("boom",)


@pytest.mark.parametrize(
    ("result", "expected", "logged"),
    [
        ({"output": "hi"}, "hi", "DelegationToolManager: Agent 'A' responded: hi"),
        ({"answer": 1}, "No 'output' key found in response from agent A.",
         "DelegationToolManager: Agent 'A' responded: No 'output' key found in response from agent A."),
        (["not", "a", "dict"], "['not', 'a', 'dict']", None),
    ],
)
def test_text_only_shaping(manager, manager_logs, result, expected, logged):
    assert manager._handle_delegation_response("A", result) == expected
    assert [m for _, _, m in manager_logs()] == ([logged] if logged else [])


def test_routines_leave_the_step_state_alone(manager):
    ctx = contextvars.Context()
    ctx.run(manager._handle_delegation_response_with_extras, "A", run_result(metadata={"k": 1}))
    assert ctx.run(dtm._DELEGATION_STEP_COUNTER_CVAR.get) is None
    assert ctx.run(dtm._DELEGATION_SUB_START_STEP_CVAR.get) is None
