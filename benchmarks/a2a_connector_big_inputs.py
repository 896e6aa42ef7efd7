"""The connector's cost for what a remote server chooses the size of, at two sizes ten times apart.

  card       the blocking send request for a card of N skills of 3 output modes each (the accepted
             output modes of the request name them all, each once)
  artifacts  a streamed reply of N distinct artifacts, each update converted in turn
  task       a finished task of N artifacts merged into its result's artifact list

Prints milliseconds per road and size, and the ratio of the big size's time to the small one's: a
linear road gives about 10, a quadratic one about 100. A 10,000-skill card must cost milliseconds, not
seconds: the coroutine that builds the request holds the caller's event loop the whole time.
"""

import gc
import time

from a2a.types import AgentCapabilities, AgentCard, AgentSkill, Artifact, Part, Task, TaskArtifactUpdateEvent
from a2a.types import TaskState, TaskStatus, TextPart

from vesk_agents.utils.a2a_connector import A2AConnector

SIZES = (1_000, 10_000)
ROUNDS = 3


def card_of(n):
    skills = [AgentSkill(id=f"s{i}", name=f"s{i}", description="d", tags=["t"],
                         outputModes=[f"application/x-{i}-{j}" for j in range(3)]) for i in range(n)]
    return AgentCard(name="Big", description="d", url="http://127.0.0.1:9/", version="1", skills=skills,
                     capabilities=AgentCapabilities(streaming=False), defaultInputModes=["text"],
                     defaultOutputModes=["text"])


def artifact(i):
    return Artifact(artifactId=f"a{i}", name=f"artifact {i}", parts=[Part(root=TextPart(text="x"))])


def roads(n):
    card = card_of(n)
    updates = [TaskArtifactUpdateEvent(taskId="t", contextId="c", artifact=artifact(i)) for i in range(n)]
    task = Task(id="t", contextId="c", status=TaskStatus(state=TaskState.completed),
                artifacts=[artifact(i) for i in range(n)])

    def read_updates():
        tracker = A2AConnector._create_artifact_tracker()
        for update in updates:
            A2AConnector._handle_artifact_update_event(update, tracker)

    return {
        "card": lambda: A2AConnector._create_send_request("hello", {}, card),
        "artifacts": read_updates,
        "task": lambda: A2AConnector._convert_and_merge_task_artifacts(task, []),
    }


def best_ms(run):
    best = float("inf")
    for _ in range(ROUNDS):
        gc.collect()
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def main():
    times = {n: {name: best_ms(run) for name, run in roads(n).items()} for n in SIZES}
    small, big = SIZES
    print(f"{'road':<10} {small:>10} items {big:>10} items   ratio")
    for name in times[small]:
        print(f"{name:<10} {times[small][name]:>10.1f} ms  {times[big][name]:>10.1f} ms  "
              f"{times[big][name] / times[small][name]:6.1f}")


if __name__ == "__main__":
    main()
