"""Time tool: its schema against Python source, the formats it answers in, its one
reference chunk, and that chunk reaching a run's final response."""

import importlib
import re
from datetime import datetime

import pytest
from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field
from scripted_models import ScriptedChatModel, tool_call_message
from vesk_core.schema import Chunk

# The package's alias `time_tool` names the class, so the module comes from the import system.
tt = importlib.import_module("vesk_agents.examples.tools.time_tool")

FORMAT_STRING = "%m/%d/%y %H:%M:%S"


class TimeToolInput(BaseModel):
    """Input schema for the TimeTool."""

    datetime_format: str = Field(
        default=FORMAT_STRING,
        description="""
        Optional datetime format string. Default: '%m/%d/%y %H:%M:%S'

        Common format codes:
        %Y: Year with century (2024)
        %m: Month as number (01-12)
        %d: Day of month (01-31)
        %A: Full weekday name (Wednesday)
        %a: Short weekday name (Wed)
        %H: Hour (00-23)
        %M: Minute (00-59)
        %S: Second (00-59)
        %Z: Timezone name
        %j: Day of year (001-366)
        %W: Week number (00-53, Monday first)
        %U: Week number (00-53, Sunday first)
        %c: Locale's date and time
        %x: Locale's date
        %X: Locale's time
        """,
    )


class SourceTool(BaseTool):
    name: str = "time_tool"
    description: str = """
    Useful for getting the current time in a specified format or the default format.
    Default format: '%m/%d/%y %H:%M:%S' (e.g., '05/15/24 17:30:00')
    """
    args_schema: type[BaseModel] = TimeToolInput

    def _run(self, datetime_format: str = FORMAT_STRING) -> str: ...


def test_fields_and_schemas_match_python_source():
    tool, source = tt.TimeTool(), SourceTool()
    assert isinstance(tool, BaseTool) and tool.args_schema is tt.TimeToolInput and tt.FORMAT_STRING == FORMAT_STRING
    assert (tool.name, tool.description, tool.save_output_history) == (source.name, source.description, True)
    assert tt.TimeTool.__doc__ == "Tool to get the current time."
    assert tool.tool_call_schema.model_json_schema() == source.tool_call_schema.model_json_schema()
    assert tt.TimeToolInput.model_json_schema() == TimeToolInput.model_json_schema()


def test_formats():
    tool = tt.TimeTool()
    assert re.fullmatch(r"\d\d/\d\d/\d\d \d\d:\d\d:\d\d", tool.invoke({}))
    assert tool.invoke({"datetime_format": "%Y"}) == str(datetime.now().year)
    assert tool.invoke({"datetime_format": "[%Z]"}) == "[]"


def test_a_format_strftime_rejects_reaches_the_caller():
    with pytest.raises(ValueError):
        tt.TimeTool().invoke({"datetime_format": "\udc80"})


@pytest.mark.parametrize("name", [None, "clock"])
def test_the_reference_is_the_output_itself(name):
    tool = tt.TimeTool() if name is None else tt.TimeTool(name=name)
    chunks = tool._format_agent_reference(" 05/15/24 17:30:00 ")
    assert len(chunks) == 1 and isinstance(chunks[0], Chunk)
    assert chunks[0].content == " 05/15/24 17:30:00 "
    assert chunks[0].metadata == {"tool_name": name or "time_tool"}


async def test_the_reference_reaches_the_final_response():
    from vesk_agents.agent import LangGraphReactAgent

    model = ScriptedChatModel(responses=[tool_call_message(("time_tool", {"datetime_format": "%Y"})), "It is now."])
    agent = LangGraphReactAgent(name="clock", instruction="Time.", model=model, tools=[tt.TimeTool()])
    events = [e async for e in agent.arun_a2a_stream("What year is it?")]
    references = events[-1]["references"]
    assert [(c.content, c.metadata) for c in references] == [(str(datetime.now().year), {"tool_name": "time_tool"})]
