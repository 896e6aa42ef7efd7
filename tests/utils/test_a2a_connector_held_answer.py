"""A2AConnector against scripted A2A servers that close their answer as this package's servers do (an artifact
named "streaming_response" or "final_response" with `lastChunk: true`). The answer's closing chunk followed at
once by the task's end is the one final result, with no interim copy, whatever came before it; a chunk sent twice
is one answer; a closing chunk that more of the reply follows is an interim result. The same reply reads the same
through `astream_to_agent`, `asend_to_agent` and `send_to_agent`, on a card that streams and on one that does
not (where the SDK's server answers with the task it kept)."""

import pathlib
import sys

import pytest
from a2a.types import Artifact, Part, TaskState, TextPart
from a2a_servers import events as ev

_HERE = str(pathlib.Path(__file__).resolve().parent)
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

from test_a2a_connector_blocking import read_all  # noqa: E402


def answer(ctx, text="The answer"):
    return ev.text_artifact(ctx, text, name="final_response", artifact_id="f", last_chunk=True)


def completion(ctx):
    return ev.status(ctx, TaskState.completed, "Task completed successfully.", final=True)


def kept(artifact_id, name, *texts):
    return Artifact(artifactId=artifact_id, name=name, parts=[Part(root=TextPart(text=t)) for t in texts])


def chunks_closed_by_the_whole_answer(ctx):
    """This package's streamed answer: chunks of one "streaming_response" artifact, closed by the whole answer."""
    return [ev.text_artifact(ctx, "Hel", name="streaming_response", artifact_id="s", last_chunk=False),
            ev.text_artifact(ctx, "lo.", name="streaming_response", artifact_id="s", append=True, last_chunk=False),
            ev.text_artifact(ctx, "Hello.", name="streaming_response", artifact_id="s", append=True,
                             last_chunk=True)]


# Each reply: its script, the streamed results' (state, content, final) on a card that streams, and the ids of
# the final result's artifacts.
REPLIES = {
    "a lone answer": (
        lambda ctx: [answer(ctx), completion(ctx)],
        [("completed", "The answer", True)], []),
    "an earlier answer, then the answer": (
        lambda ctx: [ev.text_artifact(ctx, "Hello!", name="streaming_response", artifact_id="s", last_chunk=True),
                     answer(ctx), completion(ctx)],
        [("working", "Hello!", False), ("completed", "The answer", True)], ["s"]),
    "the same chunk twice": (
        lambda ctx: [answer(ctx), answer(ctx), completion(ctx)],
        [("completed", "The answer", True)], []),
    "chunks closed by the whole answer": (
        lambda ctx: [*chunks_closed_by_the_whole_answer(ctx), completion(ctx)],
        [("working", "Hel", False), ("completed", "Hello.", True)], ["s"]),
    "the answer, then a completed task that holds it": (
        lambda ctx: [answer(ctx), ev.task(ctx, TaskState.completed, artifacts=[kept("f", "final_response",
                                                                                     "The answer")])],
        [("completed", "The answer", True)], []),
    "chunks closed by the whole answer, then a completed task that holds them": (
        lambda ctx: [*chunks_closed_by_the_whole_answer(ctx),
                     ev.task(ctx, TaskState.completed, artifacts=[kept("s", "streaming_response", "Hel", "lo.",
                                                                       "Hello.")])],
        [("working", "Hel", False), ("completed", "Hello.", True)], ["s"]),
    "the answer, then a message that says it again": (
        lambda ctx: [answer(ctx), ev.message(ctx, "The answer")],
        [("completed", "The answer", True)], []),
    "a status between the answer and the end": (
        lambda ctx: [answer(ctx), ev.status(ctx, TaskState.working, "Tidying up."), completion(ctx)],
        [("working", "The answer", False), ("working", "Tidying up.", False), ("completed", "The answer", True)],
        []),
}


@pytest.mark.parametrize("streaming", [True, False], ids=["card streams", "card does not stream"])
@pytest.mark.parametrize("reply", list(REPLIES))
async def test_a_held_answer_is_given_once(a2a_server, reply, streaming):
    script, stream, artifact_ids = REPLIES[reply]
    server = a2a_server(script, streaming=streaming)

    streamed, merged, blocking = await read_all(server.card)

    # A blocking send gives the one result of the task it ended with.
    assert [(r["task_state"], r["content"], r["final"]) for r in streamed] == (stream if streaming else stream[-1:])
    for result, context in zip((streamed[-1], merged, blocking), server.executor.contexts, strict=True):
        assert (result["status"], result["task_state"], result["content"], result["final"]) == (
            "success", *stream[-1])
        assert [a["artifact_id"] for a in result["artifacts"]] == artifact_ids
        assert result["metadata"]["kind"] == "final_response"
        assert result["task_id"] == context.task_id
