"""Graph agents and collaborators for the tests of BaseLangGraphAgent.

- `ChatGraphAgent`: a two-node graph ("agent" calls the chat model with the resolved tools
  bound, "tools" runs the tool calls of the last model message and loops back).
- `InvokerGraphAgent`: one node that calls the agent's LM invoker with the run's event
  emitter, so its output reaches `arun_stream` on the invoker road.
- `RecordingMemory`: a memory adapter that records searches and saves.
- `ScriptedMCPClient`: an MCP client adapter handing out prepared LangChain tools.
- `StdioMCPClient`: an MCP client adapter over the MCP SDK that turns the tools of real
  stdio MCP servers into LangChain tools.
- `RecordingToolManager`: a tool manager that makes one tool per registered resource.

Import after putting the tests directories on ``sys.path`` (see the test modules).
"""

from __future__ import annotations

from typing import Annotated, Any

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.tools import StructuredTool
from langgraph.graph import END, add_messages
from typing_extensions import TypedDict
from vesk_inference.schema import LMOutput, Message

from vesk_agents.agent.base_langgraph_agent import BaseLangGraphAgent


class ChatGraphAgent(BaseLangGraphAgent):
    """Agent node and tools node over the agent's chat model (`model`)."""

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
        return {"messages": [reply]}

    @staticmethod
    def _route(state):
        last = state["messages"][-1]
        return "tools" if isinstance(last, AIMessage) and last.tool_calls else END

    async def _tools_node(self, state, config):
        tools = {tool.name: tool for tool in self.resolved_tools}
        results = []
        for call in state["messages"][-1].tool_calls:
            output = await tools[call["name"]].ainvoke(call["args"], config)
            results.append(ToolMessage(content=str(output), tool_call_id=call["id"], name=call["name"]))
        return {"messages": results}

    def _prepare_graph_input(self, input_data, **kwargs):
        if not isinstance(input_data, str):
            raise TypeError(f"Unsupported input type: {type(input_data)}")
        return {"messages": [HumanMessage(content=input_data)]}

    def _format_graph_output(self, final_state_result):
        return self._extract_output_from_final_state(final_state_result)


class InvokerState(TypedDict):
    messages: Annotated[list[BaseMessage], add_messages]
    event_emitter: Any


class InvokerGraphAgent(BaseLangGraphAgent):
    """One node calling the LM invoker with the run's event emitter."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("state_schema", InvokerState)
        super().__init__(*args, **kwargs)

    def define_graph(self, graph_builder):
        graph_builder.add_node("agent", self._agent_node)
        graph_builder.set_entry_point("agent")
        graph_builder.set_finish_point("agent")
        return graph_builder.compile(checkpointer=self.checkpointer)

    async def _agent_node(self, state):
        query = state["messages"][-1].content
        output = await self.lm_invoker.invoke(
            messages=[Message.user(query)], event_emitter=state.get("event_emitter") or self.event_emitter
        )
        text = output.response if isinstance(output, LMOutput) else str(output)
        return {"messages": [AIMessage(content=text)]}

    def _prepare_graph_input(self, input_data, **kwargs):
        return {"messages": [HumanMessage(content=input_data)], "event_emitter": kwargs.get("event_emitter")}

    def _format_graph_output(self, final_state_result):
        return self._extract_output_from_final_state(final_state_result)


class RecordingMemory:
    """A memory adapter: `hits` is what every search returns; calls are recorded."""

    def __init__(self, limit=5, max_chars=1500, namespace=None, hits=None):
        self.limit = limit
        self.max_chars = max_chars
        self.namespace = namespace
        self.hits = list(hits or [])
        self.searches: list[dict[str, Any]] = []
        self.formats: list[tuple[list, int]] = []
        self.saves: list[dict[str, Any]] = []

    def search(self, query, *, user_id, limit=None):
        self.searches.append({"query": query, "user_id": user_id, "limit": limit})
        return list(self.hits)

    def format_hits(self, hits, max_items=8):
        self.formats.append((list(hits), max_items))
        lines = "\n".join(f"- {hit['memory']}" for hit in hits[:max_items])
        return f"<RELEVANT_MEMORY>\n{lines}\n</RELEVANT_MEMORY>\n\n"

    def save_interaction(self, *, user_text, ai_text, user_id):
        self.saves.append({"user_text": user_text, "ai_text": ai_text, "user_id": user_id})


class ScriptedMCPClient:
    """Hands out the prepared tools (or raises the prepared error) on every get_tools."""

    def __init__(self, tools=(), error: BaseException | None = None):
        self.tools = list(tools)
        self.error = error
        self.fetches = 0

    async def get_tools(self):
        self.fetches += 1
        if self.error is not None:
            raise self.error
        return list(self.tools)


def make_tool(name: str, result: Any = "done", description: str = "A test tool.") -> StructuredTool:
    """A LangChain tool taking one text argument `text` and returning `result`."""

    def run(text: str = "") -> Any:
        return result

    return StructuredTool.from_function(func=run, name=name, description=description)


class RecordingToolManager:
    """A tool manager that makes one tool per resource, named by `name_of(resource)`."""

    def __init__(self, name_of=str):
        self.name_of = name_of
        self.registered_agents: list[Any] = []
        self.created_tools: list[Any] = []
        self.registrations = 0

    def register_resources(self, resources):
        self.registrations += 1
        self.registered_agents = list(resources)
        self.created_tools = [make_tool(self.name_of(resource)) for resource in resources]
        return self.created_tools

    def get_tools(self):
        return list(self.created_tools)


class StdioMCPClient:
    """An MCP client adapter over the MCP SDK for stdio servers.

    Made with an agent's MCP configuration; `get_tools` lists the tools of every server and
    makes one LangChain tool per MCP tool, which opens a session for each call.
    """

    def __init__(self, mcp_config):
        self.mcp_config = mcp_config

    @staticmethod
    def _parameters(config):
        from mcp import StdioServerParameters

        if config.get("transport") != "stdio":
            raise ValueError(f"Only stdio servers are supported here, got {config.get('transport')!r}")
        return StdioServerParameters(command=config["command"], args=list(config.get("args", [])))

    async def get_tools(self):
        from mcp import ClientSession
        from mcp.client.stdio import stdio_client

        tools = []
        for config in self.mcp_config.values():
            parameters = self._parameters(config)
            async with stdio_client(parameters) as (read, write), ClientSession(read, write) as session:
                await session.initialize()
                listed = await session.list_tools()
            tools.extend(self._tool(parameters, tool) for tool in listed.tools)
        return tools

    @staticmethod
    def _tool(parameters, mcp_tool):
        from mcp import ClientSession
        from mcp.client.stdio import stdio_client

        async def call(**arguments):
            async with stdio_client(parameters) as (read, write), ClientSession(read, write) as session:
                await session.initialize()
                result = await session.call_tool(mcp_tool.name, arguments)
            return "\n".join(item.text for item in result.content if getattr(item, "text", None))

        return StructuredTool.from_function(
            coroutine=call, name=mcp_tool.name, description=mcp_tool.description or "",
            args_schema=mcp_tool.inputSchema,
        )
