"""Driving an executor directly: request contexts as the SDK builds them, drained event queues,
a concrete probe executor and a fake monotonic clock.

Import after the folder's conftest has put it on ``sys.path``.
"""

from __future__ import annotations

import uuid

from a2a.server.agent_execution import RequestContext
from a2a.server.events.event_queue import EventQueue
from a2a.server.tasks import TaskUpdater
from a2a.types import Message, MessageSendParams, Part, Role, Task, TaskStatus, TaskStatusUpdateEvent, TextPart

from vesk_agents.a2a.server.base_executor import BaseA2AExecutor

TASK_ID = "task-1"
CONTEXT_ID = "ctx-1"


class Probe(BaseA2AExecutor):
    """The base with a do-nothing execute, to call its operations one by one."""

    async def execute(self, context, event_queue):
        return None


def user_message(*texts, parts=None, task_id=None, context_id=None):
    return Message(
        role=Role.user,
        parts=parts if parts is not None else [Part(root=TextPart(text=t)) for t in texts],
        messageId=str(uuid.uuid4()),
        taskId=task_id,
        contextId=context_id,
    )


def request_context(*texts, parts=None, metadata=None, task_id=TASK_ID, context_id=CONTEXT_ID, current_state=None,
                    message=True):
    """A RequestContext as the SDK's request handler builds it for one message."""
    params = None
    if message:
        params = MessageSendParams(message=user_message(*texts, parts=parts), metadata=metadata)
    task = None
    if current_state is not None:
        task = Task(id=task_id, contextId=context_id, status=TaskStatus(state=current_state))
    return RequestContext(request=params, task_id=task_id, context_id=context_id, task=task)


def updater(task_id=TASK_ID, context_id=CONTEXT_ID, queue=None):
    return TaskUpdater(queue or EventQueue(), task_id, context_id)


def drain(queue: EventQueue) -> list:
    """Every event enqueued so far, in order."""
    events = []
    while not queue.queue.empty():
        events.append(queue.queue.get_nowait())
        queue.queue.task_done()
    return events


def statuses(events) -> list[TaskStatusUpdateEvent]:
    return [e for e in events if isinstance(e, TaskStatusUpdateEvent)]


def text_of(status_event) -> str:
    message = status_event.status.message
    return "".join(part.root.text for part in message.parts) if message else ""


class Clock:
    """A monotonic clock the test moves by hand: `base_executor.time` replaced by it."""

    def __init__(self, now=100.0):
        self.now = now

    def monotonic(self):
        return self.now
