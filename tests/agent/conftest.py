"""Fixtures of the agent tests: the smallest concrete BaseAgent and an A2A executor that answers for it."""

import pytest


@pytest.fixture(scope="session")
def echo_agent_class():
    """EchoAgent: a BaseAgent whose runs answer with the query itself."""
    from vesk_agents.agent.base_agent import BaseAgent

    class EchoAgent(BaseAgent):
        def run(self, query, **kwargs):
            return {"output": query}

        async def arun(self, query, **kwargs):
            return {"output": query}

        async def arun_stream(self, query, **kwargs):
            yield query

        def register_a2a_agents(self, agents):
            return None

    return EchoAgent


@pytest.fixture
def make_agent(echo_agent_class):
    """make_agent(**kwargs): an EchoAgent, named "agent" and instructed "Help." unless the keywords say otherwise."""

    def make(**kwargs):
        kwargs.setdefault("name", "agent")
        kwargs.setdefault("instruction", "Help.")
        return echo_agent_class(**kwargs)

    return make


@pytest.fixture(scope="session")
def echo_executor_class():
    """An A2A executor that completes every request with "<agent name>: <request text>" as a finished task."""
    from a2a.server.agent_execution import AgentExecutor
    from a2a.server.tasks import TaskUpdater
    from a2a.utils import new_agent_text_message, new_task

    class EchoExecutor(AgentExecutor):
        def __init__(self, agent):
            self.agent = agent

        async def execute(self, context, event_queue):
            task = context.current_task or new_task(context.message)
            await event_queue.enqueue_event(task)
            answer = f"{self.agent.name}: {context.get_user_input()}"
            await TaskUpdater(event_queue, task.id, task.contextId).complete(
                new_agent_text_message(answer, task.contextId, task.id)
            )

        async def cancel(self, context, event_queue):
            raise NotImplementedError

    return EchoExecutor
