"""ZuvoToolInterface and BaseZuvoTool: connector, probe, data hooks and the tool framework."""

import asyncio

import pytest
from langchain_core.callbacks import AsyncCallbackManagerForToolRun, CallbackManagerForToolRun
from langchain_core.tools import BaseTool as LangchainBaseTool
from pydantic import BaseModel

from vesk_agents.tools import base_zuvo_tools
from vesk_agents.tools.base_zuvo_tools import BaseZuvoTool
from vesk_agents.tools.zuvo_connector import ZUVOConnector
from vesk_agents.tools.zuvo_tools_interface import ZuvoToolInterface

WORKED = {"output": "ZUVO base tool worked!"}
UNAVAILABLE = {"output": "ZUVO Connector is unavailable."}
HOOKS = ["_init_zuvo_connector", "_check_zuvo_availability", "_get_data_zuvo", "_get_data_fallback", "_get_data",
         "_format_response"]


@pytest.fixture
def platform(zuvo_platform, monkeypatch):
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_BASE_URL", zuvo_platform.url)
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_KEY", zuvo_platform.api_key)
    zuvo_platform.cursor_pages("github", "list_projects", [[{"id": 1}]])
    return zuvo_platform


class PullInput(BaseModel):
    number: int


class PullTool(BaseZuvoTool, LangchainBaseTool):
    name: str = "pull"
    description: str = "Fetch a pull request."
    args_schema: type[BaseModel] = PullInput

    def _get_data_zuvo(self, *args, **kwargs):
        response = self._zuvo_connector.execute_endpoint(action="github", endpoint="get_pull",
                                                         input_={"pull_number": kwargs["number"]})
        return {"output": response["data"], "seen": sorted(kwargs)}


def test_interface_hooks_are_abstract_and_raise_their_texts():
    with pytest.raises(TypeError, match="abstract"):
        ZuvoToolInterface()

    class Partial(BaseZuvoTool):
        pass

    tool = object.__new__(Partial)
    for hook in HOOKS:
        args = (None,) if hook == "_format_response" else ()
        with pytest.raises(NotImplementedError, match=f"^{hook} must be implemented by subclasses$"):
            getattr(ZuvoToolInterface, hook)(tool, *args)


@pytest.mark.parametrize(("url", "key"), [(None, "k"), ("http://x", ""), ("", None)])
def test_missing_settings_fail_construction(monkeypatch, url, key):
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_BASE_URL", url)
    monkeypatch.setattr(base_zuvo_tools, "ZUVO_API_KEY", key)
    with pytest.raises(ValueError, match="ZUVO_API_BASE_URL and ZUVO_API_KEY must be provided"):
        BaseZuvoTool()


def test_probe_decides_each_call_between_connector_and_fallback(platform):
    tool = BaseZuvoTool()
    assert isinstance(tool._zuvo_connector, ZUVOConnector)

    assert tool._run() == WORKED
    platform.respond("github", "list_projects", {"data": []})
    assert tool._run() == UNAVAILABLE
    platform.fail("github", "list_projects", status=401, times=1)
    assert tool._run() == UNAVAILABLE
    platform.respond("github", "list_projects", {"meta": {}})
    assert tool._run() == UNAVAILABLE
    platform.cursor_pages("github", "list_projects", [[1]])
    assert tool._run() == WORKED
    assert platform.endpoint_requests("github", "list_projects")[-1] == {"organization": "HALVEX-ADMIN"}


def test_answers_are_fresh_and_formatting_returns_its_input(platform):
    tool = BaseZuvoTool()
    first = tool._run()
    first["output"] = "changed"
    assert tool._run() == WORKED
    data = object()
    assert tool._format_response(data) is data


def test_without_a_connector_the_fallback_answers_without_a_request(platform):
    class Offline(BaseZuvoTool):
        def _init_zuvo_connector(self):
            self._zuvo_connector = None

    assert Offline()._run() == UNAVAILABLE
    assert platform.requests == []


async def test_arun_hands_the_synchronous_run_manager_to_the_hooks(platform):
    seen = []

    class Recording(BaseZuvoTool):
        def _get_data_zuvo(self, *args, **kwargs):
            seen.append((args, kwargs))
            return WORKED

    manager = AsyncCallbackManagerForToolRun(run_id="00000000-0000-0000-0000-000000000001", handlers=[],
                                             inheritable_handlers=[])
    assert await Recording()._arun(manager, "x", number=1) == WORKED
    assert await Recording()._arun() == WORKED
    (args, kwargs), (no_args, no_kwargs) = seen
    assert args == ("x",) and kwargs["number"] == 1
    assert isinstance(kwargs["run_manager"], CallbackManagerForToolRun)
    assert kwargs["run_manager"].run_id == manager.run_id
    assert (no_args, no_kwargs) == ((), {"run_manager": None})


def test_a_langchain_connector_tool_runs_through_the_framework(platform):
    platform.respond("github", "get_pull", {"data": {"number": 7, "title": "Fix"}})
    tool = PullTool()

    assert tool.invoke({"number": 7}) == {"output": {"number": 7, "title": "Fix"}, "seen": ["number"]}
    answer = asyncio.run(tool.ainvoke({"number": 7}))
    assert answer["seen"] == ["number", "run_manager"]
    assert platform.endpoint_requests("github", "get_pull") == [{"pull_number": 7}] * 2


def test_langchain_field_keywords_reach_the_framework_base(platform):
    tool = PullTool(name="pull_v2", description="Another.", return_direct=True)
    assert (tool.name, tool.description, tool.return_direct) == ("pull_v2", "Another.", True)
    assert isinstance(tool._zuvo_connector, ZUVOConnector)

    class OwnInit(PullTool):
        def __init__(self, **kwargs):
            LangchainBaseTool.__init__(self, **kwargs)
            BaseZuvoTool.__init__(self)

    own = OwnInit(name="own")
    assert own.name == "own" and isinstance(own._zuvo_connector, ZUVOConnector)


def test_options_without_a_framework_base_are_refused(platform):
    with pytest.raises(TypeError, match=r"^BaseZuvoTool\(\) takes no keyword arguments .* \['name'\]$"):
        BaseZuvoTool(name="x")
