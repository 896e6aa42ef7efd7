"""A graph agent and tools for the tests and the benchmark of the typed event stream.

`ToolLoopAgent` is a real LangGraph graph over a chat model: an "agent" node that calls
the model with the resolved tools bound, and a "tools" node that runs every tool call of
the last model message as its own asyncio task (so the calls of one message run
concurrently, and finish in their own order) and folds their results into the state the
way a graph agent's tool node does:

- tool messages carry a `tool_calls` record ("name", "args", "output", "time");
- a tool returning a `Command` gives its update's "result" as the message, its
  "artifacts" to the state, and its metadata's "previous_step_ids" (a sub-agent's steps)
  to the message's response metadata;
- a tool returning {"result": ..., "references": [Chunk, ...]} adds references;
- a failing tool gives "Error executing tool '<name>': <error>" as its result;
- a tool with `arun_streaming` streams its chunks into the event stream through
  `_create_tool_streaming_event`, and its last chunk is the result.

The state holds messages, artifacts, references, metadata (the run's request metadata)
and the accumulated token usage. Import after putting the tests directories on
``sys.path``.
"""

from __future__ import annotations

import asyncio
import operator
import time
from typing import Annotated, Any

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.tools import BaseTool, tool
from langgraph.config import get_stream_writer
from langgraph.graph import END, add_messages
from langgraph.types import Command
from typing_extensions import TypedDict
from vesk_core.schema import Chunk

from vesk_agents.agent import base_langgraph_agent as bla
from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent
from vesk_agents.utils.artifact_helpers import create_artifact_command
from vesk_agents.utils.reference_helper import add_references_chunks
from vesk_agents.utils.token_usage_helper import (
    USAGE_METADATA_KEY,
    add_usage_metadata,
    extract_and_update_token_usage_from_ai_message,
)


def _last(_left: Any, right: Any) -> Any:
    return right


class ToolLoopState(TypedDict, total=False):
    messages: Annotated[list[BaseMessage], add_messages]
    artifacts: Annotated[list[dict[str, Any]], operator.add]
    references: Annotated[list[Chunk], add_references_chunks]
    metadata: Annotated[dict[str, Any], _last]
    total_usage: Annotated[dict[str, Any] | None, add_usage_metadata]


class ToolLoopAgent(BaseLangGraphAgent):
    """Model node and concurrent tool node over the agent's chat model (`model`)."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("state_schema", ToolLoopState)
        super().__init__(*args, **kwargs)

    def define_graph(self, graph_builder):
        graph_builder.add_node("agent", self._agent_node)
        graph_builder.add_node("tools", self._tools_node)
        graph_builder.set_entry_point("agent")
        graph_builder.add_conditional_edges("agent", self._route, {"tools": "tools", END: END})
        graph_builder.add_edge("tools", "agent")
        return graph_builder.compile(checkpointer=self.checkpointer)

    async def _agent_node(self, state, config):
        model = self.model.bind_tools(self.resolved_tools) if self.resolved_tools else self.model
        reply = await model.ainvoke([SystemMessage(content=self.instruction), *state["messages"]], config)
        return {"messages": [reply], **extract_and_update_token_usage_from_ai_message(reply)}

    @staticmethod
    def _route(state):
        last = state["messages"][-1]
        return "tools" if isinstance(last, AIMessage) and last.tool_calls else END

    async def _tools_node(self, state, config):
        tools = {t.name: t for t in self.resolved_tools}
        tasks = [asyncio.create_task(self._run_call(tools, call, config)) for call in state["messages"][-1].tool_calls]
        messages, artifacts, references = [], [], []
        for finished in asyncio.as_completed(tasks):
            message, call_artifacts, call_references = await finished
            messages.append(message)
            artifacts.extend(call_artifacts)
            references.extend(call_references)
        update: dict[str, Any] = {"messages": messages, "artifacts": artifacts}
        if references:
            update["references"] = references
        return update

    async def _run_call(self, tools, call, config):
        name, args = call["name"], call["args"]
        started = time.monotonic()
        artifacts, references, response_metadata = [], [], {}
        try:
            selected = tools[name]
            if callable(getattr(selected, "arun_streaming", None)):
                output = await self._stream_tool(selected, name, args)
            else:
                output = await selected.ainvoke(args, config)
        except Exception as error:  # a failing tool becomes its result text
            output = f"Error executing tool '{name}': {error}"
        if isinstance(output, Command):
            update = output.update or {}
            content = str(update.get("result", ""))
            artifacts = list(update.get("artifacts") or [])
            reported = (update.get("metadata") or {}).get("previous_step_ids")
            if isinstance(reported, list):
                response_metadata["previous_step_ids"] = list(reported)
        elif isinstance(output, dict):
            content = str(output.get("result", output))
            references = list(output.get("references") or [])
            if output.get("usage_metadata"):
                response_metadata[USAGE_METADATA_KEY] = output["usage_metadata"]
        else:
            content = str(output)
        record = {"name": name, "args": args, "output": content, "time": time.monotonic() - started}
        message = ToolMessage(
            content=content, tool_call_id=call["id"], tool_calls=record, response_metadata=response_metadata
        )
        return message, artifacts, references

    async def _stream_tool(self, selected, name, args):
        writer = get_stream_writer()
        last = None
        async for chunk in selected.arun_streaming(**args):
            if isinstance(chunk, dict):
                self._create_tool_streaming_event(chunk, writer, name)
            last = chunk
        return last.get("content", "") if isinstance(last, dict) else str(last)

    def _prepare_graph_input(self, input_data, **kwargs):
        if not isinstance(input_data, str):
            raise TypeError(f"Unsupported input type: {type(input_data)}")
        return {
            "messages": [HumanMessage(content=input_data)],
            "metadata": kwargs.get("metadata") or {},
            "artifacts": list(kwargs.get("artifacts") or []),
        }

    def _format_graph_output(self, final_state_result):
        return self._extract_output_from_final_state(final_state_result)


# ---------------------------------------------------------------- tools


@tool
async def get_weather(city: str, delay: float = 0.0) -> str:
    """Report the weather of a city."""
    await asyncio.sleep(delay)
    return f"Sunny in {city}"


@tool
async def web_search(query: str, delay: float = 0.0) -> str:
    """Search the web."""
    await asyncio.sleep(delay)
    return f"Results for {query}"


@tool
def chart_generator_tool(title: str) -> Command:
    """Draw a chart and return it as an artifact."""
    return create_artifact_command(
        f"Chart '{title}' ready", artifact_data=f"PNG:{title}".encode(), artifact_name=f"{title}.png",
        artifact_description="A chart",
    )


@tool
def lookup_docs(topic: str) -> dict:
    """Look a topic up in the documentation and return references."""
    return {
        "result": f"Docs about {topic}",
        "references": [Chunk(content=f"{topic} manual", metadata={"source": "manual"}),
                       Chunk(content=f"{topic} faq", metadata={"source": "faq"})],
    }


@tool
def broken_tool(text: str) -> str:
    """Always fails."""
    raise ValueError(f"cannot handle {text}")


class StreamingSearchTool(BaseTool):
    """A tool that streams a tool-call chunk, a tool-result chunk, chunks the stream
    ignores, and its answer last."""

    name: str = "stream_search"
    description: str = "Search, streaming progress."

    def _run(self, query: str) -> str:
        return f"Streamed results for {query}"

    async def arun_streaming(self, query: str):
        yield {"event_type": "tool_call", "content": f"Searching {query}",
               "tool_info": {"tool_calls": [{"id": "inner", "name": "stream_search", "args": {"query": query}}],
                             "status": "running"},
               "metadata": {"kind": "progress"}}
        yield {"event_type": "status_update", "content": "ignored"}
        yield {"event_type": bla.A2AStreamEventType.TOOL_RESULT,
               "tool_info": {"name": "stream_search", "output": "partial"},
               "thinking_and_activity_info": {"data_type": "thinking", "data_value": "halfway"}}
        yield "not a dictionary"
        yield {"content": f"Streamed results for {query}"}


class SubAgentTool(BaseTool):
    """A delegation tool: runs a sub-agent's typed stream under the parent's thread id
    and reports the sub-agent's final step, as a delegation tool does."""

    name: str = "delegate_to_HelperAgent"
    description: str = "Ask the helper agent."
    sub_agent: Any = None
    seen_events: list = []

    def _run(self, query: str) -> str:
        raise NotImplementedError

    async def _arun(self, query: str) -> Command:
        thread_id = bla._THREAD_ID_CVAR.get()
        final = None
        async for event in self.sub_agent.arun_a2a_stream(query, configurable={"thread_id": thread_id}):
            self.seen_events.append(event)
            if event.get("event_type") is bla.A2AStreamEventType.FINAL_RESPONSE:
                final = event
        return Command(update={"result": final["content"],
                               "metadata": {"previous_step_ids": [final["metadata"]["step_id"]]}})


def artifact_of(title: str) -> dict[str, Any]:
    """The artifact dictionary that chart_generator_tool returns for a title."""
    return chart_generator_tool.invoke({"title": title}).update["artifacts"][0]
