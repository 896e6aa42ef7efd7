"""LangGraphReactAgent: the per-tool metadata of a tool call's run configuration."""

import pathlib
import sys

import pytest

_HERE = pathlib.Path(__file__).resolve().parent
for _path in (str(_HERE.parent), str(_HERE)):
    if _path not in sys.path:
        sys.path.insert(0, _path)

from react_agent_tools import ConfigRecorder  # noqa: E402
from scripted_models import ScriptedChatModel, tool_call_message  # noqa: E402

from vesk_agents.agent import langgraph_react_agent as lra  # noqa: E402

LOGGER = lra.logger.name
BASE = {"configurable": {"thread_id": "t"}}


@pytest.fixture
def records(caplog):
    caplog.set_level("DEBUG", logger=LOGGER)
    return lambda level: [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelname == level]


def make(tool_configs=None, **kwargs):
    kwargs.setdefault("model", ScriptedChatModel())
    return lra.LangGraphReactAgent(name="meta", tool_configs=tool_configs, **kwargs)


def test_agent_plain_values_reach_every_tool_and_dictionaries_only_their_tool():
    agent = make({"timeout": 5, "tool_a": {"key": "a"}})
    assert agent._resolve_tool_metadata("tool_a", None) == {"timeout": 5, "key": "a"}
    assert agent._resolve_tool_metadata("tool_b", None) == {"timeout": 5}


def test_nested_tool_configs_keys_are_sanitised_and_top_level_keys_are_not():
    agent = make({"tool_configs": {"my tool": {"level": 1}}})
    assert agent._resolve_tool_metadata("my_tool", None) == {"level": 1}
    top_level = make({"my tool": {"level": 1}})
    assert top_level._resolve_tool_metadata("my_tool", None) == {}


def test_layer_precedence():
    agent = make({"k": "layer1", "tool_a": {"k": "layer2"}, "tool_configs": {"tool_a": {"k": "layer3"}}})
    assert agent._resolve_tool_metadata("tool_a", None) == {"k": "layer3"}
    assert agent._resolve_tool_metadata("tool_a", {"k": "layer4"}) == {"k": "layer4"}
    request = {"k": "layer4", "tool_configs": {"tool_a": {"k": "layer5"}}}
    assert agent._resolve_tool_metadata("tool_a", request) == {"k": "layer5"}
    assert agent._resolve_tool_metadata("tool_b", request) == {"k": "layer4"}


def test_request_metadata_dictionaries_are_plain_values_and_tool_configs_never_passes():
    agent = make()
    request = {"tool_a": {"x": 1}, "user": "u", "tool_configs": {"tool_a": {"x": 2}}}
    assert agent._resolve_tool_metadata("tool_b", request) == {"tool_a": {"x": 1}, "user": "u"}
    resolved = agent._resolve_tool_metadata("tool_a", request)
    assert resolved == {"tool_a": {"x": 1}, "user": "u", "x": 2}
    assert resolved["tool_a"] is request["tool_a"]


def test_two_keys_that_sanitise_alike_the_later_wins():
    agent = make()
    assert agent._sanitize_tool_names_map({"a b": 1, "a_b": 2, "c": 3}) == {"a_b": 2, "c": 3}
    request = {"tool_configs": {"a b": {"v": 1}, "a_b": {"v": 2}}}
    assert agent._resolve_tool_metadata("a_b", request) == {"v": 2}


@pytest.mark.parametrize("request_metadata", [None, {}, "odd", {"tool_configs": "odd"}])
def test_odd_sources_add_nothing(request_metadata):
    agent = make({"tool_configs": "odd", "tool_a": "not a dict"})
    resolved = agent._resolve_tool_metadata("tool_a", request_metadata)
    assert resolved == {"tool_a": "not a dict"}


def test_create_tool_config_copies_and_merges(records):
    agent = make({"level": 2})
    base = {"configurable": {"thread_id": "t"}, "metadata": {"trace": "x", "level": 1}}
    config = agent._create_tool_config(base_config=base, state={"metadata": {"secret": "s3cr3t"}}, tool_name="t1")
    assert config["metadata"] == {"trace": "x", "level": 2, "secret": "s3cr3t"}
    assert list(config["metadata"]) == ["trace", "level", "secret"]
    assert base["metadata"] == {"trace": "x", "level": 1}
    assert config["configurable"] is base["configurable"] and config is not base
    # Keys only: values never reach the log.
    (line,) = records("DEBUG")
    assert line == "Agent 'meta': Passing metadata to tool 't1': ['level', 'secret']"
    assert "s3cr3t" not in line


def test_create_tool_config_without_metadata_is_a_plain_copy(records):
    agent = make()
    base = {"configurable": {"thread_id": "t"}, "metadata": {"trace": "x"}}
    config = agent._create_tool_config(base_config=base, state={}, tool_name="t1")
    assert config == base and config is not base and config["metadata"] is base["metadata"]
    assert records("DEBUG") == []
    assert agent._create_tool_config(base_config=None, state={"metadata": None}, tool_name="t1") == {}


def test_create_tool_config_without_a_tool_name_takes_the_request_metadata_whole():
    agent = make({"level": 2})
    request = {"tool_configs": {"x": {}}, "user": "u"}
    config = agent._create_tool_config(base_config={}, state={"metadata": request})
    assert config == {"metadata": request} and config["metadata"] is not request


async def test_two_calls_of_one_step_each_see_their_own_metadata():
    recorder_a, recorder_b = ConfigRecorder(name="rec_a"), ConfigRecorder(name="rec_b")
    model = ScriptedChatModel(
        responses=[tool_call_message(("rec_a", {"text": "1"}), ("rec_b", {"text": "2"})), "done"]
    )
    agent = make({"tool_configs": {"rec_a": {"only": "a"}}}, model=model, tools=[recorder_a, recorder_b])
    await agent.arun("go", metadata={"tool_configs": {"rec_b": {"only": "b"}}, "shared": 1})
    (config_a,), (config_b,) = recorder_a.configs, recorder_b.configs
    assert config_a["metadata"]["only"] == "a" and config_b["metadata"]["only"] == "b"
    assert config_a["metadata"]["shared"] == config_b["metadata"]["shared"] == 1
    assert config_a["metadata"] is not config_b["metadata"]
