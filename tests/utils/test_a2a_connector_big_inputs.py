"""What a remote server chooses (its card, the artifacts of its reply, the artifacts of a task) costs the
connector time linear in its size. Each case counts the comparisons of texts the connector makes, with texts
whose type counts its own comparisons: a walk that compares each item with those before it makes a number of
comparisons that grows with the square of the items. (benchmarks/a2a_connector_big_inputs.py measures the
time.)"""

import pytest
from a2a.types import AgentCard, AgentSkill, Artifact, Part, Task, TaskArtifactUpdateEvent, TaskState, TaskStatus
from a2a.types import TextPart

from vesk_agents.utils.a2a_connector import A2AConnector


class Counted(str):
    """A text that counts how often it is compared for equality."""

    comparisons = 0

    def __eq__(self, other):
        Counted.comparisons += 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


@pytest.fixture(autouse=True)
def count_from_zero():
    Counted.comparisons = 0


def text_parts():
    return [Part(root=TextPart(text="x"))]


def test_a_card_of_ten_thousand_skills_builds_its_request_in_linear_time():
    skills = [AgentSkill.model_construct(id=f"s{i}", name=f"s{i}", description="", tags=[],
                                         outputModes=[Counted(f"application/x-{i}-{j}") for j in range(3)])
              for i in range(10_000)]
    card = AgentCard.model_construct(name="Big", url="http://127.0.0.1:9/", defaultOutputModes=[Counted("text")],
                                     skills=skills)
    request = A2AConnector._create_send_request("hello", {}, card)
    modes = request.params.configuration.acceptedOutputModes
    assert modes == ["text"] + [f"application/x-{i}-{j}" for i in range(10_000) for j in range(3)] + [
        "text/plain", "application/json"]
    assert Counted.comparisons < 1_000  # each mode compared with every mode before it: 4.5e8


def test_a_reply_of_many_artifacts_is_read_in_linear_time():
    tracker = A2AConnector._create_artifact_tracker()
    count = 2_000
    for i in range(count):
        event = TaskArtifactUpdateEvent.model_construct(
            taskId="t", contextId="c", append=None, lastChunk=None, metadata=None,
            artifact=Artifact.model_construct(artifactId=f"a{i}", name=Counted(f"artifact {i}"), description=None,
                                              parts=text_parts()))
        result = A2AConnector._handle_artifact_update_event(event, tracker)
        assert [a["artifact_id"] for a in result["artifacts"]] == [f"a{i}"]
    assert len(tracker["collected_artifacts"]) == count
    assert Counted.comparisons < 10 * count  # each name compared with those collected before it: 2e6


def test_a_task_of_many_artifacts_is_merged_in_linear_time():
    count = 2_000
    artifacts = [Artifact.model_construct(artifactId=Counted(f"a{i % (count // 2)}"), name="n", description=None,
                                          parts=text_parts())
                 for i in range(count)]
    task = Task.model_construct(id="t", contextId="c", status=TaskStatus(state=TaskState.completed),
                                artifacts=artifacts)
    merged = A2AConnector._convert_and_merge_task_artifacts(task, [])
    assert [a["artifact_id"] for a in merged] == [f"a{i}" for i in range(count // 2)]  # a repeated id is listed once
    assert Counted.comparisons < 10 * count  # each id compared with those merged before it: 1.5e6
