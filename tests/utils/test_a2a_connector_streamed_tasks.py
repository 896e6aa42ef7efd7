"""A2AConnector reading Task events that come on a stream after other events, from a server of the A2A SDK's
pieces (its application, request handler and task store, an executor that enqueues artifact updates and Tasks).

A Task gives its own words: the text of its own artifacts, else of its own status message, whatever the stream
said before it. A Task that ends the exchange without words of its own closes the reply with the answer streamed
before it, and adds no second final result after a final answer.
"""

import asyncio
import pathlib
import sys
import uuid
from types import SimpleNamespace

import pytest
from a2a.types import Artifact, FilePart, FileWithBytes, Message, Part, Role, Task, TaskState, TaskStatus, TextPart
from a2a_servers import events as ev

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from test_a2a_connector_blocking import read_all  # noqa: E402
from test_a2a_connector_strict_servers import ask_tools, tool_answers_on_every_entry_point  # noqa: E402
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo  # noqa: E402


def text_artifact(artifact_id, text):
    return Artifact(artifactId=artifact_id, name=artifact_id, parts=[Part(root=TextPart(text=text))])


def draft(ctx):
    return ev.text_artifact(ctx, "Draft text.", artifact_id="draft", name="draft")


def revised_then_reported(ctx):
    """A draft, a working Task that revises it, then a completed Task that says only what it did."""
    return [draft(ctx), ev.task(ctx, TaskState.working, artifacts=[text_artifact("draft", "Draft, revised.")]),
            ev.task(ctx, TaskState.completed, text="Report sent.")]


def drafted_then_answered(ctx):
    """A draft, then a completed Task whose own artifact is the answer."""
    return [draft(ctx), ev.task(ctx, TaskState.completed, artifacts=[text_artifact("answer", "Final text.")])]


def bare_task(ctx, *history):
    """A completed Task without artifacts or a status message; its history holds the agent's progress."""
    said = [Message(role=Role.agent, parts=[Part(root=TextPart(text=t))], messageId=str(uuid.uuid4()),
                    taskId=ctx.task_id, contextId=ctx.context_id) for t in history]
    return Task(id=ctx.task_id, contextId=ctx.context_id, status=TaskStatus(state=TaskState.completed),
                history=[ctx.message, *said])


def answered_then_bare(ctx):
    """The answer as the last chunk of the final response, then a bare completed Task."""
    return [ev.text_artifact(ctx, "The answer ", artifact_id="f", name="final_response"),
            ev.text_artifact(ctx, "is 42.", artifact_id="f", name="final_response", append=True, last_chunk=True),
            bare_task(ctx, "Working on it.")]


def streamed_then_bare(ctx):
    """The answer streamed in chunks none of which is flagged last, then a bare completed Task."""
    return [ev.text_artifact(ctx, "The answer ", artifact_id="a", name="answer"),
            ev.text_artifact(ctx, "is 42.", artifact_id="a", name="answer", append=True),
            bare_task(ctx, "Working on it.")]


@pytest.mark.parametrize("streaming", [True, False], ids=["card streams", "card does not stream"])
@pytest.mark.parametrize("script, content", [(revised_then_reported, "Report sent."),
                                             (drafted_then_answered, "Final text.")],
                         ids=["status message after a revised draft", "own artifact after a draft"])
def test_a_task_gives_its_own_words_on_every_road(a2a_server, script, content, streaming):
    server = a2a_server(script, name="Writer", streaming=streaming)
    streamed, merged, blocking = asyncio.run(read_all(server.card))
    for result in (streamed[-1], merged, blocking):
        assert (result["status"], result["task_state"], result["content"], result["final"]) == (
            "success", "completed", content, True)
    assert ask_tools(server.card) == (content, content)
    if streaming:
        assert isinstance(streamed[-1]["timestamp"], str)
        # Every result but the last is progress: the draft, then its revision.
        assert [(r["content"], r["final"]) for r in streamed[:-1]] == (
            [("Draft text.", False), ("Draft, revised.", False)] if script is revised_then_reported
            else [("Draft text.", False)])


def test_a_task_lists_its_own_artifacts_after_the_streamed_ones(a2a_server):
    server = a2a_server(drafted_then_answered)
    last = asyncio.run(read_all(server.card))[0][-1]
    assert last["artifacts"] == [ArtifactInfo(artifact_id="draft", name="draft", content_type="text").model_dump(),
                                 ArtifactInfo(artifact_id="answer", name="answer", parts=1).model_dump()]


@pytest.mark.parametrize("script", [answered_then_bare, streamed_then_bare],
                         ids=["after the last chunk", "after chunks none flagged last"])
def test_an_answer_streamed_before_a_bare_task_stays_the_answer(a2a_server, script):
    server = a2a_server(script)
    streamed, merged, blocking = asyncio.run(read_all(server.card))
    # One final result, and the bare Task's history (its progress) is not the answer.
    assert [r["content"] for r in streamed if r["final"]] == ["The answer is 42."]
    assert streamed[-1]["final"] and streamed[-1]["task_state"] == "completed"
    for result in (merged, blocking):
        assert (result["task_state"], result["content"], result["final"]) == ("completed", "The answer is 42.", True)
    assert ask_tools(server.card) == ("The answer is 42.", "The answer is 42.")


def test_a_bare_task_after_the_final_answer_adds_only_what_is_new():
    tracker = A2AConnector._create_artifact_tracker()
    ctx = SimpleNamespace(task_id="t1", context_id="c1")
    last = ev.text_artifact(ctx, "The answer", name="final_response", artifact_id="f", last_chunk=True)
    assert A2AConnector._process_stream_chunk(last, tracker)["final"] is True
    bare = Task(id="t1", contextId="c1", status=TaskStatus(state=TaskState.completed))
    assert A2AConnector._process_stream_chunk(bare, tracker) is None
    # A file the answer did not bring closes the reply again, the answer kept.
    log = Artifact(artifactId="log", name="log", parts=[
        Part(root=FilePart(file=FileWithBytes(bytes="c3RlcCAz", name="run.log", mimeType="text/plain")))])
    result = A2AConnector._process_stream_chunk(bare.model_copy(update={"artifacts": [log]}), tracker)
    assert (result["content"], result["final"]) == ("The answer", True)
    assert [(a["artifact_id"], a["file_name"]) for a in result["artifacts"]] == [("log", "run.log")]


def test_an_agent_reads_a_tasks_own_words_on_every_entry_point(a2a_server):
    remote = a2a_server(revised_then_reported, name="Writer")
    assert tool_answers_on_every_entry_point(a2a_server, remote.card) == ["Report sent."] * 4
