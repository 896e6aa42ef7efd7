"""A2AConnector against a server of the A2A SDK's pieces whose executor answers with a Message instead of a
task, as the SDK's hello-world sample does (`event_queue.enqueue_event(new_agent_text_message("Hello World"))`):
the Message ends the exchange, and it reads as the final, completed result through the three entry points, an
A2AToolManager tool and the ADK agent's A2A tool. Files that messages carry (a Message reply's, a status message's, a task's status
message's) are entries of `artifacts`, each once per reply."""

import asyncio
import base64
import json
import uuid

import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.events import EventQueue
from a2a.types import DataPart, FilePart, FileWithBytes, FileWithUri, Message, Part, Role, TaskState, TextPart
from a2a.utils import new_agent_parts_message, new_agent_text_message
from a2a_servers import events as ev

from vesk_agents.agent.google_adk_agent import create_a2a_tool
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager

FINAL_KEYS = ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n fake image").decode()
PDF_URI = "https://files.test/report.pdf"
WEATHER = {"city": "Jakarta", "temperature": 31, "sky": "cerah"}

PNG_PART = Part(root=FilePart(file=FileWithBytes(bytes=PNG, name="chart.png", mimeType="image/png")))
PDF_PART = Part(root=FilePart(file=FileWithUri(uri=PDF_URI, name="report.pdf", mimeType="application/pdf")))
PNG_ENTRY = ArtifactInfo(name="chart.png", content_type="file", mime_type="image/png", file_name="chart.png",
                         has_file_data=True, file_data=PNG).model_dump()
PDF_ENTRY = ArtifactInfo(name="report.pdf", content_type="file", mime_type="application/pdf",
                         file_name="report.pdf", has_file_uri=True, file_uri=PDF_URI).model_dump()
PNG_TEXT = f"File artifact: chart.png ({len(PNG)} bytes base64 data)"
PDF_TEXT = f"File artifact: report.pdf (URI: {PDF_URI})"


class MessageReplyExecutor(AgentExecutor):
    """Answers every request with one agent Message, as the SDK's hello-world sample does."""

    def __init__(self, reply):
        self.reply = reply

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        await event_queue.enqueue_event(self.reply())

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError("cancel not supported")


# reply -> (content, artifacts)
REPLIES = {
    "text": (lambda: new_agent_text_message("Hello World"), "Hello World", []),
    "text with data and files": (
        lambda: new_agent_parts_message([Part(root=TextPart(text="The weather, charted.")),
                                         Part(root=DataPart(data=WEATHER)), PNG_PART, PDF_PART]),
        "The weather, charted.\n" + json.dumps(WEATHER, ensure_ascii=False), [PNG_ENTRY, PDF_ENTRY]),
    "files alone": (lambda: new_agent_parts_message([PNG_PART, PDF_PART]), f"{PNG_TEXT}\n{PDF_TEXT}",
                    [PNG_ENTRY, PDF_ENTRY]),
}


@pytest.mark.parametrize("reply", list(REPLIES))
async def test_a_message_reply_is_the_final_completed_result(a2a_server, reply):
    make, content, artifacts = REPLIES[reply]
    server = a2a_server(MessageReplyExecutor(make), name="Hello World Agent")

    streamed = [r async for r in A2AConnector.astream_to_agent(server.card, "hi")]
    merged = await A2AConnector.asend_to_agent(server.card, "hi")
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, server.card, "hi")

    assert len(streamed) == 1  # the Message is the whole reply
    for result in (streamed[0], merged, blocking):
        assert (result["status"], result["task_state"], result["final"]) == ("success", "completed", True)
        assert result["content"] == content
        assert result["artifacts"] == artifacts
        # The sample's message names no task or context.
        assert (result["task_id"], result["context_id"]) == (None, None)
        assert (result["metadata"]["kind"], result["metadata"]["status"]) == ("final_response", "finished")
    assert list(merged) == list(blocking) == FINAL_KEYS


@pytest.mark.parametrize("reply", list(REPLIES))
def test_an_a2a_tool_returns_the_message_replys_content(a2a_server, reply):
    make, content, _ = REPLIES[reply]
    server = a2a_server(MessageReplyExecutor(make), name="Hello World Agent")
    [tool] = A2AToolManager().register_resources([server.card])
    assert tool.invoke({"query": "hi"}) == content


@pytest.mark.parametrize("reply", ["text", "files alone"])
def test_the_adk_agents_a2a_tool_returns_the_message_replys_whole_result(a2a_server, reply):
    make, content, artifacts = REPLIES[reply]
    server = a2a_server(MessageReplyExecutor(make), name="Hello World Agent")
    result = create_a2a_tool(server.card).tool._run("hi")
    assert (result["task_state"], result["content"], result["final"], result["artifacts"]) == (
        "completed", content, True, artifacts)


def agent_message(ctx, *parts):
    return Message(role=Role.agent, parts=list(parts), messageId=str(uuid.uuid4()), taskId=ctx.task_id,
                   contextId=ctx.context_id)


def status_then_task(ctx):
    """A working status whose message holds the chart, then the finished task, that message still its status."""
    drafting = agent_message(ctx, Part(root=TextPart(text="Drafting.")), PNG_PART)
    task = ev.task(ctx, TaskState.completed)
    task.status.message = drafting
    return [ev.status(ctx, TaskState.working, message=drafting), task]


def file_in_two_statuses(ctx):
    return [ev.status(ctx, TaskState.working, message=agent_message(ctx, Part(root=TextPart(text="Drafting.")),
                                                                    PNG_PART)),
            ev.status(ctx, TaskState.completed, final=True,
                      message=agent_message(ctx, Part(root=TextPart(text="Done.")), PNG_PART, PDF_PART))]


def task_with_a_status_file(ctx):
    task = ev.task(ctx, TaskState.input_required)
    task.status.message = agent_message(ctx, Part(root=TextPart(text="Which of these?")), PDF_PART)
    return [task]


@pytest.mark.parametrize(
    "script, state, content, artifacts",
    [(status_then_task, "completed", "Drafting.", [PNG_ENTRY]),
     (file_in_two_statuses, "completed", "Done.", [PNG_ENTRY, PDF_ENTRY]),
     (task_with_a_status_file, "input-required", "Which of these?", [PDF_ENTRY])],
    ids=["a-status-then-the-task-holding-its-message", "the-same-file-in-two-statuses", "a-task-status-file"],
)
async def test_a_file_a_reply_repeats_is_one_entry(a2a_server, script, state, content, artifacts):
    server = a2a_server(script)
    merged = await A2AConnector.asend_to_agent(server.card, "hi")
    assert (merged["task_state"], merged["content"], merged["final"]) == (state, content, True)
    assert merged["artifacts"] == artifacts
