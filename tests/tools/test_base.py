"""BaseTool: the async-only LangChain tool base."""

import logging

import pytest
from langchain_core.tools import BaseTool as LangchainBaseTool

from vesk_agents.tools.base import BaseTool


class Recorder(BaseTool):
    name: str = "recorder"
    description: str = "Records its arguments."

    async def _arun(self, *args, **kwargs):
        return {"args": args, "kwargs": kwargs}


@pytest.fixture
def root_warnings(caplog):
    caplog.set_level("WARNING")
    return lambda: [(r.name, r.getMessage()) for r in caplog.records if r.levelno == logging.WARNING]


def test_fields_and_bases():
    tool = BaseTool()
    assert isinstance(tool, LangchainBaseTool)
    assert (tool.name, tool.description, tool.args_schema, tool.return_direct) == ("", "", None, False)
    assert BaseTool.__abstractmethods__ == frozenset()


@pytest.mark.parametrize(
    ("tool_input", "expected"),
    [
        ({"query": "q", "limit": 3}, {"args": (), "kwargs": {"query": "q", "limit": 3}}),
        ({}, {"args": (), "kwargs": {}}),
        ("text", {"args": ("text",), "kwargs": {}}),
        ([{"a": 1}], {"args": ([{"a": 1}],), "kwargs": {}}),
        (None, {"args": (None,), "kwargs": {}}),
        (4, {"args": (4,), "kwargs": {}}),
    ],
    ids=["dict", "empty-dict", "text", "list", "none", "number"],
)
async def test_arun_spreads_a_dictionary_and_passes_anything_else_whole(tool_input, expected):
    tool = Recorder()
    assert await tool.arun(tool_input, callbacks="ignored") == expected
    assert await tool(tool_input) == expected


async def test_a_dictionary_with_other_keys_than_texts_fails_before_the_tool_runs():
    with pytest.raises(TypeError):
        await Recorder().arun({1: "x"})


async def test_errors_of_arun_pass_through_and_a_replaced_arun_changes_the_call():
    class Failing(BaseTool):
        async def _arun(self):
            raise LookupError("missing")

    class Replaced(Recorder):
        async def arun(self, tool_input, **kwargs):
            return "replaced"

    with pytest.raises(LookupError, match="missing"):
        await Failing()({})
    assert await Replaced()("x") == "replaced"


@pytest.mark.parametrize("name", ["probe", ""])
async def test_synchronous_entry_points_and_a_missing_arun_warn_and_refuse(root_warnings, name):
    tool = BaseTool(name=name)
    with pytest.raises(NotImplementedError, match=f"^Tool {name} does not support sync execution. Please use the "
                                                  "'arun' method.$"):
        tool.run("x")
    with pytest.raises(NotImplementedError, match=f"^Tool {name} does not support sync execution.$"):
        tool._run()
    with pytest.raises(NotImplementedError, match=f"^Tool {name} does not support async execution.$"):
        await tool.arun({"a": 1})
    assert root_warnings() == [
        ("root", f"BaseTool '{name}' synchronous 'run' method was called but is not implemented. Use 'arun' instead."),
        ("root", f"BaseTool {name} _run called, but not implemented."),
        ("root", f"BaseTool {name} _arun called, but not implemented."),
    ]


def test_run_refuses_even_when_run_is_implemented():
    class Sync(BaseTool):
        def _run(self, *args, **kwargs):
            return "ran"

    with pytest.raises(NotImplementedError):
        Sync(name="s").run("x")
