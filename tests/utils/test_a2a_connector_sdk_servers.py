"""A2AConnector against a server made only of the A2A SDK's pieces: its application, request handler and
task store, and executors written as the SDK's samples write them, with a TaskUpdater. Each reply ends the
SDK's way (a final status of its state, no answer chunk flagged last, chunks appended to one artifact), and
each is read through the three entry points, an A2AToolManager tool and the ADK agent's A2A tool."""

import asyncio
import base64
import json

import pytest
from a2a.types import DataPart, FilePart, FileWithBytes, FileWithUri, Part, TaskState
from a2a_servers import UpdaterExecutor
from a2a_servers import events as ev

from vesk_agents.agent.google_adk_agent import create_a2a_tool
from vesk_agents.utils.a2a_connector import A2AConnector, ArtifactInfo
from vesk_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager

FINAL_KEYS = ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n fake image").decode()
PDF_URI = "https://files.test/report.pdf"
WEATHER = {"city": "Jakarta", "temperature": 31, "sky": "cerah"}
LOG = base64.b64encode(b"step 3: quota exhausted\n").decode()


def png():
    return Part(root=FilePart(file=FileWithBytes(bytes=PNG, name="chart.png", mimeType="image/png")))


def pdf():
    return Part(root=FilePart(file=FileWithUri(uri=PDF_URI, name="report.pdf", mimeType="application/pdf")))


def log():
    return Part(root=FilePart(file=FileWithBytes(bytes=LOG, name="run.log", mimeType="text/plain")))


def said(updater, words, *files):
    return updater.new_agent_message([ev.text_part(words), *files] if words else list(files))


def entry(artifact_id, name, **fields):
    return ArtifactInfo(artifact_id=artifact_id, name=name, **fields).model_dump()


def message_file(**fields):
    """The entry of a file a message carries: no artifact id, the file's own name."""
    return entry(None, fields["file_name"], **fields)


PNG_ENTRY = dict(content_type="file", mime_type="image/png", file_name="chart.png", has_file_data=True,
                 file_data=PNG)
PDF_ENTRY = dict(content_type="file", mime_type="application/pdf", file_name="report.pdf", has_file_uri=True,
                 file_uri=PDF_URI)
LOG_ENTRY = dict(content_type="file", mime_type="text/plain", file_name="run.log", has_file_data=True, file_data=LOG)


async def text_then_complete(u):
    await u.add_artifact([ev.text_part("The answer is 42.")], artifact_id="a1", name="answer")
    await u.complete()


async def files_then_complete(u):
    await u.add_artifact([png()], artifact_id="png", name="chart")
    await u.add_artifact([pdf()], artifact_id="pdf", name="report")
    await u.complete()


def ends(how, words, *files, **options):
    """An executor that only ends its task with a message: `updater.<how>(message, **options)`; the message
    holds `words` and the file parts that `files` make."""

    async def play(u):
        await getattr(u, how)(said(u, words, *(make() for make in files)), **options)

    return play


def appended_chunks(last_chunk):
    async def play(u):
        await u.add_artifact([ev.text_part("Hello ")], artifact_id="s", name="answer")
        await u.add_artifact([ev.text_part("streamed ")], artifact_id="s", name="answer", append=True)
        await u.add_artifact([ev.text_part("world.")], artifact_id="s", name="answer", append=True,
                             last_chunk=last_chunk)
        await u.complete()

    return play


async def data_artifact(u):
    await u.add_artifact([Part(root=DataPart(data=WEATHER))], artifact_id="d", name="weather")
    await u.complete()


async def mixed_artifact(u):
    await u.add_artifact([ev.text_part("See the chart."), png(), pdf()], artifact_id="mix", name="report")
    await u.complete()


async def a_working_status_with_a_file_then_the_answer(u):
    await u.update_status(TaskState.working, said(u, "Drafting the chart.", png()))
    await text_then_complete(u)


async def partial_answer_then_failed(u):
    await u.add_artifact([ev.text_part("Partial report")], artifact_id="p", name="answer")
    await u.failed(said(u, "Out of quota."))


# What each reply merges into: its state, its whole text and every artifact it sent.
ENDINGS = {
    "text then complete()": (text_then_complete, "completed", "The answer is 42.",
                             [entry("a1", "answer", content_type="text")]),
    "files then complete()": (files_then_complete, "completed",
                              f"File artifact: chart.png ({len(PNG)} bytes base64 data)\n"
                              f"File artifact: report.pdf (URI: {PDF_URI})",
                              [entry("png", "chart", **PNG_ENTRY), entry("pdf", "report", **PDF_ENTRY)]),
    "complete(message)": (ends("complete", "All done."), "completed", "All done.", []),
    "failed(message)": (ends("failed", "The quota is exhausted."), "failed", "The quota is exhausted.", []),
    "input-required question": (ends("requires_input", "Which city?", final=True), "input-required", "Which city?", []),
    "canceled": (ends("cancel", "Stopped by the operator."), "canceled", "Stopped by the operator.", []),
    "rejected": (ends("reject", "I do not take such requests."), "rejected", "I do not take such requests.", []),
    "auth-required": (ends("requires_auth", "Sign in first.", final=True), "auth-required", "Sign in first.", []),
    "three appended chunks, the last flagged": (appended_chunks(True), "completed", "Hello streamed world.",
                                                [entry("s", "answer", content_type="text")]),
    "three appended chunks, none flagged": (appended_chunks(None), "completed", "Hello streamed world.",
                                            [entry("s", "answer", content_type="text")]),
    "a data artifact": (data_artifact, "completed", json.dumps(WEATHER, ensure_ascii=False),
                        [entry("d", "weather", content_type="data")]),
    "a mixed artifact": (mixed_artifact, "completed", "See the chart.",
                         [entry("mix", "report", **PNG_ENTRY), entry("mix", "report", **PDF_ENTRY)]),
    # A failure's reason is the content even after part of an answer came.
    "part of an answer, then failed(message)": (partial_answer_then_failed, "failed", "Out of quota.",
                                                [entry("p", "answer", content_type="text")]),
    # The files of a status message are artifacts of the reply; its text stays the content.
    "complete(message with a report)": (ends("complete", "Here is the report.", pdf), "completed",
                                        "Here is the report.", [message_file(**PDF_ENTRY)]),
    "complete(message of files alone)": (ends("complete", None, pdf, png), "completed",
                                         f"File artifact: report.pdf (URI: {PDF_URI})\n"
                                         f"File artifact: chart.png ({len(PNG)} bytes base64 data)",
                                         [message_file(**PDF_ENTRY), message_file(**PNG_ENTRY)]),
    "input-required question with a file": (ends("requires_input", "Which of these charts?", png, final=True),
                                            "input-required", "Which of these charts?", [message_file(**PNG_ENTRY)]),
    "failed(message with a log)": (ends("failed", "The job failed.", log), "failed", "The job failed.",
                                   [message_file(**LOG_ENTRY)]),
    "a working status with a file, then the answer": (a_working_status_with_a_file_then_the_answer, "completed",
                                                      "The answer is 42.",
                                                      [message_file(**PNG_ENTRY),
                                                       entry("a1", "answer", content_type="text")]),
}


@pytest.mark.parametrize("ending", list(ENDINGS))
async def test_each_ending_merges_into_a_final_result(a2a_server, ending):
    play, state, content, artifacts = ENDINGS[ending]
    server = a2a_server(UpdaterExecutor(play), name="SDK Agent")

    streamed = [r async for r in A2AConnector.astream_to_agent(server.card, "hello")]
    merged = await A2AConnector.asend_to_agent(server.card, "hello")
    blocking = await asyncio.to_thread(A2AConnector.send_to_agent, server.card, "hello")

    for result, context in zip((streamed[-1], merged, blocking), server.executor.contexts, strict=True):
        assert (result["status"], result["task_state"], result["final"]) == ("success", state, True)
        assert result["content"] == content
        assert result["artifacts"] == artifacts
        assert (result["task_id"], result["context_id"]) == (context.task_id, context.context_id)
        assert result["metadata"]["kind"] == "final_response"
    assert list(merged) == list(blocking) == FINAL_KEYS
    # Only the last result of the stream is final.
    assert [r["final"] for r in streamed] == [False] * (len(streamed) - 1) + [True]


async def test_an_input_required_task_is_answered_in_the_same_task(a2a_server):
    async def ask_then_answer(u):
        if len(server.executor.contexts) == 1:
            await u.requires_input(said(u, "Which city?"), final=True)
        else:
            await u.add_artifact([ev.text_part("Sunny in Jakarta.")], name="forecast")
            await u.complete()

    server = a2a_server(UpdaterExecutor(ask_then_answer))
    question = await A2AConnector.asend_to_agent(server.card, "What is the weather?")
    answer = await A2AConnector.asend_to_agent(server.card, "Jakarta", task_id=question["task_id"],
                                               context_id=question["context_id"])
    assert (question["task_state"], question["content"]) == ("input-required", "Which city?")
    assert (answer["task_state"], answer["content"], answer["final"]) == ("completed", "Sunny in Jakarta.", True)
    assert (answer["task_id"], answer["context_id"]) == (question["task_id"], question["context_id"])


async def test_streamed_chunks_reach_the_consumer_as_they_come(a2a_server):
    server = a2a_server(UpdaterExecutor(appended_chunks(True)))
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "hello")]
    # The start notice, the first chunk (later ones extend it), the whole answer at its last chunk, which
    # closes the artifact, and the task's end, the one final result.
    assert [(r["task_state"], r["content"], r["final"]) for r in results] == [
        ("working", "Working on it.", False), ("working", "Hello ", False),
        ("working", "Hello streamed world.", False), ("completed", "Hello streamed world.", True)]


async def test_a_streamed_status_lists_the_files_of_its_message(a2a_server):
    server = a2a_server(UpdaterExecutor(a_working_status_with_a_file_then_the_answer))
    results = [r async for r in A2AConnector.astream_to_agent(server.card, "hello")]
    drafting = next(r for r in results if r["content"] == "Drafting the chart.")
    assert (drafting["task_state"], drafting["final"], drafting["artifacts"]) == (
        "working", False, [message_file(**PNG_ENTRY)])
    # Status results without files keep their own shape.
    assert "artifacts" not in results[0]


@pytest.mark.parametrize(
    "ending, answer",
    [("text then complete()", "The answer is 42."), ("a data artifact", json.dumps(WEATHER, ensure_ascii=False)),
     ("failed(message)", "The quota is exhausted."), ("three appended chunks, none flagged", "Hello streamed world."),
     ("complete(message of files alone)", ENDINGS["complete(message of files alone)"][2])],
)
def test_a2a_tool_manager_tools_read_the_whole_answer(a2a_server, ending, answer):
    server = a2a_server(UpdaterExecutor(ENDINGS[ending][0]), name="SDK Agent")
    [tool] = A2AToolManager().register_resources([server.card])
    assert tool.invoke({"query": "hello"}) == answer


@pytest.mark.parametrize("ending", ["files then complete()", "input-required question", "a mixed artifact",
                                    "complete(message with a report)", "failed(message with a log)"])
def test_the_adk_agents_a2a_tool_returns_the_whole_final_result(a2a_server, ending):
    play, state, content, artifacts = ENDINGS[ending]
    server = a2a_server(UpdaterExecutor(play), name="SDK Agent")
    result = create_a2a_tool(server.card).tool._run("hello")
    assert (result["task_state"], result["content"], result["final"], result["artifacts"]) == (
        state, content, True, artifacts)
